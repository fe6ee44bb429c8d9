// The image, built by scripts/image, runs one crawl under each runtime's
// defaults with the restricted settings (a non-root user, every capability
// dropped, no new privileges, a read-only root with a tmpfs /tmp, the
// default seccomp profile, nothing added), and as the pod of the CronJob in
// deploy/kubernetes under podman kube play; nine tasks' containers share one
// store at once; podman stop ends a run through its ending signal; the
// README's commands run as written. The page and nats-server are served on
// this machine, on the address the container's network has for it (the
// bridge's gateway). A crawler killed leaves no process.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/metrics.h"
#include "proc/table.h"
#include "pub/pub.h"
#include "testutil/testutil.h"

namespace {

using testutil::ProcResult;

constexpr char kImage[] = "localhost/rate-crawler:test";
constexpr char kUser[] = "10001:10001";
constexpr char kInstitution[] = "asociacion popular de ahorros y prestamos";

std::string CacheDir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  return (xdg && *xdg ? std::string(xdg) : std::string(home ? home : "/root") + "/.cache") +
         "/rate-crawler-container";
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The runtimes' settings for every command of theirs.
const testutil::EnvChanges& PodmanEnv() {
  static const testutil::EnvChanges env = {
      {"CONTAINERS_CONF", testutil::SourceDir() + "/deploy/container/containers.conf"}};
  return env;
}
constexpr char kDockerSocket[] = "/run/rate-crawler-docker/sock";
const testutil::EnvChanges& DockerEnv() {
  static const testutil::EnvChanges env = {{"DOCKER_HOST", std::string("unix://") + kDockerSocket}};
  return env;
}

ProcResult Podman(std::vector<std::string> args,
                  std::chrono::milliseconds timeout = std::chrono::minutes(5)) {
  args.insert(args.begin(), testutil::NeedTool("podman"));
  return testutil::Run(args, PodmanEnv(), timeout);
}
// The container `name`, removed (stopped first) when this goes.
struct RemovedAtEnd {
  std::string name;
  ~RemovedAtEnd() { Podman({"rm", "-f", name}); }
};

ProcResult Docker(std::vector<std::string> args,
                  std::chrono::milliseconds timeout = std::chrono::minutes(5)) {
  args.insert(args.begin(), testutil::NeedTool("docker"));
  return testutil::Run(args, DockerEnv(), timeout);
}

// A dockerd of the test's own (its data, and so the loaded image, kept in
// the cache directory between runs), stopped at the end.
class Dockerd {
 public:
  Dockerd() {
    const std::string root = CacheDir() + "/docker";
    mkdir(CacheDir().c_str(), 0700);
    mkdir("/run/rate-crawler-docker", 0700);
    child_ = std::make_unique<testutil::Child>(
        std::vector<std::string>{
            "/bin/sh", "-c",
            "exec \"$0\" --iptables=false --bip=172.31.254.1/24 --data-root=\"$1\" "
            "--exec-root=/run/rate-crawler-docker/exec --pidfile=/run/rate-crawler-docker/pid "
            "-H unix:///run/rate-crawler-docker/sock >\"$1.log\" 2>&1",
            testutil::NeedTool("dockerd"), root},
        testutil::EnvChanges{});
    for (int i = 0; i < 120; ++i) {
      if (Docker({"info", "--format", "{{.ServerVersion}}"}).exit_code == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ADD_FAILURE() << "dockerd did not start; see " << root << ".log";
  }
  ~Dockerd() {
    child_->Signal(SIGTERM);
    child_->Wait(std::chrono::seconds(30));
  }

 private:
  std::unique_ptr<testutil::Child> child_;
};

// What a crawl reaches on this machine: the page and the bus, listening on
// every address of the machine so that a container's gateway is one.
struct Host {
  explicit Host(const std::string& pages = testutil::SourceDir() + "/apa") : page(pages, "0.0.0.0") {}

  testutil::HttpServer page;
  testutil::NatsServer nats{{"-a", "0.0.0.0"}};
  testutil::Subscriber messages{nats.port(), pub::kSubject};

  std::string PageUrl(const std::string& gateway,
                      const std::string& path = "/sample.html") const {
    return "http://" + gateway + ":" + std::to_string(page.port()) + path;
  }
  std::string NatsUrl(const std::string& gateway) const {
    return "nats://" + gateway + ":" + std::to_string(nats.port());
  }
};

std::string PodmanGateway(const std::string& network = "podman") {
  return Trim(Podman({"network", "inspect", network, "--format",
                      "{{range .Subnets}}{{.Gateway}}{{end}}"},
                     std::chrono::minutes(1))
                  .out);
}

// The restricted settings of every run here.
const std::vector<std::string> kRestricted = {
    "--user", kUser, "--cap-drop", "ALL", "--security-opt", "no-new-privileges",
    "--read-only", "--tmpfs", "/tmp"};

// A store directory the image's user may write, as a volume.
std::string StoreDir(const testutil::TempDir& dir) {
  const std::string store = dir.path() + "/data";
  mkdir(store.c_str(), 0750);
  EXPECT_EQ(chown(store.c_str(), 10001, 10001), 0);
  return store;
}

// The stored rows, as "name compra venta".
std::vector<std::string> StoredRows(const std::string& db) {
  std::vector<std::string> rows;
  for (const auto& r : testutil::Query(db, "SELECT i.name, h.compra, h.venta FROM histories h "
                                           "JOIN institutions i ON i.id = h.name_id")) {
    rows.push_back(r[0] + " " + r[1] + " " + r[2]);
  }
  return rows;
}

class ContainerTest : public ::testing::Test {
 protected:
  // In SetUp rather than SetUpTestSuite: a failure there fails each test,
  // where one in SetUpTestSuite shows as the tests being skipped.
  void SetUp() override {
    if (!ready_) {
      ASSERT_NO_FATAL_FAILURE(Prepare());
    }
  }

  static void Prepare() {
    // Built from this build tree; podman's build cache keeps what did not
    // change, so only a changed crawler is copied again.
    testutil::EnvChanges env = PodmanEnv();
    env["IMAGE"] = kImage;
    const ProcResult built = testutil::Run(
        {testutil::SourceDir() + "/scripts/image", CONTAINER_BUILD_DIR}, env,
        std::chrono::minutes(20));
    ASSERT_EQ(built.exit_code, 0) << built.err;
    std::cerr << "image: " << built.out;
    if (!dockerd_) dockerd_ = new Dockerd();
    const std::string ours = Trim(Podman({"image", "inspect", "--format", "{{.Id}}", kImage}).out);
    const std::string theirs =
        Trim(Docker({"image", "inspect", "--format", "{{.Id}}", kImage}).out);
    if (theirs != "sha256:" + ours) {
      const ProcResult loaded = testutil::Run(
          {"/bin/sh", "-c", "\"$0\" save \"$2\" | \"$1\" load", testutil::NeedTool("podman"),
           testutil::NeedTool("docker"), kImage},
          {{"CONTAINERS_CONF", *PodmanEnv().at("CONTAINERS_CONF")},
           {"DOCKER_HOST", *DockerEnv().at("DOCKER_HOST")}},
          std::chrono::minutes(10));
      ASSERT_EQ(loaded.exit_code, 0) << loaded.err;
      // The one it replaces goes (unless a container still uses it).
      if (!theirs.empty()) Docker({"rmi", theirs});
    }
    ready_ = true;
  }
  static void TearDownTestSuite() {
    delete dockerd_;
    dockerd_ = nullptr;
  }

  // The crawl's checks: its exit status, the row it stored, the message.
  static void ExpectCrawled(const ProcResult& run, int status, const std::string& db, Host& host) {
    EXPECT_EQ(status, 0) << run.out << run.err;
    EXPECT_EQ(StoredRows(db), std::vector<std::string>{std::string(kInstitution) + " 58.5 59.1"});
    const std::vector<std::string> got = host.messages.Wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find(kInstitution), std::string::npos) << got[0];
  }

  static Dockerd* dockerd_;
  static bool ready_;
};

Dockerd* ContainerTest::dockerd_ = nullptr;
bool ContainerTest::ready_ = false;

// `podman run` and `docker run`, with the same restricted settings.
TEST_F(ContainerTest, RunsUnderEachRuntimesDefaults) {
  struct Case {
    const char* runtime;
    ProcResult (*command)(std::vector<std::string>, std::chrono::milliseconds);
    std::vector<std::string> gateway_args;  // the default network's gateway
  };
  const Case cases[] = {
      {"podman", Podman, {"network", "inspect", "podman", "--format",
                              "{{range .Subnets}}{{.Gateway}}{{end}}"}},
      {"docker", Docker, {"network", "inspect", "bridge", "--format",
                              "{{range .IPAM.Config}}{{.Gateway}}{{end}}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtime);
    const std::string gateway = Trim(c.command(c.gateway_args, std::chrono::minutes(1)).out);
    ASSERT_FALSE(gateway.empty());
    Host host;
    testutil::TempDir dir;
    const std::string store = StoreDir(dir);
    const std::string name = std::string("rate-crawler-test-") + c.runtime;
    const ProcResult run = c.command(
        {"run", "--rm", "--name", name, "--user", kUser, "--cap-drop", "ALL", "--security-opt",
         "no-new-privileges", "--read-only", "--tmpfs", "/tmp", "-v", store + ":/data", "-e",
         "WHO=apa", "-e", "APA=" + host.PageUrl(gateway), "-e", "NATSURI=" + host.NatsUrl(gateway),
         kImage},
        std::chrono::minutes(5));
    ExpectCrawled(run, run.exit_code, store + "/rates.db", host);
    EXPECT_EQ(Trim(c.command({"ps", "-a", "-q", "--filter", "name=^" + name + "$"},
                             std::chrono::minutes(1))
                       .out),
              "");
  }
}

// The fleet's CronJobs, as deploy/kubernetes/fleet makes them.
std::string FleetCronJobs(const std::vector<std::string>& tasks = {}) {
  std::vector<std::string> argv = {testutil::SourceDir() + "/deploy/kubernetes/fleet"};
  argv.insert(argv.end(), tasks.begin(), tasks.end());
  const ProcResult made = testutil::Run(argv, {}, std::chrono::minutes(1));
  EXPECT_EQ(made.exit_code, 0) << made.err;
  return made.out;
}

// Task apa's CronJob's pod template as a Pod of its own, what podman kube
// play runs, with the test's image.
std::string PodFromCronJob(const std::string& name) {
  std::istringstream in(FleetCronJobs({"apa"}));
  std::ostringstream pod;
  pod << "apiVersion: v1\nkind: Pod\n";
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "      template:") {
      inside = true;
      continue;
    }
    if (!inside) continue;
    if (!line.empty() && line.find_first_not_of(' ') <= 6) break;
    line = line.size() > 8 ? line.substr(8) : "";
    if (const size_t at = line.find("image: "); at != std::string::npos) {
      line = line.substr(0, at) + "image: " + kImage;
    }
    pod << line << "\n";
    if (line == "metadata:") pod << "  name: " << name << "\n";
  }
  return pod.str();
}

// The value after `key` on each line that has it, in order.
std::vector<std::string> Values(const std::string& text, const std::string& key) {
  std::vector<std::string> values;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(key);
    if (at == std::string::npos || line.find('#') < at) continue;
    std::string v = line.substr(at + key.size());
    v.erase(std::remove(v.begin(), v.end(), '"'), v.end());
    values.push_back(v);
  }
  return values;
}

// One command makes the nine CronJobs: each at a minute of its own, its
// run bounded above the task's worst case and the pod's deadline above the
// run's, all bound to the store's keeper, failed pods kept a day.
TEST(Fleet, NineCronJobsEachAtItsOwnMinute) {
  const std::string all = FleetCronJobs();
  const std::vector<std::string> names = Values(all, "  name: rate-crawler-");
  std::vector<std::string> jobs;
  for (const std::string& n : names) {
    if (n != "settings" && n != "bus" && n != "store") jobs.push_back(n);
  }
  EXPECT_EQ(jobs, (std::vector<std::string>{"apa", "bcd", "brd", "bhd", "bnc", "bpd", "scotia",
                                            "vimenca", "inf"}));
  std::vector<std::string> minutes;
  for (const std::string& s : Values(all, "schedule: ")) minutes.push_back(s.substr(0, s.find('-')));
  std::vector<std::string> sorted = minutes;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end())
      << ::testing::PrintToString(minutes);
  EXPECT_EQ(minutes.size(), 9u);
  // RUN_TIMEOUT's value is the line after its name.
  std::vector<int> timeouts;
  {
    std::istringstream in(all);
    bool next = false;
    for (std::string line; std::getline(in, line);) {
      if (next) timeouts.push_back(std::atoi(Values(line, "value: ").at(0).c_str()));
      next = line.find("- name: RUN_TIMEOUT") != std::string::npos;
    }
  }
  const std::vector<std::string> deadlines = Values(all, "activeDeadlineSeconds: ");
  ASSERT_EQ(timeouts.size(), 9u);
  ASSERT_EQ(deadlines.size(), 9u);
  // Two attempts of each task's worst case (docs/operations.md) and the
  // launch.
  const int worst[] = {210, 210, 240, 210, 180, 330, 180, 180, 240};
  for (size_t i = 0; i < 9; ++i) {
    SCOPED_TRACE(jobs.at(i));
    EXPECT_GT(timeouts[i], 2 * worst[i] + 10);
    EXPECT_GT(std::atoi(deadlines[i].c_str()), timeouts[i]);
  }
  EXPECT_EQ(Values(all, "ttlSecondsAfterFinished: "), std::vector<std::string>(9, "86400"));
  EXPECT_EQ(Values(all, "component: store").size(), 9u);
  EXPECT_EQ(Values(all, "terminationGracePeriodSeconds: ").size(), 9u);
}

TEST_F(ContainerTest, RunsAsTheCronJobsPod) {
  // podman kube play makes its pause image from it.
  testutil::NeedTool("catatonit");
  const std::string gateway = Trim(
      Podman({"network", "inspect", "podman", "--format", "{{range .Subnets}}{{.Gateway}}{{end}}"})
          .out);
  ASSERT_FALSE(gateway.empty());
  Host host;
  testutil::TempDir dir;
  const std::string pod = "rate-crawler-test";
  const std::string pod_file = dir.path() + "/pod.yaml";
  testutil::WriteFile(pod_file, PodFromCronJob(pod));
  ASSERT_NE(testutil::ReadFile(pod_file).find("readOnlyRootFilesystem: true"), std::string::npos);
  // The ConfigMap and the Secret the pod names, with this test's addresses.
  const std::string config = dir.path() + "/settings.yaml";
  testutil::WriteFile(config, "apiVersion: v1\nkind: ConfigMap\nmetadata:\n"
                              "  name: rate-crawler-settings\ndata:\n"
                              "  RUN_TIMEOUT: \"240\"\n  APA: \"" +
                                  host.PageUrl(gateway) + "\"\n");
  // podman keeps a Secret as a JSON object of base64 values.
  const std::string secret = dir.path() + "/bus.json";
  const ProcResult encoded = testutil::Run(
      {"/bin/sh", "-c", "printf '{\"NATSURI\":\"%s\"}' \"$(printf %s \"$0\" | base64 -w0)\"",
       host.NatsUrl(gateway)},
      {});
  testutil::WriteFile(secret, encoded.out);
  // What a failed run of this test may have left, before and after.
  struct Leftovers {
    std::string pod;
    void Remove() const {
      Podman({"pod", "rm", "-f", pod});
      Podman({"secret", "rm", "rate-crawler-bus"});
      Podman({"volume", "rm", "-f", "rate-crawler-store"});
    }
    ~Leftovers() { Remove(); }
  } leftovers{pod};
  leftovers.Remove();
  ASSERT_EQ(Podman({"secret", "create", "rate-crawler-bus", secret}).exit_code, 0);

  const ProcResult play =
      Podman({"kube", "play", "--network", "podman", "--configmap", config, pod_file});
  ASSERT_EQ(play.exit_code, 0) << play.err;
  const ProcResult waited = Podman({"wait", pod + "-crawler"}, std::chrono::minutes(5));
  const ProcResult logs = Podman({"logs", pod + "-crawler"});
  const std::string volume =
      Trim(Podman({"volume", "inspect", "--format", "{{.Mountpoint}}", "rate-crawler-store"}).out);
  ExpectCrawled(logs, waited.exit_code == 0 ? std::atoi(waited.out.c_str()) : -1,
                volume + "/rates.db", host);

  EXPECT_EQ(Podman({"kube", "down", pod_file}).exit_code, 0);
  EXPECT_EQ(Podman({"secret", "rm", "rate-crawler-bus"}).exit_code, 0);
  EXPECT_EQ(Podman({"volume", "rm", "rate-crawler-store"}).exit_code, 0);
  EXPECT_EQ(Trim(Podman({"pod", "ps", "-q", "--filter", "name=^" + pod + "$"}).out), "");
  EXPECT_EQ(Trim(Podman({"ps", "-a", "-q", "--filter", "pod=" + pod}).out), "");
}

// The nine tasks, each with its page variable, its sample page, the parser
// its records carry and how many records the page gives.
struct Task {
  const char* who;
  const char* var;
  const char* module;
  const char* parser;
  int records;
};
constexpr Task kTasks[] = {
    {"apa", "APA", "apa", "apap", 1},
    {"bcd", "BCD", "bcd", "bcd", 1},
    {"brd", "BDR", "bdr", "brd", 1},
    {"bhd", "BHD", "bhd", "bhd", 1},
    {"bnc", "BNC", "bnc", "bnc", 1},
    {"bpd", "BPD", "bpd", "bpd", 1},
    {"scotia", "SCOTIA", "scotia", "scotia", 2},
    {"vimenca", "VIMENCA", "vimenca", "vimenca", 1},
    {"inf", "GENERAL", "inf", "inf", 56},
};

// The nine tasks' containers started at the same moment on one store, as
// nine CronJobs due at the same minute would be: the image's store setting
// makes them wait for one another, so every run gets through, no record is
// lost to the lock and each change is stored once. Each stored change is
// announced or still waits in the store for the next run: this bus runs on
// the host, and when a container on podman's bridge exits the bridge takes
// another container's hardware address, so the others cannot reach the
// host for a few seconds, until their ARP entry for it is renewed.
TEST_F(ContainerTest, NineTasksAtOnceShareOneStore) {
  const std::string gateway = PodmanGateway();
  ASSERT_FALSE(gateway.empty());
  Host host(testutil::SourceDir());
  testutil::TempDir dir;
  const std::string store = StoreDir(dir);
  // Three rounds: the first stores every record, the others find them
  // stored (and each of their transactions still takes the write lock).
  std::string trouble;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<testutil::Child>> runs;
    for (const Task& t : kTasks) {
      std::vector<std::string> argv = {testutil::NeedTool("podman"), "run", "--rm", "--name",
                                       std::string("rate-crawler-test-nine-") + t.who};
      argv.insert(argv.end(), kRestricted.begin(), kRestricted.end());
      argv.insert(argv.end(),
                  {"-v", store + ":/data", "-e", std::string("WHO=") + t.who, "-e",
                   std::string(t.var) + "=" +
                       host.PageUrl(gateway, std::string("/") + t.module + "/sample.html"),
                   "-e", "NATSURI=" + host.NatsUrl(gateway), kImage});
      runs.push_back(std::make_unique<testutil::Child>(argv, PodmanEnv()));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
      const ProcResult r = runs[i]->Wait(std::chrono::minutes(10));
      // What went wrong along the way, for a failure below.
      std::istringstream in(r.out + r.err);
      for (std::string line; std::getline(in, line);) {
        if ((line.find("\"WARN\"") != std::string::npos ||
             line.find("\"ERROR\"") != std::string::npos) &&
            line.find("\"getting latest\",\"error\":\"sql: no rows") == std::string::npos &&
            line.find("\"skipping\"") == std::string::npos) {
          trouble += std::string(kTasks[i].who) + ": " + line + "\n";
        }
      }
      EXPECT_EQ(r.exit_code, 0) << kTasks[i].who << ": " << r.out << r.err;
      EXPECT_EQ(r.err.find("pinging database"), std::string::npos) << kTasks[i].who << r.err;
    }
  }
  const std::string db = store + "/rates.db";
  // Every record of every task, each once.
  std::vector<std::vector<std::string>> want;
  for (const Task& t : kTasks) want.push_back({t.parser, std::to_string(t.records)});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(testutil::Query(db, "SELECT parser, count(*) FROM histories GROUP BY 1 ORDER BY 1"),
            want)
      << trouble;
  EXPECT_EQ(testutil::Query(db, "SELECT count(*) FROM (SELECT DISTINCT name_id, parser, compra, "
                                "venta FROM histories)"),
            testutil::Query(db, "SELECT count(*) FROM histories"));
  // Each change announced, or waiting in the store for the next run: none
  // lost. (At least once: a confirmed message whose row could not be
  // cleared is sent again by the next run of its task.)
  const size_t rows = std::stoul(testutil::Query(db, "SELECT count(*) FROM histories")[0][0]);
  const size_t waiting =
      std::stoul(testutil::Query(db, "SELECT count(*) FROM pending_messages")[0][0]);
  host.messages.Wait(rows - std::min(rows, waiting), std::chrono::seconds(30));
  EXPECT_GE(host.messages.Settle().size() + waiting, rows) << trouble;
  EXPECT_EQ(testutil::Query(db, "PRAGMA integrity_check"),
            (std::vector<std::vector<std::string>>{{"ok"}}));
}

// `podman stop` of a crawl that is waiting on its page: the image's stop
// signal ends it through the run's own ending (metrics kind "signal",
// nothing stored), within the stop timeout, not killed.
TEST_F(ContainerTest, StopEndsARunThroughItsSignal) {
  const std::string gateway = PodmanGateway();
  ASSERT_FALSE(gateway.empty());
  Host host;
  host.page.Hang("/hang");
  testutil::TempDir dir;
  const std::string store = StoreDir(dir);
  const std::string metrics_dir = store + "/metrics";
  mkdir(metrics_dir.c_str(), 0750);
  ASSERT_EQ(chown(metrics_dir.c_str(), 10001, 10001), 0);
  const std::string name = "rate-crawler-test-stop";
  Podman({"rm", "-f", name});
  std::vector<std::string> args = {"run", "-d", "--name", name};
  args.insert(args.end(), kRestricted.begin(), kRestricted.end());
  args.insert(args.end(), {"-v", store + ":/data", "-e", "WHO=apa", "-e",
                           "APA=" + host.PageUrl(gateway, "/hang"), "-e",
                           "NATSURI=" + host.NatsUrl(gateway), "-e", "METRICS_DIR=/data/metrics",
                           kImage});
  const ProcResult started = Podman(args);
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const RemovedAtEnd remove{name};
  // Stopped once the run is reading its page.
  for (int i = 0; i < 1200 && host.page.hits("/hang") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GT(host.page.hits("/hang"), 0) << Podman({"logs", name}).err;
  const ProcResult stopped = Podman({"stop", name}, std::chrono::minutes(2));
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  const std::string status =
      Trim(Podman({"inspect", "--format", "{{.State.ExitCode}}", name}).out);
  EXPECT_EQ(status, std::to_string(128 + SIGQUIT)) << Podman({"logs", name}).err;
  const std::string text = testutil::ReadFile(metrics::FilePath(metrics_dir, "apa"));
  EXPECT_NE(text.find("rate_crawler_failed_runs_total{task=\"apa\",kind=\"signal\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("rate_crawler_failed_runs_total{task=\"apa\",kind=\"killed\"} 0\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(StoredRows(store + "/rates.db"), std::vector<std::string>{});
  EXPECT_EQ(testutil::Query(store + "/rates.db", "PRAGMA integrity_check"),
            (std::vector<std::vector<std::string>>{{"ok"}}));
}

// The shell commands of the README's container section, each joined from
// its continued lines.
std::vector<std::string> ReadmeContainerCommands() {
  std::ifstream in(testutil::SourceDir() + "/README.md");
  std::vector<std::string> commands;
  bool section = false, block = false;
  std::string command;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) section = line == "## Containers";
    if (!section) continue;
    if (line.rfind("```", 0) == 0) {
      if (block) break;  // the first block only
      block = true;
      continue;
    }
    if (!block) continue;
    const bool continued = !line.empty() && line.back() == '\\';
    command += continued ? line.substr(0, line.size() - 1) : line;
    if (!continued) {
      commands.push_back(command);
      command.clear();
    }
  }
  return commands;
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from << " not in " << s;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The README's commands, as written, after scripts/image (which set-up
// ran, under the test's name for the image): only the image's name and the
// page (the site, here served on this machine) differ. No registry is
// reachable here, so the bus's image, when podman does not have it, is a
// stand-in made from Debian's nats-server.
TEST_F(ContainerTest, ReadmeCommandsRunAsWritten) {
  const std::vector<std::string> commands = ReadmeContainerCommands();
  ASSERT_GE(commands.size(), 5u);
  EXPECT_EQ(commands[0].rfind("scripts/image", 0), 0u) << commands[0];
  const std::string& crawl = commands.back();
  ASSERT_NE(crawl.find("localhost/rate-crawler:latest"), std::string::npos) << crawl;

  constexpr char kBus[] = "docker.io/library/nats:2.9";
  if (Podman({"image", "exists", kBus}).exit_code != 0) {
    testutil::TempDir context;
    testutil::WriteFile(context.path() + "/Containerfile",
                        "FROM docker.io/library/debian:bookworm-slim\n"
                        "RUN apt-get update && apt-get install -y --no-install-recommends "
                        "nats-server && rm -rf /var/lib/apt/lists/*\n"
                        "EXPOSE 4222\nENTRYPOINT [\"nats-server\"]\n");
    const ProcResult built = Podman({"build", "-q", "--pull=never", "--network=host", "-t", kBus,
                                     context.path()},
                                    std::chrono::minutes(10));
    ASSERT_EQ(built.exit_code, 0) << built.err;
  }
  // What the commands make, before (a failed run's) and after.
  struct Leftovers {
    void Remove() const {
      Podman({"rm", "-f", "nats"});
      Podman({"volume", "rm", "-f", "rate-crawler-data"});
      Podman({"network", "rm", "-f", "rate-crawler"});
    }
    ~Leftovers() { Remove(); }
  } leftovers;
  leftovers.Remove();

  Host host;
  ProcResult last;
  for (size_t i = 1; i < commands.size(); ++i) {
    std::string command = commands[i];
    if (i + 1 == commands.size()) {
      // The network made above reaches this machine on its gateway.
      const std::string gateway = PodmanGateway("rate-crawler");
      ASSERT_FALSE(gateway.empty());
      command = Replace(command, "localhost/rate-crawler:latest", kImage);
      command = Replace(command, "APA=https://...", "APA=" + host.PageUrl(gateway));
    }
    SCOPED_TRACE(command);
    last = testutil::Run({"/bin/sh", "-c", command}, PodmanEnv(), std::chrono::minutes(5));
    ASSERT_EQ(last.exit_code, 0) << last.out << last.err;
  }
  EXPECT_EQ(StoredRows(Trim(Podman({"volume", "inspect", "--format", "{{.Mountpoint}}",
                                    "rate-crawler-data"})
                                .out) +
                       "/rates.db"),
            std::vector<std::string>{std::string(kInstitution) + " 58.5 59.1"});
  EXPECT_NE(last.out.find("\"SUCCESS - task executed\""), std::string::npos) << last.out;
}

// A store directory the image's user cannot write: the run names the file
// and the reason before its own abort lines.
TEST_F(ContainerTest, UnwritableStoreIsNamedWithTheReason) {
  testutil::TempDir dir;
  const std::string store = dir.path() + "/data";
  ASSERT_EQ(mkdir(store.c_str(), 0755), 0);  // root's, as a plain mkdir makes it
  std::vector<std::string> args = {"run", "--rm"};
  args.insert(args.end(), kRestricted.begin(), kRestricted.end());
  args.insert(args.end(), {"-v", store + ":/data", "-e", "WHO=apa", kImage});
  const ProcResult run = Podman(args);
  EXPECT_EQ(run.exit_code, 2) << run.out << run.err;
  const size_t named = run.err.find("database: cannot open /data/rates.db: Permission denied\n");
  const size_t aborted = run.err.find("pinging database: unable to open database file\n");
  ASSERT_NE(named, std::string::npos) << run.err;
  ASSERT_NE(aborted, std::string::npos) << run.err;
  EXPECT_LT(named, aborted) << run.err;
}

// The processes that live in the PID namespace whose /proc/<pid>/ns/pid
// link reads `ns`, as this machine sees them.
std::vector<std::string> InNamespace(const std::string& ns) {
  std::vector<std::string> found;
  for (const std::string& entry : testutil::ListDir("/proc")) {
    if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
    char link[256];
    const ssize_t n = readlink(("/proc/" + entry + "/ns/pid").c_str(), link, sizeof link - 1);
    if (n <= 0 || std::string(link, static_cast<size_t>(n)) != ns) continue;
    // A process that ends meanwhile is not one that is left.
    const std::string comm = Trim(proc::ReadProcFile("/proc/" + entry + "/comm"));
    if (!comm.empty()) found.push_back(entry + " " + comm);
  }
  return found;
}

// SIGKILL of the crawler while its browsers run, as the container's
// command and as the child of the runtime's small init (--init): the
// container ends with it, and no process of its browser side is left.
// Under a shell that would outlive it, the crawler refuses to start.
TEST_F(ContainerTest, KilledCrawlerLeavesNoProcess) {
  const std::string gateway = Trim(
      Podman({"network", "inspect", "podman", "--format", "{{range .Subnets}}{{.Gateway}}{{end}}"})
          .out);
  ASSERT_FALSE(gateway.empty());
  struct Case {
    const char* name;
    std::vector<std::string> before;   // options of podman run
    std::vector<std::string> command;  // the container's command; empty: the image's
    bool refused;
  };
  const Case cases[] = {
      {"as the command", {}, {}, false},
      {"under --init", {"--init"}, {}, false},
      {"under a shell", {}, {"/bin/sh", "-c", "crawler; sleep 600"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    host.page.Hang("/hang");
    testutil::TempDir dir;
    const std::string store = StoreDir(dir);
    const std::string name = "rate-crawler-test-killed";
    Podman({"rm", "-f", name});
    std::vector<std::string> args = {"run", "-d", "--name", name, "--user", kUser,
                                     "--cap-drop", "ALL", "--security-opt", "no-new-privileges",
                                     "--read-only", "--tmpfs", "/tmp", "-v", store + ":/data",
                                     "-e", "WHO=apa", "-e", "RUN_TIMEOUT=600",
                                     "-e", "APA=http://" + gateway + ":" +
                                               std::to_string(host.page.port()) + "/hang",
                                     "-e", "NATSURI=" + host.NatsUrl(gateway)};
    args.insert(args.end(), c.before.begin(), c.before.end());
    args.push_back(kImage);
    args.insert(args.end(), c.command.begin(), c.command.end());
    const ProcResult started = Podman(args);
    ASSERT_EQ(started.exit_code, 0) << started.err;
    const RemovedAtEnd remove{name};

    // The browsers are up once the page is asked for; a refusal is the
    // crawler's one line.
    std::string logs;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (host.page.hits("/hang") == 0 && std::chrono::steady_clock::now() < until) {
      logs = Podman({"logs", name}).err;
      if (c.refused && logs.find("BROWSER_ISOLATION=container: ") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (c.refused) {
      EXPECT_EQ(host.page.hits("/hang"), 0);
      EXPECT_NE(logs.find("BROWSER_ISOLATION=container: the crawler is not the container's "
                          "first process nor the child of a small init (PID 1 is \"sh\")"),
                std::string::npos)
          << logs;
      continue;
    }
    ASSERT_GT(host.page.hits("/hang"), 0) << Podman({"logs", name}).out;
    // The crawler's pid on this machine, and its PID namespace.
    pid_t crawler = 0;
    const ProcResult top = Podman({"top", name, "hpid", "comm"});
    std::istringstream lines(top.out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string hpid, comm;
      fields >> hpid >> comm;
      if (comm == "crawler") crawler = std::atoi(hpid.c_str());
    }
    ASSERT_GT(crawler, 0) << top.out << top.err;
    char link[256];
    const ssize_t n =
        readlink(("/proc/" + std::to_string(crawler) + "/ns/pid").c_str(), link, sizeof link - 1);
    ASSERT_GT(n, 0);
    const std::string ns(link, static_cast<size_t>(n));
    const std::vector<std::string> running = InNamespace(ns);
    ASSERT_GT(running.size(), 2u) << "the browser side is not running";
    std::cerr << c.name << ": " << running.size() << " processes before the kill\n";

    ASSERT_EQ(kill(crawler, SIGKILL), 0);
    const ProcResult waited = Podman({"wait", name}, std::chrono::minutes(1));
    EXPECT_EQ(waited.exit_code, 0) << waited.err;
    std::vector<std::string> left = InNamespace(ns);
    for (int i = 0; i < 100 && !left.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      left = InNamespace(ns);
    }
    EXPECT_EQ(left, std::vector<std::string>{});
  }
}

}  // namespace
