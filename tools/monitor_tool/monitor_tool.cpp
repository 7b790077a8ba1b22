// monitor_tool PID [capacity=N] [ring=N] [mode=OCTAL] [size=N] [keys=HEX]
//              [command=DD] [seconds=S] [take=0|1] [hex=0|1]
// Creates the monitor block for the task PID, injects the keys (hex bytes),
// and for S seconds (default 10) takes the task's output chunks, printing
// each as "type length: bytes" (with hex=1 the bytes in hex, as window
// snapshots need); the command digits are written once the task first
// waits for keys. The block is removed at the end.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/monitor_tool/monitor_peer.h"

namespace {

std::string from_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string to_hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: monitor_tool PID [capacity=N] [ring=N] [mode=OCTAL] [size=N] [keys=HEX] "
                         "[command=DD] [seconds=S] [take=0|1] [hex=0|1]\n");
    return 2;
  }
  monitor_peer::Shape shape;
  std::string keys, command;
  int seconds = 10;
  bool take = true;
  bool hex = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    const size_t eq = a.find('=');
    const std::string k = a.substr(0, eq), v = eq == std::string::npos ? "" : a.substr(eq + 1);
    if (k == "capacity") shape.capacity = static_cast<uint16_t>(std::stoul(v));
    else if (k == "ring") shape.ring_size = static_cast<uint16_t>(std::stoul(v));
    else if (k == "mode") shape.mode = static_cast<mode_t>(std::stoul(v, nullptr, 8));
    else if (k == "size") shape.size = std::stoul(v);
    else if (k == "keys") keys = from_hex(v);
    else if (k == "command" && v.size() == 2) command = v;
    else if (k == "seconds") seconds = std::stoi(v);
    else if (k == "take") take = v != "0";
    else if (k == "hex") hex = v == "1";
    else {
      std::fprintf(stderr, "monitor_tool: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  monitor_peer::Peer peer;
  if (!peer.create(std::atoi(argv[1]), shape)) {
    std::perror("monitor_tool: creating the block");
    return 1;
  }
  if (!keys.empty() && !peer.inject(keys)) std::fprintf(stderr, "monitor_tool: the ring is too small\n");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end && !(peer.task_detached())) {
    if (!command.empty() && peer.get(23) == '1') {
      peer.command(command.c_str());
      command.clear();
    }
    monitor_peer::Chunk c;
    if (take && peer.take(&c)) {
      std::printf("%u %zu: %s\n", c.type, c.data.size(), (hex ? to_hex(c.data) : c.data).c_str());
      std::fflush(stdout);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return 0;
}
