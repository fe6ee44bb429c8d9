// For the report's tests: the page in a real Chromium (Playwright's driver
// starting the system's chromium), at a given width, with scripts on or
// off, asked questions that only the laid-out page can answer (what is
// shown, where, and whether it fits).
#ifndef REPORT_PAGE_PROBE_H_
#define REPORT_PAGE_PROBE_H_

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/status.h"

namespace browser {
class Connection;
}

namespace report::testing {

// One page in a context of its own, closed with it.
class ProbedPage {
 public:
  ~ProbedPage();

  // What the JavaScript function body `body` returns, run in the page's
  // own world (also with the page's scripts off), passed back through
  // JSON.stringify.
  base::Result<nlohmann::json> Eval(const std::string& body);

  // A real click (the mouse, at the element's middle) on the one match of
  // `selector`.
  base::Status Click(const std::string& selector);

  // A PNG image of the whole page.
  base::Result<std::string> Screenshot();

 private:
  friend class Chromium;
  ProbedPage(std::shared_ptr<browser::Connection> conn, std::string context, std::string page,
             std::string frame)
      : conn_(std::move(conn)),
        context_(std::move(context)),
        page_(std::move(page)),
        frame_(std::move(frame)) {}

  std::shared_ptr<browser::Connection> conn_;
  std::string context_, page_, frame_;
};

class Chromium {
 public:
  // The driver and one headless Chromium: CHROMIUM_PATH, else chromium on
  // PATH, as the crawler launches it.
  static base::Result<std::unique_ptr<Chromium>> Start();
  ~Chromium();

  // `url` loaded in a viewport `width` by `height` pixels, with the page's
  // scripts on or off.
  base::Result<std::unique_ptr<ProbedPage>> Open(const std::string& url, int width, int height,
                                                 bool scripts);

 private:
  Chromium(std::shared_ptr<browser::Connection> conn, std::string browser)
      : conn_(std::move(conn)), browser_(std::move(browser)) {}

  std::shared_ptr<browser::Connection> conn_;
  std::string browser_;
};

}  // namespace report::testing

#endif  // REPORT_PAGE_PROBE_H_
