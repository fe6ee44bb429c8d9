// Run metrics for Prometheus' Pushgateway: the same text the metrics file
// holds, kept by the gateway as the group job="rate_crawler", task="<task>",
// for a run with no node exporter beside it (a Kubernetes pod, a container).
//
// The gateway keeps what was pushed last, so it also holds what a run
// carries to the next (the counters, the first run, the last success): a
// run with no metrics file reads them back from its group.
#ifndef METRICS_PUSH_H_
#define METRICS_PUSH_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/status.h"

namespace metrics {

// The group's text as the metrics file of `task` would hold it (every
// series labelled task="<task>" first, the gateway's own job and instance
// labels and series left out), from the gateway's /metrics exposition
// `exposition`. Empty when the group is not there.
std::string GroupText(std::string_view exposition, std::string_view task);

// Reads the group of `task` from the gateway at `url` (http://host:port,
// optionally with a path before /metrics), within `bound`.
base::Result<std::string> FetchGroup(const std::string& url, std::string_view task,
                                     std::chrono::milliseconds bound);

// Replaces the group of `task` with `text` (the exposition a metrics file
// holds), within `bound`. The error names the gateway and why (refused,
// timed out, the gateway's status and answer).
base::Status PushGroup(const std::string& url, std::string_view task, const std::string& text,
                       std::chrono::milliseconds bound);

}  // namespace metrics

#endif  // METRICS_PUSH_H_
