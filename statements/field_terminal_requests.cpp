// The terminal requests the field editor makes: cursor addressing, the bell,
// the cursor on and off, the insert-mode marker and text, each one write
// (operation 3) of a record on the current channel.
#include <cstring>

#include "channels/channel_layer.h"
#include "engine/big_endian.h"
#include "engine/errors.h"
#include "statements/finput.h"
#include "statements/stmt_io.h"
#include "statements/stmt_window.h"

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr int kMarkerColumn = 78;

bool write_record(const uint8_t* bytes, uint32_t length) {
  uint8_t* rec = g_io_buffer + g_cur_channel.key_length;
  if (static_cast<uint64_t>(g_cur_channel.key_length) + 2 + length > g_io_buffer_size) {
    if (grow_io_buffer(g_cur_channel.key_length + 2 + length) != 0) return false;
    rec = g_io_buffer + g_cur_channel.key_length;
  }
  put_le16(rec, static_cast<uint16_t>(length));
  std::memcpy(rec + 2, bytes, length);
  g_io_op = kOpWrite;
  io_issue_request();
  return (g_io_status & kStatusFailed) == 0;
}

}  // namespace

bool send_field_text(const uint8_t* bytes, uint32_t length) { return write_record(bytes, length); }

bool send_cursor_position(int row, int column) {
  // A coordinate above 254 takes 0xFF and two bytes.
  uint8_t seq[8] = {kEsc, 0x02};
  uint32_t n = 2;
  for (const int v : {column, row}) {
    if (v <= 254) {
      seq[n++] = static_cast<uint8_t>(v);
    } else {
      seq[n++] = 0xFF;
      seq[n++] = static_cast<uint8_t>(v >> 8);
      seq[n++] = static_cast<uint8_t>(v);
    }
  }
  return write_record(seq, n);
}

bool send_bell() {
  static const uint8_t seq[] = {kEsc, 'R', 'B'};
  return write_record(seq, sizeof seq);
}

bool send_cursor_on_off(bool on) {
  const uint8_t seq[] = {kEsc, 'C', static_cast<uint8_t>(on ? 'N' : 'O')};
  return write_record(seq, sizeof seq);
}

bool send_field_attributes(int attribute, int colour) {
  // Attributes and colours are window commands; with the window system off
  // they stay suppressed and the terminal keeps its own.
  if (const int32_t e = window_send_attributes(attribute, colour); e != 0) {
    raise_io_error(e);
    return false;
  }
  return true;
}

bool show_insert_marker(bool on) {
  if (active_window_system(g_cur_device) != nullptr) {
    if (const int32_t e = window_show_insert_mode(on); e != 0) {
      raise_io_error(e);
      return false;
    }
    return true;
  }
  if (!send_cursor_position(0, kMarkerColumn)) return false;
  const uint8_t text[2] = {static_cast<uint8_t>(on ? '<' : ' '), static_cast<uint8_t>(on ? '>' : ' ')};
  return write_record(text, 2);
}

void raise_io_error(int32_t code) {
  g_io_status |= kStatusFailed;
  raise_error(code);
}
