// A client of WebKitGTK's W3C WebDriver server: one WebKitWebDriver with the
// one session it serves, which is one MiniBrowser on a private X display.
//
// Executables: WebKitWebDriver from Settings::webkit_webdriver or PATH;
// MiniBrowser from Settings::webkit_minibrowser or WebKitGTK's library
// directory (webkit2gtk-4.1, then webkit2gtk-4.0).
#ifndef BROWSER_WEBDRIVER_H_
#define BROWSER_WEBDRIVER_H_

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/status.h"
#include "browser/side.h"
#include "browser/x_display.h"
#include "proc/child.h"

namespace httplib {
class Client;
}

namespace browser::webdriver {

using json = nlohmann::json;

// "Timeout N ms exceeded." (Playwright's wording), kind kTimeout.
base::Status TimeoutError(double timeout_ms);

// Playwright's wording for a closed page, kind kClosed.
base::Status ClosedError();

// Playwright's rule: a timeout of 0 (or less) means no limit; the limit in
// milliseconds that stands for it.
double Limit(double timeout_ms);

class Session {
 public:
  // Starts WebKitWebDriver on `side`'s `display` and opens a session
  // whose MiniBrowser gets `browser_args`. A driver that cannot take its
  // port or open its session is retried on a fresh one, a few times. With
  // `cached`, where the side keeps start-up caches, GStreamer and Mesa
  // keep theirs there.
  static base::Result<std::unique_ptr<Session>> Open(BrowserSide& side,
                                                     std::shared_ptr<XDisplay> display,
                                                     const std::vector<std::string>& browser_args,
                                                     bool cached);

  ~Session();  // Close()

  // A command on this session; `path` is relative to /session/ID ("" for
  // the session itself). `timeout_ms` bounds the wait for the answer.
  // WebDriver's errors come back as statuses: "timeout" and "script
  // timeout" as kTimeout, "invalid session id" and a lost server as
  // kClosed; a JavaScript error as its message.
  // The answer may take `margin_ms` beyond `timeout_ms` (for WebDriver to
  // report its own timeout).
  base::Result<json> Call(const std::string& method, const std::string& path,
                          const json& body, double timeout_ms, double margin_ms = 5000);

  // Ends the session and its WebKitWebDriver; later calls fail with
  // ClosedError. Idempotent.
  base::Status Close();
  bool closed() const { return id_.empty(); }

 private:
  // `side`: the browser side whose network WebKitWebDriver listens in.
  Session(std::shared_ptr<XDisplay> display, std::shared_ptr<proc::ChildProcess> driver, int port,
          BrowserSide* side);
  // Starts WebKitWebDriver on a free port and waits until it is ready.
  static base::Result<std::unique_ptr<Session>> StartDriver(BrowserSide& side,
                                                            std::shared_ptr<XDisplay> display,
                                                            const std::string& driver,
                                                            bool cached);

  base::Result<json> Request(const std::string& method, const std::string& path,
                             const json& body, double timeout_ms, double margin_ms = 5000);

  std::shared_ptr<XDisplay> display_;     // the X server outlives the session
  std::shared_ptr<proc::ChildProcess> driver_;  // WebKitWebDriver, stopped with us
  std::unique_ptr<httplib::Client> http_;
  std::string id_;
};

}  // namespace browser::webdriver

#endif  // BROWSER_WEBDRIVER_H_
