// The window terminal's output against the character terminal's: a full
// screen of 24 x 80 text with a colour change every ten characters, and
// 1,000 rounds of creating a bordered 40 x 10 window, printing into it and
// deleting it. Both drivers use the shipped WINDOWS model and send to a
// connector socket whose far end counts the bytes; frames per second are
// the benchmark's items per second, bytes per frame a counter.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "channels/channel_layer.h"
#include "engine/big_endian.h"
#include "engine/main_loop.h"
#include "startup/device_table.h"
#include "terminals/term_driver.h"
#include "terminals/terminal_model.h"
#include "terminals/window_output.h"
#include "terminals/window_system.h"
#include "terminals/wterm_driver.h"

namespace {

std::string windows_model_text() {
  std::ifstream in(std::string(KB_SOURCE_DIR) + "/tools/tconfig_build/models.txt");
  const std::string all((std::istreambuf_iterator<char>(in)), {});
  const size_t body = all.find('\n', all.find("MODEL WINDOWS\n")) + 1;
  return all.substr(body, all.find("\nEND", body) - body + 1);
}

struct Terminal {
  DeviceRecord dev{};
  int far_end = -1;
  AccessRoutine driver;

  explicit Terminal(bool window) : driver(window ? wterm_driver : term_driver) {
    reset_terminal_states();
    reset_window_systems();
    grow_io_buffer(40000);
    std::vector<uint8_t> model;
    std::string error;
    assemble_model_text(windows_model_text(), model, error);
    std::memcpy(dev.name, "T1", 2);
    dev.in_use = 1;
    dev.device_class = kClassTerminal;
    dev.window_kind = 1;
    dev.port_number = -1;
    dev.driver = driver;
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    far_end = sv[1];
    TerminalState& ts = terminal_state(&dev);
    ts.transport = kTransportConnector;
    ts.socket = sv[0];
    set_device_model(&dev, model.data(), model.size());
    apply_terminal_model(&dev);
    g_cur_channel = ChannelBlock{};
    g_cur_channel.device = &dev;
    g_channel_number = 1;
    write("");
    drain();
  }
  ~Terminal() {
    close(terminal_state(&dev).socket);
    close(far_end);
    reset_window_systems();
    reset_terminal_states();
  }
  void write(const std::string& bytes) {
    put_le16(g_io_buffer, static_cast<uint16_t>(bytes.size()));
    std::memcpy(g_io_buffer + 2, bytes.data(), bytes.size());
    g_io_op = kOpWrite;
    g_cur_channel.device = &dev;
    driver();
  }
  size_t drain() {
    size_t total = 0;
    char buf[65536];
    pollfd p{far_end, POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
      const ssize_t n = read(far_end, buf, sizeof buf);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    return total;
  }
};

// One screen: every row addressed, ten runs of ten characters each in its
// own colour (KW K<n> KX), different text on every frame.
std::vector<std::string> frame_rows(int frame) {
  std::vector<std::string> rows;
  for (int r = 0; r < 24; ++r) {
    std::string s = std::string("\x1b\x02") + '\0' + static_cast<char>(r);
    for (int k = 0; k < 8; ++k) {
      s += "\x1b" "KW\x1b" "K";
      s += "0123456789ABCDEF"[(r + k + frame) % 15 + 1];
      s += "\x1b" "KX";
      for (int c = 0; c < 10; ++c) s += static_cast<char>('A' + (r + k + c + frame) % 26);
    }
    rows.push_back(s);
  }
  return rows;
}

void full_screen(benchmark::State& state, bool window) {
  Terminal t(window);
  size_t bytes = 0;
  int frame = 0;
  for (auto _ : state) {
    // The last row but its last cell: the terminal scrolls at that cell.
    for (const std::string& row : frame_rows(frame++)) {
      t.write(row.substr(0, row.size() - (row[3] == 23 ? 1 : 0)));
      bytes += t.drain();
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

void BM_WindowTerminalFullScreen(benchmark::State& state) { full_screen(state, true); }
void BM_CharacterTerminalFullScreen(benchmark::State& state) { full_screen(state, false); }

// CREATE, PRINT and DELETE of a bordered 40 x 10 window over a full screen.
void BM_WindowCreatePrintDelete(benchmark::State& state) {
  Terminal t(true);
  for (const std::string& row : frame_rows(0)) t.write(row);
  t.drain();
  WindowSystem& ws = *window_system_of(&t.dev);
  WindowCreateParams p;
  p.column = 20, p.row = 7, p.columns = 40, p.rows = 10, p.border = 1, p.border_style = -1;
  p.title = "ORDERS";
  size_t bytes = 0;
  for (auto _ : state) {
    for (int round = 0; round < 1000; ++round) {
      window_create(ws, p);
      paint_window(ws, ws.cur_window);
      t.write("Order " + std::to_string(round) + "\x1b" "LF" + "Customer name and address");
      window_delete(ws, ws.cur_window);
      bytes += t.drain();
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.counters["bytes_per_round"] = static_cast<double>(bytes) / static_cast<double>(state.iterations() * 1000);
}

}  // namespace

BENCHMARK(BM_WindowTerminalFullScreen);
BENCHMARK(BM_CharacterTerminalFullScreen);
BENCHMARK(BM_WindowCreatePrintDelete)->Unit(benchmark::kMillisecond);
