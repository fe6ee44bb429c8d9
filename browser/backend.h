// What each engine implements for a page. Selectors arrive in Playwright's
// syntax (see Locator); timeouts in milliseconds.
#ifndef BROWSER_BACKEND_H_
#define BROWSER_BACKEND_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/browser.h"

namespace browser {

// The bytes of base64 `text` (how both drivers send images); nullopt when
// it is not base64.
std::optional<std::string> DecodeBase64(std::string_view text);

class PageBackend {
 public:
  virtual ~PageBackend() = default;

  virtual base::Status Goto(std::string_view url, double timeout_ms) = 0;
  virtual base::Status WaitForLoadState(double timeout_ms) = 0;
  virtual base::Status WaitFor(const std::string& selector,
                               const std::string& state,
                               double timeout_ms) = 0;
  virtual base::Status Click(const std::string& selector,
                             double timeout_ms) = 0;
  virtual base::Result<std::string> TextContent(const std::string& selector,
                                                double timeout_ms) = 0;
  virtual base::Result<std::string> InnerText(const std::string& selector,
                                              double timeout_ms) = 0;
  virtual base::Result<std::string> InputValue(const std::string& selector,
                                               double timeout_ms) = 0;
  virtual base::Result<int> Count(const std::string& selector) = 0;
  virtual base::Result<std::vector<std::string>> AllTextContents(
      const std::string& selector) = 0;
  virtual base::Result<std::vector<std::string>> AllInnerTexts(
      const std::string& selector) = 0;
  // An engine without these gives the error.
  virtual base::Result<std::vector<ConsoleMessage>> ConsoleMessages() { return Unsupported(); }
  virtual base::Result<std::vector<std::string>> Requests() { return Unsupported(); }
  // What the page met (see PageReport), within about `timeout_ms`.
  virtual PageReport Report(double timeout_ms) = 0;
  virtual base::Result<std::string> Content(double timeout_ms) = 0;
  virtual base::Result<std::string> Screenshot(double timeout_ms) = 0;
  virtual base::Result<std::string> Url(double timeout_ms) = 0;
  // JSON.stringify of what the function body `body` returns; "" for
  // undefined.
  virtual base::Result<std::string> Evaluate(const std::string& body, double timeout_ms) = 0;
  // Closes the page and the context it owns; later calls fail.
  virtual base::Status Close() = 0;
  virtual bool closed() const = 0;

 private:
  static base::Status Unsupported() {
    return base::Status::Error("this engine does not report console messages or requests");
  }
};

}  // namespace browser

#endif  // BROWSER_BACKEND_H_
