// A NATS cluster on loopback for the whole-system tests: nats-server nodes
// routed to each other, each with JetStream and a data directory of its
// own, which a test kills, restarts, stops and continues.
#ifndef RELIABILITY_CLUSTER_H_
#define RELIABILITY_CLUSTER_H_

#include <memory>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace reliability {

class NatsCluster {
 public:
  // Starts `nodes` nodes named n0, n1, ... and returns once each greets a
  // client (the cluster may still be electing its leaders).
  explicit NatsCluster(int nodes = 3);
  ~NatsCluster();  // continues stopped nodes, then ends them all
  NatsCluster(const NatsCluster&) = delete;
  NatsCluster& operator=(const NatsCluster&) = delete;

  int size() const { return static_cast<int>(nodes_.size()); }
  std::string url(int i) const { return nodes_[i]->url(); }
  int port(int i) const { return nodes_[i]->port(); }
  static std::string Name(int i) { return "n" + std::to_string(i); }
  // The index of the node named `name`; -1 for none.
  int IndexOf(const std::string& name) const;
  // The client URLs of the nodes `order` (all, in node order, when
  // empty), joined by commas: a NATSURI.
  std::string Urls(const std::vector<int>& order = {}) const;

  void Kill(int i);      // SIGKILL, and reaped
  void Start(int i);     // again, on the same ports and data
  void Suspend(int i);   // SIGSTOP: it keeps its connections and answers nothing
  void Continue(int i);  // SIGCONT

 private:
  testutil::TempDir data_;
  std::vector<std::unique_ptr<testutil::NatsServer>> nodes_;
  std::vector<bool> suspended_;
};

}  // namespace reliability

#endif  // RELIABILITY_CLUSTER_H_
