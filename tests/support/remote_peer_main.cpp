// The test peer on its own, for the benchmark: `remote_peer [--port N]
// [--root DIR] [--level L] [--seed S] [--system C] [--log 0|1]` prints the
// port it listens on and serves until standard input closes or
// SIGTERM/SIGINT comes. It keeps no log of the messages unless --log 1.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/remote_peer.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int usage() {
  std::fprintf(stderr, "usage: remote_peer [--port N] [--root DIR] [--level L] [--seed S] [--system C] [--log 0|1]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  remote_peer::Options o;
  o.keep_log = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    if (a == "--port") o.port = static_cast<uint16_t>(std::atoi(v));
    else if (a == "--root") o.root = v;
    else if (a == "--level") o.level = static_cast<uint8_t>(std::atoi(v));
    else if (a == "--seed") o.seed = static_cast<uint8_t>(std::atoi(v));
    else if (a == "--system") o.system = v[0];
    else if (a == "--log") o.keep_log = std::atoi(v) != 0;
    else return usage();
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  remote_peer::Peer peer(o);
  std::printf("%u\n", static_cast<unsigned>(peer.port()));
  std::fflush(stdout);
  while (!g_stop) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) {
      char b[256];
      if (::read(STDIN_FILENO, b, sizeof b) <= 0) break;
    }
  }
  peer.stop();
  return 0;
}
