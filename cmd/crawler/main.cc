// The crawler: one start, one task. Reads one source page in a browser,
// stores what changed and announces it on the bus.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/phase.h"
#include "base/text.h"
#include "cmd/crawler/arguments.h"
#include "cmd/crawler/end.h"
#include "cmd/crawler/run_name.h"
#include "cmd/crawler/settings.h"
#include "cmd/crawler/tasks.h"
#include "cmd/crawler/watch.h"
#include "db/db.h"
#include "db/inspect.h"
#include "helpers/run.h"
#include "pub/pub.h"
#include "sandbox/container.h"

namespace {

// An aborted run: the message on standard error (no address in it keeping
// its user-info: a bus address may hold a password), then exit status 2.
[[noreturn]] void EndAborted(crawler::Ending& ending, const base::Status& abort) {
  base::WriteOut(STDERR_FILENO, base::WithoutUserInfo(abort.message()) + "\n");
  ending.End(2);
}

// Signals are caught and dropped so that none ends a run; a handler (rather
// than SIG_IGN) lets the processes started later keep default handling.
void Discard(int) {}

void CatchSignals() {
  struct sigaction sa = {};
  sa.sa_handler = Discard;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

// The end of a run that wrote its final line. Before it, the browsers'
// start-up caches are kept for the next run, where the run keeps them
// (BROWSER_CACHE).
[[noreturn]] void EndAfterFinalLine(crawler::Ending& ending, helpers::BrowserSet& set,
                                    int status) {
  base::MarkPhase("final_line");
  set.launcher->KeepStartCaches(5000);
  ending.End(status);
}

}  // namespace

int main(int argc, char** argv) {
  crawler::HandleArguments(argc, argv);
  // The settings (the store's address, the bus and its password) stay in
  // this process: not dumpable, its memory, environment and descriptors are
  // closed to other processes of the same user, the browser side's
  // included. Children start dumpable again (exec resets it), holding none
  // of them.
  prctl(PR_SET_DUMPABLE, 0);
  // Before any thread starts, so that only the watcher takes the ending
  // signals. Never destroyed: the run ends through it.
  crawler::Ending& ending = *new crawler::Ending();
  const crawler::Settings settings = crawler::Settings::Read();
  if (settings.phases) base::EnablePhases();
  base::MarkPhase("main");
  const std::string dbRoute = settings.dburi;
  CatchSignals();
  // Every line goes through the hold, which keeps the first read's lines
  // back while Firefox and WebKit still launch beside it.
  base::LineHold hold(ending.Output());
  const base::Logger log = hold.logger();
  // The run's name is for its metrics and snapshots only.
  crawler::Watch& watch = *new crawler::Watch(
      crawler::NameRun(settings.who, crawler::PickTask(settings.who).name), settings.metrics_dir,
      settings.snapshots, settings.run_timeout, log);
  ending.OnEnd([&watch](int status, bool deadline_passed) { watch.Finish(status, deadline_passed); });

  // Past the hold: the line that ends a run must not wait for the launches.
  // Armed before the start is marked, which may wait for the metrics lock.
  if (settings.run_timeout.ok()) {
    ending.Watch(base::Logger(ending.Output()), settings.run_timeout.value);
  }
  watch.Start();
  if (!settings.run_timeout.ok()) EndAborted(ending, settings.run_timeout.status);
  // Taken after the watch began: never before the deadline.
  const std::optional<int64_t> run_ends =
      settings.run_timeout.value
          ? std::optional<int64_t>(base::Time::Now().UnixSeconds() + *settings.run_timeout.value)
          : std::nullopt;

  if (!settings.bus.ok()) EndAborted(ending, settings.bus.status);
  if (!settings.browser.isolation.ok()) {
    EndAborted(ending, settings.browser.isolation.status);
  } else if (settings.browser.isolation.value == browser::Isolation::kContainer) {
    if (base::Status s = sandbox::CheckInContainer(settings.browser.environment); !s.ok()) {
      EndAborted(ending, s);
    }
  }
  base::Result<std::unique_ptr<db::DB>> dialed =
      db::Dial(dbRoute, log,
               {.bus = settings.bus.value, .counts = watch.Inspections(), .run_ends = run_ends});
  if (!dialed.ok()) EndAborted(ending, dialed.status);
  std::unique_ptr<db::DB> store = std::move(dialed.value);
  if (base::Status s = store->CreateTables(); !s.ok()) EndAborted(ending, s);
  base::MarkPhase("store_ready");

  base::Result<std::unique_ptr<browser::BrowserSide>> side =
      helpers::MakeBrowserSide(log, settings.browser);
  if (!side.ok()) ending.End(1);  // MakeBrowserSide logged why
  ending.SetBrowserSide(side.value.get());
  base::Result<helpers::BrowserSet> launched = helpers::CreateBrowser(log, hold, *side.value);
  if (!launched.ok()) ending.End(1);  // CreateBrowser logged why
  helpers::BrowserSet set = std::move(launched.value);
  // Nothing is stored or announced before the whole set runs, and a launch
  // that fails ends the run as soon as it is known, as if the task had
  // never run: its ERROR line is the last, and no attempt counts.
  store->HoldWritesUntil(set.up);
  ending.EndWhenFailed(set.up, [&watch] { watch.LaunchFailed(); });
  const std::vector<browser::Browser*> browserList = {
      set.chrome.get(), set.firefox.get(), set.webkit.get()};

  const base::Context ctx;
  std::map<std::string, int> errCounter = {
      {"bcd", 0}, {"bpd", 0}, {"apap", 0}, {"inf", 0}};

  const std::string& who = settings.who;
  const crawler::Task task = crawler::PickTask(who);
  crawler::SayWhoNamesNoTask(who, task.name);
  base::Status err = helpers::ExecTask(ctx, store.get(), browserList, log,
                                       errCounter, task.name, watch.Attempts(task.entry));
  db::Settle(store.get());
  if (!set.AllUp().ok()) {
    watch.LaunchFailed();
    ending.End(1);
  }
  // No page could be made: the ERROR line was the run's last.
  if (err.Is(base::Status::Kind::kFatal)) ending.End(1);
  if (err.Is(base::Status::Kind::kAbort)) EndAborted(ending, err);
  if (!err.ok()) {
    log.Info("task executed with errors", {{"name", who}, {"error", err}});
    EndAfterFinalLine(ending, set, 1);
  }
  log.Info("SUCCESS - task executed", {{"name", who}});
  EndAfterFinalLine(ending, set, 0);
}
