// The terminal window: a character-cell screen fed by a byte stream (the
// output half) and read through a 64 KB input ring (the input half). On
// Linux its client area is a grid of drawn cells that the host-terminal
// renderer copies to the real terminal.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/host_window.h"

// One screen position. Bytes are Windows-1252 text, box characters in
// line-graphics cells are code page 437.
struct TermWindowCell {
  uint8_t character;
  uint8_t attribute;
  uint8_t foreground;  // colour index 0-31
  uint8_t background;
};
static_assert(sizeof(TermWindowCell) == 4);

constexpr uint8_t kAttrUnderline = 0x01;
constexpr uint8_t kAttrReverse = 0x04;
constexpr uint8_t kAttrIntensity = 0x08;  // also protects from ESC 3 3
constexpr uint8_t kAttrGraphics = 0x10;
constexpr uint8_t kAttrSelected = 0x80;

// What the client area shows at one cell: the character as drawn and the
// style it was drawn with (font and colour slots, below).
struct TermWindowPixel {
  uint8_t character;
  uint8_t font;
  uint8_t text;
  uint8_t back;
  bool operator==(const TermWindowPixel&) const = default;
};
constexpr uint8_t kFontNormal = 0;
constexpr uint8_t kFontUnderline = 1;
constexpr uint8_t kFontGraphics = 2;
// A colour slot is colour index x 2 + 0 for the pair's first value or + 1
// for its second; the two below are the system highlight colours.
constexpr uint8_t kSlotHighlight = 64;
constexpr uint8_t kSlotHighlightText = 65;
constexpr uint8_t colour_slot(uint8_t index, bool second) {
  return static_cast<uint8_t>((index & 31) * 2 + (second ? 1 : 0));
}

// The device context of the drawing calls: the selected style.
struct TermWindowDC {
  uint8_t font = kFontNormal;
  uint8_t text = colour_slot(16, false);
  uint8_t back = colour_slot(17, false);
};

struct TermWindowPoint {
  int16_t column = 0;
  int16_t row = 0;
};

constexpr uint32_t kInputRingSize = 65536;
constexpr uint32_t kCaptureSize = 1024;

// Record flags.
constexpr uint8_t kTwDrawing = 0x01;
constexpr uint8_t kTwCaret = 0x02;
constexpr uint8_t kTwScroll = 0x04;
constexpr uint8_t kTwWrap = 0x08;
constexpr uint8_t kTwAltExtended = 0x20;
constexpr uint8_t kTwEscapePosted = 0x40;
constexpr uint8_t kTwCharPending = 0x80;

struct TermWindow {
  HostWindow window = 0;
  // Room for max(creation columns, 132) x rows, so the 132-column mode
  // never writes past the end; rows are `columns` cells apart.
  std::vector<TermWindowCell> cells;
  TermWindowCell* cursor_cell = nullptr;
  std::vector<uint8_t> input_ring;
  uint32_t input_write = 0;
  uint32_t input_read = 0;
  std::array<uint8_t, kCaptureSize> capture_buffer{};
  TermWindowPoint selection_start;
  TermWindowPoint selection_end;
  uint32_t selection_last = 0;  // column in the low half, row in the high half
  int32_t input_count = 0;
  int32_t state = 0;
  int32_t national_set = 0;
  int32_t selection_count = 0;
  int32_t capture_length = 0;
  uint16_t columns = 80;
  uint16_t rows = 25;
  uint16_t cursor_row = 0;
  uint16_t cursor_col = 0;
  uint16_t view_columns = 0;
  uint16_t view_rows = 0;
  uint16_t view_col = 0;
  uint16_t view_row = 0;
  uint8_t attribute = 0;
  uint8_t foreground = 16;
  uint8_t background = 17;
  uint8_t flags = 0;
  uint8_t modifiers = 0;
  uint8_t capturing = 0;
  // The client area: client_columns x rows drawn cells.
  std::vector<TermWindowPixel> client;
  uint16_t client_columns = 0;
  uint8_t pending_argument = 0;  // the first argument of ESC 1 and ESC 9
};

struct TermWindowCreate {
  HostWindow window = 0;
  uint16_t columns = 132;
  uint16_t rows = 25;
};

using TermWindowHandler = void (*)(TermWindowDC& dc, uint8_t byte);
constexpr int kTermwinStates = 57;

// Process-wide objects of the driver.
extern uint8_t g_termwin_table[kTermwinStates][256];
extern const TermWindowHandler g_termwin_handlers[kTermwinStates];
extern TermWindow* g_termwin_registered;
extern TermWindow* g_termwin_current;
extern int32_t g_termwin_attach_count;
// The three fonts: non-zero from the first attachment to the last
// detachment. On Linux a font is only the kind of a drawn cell.
extern uint32_t g_normal_font, g_underline_font, g_graphics_font;
extern int32_t g_cell_width;
extern int32_t g_cell_height;
// COLORREF values 0x00BBGGRR: [index][0] first, [index][1] second.
extern uint32_t g_colour_table[32][2];
extern const uint8_t g_line_graphics_chars[16];
extern const uint8_t g_national_sets[10][11];
extern uint8_t g_attribute_mask;
extern uint8_t g_hotkey_display;
extern uint8_t g_132_columns;
extern uint8_t g_builtin_face_selected;
struct TermWindowStyleCache {
  uint8_t attribute = 255;  // 255: nothing selected
  uint8_t foreground = 0;
  uint8_t background = 0;
};
extern TermWindowStyleCache g_cell_style_cache;
extern uint8_t g_dbcs_enabled;
extern uint8_t g_dbcs_pending;
extern uint8_t g_dbcs_lead_byte;

// What the window takes from the rest of the task; the terminal layer points
// these at its own state when it wires the window in. Unset entries give a
// window standing alone: ESC is the interrupt character, no quit character,
// no model keys, no hot key.
struct TermWindowLinks {
  int (*escape_char)() = nullptr;  // -1: none
  int (*quit_char)() = nullptr;    // 0: none
  bool (*console_mode)() = nullptr;
  // The task terminal's model key table: a big-endian byte count, then the
  // entries {length, big-endian code, bytes}; null when there is none.
  const uint8_t* (*task_key_table)() = nullptr;
  // SET HOTKEY: a length byte and the bytes, or null; and the key code, 0 none.
  const uint8_t* (*hotkey_string)() = nullptr;
  int (*hotkey_code)() = nullptr;
  void (*pump_messages)() = nullptr;
  void (*fit_font_to_window)() = nullptr;
  // The window's scrolling rows move up by one: `row` of the client area
  // (its top row) is about to leave it.
  void (*row_scrolled_off)(const TermWindow& tw, int row) = nullptr;
};
extern TermWindowLinks g_termwin_links;

// Makes a record current for one interface call and restores the previous
// one on the way out (the message pumps may re-enter for the same record).
struct TermWindowCurrentScope {
  TermWindow* saved;
  explicit TermWindowCurrentScope(TermWindow* tw) : saved(g_termwin_current) { g_termwin_current = tw; }
  ~TermWindowCurrentScope() { g_termwin_current = saved; }
  TermWindowCurrentScope(const TermWindowCurrentScope&) = delete;
  TermWindowCurrentScope& operator=(const TermWindowCurrentScope&) = delete;
};

// Output half.
int termwin_attach(int flag);
// The sequence of key `code` in a model key table (a big-endian byte count,
// then entries {length, big-endian code, bytes}); false when it has none.
bool find_key_sequence(const uint8_t* table, int16_t code, const uint8_t** sequence, size_t* length);
void termwin_build_table();
int termwin_create(const TermWindowCreate& creation);
int termwin_destroy(HostWindow window);
int32_t termwin_write(HostWindow window, const uint8_t* bytes, int32_t length);
int termwin_translate_national(HostWindow window, uint8_t* buffer, int32_t length);
TermWindow* termwin_from_hwnd(HostWindow window);
uint8_t termwin_national_out(int32_t set, uint8_t byte);
uint8_t termwin_national_in(int32_t set, uint8_t byte);
void termwin_read_system_colours();

// Cells and the cursor of the current record.
TermWindowCell* termwin_cell_at(TermWindow& tw, int row, int column);
void termwin_set_cursor(TermWindow& tw, int row, int column);
void termwin_blank(TermWindow& tw, TermWindowCell* from, size_t count);

// Drawing into the client area.
void termwin_select_cell_colours(TermWindowDC& dc, const TermWindowCell& cell);
void termwin_draw_text(TermWindowDC& dc, int row, int column, uint8_t character);
void termwin_draw_cell(TermWindowDC& dc, TermWindow& tw, int row, int column);
void termwin_draw_row(TermWindowDC& dc, TermWindow& tw, int row);
void termwin_fill_client(TermWindow& tw, int from_row, int to_row);
void termwin_scroll_client(TermWindow& tw, int top_row, int bottom_row, int by);
void termwin_paint(TermWindow& tw, int top, int left, int bottom, int right);
// A new number of rows for the screen (at least 2), as the window it is
// shown in changed size: the cursor keeps its row on a smaller screen, the
// rows above it giving way; a larger one gains blank rows at the bottom.
// 0 when memory runs out (nothing changed).
int termwin_set_rows(TermWindow& tw, uint16_t rows);
void termwin_invalidate(TermWindow& tw);
const TermWindowPixel& termwin_client_cell(const TermWindow& tw, int row, int column);

// The output handlers that other parts call directly.
void termwin_put_char(TermWindowDC& dc, uint8_t byte);
void termwin_line_feed(TermWindowDC& dc);
void termwin_insert_line(TermWindowDC& dc, uint8_t byte);
void termwin_display_control(TermWindowDC& dc, uint8_t n);

// Input half.
int termwin_read_input(HostWindow window, uint8_t* out);
int32_t termwin_input_count(HostWindow window);
// Takes back the last `count` bytes queued (a key that answered a box).
void termwin_drop_newest_input(HostWindow window, int32_t count);
int termwin_has_selection(HostWindow window);
int termwin_paste(HostWindow window);
int termwin_send_menu_key(HostWindow window, int look_up);
int termwin_queue_input(uint8_t byte);
int termwin_queue_key(int16_t code);
bool termwin_model_has_key(int16_t code);
intptr_t termwin_wnd_proc(HostWindow window, uint32_t message, uintptr_t wparam, intptr_t lparam);
void termwin_clear_modifiers(HostWindow window);
bool termwin_on_key_down(TermWindow& tw, uint32_t key, intptr_t lparam);
bool termwin_on_key_up(TermWindow& tw, uint32_t key, intptr_t lparam);
bool termwin_on_system_key(TermWindow& tw, uint32_t key);
bool termwin_on_char(TermWindow& tw, uint8_t character);

// Mouse settings (section [MOUSE]).
extern uint8_t g_mouse_click, g_mouse_rightclick, g_mouse_dblclick;
extern std::vector<std::array<uint8_t, 2>> g_mouse_controlkey;
extern std::string g_mouse_yesno;
extern uint8_t g_block_selection, g_mouse_controlc, g_mouse_controlv;
// lookup(key) gives the key's value, or null when the key is absent.
void termwin_read_mouse_settings(bool section_exists, const char* (*lookup)(const char* key));

// Click state.
extern uint8_t g_dragging;
extern uint8_t g_click_state;
extern uint8_t g_click_timer;
extern intptr_t g_click_position;
constexpr uint32_t kClickTimerId = 2;
constexpr uint32_t kMsgEscapeNotice = kMsgUser + 1;
constexpr uint32_t kMsgQuitNotice = kMsgUser + 2;

// Selection, clicks, copy.
int32_t termwin_selection_extent(const TermWindow& tw, TermWindowPoint start, TermWindowPoint end);
void termwin_draw_selection(TermWindow& tw, bool on);
bool termwin_on_mouse(TermWindow& tw, uint32_t message, intptr_t lparam);
void termwin_on_click(TermWindow& tw, intptr_t position);
bool termwin_click_key_name(TermWindow& tw, int row, int column);
bool termwin_click_choice(TermWindow& tw, int row, int column);
void termwin_double_click(TermWindow& tw, intptr_t position);
void termwin_copy_selection(TermWindow& tw);
void show_out_of_memory();

// Screen dumps for tests and diagnostics: one line per row of the current
// column mode, trailing blanks kept. Attribute dumps give each cell's
// attribute as two hex digits.
std::vector<std::string> termwin_dump_text(const TermWindow& tw);
std::vector<std::string> termwin_dump_attributes(const TermWindow& tw);
std::string termwin_dump_row(const TermWindow& tw, int row);
