#include "terminals/monitor_protocol.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/big_endian.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "platform/host_window.h"
#include "startup/host_time.h"
#include "startup/device_table.h"
#include "startup/monitor_link.h"
#include "startup/prm_options.h"
#include "terminals/terminal_transport.h"
#include "terminals/window_planes.h"
#include "terminals/window_system.h"

uint8_t g_monlink_state = 0;
std::vector<uint8_t> g_injected_bytes;
uint8_t g_monitor_wants_poll = 0;
uint8_t g_escape_requested = 0;

namespace {

constexpr int kClosed = 0x7FFF;

// A window snapshot's header; bytes 4 and 5 take its length.
constexpr std::array<uint8_t, 14> kSnapshotHeader = {0x1B, 0x57, 0x49, 0x01, 0, 0, 0x02, 0x00,
                                                     0x20, 0x00, 0x00, 0x00, 0x00, 0x00};

// The console's window system when the console is a window terminal whose
// windows have been built; null on a plain console.
const WindowSystem* console_window_system() {
  DeviceRecord* console = g_task_terminal;
  if (console == nullptr || console->window_kind != 1) return nullptr;
  const WindowSystem* ws = window_system_of(console);
  return ws->built && ws->bottom_window != nullptr ? ws : nullptr;
}

bool digits_are(const uint8_t* b, char first, char second) {
  return monlink_byte(b, kMonDigits) == first && monlink_byte(b, kMonDigits + 1) == second;
}

void set_digits(uint8_t* b, char first, char second) {
  monlink_set_byte(b, kMonDigits, static_cast<uint8_t>(first));
  monlink_set_byte(b, kMonDigits + 1, static_cast<uint8_t>(second));
}

// Waits until the monitor has taken what was handed over (the counter
// reads 0; a closed block reads 0x7FFF). A monitor that closes or stops
// taking, or an escape the operator gives during the wait, detaches it: the
// task must never hang on it.
template <class Taken>
bool wait_for_monitor(Taken taken) {
  const uint64_t start = host_clock_ms();
  const bool escape_before = g_escape_pending != 0;
  for (;;) {
    if (taken()) return true;
    if (g_monlink_block == nullptr) return false;
    if ((g_escape_pending && !escape_before) || host_clock_ms() - start >= kMonitorWaitLimitMs) {
      monlink_detach();
      return false;
    }
    host_pump_messages();
    ::usleep(1000);
  }
}

}  // namespace

void monlink_detach() {
  if (g_monlink_block != nullptr) {
    monlink_set_byte(g_monlink_block, kMonAttached1, 0);
    monlink_set_byte(g_monlink_block, kMonAttached2, 0);
  }
  monlink_close();
  g_injected_bytes.clear();
  g_monitor_wants_poll = 0;
}

int monlink_check_open() {
  if (g_monlink_block == nullptr) return kClosed;
  if (digits_are(g_monlink_block, '9', '9')) {
    monlink_detach();
    return kClosed;
  }
  return 0;
}

int monlink_chunk_length() {
  return monlink_check_open() == kClosed ? kClosed : monlink_counter(g_monlink_block, kMonChunkLength);
}

int monlink_remaining_length() {
  return monlink_check_open() == kClosed ? kClosed : monlink_counter(g_monlink_block, kMonRemaining);
}

int monlink_send_block(int type, const uint8_t* bytes, size_t length) {
  if (monlink_check_open() == kClosed) return -3;
  if (length == 0) return 0;
  if (monlink_byte(g_monlink_block, kMonOutputAnswer) == '2') return -2;
  // The still-to-take counter is 16-bit: longer text goes as several blocks.
  for (size_t from = 0; from < length;) {
    const uint16_t block_length = static_cast<uint16_t>(std::min<size_t>(length - from, 0xFFFF));
    if (!wait_for_monitor([] { return monlink_remaining_length() == 0; })) return -3;
    uint8_t* b = g_monlink_block;
    monlink_set_counter(b, kMonChunkLength, 0);
    monlink_set_byte(b, kMonBlockType, static_cast<uint8_t>(type));
    monlink_set_counter(b, kMonRemaining, block_length);
    for (size_t done = 0; done < block_length;) {
      // The monitor may change its capacity between chunks: each chunk
      // reads it once and checks it against the mapping.
      const uint16_t capacity = monlink_counter(b, kMonCapacity);
      if (capacity == 0 || kMonChunkData + capacity > g_monlink_size) {
        monlink_detach();
        return -3;
      }
      const uint16_t n = static_cast<uint16_t>(std::min<size_t>(block_length - done, capacity));
      std::memcpy(b + kMonChunkData, bytes + from + done, n);
      monlink_set_counter(b, kMonChunkLength, n);
      if (!wait_for_monitor([] { return monlink_chunk_length() == 0; })) return -3;
      done += n;
    }
    from += block_length;
  }
  return monlink_byte(g_monlink_block, kMonOutputAnswer) == '1' ? -1 : 0;
}

int monlink_find_key_sequence(uint8_t code) {
  const uint8_t* table = task_key_table();
  if (table == nullptr) return 0;
  const int16_t key = static_cast<int8_t>(code);
  const uint8_t* p = table + 2;
  const uint8_t* end = p + load_be16(table);
  while (p < end) {
    const uint8_t len = p[0];
    if (len < 3 || len > end - p) break;
    if (static_cast<int16_t>(load_be16(p + 1)) == key) {
      if (len == 3) return 0;
      g_injected_bytes.assign(p + 3, p + len);
      return 1;
    }
    p += len;
  }
  return 0;
}

int monlink_read_key(int /*reserved*/, uint8_t* out, int flag) {
  if (g_monlink_block == nullptr) return -1;
  if (flag == 0) return 0;
  if (!g_injected_bytes.empty()) {
    *out = g_injected_bytes.front();
    g_injected_bytes.erase(g_injected_bytes.begin());
    return 1;
  }
  if (monlink_check_open() == kClosed) {
    if (g_monlink_state == 1) g_monlink_state = 2;
    return -3;
  }
  uint8_t* b = g_monlink_block;
  const uint16_t n = monlink_counter(b, kMonRingSize);
  const uint16_t w = monlink_counter(b, kMonRingWrite);
  uint16_t r = monlink_counter(b, kMonRingRead);
  if (n == 0 || n > kMonRingMax || w >= n || r >= n) {
    monlink_detach();
    return -3;
  }
  if (r == w) {
    if (monlink_byte(b, kMonWaitingKeys) != '1') return -2;
    // The caller looks at its own input between these short waits.
    delay_hundredths_min1(1);
    return 0;
  }
  const uint8_t key = monlink_byte(b, kMonRing + r);
  r = static_cast<uint16_t>((r + 1) % n);
  if (key != 0) {
    monlink_set_counter(b, kMonRingRead, r);
    *out = key;
    return 1;
  }
  // The code byte has not been written yet: take the pair later.
  if (r == w) return -2;
  const uint8_t code = monlink_byte(b, kMonRing + r);
  monlink_set_counter(b, kMonRingRead, static_cast<uint16_t>((r + 1) % n));
  if (monlink_find_key_sequence(code) == 0) return 0;
  *out = g_injected_bytes.front();
  g_injected_bytes.erase(g_injected_bytes.begin());
  return 1;
}

size_t monlink_pack_window(std::vector<uint8_t>& out, const WindowSystem& ws, const WindowRecord& w) {
  const size_t cells = w.cells();
  const size_t length = kSnapshotHeader.size() + kWindowRecordImageBytes + 3 * cells + w.title.size();
  const size_t from = out.size();
  out.insert(out.end(), kSnapshotHeader.begin(), kSnapshotHeader.end());
  // A window of more than about 21,600 cells does not fit the 16-bit
  // length: it says the most it can, and the record's cell count holds the
  // truth.
  put_be16(out.data() + from + 4, static_cast<uint16_t>(std::min<size_t>(length, 0xFFFF)));
  const auto image = window_record_image(w);
  out.insert(out.end(), image.begin(), image.end());
  const std::vector<uint8_t>& colours = ws.colour ? w.colours : w.attributes;
  out.insert(out.end(), colours.begin(), colours.end());
  out.insert(out.end(), w.attributes.begin(), w.attributes.end());
  const size_t characters = out.size();
  out.insert(out.end(), w.characters.begin(), w.characters.end());
  translate_line_graphics(ws, out.data() + characters, nullptr, cells, 0);
  out.insert(out.end(), w.title.begin(), w.title.end());
  return out.size() - from;
}

int monlink_send_screen() {
  uint8_t* b = g_monlink_block;
  monlink_set_byte(b, kMonDigits + 1, '0');
  if (monlink_byte(b, kMonWantsControl) == '1') g_monlink_state = 1;
  // Without text windows there is no screen to send, not even its end.
  const WindowSystem* ws = console_window_system();
  if (ws == nullptr) return 0;
  std::vector<uint8_t> snapshot;
  for (const WindowRecord* w = ws->bottom_window; w != nullptr; w = w->above) {
    snapshot.clear();
    monlink_pack_window(snapshot, *ws, *w);
    if (monlink_send_block(2, snapshot.data(), snapshot.size()) == -3) return 1;
  }
  static const uint8_t end_mark[] = {'R'};
  monlink_send_block(3, end_mark, 1);
  return 1;
}

int monlink_poll() {
  if (monlink_check_open() == kClosed) return 0;
  uint8_t* b = g_monlink_block;
  if (digits_are(b, '0', '1')) {
    monlink_send_screen();
    return 1;
  }
  if (monlink_byte(b, kMonDigits) != '1') return 0;
  g_monitor_wants_poll = monlink_byte(b, kMonWantsControl) == '1';
  const uint8_t second = monlink_byte(b, kMonDigits + 1);
  if (second == '0') {
    if (!g_prm_switches[kPrmOffErr127]) g_error_number = kErrInterrupt;
    g_escape_requested = 1;
    g_escape_pending = 1;
    mark_statement_end_attention();
  } else if (second == '1') {
    if (g_escape_count < 255) ++g_escape_count;
    g_escape_pending = 1;
    mark_statement_end_attention();
  }
  set_digits(b, '0', '0');
  return 1;
}
