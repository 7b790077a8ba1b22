/*
 * Sends engine text to channel 0 and reads single-key answers. Text, integers, cursor addresses
 * and error lines all pass through console_write_bytes, which selects the channel, packs the bytes
 * into length-prefixed records in the shared I/O buffer and issues one write request per record.
 * console_read_key selects nothing: it reads from whichever channel is current, so its caller must
 * choose the channel first.
 */
#include "engine/console_output.h"

#include <cstring>
#include <string>

#include "channels/channel_layer.h"
#include "engine/big_endian.h"
#include "engine/error_messages.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "startup/device_table.h"
#include "terminals/host_console.h"
#include "terminals/terminal_model.h"
#include "terminals/terminal_transport.h"

uint8_t g_console_output = 0;

namespace {

constexpr uint32_t kStartupBufferBytes = 40000;

// The destructor clears the flag on each way out of console_write_bytes.
class ConsoleOutputMark {
 public:
  ConsoleOutputMark() { g_console_output = 1; }
  ~ConsoleOutputMark() { g_console_output = 0; }
};

// Raises the error of a failed request; false when the raise was deferred.
bool request_succeeded() {
  if ((g_io_status & kStatusFailed) == 0) return true;
  raise_error(kErrUnexpectedOs);
  return false;
}

}  // namespace

uint32_t console_line_width() {
  ConsoleChannel channel;
  if (!channel.ok()) return 0;
  DeviceRecord* device = g_cur_channel.device;
  if (device == nullptr || device->device_class != kClassTerminal) return 0;
  return terminal_state(device).columns;
}

void console_write_bytes(const uint8_t* bytes, size_t n) {
  ConsoleChannel channel;
  // raise_error can come back when the raise is deferred, hence the return after it.
  if (!channel.ok()) {
    raise_error(channel.error());
    return;
  }
  if (g_io_buffer_size < 8 && grow_io_buffer(kStartupBufferBytes) != 0) {
    raise_error(kErrRecordTooLarge);
    return;
  }
  ConsoleOutputMark mark;
  const uint32_t key = g_cur_channel.key_length;
  // A record is the key, a 2-byte length and the data, with one more byte left free; the
  // comparison keeps the unsigned subtraction from wrapping. With a 40000-byte buffer and no key,
  // 100000 bytes go out as 39997, 39997 and 20006.
  size_t piece_max = g_io_buffer_size > key + 3 ? g_io_buffer_size - key - 3 : 0;
  if (piece_max > 65535) piece_max = 65535;  // the record length is 16 bits
  if (piece_max == 0) {
    raise_error(kErrRecordTooLarge);
    return;
  }
  while (n > 0) {
    const size_t piece = n < piece_max ? n : piece_max;
    put_le16(g_io_buffer + key, static_cast<uint16_t>(piece));
    std::memcpy(g_io_buffer + key + 2, bytes, piece);
    g_io_op = kOpWrite;
    g_io_status = 0;
    issue_channel_request();
    if (!request_succeeded()) return;
    bytes += piece;
    n -= piece;
  }
}

void console_write_text(const char* text) {
  console_write_bytes(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
}

void console_write_integer(int32_t n) {
  char digits[12];
  int i = sizeof digits;
  digits[--i] = '\0';
  // 64 bits let -2147483648 be negated; with its sign and ending zero it fills the 12 characters
  // exactly.
  int64_t v = n;
  const bool negative = v < 0;
  if (negative) v = -v;
  do {
    digits[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (negative) digits[--i] = '-';
  console_write_text(digits + i);
}

void console_position_cursor(uint8_t column, uint8_t row) {
  const uint8_t sequence[4] = {0x1B, 2, column, row};
  console_write_bytes(sequence, sizeof sequence);
}

int console_read_key() {
  g_io_op = kOpRead;
  g_io_status = 0;
  issue_channel_request();
  if (g_io_status & kStatusFailed) return -1;
  const uint8_t* record = g_io_buffer + g_cur_channel.key_length;
  // An answer is laid out like a written record: key, 2-byte length, data.
  const uint16_t n = load_le16(record);
  if (n == 0) return 0;
  if (n > 1) return -1;
  return static_cast<int8_t>(record[2]);
}

// 123456 gives 23456; no ending zero is written.
void format_five_digits(uint32_t value, uint8_t* destination) {
  for (int i = 4; i >= 0; --i) {
    destination[i] = static_cast<uint8_t>('0' + value % 10);
    value /= 10;
  }
}

bool g_console_error_shown = false;

int normal_end_status() { return g_console_error_shown && !host_console_interactive() ? 1 : 0; }

void console_write_error_line(int32_t number) {
  // Set before the output, so it holds even if a write below fails.
  g_console_error_shown = true;
  console_write_text("\033LF!ERROR=");
  console_write_integer(number);
  if (const char* message = find_error_message(number)) {
    std::string part = "  (";
    part += message;
    part += ")";
    console_write_text(part.c_str());
  }
  console_write_text("\033LF");
}

void pump_messages() {
  if (host_console_take_escape()) press_escape_key();
}
