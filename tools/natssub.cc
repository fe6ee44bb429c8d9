// natssub URL SUBJECT [READY_FILE]
//
// Subscribes to SUBJECT on the NATS server at URL and prints each payload on
// a line of its own, flushed at once. Creates READY_FILE (when given) once
// the server has registered the subscription, so a caller knows that
// nothing published from then on is missed. Runs until it is signalled or
// the connection is lost for good.
#include <cstdio>
#include <string>

#include <nats/nats.h>

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s URL SUBJECT [READY_FILE]\n", argv[0]);
    return 2;
  }
  natsConnection* nc = nullptr;
  natsSubscription* sub = nullptr;
  natsStatus s = natsConnection_ConnectTo(&nc, argv[1]);
  if (s == NATS_OK) s = natsConnection_SubscribeSync(&sub, nc, argv[2]);
  if (s == NATS_OK) s = natsConnection_Flush(nc);
  if (s != NATS_OK) {
    std::fprintf(stderr, "natssub: %s: %s\n", argv[1], natsStatus_GetText(s));
    return 1;
  }
  if (argc == 4) {
    FILE* f = std::fopen(argv[3], "w");
    if (!f || std::fclose(f) != 0) {
      std::fprintf(stderr, "natssub: cannot write %s\n", argv[3]);
      return 1;
    }
  }

  for (;;) {
    natsMsg* msg = nullptr;
    s = natsSubscription_NextMsg(&msg, sub, 1000);
    if (s == NATS_TIMEOUT) {
      if (natsConnection_IsClosed(nc)) break;
      continue;
    }
    if (s != NATS_OK) break;
    std::fwrite(natsMsg_GetData(msg), 1, natsMsg_GetDataLength(msg), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    natsMsg_Destroy(msg);
  }
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(nc);
  return s == NATS_TIMEOUT ? 0 : 1;
}
