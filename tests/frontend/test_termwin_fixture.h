// A terminal window of 80 x 25 (created 80 wide, so the cell buffer is the
// 132-column minimum) with every process-wide setting at its start value.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "frontend/termwin.h"
#include "platform/clipboard.h"
#include "platform/host_window.h"

// The emulator keeps much of its state in globals, so the fixture resets them both before and
// after a test. Tests can then change settings and install link functions without restoring them.
class TermwinTest : public ::testing::Test {
 protected:
  HostWindow window = 0;
  TermWindow* tw = nullptr;

  // The order matters: globals first, then the attach, then the host window, whose handle
  // termwin_create needs.
  void SetUp() override {
    reset_globals();
    termwin_attach(1);
    window = host_window_create(termwin_wnd_proc);
    ASSERT_EQ(termwin_create(TermWindowCreate{window, 80, 25}), 1);
    tw = termwin_from_hwnd(window);
    ASSERT_NE(tw, nullptr);
    feed("\x1b" "7\x03");  // drawing and caret on, as the front end starts it
  }

  void TearDown() override {
    termwin_destroy(window);
    host_window_destroy(window);
    termwin_attach(0);
    reset_globals();
  }

  static void reset_globals() {
    g_132_columns = 0;
    g_hotkey_display = 0;
    g_attribute_mask = 0;
    g_builtin_face_selected = 0;
    g_host_terminal_menu = HostTerminalMenu{};
    g_host_shell_opener = nullptr;
    g_host_box_count = 0;
    g_host_last_box = HostMessageBox{};
    g_host_beep_count = 0;
    g_host_bells_pending = 0;
    g_host_focus_in_frame = true;
    g_host_message_source = nullptr;
    g_host_fake_clock_ms = 0;
    host_clear_messages();
    g_termwin_links = TermWindowLinks{};
    g_mouse_click = g_mouse_rightclick = g_mouse_dblclick = 0;
    g_mouse_controlkey.clear();
    g_mouse_yesno.clear();
    g_block_selection = g_mouse_controlc = g_mouse_controlv = 0;
    g_dragging = g_click_state = g_click_timer = 0;
    // Must be cleared before the clipboard is opened below; a refusal left by a test would keep
    // the old text in place.
    g_clipboard_refuse_open = false;
    if (clipboard_open(0)) {
      clipboard_empty();
      clipboard_close();
    }
  }

  // The length is passed explicitly, so zero bytes inside a sequence reach the emulator.
  int32_t feed(const std::string& bytes) {
    return termwin_write(window, reinterpret_cast<const uint8_t*>(bytes.data()),
                         static_cast<int32_t>(bytes.size()));
  }

  // Row text without trailing blanks.
  std::string row(int r) const {
    std::string s = termwin_dump_row(*tw, r);
    // For a blank row the search returns npos, and npos + 1 wraps to 0, so the whole string is
    // erased.
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
  }

  const TermWindowCell& cell(int r, int c) const {
    // Rows are tw->columns apart, which changes with the column mode: cell (1, 2) is index 82 at
    // 80 columns and 134 at 132.
    return tw->cells[static_cast<size_t>(r) * tw->columns + static_cast<size_t>(c)];
  }
};
