#include "testutil/testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <httplib.h>

#include "proc/child.h"
#include "proc/environment.h"
#include "proc/find.h"
#include "proc/table.h"

namespace testutil {

std::string CrawlerBinary() { return CRAWLER_BIN; }
std::string SourceDir() { return CRAWLER_SOURCE_DIR; }

// mkdtemp creates the directory and writes the chosen name over the X's in place, so it needs a
// writable buffer that still ends in them.
TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "crawlertest-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code form reports a failed removal instead of throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Port 0 asks the system to choose. The listening socket is closed before returning, so the number
// is free at that moment but not reserved; RefusedPort is the one that keeps its port.
int FreePort() {
  int port = 0;
  const int fd = ListenOnLoopback(&port);
  if (fd < 0) throw std::runtime_error("no free loopback port");
  close(fd);
  return port;
}

// The address is bound with port 0, so the system picks one, and getsockname reads the choice back
// into the same struct.
RefusedPort::RefusedPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Without SO_REUSEADDR: nobody else binds the port while this holds it.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // The destructor does not run for a constructor that throws, so the descriptor is closed here.
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("no loopback port to hold");
  }
  port_ = ntohs(a.sin_port);
}

RefusedPort::~RefusedPort() { close(fd_); }

std::string RefusedPort::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

// A final line break adds no empty line, but an empty line in the middle is kept: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> ProcResult::Lines() const {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<nlohmann::json> ProcResult::JSONLines() const {
  std::vector<nlohmann::json> out;
  for (const std::string& line : Lines()) {
    // With exceptions turned off, a bad line yields a discarded value. It is still added after the
    // failure is recorded, so the indexes match those of Lines.
    auto j = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not a JSON line: " << line;
    EXPECT_TRUE(j.is_object()) << "not a JSON object: " << line;
    out.push_back(j);
  }
  return out;
}

namespace {

// A test's child: our environment with `env` applied, its output to
// `out` and `err`, no death signal and our process group, as a shell
// would start it.
proc::ChildLaunch TestChild(const std::vector<std::string>& argv, const EnvChanges& env,
                             int out, int err) {
  proc::ChildLaunch launch;
  launch.argv = argv;
  launch.env = proc::ChangeEnvironment(proc::CurrentEnvironment(), env);
  launch.fds = {{0, proc::kDevNull}, {1, out}, {2, err}};
  launch.own_process_group = false;
  launch.death_signal = 0;
  return launch;
}

}  // namespace

// Both pipes are close-on-exec, so other children started meanwhile do not inherit their ends and
// hold them open. Each failure path closes what was opened so far, since the destructor will not
// run.
Child::Child(const std::vector<std::string>& argv, const EnvChanges& env) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]), close(out[1]);
    throw std::runtime_error("pipe failed");
  }
  started_ = std::chrono::steady_clock::now();
  base::Result<std::unique_ptr<proc::ChildProcess>> child =
      proc::ChildProcess::Start(TestChild(argv, env, out[1], err[1]));
  // The parent gives up its copies of the write ends; while it held them, Wait would never see end
  // of file.
  close(out[1]);
  close(err[1]);
  if (!child.ok()) {
    close(out[0]), close(err[0]);
    throw std::runtime_error(child.status.message());
  }
  child_ = std::move(child.value);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

// A child already collected by Wait is left alone. Otherwise it is killed and Wait is used to
// drain and close the pipes and reap it.
Child::~Child() {
  if (!done_) {
    child_->Signal(SIGKILL);
    Wait(std::chrono::seconds(5));
  }
}

pid_t Child::pid() const { return child_->pid(); }

void Child::Signal(int sig) { child_->Signal(sig); }

// Reads both pipes side by side, so a child that fills one of them is not blocked while the other
// is being read. Output gathers in the members and is copied into the result at the end.
ProcResult Child::Wait(std::chrono::milliseconds timeout) {
  ProcResult r;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool killed = false;
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    pollfd fds[2];
    int n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // At the deadline the child is killed once, and reading goes on to pick up what it had already
    // written.
    if (left <= 0 && !killed) {
      child_->Signal(SIGKILL);
      killed = true;
    }
    // A grandchild may hold the pipes open after the kill: stop reading a
    // few seconds later rather than wait for it.
    if (killed && left < -5000) {
      for (int* fd : {&out_fd_, &err_fd_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
      }
      break;
    }
    // Before the deadline the poll may sleep for all the time left. After it, slices of 200 ms
    // bring the loop back to the check above, which gives up once left falls below -5000.
    poll(fds, n, left > 0 ? static_cast<int>(left) : 200);
    for (int i = 0; i < n; ++i) {
      // A hang-up counts as readable too: the read then returns the remaining bytes, or 0 at the
      // end.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      // The descriptor tells which stream this is, so the choice is made before it is closed and
      // its member set to -1.
      std::string& sink = fds[i].fd == out_fd_ ? out_ : err_;
      if (got > 0) {
        sink.append(buf, got);
      } else {
        // End of file or a read error finishes this stream; the outer loop ends when both members
        // are -1.
        close(fds[i].fd);
        (fds[i].fd == out_fd_ ? out_fd_ : err_fd_) = -1;
      }
    }
  }
  if (!child_->WaitFor(std::chrono::hours(24 * 365))) child_->Stop();
  const int status = child_->Poll().value_or(0);
  done_ = true;
  // Measured from the start in the constructor, not from the call to Wait.
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                            started_)
                  .count();
  // The status is in waitpid's form: an exit with 3 gives exit_code 3 and signal 0, while a
  // SIGKILL leaves exit_code at -1 and gives signal 9.
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  r.out = out_;
  r.err = err_;
  return r;
}

ProcResult Run(const std::vector<std::string>& argv, const EnvChanges& env,
               std::chrono::milliseconds timeout) {
  Child c(argv, env);
  return c.Wait(timeout);
}

int CountProcesses(const std::string& needle) {
  int count = 0;
  const pid_t self = getpid();
  for (const proc::ProcessInfo& p : proc::ListProcesses()) {
    // The test's own command line may hold the needle, and a zombie has ended and only waits to be
    // reaped, so neither counts.
    if (p.pid != self && p.state != 'Z' && p.cmdline.find(needle) != std::string::npos) {
      ++count;
    }
  }
  return count;
}

int WaitNoProcesses(const std::string& needle,
                    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Counts once before looking at the clock, so even a zero timeout gives a true count.
  int n = CountProcesses(needle);
  while (n > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    n = CountProcesses(needle);
  }
  return n;
}

// An ignored signal and a blocked mask both survive fork and exec, which is what makes this state
// visible to a child unless the launch resets it.
OddSignalState::OddSignalState() {
  struct sigaction ign = {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ign, &old_hup_);
  sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &usr2, &old_mask_);
}

// The mask belongs to a thread, so the object must be destroyed on the thread that made it.
OddSignalState::~OddSignalState() {
  sigaction(SIGHUP, &old_hup_, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

// ---- NATS ----

namespace {

// Returns a connected descriptor that the caller must close, or -1 when nothing accepts on the
// port.
int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the data, so it is repeated from the offset reached. MSG_NOSIGNAL
// turns a closed connection into an error rather than a SIGPIPE that would end the test; the error
// just stops the sending.
void SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += n;
  }
}

}  // namespace

// The port is chosen once and kept in the member, so Stop followed by Start brings the server back
// at the same url.
NatsServer::NatsServer(std::vector<std::string> extra_args)
    : port_(FreePort()), extra_args_(std::move(extra_args)) {
  Start();
}

NatsServer::~NatsServer() { Stop(); }

std::string NatsServer::url() const {
  return "nats://127.0.0.1:" + std::to_string(port_);
}

// Tries up to 100 times with 50 ms between tries, about 5 seconds while connections are refused; a
// connection that is accepted but silent adds up to a second per try. The loop ends early if the
// process has exited.
void NatsServer::Start() {
  std::vector<std::string> argv = {"/usr/sbin/nats-server", "-a", "127.0.0.1", "-p",
                                   std::to_string(port_)};
  argv.insert(argv.end(), extra_args_.begin(), extra_args_.end());
  proc::ChildLaunch launch = TestChild(argv, {}, proc::kDevNull, proc::kDevNull);
  launch.death_signal = SIGTERM;  // a test that crashes leaves no server behind
  base::Result<std::unique_ptr<proc::ChildProcess>> child =
      proc::ChildProcess::Start(std::move(launch));
  if (!child.ok()) throw std::runtime_error(child.status.message());
  server_ = std::move(child.value);
  // Ready when it greets a client with INFO.
  for (int i = 0; i < 100 && !server_->Poll(); ++i) {
    int fd = ConnectLoopback(port_);
    if (fd >= 0) {
      char buf[8];
      pollfd p = {fd, POLLIN, 0};
      // A NATS server speaks first, so its greeting shows that it is serving, which an accepted
      // connection alone does not.
      bool ok = poll(&p, 1, 1000) > 0 && recv(fd, buf, 4, 0) == 4 &&
                std::memcmp(buf, "INFO", 4) == 0;
      close(fd);
      if (ok) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The member goes with the half-made object: nothing is left running.
  server_.reset();
  throw std::runtime_error("nats-server did not start");
}

// Dropping an empty pointer does nothing, so Stop may be repeated or come before the destructor.
void NatsServer::Stop() { server_.reset(); }

void NatsServer::Signal(int sig) {
  if (server_) server_->Signal(sig);
}

// Shared by the test's thread and the reader thread. The mutex guards payloads; the two flags are
// atomic because they are read without it. fd is set before the thread starts and closed only
// after it is joined.
struct Subscriber::State {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> payloads;
  std::atomic<bool> stop{false};
  std::atomic<bool> subscribed{false};  // the server confirmed the SUB
  int fd = -1;
};

Subscriber::Subscriber(int port, const std::string& subject)
    : state_(std::make_shared<State>()) {
  state_->fd = ConnectLoopback(port);
  if (state_->fd < 0) throw std::runtime_error("cannot reach nats-server");
  // The server handles commands in order, so putting PING last means its PONG follows the handling
  // of SUB. With verbose off there is no +OK line after each command.
  SendAll(state_->fd, "CONNECT {\"verbose\":false,\"pedantic\":false}\r\nSUB " +
                          subject + " 1\r\nPING\r\n");
  // The PONG tells the subscription is in place.
  std::string buf;
  auto state = state_;
  std::promise<void> ready;
  auto ready_future = ready.get_future();
  thread_ = std::thread([state, ready = std::move(ready)]() mutable {
    std::string buf;
    bool announced = false;
    while (!state->stop) {
      pollfd p = {state->fd, POLLIN, 0};
      // The short timeout lets the loop notice stop within about 100 ms, which bounds the join in
      // the destructor.
      if (poll(&p, 1, 100) <= 0) continue;
      char chunk[65536];
      ssize_t n = recv(state->fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf.append(chunk, n);
      // One recv may bring several messages or part of one: every complete one is taken, and the
      // rest stays in buf for the next recv.
      for (;;) {
        size_t eol = buf.find("\r\n");
        if (eol == std::string::npos) break;
        std::string line = buf.substr(0, eol);
        if (line.rfind("MSG ", 0) == 0) {
          size_t sp = line.rfind(' ');
          // The last field of the MSG line is the payload's length. For "MSG a.b 1 5" eol is 11,
          // so 11 + 2 + 5 + 2 = 20 bytes must be there, and the payload is the 5 bytes from offset
          // 13. Going by length keeps line breaks inside a payload intact.
          size_t len = std::stoul(line.substr(sp + 1));
          // The header line stays in buf, so it is parsed again once more bytes have come.
          if (buf.size() < eol + 2 + len + 2) break;
          std::string payload = buf.substr(eol + 2, len);
          buf.erase(0, eol + 2 + len + 2);
          std::lock_guard<std::mutex> l(state->mu);
          state->payloads.push_back(payload);
          state->cv.notify_all();
          continue;
        }
        buf.erase(0, eol + 2);
        // The server drops clients that leave its PING unanswered.
        if (line == "PING") SendAll(state->fd, "PONG\r\n");
        // A promise can be set only once, so a later PONG must not reach set_value.
        if (line == "PONG" && !announced) {
          announced = true;
          // Set before the promise, as the constructor checks it right after waking.
          state->subscribed = true;
          ready.set_value();
        }
      }
    }
    // The connection ended without a PONG: this wakes the constructor at once instead of after 10
    // seconds, and subscribed, still false, makes it throw.
    if (!announced) ready.set_value();
  });
  // Messages published before the server has the subscription would be
  // lost without a word, so a subscription that is not confirmed in time
  // fails the test rather than letting it count too few.
  if (ready_future.wait_for(std::chrono::seconds(10)) != std::future_status::ready ||
      !state_->subscribed) {
    // The destructor will not run after the throw, and destroying a thread that was not joined
    // would terminate the program.
    state_->stop = true;
    thread_.join();
    close(state_->fd);
    throw std::runtime_error("the subscriber on " + subject +
                             " got no confirmation from nats-server on port " +
                             std::to_string(port));
  }
}

// The descriptor is closed after the join, since the thread may still be polling it.
Subscriber::~Subscriber() {
  state_->stop = true;
  thread_.join();
  close(state_->fd);
}

// On a timeout the result holds fewer than n payloads, so the caller has to check its size.
std::vector<std::string> Subscriber::Wait(size_t n,
                                          std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(state_->mu);
  state_->cv.wait_for(l, timeout, [&] { return state_->payloads.size() >= n; });
  return state_->payloads;
}

std::vector<std::string> Subscriber::Settle(std::chrono::milliseconds quiet) {
  // Sleeps without the lock, so the reader thread can still add payloads during the wait.
  std::this_thread::sleep_for(quiet);
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->payloads;
}

// ---- HTTP ----

struct HttpServer::Impl {
  httplib::Server server;
  std::thread thread;
  // Guards stopping, handlers and hits, which the test and the server's threads both use. root is
  // set before the server starts and only read afterwards.
  std::mutex mu;
  std::condition_variable released;
  bool stopping = false;
  std::map<std::string, Handler> handlers;
  std::map<std::string, int> hits;
  std::string root;
};

HttpServer::HttpServer(std::string root, std::string address)
    : impl_(std::make_unique<Impl>()), address_(std::move(address)) {
  impl_->root = std::move(root);
  Impl* impl = impl_.get();
  impl->server.Get(".*", [impl](const httplib::Request& req,
                                httplib::Response& res) {
    Handler h;
    {
      std::lock_guard<std::mutex> l(impl->mu);
      impl->hits[req.path]++;
      auto it = impl->handlers.find(req.path);
      if (it != impl->handlers.end()) h = it->second;
    }
    if (h) {
      Request r{req.path, {}};
      for (const auto& [k, v] : req.headers) r.headers[k] = v;
      Response out = h(r);
      res.status = out.status;
      for (const auto& [k, v] : out.headers) res.set_header(k, v);
      res.set_content(out.body, out.content_type.c_str());
      return;
    }
    std::string file = impl->root + req.path;
    if (!impl->root.empty() && req.path.find("..") == std::string::npos &&
        std::filesystem::is_regular_file(file)) {
      const bool html = file.size() > 5 && file.substr(file.size() - 5) == ".html";
      res.set_content(ReadFile(file),
                      html ? "text/html; charset=utf-8" : "application/octet-stream");
      return;
    }
    res.status = 404;
    res.set_content("not found", "text/plain");
  });
  port_ = impl->server.bind_to_any_port(address_);
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  // A stop before the loop runs is lost (the loop would then never end):
  // the server is handed out only once it runs.
  while (port_ >= 0 && !impl->server.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Hung handlers are released before the join, because the listening thread finishes only after its
// workers do. stopping changes under the mutex so that a handler about to wait cannot miss the
// wake-up.
HttpServer::~HttpServer() {
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->stopping = true;
  }
  impl_->released.notify_all();
  impl_->server.stop();
  impl_->thread.join();
}

// The path is appended as it is, so it must begin with a slash.
std::string HttpServer::url(const std::string& path) const {
  return "http://" + address_ + ":" + std::to_string(port_) + path;
}

// A second call for the same path replaces the first handler, and it may come while the server is
// running.
void HttpServer::Handle(const std::string& path, Handler h) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->handlers[path] = std::move(h);
}

// The wait gives up the mutex, so other requests and hits() go on meanwhile, though each hung
// request keeps one server thread busy.
void HttpServer::Hang(const std::string& path) {
  Impl* impl = impl_.get();
  Handle(path, [impl](const Request&) {
    std::unique_lock<std::mutex> l(impl->mu);
    impl->released.wait(l, [impl] { return impl->stopping; });
    return Response{503, "", "text/plain"};
  });
}

int HttpServer::hits(const std::string& path) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  auto it = impl_->hits.find(path);
  return it == impl_->hits.end() ? 0 : it->second;
}

// ---- files and SQLite ----

std::vector<std::vector<std::string>> Query(const std::string& path,
                                            const std::string& sql) {
  // A failure to open or prepare fails the test and returns no rows, which by itself looks like an
  // empty result. Opening read-only also means a missing file is an error rather than a new
  // database.
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db);
    // SQLite usually hands out a handle even when opening fails; it holds the error text, so it is
    // closed after the message is read.
    sqlite3_close(db);
    return rows;
  }
  // Waits up to 10 seconds for a lock held by another process, such as a crawler that is writing.
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "bad query " << sql << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const unsigned char* t = sqlite3_column_text(st, i);
      // The text pointer is valid only until the next step, so it is copied. A column that holds
      // the word NULL reads the same as a null.
      row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    rows.push_back(row);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error_code form, an unreadable directory yields an iterator already at its end.
  // Directory order is unspecified, hence the sort.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

void WriteExecutable(const std::string& path, const std::string& script) {
  WriteFile(path, script);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

std::string PathWith(const std::string& dir) {
  const char* path = std::getenv("PATH");
  return dir + ":" + (path ? path : "/usr/bin:/bin");
}

std::string NeedTool(const std::string& name) {
  std::string found = name;
  if (name.find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    base::Result<std::string> on_path = proc::FindExecutable(name, path ? path : "");
    found = on_path.ok() ? on_path.value : "";
  }
  if (found.empty() || access(found.c_str(), X_OK) != 0) {
    throw std::runtime_error("this test needs " + name +
                             ", which is not installed (scripts/setup installs it)");
  }
  return found;
}

int ListenOn(const std::string& address, int* port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(*port));
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return -1;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len = sizeof a;
  if (fd >= 0) {
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

int ListenOnLoopback(int* port) { return ListenOn("127.0.0.1", port); }

}  // namespace testutil
