#include "metrics/push.h"

#include <httplib.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace metrics {
namespace {

constexpr char kJob[] = "rate_crawler";

struct Sample {
  std::string name;
  std::vector<std::pair<std::string, std::string>> labels;  // values as written (escaped)
  std::string value;
};

// One sample line of an exposition; false for anything else.
bool ParseSample(std::string_view line, Sample* out) {
  if (line.empty() || line[0] == '#') return false;
  size_t at = line.find_first_of("{ ");
  if (at == std::string_view::npos) return false;
  out->name = std::string(line.substr(0, at));
  out->labels.clear();
  if (line[at] == '{') {
    ++at;
    while (at < line.size() && line[at] != '}') {
      const size_t eq = line.find('=', at);
      if (eq == std::string_view::npos || eq + 1 >= line.size() || line[eq + 1] != '"') {
        return false;
      }
      std::string key(line.substr(at, eq - at));
      size_t end = eq + 2;
      for (; end < line.size() && line[end] != '"'; ++end) {
        if (line[end] == '\\') ++end;
      }
      if (end >= line.size()) return false;
      out->labels.emplace_back(std::move(key), std::string(line.substr(eq + 2, end - eq - 2)));
      at = end + 1;
      if (at < line.size() && line[at] == ',') ++at;
    }
    if (at >= line.size()) return false;
    ++at;
  }
  while (at < line.size() && line[at] == ' ') ++at;
  out->value = std::string(line.substr(at, line.find(' ', at) - at));
  return !out->value.empty();
}

// The gateway's address split into what the client connects to and the
// path its API is under.
struct Gateway {
  std::string origin;  // http://host:port
  std::string prefix;  // "" or "/path", without a trailing slash
};

base::Result<Gateway> ParseGateway(const std::string& url) {
  if (url.rfind("http://", 0) != 0) {
    return base::Status::Error("metrics: pushgateway " + url + ": not an http:// address");
  }
  const size_t slash = url.find('/', 7);
  Gateway g{url.substr(0, slash), slash == std::string::npos ? "" : url.substr(slash)};
  while (!g.prefix.empty() && g.prefix.back() == '/') g.prefix.pop_back();
  if (g.origin.size() == 7) {
    return base::Status::Error("metrics: pushgateway " + url + ": no host");
  }
  return g;
}

// A client whose connect, and then each send and each read, take at most
// half of `bound`.
httplib::Client Client(const Gateway& g, std::chrono::milliseconds bound) {
  httplib::Client c(g.origin);
  const auto half = std::max(bound / 2, std::chrono::milliseconds(1));
  c.set_connection_timeout(half);
  c.set_read_timeout(half);
  c.set_write_timeout(half);
  c.set_keep_alive(false);
  return c;
}

std::string Failed(const std::string& url, const httplib::Result& r) {
  if (!r) return "metrics: pushgateway " + url + ": " + httplib::to_string(r.error());
  std::string body = r->body.substr(0, 200);
  while (!body.empty() && (body.back() == '\n' || body.back() == ' ')) body.pop_back();
  return "metrics: pushgateway " + url + ": status " + std::to_string(r->status) +
         (body.empty() ? "" : ": " + body);
}

}  // namespace

std::string GroupText(std::string_view exposition, std::string_view task) {
  std::string out;
  size_t pos = 0;
  Sample s;
  while (pos < exposition.size()) {
    size_t eol = exposition.find('\n', pos);
    if (eol == std::string_view::npos) eol = exposition.size();
    const std::string_view line = exposition.substr(pos, eol - pos);
    pos = eol + 1;
    if (!ParseSample(line, &s)) continue;
    std::string job, task_value;
    std::vector<std::pair<std::string, std::string>> rest;
    for (auto& [k, v] : s.labels) {
      if (k == "job") {
        job = v;
      } else if (k == "task") {
        task_value = v;
      } else if (k != "instance") {
        rest.emplace_back(k, v);
      }
    }
    if (job != kJob || task_value != task) continue;
    // The gateway's own series of the group (push_time_seconds, ...).
    if (s.name.rfind("rate_crawler_", 0) != 0) continue;
    out += s.name + "{task=\"" + task_value + "\"";
    for (const auto& [k, v] : rest) out += "," + k + "=\"" + v + "\"";
    out += "} " + s.value + "\n";
  }
  return out;
}

base::Result<std::string> FetchGroup(const std::string& url, std::string_view task,
                                     std::chrono::milliseconds bound) {
  base::Result<Gateway> g = ParseGateway(url);
  if (!g.ok()) return g.status;
  httplib::Client c = Client(g.value, bound);
  const httplib::Result r = c.Get(g.value.prefix + "/metrics");
  if (!r || r->status != 200) return base::Status::Error(Failed(url, r));
  return GroupText(r->body, task);
}

base::Status PushGroup(const std::string& url, std::string_view task, const std::string& text,
                       std::chrono::milliseconds bound) {
  base::Result<Gateway> g = ParseGateway(url);
  if (!g.ok()) return g.status;
  httplib::Client c = Client(g.value, bound);
  // PUT: the group becomes exactly this run's text.
  const httplib::Result r =
      c.Put(g.value.prefix + "/metrics/job/" + kJob + "/task/" + std::string(task), text,
            "text/plain; version=0.0.4");
  if (!r || r->status / 100 != 2) return base::Status::Error(Failed(url, r));
  return base::Status();
}

}  // namespace metrics
