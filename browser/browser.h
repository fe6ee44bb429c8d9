// The browser automation interface the readers use: Playwright's driver for
// Chromium and Firefox, and WebKitGTK through its WebDriver server, behind
// one set of types.
//
// Every operation waits for its outcome and returns an error value beside
// its result; a failed operation gives the empty result (empty text, empty
// list, zero). Locate never fails: a locator is a selector resolved only when
// an operation uses it. Operations without a timeout of their own use
// kDefaultTimeoutMs.
#ifndef BROWSER_BROWSER_H_
#define BROWSER_BROWSER_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace browser {

constexpr double kDefaultTimeoutMs = 30000;

enum class Engine { kChromium, kFirefox, kWebKit };
const char* EngineName(Engine e);  // "chromium", "firefox", "webkit"

struct PageOptions {
  std::string user_agent;
  // A touch page on every engine: touch points, touch handlers, TouchEvent,
  // a coarse pointer without hover, from the page's first script on and in
  // every frame. Firefox's pages are touch pages whatever this says (its
  // touch is switched on at launch); WebKitGTK's matchMedia answers, not its
  // CSS, say coarse (see webkit.h).
  bool has_touch = false;
  int viewport_width = 0;   // 0: the engine's default
  int viewport_height = 0;
  int screen_width = 0;
  int screen_height = 0;
  // The page's own scripts run (Chromium only: Firefox's and WebKitGTK's
  // always do). Off, Evaluate still runs.
  bool scripts = true;
  // The page keeps its failed requests for Report (Chromium and Firefox:
  // one more call to the driver when the page opens).
  bool keep_failed_requests = false;
};

struct WaitForOptions {
  std::optional<double> timeout_ms;  // unset: kDefaultTimeoutMs
  std::string state;                 // "" means "visible"
};

class PageBackend;  // one engine's page; see backend.h

// One line a page wrote to its console: "log", "error", "warning", ...
struct ConsoleMessage {
  std::string type;
  std::string text;
};

// A request of the page that got no answer: refused, reset, cut off,
// blocked.
struct FailedRequest {
  std::string url;
  std::string error;  // the engine's words ("net::ERR_CONNECTION_REFUSED")
};

// What a page met beside its document, for a look after the fact. A part
// the engine cannot tell holds the error that says so.
struct PageReport {
  // The HTTP status of the main document's latest response (the last of
  // its redirects); an error before any answer came.
  base::Result<int> status;
  // The console's lines of type "error", then the uncaught exceptions
  // ("Uncaught TypeError: ..."), each in order.
  base::Result<std::vector<std::string>> console_errors;
  // In order; only with PageOptions::keep_failed_requests.
  base::Result<std::vector<FailedRequest>> failed_requests;
};

// An operation of a reader on a page that failed (the ones a reader goes
// on after included).
struct FailedStep {
  std::string action;  // Playwright's name: "goto", "waitFor", "textContent", ...
  std::string target;  // the selector, the address for "goto", "" for "waitForLoadState"
  base::Status error;
};

struct PageShared;  // a page's backend and what its locators note on it

// A selector on a page, in Playwright's syntax: CSS parts joined by " >> ",
// "nth=N" picking the N-th match (from 0).
class Locator {
 public:
  // A locator for `css` inside each match of this one.
  Locator Locate(std::string_view css) const;

  base::Status WaitFor(const WaitForOptions& options = {}) const;
  base::Status Click() const;
  base::Result<std::string> TextContent() const;
  base::Result<std::string> InnerText() const;
  base::Result<std::string> InputValue() const;
  // One locator per match, in document order.
  base::Result<std::vector<Locator>> All() const;
  base::Result<std::vector<std::string>> AllTextContents() const;
  base::Result<std::vector<std::string>> AllInnerTexts() const;
  base::Result<int> Count() const;

  const std::string& selector() const { return selector_; }

 private:
  friend class Page;
  Locator(std::shared_ptr<PageShared> page, std::string selector)
      : page_(std::move(page)), selector_(std::move(selector)) {}

  // `s` after noting it on the page when it failed.
  base::Status Noted(const char* action, base::Status s) const;

  std::shared_ptr<PageShared> page_;
  std::string selector_;
};

class Page {
 public:
  // `options`: those it was opened with.
  explicit Page(std::shared_ptr<PageBackend> backend, PageOptions options = {});
  ~Page();  // closes the page if Close was not called

  // Navigates and waits until the "load" state.
  base::Status Goto(std::string_view url, double timeout_ms);
  base::Status WaitForLoadState();  // state "load", kDefaultTimeoutMs
  Locator Locate(std::string_view css) const;

  // For looking at a page after the fact, even a hostile one (a dialog left
  // open, a load still going, a script that never yields): each returns
  // within about its timeout, with an error when the engine could not
  // answer in time.
  //
  // The page's HTML as rendered now: the document serialised, scripts'
  // changes included.
  base::Result<std::string> Content(double timeout_ms);
  // The bytes of a PNG image of the whole page, beyond the viewport where
  // the engine can (Chromium, Firefox); WebKitGTK gives the document
  // element's box as far as its window shows it.
  base::Result<std::string> Screenshot(double timeout_ms);
  // The page's current address (its main frame's).
  base::Result<std::string> Url(double timeout_ms);

  // For tests that ask what only the laid-out page knows: runs the
  // JavaScript function body `body` in the page's main frame (also with the
  // page's scripts off) and gives what it returns as JSON text
  // (JSON.stringify's; "" for undefined).
  base::Result<std::string> Evaluate(const std::string& body, double timeout_ms);

  base::Status Close();

  // What the page has written to its console since it opened (the engine
  // keeps the latest 200 lines), and the address of every request it has
  // made, the navigations' own included, in order. For checking pages in
  // tests; Chromium and Firefox only (WebKitGTK fails).
  base::Result<std::vector<ConsoleMessage>> ConsoleMessages();
  base::Result<std::vector<std::string>> Requests();

  // For a look at a failed read: what the page met (within about
  // `timeout_ms`, as Content), the options it was opened with, the address
  // of its last Goto ("" before one), and the latest 20 of its Goto,
  // WaitForLoadState and locator operations that failed, oldest first.
  PageReport Report(double timeout_ms);
  const PageOptions& options() const { return options_; }
  std::string requested_url() const;
  std::vector<FailedStep> FailedSteps() const;

  // A seam for tests, which read pages that answer at once: from now on
  // every wait of this page and its locators (each timeout given, and
  // kDefaultTimeoutMs) lasts `factor` times as long, so that a case that
  // waits out a reader's timeout takes a fraction of it. The crawler never
  // calls it: its pages wait the readers' own timeouts.
  void ScaleWaits(double factor);

 private:
  std::shared_ptr<PageShared> shared_;
  PageOptions options_;
};

class Browser {
 public:
  virtual ~Browser() = default;
  virtual Engine engine() const = 0;
  // A new page (with a context of its own, closed with the page).
  virtual base::Result<std::unique_ptr<Page>> NewPage(
      const PageOptions& options) = 0;

  // For whoever watches the reads made through this handle (a recorder of
  // failed pages, say, handing the reader a handle of its own): the one
  // who opened `page` calls it with the error of a read that failed,
  // before closing the page. The page's and the read's outcome stay as
  // they were. A plain browser does nothing.
  virtual void ReadFailed(Page& page, const base::Status& error) {
    (void)page;
    (void)error;
  }
  // The same for a read that succeeded, before its page closes.
  virtual void ReadSucceeded(Page& page) { (void)page; }
  // Whether ReadFailed or ReadSucceeded may still want a page whose reading
  // is done (so that it is kept open until the read has ended). A plain
  // browser: no.
  virtual bool WatchesPages() const { return false; }
};

}  // namespace browser

#endif  // BROWSER_BROWSER_H_
