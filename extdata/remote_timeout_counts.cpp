/*
 * Builds the time-out report by walking the server map and, for each entry, adding up the counters
 * of the connection slots that reach its host. It only reads the map and the slots, which the
 * transport updates while it waits for replies. Slots are compared by host text first and by
 * address second, so a name lookup happens only when the text differs.
 */
#include "extdata/remote_timeout_counts.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include "extdata/server_map.h"
#include "extdata/server_slots.h"

namespace {

// The IPv4 address a map entry's host names, looked up without a box (the
// report shows what it can); 0 when it names none.
uint32_t quiet_address(const std::string& host) {
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) return a.s_addr;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return 0;
  const uint32_t address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return address;
}

}  // namespace

std::vector<ServerTimeoutCounts> remote_timeout_counts() {
  std::vector<ServerTimeoutCounts> out;
  for (int e = 0; e < g_server_map_count && e < static_cast<int>(g_server_map.size()); ++e) {
    const ServerMapEntry& entry = g_server_map[e];
    ServerTimeoutCounts counts;
    counts.name = entry.name;
    counts.host = entry.host;
    counts.secure = entry.secure_flag != 0;
    bool matched = false;
    bool looked_up = false;
    uint32_t address = 0;
    for (const ServerSlot& s : g_server_slots) {
      if (s.host[0] == 0) continue;  // a slot no device resolved
      bool same = entry.host == s.host;
      if (!same && !entry.host.empty()) {
        // The lookup may block, so it is made at most once per entry, even when it fails and
        // leaves 0.
        if (!looked_up) {
          address = quiet_address(entry.host);
          looked_up = true;
        }
        same = address != 0 && address == s.address;
      }
      if (!same) continue;
      matched = true;
      // The transport numbers its requests from 1, so histogram[1] goes to level[0] and
      // histogram[10] to level[9].
      for (int i = 0; i < kTimeoutLevels; ++i) counts.level[i] += s.resync_histogram[i + 1];
      counts.total += s.resync_count;
    }
    if (matched) out.push_back(std::move(counts));
  }
  return out;
}
