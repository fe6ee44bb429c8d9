// For the report's tests: the page in a real Chromium, at a given width,
// with scripts on or off, asked questions that only the laid-out page can
// answer (what is shown, where, and whether it fits).
#ifndef REPORT_PAGE_PROBE_H_
#define REPORT_PAGE_PROBE_H_

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/status.h"
#include "browser/browser.h"
#include "testutil/browsers.h"

namespace report::testing {

// One page in a context of its own, closed with it.
class ProbedPage {
 public:
  explicit ProbedPage(std::unique_ptr<browser::Page> page) : page_(std::move(page)) {}

  // What the JavaScript function body `body` returns, run in the page's
  // own world (also with the page's scripts off), passed back through
  // JSON.stringify (null for undefined).
  base::Result<nlohmann::json> Eval(const std::string& body);

  // A real click (the mouse, at the element's middle) on the one match of
  // `selector`.
  base::Status Click(const std::string& selector);

  // A PNG image of the whole page.
  base::Result<std::string> Screenshot();

 private:
  std::unique_ptr<browser::Page> page_;
};

class Chromium {
 public:
  // A headless Chromium on a browser side of its own, as the crawler
  // launches it.
  static base::Result<std::unique_ptr<Chromium>> Start();

  // `url` loaded in a viewport `width` by `height` pixels, with the page's
  // scripts on or off.
  base::Result<std::unique_ptr<ProbedPage>> Open(const std::string& url, int width, int height,
                                                 bool scripts);

 private:
  explicit Chromium(std::unique_ptr<testutil::Browsers> browsers)
      : browsers_(std::move(browsers)) {}

  std::unique_ptr<testutil::Browsers> browsers_;
};

}  // namespace report::testing

#endif  // REPORT_PAGE_PROBE_H_
