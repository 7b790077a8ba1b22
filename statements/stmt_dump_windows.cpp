// DUMPWINDOWS: the window system of the task's terminal. Nothing is written
// unless the system is built for it (a window terminal). Layout:
//   *** WINDOW INFORMATION, an empty line
//   Number of windows = n / Current window = name, an empty line
//   Terminal Information: the model code, four lines of two capability
//     flags (the second at column 41), the mnemonics (a name with "/" is
//     defined when both are), on a colour terminal the colours
//   then each window from the current one down the stack (NAME= one of
//   them, "MAIN" the main window): name, position, size, border, colours,
//   scroll and wrap, paint mode, initial and current colours.
#include <cstdint>
#include <string>

#include "startup/device_table.h"
#include "statements/stmt_dump.h"
#include "terminals/host_console.h"
#include "terminals/terminal_model.h"
#include "terminals/window_system.h"
#include "terminals/wterm_driver.h"

namespace {

constexpr uint32_t kSecondColumn = 41;
constexpr uint32_t kIndentColumn = 5;

constexpr const char* kColourNames[16] = {
    "Black",     "Light blue", "Light green", "Light cyan", "Light red", "Light magenta", "Yellow", "Light gray",
    "Dark gray", "Blue",       "Green",       "Cyan",       "Red",       "Magenta",       "Brown",  "White",
};

struct MnemonicName {
  const char* name;
  WindowCapability first;
  WindowCapability second;  // the same as first for a single mnemonic
};

// Left and right column of the six mnemonic lines.
constexpr MnemonicName kMnemonicRows[6][2] = {
    {{"BG/EG", kCapBG, kCapEG}, {"CF", kCapCF, kCapCF}}, {{"SB/SF", kCapSB, kCapSF}, {"BV", kCapBV, kCapBV}},
    {{"BU/EU", kCapBU, kCapEU}, {"BF", kCapBF, kCapBF}}, {{"BR/ER", kCapBR, kCapER}, {"BD", kCapBD, kCapBD}},
    {{"CO/CN", kCapCO, kCapCN}, {"BB", kCapBB, kCapBB}}, {{"CS", kCapCS, kCapCS}, {"EB", kCapEB, kCapEB}},
};

void yes_no_pair(const char* left, bool a, const char* right, bool b, bool right_on_off = false) {
  dump_text(left);
  dump_put_yes_no(a);
  dump_pad(kSecondColumn);
  dump_text(right);
  if (right_on_off)
    dump_put_on_off(b);
  else
    dump_put_yes_no(b);
  dump_line_end();
}

void defined_text(bool defined) { dump_text(defined ? " defined " : " not defined "); }

std::string window_title(const WindowRecord& w) {
  if (w.flags & kWinMain) return "Main window";
  return std::string(w.name, kWindowNameLength);
}

std::string model_code(DeviceRecord* device) {
  std::string code = terminal_state(device).model_name;
  if (code.empty()) code = "Default";
  code.resize(kWindowNameLength, ' ');
  return code;
}

void terminal_information(const WindowSystem& ws) {
  const WindowCapabilities& c = ws.capabilities;
  dump_text("Terminal Information:");
  dump_line_end();
  dump_text("  Model code = ");
  dump_text(model_code(ws.device));
  dump_line_end();
  // ANSI terminals take decimal cursor addresses; auto-wrap is the scroll
  // at the bottom-right cell; take-a-spot the attributes that occupy a cell
  // (and spot handling SH asking for that); circle-in painting needs VT.
  const bool ansi = terminal_state(ws.device).definition.decimal_cursor != 0;
  yes_no_pair("  ANSI = ", ansi, "Auto-wrap = ", ws.corner_scrolls);
  yes_no_pair("  Take-a-spot = ", ws.monochrome, "Spot-handling = ", g_attr_cells != 0, true);
  yes_no_pair("  Line graphics = ", ws.graphics_border, "Full graphics set = ", ws.whole_graphics_set);
  yes_no_pair("  Circle-in paint mode = ", c.has(kCapVT), "Color = ", ws.colour);
  dump_text("  Mnemonics: ");
  dump_line_end();
  for (const auto& row : kMnemonicRows) {
    for (int side = 0; side < 2; ++side) {
      dump_pad(side == 0 ? kIndentColumn : kSecondColumn);
      dump_text(row[side].name);
      defined_text(c.has(row[side].first) && c.has(row[side].second));
    }
    dump_line_end();
  }
  if (!ws.colour) return;
  dump_text("  Colors: ");
  dump_line_end();
  const bool colouring[2] = {c.has(kCapKW) && c.has(kCapKX), c.has(kCapKY) && c.has(kCapKZ)};
  for (int plane = 0; plane < 2; ++plane) {
    dump_pad(kIndentColumn);
    dump_text(plane == 0 ? "Foreground" : "Background");
    dump_text(" coloring ");
    dump_text(colouring[plane] ? "is supported " : "is not supported ");
    dump_line_end();
  }
  for (int i = 0; i < 8; ++i) {
    for (int side = 0; side < 2; ++side) {
      const int colour = i + 8 * side;
      dump_pad(side == 0 ? kIndentColumn : kSecondColumn);
      dump_text(kColourNames[colour]);
      defined_text(c.has(static_cast<WindowCapability>(kCapK0 + colour)));
    }
    dump_line_end();
  }
}

void colour_pair(const char* between, uint8_t colour) {
  dump_pad(kIndentColumn);
  dump_text("Foreground");
  dump_text(between);
  dump_text(kColourNames[colour & 0x0F]);
  dump_pad(kSecondColumn);
  dump_text("Background");
  dump_text(between);
  dump_text(kColourNames[colour >> 4]);
  dump_line_end();
}

void border_type(const WindowSystem& ws, const WindowRecord& w) {
  dump_text("    Type = ");
  const uint8_t ch = w.border_char;
  if (w.border == 0) {
    dump_text("None");
  } else if (ch == ' ') {
    dump_text("Clear");
  } else if (ch > ' ' && ch <= 126) {
    dump_text("Character ");
    dump_text(std::string(1, static_cast<char>(ch)));
  } else {
    dump_text(ws.graphics_border ? "Line graphics" : "Default graphics");
  }
}

void window_information(const WindowSystem& ws, const WindowRecord& w) {
  dump_line_end();
  dump_text("Window name = ");
  dump_text(window_title(w));
  dump_line_end();
  dump_text("  Starting column = ");
  dump_put_integer(w.world_column);
  dump_pad(kSecondColumn);
  dump_text("Starting row = ");
  dump_put_integer(w.world_row);
  dump_line_end();
  dump_text("  Number of columns = ");
  dump_put_integer(w.columns);
  dump_pad(kSecondColumn);
  dump_text("Number of rows = ");
  dump_put_integer(w.rows);
  dump_line_end();
  dump_text("  Border:");
  dump_line_end();
  border_type(ws, w);
  dump_pad(kSecondColumn);
  dump_text("Highlighted = ");
  // Anything but the plain foreground attribute stands out.
  dump_put_yes_no(w.border != 0 && (w.border_attribute & ~kWinAttrForeground) != 0);
  dump_line_end();
  if (ws.colour) colour_pair(" color = ", w.border_colour);
  dump_text("  Scroll = ");
  dump_put_on_off(w.scroll != 0);
  dump_pad(kSecondColumn);
  dump_text("Wrap = ");
  dump_put_on_off(w.wrap != 0);
  dump_line_end();
  dump_text("  Paint mode = ");
  dump_text(w.paint_mode == 2 ? "Middle-out" : w.paint_mode == 3 ? "Circle-in" : "Top-down");
  dump_line_end();
  if (!ws.colour) return;
  for (int which = 0; which < 2; ++which) {
    dump_text(which == 0 ? "  Initial" : "  Current");
    dump_text(" Colors: ");
    dump_line_end();
    colour_pair(" = ", which == 0 ? w.base_colour : w.colour);
  }
}

// The window the NAME option selects ("MAIN": the main window), or null.
const WindowRecord* named_window(const WindowSystem& ws, const std::string& name) {
  if (name == "MAIN") return ws.bottom_window;
  return find_window(ws, name);
}

}  // namespace

void dump_windows() {
  DeviceRecord* device = g_task_terminal != nullptr ? g_task_terminal : host_console_device();
  if (device == nullptr || device->window_kind == 0) return;
  const WindowSystem* ws = window_system_of(device);
  if (ws == nullptr || !ws->built || ws->cur_window == nullptr) return;
  dump_line_end();
  dump_text("*** WINDOW INFORMATION");
  dump_line_end();
  dump_line_end();
  dump_text("Number of windows = ");
  dump_put_integer(ws->active_count);
  dump_line_end();
  dump_text("Current window = ");
  dump_text(window_title(*ws->cur_window));
  dump_line_end();
  dump_line_end();
  terminal_information(*ws);
  const std::string name = dump_option_text(kDumpOptName);
  if (!name.empty()) {
    if (const WindowRecord* w = named_window(*ws, name)) window_information(*ws, *w);
    return;
  }
  for (const WindowRecord* w = ws->cur_window; w != nullptr; w = w->below) {
    if (dump_interrupted()) return;
    window_information(*ws, *w);
  }
}
