// Session start and task-number agreement (see remote_session.h).
#include "extdata/remote_session.h"

#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "channels/channel_layer.h"
#include "channels/channel_open.h"
#include "channels/os_file.h"
#include "channels/os_file_host.h"
#include "extdata/extdata_services.h"
#include "extdata/remote_boxes.h"
#include "extdata/remote_messages.h"
#include "extdata/remote_request.h"
#include "extdata/server_map.h"
#include "startup/device_table.h"
#include "startup/prm_options.h"
#include "startup/task_id.h"
#include "startup/task_slot.h"

using namespace remote;

namespace {

uint32_t s_key_tables[kServerSlotCount][kScramblerKeyWords];
uint8_t s_asked_info[kServerSlotCount];

// The local host's slot has index -1. This test must come before slot_index is used to index a
// table or find a device.
bool is_pseudo(const ServerSlot* s) { return s->slot_index < 0; }

DeviceRecord* device_of(const ServerSlot* s) { return find_disk_device(s->slot_index); }

// Marks the server's disk as not connected. The final loop of the session start skips such a
// device, so no session is opened on it.
void mark_unusable(const ServerSlot* s) {
  if (DeviceRecord* d = device_of(s)) d->not_connected = 1;
}

std::string local_host_name() {
  char name[81] = {};
  if (gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

std::string user_name() {
  const passwd* pw = getpwuid(geteuid());
  std::string name = pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : "";
  if (name.empty()) name = "UNKNOWN";
  if (name.size() > kHelloUserMax) name.resize(kHelloUserMax);
  return name;
}

// The body begins at the first item, so each offset is reduced by kOffItems. A long host name is
// cut to leave a zero behind it. The builder copies the body into the request buffer, so a local
// array suffices, but the arguments are cleared before it goes out of scope. The outcome is
// discarded: a failed greeting does not stop the start.
void send_hello() {
  uint8_t body[kHelloSize - kOffItems] = {};
  std::memcpy(body + (kHelloVersionAt - kOffItems), kClientVersion, sizeof kClientVersion);
  body[kHelloSystemAt - kOffItems] = 'W';
  const std::string host = local_host_name();
  std::memcpy(body + (kHelloHostAt - kOffItems), host.data(), std::min(host.size(), kHelloHostField - 1));
  const std::string user = user_name();
  std::memcpy(body + (kHelloUserAt - kOffItems), user.data(), user.size());
  g_server_request.data = body;
  g_server_request.data_length = sizeof body;
  remote_request(nullptr, kReqHello);
  g_io_status = 0;
  clear_server_request();
}

void show_code_box(int box, const ServerSlot* s) {
  char error_text[16];
  char os_text[16];
  format_status_codes(error_text, os_text);
  remote_error_box(box, s->host, error_text, os_text);
}

// Request 64 to the current device's server: WAITLOCK and the switches.
void send_prm_settings() {
  uint8_t switches[remote::kPrmSwitchCount];
  // The switches are reduced to 0 or 1, whatever nonzero value is stored locally.
  for (size_t i = 0; i < remote::kPrmSwitchCount; ++i) switches[i] = g_prm_switches[i] != 0 ? 1 : 0;
  g_server_request.value = g_prm_waitlock;
  g_server_request.data = switches;
  remote_request(nullptr, kReqPrmSettings);
  clear_server_request();
}

// Runs `work` once per connection with a device of it current.
template <typename Work>
void for_each_connection(Work work) {
  DeviceRecord* const saved = g_cur_device;
  std::vector<int> done;
  for (ServerSlot& s : g_server_slots) {
    if (s.socket == kNoSocket || std::find(done.begin(), done.end(), s.socket) != done.end()) continue;
    done.push_back(s.socket);
    g_cur_device = find_disk_device(s.slot_index);
    if (g_cur_device != nullptr) work();
  }
  g_cur_device = saved;
}

}  // namespace

// Failures while passing on the settings must not show up in the statement in progress, so the
// status word is put back.
void remote_prm_changed() {
  const uint32_t saved = g_io_status;
  for_each_connection(send_prm_settings);
  g_io_status = saved;
}

// Both buffers must have room for 16 bytes, although only the first 4 are cleared beforehand.
void format_status_codes(char* error_text, char* os_error_text) {
  std::memset(error_text, 0, 4);
  std::memset(os_error_text, 0, 4);
  std::snprintf(error_text, 16, "%d", static_cast<int>(status_to_error(g_io_status)));
  std::snprintf(os_error_text, 16, "%d", static_cast<int>(g_os_error));
}

// The addresses are brought into host order first, so the ranking is the same on machines of
// either byte order. Comparing instead of subtracting avoids a wrong sign when the unsigned values
// lie far apart.
int compare_server_address(const ServerSlot* a, const ServerSlot* b) {
  const uint32_t x = ntohl(a->address);
  const uint32_t y = ntohl(b->address);
  return x < y ? -1 : x > y ? 1 : 0;
}

// Returns the number the server answers, which may differ from the proposal, or one of the
// kTaskAnswer codes. The local slot claims a number directly instead of sending anything. For a
// server it leaves g_cur_device on that server's disk, and callers have to restore it.
int32_t request_server_task_id(ServerSlot* p, bool send_session_info, int32_t proposed) {
  if (is_pseudo(p)) return claim_task_slot(proposed);
  g_cur_device = device_of(p);
  if (g_cur_device == nullptr) return kTaskAnswerFailed;
  if (remote_request(nullptr, kReqServerCheck) == 0) {
    const uint8_t* body = g_server_request_data;
    const uint32_t n = g_remote_result_length;
    if (n >= sizeof kRejectedMark - 1 && std::memcmp(body, kRejectedMark, sizeof kRejectedMark - 1) == 0) {
      remote_error_box(3, p->host, " (Client Rejected)    ");
      mark_unusable(p);
      return kTaskAnswerRejected;
    }
    // The reply is copied into a zeroed area, so a short one yields level 0 rather than stale
    // bytes. The level decides later whether messages are packed and whether a SECURE session is
    // possible.
    uint8_t check[kServerCheckLevelAt + 1] = {};
    std::memcpy(check, body, std::min<size_t>(n, sizeof check));
    std::memcpy(p->server_identification, check, kServerCheckIdSize);
    std::memcpy(p->server_system, check + kServerCheckSystemAt, 2);
    p->server_level = check[kServerCheckLevelAt];
  }
  send_hello();
  if (send_session_info) {
    if (remote_request(nullptr, kReqSessionInfo) != 0) {
      show_code_box(9, p);
      mark_unusable(p);
      return kTaskAnswerFailed;
    }
    p->scramble_seed = g_remote_session_info[kSessionInfoSeedAt];
  }
  g_server_request.value = static_cast<uint32_t>(proposed);
  const uint32_t status = remote_request(nullptr, kReqTaskNumber);
  clear_server_request();
  if (status != 0) {
    show_code_box(12, p);
    mark_unusable(p);
    return kTaskAnswerFailed;
  }
  return static_cast<int32_t>(g_remote_result_length);
}

int agree_task_id(ServerSlot** list, int count, bool local_is_server) {
  int32_t proposed = 0;
  const bool fixed = g_task_id_arg != nullptr;
  if (fixed) {
    proposed = task_id_to_number(g_task_id);
    if (proposed < 0) {
      show_system_message(std::string("ERROR: Invalid Task ID specified: ") + reinterpret_cast<const char*>(g_task_id),
                          true);
      return 0;
    }
  }
  // The value -2 marks a server not asked yet. It differs from any number that can be proposed, so
  // everyone is asked at least once unless the agreement ends early.
  std::vector<int32_t> result(static_cast<size_t>(count), -2);
  std::memset(s_asked_info, 0, sizeof s_asked_info);
  for (int pass = 0;; ++pass) {
    if (pass >= kMaxAgreementPasses) {
      remote_error_box(14);
      return 0;
    }
    bool new_proposal = false;
    for (int i = 0; i < count; ++i) {
      // Servers that already gave the current proposal are not asked again. Suppose 0 is proposed
      // and A answers 5: the round restarts with 5, A is skipped and B is asked. If B answers 7,
      // then 7 becomes the proposal and A is asked once more. A server that failed is left out
      // from then on.
      if (result[i] == proposed || result[i] == kTaskAnswerFailed) continue;
      ServerSlot* p = list[i];
      // The session information (and with it the seed) is asked on the
      // first ask of a SECURE server, so that every instance gets a seed.
      bool info = false;
      if (!is_pseudo(p) && p->secure_flag && !s_asked_info[p->slot_index]) {
        info = true;
        s_asked_info[p->slot_index] = 1;
      }
      const int32_t r = request_server_task_id(p, info, proposed);
      result[i] = r;
      if (r == kTaskAnswerRejected) return 0;
      // A remote server may fail and be left out, but without a local slot the task cannot start.
      if (r == kTaskAnswerFailed && is_pseudo(p)) return 0;
      if (!fixed && r >= 0 && r != proposed) {
        proposed = r;
        new_proposal = true;
        break;
      }
    }
    if (fixed) {
      // A number given by the user is never replaced by a server's answer, so any server that
      // returned another one ends the start.
      for (int i = 0; i < count; ++i)
        if (result[i] != -2 && result[i] != kTaskAnswerFailed && result[i] != proposed) {
          remote_error_box(14);
          return 0;
        }
      break;
    }
    if (!new_proposal) break;
  }
  if (!local_is_server) return 1;
  // After agreement the usable answers are equal, so the first one that is not negative serves as
  // the task's number.
  for (int i = 0; i < count; ++i)
    if (result[i] >= 0) return set_task_id(result[i]) ? 1 : 0;
  return 0;
}

int remote_session_start() {
  std::vector<ServerSlot*> list;
  for (ServerSlot& s : g_server_slots) {
    if (s.socket == kNoSocket) continue;
    bool known = false;
    // Slots on the same socket belong to one connection, and the task number is negotiated once
    // for it.
    for (const ServerSlot* p : list) known = known || p->socket == s.socket;
    if (!known) list.push_back(&s);
  }
  ServerSlot pseudo;
  pseudo.slot_index = -1;
  bool local_is_server = false;
  if (!list.empty()) {
    const std::string host = local_host_name();
    if (host.empty()) return 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
      remote_error_box(1, host.c_str());
      return 0;
    }
    pseudo.address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    for (const ServerSlot* p : list) local_is_server = local_is_server || p->address == pseudo.address;
  }
  // The local slot is claimed even when this host is one of the servers:
  // the servers keep their sessions apart, but two tasks started in one
  // directory are kept apart only by the byte each holds in "TERMINAL".
  list.push_back(&pseudo);
  // The stable sort keeps the local slot, added last, behind a server with the same address, so
  // the server is asked before the local number is claimed.
  std::stable_sort(list.begin(), list.end(),
                   [](const ServerSlot* a, const ServerSlot* b) { return compare_server_address(a, b) < 0; });
  DeviceRecord* const saved_device = g_cur_device;
  if (!agree_task_id(list.data(), static_cast<int>(list.size()), local_is_server)) {
    g_cur_device = saved_device;
    return 0;
  }
  int code = 0;
  for (ServerSlot* p : list) {
    if (is_pseudo(p)) continue;
    g_cur_device = device_of(p);
    if (g_cur_device == nullptr || g_cur_device->not_connected) continue;
    if (p->secure_flag) {
      // Scrambling needs a server of level 2 or more and a nonzero seed; without both, the start
      // fails rather than continuing unscrambled.
      if (p->server_level < 2 || p->scramble_seed == 0) {
        code = 3;
        break;
      }
      build_scrambler_keys(s_key_tables[p->slot_index], p->scramble_seed);
      // From here on remote_request scrambles what it sends through this slot. The session start
      // that follows is therefore already scrambled, while the negotiation before it used plain
      // messages.
      p->key_table = s_key_tables[p->slot_index];
    }
    remote_request(nullptr, kReqSessionStart);
    send_prm_settings();
  }
  g_cur_device = saved_device;
  g_failed_hosts.clear();
  if (code != 0) {
    show_server_map_error(code);
    return 0;
  }
  g_remote_report_lost = 1;
  return 1;
}

void remote_session_end() {
  // The end request needs an open socket, so it goes to every connection that has a device before
  // all of them are closed.
  for_each_connection([] { remote_request(nullptr, kReqTaskEnd); });
  g_cur_device = nullptr;
  remote_close_all(nullptr);
}

int remote_reconnect(DeviceRecord* device) {
  ServerSlot* slot = remote_slot_of(device);
  if (slot == nullptr) return 0;
  // A full copy is taken before closing, since the slot is reused for the new connection while the
  // old session's data is still needed.
  const ServerSlot kept = *slot;
  remote_close_all(device);
  // The host may be tried again: it was reachable for this session.
  g_failed_hosts.erase(std::remove(g_failed_hosts.begin(), g_failed_hosts.end(), std::string(kept.host)),
                       g_failed_hosts.end());
  if (remote_connect(device) == 0) {
    device->not_connected = 1;
    return 0;
  }
  // Only the new socket and the sharing link survive from the new connection. Level, seed and key
  // table come back from the copy because the server check is not repeated, and the reconnect
  // request must already be packed and scrambled as before.
  const int sock = slot->socket;
  const int32_t link = slot->shared_link;
  *slot = kept;
  slot->socket = sock;
  slot->timed_socket = kNoSocket;
  slot->shared_link = link;
  device->not_connected = 0;
  DeviceRecord* const saved = g_cur_device;
  g_cur_device = device;
  // The old session value tells the server which session to resume. Its answer replaces the value,
  // so a later reconnect uses the newest one.
  g_server_request.value = kept.session_value;
  const uint32_t status = remote_request(nullptr, kReqReconnect);
  clear_server_request();
  g_cur_device = saved;
  if (status != 0) return 0;
  slot->session_value = g_remote_result_length;
  return 1;
}

// Does nothing for a device that is not remote. Both the current device and the status word are
// restored, so a failed release does not alter the result the caller is already holding.
void remote_release_transaction_locks(uint16_t channel, DeviceRecord* device) {
  if (!device_is_remote(device)) return;
  DeviceRecord* const saved = g_cur_device;
  const uint32_t status = g_io_status;
  g_cur_device = device;
  g_server_request.value = channel;
  remote_request(nullptr, kReqReleaseLocks);
  clear_server_request();
  g_cur_device = saved;
  g_io_status = status;
}
