// The window terminal's output against the character terminal's: a full
// screen of 24 x 80 text with a colour change every ten characters, and
// 1,000 rounds of creating a bordered 40 x 10 window, printing into it and
// deleting it. Both drivers use the shipped WINDOWS model and send to a
// connector socket whose far end counts the bytes; frames per second are
// the benchmark's items per second, bytes per frame a counter. With
// KB_WINDOW_BYTES naming a directory, the bytes of the first 1,000 frames
// (rounds) of each benchmark are kept in <directory>/<benchmark>.bytes for
// bench/run_window_tmux_peer.sh, which cats them into a tmux pane.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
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
#include "terminals/socket_terminal.h"

namespace {

constexpr int kKeptFrames = 1000;

// The bytes of the first kKeptFrames frames, written when the benchmark ends.
class KeptBytes {
 public:
  explicit KeptBytes(const char* name) {
    if (const char* dir = std::getenv("KB_WINDOW_BYTES")) path_ = std::string(dir) + "/" + name + ".bytes";
  }
  KeptBytes(const KeptBytes&) = delete;
  KeptBytes& operator=(const KeptBytes&) = delete;
  ~KeptBytes() {
    if (path_.empty() || frames_ < kKeptFrames) return;
    std::ofstream(path_, std::ios::binary) << bytes_;
  }
  void add(const std::string& bytes) {
    if (!path_.empty() && frames_ < kKeptFrames) bytes_ += bytes;
  }
  void end_frame() { ++frames_; }

 private:
  std::string path_, bytes_;
  int frames_ = 0;
};

struct Terminal : SocketTerminal {
  explicit Terminal(bool window) {
    open(window ? wterm_driver : term_driver);
    write("");
    sent();
  }
  ~Terminal() { close_all(); }
  size_t drain(KeptBytes* kept = nullptr) {
    const std::string bytes = sent();
    if (kept != nullptr) kept->add(bytes);
    return bytes.size();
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
  KeptBytes kept(window ? "window_full_screen" : "character_full_screen");
  size_t bytes = 0;
  int frame = 0;
  for (auto _ : state) {
    // The last row but its last cell: the terminal scrolls at that cell.
    for (const std::string& row : frame_rows(frame++)) {
      t.write(row.substr(0, row.size() - (row[3] == 23 ? 1 : 0)));
      bytes += t.drain(&kept);
    }
    kept.end_frame();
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
  KeptBytes kept("window_create_print_delete");
  size_t bytes = 0;
  for (auto _ : state) {
    for (int round = 0; round < 1000; ++round) {
      window_create(ws, p);
      paint_window(ws, ws.cur_window);
      t.write("Order " + std::to_string(round) + "\x1b" "LF" + "Customer name and address");
      window_delete(ws, ws.cur_window);
      bytes += t.drain(&kept);
      kept.end_frame();
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.counters["bytes_per_round"] = static_cast<double>(bytes) / static_cast<double>(state.iterations() * 1000);
}

}  // namespace

BENCHMARK(BM_WindowTerminalFullScreen);
BENCHMARK(BM_CharacterTerminalFullScreen);
BENCHMARK(BM_WindowCreatePrintDelete)->Unit(benchmark::kMillisecond);
