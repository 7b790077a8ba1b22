// The companion GUI message ("KestrelmountGUIMessage"): a program of the same
// user drives the task through a Unix-domain socket "gui.<task ID>" in the
// per-user run-time directory (not in remote-console mode); while a live
// task of the same ID holds that name, "gui.<task ID>.<process id>". Peers
// of another uid (SO_PEERCRED) are closed unanswered.
//
// Frame, companion to task (integers big-endian):
//   0-1   u16 kind
//   2-3   u16 length n, at most 2048
//   4-    n bytes: kind 1's text (the others send none, or it is unused)
// Answer: one byte, the result of on_gui_message (1 handled, 0 not).
// A longer length or a frame the peer cuts short closes the connection.
// At the normal end the companion connection is sent 00 03 00 00 (kind 3).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t kGuiTextMax = 2048;
constexpr uint16_t kGuiKindText = 1;
constexpr uint16_t kGuiKindCompanion = 2;
constexpr uint16_t kGuiKindCompanionGone = 3;
constexpr uint16_t kGuiKindRelease = 17;
constexpr uint16_t kGuiKindCompanionHidden = 18;

// The companion's connection, -1 when none.
extern std::atomic<int> g_companion_window;
// Set between the raw-block markers: text inside is typed unexpanded.
extern uint8_t g_raw_text_block;

// One message from `connection`: 1 when the kind is handled, 0 when not.
int on_gui_message(int connection, uint16_t kind, const std::string& text);

// The raw-block markers STX "HST" (opens, at the start) and STX "TSH"
// (closes, at the end) are cut off; outside a block key macros expand.
std::string filter_gui_text(const std::string& text);
// Every "**cF" + two characters + "**" becomes the key's bytes, when the
// name has some.
std::string expand_title_macros(const std::string& text);
// The bytes of a key macro name: a number n gives function key n of the
// task terminal's key table, a name of the fixed set its one byte; empty
// when the name has none.
std::string lookup_key_macro(char first, char second);

// Makes the socket and serves it on a thread of its own; false (with the
// error box "Could not register GUI message string!") when neither name
// can be made. Start-up goes on either way.
bool register_gui_message();
// Stops serving and removes the socket; safe to call more than once.
void stop_gui_message();
