/*
 * Gives tests a real browser page to question. Start launches Chromium, Open loads a URL into a
 * new page with the viewport and script setting asked for, and the page handed back evaluates
 * script bodies, clicks and takes pictures. Trouble is passed on as a status that the caller must
 * check before using the value.
 */
#include "report/page_probe.h"

#include <stdexcept>

namespace report::testing {
namespace {

using nlohmann::json;

constexpr double kTimeoutMs = 30000;

}  // namespace

base::Result<json> ProbedPage::Eval(const std::string& body) {
  base::Result<std::string> r = page_->Evaluate(body, kTimeoutMs);
  if (!r.ok()) return r.status;
  if (r.value.empty()) return json();  // undefined
  // With exceptions turned off, bad text gives a discarded value, which has to be caught before
  // anyone reads it.
  json parsed = json::parse(r.value, nullptr, false);
  if (parsed.is_discarded()) return base::Status::Error("the page gave no JSON");
  return parsed;
}

base::Status ProbedPage::Click(const std::string& selector) {
  return page_->Locate(selector).Click();
}

base::Result<std::string> ProbedPage::Screenshot() { return page_->Screenshot(kTimeoutMs); }

base::Result<std::unique_ptr<Chromium>> Chromium::Start() {
  try {
    // The pages are files: the browser side reaches no server.
    return std::unique_ptr<Chromium>(new Chromium(
        std::make_unique<testutil::Browsers>(std::vector{browser::Engine::kChromium},
                                             std::vector<std::string>{})));
  } catch (const std::exception& e) {
    return base::Status::Error(e.what());
  }
}

base::Result<std::unique_ptr<ProbedPage>> Chromium::Open(const std::string& url, int width,
                                                        int height, bool scripts) {
  browser::PageOptions options;
  options.viewport_width = width;
  options.viewport_height = height;
  options.scripts = scripts;
  base::Result<std::unique_ptr<browser::Page>> page =
      browsers_->Get(browser::Engine::kChromium).NewPage(options);
  if (!page.ok()) return page.status;
  // The local result still owns the page, so a failed load destroys it on return.
  if (base::Status s = page.value->Goto(url, kTimeoutMs); !s.ok()) return s;
  return std::make_unique<ProbedPage>(std::move(page.value));
}

}  // namespace report::testing
