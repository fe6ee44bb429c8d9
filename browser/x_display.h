// A private virtual X display (Xvfb) for the WebKit side, and the way the
// WebKit side starts its children.
#ifndef BROWSER_X_DISPLAY_H_
#define BROWSER_X_DISPLAY_H_

#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "browser/process.h"

namespace browser {

// A child of the WebKit side (the X server, a WebDriver server) running
// `argv` with `env`: in a group of its own, out of the terminal's reach
// (keyboard signals to our group must not stop the browser in the middle of
// a run; this process discards them too), SIGTERM when this process dies,
// output to our standard error. The exit path ends these first, without any
// WebDriver call (the HTTP client's own statics may be gone by then);
// MiniBrowser goes with the X display.
ChildLaunch WebKitSideChild(std::vector<std::string> argv, std::vector<std::string> env);

// A private Xvfb that takes only clients with its random MIT-MAGIC-COOKIE-1;
// stopped when the last user lets go. The Xauthority data lives in a memfd
// of this process, which the X server and its clients open by its /proc
// path: it goes with this process however it ends, leaving no file behind.
class XDisplay {
 public:
  // Starts Xvfb (from PATH) with a 412 by 915 screen and waits until it
  // takes clients.
  static base::Result<std::shared_ptr<XDisplay>> Start();

  ~XDisplay();

  // The environment for X clients: the browser side's (rundir.h), pointed
  // at this display.
  const std::vector<std::string>& client_env() const { return env_; }

 private:
  XDisplay(std::unique_ptr<ChildProcess> xvfb, int number, int auth_fd,
           const std::string& auth_path, const std::vector<std::string>& env);

  std::unique_ptr<ChildProcess> xvfb_;
  int auth_fd_;
  std::string auth_path_;  // the cookie's file, in the run directory
  std::vector<std::string> env_;
};

}  // namespace browser

#endif  // BROWSER_X_DISPLAY_H_
