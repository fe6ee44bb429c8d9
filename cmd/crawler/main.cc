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

#include "base/env.h"
#include "apa/apa.h"
#include "base/context.h"
#include "base/log.h"
#include "base/phase.h"
#include "bcd/bcd.h"
#include "bdr/bdr.h"
#include "bhd/bhd.h"
#include "bnc/bnc.h"
#include "bpd/bpd.h"
#include "cmd/crawler/end.h"
#include "cmd/crawler/watch.h"
#include "db/db.h"
#include "db/inspect.h"
#include "helpers/run.h"
#include "inf/general.h"
#include "pub/pub.h"
#include "scotia/scotia.h"
#include "vimenca/vimenca.h"

namespace {

// The run's metrics file and snapshots; made before anything can end the run.
crawler::Watch* watch = nullptr;

using crawler::EndRun;  // the one way a run ends

// An aborted run: the message on standard error, then exit status 2.
[[noreturn]] void EndAborted(const base::Status& abort) {
  base::WriteOut(STDERR_FILENO, abort.message() + "\n");
  EndRun(2);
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
[[noreturn]] void EndAfterFinalLine(helpers::BrowserSet& set, int status) {
  base::MarkPhase("final_line");
  set.driver->KeepStartCaches(5000);
  EndRun(status);
}

struct Task {
  std::string name;
  helpers::ParserEntry entry;
};

// WHO is compared byte for byte; anything else runs the general table.
Task PickTask(const std::string& who) {
  static const std::map<std::string, helpers::ParserEntry> kTasks = {
      {"apa", apa::ExecParser},         {"bcd", bcd::ExecParser},
      {"brd", bdr::ExecParser},         {"bnc", bnc::ExecParser},
      {"vimenca", vimenca::ExecParser}, {"bhd", bhd::ExecParser},
      {"bpd", bpd::ExecParser},         {"scotia", scotia::ExecParser},
  };
  auto it = kTasks.find(who);
  if (it == kTasks.end()) return {"inf", inf::ExecParser};
  return {it->first, it->second};
}

}  // namespace

int main() {
  // The settings (the store's address, the bus and its password) stay in
  // this process: not dumpable, its memory, environment and descriptors are
  // closed to other processes of the same user, the browser side's
  // included. Children start dumpable again (exec resets it), holding none
  // of them.
  prctl(PR_SET_DUMPABLE, 0);
  // Before any thread starts, so that only the watcher takes these.
  crawler::BlockEndingSignals();
  base::MarkPhase("main");
  const std::string dbRoute = base::Env("DBURI");
  CatchSignals();
  // Every line goes through the hold, which keeps the first read's lines
  // back while Firefox and WebKit still launch beside it.
  base::LineHold hold(crawler::RunOutput());
  const base::Logger log = hold.logger();
  // The task names the metrics file only; WHO is read for the run below.
  static crawler::Watch the_watch(PickTask(base::Env("WHO")).name, log);
  watch = &the_watch;
  crawler::OnEnd([](int status) { watch->Finish(status); });

  base::Result<std::optional<long>> deadline = crawler::RunDeadline();
  if (!deadline.ok()) EndAborted(deadline.status);
  // Past the hold: the line that ends a run must not wait for the launches.
  crawler::StartWatcher(base::Logger(crawler::RunOutput()), deadline.value);

  base::Result<pub::Options> bus = pub::ReadOptions(base::Env("NATS_JETSTREAM"));
  if (!bus.ok()) EndAborted(bus.status);
  base::Result<std::unique_ptr<db::DB>> dialed =
      db::Dial(dbRoute, log, {.bus = bus.value, .counts = watch->Inspections()});
  if (!dialed.ok()) EndAborted(dialed.status);
  std::unique_ptr<db::DB> store = std::move(dialed.value);
  if (base::Status s = store->CreateTables(); !s.ok()) EndAborted(s);
  base::MarkPhase("store_ready");

  base::Result<helpers::BrowserSet> launched = helpers::CreateBrowser(log, hold);
  if (!launched.ok()) EndRun(1);  // CreateBrowser logged why
  helpers::BrowserSet set = std::move(launched.value);
  // Nothing is stored or announced before the whole set runs.
  store->SetGate([&set] { return set.AllUp(); });
  const std::vector<browser::Browser*> browserList = {
      set.chrome.get(), set.firefox.get(), set.webkit.get()};

  const base::Context ctx;
  std::map<std::string, int> errCounter = {
      {"bcd", 0}, {"bpd", 0}, {"apap", 0}, {"inf", 0}};

  const std::string who = base::Env("WHO");
  const Task task = PickTask(who);
  base::Status err = helpers::ExecTask(ctx, store.get(), browserList, log,
                                       errCounter, task.name, watch->Attempts(task.entry));
  db::Settle(store.get());
  // A launch that failed ends the run as if the task had never run: its
  // ERROR line, written by AllUp, is the last, and no attempt counts.
  if (!set.AllUp().ok()) {
    watch->ForgetAttempts();
    EndRun(1);
  }
  // No page could be made: the ERROR line was the run's last.
  if (err.Is(base::Status::Kind::kFatal)) EndRun(1);
  if (err.Is(base::Status::Kind::kAbort)) EndAborted(err);
  if (!err.ok()) {
    log.Info("task executed with errors", {{"name", who}, {"error", err}});
    EndAfterFinalLine(set, 1);
  }
  log.Info("SUCCESS - task executed", {{"name", who}});
  EndAfterFinalLine(set, 0);
}
