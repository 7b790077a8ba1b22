// Our stand-in for the window system the terminal window was designed
// around: window handles with a procedure each, a message queue, window
// timers, the caret, beeps, message boxes, the focus, the "&Terminal" menu's
// check marks and the shell's "open" verb. On Linux there is no window: the
// host terminal renderer reads the caret and the beeps from here, the key
// decoder's events arrive as the messages below.
#pragma once
#include <cstdint>
#include <string>

using HostWindow = uint32_t;  // 0 is no window
using HostWindowProc = intptr_t (*)(HostWindow window, uint32_t message, uintptr_t wparam,
                                    intptr_t lparam);

// Message numbers, as the window procedures expect them.
constexpr uint32_t kMsgSetFocus = 0x0007;
constexpr uint32_t kMsgKillFocus = 0x0008;
constexpr uint32_t kMsgPaint = 0x000F;
constexpr uint32_t kMsgQuit = 0x0012;
constexpr uint32_t kMsgKeyDown = 0x0100;
constexpr uint32_t kMsgKeyUp = 0x0101;
constexpr uint32_t kMsgChar = 0x0102;
constexpr uint32_t kMsgSysKeyDown = 0x0104;
constexpr uint32_t kMsgSysKeyUp = 0x0105;
constexpr uint32_t kMsgSysChar = 0x0106;
constexpr uint32_t kMsgTimer = 0x0113;
constexpr uint32_t kMsgMouseMove = 0x0200;
constexpr uint32_t kMsgLButtonDown = 0x0201;
constexpr uint32_t kMsgLButtonUp = 0x0202;
constexpr uint32_t kMsgLButtonDblClk = 0x0203;
constexpr uint32_t kMsgRButtonDown = 0x0204;
constexpr uint32_t kMsgRButtonUp = 0x0205;
constexpr uint32_t kMsgMButtonDown = 0x0207;
constexpr uint32_t kMsgUser = 0x0400;

// Virtual-key codes.
constexpr uint32_t kVkBack = 0x08;
constexpr uint32_t kVkTab = 0x09;
constexpr uint32_t kVkReturn = 0x0D;
constexpr uint32_t kVkShift = 0x10;
constexpr uint32_t kVkControl = 0x11;
constexpr uint32_t kVkAlt = 0x12;
constexpr uint32_t kVkEscape = 0x1B;
constexpr uint32_t kVkSpace = 0x20;
constexpr uint32_t kVkPageUp = 0x21;
constexpr uint32_t kVkPageDown = 0x22;
constexpr uint32_t kVkEnd = 0x23;
constexpr uint32_t kVkHome = 0x24;
constexpr uint32_t kVkLeft = 0x25;
constexpr uint32_t kVkUp = 0x26;
constexpr uint32_t kVkRight = 0x27;
constexpr uint32_t kVkDown = 0x28;
constexpr uint32_t kVkInsert = 0x2D;
constexpr uint32_t kVkDelete = 0x2E;
constexpr uint32_t kVkF1 = 0x70;  // F2..F12 follow
constexpr uint32_t kVkF10 = 0x79;
constexpr uint32_t kVkF12 = 0x7B;
// The long parameter's extended-key bit (right Alt, the grey keys).
constexpr intptr_t kKeyExtended = 1 << 24;

// Packs a client position the way mouse messages carry it.
inline intptr_t host_pack_position(int x, int y) {
  return static_cast<intptr_t>((static_cast<uint32_t>(y & 0xFFFF) << 16) |
                               static_cast<uint32_t>(x & 0xFFFF));
}
inline int host_position_x(intptr_t lparam) { return static_cast<int16_t>(lparam & 0xFFFF); }
inline int host_position_y(intptr_t lparam) { return static_cast<int16_t>((lparam >> 16) & 0xFFFF); }

HostWindow host_window_create(HostWindowProc proc);
void host_window_destroy(HostWindow window);
bool host_is_window(HostWindow window);
// Calls the window's procedure at once; 0 for no window.
intptr_t host_send_message(HostWindow window, uint32_t message, uintptr_t wparam, intptr_t lparam);
void host_post_message(HostWindow window, uint32_t message, uintptr_t wparam, intptr_t lparam);

struct HostMessage {
  HostWindow window = 0;
  uint32_t message = 0;
  uintptr_t wparam = 0;
  intptr_t lparam = 0;
};
// Where new messages come from when the queue is empty: the host key reader
// posts what it decoded. wait_ms < 0 waits without bound. Returns false when
// the message loop has ended (the host terminal closed).
using HostMessageSource = bool (*)(int wait_ms);
extern HostMessageSource g_host_message_source;

// Takes the next message, waiting through the source; false at the end of
// the message loop (a quit message, or no source to wait on).
bool host_get_message(HostMessage& out);
// Takes a message without waiting; false when none is queued or due.
bool host_peek_message(HostMessage& out);
// Delivers every message that is queued or due, without waiting.
void host_pump_messages();
void host_dispatch_message(const HostMessage& message);
size_t host_queued_messages();
void host_clear_messages();

// Window timers: a due timer is queued as kMsgTimer with its id.
void host_set_timer(HostWindow window, uint32_t id, uint32_t milliseconds);
void host_kill_timer(HostWindow window, uint32_t id);
bool host_timer_running(HostWindow window, uint32_t id);
uint64_t host_clock_ms();  // monotonic
// Tests move the clock by hand; 0 is the real clock.
extern uint64_t g_host_fake_clock_ms;
uint32_t host_double_click_ms();

// The caret: one per process, in client pixels.
struct HostCaret {
  HostWindow owner = 0;
  bool exists = false;
  int hide_count = 1;  // shown when 0
  int x = 0, y = 0;
  int width = 0, height = 0;
};
extern HostCaret g_host_caret;
void host_create_caret(HostWindow window, int width, int height);
void host_destroy_caret();
void host_show_caret();
void host_hide_caret();
void host_set_caret_pos(int x, int y);
bool host_caret_visible();

// Mouse capture.
void host_set_capture(HostWindow window);
void host_release_capture();
extern HostWindow g_host_capture;

// Beeps: the kind is 0 for the plain system beep, else a message-beep kind.
void host_beep(uint32_t kind);
extern uint32_t g_host_beep_count;    // every beep since start
extern uint32_t g_host_bells_pending; // beeps the renderer has not sounded yet

// Message boxes are recorded; a shower set by the front end shows them.
struct HostMessageBox {
  std::string caption;
  std::string text;
  uint32_t kind = 0;
};
extern HostMessageBox g_host_last_box;
extern uint32_t g_host_box_count;
extern void (*g_host_box_shower)(const HostMessageBox& box);
void host_message_box(const std::string& text, const std::string& caption, uint32_t kind);
constexpr uint32_t kBoxWarning = 0x30;
constexpr uint32_t kBoxError = 0x10;

// System colours (COLORREF 0x00BBGGRR) by the window system's colour ids.
enum HostSystemColour {
  kSysScrollBar = 0, kSysDesktop = 1, kSysActiveCaption = 2, kSysInactiveCaption = 3,
  kSysMenu = 4, kSysWindow = 5, kSysWindowFrame = 6, kSysMenuText = 7, kSysWindowText = 8,
  kSysCaptionText = 9, kSysActiveBorder = 10, kSysInactiveBorder = 11, kSysAppWorkspace = 12,
  kSysHighlight = 13, kSysHighlightText = 14, kSysButtonFace = 15, kSysButtonShadow = 16,
  kSysGreyText = 17, kSysButtonText = 18, kSysInactiveCaptionText = 19, kSysButtonHighlight = 20,
};
uint32_t host_system_colour(int id);

// Whether the focus window is a child of the frame (always, on Linux, unless
// a test says otherwise).
extern bool g_host_focus_in_frame;

// The frame's "&Terminal" pop-up: present, and the check marks of its items.
struct HostTerminalMenu {
  bool present = true;
  bool checked[3] = {false, false, false};
};
extern HostTerminalMenu g_host_terminal_menu;

// Opens a document or a web address with the desktop's opener (no shell
// sees the text); nothing is ever run as a program. Returns above 32 on
// success, 32 or less on failure.
int host_shell_open(const std::string& file, const std::string& parameters);
// What host_shell_open does unless a test replaced the opener: refuses
// anything but a web address or a plain, non-executable file.
int host_shell_open_safely(const std::string& file, const std::string& parameters);
// Tests replace the opener.
extern int (*g_host_shell_opener)(const std::string& file, const std::string& parameters);
