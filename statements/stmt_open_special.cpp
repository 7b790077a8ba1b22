// OPEN of the special channels: each gets a temporary device record and
// descriptor of its own, file type 3 and its own access routine, which the
// request gate passes straight through.
#include "statements/stmt_open_special.h"

#include <cstring>

#include "channels/channel_layer.h"
#include "channels/channel_table.h"
#include "channels/native_access.h"
#include "channels/shmem_access.h"
#include "channels/socket_access.h"
#include "channels/temp_channel.h"
#include "engine/error_numbers.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "startup/prm_options.h"

namespace {

constexpr uint32_t kShmemBufferBytes = 512;
constexpr uint32_t kSocketAheadBytes = 1500;
constexpr uint32_t kHighestPort = 65535;

bool all_digits(const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

// Closes what a failed open holds and frees the temporary records.
void let_go(AccessRoutine access) {
  g_io_status = 0;
  g_io_op = kOpClose;
  access();
  free_temp_channel();
  g_io_status = 0;
}

// Sends operation 1 to the routine the temporary record was made for; on
// success the channel takes the statement's separator and is saved.
int32_t finish_special_open(AccessRoutine access) {
  ChannelBlock& ch = g_cur_channel;
  ch.access = access;
  ch.file_type = kTypeText;
  ch.raw_records = 1;
  ch.position = 0;
  g_io_op = kOpOpen;
  g_io_status = 0;
  issue_channel_request();
  if (g_io_status & kStatusFailed) {
    const int32_t err = status_to_error(g_io_status);
    let_go(access);
    return err;
  }
  ch.separator = g_sep_char;
  g_sep_char = g_prm_sep;
  // Without an entry to keep it in (ADD), the connection or view goes again.
  const int32_t saved = channel_table_op(2);
  if (saved != 0) let_go(access);
  return saved;
}

}  // namespace

int32_t open_shmem_channel(const ValueCell& name) {
  if (!name.is_string()) return kErrSyntax;
  const uint32_t len = name.str_length();
  if (len > kShmemNameMax) return kErrStringSize;
  if (const int32_t err = alloc_temp_channel(kShmemBufferBytes, kClassShmemChannel)) return err;
  TempChannel* t = current_temp_channel();
  std::memcpy(t->shm_name, cell_string(name), len);
  t->shm_name_length = static_cast<uint8_t>(len);
  return finish_special_open(shmem_access);
}

int32_t open_socket_channel(const ValueCell& name) {
  if (!name.is_string()) return kErrSyntax;
  const uint8_t* text = cell_string(name);
  const uint32_t len = name.str_length();
  const auto* colon = static_cast<const uint8_t*>(std::memchr(text, ':', len));
  if (colon == nullptr) return kErrSyntax;
  const auto host_len = static_cast<uint32_t>(colon - text);
  if (host_len > kSocketHostMax) return kErrSubstring;
  const uint8_t* port = colon + 1;
  const uint32_t port_len = len - host_len - 1;
  if (!all_digits(port, port_len)) return kErrSyntax;
  uint64_t value = 0;
  for (uint32_t i = 0; i < port_len && value <= kHighestPort; ++i) value = value * 10 + (port[i] - '0');
  if (value > kHighestPort) return kErrOverflow;
  if (const int32_t err = alloc_temp_channel(kSocketAheadBytes, kClassSocketChannel)) return err;
  TempChannel* t = current_temp_channel();
  std::memcpy(t->host, text, host_len);
  t->host_length = static_cast<uint8_t>(host_len);
  t->port = static_cast<uint16_t>(value);
  return finish_special_open(socket_access);
}

int32_t erase_shmem_area(const ValueCell& name) {
  if (name.is_string() && name.str_length() > kShmemNameMax) return kErrStringSize;
  return 0;
}
