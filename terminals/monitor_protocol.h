// The task's side of the external monitor link (the block's layout is in
// startup/monitor_link.h): command digits, injected keys, output and screen
// blocks sent in chunks, and detaching.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

struct WindowRecord;
struct WindowSystem;

extern uint8_t g_monlink_state;               // 1 a monitor session runs, 2 it ended
extern std::vector<uint8_t> g_injected_bytes;  // the rest of an injected key's sequence
extern uint8_t g_monitor_wants_poll;          // poll again after each terminal read
extern uint8_t g_escape_requested;            // the pending escape came from the monitor

// A wait for the monitor (a block or a chunk taken) gives up after this.
constexpr uint64_t kMonitorWaitLimitMs = 5000;

// 0x7FFF when no block is attached or the monitor has closed ("99": the
// block is then detached); otherwise 0.
int monlink_check_open();
int monlink_chunk_length();
int monlink_remaining_length();
// -3 no block or it closed (or the monitor stopped taking chunks), 0 for
// length 0 or when sent, -2 output refused, -1 sent and the monitor asked
// to stop.
int monlink_send_block(int type, const uint8_t* bytes, size_t length);
// -1 no block, 0 flag 0 or nothing this time, 1 a byte in *out, -3 the
// block closed, -2 no key and the task is not waiting for keys.
int monlink_read_key(int reserved, uint8_t* out, int flag);
// 1 when the model defines the key: its bytes become the pending ones.
int monlink_find_key_sequence(uint8_t code);
// Handles the command digits; 1 when a command was handled.
int monlink_poll();
// Every text window of a window-terminal console, bottom of the stack to
// the top, as type-2 snapshots, then "R" as type 3 (a console without
// windows sends "R" alone); 1.
int monlink_send_screen();
// Appends one window's snapshot to `out` and returns its length:
//   1B 57 49 01 LL LL 02 00 20 00 00 00 00 00   (LL LL: the length, big-endian)
//   the 532-byte record image
//   colour, attribute and character planes, rows x columns each (a terminal
//   without colour repeats the attribute plane for the colour one; graphics
//   codes left in the characters become the terminal's border characters)
//   the title
size_t monlink_pack_window(std::vector<uint8_t>& out, const WindowSystem& ws, const WindowRecord& w);
// Clears the attached marks and closes the block.
void monlink_detach();
