/*
 * Runs nats-server processes on loopback, each given the others' route addresses. nodes_ and
 * suspended_ share one index, which the methods do not check. Suspend sets a node's flag;
 * Continue, which Kill and the destructor also call, clears it.
 */
#include "reliability/cluster.h"

#include <signal.h>

namespace reliability {

NatsCluster::NatsCluster(int nodes) {
  std::vector<int> route_ports;
  // All ports are picked before the first node starts, because its --routes already names the
  // later nodes' ports.
  for (int i = 0; i < nodes; ++i) route_ports.push_back(testutil::FreePort());
  auto route = [&](int i) { return "nats://127.0.0.1:" + std::to_string(route_ports[i]); };
  for (int i = 0; i < nodes; ++i) {
    std::string routes;
    for (int j = 0; j < nodes; ++j) {
      if (j == i) continue;
      if (!routes.empty()) routes += ',';
      // For node 1 of 3: route(0),route(2).
      routes += route(j);
    }
    nodes_.push_back(std::make_unique<testutil::NatsServer>(std::vector<std::string>{
        "--server_name", Name(i), "--cluster_name", "rates", "--cluster", route(i), "--routes",
        routes, "-js", "-sd", data_.File(Name(i))}));
    suspended_.push_back(false);
  }
}

NatsCluster::~NatsCluster() {
  // Runs before nodes_ is destroyed: a stopped process does not act on SIGTERM until continued.
  for (int i = 0; i < size(); ++i) Continue(i);
}

int NatsCluster::IndexOf(const std::string& name) const {
  for (int i = 0; i < size(); ++i) {
    if (Name(i) == name) return i;
  }
  return -1;
}

std::string NatsCluster::Urls(const std::vector<int>& order) const {
  std::vector<int> all = order;
  if (all.empty()) {
    for (int i = 0; i < size(); ++i) all.push_back(i);
  }
  std::string out;
  for (int i : all) {
    if (!out.empty()) out += ',';
    out += url(i);
  }
  return out;
}

void NatsCluster::Kill(int i) {
  // Also clears the flag, so a restarted node does not count as suspended.
  Continue(i);
  nodes_[i]->Signal(SIGKILL);
  nodes_[i]->Stop();
}

void NatsCluster::Start(int i) { nodes_[i]->Start(); }

void NatsCluster::Suspend(int i) {
  nodes_[i]->Signal(SIGSTOP);
  suspended_[i] = true;
}

void NatsCluster::Continue(int i) {
  if (!suspended_[i]) return;
  nodes_[i]->Signal(SIGCONT);
  suspended_[i] = false;
}

}  // namespace reliability
