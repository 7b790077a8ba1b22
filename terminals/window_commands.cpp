// The WINDOW command executor: checks a WindowCommand, changes the window
// records and shows the change. The sub-commands that manage the stack are
// here; creation and shaping, the plane data and queries, and regions,
// panels, resizing and function keys have files of their own.
#include "terminals/window_commands.h"

#include <algorithm>
#include <cstring>

#include "channels/channel_layer.h"
#include "channels/io_status.h"
#include "engine/errors.h"
#include "terminals/terminal_model.h"
#include "terminals/window_commands_internal.h"
#include "terminals/window_output.h"
#include "terminals/window_planes.h"

// Runs one window command at a time against g_window_system, mostly on its current window.
// exec_window_command takes the option and selector from the I/O buffer, or from the two globals
// below for an internal call, and hands a copy of the arguments to execute, which picks the
// handler. Handlers read their arguments in order through one CommandReader, so each item must be
// consumed before the next. A handler's failure comes back as a WindowFailure and is turned into
// an error number at the end of exec_window_command. Queries answer by writing over the I/O
// buffer.
uint8_t g_window_internal_option = 0;
uint8_t g_window_internal_command = 0;

namespace {

// These are the low seven bits of the selector. Values 19 to 29 have no name here and go to the
// put form in execute.
constexpr uint8_t kSubCreate = 0, kSubDelete = 1, kSubSelect = 2, kSubPush = 3, kSubPop = 4, kSubMove = 5,
                  kSubSave = 6, kSubWrap = 7, kSubFkeys = 8, kSubShape = 9, kSubResize = 10, kSubScroll = 11,
                  kSubRefresh = 12, kSubRestore = 13, kSubIoregion = 14, kSubPanel = 15, kSubPut = 16,
                  kSubSwap = 17, kSubAttr = 18, kSubGetinfo = 30, kSubColor = 31, kSubUnwind = 32;
constexpr uint8_t kDeleteRepaint = 2, kDeleteClear = 12;
constexpr uint8_t kOptionName = 4;
constexpr size_t kGetinfoBytes = 138;
constexpr size_t kTerminalDescription = 64;

// Stores the high byte first and keeps only the low 16 bits: 0x12345 is stored as 23 45, and -1 as
// FF FF.
void put16(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v >> 8);
  at[1] = static_cast<uint8_t>(v);
}

// The caller must have unlinked the window already, because the reset wipes its links. The memory
// count goes down by three bytes a cell (character, attribute, colour) before the reset, while the
// record still knows its size.
void release_window(WindowSystem& ws, WindowRecord* w) {
  ws.window_memory -= 3 * static_cast<uint64_t>(w->cells());
  *w = WindowRecord{};
  w->next_free = ws.free_list;
  ws.free_list = w;
}

// A saved window is only forgotten: its record goes back to the pool.
void forget_saved_window(WindowSystem& ws, WindowRecord* w) {
  // A window with nothing above it is the head of the saved list, so the head moves to the one
  // below.
  if (w->above != nullptr) w->above->below = w->below; else ws.saved_windows = w->below;
  if (w->below != nullptr) w->below->above = w->above;
  --ws.saved_count;
  release_window(ws, w);
}

// DELETE ALL: every window but the main one goes, wherever the main window
// stands in the stack, and nothing is shown yet.
void discard_all_but_main(WindowSystem& ws) {
  while (ws.saved_windows != nullptr) forget_saved_window(ws, ws.saved_windows);
  window_delete_all(ws, false);
}

// An optional NAME option: its code is the name item's first byte.
std::string optional_name(CommandReader& r) {
  // The code is only looked at, not consumed, so an item of another kind stays for the next
  // reader. An empty result means that no name was given.
  if (r.empty() || *r.here() != kOptionName) return {};
  return r.name();
}

// The second form deletes everything but the main window; the plain form deletes the named window
// or, without a name, the current one. Active windows are searched before saved ones, and the main
// window is refused.
void cmd_delete(WindowSystem& ws, bool second, CommandReader& r) {
  if (second) {
    const uint8_t how = r.byte();
    discard_all_but_main(ws);
    if (how == kDeleteClear) {
      // The current window is the main one by now, since all others have just been deleted.
      WindowRecord* main = ws.cur_window;
      std::fill(main->characters.begin(), main->characters.end(), ' ');
      std::fill(main->attributes.begin(), main->attributes.end(), 1);
      std::fill(main->colours.begin(), main->colours.end(), main->colour);
      main->cursor_row = main->cursor_column = 0;
    }
    // A value of 2 repaints, 12 blanks the main window and repaints, and any other value deletes
    // without showing the result.
    if (how == kDeleteRepaint || how == kDeleteClear) {
      window_swap_colours(ws, ws.cur_window, true, false);
      window_refresh(ws);
    }
    return;
  }
  WindowRecord* w = ws.cur_window;
  if (!r.empty()) {
    const std::string name = r.name();
    w = find_window(ws, name);
    if (w == nullptr) {
      WindowRecord* saved = find_saved_window(ws, name);
      if (saved == nullptr) window_fail(kWinErrName);
      forget_saved_window(ws, saved);
      return;
    }
  }
  if (w == nullptr || (w->flags & kWinMain)) window_fail(kWinErrMainWindow);
  // The window functions return 0 for success, so a nonzero result is the error number to report.
  if (const int32_t e = window_delete(ws, w)) window_fail(e);
}

void cmd_save(WindowSystem& ws, bool second, CommandReader& r) {
  if (second) r.byte();
  const std::string name = r.name();
  // The name must be free among both active and saved windows. Testing it before the push keeps a
  // refused name from leaving a copy on the stack.
  if (find_window(ws, name) != nullptr || find_saved_window(ws, name) != nullptr) window_fail(kWinErrName);
  if (second) {
    if (ws.cur_window == nullptr || (ws.cur_window->flags & kWinMain)) window_fail(kWinErrMainWindow);
  } else {
    // A copy is saved; the screen and the current window stay.
    if (const int32_t e = window_push(ws, name)) window_fail(e);
  }
  // In the plain form this saves the copy pushed just above, under the same name; in the second
  // form it saves the current window itself.
  if (const int32_t e = window_save(ws, name)) window_fail(e);
}

void cmd_scroll(WindowSystem& ws, CommandReader& r) {
  WindowRecord* w = ws.cur_window;
  const uint8_t direction = r.byte();
  // Directions 0 and 1 only set the window's scroll mode; 6 to 9 move the region's contents, and
  // the rest are ignored.
  if (direction == 0 || direction == 1) {
    w->scroll = direction;
    return;
  }
  if (direction < 6 || direction > 9) return;
  int32_t count = r.empty() ? 1 : r.s16();
  int step = direction - 6;  // 0 up, 1 down, 2 left, 3 right
  if (count < 0) {
    count = -count;
    // A negative count reverses the direction by flipping the low bit: direction 6 with -3 becomes
    // step 1, three lines down, and direction 8 becomes step 3, to the right.
    step ^= 1;
  }
  const int32_t reach = step < 2 ? w->region_rows : w->region_columns;
  // More steps than the region is high or wide would gain nothing: a count of 500 in a 20-row
  // region runs 20 times. The display follows once, after the last step.
  count = std::min(count, reach);
  for (int32_t i = 0; i < count; ++i) scroll_region(ws, w, step, 0);
  if (count > 0) show_and_follow(ws, w);
}

void cmd_attr(WindowSystem& ws, CommandReader& r) {
  const uint8_t request = r.byte();
  if (request >= 32) window_fail(kWinErrAttribute);
  WindowRecord* w = ws.cur_window;
  w->attribute = make_attribute(ws, request);
  // In background text mode the new attribute is marked as background text unless it already
  // carries the foreground bit.
  if ((w->flags & kWinBackgroundTextMode) && !(w->attribute & kWinAttrForeground))
    w->attribute |= kWinAttrBackgroundText;
  window_set_position_and_write(ws, w, false);
}

void cmd_color(WindowSystem& ws, CommandReader& r) {
  const uint8_t colour = r.byte();
  // Without colour support the command succeeds and changes nothing.
  if (!ws.colour) return;
  WindowRecord* w = ws.cur_window;
  // In background text mode the new colour is kept in saved_colour, and the colour in use stays as
  // it is.
  if (w->flags & kWinBackgroundTextMode)
    w->saved_colour = colour;
  else
    w->colour = colour;
  window_set_position_and_write(ws, w, false);
}

void put_name(uint8_t* at, const char* name) { std::memcpy(at, name, kWindowNameLength); }

uint8_t capability_bits(const WindowSystem& ws, std::initializer_list<std::pair<WindowCapability, uint8_t>> bits) {
  uint8_t v = 0;
  for (const auto& [cap, bit] : bits)
    if (ws.capabilities.has(cap)) v |= bit;
  return v;
}

// Builds a fixed layout of 138 bytes for the named or the current window. Offsets are part of the
// reply's format; bytes that no line sets, such as 42 and 44, stay zero.
void cmd_getinfo(WindowSystem& ws, CommandReader& r) {
  const std::string name = optional_name(r);
  const WindowRecord& w = name.empty() ? *ws.cur_window : named_window(ws, name, false);
  std::vector<uint8_t> out(kGetinfoBytes, 0);
  uint8_t* o = out.data();
  put_name(o, w.name);
  put16(o + 8, static_cast<uint32_t>(w.cursor_column));
  put16(o + 10, static_cast<uint32_t>(w.cursor_row));
  int32_t sr = 0, sc = 0;
  // Bytes 8 to 11 give the cursor as the window holds it; this turns the same position into screen
  // coordinates for bytes 12 to 15.
  region_cell_on_screen(ws, &w, w.cursor_row, w.cursor_column, &sr, &sc);
  put16(o + 12, static_cast<uint32_t>(sc));
  put16(o + 14, static_cast<uint32_t>(sr));
  put16(o + 16, static_cast<uint32_t>(w.screen_column));
  put16(o + 18, static_cast<uint32_t>(w.screen_row));
  put16(o + 20, static_cast<uint32_t>(w.columns));
  put16(o + 22, static_cast<uint32_t>(w.rows));
  put16(o + 24, static_cast<uint32_t>(w.region_column_offset));
  put16(o + 26, static_cast<uint32_t>(w.region_row_offset));
  put16(o + 28, static_cast<uint32_t>(w.region_columns));
  put16(o + 30, static_cast<uint32_t>(w.region_rows));
  put16(o + 32, static_cast<uint32_t>(ws.screen_columns));
  put16(o + 34, static_cast<uint32_t>(ws.screen_rows));
  o[36] = w.attribute;
  o[37] = w.border_attribute;
  o[38] = w.selection_attribute;
  o[39] = w.colour;
  o[40] = w.border_colour;
  o[41] = w.background_text_colour;
  uint8_t flags = 0;
  if (w.scroll) flags |= 0x80;
  if (w.wrap) flags |= 0x40;
  if (w.border != 0) flags |= 0x20;
  // The region bit is left out while a panel is selected, so 0x10 and 0x02 are not set together.
  if ((w.flags & kWinRegionActive) && w.selected_panel < 0) flags |= 0x10;
  if (w.flags & kWinMain) flags |= 0x08;
  if (w.selection_given) flags |= 0x04;
  if (w.selected_panel >= 0) flags |= 0x02;
  o[43] = flags;
  put16(o + 45, static_cast<uint32_t>(w.panels_in_use));
  // Three active and two saved windows are reported as 5, 3 and 2.
  put16(o + 47, static_cast<uint32_t>(ws.active_count + ws.saved_count));
  put16(o + 49, static_cast<uint32_t>(ws.active_count));
  put16(o + 51, static_cast<uint32_t>(ws.saved_count));
  o[53] = static_cast<uint8_t>((ws.corner_scrolls ? 0x80 : 0) | (ws.monochrome ? 0x10 : 0) | (ws.colour ? 0x08 : 0));
  o[57] = static_cast<uint8_t>(
      (ws.graphics_border ? 0x80 : 0) |
      capability_bits(ws, {{kCapA1, 0x40}, {kCapCS, 0x20}, {kCapCO, 0x10}, {kCapER, 0x08}, {kCapBU, 0x04},
                           {kCapSB, 0x02}, {kCapBG, 0x01}}));
  o[58] = static_cast<uint8_t>(
      (ws.whole_graphics_set ? 0x02 : 0) |
      capability_bits(ws, {{kCapEB, 0x80}, {kCapBB, 0x40}, {kCapBD, 0x20}, {kCapBF, 0x10}, {kCapBV, 0x08},
                           {kCapCF, 0x04}, {kCapAE, 0x01}}));
  // The count is held at 32 bits and stored as two words, high word first: 100000 bytes (0x186A0)
  // gives 0x0001 and 0x86A0.
  const uint32_t memory = static_cast<uint32_t>(std::min<uint64_t>(ws.window_memory, 0xFFFFFFFFu));
  put16(o + 61, memory >> 16);
  put16(o + 63, memory & 0xFFFF);
  std::string model = terminal_state(ws.device).model_name;
  // Pads a short model name with blanks and cuts a long one to the field's width.
  model.resize(kWindowNameLength, ' ');
  std::memcpy(o + 65, model.data(), kWindowNameLength);
  // The description is 64 blanks at bytes 73 to 136; the last byte of the reply stays zero.
  std::memset(o + 73, ' ', kTerminalDescription);
  window_write_reply(out);
}

void execute(WindowSystem& ws, uint8_t sub, bool second, CommandReader& r) {
  WindowRecord* cur = ws.cur_window;
  switch (sub) {
    case kSubCreate: window_cmd_create(ws, r); return;
    case kSubDelete: cmd_delete(ws, second, r); return;
    case kSubSelect: {
      // The second form carries one more byte ahead of the name, which must be read past to reach
      // it.
      if (second) r.byte();
      WindowRecord& w = named_window(ws, r.name(), false);
      window_select(ws, &w, !second);
      return;
    }
    case kSubPush:
      if (const int32_t e = window_push(ws, optional_name(r))) window_fail(e);
      return;
    case kSubPop:
      if (cur->flags & kWinMain) window_fail(kWinErrMainWindow);
      if (const int32_t e = window_delete(ws, cur)) window_fail(e);
      return;
    case kSubMove: {
      // The command gives the column first, but window_move takes the row first.
      const int32_t column = r.u16(), row = r.u16();
      const std::string name = optional_name(r);
      WindowRecord& w = name.empty() ? *cur : named_window(ws, name, false);
      if (const int32_t e = window_move(ws, &w, row, column)) window_fail(e);
      return;
    }
    case kSubSave: cmd_save(ws, second, r); return;
    case kSubWrap: cur->wrap = r.byte() != 0 ? 1 : 0; return;
    case kSubFkeys: window_cmd_fkeys(ws, r); return;
    case kSubShape: window_cmd_shape(ws, r); return;
    case kSubResize: window_cmd_resize(ws, r); return;
    case kSubScroll: cmd_scroll(ws, r); return;
    case kSubRefresh: window_refresh(ws); return;
    case kSubRestore: {
      WindowRecord* w = find_saved_window(ws, r.name());
      if (w == nullptr) window_fail(kWinErrName);
      window_restore(ws, w);
      return;
    }
    case kSubIoregion: window_cmd_ioregion(ws, r); return;
    case kSubPanel: window_cmd_panel(ws, r); return;
    case kSubPut: window_cmd_put(ws, r); return;
    case kSubSwap:
      // Swapping needs a window under the current one, so a lone window is an access error.
      if (cur->below == nullptr) window_fail(kWinErrAccess);
      window_select(ws, cur->below, true);
      return;
    case kSubAttr: cmd_attr(ws, r); return;
    case kSubGetinfo: cmd_getinfo(ws, r); return;
    case kSubColor: cmd_color(ws, r); return;
    default:
      // Other unknown numbers are ignored without an error.
      if (sub >= 19 && sub <= 29) window_cmd_put_form(ws, sub, r);
      return;
  }
}

}  // namespace

// With saved set, a name not found among the active windows is also looked for among the saved
// ones. The result is a reference because an unknown name ends in window_fail and is not returned
// as null.
WindowRecord& named_window(WindowSystem& ws, const std::string& name, bool saved) {
  WindowRecord* w = find_window(ws, name);
  if (w == nullptr && saved) w = find_saved_window(ws, name);
  if (w == nullptr) window_fail(kWinErrName);
  return *w;
}

std::string next_window_name(const WindowSystem& ws) {
  // Starts at the number of active windows and counts up past names in use: with two active
  // windows and a window named 2, the result is 3.
  for (int32_t k = ws.active_count;; ++k) {
    std::string n = std::to_string(k);
    if (find_window(ws, n) == nullptr && find_saved_window(ws, n) == nullptr) return n;
  }
}

void show_and_follow(WindowSystem& ws, WindowRecord* w) {
  show_window(ws, w);
  // The cursor goes back to the current window, which need not be the one just shown.
  window_set_position_and_write(ws, ws.cur_window, true);
}

void window_write_reply(const std::vector<uint8_t>& reply) {
  // The count leaves out its own two bytes: a 138-byte reply gives 147, stored as 00 93 both at
  // the start of the buffer and at byte 6.
  const size_t count = reply.size() + 9;
  if (count > 0xFFFF) window_fail(kWinErrShort);
  // The buffer grows first; the command stays readable until then.
  if (g_io_buffer_size < kWindowReplyOffset + reply.size() + 5 &&
      grow_io_buffer(static_cast<uint32_t>(kWindowReplyOffset + reply.size())) != 0)
    window_fail(kWinErrMemory);
  std::memcpy(g_io_buffer + kWindowReplyOffset, reply.data(), reply.size());
  put16(g_io_buffer, static_cast<uint32_t>(count));
  put16(g_io_buffer + 6, static_cast<uint32_t>(count));
}

void exec_window_command(int32_t internal) {
  WindowSystem* ws = g_window_system;
  if (ws == nullptr || !ws->windows_enabled || ws->cur_window == nullptr) {
    window_error(kWinErrDisabled);
    return;
  }
  uint8_t option = 0, selector = 0;
  std::vector<uint8_t> args;
  if (internal != 0) {
    // An internal call has no arguments, so its command must be one that can run with an empty
    // reader.
    option = g_window_internal_option;
    selector = g_window_internal_command;
  } else {
    // A buffer too small to hold the count gives 0, which the test for at least 9 then refuses.
    // The smallest command has count 9 and fills 11 bytes, the selector being the last.
    const uint32_t count = g_io_buffer_size >= 2 ? (static_cast<uint32_t>(g_io_buffer[0]) << 8 | g_io_buffer[1]) : 0;
    if (count < 9 || count + 2 > g_io_buffer_size || g_io_buffer[2] != 0x1B || g_io_buffer[3] != 'W' ||
        g_io_buffer[4] != 'I' || g_io_buffer[8] != 2) {
      window_error(kWinErrShort);
      return;
    }
    option = g_io_buffer[9];
    selector = g_io_buffer[10];
    // A copy: a reply overwrites the buffer.
    args.assign(g_io_buffer + kWindowReplyOffset, g_io_buffer + 2 + count);
  }
  // Bit 7 picks the second form of a sub-command: selector 0x81 is sub-command 1, DELETE, in its
  // delete-all form.
  const uint8_t sub = selector & 0x7F;
  const bool second = (selector & 0x80) != 0;
  try {
    // The terminal first takes the current window's colour and attribute,
    // and leaves a border line it was writing on.
    WindowRecord* cur = ws->cur_window;
    if (cur->flags & kWinStatusLine) enter_border_line(*ws, cur, 0, 0);
    if (window_set_position_and_write(*ws, cur, false) != 0) window_fail(kWinErrMemory);
    CommandReader r(args.data(), args.size());
    // Option 2 takes the whole selector as on or off and option 1 is a query; every other option
    // runs the sub-command.
    if (option == 2) {
      draw_insert_marker(*ws, selector != 0);
    } else if (option == 1) {
      window_cmd_query(*ws, sub, second, r);
    } else if (sub == kSubUnwind) {
      // Sub-command 32 touches no window record here and only reports -1; higher numbers do
      // nothing.
      window_error(-1);
    } else if (sub < kSubUnwind) {
      execute(*ws, sub, second, r);
    }
  } catch (const WindowFailure& f) {
    window_error(f.number);
  } catch (const std::bad_alloc&) {
    // Running out of memory while copying or building a reply is reported like any other window
    // error and does not leave this function as an exception.
    window_error(kWinErrMemory);
  }
}
