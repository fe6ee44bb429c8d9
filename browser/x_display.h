// A private virtual X display (Xvfb) for the WebKit side, and the way the
// WebKit side starts its children.
#ifndef BROWSER_X_DISPLAY_H_
#define BROWSER_X_DISPLAY_H_

#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "browser/side.h"
#include "proc/child.h"

namespace browser {

// A child of the WebKit side (the X server, a WebDriver server) running
// `argv` with `env`: in a group of its own, out of the terminal's reach
// (keyboard signals to our group must not stop the browser in the middle of
// a run; this process discards them too), output to our standard error.
// Started with BrowserSide::Start, it ends with the browser side, without
// any WebDriver call; MiniBrowser goes with the X display.
proc::ChildLaunch WebKitSideChild(std::vector<std::string> argv, std::vector<std::string> env);

// A private Xvfb that takes only clients with its random MIT-MAGIC-COOKIE-1;
// stopped when the last user lets go. The Xauthority data is a file in the
// run directory, which goes with the run.
class XDisplay {
 public:
  // Starts Xvfb (from PATH) on `side` with a 412 by 915 screen, on a
  // display number drawn at random (so that servers on private networks,
  // which all find the same numbers free, never share one), and waits until
  // it takes clients.
  static base::Result<std::shared_ptr<XDisplay>> Start(BrowserSide& side);

  ~XDisplay();

  // The environment for X clients: the browser side's, pointed at this
  // display.
  const std::vector<std::string>& client_env() const { return env_; }

 private:
  XDisplay(std::shared_ptr<proc::ChildProcess> xvfb, int number, int auth_fd,
           const std::string& auth_path, const std::vector<std::string>& env);

  std::shared_ptr<proc::ChildProcess> xvfb_;
  int auth_fd_;
  std::string auth_path_;  // the cookie's file, in the run directory
  std::vector<std::string> env_;
};

}  // namespace browser

#endif  // BROWSER_X_DISPLAY_H_
