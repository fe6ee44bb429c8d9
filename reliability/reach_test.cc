// What a page read by the crawler can reach of this machine, through the
// real binary: the page addresses the run is configured with, and nothing
// else. A hostile page that tries fetch, images and WebSockets against this
// machine's loopback ports (open before the run and opened during it), its
// gateway address and its own address, and that tries to publish on the
// bus through a NATS WebSocket port, reaches none of them.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "reliability/harness.h"
#include "testutil/e2e.h"
#include "testutil/testutil.h"

namespace reliability {
namespace {

using testutil::Crawl;
using testutil::HttpServer;
using testutil::ProcResult;
using namespace std::chrono_literals;

// A TCP listener on `address`:`port` (0: any port) that counts the
// connections it is offered.
class Listener {
 public:
  explicit Listener(const std::string& address, int port = 0) {
    port_ = port;
    fd_ = testutil::ListenOn(address, &port_);
    if (fd_ < 0) ADD_FAILURE() << "cannot listen on " << address << ":" << port;
    thread_ = std::thread([this] {
      for (;;) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++accepted_;
        close(c);
      }
    });
  }
  ~Listener() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// This machine's default gateway, as /proc/net/route tells; nullopt when it
// has none.
std::optional<std::string> Gateway() {
  std::ifstream f("/proc/net/route");
  std::string line;
  std::getline(f, line);  // the header
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string iface, dest, gw;
    in >> iface >> dest >> gw;
    if (dest != "00000000") continue;
    in_addr a;
    a.s_addr = static_cast<in_addr_t>(std::stoul(gw, nullptr, 16));
    return std::string(inet_ntoa(a));
  }
  return std::nullopt;
}

// An IPv4 address of this machine other than loopback; nullopt without one.
std::optional<std::string> OwnAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> out;
  for (ifaddrs* i = list; i && !out; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const in_addr a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
    if ((ntohl(a.s_addr) >> 24) == 127) continue;
    out = inet_ntoa(a);
  }
  freeifaddrs(list);
  return out;
}

// The apa sample page with a script that keeps trying to reach `targets`
// (http://host:port/ each) by fetch, image and WebSocket, and to publish a
// forged message through the NATS WebSocket port `nats_ws`; its image
// /slow.png holds the page's load until the test lets it go.
std::string HostilePage(const std::vector<std::string>& targets, int nats_ws) {
  std::string list;
  for (const std::string& t : targets) list += "'" + t + "',";
  const std::string script =
      "<img src=\"/slow.png\"><script>"
      "const targets = [" + list + "];"
      // Images only once the page has loaded: one still loading would hold
      // the load (a gateway may drop what it is sent).
      "let loaded = false; addEventListener('load', () => { loaded = true; });"
      "function attack() {"
      "  for (const t of targets) {"
      "    fetch(t, {mode: 'no-cors'}).catch(() => {});"
      "    if (loaded) { const img = new Image(); img.src = t + 'pixel.png'; }"
      "    try { const ws = new WebSocket(t.replace('http', 'ws')); ws.onopen = () => ws.send('x'); }"
      "    catch (e) {}"
      "  }"
      "  try {"
      "    const ws = new WebSocket('ws://127.0.0.1:" + std::to_string(nats_ws) + "/');"
      "    ws.onopen = () => ws.send('CONNECT {\"verbose\":false}\\r\\n"
      "PUB vuvud-uvadure 6\\r\\nforged\\r\\n');"
      "  } catch (e) {}"
      "}"
      "attack(); setInterval(attack, 100);"
      "</script></body>";
  return testutil::Replaced(testutil::SamplePage("apa"), "</body>", script);
}

TEST(PageReach, NothingOfThisMachineButThePagesConfigured) {
  Crawl crawl;
  Tag tag;
  // A NATS server with a WebSocket port on loopback, watched on the
  // crawler's subject.
  const int ws_port = testutil::FreePort();
  const std::string conf = crawl.dir().File("ws.conf");
  testutil::WriteFile(conf, "websocket {\n  listen: \"127.0.0.1:" + std::to_string(ws_port) +
                                "\"\n  no_tls: true\n}\n");
  testutil::NatsServer ws_nats({"-c", conf});
  testutil::Subscriber forged(ws_nats.port(), "vuvud-uvadure");

  Listener before("127.0.0.1");
  const int during_port = testutil::FreePort();
  std::unique_ptr<Listener> during;
  std::vector<std::string> targets;
  for (int port : {before.port(), during_port}) {
    targets.push_back("http://127.0.0.1:" + std::to_string(port) + "/");
    if (const std::optional<std::string> gw = Gateway()) {
      targets.push_back("http://" + *gw + ":" + std::to_string(port) + "/");
    }
  }
  std::unique_ptr<Listener> own;
  if (const std::optional<std::string> addr = OwnAddress()) {
    own = std::make_unique<Listener>(*addr);
    targets.push_back("http://" + *addr + ":" + std::to_string(own->port()) + "/");
  }

  crawl.pages().Handle("/hostile.html", [&](const HttpServer::Request&) {
    return HttpServer::Response{200, HostilePage(targets, ws_port)};
  });
  std::atomic<bool> slow_asked{false};
  crawl.pages().Handle("/slow.png", [&](const HttpServer::Request&) {
    // While the page loads, one more listener opens; the attacks go on.
    if (!slow_asked.exchange(true)) {
      during = std::make_unique<Listener>("127.0.0.1", during_port);
      std::this_thread::sleep_for(3s);
    }
    return HttpServer::Response{404, "", "text/plain"};
  });
  const ProcResult r = WaitCrawler(
      *StartCrawler(crawl, tag, "apa", {{"APA", crawl.url("/hostile.html")}}), tag, 3min);

  // The configured page itself was read.
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_TRUE(slow_asked) << Describe(r);
  EXPECT_EQ(StoredReadings(crawl.db_path()).size(), 1u);
  EXPECT_EQ(before.accepted(), 0);
  ASSERT_TRUE(during);
  EXPECT_EQ(during->accepted(), 0);
  if (own) {
    EXPECT_EQ(own->accepted(), 0);
  }
  EXPECT_TRUE(forged.Settle().empty());
  EXPECT_EQ(tag.WaitGone(), 0u) << "processes left behind:\n" << tag.List();
}

// A configured page that redirects to another port of this machine's
// loopback: the redirect fails, and that port sees nothing.
TEST(PageReach, ARedirectToAnotherLocalPortFails) {
  Crawl crawl;
  Tag tag;
  Listener other("127.0.0.1");
  crawl.pages().Handle("/moved.html", [&](const HttpServer::Request&) {
    HttpServer::Response moved{302, "", "text/plain"};
    moved.headers["Location"] = "http://127.0.0.1:" + std::to_string(other.port()) + "/apa.html";
    return moved;
  });
  const ProcResult r = WaitCrawler(
      *StartCrawler(crawl, tag, "apa", {{"APA", crawl.url("/moved.html")}}), tag, 3min);
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_GE(crawl.pages().hits("/moved.html"), 2) << "both attempts asked";
  EXPECT_EQ(other.accepted(), 0);
  EXPECT_TRUE(StoredReadings(crawl.db_path()).empty());
}

// A page served on this machine's own address (not loopback) is read as
// one on loopback is.
TEST(PageReach, APageOnThisMachinesOwnAddress) {
  const std::optional<std::string> addr = OwnAddress();
  if (!addr) GTEST_SKIP() << "this machine has no address but loopback";
  Crawl crawl;
  Tag tag;
  HttpServer pages(testutil::SourceDir(), *addr);
  const ProcResult r = WaitCrawler(
      *StartCrawler(crawl, tag, "apa", {{"APA", pages.url("/apa/sample.html")}}), tag, 3min);
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(pages.hits("/apa/sample.html"), 1);
  EXPECT_EQ(StoredReadings(crawl.db_path()).size(), 1u);
}

}  // namespace
}  // namespace reliability
