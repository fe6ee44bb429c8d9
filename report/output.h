// Where a report goes, in pieces as it is made, so that a page of any size
// is never held whole: standard output, a file replaced at once, or a
// string (for tests).
#ifndef REPORT_OUTPUT_H_
#define REPORT_OUTPUT_H_

#include <memory>
#include <string>

#include "base/file.h"
#include "base/status.h"

namespace report {

class Sink {
 public:
  virtual ~Sink() = default;
  // Takes the text made so far, leaving `*text` empty.
  virtual void Take(std::string* text) = 0;
};

class StringSink : public Sink {
 public:
  void Take(std::string* text) override {
    all_ += *text;
    text->clear();
  }
  const std::string& text() const { return all_; }

 private:
  std::string all_;
};

// Text being made for a Sink: written into `text`, handed over at the
// places the writer marks with Spill once enough has gathered.
struct Writer {
  explicit Writer(Sink* s) : sink(s) {}
  ~Writer() { Finish(); }
  void Spill() {
    if (text.size() >= 1 << 18) sink->Take(&text);
  }
  void Finish() {
    if (!text.empty()) sink->Take(&text);
  }
  std::string text;
  Sink* sink;
};

// Standard output, or a file: a hidden temporary file beside `path`
// (base::AtomicFile) that Commit renames over it, so that a web server
// serving `path` never sees half a page and reports written at the same time
// do not mix. The file gets the usual mode (0666 less the umask).
class FileSink : public Sink {
 public:
  // Standard output when `path` is empty. Fails when the temporary file
  // cannot be made.
  static base::Result<std::unique_ptr<FileSink>> Open(const std::string& path);
  ~FileSink() override;  // a file not committed is removed

  void Take(std::string* text) override;

  // The first failure of writing, if any; for a file, then flushed, given
  // its mode and renamed (removed on failure). Once only.
  base::Status Commit();

 private:
  FileSink() = default;

  std::unique_ptr<base::AtomicFile> file_;  // null for standard output
  std::string path_;
  base::Status failed_;
  bool done_ = false;
};

}  // namespace report

#endif  // REPORT_OUTPUT_H_
