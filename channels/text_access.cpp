// TEXT channels: a plain byte file read as lines or blocks and written as
// the bytes the I/O statement built (lines ended by CR LF), with no header.
#include "channels/text_access.h"

#include <cstring>

#include "channels/byte_locks.h"
#include "channels/channel_layer.h"
#include "channels/io_status.h"
#include "channels/native_access.h"
#include "channels/os_file.h"
#include "engine/big_endian.h"
#include "engine/main_loop.h"
#include "startup/device_table.h"

namespace {

constexpr uint32_t kDefaultTextSize = 65000;
constexpr uint32_t kPiece = 512;
constexpr uint8_t kCR = 13;
constexpr uint8_t kLF = 10;
constexpr uint8_t kByteMode = 'B';

// The statement's SIZ= first, then the one the channel was opened with.
uint32_t record_size() {
  const uint32_t n = g_opt_siz != 0 ? g_opt_siz : g_cur_channel.record_length;
  return n != 0 && n <= kDefaultTextSize ? n : kDefaultTextSize;
}

// Reads up to count bytes at position; the count read, or -1 (status set).
int64_t read_piece(uint64_t position, uint8_t* out, uint32_t count) { return read_at(position, out, count); }

void text_read_line() {
  ChannelBlock& ch = g_cur_channel;
  const bool byte_mode = g_cur_fdt->open_mode == kByteMode;
  const uint32_t n = record_size();
  if (grow_io_buffer(n + 514 + 2) != 0) {
    g_io_status |= kStatusFailed | kStatusRecordTooLarge;
    return;
  }
  uint8_t* out = g_io_buffer + 2;
  const uint8_t sep = ch.separator;
  uint32_t kept = 0;
  uint64_t taken = 0;
  uint8_t piece[kPiece + 1];
  const uint32_t want = byte_mode ? 1 : kPiece;
  for (;;) {
    const int64_t got = read_piece(ch.position + taken, piece, want);
    if (got < 0) return;
    if (got == 0) {
      if (kept == 0 || !byte_mode) {
        g_io_status |= kStatusFailEndOfFile;
        return;
      }
      out[kept++] = sep;
      break;
    }
    // Of a full piece the last byte is looked at again with the next one,
    // so that a CR LF pair split between pieces is seen whole.
    const uint32_t scan = (!byte_mode && got == kPiece) ? kPiece - 1 : static_cast<uint32_t>(got);
    uint32_t i = 0;
    bool ended = false;
    for (; i < scan && kept < n; ++i) {
      const uint8_t c = piece[i];
      if (c != kCR && c != kLF && c != sep) {
        out[kept++] = c;
        continue;
      }
      ended = true;
      uint8_t next = 0;
      bool have_next = false;
      if (i + 1 < static_cast<uint32_t>(got)) {
        next = piece[i + 1];
        have_next = true;
      } else if (c != sep && !byte_mode) {
        // Byte mode serves devices, where looking ahead would wait.
        const int64_t more = read_piece(ch.position + taken + i + 1, &next, 1);
        if (more < 0) return;
        have_next = more == 1;
      }
      const bool pair = have_next && ((c == kCR && next == kLF) || (c == kLF && next == kCR));
      out[kept++] = sep;
      if (pair) {
        out[kept++] = sep;
        ++i;
      }
      ++i;
      break;
    }
    taken += i;
    if (ended) break;
    if (kept >= n) {
      // A line longer than the record size comes in pieces of that size.
      out[kept++] = sep;
      break;
    }
  }
  put_le16(g_io_buffer, static_cast<uint16_t>(kept));
  ch.position += taken;
  ch.byte_position = ch.position;
}

void text_read_block() {
  ChannelBlock& ch = g_cur_channel;
  const uint32_t n = record_size();
  if (grow_io_buffer(n + 2) != 0) {
    g_io_status |= kStatusFailed | kStatusRecordTooLarge;
    return;
  }
  const int64_t got = read_piece(ch.position, g_io_buffer + 2, n);
  if (got < 0) return;
  if (got == 0) {
    g_io_status |= kStatusFailEndOfFile;
    return;
  }
  put_le16(g_io_buffer, static_cast<uint16_t>(got));
  ch.position += static_cast<uint64_t>(got);
  ch.byte_position = ch.position;
}

void text_write() {
  ChannelBlock& ch = g_cur_channel;
  FileDescriptor& fdt = *g_cur_fdt;
  if (g_io_buffer == nullptr || g_io_buffer_size < 2) {
    g_io_status |= kStatusFailed | kStatusInvalidParameter;
    return;
  }
  const uint32_t count = load_le16(g_io_buffer);
  if (count + 2ULL > g_io_buffer_size) {
    g_io_status |= kStatusFailed | kStatusInvalidParameter;
    return;
  }
  uint64_t at = ch.position;
  if (g_opt_append) {
    const int64_t size = file_size(fdt);
    if (size < 0) return;
    at = static_cast<uint64_t>(size);
  }
  if (count != 0 && write_at(at, g_io_buffer + 2, count) == 0) return;
  ch.position = at + count;
  ch.byte_position = ch.position;
}

void text_read_raw() {
  ChannelBlock& ch = g_cur_channel;
  if (g_transfer_area == nullptr && g_transfer_size != 0) {
    g_io_status |= kStatusFailed | kStatusInvalidParameter;
    return;
  }
  const int64_t got = g_transfer_size == 0 ? 0 : read_piece(ch.position, g_transfer_area, g_transfer_size);
  if (got < 0) return;
  if (static_cast<uint64_t>(got) < g_transfer_size) g_io_status |= kStatusFailEndOfFile;
  g_transfer_size = static_cast<uint32_t>(got);
}

// A descriptor of another file type that a channel reads as text is closed
// through its own routine.
void close_through_own_routine() {
  native_access();
  g_cur_channel.file_type = kTypeText;
}

}  // namespace

void text_access() {
  DeviceRecord* device = g_cur_device;
  if (device != nullptr && device->device_class == kClassRemoteServer && device->driver != nullptr &&
      device->driver != text_access) {
    device->driver();
    return;
  }
  g_io_status = 0;
  FileDescriptor* fdt = g_cur_fdt;
  if (fdt == nullptr) {
    g_io_status = kStatusFailOs;
    return;
  }
  ChannelBlock& ch = g_cur_channel;
  switch (g_io_op) {
    case kOpClose:
      if (fdt->file_type == kTypeText)
        close_os_file(*fdt);
      else
        close_through_own_routine();
      return;
    case kOpWrite:
      text_write();
      return;
    case kOpRead:
      text_read_line();
      return;
    case kOpReadRecord:
      text_read_block();
      return;
    case kOpCreate:
      if (!native_open(*fdt, 3)) g_io_status |= kStatusFailed;
      return;
    case kOpErase:
      delete_fdt_file(*fdt);
      return;
    case kOpTransferRead:
      text_read_raw();
      return;
    case kOpReopen:
      ch.position = 0;
      ch.walk_limit = 0;
      ch.byte_position = 0;
      ch.raw_records = 1;
      ch.record_length = g_opt_siz;
      ch.key_length = 0;
      return;
    case kOpLock:
      set_file_lock(*fdt, 1);
      return;
    case kOpUnlock:
      set_file_lock(*fdt, 2);
      return;
    case kOpRecordIndex:
      return;
    case kOpCloseKeep:
      if (fdt->reopen_marker != 36) return;
      if (fdt->file_type == kTypeText) {
        release_file_locks(*fdt);
      } else {
        close_through_own_routine();
      }
      return;
    case kOpAddsort:
    case kOpRemsort:
      g_io_status = kStatusFailed | kStatusInvalidParameter;
      return;
    default:
      g_io_status = kStatusFailOs;
      return;
  }
}
