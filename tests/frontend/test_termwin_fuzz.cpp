// Hostile input: random byte streams into the emulator, random messages into
// the window procedure, everything drawn on a host screen. Bounded, fixed seeds.
#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>

#include "platform/host_screen.h"
#include "tests/frontend/test_termwin_fixture.h"

TEST_F(TermwinTest, RandomByteStreamsKeepTheScreenSound) {
  // Random bytes may form a sequence that opens something through the shell; this replacement
  // keeps the test from launching anything.
  g_host_shell_opener = [](const std::string&, const std::string&) { return 2; };
  int devnull = open("/dev/null", O_WRONLY);
  ASSERT_GE(devnull, 0);
  HostScreen screen;
  host_screen_enter(screen, devnull, 25, 132, false);
  std::mt19937 rng(20261215);
  // pick yields 0 to 3 and both 2 and 3 fall to the default, so about a quarter of the bytes are
  // escapes, a quarter lie in 0 to 40 and half are unrestricted.
  std::uniform_int_distribution<int> byte(0, 255), small(0, 40), len(1, 64), pick(0, 3);
  for (int round = 0; round < 3000; ++round) {
    std::string bytes;
    int n = len(rng);
    for (int i = 0; i < n; ++i) {
      switch (pick(rng)) {
        case 0: bytes += '\x1b'; break;             // escapes often
        case 1: bytes += static_cast<char>(small(rng)); break;  // argument-sized bytes
        default: bytes += static_cast<char>(byte(rng)); break;
      }
    }
    // The full count must come back even when the bytes stop in the middle of a sequence; the
    // parser state then carries over into the next round.
    ASSERT_EQ(feed(bytes), static_cast<int32_t>(bytes.size()));
    ASSERT_LT(tw->state, kTermwinStates);
    ASSERT_LT(tw->cursor_row, tw->rows);
    ASSERT_TRUE(tw->columns == 80 || tw->columns == 132);
    ASSERT_LE(tw->capture_length, 1023);
    if (round % 5 == 0) host_screen_render(screen, *tw);
    // A random sequence can switch drawing off, which would leave the later rounds with little
    // drawing to test.
    if (round % 50 == 0) feed("\x1b" "7\x03");  // drawing back on now and then
  }
  close(devnull);
}

TEST_F(TermwinTest, RandomMessagesKeepTheWindowSound) {
  g_hotkey_display = 1;
  g_mouse_click = g_mouse_dblclick = g_mouse_rightclick = 1;
  g_mouse_controlc = g_mouse_controlv = 1;
  g_mouse_controlkey = {{'<', '>'}, {'F', ' '}};
  g_mouse_yesno = "(Y/N)";
  feed("<F1> (Y/N) F12 <CR> text");
  const uint32_t messages[] = {kMsgKeyDown, kMsgKeyUp,       kMsgChar,         kMsgSysKeyDown,
                               kMsgMouseMove, kMsgLButtonDown, kMsgLButtonUp, kMsgLButtonDblClk,
                               kMsgRButtonUp, kMsgTimer,     kMsgPaint};
  std::mt19937 rng(7);
  // The upper bound 10 matches the eleven messages above. Coordinates run from -50 to 1400 across
  // and, after the division by 3, from -16 to 466 down, so presses outside the window are
  // included.
  std::uniform_int_distribution<int> which(0, 10), vk(0, 0x90), coord(-50, 1400);
  for (int i = 0; i < 20000; ++i) {
    uint32_t m = messages[which(rng)];
    intptr_t lp = m == kMsgKeyDown || m == kMsgKeyUp ? (vk(rng) & 1 ? kKeyExtended : 0)
                                                       : host_pack_position(coord(rng), coord(rng) / 3);
    uintptr_t wp = m == kMsgTimer ? kClickTimerId : static_cast<uintptr_t>(vk(rng));
    termwin_wnd_proc(window, m, wp, lp);
    if (i % 100 == 0) {
      uint8_t b;
      // Emptying the ring now and then leaves room for later keys, so the run does not spend its
      // time on a full ring.
      while (termwin_read_input(window, &b) == 1) {
      }
      feed("\x1b" "C");
    }
    ASSERT_GE(tw->selection_count, 0);
    ASSERT_LE(tw->input_count, static_cast<int32_t>(kInputRingSize));
  }
  // A random click may have left the double-click timer running.
  host_kill_timer(window, kClickTimerId);
}
