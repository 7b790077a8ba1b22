// The reply-wait time-outs of the remote file servers by server-map entry,
// for DUMPIPLDEVS "STATS=Y": each connection slot counts how often a reply
// wait reached its i-th resynchronisation request (its time-out level)
// and how many it sent in all; an entry's counts are those of every slot
// whose host is the entry's (by its text, or by the address it names).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

constexpr int kTimeoutLevels = 10;

struct ServerTimeoutCounts {
  std::string name;  // the entry's server name
  std::string host;
  uint32_t level[kTimeoutLevels] = {};  // levels 1 to 10
  uint32_t total = 0;
  bool secure = false;
};

// The server-map entries some slot's counts matched, in map order; empty
// when none did (no map, or no server reached).
std::vector<ServerTimeoutCounts> remote_timeout_counts();
