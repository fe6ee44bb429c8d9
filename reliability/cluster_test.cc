// The general table (56 usable rows of 60) through the real crawler into a
// real three-node NATS cluster on loopback, with NATSURI listing the three
// nodes: nodes killed, suspended or all gone during a run, the stream's
// leader killed, the crawler itself killed between storing and confirming.
// After the run and one more, the R3 stream holds every change once, in
// order per institution, and a durable consumer that was not connected
// meanwhile receives them all; in core NATS a subscriber that stayed
// connected has every change.
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"
#include "pub/pub.h"
#include "reliability/cluster.h"
#include "reliability/harness.h"
#include "testutil/contract.h"
#include "testutil/e2e.h"
#include "testutil/jetstream.h"
#include "testutil/testutil.h"

namespace reliability {
namespace {

using testutil::Crawl;
using testutil::ProcResult;
using namespace std::chrono_literals;

constexpr char kStream[] = "RATES";
constexpr char kDurable[] = "offline-reader";

// The general table with every buy figure moved down by one: each of its
// institutions changes.
std::string ChangedTable() {
  std::string page = SamplePage("inf");
  for (size_t at = 0; (at = page.find("<td>58.", at)) != std::string::npos; at += 7) {
    page[at + 5] = '7';
  }
  return page;
}

const char kHistories[] = "SELECT count(*) FROM histories";
const char kPending[] = "SELECT count(*) FROM pending_messages";

void ExpectSucceeded(const ProcResult& r) {
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(LastLine(r).value("msg", ""), "SUCCESS - task executed") << Describe(r);
}

size_t KeptPending(const ProcResult& r) { return testutil::LinesWithMsg(r, "message kept pending").size(); }

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override { WritePage(pages_.path(), "inf", SamplePage("inf")); }

  // The R3 stream over the subject, with a duplicate window longer than the
  // test, and a durable consumer that nothing reads until the end.
  void MakeStream() {
    testutil::JetStream js(cluster_.Urls());
    ASSERT_TRUE(js.AddStream(kStream, pub::kSubject, 3, 10min));
    ASSERT_TRUE(js.AddDurable(kStream, kDurable));
    ASSERT_TRUE(js.WaitForStream(kStream, true));
  }
  // The node that leads the stream, once it has one.
  int Leader() {
    testutil::JetStream js(cluster_.Urls());
    const auto info = js.WaitForStream(kStream, true);
    EXPECT_TRUE(info.has_value()) << "the stream has no leader";
    return info ? cluster_.IndexOf(info->leader) : -1;
  }
  void WaitForLeader() { ASSERT_GE(Leader(), 0); }

  std::unique_ptr<testutil::Child> Start(const std::string& natsuri, bool jetstream,
                                         const testutil::EnvChanges& more = {}) {
    testutil::EnvChanges env = {{"GENERAL", crawl_.url("/inf/sample.html")},
                                {"NATSURI", natsuri},
                                {"DBURI", dburi_}};
    if (jetstream) env["NATS_JETSTREAM"] = "1";
    for (const auto& [k, v] : more) env[k] = v;
    return StartCrawler(crawl_, tag_, std::nullopt, env);
  }
  ProcResult Finish(testutil::Child& child, const char* what) {
    ProcResult r = WaitCrawler(child, tag_, 5min);
    EXPECT_EQ(tag_.WaitGone(), 0u) << "processes left behind:\n" << tag_.List();
    RecordProperty(std::string(what) + "_seconds", std::to_string(r.seconds));
    return r;
  }
  ProcResult RunOnce(const std::string& natsuri, bool jetstream, const char* what) {
    return Finish(*Start(natsuri, jetstream), what);
  }
  // A run that is killed at the node the crawler is on once `stored` rows
  // are in, by `act`.
  template <typename Act>
  ProcResult RunAndMeanwhile(const std::string& natsuri, bool jetstream, Act act) {
    std::unique_ptr<testutil::Child> child = Start(natsuri, jetstream);
    EXPECT_TRUE(WaitCount(crawl_.db_path(), kHistories, 15)) << "the run stored nothing";
    act();
    return Finish(*child, "faulty_run");
  }

  // The stream holds one message per stored history row, each once, with
  // the id of its payload; per institution the first sighting comes first
  // and each change follows the one before it. The durable consumer gets
  // the same, in the same order; nothing is left pending.
  void ExpectEachChangeOnceInTheStream() {
    testutil::JetStream js(cluster_.Urls());
    ASSERT_TRUE(js.WaitForStream(kStream, true));
    const std::vector<testutil::StreamMessage> held = js.Messages(kStream);
    std::set<std::string> seen;
    std::map<std::string, std::vector<nlohmann::json>> by_name;
    std::vector<std::tuple<std::string, double, double>> announced;
    for (const testutil::StreamMessage& m : held) {
      EXPECT_TRUE(seen.insert(m.payload).second) << "twice in the stream: " << m.payload;
      EXPECT_EQ(m.msg_id, pub::MessageId(m.payload));
      const nlohmann::json j = nlohmann::json::parse(m.payload);
      const nlohmann::json& after = j["data"]["after"];
      by_name[after["name"]].push_back(j);
      announced.emplace_back(after["name"], after["compra"], after["venta"]);
    }
    std::vector<std::tuple<std::string, double, double>> stored;
    for (const Reading& r : StoredReadings(crawl_.db_path())) {
      stored.emplace_back(r.name, r.compra, r.venta);
    }
    std::sort(announced.begin(), announced.end());
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(announced, stored) << "the stream and the store differ";
    for (const auto& [name, messages] : by_name) {
      SCOPED_TRACE(name);
      EXPECT_EQ(messages[0]["message"], "add new institution");
      for (size_t i = 1; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i]["message"], "change registered");
        EXPECT_EQ(messages[i]["data"]["before"]["compra"],
                  messages[i - 1]["data"]["after"]["compra"]);
      }
    }
    std::vector<std::string> drained, in_stream;
    for (const auto& m : js.Drain(kStream, pub::kSubject, kDurable, held.size())) {
      drained.push_back(m.payload);
    }
    for (const auto& m : held) in_stream.push_back(m.payload);
    EXPECT_EQ(drained, in_stream) << "the durable consumer missed messages";
    EXPECT_EQ(Count(crawl_.db_path(), kPending), 0);
  }

  testutil::TempDir pages_;
  NatsCluster cluster_;
  Crawl crawl_{pages_.path()};
  Tag tag_;
  // Read beside the running crawler without holding it up.
  const std::string dburi_ =
      crawl_.db_path() + "?_pragma=busy_timeout(10000)&_pragma=journal_mode(WAL)";
};

// One node gone before the run, the one the crawler moved to killed
// during it: the last node alone has no quorum, so the rest stays pending.
TEST_F(ClusterTest, NodesKilledBeforeAndDuringTheRun) {
  MakeStream();
  cluster_.Kill(0);
  WaitForLeader();
  const ProcResult r1 = RunAndMeanwhile(cluster_.Urls(), true, [&] { cluster_.Kill(1); });
  ExpectSucceeded(r1);
  RecordProperty("kept_pending", std::to_string(KeptPending(r1)));

  cluster_.Start(0);
  cluster_.Start(1);
  WaitForLeader();
  WritePage(pages_.path(), "inf", ChangedTable());
  ExpectSucceeded(RunOnce(cluster_.Urls(), true, "next_run"));
  EXPECT_GT(Count(crawl_.db_path(), kHistories), 56);
  ExpectEachChangeOnceInTheStream();
}

// The crawler on a node that stays up while the stream's leader is killed:
// acknowledgements stop until a new leader is elected.
TEST_F(ClusterTest, StreamLeaderKilledDuringTheRun) {
  MakeStream();
  const int leader = Leader();
  ASSERT_GE(leader, 0);
  std::vector<int> order;
  for (int i = 0; i < cluster_.size(); ++i) {
    if (i != leader) order.push_back(i);
  }
  order.push_back(leader);
  const ProcResult r1 =
      RunAndMeanwhile(cluster_.Urls(order), true, [&] { cluster_.Kill(leader); });
  ExpectSucceeded(r1);
  RecordProperty("kept_pending", std::to_string(KeptPending(r1)));

  cluster_.Start(leader);
  WaitForLeader();
  WritePage(pages_.path(), "inf", ChangedTable());
  ExpectSucceeded(RunOnce(cluster_.Urls(), true, "next_run"));
  ExpectEachChangeOnceInTheStream();
}

// The crawler's node stops answering (SIGSTOP) and keeps its connections:
// the run waits on it once, then goes on through the others.
TEST_F(ClusterTest, NodeSuspendedDuringTheRun) {
  MakeStream();
  const ProcResult r1 = RunAndMeanwhile(cluster_.Urls(), true, [&] { cluster_.Suspend(0); });
  ExpectSucceeded(r1);
  RecordProperty("kept_pending", std::to_string(KeptPending(r1)));

  cluster_.Continue(0);
  WaitForLeader();
  WritePage(pages_.path(), "inf", ChangedTable());
  ExpectSucceeded(RunOnce(cluster_.Urls(), true, "next_run"));
  ExpectEachChangeOnceInTheStream();
}

// No node at all: the run ends as it would with the bus up, with one WARN
// line per message; the next run, with the cluster back, sends them all.
TEST_F(ClusterTest, AllNodesDownThenBack) {
  MakeStream();
  for (int i = 0; i < cluster_.size(); ++i) cluster_.Kill(i);
  const ProcResult r1 = RunOnce(cluster_.Urls(), true, "run_without_bus");
  ExpectSucceeded(r1);
  EXPECT_EQ(KeptPending(r1), 56u) << Describe(r1);
  EXPECT_EQ(LinesAtLevel(r1, "WARN").size(), 60u);  // and the four rows it skips
  EXPECT_EQ(Count(crawl_.db_path(), kPending), 56);

  for (int i = 0; i < cluster_.size(); ++i) cluster_.Start(i);
  WaitForLeader();
  const ProcResult r2 = RunOnce(cluster_.Urls(), true, "next_run");
  ExpectSucceeded(r2);
  EXPECT_EQ(KeptPending(r2), 0u) << Describe(r2);
  EXPECT_EQ(Count(crawl_.db_path(), kHistories), 56);
  ExpectEachChangeOnceInTheStream();
}

// Core NATS: a subscriber on one node stays connected while the node the
// crawler publishes on is killed. By the end of the next run it has every
// change (some perhaps twice: a re-sent message carries the same payload).
TEST_F(ClusterTest, CoreNatsNodeKilledLosesNothingForAConnectedSubscriber) {
  testutil::Subscriber sub(cluster_.port(2), pub::kSubject);
  // Until a probe sent on each node arrives, the routes may not carry the
  // subscription yet.
  size_t probes = 0;
  for (int node : {0, 1}) {
    setenv("NATSURI", cluster_.url(node).c_str(), 1);
    pub::Bus bus({}, base::Logger([](std::string_view) {}));
    bool arrived = false;
    for (int i = 0; i < 100 && !arrived; ++i) {
      (void)bus.Connect().value->Send(pub::kSubject, "probe");
      arrived = sub.Wait(probes + 1, 100ms).size() > probes;
    }
    ASSERT_TRUE(arrived) << "no route to the subscriber from node " << node;
    probes = sub.Settle().size();
  }

  ExpectSucceeded(RunAndMeanwhile(cluster_.Urls(), false, [&] { cluster_.Kill(0); }));
  ExpectSucceeded(RunOnce(cluster_.Urls(), false, "next_run"));
  EXPECT_EQ(Count(crawl_.db_path(), kPending), 0);

  std::vector<std::string> received;
  for (const std::string& p : sub.Settle(1s)) {
    if (p != "probe") received.push_back(p);
  }
  testutil::ExpectFollowContract(received);
  std::multiset<std::tuple<std::string, double, double>> got;
  for (const std::string& p : received) {
    const nlohmann::json after = nlohmann::json::parse(p)["data"]["after"];
    got.emplace(after["name"], after["compra"], after["venta"]);
  }
  const std::vector<Reading> stored = StoredReadings(crawl_.db_path());
  ASSERT_EQ(stored.size(), 56u);
  size_t twice = 0;
  for (const Reading& r : stored) {
    const size_t n = got.count({r.name, r.compra, r.venta});
    EXPECT_GE(n, 1u) << "never reached the subscriber: " << r.name;
    twice += n > 1;
  }
  RecordProperty("received_twice", std::to_string(twice));
}

// The crawler killed while it waits for the acknowledgement of a message
// it stored: the message stays pending under its lease, the next run after
// that sends it, and the stream and the store hold every change once. The
// run has a deadline, as the service's have, so its confirmed messages
// wait under its lease too until it forgets them.
TEST_F(ClusterTest, CrawlerKilledBetweenStoringAndConfirming) {
  MakeStream();
  const int node = (Leader() + 1) % cluster_.size();  // not the leader: no election
  std::unique_ptr<testutil::Child> child =
      Start(cluster_.url(node), true, {{"RUN_TIMEOUT", "30"}});
  ASSERT_TRUE(WaitCount(crawl_.db_path(), kHistories, 15));
  cluster_.Suspend(node);
  // Seen twice apart: not a message the node confirmed just before it stopped.
  ASSERT_TRUE(WaitCount(crawl_.db_path(), kPending, 1, 10s));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(WaitCount(crawl_.db_path(), kPending, 1, 10s));
  child->Signal(SIGKILL);
  const ProcResult r1 = Finish(*child, "killed_run");
  EXPECT_EQ(r1.signal, SIGKILL) << Describe(r1);
  cluster_.Continue(node);
  const long long stored = Count(crawl_.db_path(), kHistories);
  EXPECT_EQ(Count(crawl_.db_path(), "SELECT count(*) FROM institutions"), stored);
  ASSERT_GE(Count(crawl_.db_path(), kPending), 1);

  // Its run is gone; its lease runs out, and then it is anyone's.
  const long long until = Count(crawl_.db_path(), "SELECT max(sending_until) FROM pending_messages");
  while (base::Time::Now().UnixSeconds() <= until) std::this_thread::sleep_for(200ms);
  WaitForLeader();
  ExpectSucceeded(RunOnce(cluster_.Urls(), true, "next_run"));
  EXPECT_EQ(Count(crawl_.db_path(), kHistories), 56);
  EXPECT_EQ(Count(crawl_.db_path(), "SELECT count(*) FROM institutions"), 56);
  ExpectEachChangeOnceInTheStream();
}

}  // namespace
}  // namespace reliability
