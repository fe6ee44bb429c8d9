// pageserve ROOT PORT_FILE
//
// Serves the files under ROOT over HTTP on 127.0.0.1, on a port the system
// picks, and writes that port to PORT_FILE once it accepts connections.
// Runs until it is signalled.
#include <cstdio>
#include <string>

#include <httplib.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ROOT PORT_FILE\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  const std::string port_file = argv[2];

  httplib::Server server;
  if (!server.set_mount_point("/", root)) {
    std::fprintf(stderr, "pageserve: cannot serve %s\n", root.c_str());
    return 1;
  }
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "pageserve: cannot bind a loopback port\n");
    return 1;
  }

  // Written aside and renamed, so a reader never sees a partial number.
  const std::string tmp = port_file + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f || std::fprintf(f, "%d\n", port) < 0 || std::fclose(f) != 0 ||
      std::rename(tmp.c_str(), port_file.c_str()) != 0) {
    std::fprintf(stderr, "pageserve: cannot write %s\n", port_file.c_str());
    return 1;
  }
  return server.listen_after_bind() ? 0 : 1;
}
