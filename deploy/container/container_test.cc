// The image, built by scripts/image, runs one crawl under each runtime's
// defaults with the restricted settings (a non-root user, every capability
// dropped, no new privileges, a read-only root with a tmpfs /tmp, the
// default seccomp profile, nothing added), and as the pod of the CronJob in
// deploy/kubernetes under podman kube play. The page and nats-server are
// served on this machine, on the address the container's network has for
// it (the default bridge's gateway).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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
  testutil::HttpServer page{testutil::SourceDir() + "/apa", "0.0.0.0"};
  testutil::NatsServer nats{{"-a", "0.0.0.0"}};
  testutil::Subscriber messages{nats.port(), pub::kSubject};

  std::string PageUrl(const std::string& gateway) const {
    return "http://" + gateway + ":" + std::to_string(page.port()) + "/sample.html";
  }
  std::string NatsUrl(const std::string& gateway) const {
    return "nats://" + gateway + ":" + std::to_string(nats.port());
  }
};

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

// The CronJob's pod template as a Pod of its own, what podman kube play runs,
// with the test's image.
std::string PodFromCronJob(const std::string& name) {
  std::ifstream in(testutil::SourceDir() + "/deploy/kubernetes/cronjob.yaml");
  std::ostringstream pod;
  pod << "apiVersion: v1\nkind: Pod\n";
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    for (size_t at; (at = line.find("TASK")) != std::string::npos;) line.replace(at, 4, "apa");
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

// The processes that live in the PID namespace whose /proc/<pid>/ns/pid
// link reads `ns`, as this machine sees them.
std::vector<std::string> InNamespace(const std::string& ns) {
  std::vector<std::string> found;
  for (const std::string& entry : testutil::ListDir("/proc")) {
    if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
    char link[256];
    const ssize_t n = readlink(("/proc/" + entry + "/ns/pid").c_str(), link, sizeof link - 1);
    if (n <= 0 || std::string(link, static_cast<size_t>(n)) != ns) continue;
    found.push_back(entry + " " + Trim(testutil::ReadFile("/proc/" + entry + "/comm")));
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
    struct Remove {
      std::string name;
      ~Remove() { Podman({"rm", "-f", name}); }
    } remove{name};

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
