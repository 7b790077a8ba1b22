// Window commands on a window terminal whose bytes go to a file (counted
// there, as a serial line would carry them): a bordered 40 x 10 window created, printed into
// and deleted, beside a full 24 x 80 repaint through the character terminal.
// Counters: frames (create-print-delete cycles or repaints) per second and
// the bytes each sends to the terminal.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "channels/channel_layer.h"
#include "engine/big_endian.h"
#include "startup/device_table.h"
#include "statements/stmt_window.h"
#include "terminals/term_driver.h"
#include "terminals/terminal_model.h"
#include "terminals/terminal_transport.h"
#include "terminals/wterm_driver.h"

namespace {

// The terminal's bytes go to a scratch file, emptied now and then.
struct ByteSink {
  int fd = -1;
  size_t counted = 0;
  ByteSink() {
    char path[] = "/tmp/kb_bench_windowsXXXXXX";
    fd = mkstemp(path);
    unlink(path);
  }
  ~ByteSink() { close(fd); }
  void drain() {
    counted += static_cast<size_t>(lseek(fd, 0, SEEK_CUR));
    if (ftruncate(fd, 0) != 0) return;
    lseek(fd, 0, SEEK_SET);
  }
};

struct Terminal {
  DeviceRecord dev{};
  ByteSink sink;
  explicit Terminal(bool window) {
    std::memcpy(dev.name, "T0", 2);
    dev.in_use = 1;
    dev.device_class = kClassTerminal;
    dev.window_kind = window ? 1 : 0;
    dev.port_number = -1;
    terminal_state(&dev).serial_fd = sink.fd;
    g_task_terminal = &dev;
    g_cur_channel = ChannelBlock{};
    g_cur_channel.device = &dev;
    g_cur_channel.access = window ? wterm_driver : term_driver;
    grow_io_buffer(40000);
  }
  ~Terminal() {
    terminal_state(&dev).serial_fd = -1;
    reset_terminal_states();
    g_task_terminal = nullptr;
    g_cur_channel = ChannelBlock{};
  }
  void write(const std::string& text) {
    put_le16(g_io_buffer, static_cast<uint16_t>(text.size()));
    std::memcpy(g_io_buffer + 2, text.data(), text.size());
    g_io_op = kOpWrite;
    g_io_status = 0;
    g_cur_channel.access();
  }
  void command(uint8_t selector, const std::vector<uint8_t>& args) {
    std::vector<uint8_t> c(kWindowHeaderBytes);
    c.insert(c.end(), args.begin(), args.end());
    window_finish_header(c, kWindowGroupCommand, selector);
    std::memcpy(g_io_buffer, c.data(), c.size());
    g_io_op = kOpWindowCommand;
    g_io_status = 0;
    g_cur_channel.access();
  }
};

void report(benchmark::State& state, size_t bytes) {
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

void BM_WindowCreatePrintDelete(benchmark::State& state) {
  Terminal t(true);
  t.write("\x1b" "CS");
  // CREATE (40,10,20,5)"BORDER=LG"
  const std::vector<uint8_t> create = {0, 40, 0, 10, 0, 20, 0, 5, 0, 1};
  std::string text;
  for (int r = 0; r < 8; ++r) text += std::string(38, static_cast<char>('A' + r));
  t.sink.drain();
  t.sink.counted = 0;
  for (auto _ : state) {
    t.command(0, create);
    t.write(text);
    t.command(4, {});  // POP
    t.sink.drain();
  }
  report(state, t.sink.counted);
}
BENCHMARK(BM_WindowCreatePrintDelete);

// The same screen work on the character terminal: the whole screen drawn
// again with a cleared screen and 24 rows of text.
void BM_CharacterFullRepaint(benchmark::State& state) {
  Terminal t(false);
  std::string text = "\x1b" "CS";
  for (int r = 0; r < 24; ++r) {
    text += "\x1b\x02";
    text += static_cast<char>(0);
    text += static_cast<char>(r);
    text += std::string(80, static_cast<char>('a' + r % 26));
  }
  for (auto _ : state) {
    t.write(text);
    t.sink.drain();
  }
  report(state, t.sink.counted);
}
BENCHMARK(BM_CharacterFullRepaint);

}  // namespace
