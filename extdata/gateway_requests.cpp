// Requests of a gateway device that no channel makes: CTC( (30, a request
// of 4 bytes that still sends 10, no handle) and SET CTC (29, handle 0, the
// u16 value). Layouts in extdata/gateway_protocol.h.
#include <cstring>

#include "channels/channel_layer.h"
#include "engine/big_endian.h"
#include "extdata/gateway_client.h"
#include "extdata/gateway_protocol.h"

using namespace gateway;

namespace {

// Room for the request and the CTC( reply (header and u16).
constexpr uint32_t kCtcRoom = kGwHeaderSize + 2;

bool request_room() { return g_io_buffer_size >= kCtcRoom || grow_io_buffer(kCtcRoom) == 0; }

}  // namespace

int gateway_get_ctc(uint16_t* value) {
  if (!request_room()) {
    g_io_status = kStatusFailed;
    return 0;
  }
  std::memset(g_io_buffer, 0, kGwMinimumSend);
  put_be16(g_io_buffer, 4);
  put_be16(g_io_buffer + 2, kGwGetCtc);
  if (!gateway_transact()) return 0;
  if (load_be16(g_io_buffer) < kGwHeaderSize + 2) {
    g_io_status = kStatusFailed;
    return 0;
  }
  *value = load_be16(g_io_buffer + kGwHeaderSize);
  return 1;
}

int gateway_set_ctc(uint16_t value) {
  if (!request_room()) {
    g_io_status = kStatusFailed;
    return 0;
  }
  std::memset(g_io_buffer, 0, kGwMinimumSend);
  put_be16(g_io_buffer, kGwRequestHeaderSize + 2);
  put_be16(g_io_buffer + 2, kGwSetCtc);
  put_be16(g_io_buffer + kGwRequestHeaderSize, value);
  return gateway_transact();
}
