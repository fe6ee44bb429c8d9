// Real parts for tests: child processes, a nats-server with a subscriber,
// a loopback HTTP server, temporary directories and SQLite queries.
#ifndef TESTUTIL_TESTUTIL_H_
#define TESTUTIL_TESTUTIL_H_

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "proc/child.h"
#include "proc/environment.h"
#include "proc/table.h"

namespace testutil {

// The crawler binary and the source tree, as the build knows them.
std::string CrawlerBinary();
std::string SourceDir();

// A fresh directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

int FreePort();

// A loopback port that refuses connections for as long as this lives: it
// is bound and never listened on, so no other process of the machine (a
// concurrent test's server, say) can take it meanwhile.
class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  int port() const { return port_; }
  // http://127.0.0.1:<port>/
  std::string url() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};


struct ProcResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
  double seconds = 0;
  // Standard output split into lines (without the line breaks).
  std::vector<std::string> Lines() const;
  // Every line parsed as JSON; a line that does not parse fails the test.
  std::vector<nlohmann::json> JSONLines() const;
};

// Environment changes for a child: a value sets the variable, nullopt
// removes it. Everything else is inherited.
using EnvChanges = proc::EnvChanges;

// A child process with captured standard output and error, started as
// proc::ChildProcess starts every child (argv[0] is a path). Throws when
// it cannot be started.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const EnvChanges& env);
  ~Child();  // kills the child if it is still running
  pid_t pid() const;
  void Signal(int sig);
  // Waits up to `timeout` (then kills it) and collects the outputs.
  ProcResult Wait(std::chrono::milliseconds timeout = std::chrono::minutes(5));

 private:
  std::unique_ptr<proc::ChildProcess> child_;
  int out_fd_ = -1, err_fd_ = -1;
  std::chrono::steady_clock::time_point started_;
  std::string out_, err_;
  bool done_ = false;
};

ProcResult Run(const std::vector<std::string>& argv, const EnvChanges& env,
               std::chrono::milliseconds timeout = std::chrono::minutes(5));

// Number of live processes whose command line contains `needle`, other
// than this test process.
int CountProcesses(const std::string& needle);
// Polls until CountProcesses(needle) is 0 or `timeout` passes; returns the
// last count.
int WaitNoProcesses(const std::string& needle,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// While alive, this process ignores SIGHUP and the calling thread blocks
// SIGUSR2: a child started meanwhile must inherit neither.
class OddSignalState {
 public:
  OddSignalState();
  ~OddSignalState();
  OddSignalState(const OddSignalState&) = delete;
  OddSignalState& operator=(const OddSignalState&) = delete;

 private:
  struct sigaction old_hup_ = {};
  sigset_t old_mask_;
};

// A nats-server on a free loopback port, stopped on destruction. A
// constructor that throws leaves no server running.
class NatsServer {
 public:
  // `extra_args` go to nats-server after its address and port (a
  // configuration file with "-c", say).
  explicit NatsServer(std::vector<std::string> extra_args = {});
  ~NatsServer();
  std::string url() const;
  int port() const { return port_; }
  void Stop();
  void Start();  // again, on the same port
  // Sends `sig` to the running server (SIGKILL, SIGSTOP, SIGCONT...); a
  // killed one is then stopped with Stop.
  void Signal(int sig);

 private:
  int port_;
  std::vector<std::string> extra_args_;
  std::unique_ptr<proc::ChildProcess> server_;
};

// Collects the payloads published on a subject, over the plain-text
// protocol, from a thread of its own.
class Subscriber {
 public:
  // Returns once the server confirmed the subscription; throws when it did
  // not within a few seconds (the test fails loudly instead of missing
  // messages).
  Subscriber(int port, const std::string& subject);
  ~Subscriber();
  // Waits until at least `n` payloads arrived or `timeout` passed, and
  // gives every payload so far.
  std::vector<std::string> Wait(size_t n, std::chrono::milliseconds timeout =
                                              std::chrono::seconds(5));
  // Payloads so far, after a quiet spell: for "nothing more arrived" only;
  // a wanted count is waited for with Wait.
  std::vector<std::string> Settle(std::chrono::milliseconds quiet =
                                      std::chrono::milliseconds(300));

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// A loopback HTTP server. Files under `root` are served by path; handlers
// added with Handle take precedence.
class HttpServer {
 public:
  struct Request {
    std::string path;
    std::map<std::string, std::string> headers;
  };
  struct Response {
    int status = 200;
    std::string body;
    std::string content_type = "text/html; charset=utf-8";
    std::map<std::string, std::string> headers = {};  // more of them (Location, say)
  };
  using Handler = std::function<Response(const Request&)>;

  // Listens on `address` (an IPv4 address of this machine).
  explicit HttpServer(std::string root = "", std::string address = "127.0.0.1");
  ~HttpServer();
  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  void Handle(const std::string& path, Handler h);
  // A path whose requests are accepted and never answered (until the
  // server stops).
  void Hang(const std::string& path);
  int hits(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string address_;
  int port_ = 0;
};

// Rows of a query on the SQLite file at `path`, every column as text ("NULL"
// for null).
std::vector<std::vector<std::string>> Query(const std::string& path,
                                            const std::string& sql);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
// Writes `script` to `path` and makes it executable by its owner (a stand-in
// for a program, found first on PathWith's PATH).
void WriteExecutable(const std::string& path, const std::string& script);
// This process's PATH with `dir` in front.
std::string PathWith(const std::string& dir);
// The program `name` (a name looked up on this process's PATH, or a path)
// that a test needs; throws, naming it, when it is not there, so that the
// test fails with the name of what scripts/setup should have installed.
std::string NeedTool(const std::string& name);
// A TCP socket listening on the IPv4 `address`, on port `*port`, or on one
// the system chose when that is 0 (then set in `*port`); -1 when it cannot
// be made.
int ListenOn(const std::string& address, int* port);
// ListenOn 127.0.0.1.
int ListenOnLoopback(int* port);
// The names in directory `dir` (without "." and ".."), sorted; none when
// it cannot be read.
std::vector<std::string> ListDir(const std::string& dir);

}  // namespace testutil

#endif  // TESTUTIL_TESTUTIL_H_
