// Bytes per second through the terminal-window emulator, and the bytes the
// host renderer writes for a full repaint and for one changed cell.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "frontend/termwin.h"
#include "platform/host_screen.h"
#include "platform/host_window.h"
#include "channels/channel_layer.h"
#include "engine/big_endian.h"
#include "startup/device_table.h"
#include "terminals/term_driver.h"
#include "terminals/terminal_model.h"
#include "terminals/terminal_transport.h"
#include <cstring>

namespace {

// A benchmark holds one Window for its whole run, built before the timed loop, so only the feeding
// or drawing is measured. Teardown runs in the reverse order of setup: emulator state first, then
// the host window, then the attachment. It must not be copied, since both copies would destroy the
// same handle.
struct Window {
  HostWindow handle;
  Window() {
    termwin_attach(1);
    handle = host_window_create(termwin_wnd_proc);
    termwin_create(TermWindowCreate{handle, 132, 25});
    const uint8_t on[] = {0x1B, '7', 3};
    termwin_write(handle, on, 3);
  }
  ~Window() {
    termwin_destroy(handle);
    host_window_destroy(handle);
    termwin_attach(0);
  }
  void feed(const std::string& s) {
    // The length goes along explicitly because the text may hold zero bytes, which a C string
    // would end at.
    termwin_write(handle, reinterpret_cast<const uint8_t*>(s.data()), static_cast<int32_t>(s.size()));
  }
};

// Lines of text that scroll the screen.
std::string plain_text() {
  std::string s;
  // Each line takes 47 to 49 bytes, so one pass is 19,490 bytes over 400 lines, far more than the
  // 25 rows of the window.
  for (int i = 0; i < 400; ++i) s += "The quick brown fox jumps over the lazy dog " + std::to_string(i) + "\r\n";
  return s;
}

// Text where every word changes attribute or colour, with cursor addressing.
std::string dense_text() {
  std::string s;
  for (int i = 0; i < 2000; ++i) {
    // The literals are split because a hex escape takes every hex digit after it: "\x1b1" would be
    // one oversized character, not ESC and '1'.
    s += "\x1b" "1";
    s += static_cast<char>(i % 24);
    // Each round is 18 bytes. For i=25 the operands are 1 and 35 for the position, 0x04, then 9
    // and 12. The position operand here is a multiple of 7 up to 63, so the five letters stay
    // within 80 columns.
    s += static_cast<char>((i * 7) % 70);
    s += "\x1b" "6";
    s += static_cast<char>(i % 2 ? 0x04 : 0x01);
    s += "\x1b" "F";
    s += static_cast<char>(i % 16);
    s += "\x1b" "B";
    // The shift by 3 keeps this operand different from the one after 'F' in every round.
    s += static_cast<char>((i + 3) % 16);
    s += "field";
  }
  return s;
}

void BM_EmulatorPlainText(benchmark::State& state) {
  Window w;
  std::string text = plain_text();
  for (auto _ : state) w.feed(text);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_EmulatorPlainText);

void BM_EmulatorDenseAttributes(benchmark::State& state) {
  Window w;
  std::string text = dense_text();
  for (auto _ : state) w.feed(text);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_EmulatorDenseAttributes);

void BM_EmulatorDrawingOff(benchmark::State& state) {
  Window w;
  // Sent after the constructor's own ESC '7' with operand 3, so this operand is the one in force
  // during the loop.
  w.feed("\x1b" "7\x02");
  std::string text = plain_text();
  for (auto _ : state) w.feed(text);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_EmulatorDrawingOff);

// A full screen of text in many colours, repainted from scratch.
void BM_RendererFullRepaint(benchmark::State& state) {
  Window w;
  for (int r = 0; r < 24; ++r) {
    std::string line = "\x1b" "F";
    line += static_cast<char>(r % 16);
    line += std::string(80, static_cast<char>('A' + r));
    w.feed(line);
  }
  int devnull = open("/dev/null", O_WRONLY);
  HostScreen screen;
  host_screen_enter(screen, devnull, 25, 80, false);
  size_t bytes = 0;
  for (auto _ : state) {
    // Needed in every pass: without it, later builds would start from a screen already drawn and
    // not be full repaints.
    host_screen_invalidate(screen);
    bytes = host_screen_build(screen, *termwin_from_hwnd(w.handle)).size();
  }
  state.counters["bytes_written"] = static_cast<double>(bytes);
  close(devnull);
}
BENCHMARK(BM_RendererFullRepaint);

// One changed cell after a full repaint.
void BM_RendererOneCell(benchmark::State& state) {
  Window w;
  for (int r = 0; r < 24; ++r) w.feed(std::string(80, static_cast<char>('a' + r)));
  int devnull = open("/dev/null", O_WRONLY);
  HostScreen screen;
  host_screen_enter(screen, devnull, 25, 80, false);
  // Draws the starting screen outside the loop, so that the first timed build has just the one
  // cell to bring up to date.
  host_screen_render(screen, *termwin_from_hwnd(w.handle));
  size_t bytes = 0;
  int i = 0;
  for (auto _ : state) {
    std::string change = "\x1b" "1";
    change += static_cast<char>(10);
    change += static_cast<char>(40);
    // The letter alternates, Y for i=0 and X for i=1, so the cell really changes in each pass.
    change += static_cast<char>(i++ % 2 ? 'X' : 'Y');
    w.feed(change);
    bytes = host_screen_build(screen, *termwin_from_hwnd(w.handle)).size();
  }
  state.counters["bytes_written"] = static_cast<double>(bytes);
  close(devnull);
}
BENCHMARK(BM_RendererOneCell);

// Program output with mnemonics through the character-terminal driver and
// the built-in model into the window: addressed fields with attribute
// changes, as a data-entry screen writes them.
void BM_DriverMnemonicText(benchmark::State& state) {
  terminal_session_stage(1);
  const uint8_t on[] = {0x1B, '7', 3};
  termwin_write(g_terminal_window, on, 3);
  DeviceRecord dev{};
  std::memcpy(dev.name, "T0", 2);
  terminal_state(&dev).transport = kTransportWindow;
  g_cur_channel = ChannelBlock{};
  g_cur_channel.device = &dev;
  grow_io_buffer(40000);
  std::string text;
  for (int i = 0; i < 400; ++i) {
    text += "\x1b\x02";
    text += static_cast<char>((i * 7) % 70);
    text += static_cast<char>(i % 24);
    text += i % 2 ? "\x1b" "BR" : "\x1b" "BU";
    text += "field";
    text += i % 2 ? "\x1b" "ER" : "\x1b" "EU";
  }
  // The buffer starts with a two-byte length, low byte first, and the text follows. Here 400
  // rounds of 15 bytes make 6000, stored as 70 17 in hex; text beyond 65,535 bytes would not fit
  // the field.
  put_le16(g_io_buffer, static_cast<uint16_t>(text.size()));
  std::memcpy(g_io_buffer + 2, text.data(), text.size());
  for (auto _ : state) {
    // Set before each call, so every pass asks for a write whatever the last call left here.
    g_io_op = kOpWrite;
    term_driver();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  terminal_session_stage(5);
  reset_terminal_states();
  // The channel points at dev, a local, so it must be cleared before the function returns.
  g_cur_channel = ChannelBlock{};
}
BENCHMARK(BM_DriverMnemonicText);

}  // namespace
