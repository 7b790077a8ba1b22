/*
 * Puts short start-up messages on the terminal. write_console_message switches to the console
 * channel, has build_console_message lay out the record in the I/O buffer behind the channel's
 * key, issues the write and switches back. The channel must be selected before the build, because
 * the key length that places the record is the current channel's.
 */
#include "startup/console_message.h"

#include <cstring>

#include "channels/channel_layer.h"
#include "engine/big_endian.h"
#include "engine/errors.h"

namespace {

struct MessageBuilder {
  uint8_t* at;
  uint32_t room;
  uint32_t length = 0;
  void add(const uint8_t* bytes, uint32_t n) {
    if (bytes == nullptr) return;
    // length never exceeds room, so the subtraction cannot wrap; a piece that is too long is cut.
    if (n > room - length) n = room - length;
    std::memcpy(at + length, bytes, n);
    length += n;
  }
  void add(const char* text) {
    if (text != nullptr) add(reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(std::strlen(text)));
  }
};

}  // namespace

uint32_t build_console_message(const char* text, const uint8_t* second, uint32_t second_length, const char* third,
                               const uint8_t* fourth, uint32_t fourth_length) {
  const uint64_t key = g_cur_channel.key_length;
  if (g_io_buffer == nullptr || key + 3 > g_io_buffer_size) return 0;
  uint64_t room = g_io_buffer_size - key - 3;
  if (room > 65535) room = 65535;
  uint8_t* record = g_io_buffer + key;
  // The line feed and the bell always end the message; the text is cut
  // first when it would not leave room for them.
  constexpr uint32_t kEnd = 6;
  if (room < kEnd) return 0;
  MessageBuilder b{record + 2, static_cast<uint32_t>(room - kEnd)};
  b.add(text);
  b.add(second, second_length);
  b.add(third);
  b.add(fourth, fourth_length);
  // The six bytes held back are released only now: with a buffer of 100 and a key of 10, room is
  // 87, the pieces get at most 81 and the ending fits.
  b.room += kEnd;
  b.add("\033LF\033RB");
  put_le16(record, static_cast<uint16_t>(b.length));
  return b.length;
}

void write_console_message(const char* text, const uint8_t* second, uint32_t second_length, const char* third,
                           const uint8_t* fourth, uint32_t fourth_length) {
  const int32_t previous = select_channel(kConsoleChannel);
  if (g_call_failed) return;  // no terminal to tell
  if (build_console_message(text, second, second_length, third, fourth, fourth_length) != 0) {
    g_io_op = kOpWrite;
    g_io_status = 0;
    issue_channel_request();
  }
  select_channel(static_cast<uint32_t>(previous));
}
