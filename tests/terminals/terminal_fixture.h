// A character terminal on the terminal window of this process: the driver
// with the built-in model writes into a real emulator, whose cells the tests
// read back; typed keys go into the window's input ring.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "channels/channel_layer.h"
#include "engine/big_endian.h"
#include "engine/console_output.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "frontend/termwin.h"
#include "platform/host_window.h"
#include "startup/device_table.h"
#include "terminals/term_driver.h"
#include "terminals/terminal_links.h"
#include "terminals/terminal_model.h"
#include "terminals/terminal_transport.h"

// Drives the terminal driver against a live terminal window and lets tests see both ends. SetUp
// opens the window session, then makes a device record whose transport is that window and points
// the current channel at it. Output goes through write() and the driver into the window, where
// row() reads it back; input goes through type() into the window's queue, from which read()
// fetches it via the driver. Device, channel and I/O state are process-wide globals, so SetUp and
// TearDown both reset them to keep tests apart.
class TerminalTest : public ::testing::Test {
 protected:
  DeviceRecord dev{};
  TermWindow* tw = nullptr;

  void SetUp() override {
    reset_terminal_states();
    host_clear_messages();
    g_host_message_source = nullptr;
    g_host_fake_clock_ms = 0;
    g_termwin_links = TermWindowLinks{};
    g_132_columns = 0;
    ASSERT_EQ(grow_io_buffer(40000), 0);
    terminal_session_stage(1);
    // Stage 1 must come first, as the lookup needs the window handle it leaves in
    // g_terminal_window.
    tw = termwin_from_hwnd(g_terminal_window);
    ASSERT_NE(tw, nullptr);
    // The literal is split because a hex escape takes every hex digit after it and would swallow
    // the 7.
    emulate("\x1b" "7\x03");
    std::memcpy(dev.name, "T0", 2);
    dev.in_use = 1;
    dev.device_class = kClassTerminal;
    dev.port_number = -1;  // neither the process console nor a serial port
    terminal_state(&dev).transport = kTransportWindow;
    g_task_terminal = &dev;
    g_cur_channel = ChannelBlock{};
    g_cur_channel.device = &dev;
    g_cur_channel.access = term_driver;
    g_channel_number = 0;
    g_stmt_code = 0;
    g_console_output = 0;
    g_escape_pending = 0;
    g_escape_count = 0;
    g_opt_siz = g_opt_len = g_opt_tim = 0;
    g_opt_tim_set = 0;
    g_ctl = 0;
  }

  void TearDown() override {
    terminal_session_stage(5);
    // These globals may point at dev, a member of the fixture, and must not outlive it.
    g_session_terminal = nullptr;
    g_task_terminal = nullptr;
    g_cur_channel = ChannelBlock{};
    g_host_message_source = nullptr;
    g_host_fake_clock_ms = 0;
    g_escape_pending = 0;
    g_escape_count = 0;
    reset_terminal_states();
  }

  TerminalState& state() { return terminal_state(&dev); }

  // Feeds the window directly, past the driver, so the driver's own state does not learn of these
  // bytes.
  void emulate(const std::string& bytes) {
    termwin_write(g_terminal_window, reinterpret_cast<const uint8_t*>(bytes.data()),
                  static_cast<int32_t>(bytes.size()));
  }

  // A write request of the bytes on the channel; the status word.
  uint32_t write(const std::string& bytes) {
    // The request is a 16-bit byte count followed by the text at offset 2. Nothing here checks the
    // size, so callers keep the text within the buffer SetUp grew to 40000.
    put_le16(g_io_buffer, static_cast<uint16_t>(bytes.size()));
    std::memcpy(g_io_buffer + 2, bytes.data(), bytes.size());
    g_io_op = kOpWrite;
    term_driver();
    return g_io_status;
  }

  uint32_t read(std::string& out, uint32_t op = kOpRead) {
    g_io_op = op;
    term_driver();
    // The text is copied whatever the status, so callers check the returned status too.
    out.assign(reinterpret_cast<const char*>(g_io_buffer + 2), load_le16(g_io_buffer));
    return g_io_status;
  }

  void type(const std::string& bytes) {
    TermWindowCurrentScope current(tw);
    // The cast keeps bytes from 0x80 up from turning negative where char is signed.
    for (char c : bytes) termwin_queue_input(static_cast<uint8_t>(c));
  }

  std::string row(int r) const {
    std::string s = termwin_dump_row(*tw, r);
    // On a blank row the search gives npos, and adding 1 wraps it to 0, so the whole row is erased
    // and the result is empty.
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
  }

  // The cursor is one running cell index: with 80 columns, 165 is row 2, column 5, both counted
  // from 0.
  uint32_t cursor_row() { return state().cursor / state().columns; }
  uint32_t cursor_col() { return state().cursor % state().columns; }
};
