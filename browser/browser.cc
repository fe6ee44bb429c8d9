#include "browser/browser.h"

#include "base/phase.h"
#include "browser/backend.h"

namespace browser {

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
  if (backend_ && !backend_->closed()) backend_->Close();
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

base::Status Page::Close() { return backend_->Close(); }

base::Result<std::vector<ConsoleMessage>> Page::ConsoleMessages() {
  return backend_->ConsoleMessages();
}

base::Result<std::vector<std::string>> Page::Requests() { return backend_->Requests(); }

}  // namespace browser
