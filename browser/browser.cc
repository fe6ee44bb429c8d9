#include "browser/browser.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include "base/phase.h"
#include "browser/backend.h"

namespace browser {

// Collects six bits per character and writes a byte whenever eight are there, so four characters
// give three bytes. Decoding ends at the first "=", and leftover bits are dropped: "QQ==" holds 12
// bits, giving the byte "A" and four unused bits.
std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned bits = 0;
  int have = 0;
  for (const char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') break;
    else return std::nullopt;
    // Bits already written are never cleared; they move up and out of the unsigned value, and the
    // mask below keeps them out of the next byte.
    bits = (bits << 6) | static_cast<unsigned>(v);
    have += 6;
    if (have >= 8) {
      have -= 8;
      out.push_back(static_cast<char>((bits >> have) & 0xff));
    }
  }
  return out;
}

const char* EngineName(Engine e) {
  switch (e) {
    case Engine::kChromium: return "chromium";
    case Engine::kFirefox: return "firefox";
    case Engine::kWebKit: return "webkit";
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new engine is not named above.
  return "?";
}

// The page's failed operations, kept for a look after a failed read.
struct PageShared {
  static constexpr size_t kKeptSteps = 20;

  explicit PageShared(std::shared_ptr<PageBackend> b) : backend(std::move(b)) {}

  // Gives back the status it was handed, so a caller can wrap an operation in it and return the
  // result. A success takes no lock and leaves no trace.
  base::Status Note(const char* action, const std::string& target, base::Status s) {
    if (s.ok()) return s;
    std::lock_guard<std::mutex> l(mu);
    // Makes room before adding: the 21st failure pushes out the first.
    if (failed.size() == kKeptSteps) failed.pop_front();
    failed.push_back({action, target, s});
    return s;
  }

  // A timeout as this page waits it (see Page::ScaleWaits).
  double Wait(double timeout_ms) const { return timeout_ms * wait_scale.load(); }

  const std::shared_ptr<PageBackend> backend;
  std::atomic<double> wait_scale = 1;
  mutable std::mutex mu;  // what follows
  std::deque<FailedStep> failed;
  std::string requested_url;
};

base::Status Locator::Noted(const char* action, base::Status s) const {
  return page_->Note(action, selector_, std::move(s));
}

// Only joins text, looking nothing up: "ul" with "li" becomes "ul >> li".
Locator Locator::Locate(std::string_view css) const {
  return Locator(page_, selector_ + " >> " + std::string(css));
}

base::Status Locator::WaitFor(const WaitForOptions& options) const {
  return Noted("waitFor", page_->backend->WaitFor(
                              selector_, options.state.empty() ? "visible" : options.state,
                              page_->Wait(options.timeout_ms.value_or(kDefaultTimeoutMs))));
}

base::Status Locator::Click() const {
  return Noted("click", page_->backend->Click(selector_, page_->Wait(kDefaultTimeoutMs)));
}

base::Result<std::string> Locator::TextContent() const {
  base::Result<std::string> r =
      page_->backend->TextContent(selector_, page_->Wait(kDefaultTimeoutMs));
  r.status = Noted("textContent", std::move(r.status));
  return r;
}

base::Result<std::string> Locator::InnerText() const {
  base::Result<std::string> r =
      page_->backend->InnerText(selector_, page_->Wait(kDefaultTimeoutMs));
  r.status = Noted("innerText", std::move(r.status));
  return r;
}

base::Result<std::string> Locator::InputValue() const {
  base::Result<std::string> r =
      page_->backend->InputValue(selector_, page_->Wait(kDefaultTimeoutMs));
  r.status = Noted("inputValue", std::move(r.status));
  return r;
}

// Counts once, then names each match by position: two matches of "li" give "li >> nth=0" and "li
// >> nth=1". These are resolved again when used, so a page that changes meanwhile can put another
// element at a position. A failed count is already noted by Count.
base::Result<std::vector<Locator>> Locator::All() const {
  base::Result<int> n = Count();
  if (!n.ok()) return n.status;
  std::vector<Locator> out;
  for (int i = 0; i < n.value; ++i) {
    out.push_back(Locator(page_, selector_ + " >> nth=" + std::to_string(i)));
  }
  return out;
}

base::Result<std::vector<std::string>> Locator::AllTextContents() const {
  base::Result<std::vector<std::string>> r = page_->backend->AllTextContents(selector_);
  r.status = Noted("allTextContents", std::move(r.status));
  return r;
}

base::Result<std::vector<std::string>> Locator::AllInnerTexts() const {
  base::Result<std::vector<std::string>> r = page_->backend->AllInnerTexts(selector_);
  r.status = Noted("allInnerTexts", std::move(r.status));
  return r;
}

base::Result<int> Locator::Count() const {
  base::Result<int> r = page_->backend->Count(selector_);
  r.status = Noted("count", std::move(r.status));
  return r;
}

// The state is shared because a Locator may outlive its Page; the backend object then still
// exists, though its page is closed.
Page::Page(std::shared_ptr<PageBackend> backend, PageOptions options)
    : shared_(std::make_shared<PageShared>(std::move(backend))), options_(std::move(options)) {}

// Skips a page that was already closed, so an explicit Close is not repeated.
Page::~Page() {
  // A destructor has nobody to tell that the close failed.
  if (shared_->backend && !shared_->backend->closed()) (void)shared_->backend->Close();
}

base::Status Page::Goto(std::string_view url, double timeout_ms) {
  base::MarkPhase("goto");
  {
    std::lock_guard<std::mutex> l(shared_->mu);
    shared_->requested_url = std::string(url);
  }
  return shared_->Note("goto", std::string(url),
                       shared_->backend->Goto(url, shared_->Wait(timeout_ms)));
}

base::Status Page::WaitForLoadState() {
  return shared_->Note("waitForLoadState", "",
                       shared_->backend->WaitForLoadState(shared_->Wait(kDefaultTimeoutMs)));
}

Locator Page::Locate(std::string_view css) const {
  return Locator(shared_, std::string(css));
}

base::Result<std::string> Page::Content(double timeout_ms) {
  return shared_->backend->Content(shared_->Wait(timeout_ms));
}

base::Result<std::string> Page::Screenshot(double timeout_ms) {
  return shared_->backend->Screenshot(shared_->Wait(timeout_ms));
}

base::Result<std::string> Page::Url(double timeout_ms) {
  return shared_->backend->Url(shared_->Wait(timeout_ms));
}

base::Result<std::string> Page::Evaluate(const std::string& body, double timeout_ms) {
  return shared_->backend->Evaluate(body, shared_->Wait(timeout_ms));
}

base::Status Page::Close() { return shared_->backend->Close(); }

base::Result<std::vector<ConsoleMessage>> Page::ConsoleMessages() {
  return shared_->backend->ConsoleMessages();
}

base::Result<std::vector<std::string>> Page::Requests() {
  return shared_->backend->Requests();
}

PageReport Page::Report(double timeout_ms) {
  return shared_->backend->Report(shared_->Wait(timeout_ms));
}

void Page::ScaleWaits(double factor) { shared_->wait_scale = factor; }

std::string Page::requested_url() const {
  std::lock_guard<std::mutex> l(shared_->mu);
  return shared_->requested_url;
}

// Returns a copy made under the lock, so the caller can go through it while later failures are
// being noted.
std::vector<FailedStep> Page::FailedSteps() const {
  std::lock_guard<std::mutex> l(shared_->mu);
  return {shared_->failed.begin(), shared_->failed.end()};
}

}  // namespace browser
