#include "testutil/jetstream.h"

#include <nats/nats.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "testutil/contract.h"

namespace testutil {
namespace {

using Clock = std::chrono::steady_clock;

// Copies everything out of `m`, so the result outlives the message; the caller still destroys `m`.
// The payload is taken by length, since it may hold zero bytes.
StreamMessage Read(natsMsg* m, uint64_t sequence) {
  StreamMessage out;
  out.sequence = sequence;
  out.payload.assign(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
  const char* id = nullptr;
  if (natsMsgHeader_Get(m, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr) out.msg_id = id;
  const char** keys = nullptr;
  int count = 0;
  if (natsMsgHeader_Keys(m, &keys, &count) == NATS_OK) {
    out.has_headers = count > 0;
    // The caller owns the array of keys but not the strings in it, which belong to the message.
    free(keys);
  }
  return out;
}

// `received` as it is, each payload first checked against the subject's
// contract.
std::vector<StreamMessage> Checked(std::vector<StreamMessage> received) {
  std::vector<std::string> payloads;
  for (const StreamMessage& m : received) payloads.push_back(m.payload);
  ExpectFollowContract(payloads);
  return received;
}

}  // namespace

JetStream::JetStream(const std::string& servers, std::chrono::milliseconds patience) {
  // The client takes a list only as separate URLs.
  std::vector<std::string> urls;
  // "a,b" gives "a" at start 0, then "b" at start 2, where no comma is left and npos takes the
  // rest. A string without a comma gives one URL.
  for (size_t start = 0;;) {
    const size_t comma = servers.find(',', start);
    urls.push_back(servers.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // These pointers reach into `urls`, so they are taken only once it has stopped growing.
  std::vector<const char*> list;
  for (const std::string& u : urls) list.push_back(u.c_str());
  const auto deadline = Clock::now() + patience;
  for (;;) {
    natsOptions* opts = nullptr;
    natsStatus s = natsOptions_Create(&opts);
    if (s == NATS_OK) s = natsOptions_SetServers(opts, list.data(), static_cast<int>(list.size()));
    if (s == NATS_OK) s = natsOptions_SetTimeout(opts, 2000);
    // -1 means no limit on reconnects, so an established connection outlasts a server that a test
    // stops and starts again.
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 100);
    if (s == NATS_OK) s = natsConnection_Connect(&nc_, opts);
    // The connection keeps its own copy of the options, so they are released after each try,
    // failed or not.
    natsOptions_Destroy(opts);
    if (s == NATS_OK) break;
    nc_ = nullptr;
    if (Clock::now() > deadline) {
      throw std::runtime_error("no JetStream client for " + servers + ": " +
                               natsStatus_GetText(s));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = 5000;
  if (natsConnection_JetStream(&js_, nc_, &jo) != NATS_OK) {
    // The destructor does not run for an object whose constructor throws, so the connection is
    // released here.
    natsConnection_Destroy(nc_);
    throw std::runtime_error("no JetStream context");
  }
}

JetStream::~JetStream() {
  // The context uses the connection, so it goes first.
  jsCtx_Destroy(js_);
  natsConnection_Close(nc_);
  natsConnection_Destroy(nc_);
}

bool JetStream::AddStream(const std::string& name, const std::string& subject, int replicas,
                          std::chrono::seconds duplicate_window,
                          std::chrono::milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  const char* subjects[] = {subject.c_str()};
  for (;;) {
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = name.c_str();
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Replicas = replicas;
    // The server takes the window in nanoseconds: 120 s becomes 120000000000.
    cfg.Duplicates =
        std::chrono::duration_cast<std::chrono::nanoseconds>(duplicate_window).count();
    jsStreamInfo* si = nullptr;
    const natsStatus s = js_AddStream(&si, js_, &cfg, nullptr, nullptr);
    jsStreamInfo_Destroy(si);
    if (s == NATS_OK) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

std::optional<JetStream::Info> JetStream::StreamInfo(const std::string& name) {
  jsStreamInfo* si = nullptr;
  if (js_GetStreamInfo(&si, js_, name.c_str(), nullptr, nullptr) != NATS_OK) return std::nullopt;
  Info info;
  info.messages = si->State.Msgs;
  info.last_sequence = si->State.LastSeq;
  // A server outside a cluster reports no cluster part, and `leader` then stays empty.
  if (si->Cluster != nullptr && si->Cluster->Leader != nullptr) info.leader = si->Cluster->Leader;
  jsStreamInfo_Destroy(si);
  return info;
}

std::optional<JetStream::Info> JetStream::WaitForStream(const std::string& name, bool clustered,
                                                        std::chrono::milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  for (;;) {
    std::optional<Info> info = StreamInfo(name);
    // An unclustered caller must pass false: with no leader to name, waiting for one would run to
    // the deadline.
    if (info && (!clustered || !info->leader.empty())) return info;
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

std::vector<StreamMessage> JetStream::Messages(const std::string& name, bool contract) {
  std::vector<StreamMessage> out;
  const std::optional<Info> info = StreamInfo(name);
  if (!info) return out;
  // A stream whose leader was just elected, or a loaded machine, can fail a
  // request now and then: each message is asked for until the stream says
  // it has none of that number, so that none is taken for missing.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
  for (uint64_t seq = 1; seq <= info->last_sequence; ++seq) {
    natsMsg* m = nullptr;
    natsStatus got;
    while ((got = js_GetMsg(&m, js_, name.c_str(), seq, nullptr, nullptr)) != NATS_OK &&
           got != NATS_NOT_FOUND && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (got != NATS_OK) continue;
    out.push_back(Read(m, seq));
    natsMsg_Destroy(m);
  }
  return contract ? Checked(std::move(out)) : out;
}

bool JetStream::AddDurable(const std::string& stream, const std::string& durable) {
  jsConsumerConfig cc;
  jsConsumerConfig_Init(&cc);
  cc.Durable = durable.c_str();
  // With explicit acknowledgement a message stays pending until Drain acknowledges it; delivering
  // all starts the durable at the stream's first message, even one stored before the durable was
  // made.
  cc.AckPolicy = js_AckExplicit;
  cc.DeliverPolicy = js_DeliverAll;
  jsConsumerInfo* ci = nullptr;
  const natsStatus s = js_AddConsumer(&ci, js_, stream.c_str(), &cc, nullptr, nullptr);
  jsConsumerInfo_Destroy(ci);
  return s == NATS_OK;
}

std::vector<StreamMessage> JetStream::Drain(const std::string& stream, const std::string& subject,
                                            const std::string& durable, size_t expected,
                                            std::chrono::milliseconds patience) {
  std::vector<StreamMessage> out;
  const auto deadline = Clock::now() + patience;
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = stream.c_str();
  so.Consumer = durable.c_str();
  natsSubscription* sub = nullptr;
  // The consumer has a leader of its own, elected apart from the stream's
  // (after a cluster's restart, later): until then it cannot be bound to,
  // and a fetch gets nothing.
  for (;;) {
    jsConsumerInfo* ci = nullptr;
    const bool led = js_GetConsumerInfo(&ci, js_, stream.c_str(), durable.c_str(), nullptr,
                                        nullptr) == NATS_OK &&
                     (ci->Cluster == nullptr || ci->Cluster->Leader != nullptr);
    jsConsumerInfo_Destroy(ci);
    if (led && js_PullSubscribe(&sub, js_, subject.c_str(), durable.c_str(), nullptr, &so,
                                nullptr) == NATS_OK) {
      break;
    }
    sub = nullptr;
    if (Clock::now() > deadline) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (;;) {
    natsMsgList list = {nullptr, 0};
    const natsStatus s = natsSubscription_Fetch(&list, sub, 100, 2000, nullptr);
    const int got = list.Count;
    for (int i = 0; i < got; ++i) {
      out.push_back(Read(list.Msgs[i], 0));
      (void)natsMsg_Ack(list.Msgs[i], nullptr);
    }
    natsMsgList_Destroy(&list);
    if (s == NATS_OK && got > 0) continue;
    // Nothing came within the fetch's wait: done once all that is expected
    // is in, or when the patience is out.
    if (out.size() >= expected || Clock::now() > deadline) break;
  }
  natsSubscription_Destroy(sub);
  return Checked(std::move(out));
}

}  // namespace testutil
