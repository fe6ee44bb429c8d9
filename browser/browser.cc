#include "browser/browser.h"

#include "base/phase.h"
#include "browser/backend.h"

namespace browser {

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
  return "?";
}

Locator Locator::Locate(std::string_view css) const {
  return Locator(page_, selector_ + " >> " + std::string(css));
}

base::Status Locator::WaitFor(const WaitForOptions& options) const {
  return page_->WaitFor(selector_,
                        options.state.empty() ? "visible" : options.state,
                        options.timeout_ms.value_or(kDefaultTimeoutMs));
}

base::Status Locator::Click() const {
  return page_->Click(selector_, kDefaultTimeoutMs);
}

base::Result<std::string> Locator::TextContent() const {
  return page_->TextContent(selector_, kDefaultTimeoutMs);
}

base::Result<std::string> Locator::InnerText() const {
  return page_->InnerText(selector_, kDefaultTimeoutMs);
}

base::Result<std::string> Locator::InputValue() const {
  return page_->InputValue(selector_, kDefaultTimeoutMs);
}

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
  return page_->AllTextContents(selector_);
}

base::Result<std::vector<std::string>> Locator::AllInnerTexts() const {
  return page_->AllInnerTexts(selector_);
}

base::Result<int> Locator::Count() const { return page_->Count(selector_); }

Page::Page(std::shared_ptr<PageBackend> backend)
    : backend_(std::move(backend)) {}

Page::~Page() {
  // A destructor has nobody to tell that the close failed.
  if (backend_ && !backend_->closed()) (void)backend_->Close();
}

base::Status Page::Goto(std::string_view url, double timeout_ms) {
  base::MarkPhase("goto");
  return backend_->Goto(url, timeout_ms);
}

base::Status Page::WaitForLoadState() {
  return backend_->WaitForLoadState(kDefaultTimeoutMs);
}

Locator Page::Locate(std::string_view css) const {
  return Locator(backend_, std::string(css));
}

base::Result<std::string> Page::Content(double timeout_ms) {
  return backend_->Content(timeout_ms);
}

base::Result<std::string> Page::Screenshot(double timeout_ms) {
  return backend_->Screenshot(timeout_ms);
}

base::Result<std::string> Page::Url(double timeout_ms) { return backend_->Url(timeout_ms); }

base::Result<std::string> Page::Evaluate(const std::string& body, double timeout_ms) {
  return backend_->Evaluate(body, timeout_ms);
}

base::Status Page::Close() { return backend_->Close(); }

base::Result<std::vector<ConsoleMessage>> Page::ConsoleMessages() {
  return backend_->ConsoleMessages();
}

base::Result<std::vector<std::string>> Page::Requests() { return backend_->Requests(); }

}  // namespace browser
