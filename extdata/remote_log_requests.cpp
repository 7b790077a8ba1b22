/*
 * Turns the journal layer's log operations into requests to the file server holding the log. Each
 * operation goes through log_request, which fills the shared request globals, sends one request
 * and puts back the caller's device and status. Results come back in globals as well, so end and
 * read pick them up straight after the request, before another can replace them.
 */
#include "extdata/remote_log_requests.h"

#include <cstring>

#include "channels/journal.h"
#include "extdata/remote_request.h"
#include "extdata/remote_session.h"
#include "startup/device_table.h"

using namespace remote;

namespace {

// One request to the log's server; the caller's device and status stay.
// The arguments are set by `prepare`.
template <typename Prepare>
bool log_request(const LogContext& log, uint16_t code, Prepare prepare) {
  // Leaves before any global is touched, so a log on a local device simply reports failure.
  if (!device_is_remote(log.remote_device)) return false;
  DeviceRecord* const saved = g_cur_device;
  const uint32_t status = g_io_status;
  g_cur_device = log.remote_device;
  g_server_request.channel = log.remote_channel;
  prepare();
  const bool ok = remote_request(nullptr, code) == 0;
  clear_server_request();
  g_cur_device = saved;
  g_io_status = status;
  return ok;
}

bool lock(const LogContext& log, bool on) {
  return log_request(log, on ? kReqJournalWrite1 : kReqJournalWrite2, [] {});
}

bool end(const LogContext& log, uint64_t* at) {
  if (!log_request(log, kReqJournalAppend, [] {})) return false;
  *at = g_remote_journal_value;
  return true;
}

bool write(const LogContext& log, uint64_t at, const uint8_t* bytes, uint32_t count) {
  // The 64-bit offset travels as two halves: 0x100000010 gives value 0x10 and value2 1.
  return log_request(log, kReqLogWriteBlock, [&] {
    g_server_request.value = static_cast<uint32_t>(at);
    g_server_request.value2 = static_cast<uint32_t>(at >> 32);
    g_server_request.data = bytes;
    g_server_request.data_length = count;
  });
}

// A block longer than one reply holds (a whole log read back for its
// recovery) is asked for in pieces.
constexpr uint32_t kReadPiece = 32768;

// 70000 bytes take three requests of 32768, 32768 and 4464. A failure midway leaves the earlier
// pieces in the caller's buffer; a count of zero succeeds without a request.
bool read(const LogContext& log, uint64_t at, uint8_t* bytes, uint32_t count) {
  while (count > 0) {
    const uint32_t n = count < kReadPiece ? count : kReadPiece;
    const bool ok = log_request(log, kReqLogReadBlock, [&] {
      g_server_request.value = static_cast<uint32_t>(at);
      g_server_request.value2 = static_cast<uint32_t>(at >> 32);
      g_server_request.data_length = n;
    });
    // A short block is no block of the log.
    if (!ok || g_server_request_data == nullptr || g_remote_result_length != n) return false;
    std::memcpy(bytes, g_server_request_data, n);
    bytes += n;
    at += n;
    count -= n;
  }
  return true;
}

bool cut(const LogContext& log, uint64_t at) {
  // The request carries 32 bits here; a larger offset would be truncated and cut the log at a much
  // earlier point.
  if (at > UINT32_MAX) return false;
  return log_request(log, kReqLogCutBack, [&] { g_server_request.value = static_cast<uint32_t>(at); });
}

void state(const LogContext& log, uint8_t bits) {
  log_request(log, kReqJournalState, [&] { g_server_request.value = bits; });
}

}  // namespace

void install_remote_log_requests() {
  // The initialisers are positional, so their order must follow the members of RemoteLogRequests.
  g_remote_log_requests = RemoteLogRequests{lock, end, write, read, cut, state};
  g_remote_transaction_locks_hook = remote_release_transaction_locks;
}
