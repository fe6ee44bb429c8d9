#include "report/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "base/file.h"

namespace report {

base::Result<std::unique_ptr<FileSink>> FileSink::Open(const std::string& path) {
  std::unique_ptr<FileSink> sink(new FileSink);
  if (path.empty()) return sink;
  // mkstemp's 0600 would keep the page from a web server of another user.
  base::Result<std::unique_ptr<base::AtomicFile>> f =
      base::AtomicFile::Create(AT_FDCWD, path, {.mode = 0666, .less_umask = true});
  if (!f.ok()) return base::Status::Error("cannot create " + path + ": " + f.status.message());
  sink->file_ = std::move(f.value);
  sink->path_ = path;
  return sink;
}

FileSink::~FileSink() = default;  // a file not committed goes with its AtomicFile

void FileSink::Take(std::string* text) {
  if (failed_.ok()) {
    if (!file_) {
      base::Status s = base::WriteAll(STDOUT_FILENO, *text);
      if (!s.ok()) failed_ = base::Status::Error("writing to standard output: " + s.message());
    } else {
      base::Status s = file_->Write(*text);
      if (!s.ok()) failed_ = base::Status::Error("cannot write " + path_ + ": " + s.message());
    }
  }
  text->clear();
}

base::Status FileSink::Commit() {
  if (done_) return failed_;
  done_ = true;
  if (!file_) return failed_;
  base::Status s = file_->Commit();
  if (!s.ok() && failed_.ok()) return base::Status::Error("cannot write " + path_ + ": " + s.message());
  return failed_.ok() ? s : failed_;
}

}  // namespace report
