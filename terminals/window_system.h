// The text-window system of one window terminal: a stack of named windows
// inside a 1000 x 1000 world of which the screen shows a view. Every window
// owns its character, attribute and (on colour terminals) colour planes, so
// that it can be covered, uncovered, moved, saved and restored without the
// program drawing it again. Two internal screen-sized windows, "worldv1"
// (what the screen shows) and "worldv2" (what it should show), give the
// difference that is repainted.
//
// One WindowSystem per window-terminal device, reached from its device
// record; g_window_system is the one the driver serves in this call. The
// records are native structs; window_record_image gives the fixed 532-byte
// little-endian image that only the monitor snapshot carries.
//
// Operations return 0 or a window error number (71 no free record, 72 main
// window, 87 size, 88 name, 33 memory) and leave the status word alone;
// window_error puts a number into the status word.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct DeviceRecord;

constexpr int32_t kWorldSize = 1000;
constexpr size_t kWindowNameLength = 8;
constexpr int32_t kMaxPanels = 15;
constexpr size_t kWindowRecordImageBytes = 532;
constexpr size_t kRegionRecordImageBytes = 44;
// A window's cell count must fit the 16-bit map lengths and size fields.
constexpr uint32_t kMaxWindowCells = 65535;

// Window error numbers (raised through the status word).
constexpr int32_t kWinErrMemory = 33;
constexpr int32_t kWinErrTooMany = 71;
constexpr int32_t kWinErrMainWindow = 72;
constexpr int32_t kWinErrDisabled = 74;
constexpr int32_t kWinErrTitle = 76;
constexpr int32_t kWinErrFit = 87;
constexpr int32_t kWinErrName = 88;
constexpr int32_t kWinErrZeroSize = 93;
constexpr int32_t kWinErrCoordinate = 94;
constexpr int32_t kWinErrFunctionKey = 95;

// Cell attribute bits inside the planes.
constexpr uint8_t kWinAttrForeground = 0x01;
constexpr uint8_t kWinAttrReverse = 0x02;
constexpr uint8_t kWinAttrBlink = 0x08;
constexpr uint8_t kWinAttrUnderline = 0x04;
constexpr uint8_t kWinAttrBackgroundText = 0x10;
constexpr uint8_t kWinAttrGraphics = 0x20;

// Window flags.
constexpr uint8_t kWinMain = 0x01;
constexpr uint8_t kWinCornerScrolls = 0x02;
constexpr uint8_t kWinPushed = 0x04;
constexpr uint8_t kWinRegionActive = 0x08;
constexpr uint8_t kWinGeometrySaved = 0x10;
constexpr uint8_t kWinStatusLine = 0x20;  // writing on a border line
constexpr uint8_t kWinBackgroundTextMode = 0x40;
constexpr uint8_t kWinStatusColour = 0x80;

struct RegionRecord {
  int32_t column_offset = 0;
  int32_t row_offset = 0;
  int32_t columns = 0;
  int32_t rows = 0;
  int32_t border = 0;
  char name[kWindowNameLength] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
};

// WINDOW FKEYS: entries {key number, text length, text}; windows created or
// pushed from a window share its set, and a change to a shared set copies it.
struct FunctionKeySet {
  int32_t references = 0;
  std::vector<uint8_t> entries;
};

struct WindowRecord {
  uint8_t flags = 0;
  uint8_t base_colour = 0;
  uint8_t background_text_colour = 0;  // LICOLOR
  uint8_t saved_colour = 0;            // while the background-text colour applies
  int32_t cursor_column = 0;           // in the I/O region
  int32_t cursor_row = 0;
  uint8_t attribute = 1;
  uint8_t colour = 15;
  uint8_t pending_colour = 0;
  uint8_t pending_attribute = 0;
  int32_t saved_cursor_column = 0;
  int32_t saved_cursor_row = 0;
  uint8_t visibility = 0;  // 0 outside the view, 1 partly, 2 wholly visible
  int32_t first_visible_row = 0;
  int32_t first_visible_column = 0;
  int32_t world_column = 0;
  int32_t world_row = 0;
  int32_t columns = 0;  // with the border
  int32_t rows = 0;
  int32_t screen_column = 0;  // of the visible part
  int32_t screen_row = 0;
  int32_t visible_columns = 0;
  int32_t visible_rows = 0;
  int32_t region_screen_column = 0;  // of the I/O region origin, clamped into the screen
  int32_t region_screen_row = 0;
  int32_t region_last_column = 0;  // last reachable screen column of the region
  int32_t region_last_row = 0;
  int32_t region_visible_columns = 0;
  int32_t region_visible_rows = 0;
  int32_t region_column_offset = 0;  // in the window
  int32_t region_row_offset = 0;
  int32_t region_world_column = 0;
  int32_t region_world_row = 0;
  int32_t region_columns = 0;
  int32_t region_rows = 0;
  // Planes, rows x columns each, row-major; the colour plane is empty on a
  // terminal without colour (the attribute plane stands for it).
  std::vector<uint8_t> characters;
  std::vector<uint8_t> colours;
  std::vector<uint8_t> attributes;
  WindowRecord* below = nullptr;  // in the saved list: the next saved window
  WindowRecord* above = nullptr;  // in the saved list: the previous one
  WindowRecord* next_free = nullptr;
  uint8_t region_border = 0;  // border width of the current region
  uint8_t border = 0;         // border width of the window
  uint8_t border_line_saved_border = 0;
  uint8_t border_char = 0;
  uint8_t region_is_screen = 0;
  uint8_t scroll = 1;
  uint8_t region_saved_scroll = 1;
  uint8_t border_line_saved_scroll = 1;
  uint8_t wrap = 1;
  uint8_t region_saved_wrap = 1;
  uint8_t border_line_saved_wrap = 1;
  int32_t panel_capacity = 0;
  char name[kWindowNameLength] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  uint8_t border_attribute = 1;
  uint8_t border_colour = 15;
  uint8_t selection_attribute = 0;
  uint8_t selection_given = 0;
  std::string title;
  int32_t title_position = 5;
  uint8_t paint_mode = 1;  // 1 top down, 2 middle out, 3 circle in
  uint8_t region_slot = 0;
  uint8_t remembered_regions = 0;
  int8_t selected_panel = -1;
  int32_t panels_in_use = 0;
  int32_t held_colour_key = 0;  // K0-KF held for a KW or KY selection
  std::shared_ptr<FunctionKeySet> function_keys;
  RegionRecord full_geometry;  // kept while a region or panel is active
  RegionRecord remembered_region;
  std::array<RegionRecord, kMaxPanels> panels{};
  std::array<int32_t, 8> border_saved_region{};  // region fields saved on a border line
  // Border sides: left, right, top, bottom (column, row, columns, rows in the window).
  std::array<std::array<int32_t, 4>, 4> border_sides{};

  uint32_t cells() const { return static_cast<uint32_t>(rows) * static_cast<uint32_t>(columns); }
};

// The parameter block CREATE, SHAPE, PANEL and the start-up fill before they
// call the window layer.
struct WindowCreateParams {
  int32_t row = 0;
  int32_t column = 0;
  int32_t rows = 0;
  int32_t columns = 0;
  int32_t border = 0;        // border width 0 or 1
  int32_t border_style = 0;  // -1 line graphics, 0 none, otherwise the border character
  int32_t title_position = 5;
  int32_t panel_count = 0;
  bool keep_beneath = false;  // INIT NONE
  std::string name;           // empty: blanks
  std::string title;
  const uint8_t* colour_map = nullptr;
  const uint8_t* text_map = nullptr;
  const uint8_t* attribute_map = nullptr;
  uint32_t map_length = 0;
  uint8_t border_char = ' ';
  uint8_t border_attribute = 1;
  uint8_t border_colour = 15;
  uint8_t line_colour = 15;
  uint8_t background_text_colour = 0;
  uint8_t saved_colour = 0;
  bool background_text_mode = false;
  uint8_t selection_attribute = 0;
  bool selection_given = false;
  bool scroll = true;
  bool wrap = true;
  uint8_t fill_char = ' ';
  uint8_t fill_colour = 15;
  uint8_t fill_attribute = 1;
  uint8_t paint_mode = 1;
};

// The terminal sequences the window system uses, in this order.
enum WindowCapability : uint8_t {
  kCapA1, kCapA2, kCapA3, kCapA4, kCapA5,
  kCapAA, kCapAB, kCapAC, kCapAD, kCapAE, kCapAF,
  kCapCO, kCapCN, kCapCS,
  kCapBR, kCapER, kCapBU, kCapEU,
  kCapEB, kCapBB, kCapBD, kCapBV, kCapBF,
  kCapSF, kCapSB, kCapCF, kCapBG, kCapEG,
  kCapKS, kCapKT, kCapKU, kCapKV,
  kCapKW, kCapKX, kCapKY, kCapKZ,
  kCapK0,  // K0 to KF follow
  kCapVT = kCapK0 + 16,
  kCapabilityCount
};

struct WindowCapabilities {
  std::array<std::string, kCapabilityCount> seq;
  bool has(WindowCapability c) const { return !seq[c].empty(); }
};

struct WindowSystem {
  DeviceRecord* device = nullptr;
  bool windows_enabled = false;  // g_windows_enabled (WO clears it, WN sets it)
  bool built = false;            // window_system_init has run
  WindowRecord* windows_off_current = nullptr;  // the current window when WO came
  // The model the system was built for (empty: the built-in one): a new
  // model (the configuration read after the first output, SL ... EL)
  // builds it again.
  std::vector<uint8_t> built_for;
  // The record pool (g_window_pool) and the lists.
  std::vector<std::unique_ptr<WindowRecord>> pool;
  WindowRecord* free_list = nullptr;
  WindowRecord* cur_window = nullptr;     // g_cur_window: the top of the active stack
  WindowRecord* bottom_window = nullptr;  // g_bottom_window: the main window "0"
  WindowRecord* saved_windows = nullptr;  // g_saved_windows
  WindowRecord* screen_image = nullptr;   // g_screen_image: "worldv1"
  WindowRecord* target_image = nullptr;   // g_target_image: "worldv2"
  int32_t view_column = 0;                // g_view_col
  int32_t view_row = 0;                   // g_view_row
  uint64_t window_memory = 0;             // g_window_memory
  int32_t active_count = 0;
  int32_t saved_count = 0;
  // Screen and terminal facts read at start-up.
  int32_t screen_columns = 80;
  int32_t screen_rows = 24;
  bool colour = false;  // three planes
  bool corner_scrolls = false;      // A6: writing the bottom-right cell scrolls
  bool monochrome = false;          // A8: attributes masked to 0x21
  uint8_t terminal_flags = 0;       // A9
  bool graphics_border = false;     // BG/EG with G0-G5: the line-graphics border set
  bool whole_graphics_set = false;  // G6-GF too
  std::array<uint8_t, 16> border_set{};
  int32_t function_key_count = 0;
  size_t longest_cursor_address = 0;
  WindowCapabilities capabilities;
  // Terminal state as last sent (g_term_attribute, g_term_colour).
  uint8_t term_attribute = 1;
  uint8_t term_colour = 15;
  bool cursor_on = true;  // g_cursor_on
  // Where the terminal cursor is, -1 when not known.
  int32_t term_row = -1;
  int32_t term_column = -1;
  // The paint buffer (g_paint_buffer, g_paint_buffer_size): a repaint is
  // built here before it is sent.
  std::vector<uint8_t> paint_buffer;
  size_t paint_used = 0;
  WindowCreateParams create_params;
  // The 13 mode flags of the driver and the mnemonic executor.
  std::array<uint8_t, 13> mode_flags{};
  // The two cells under the insert marker.
  std::array<uint8_t, 6> insert_marker_saved{};
  bool insert_marker_shown = false;
};

// The system the driver serves in this call (null outside it).
extern WindowSystem* g_window_system;

// The device's window system, made (not yet built) on first use; null when
// the device is no window terminal.
WindowSystem* window_system_of(DeviceRecord* device);
// Forgets every device's window system (tests, the end of the task).
void reset_window_systems();

// Puts window error `error` into the status word (failed, error number).
void window_error(int32_t error);

// Builds the system for its device's terminal definition: 0 or 33.
int32_t window_system_init(WindowSystem& ws);
// Frees everything and builds the system again (the terminal model changed).
int32_t rebuild_window_system(WindowSystem& ws);
// True when the device's model is no longer the one the system was built for.
bool window_model_changed(const WindowSystem& ws);

// Creates a window from `p` on top of the stack and makes it current.
int32_t window_create(WindowSystem& ws, const WindowCreateParams& p);
int32_t window_delete(WindowSystem& ws, WindowRecord* w);
void window_delete_all(WindowSystem& ws, bool repaint);
void window_select(WindowSystem& ws, WindowRecord* w, bool repaint);
int32_t window_move(WindowSystem& ws, WindowRecord* w, int32_t row, int32_t column);
// Copies the current window on top; `name` empty gives the first free
// decimal name counting from the active count.
int32_t window_push(WindowSystem& ws, const std::string& name);
// Takes the current window off the stack into the saved list under `name`.
int32_t window_save(WindowSystem& ws, const std::string& name);
void window_restore(WindowSystem& ws, WindowRecord* w);
// Search the active stack from the top, or the saved list (8 bytes, blank-padded).
WindowRecord* find_window(const WindowSystem& ws, const std::string& name);
WindowRecord* find_saved_window(const WindowSystem& ws, const std::string& name);
void unlink_window(WindowSystem& ws, WindowRecord* w);
void move_view(WindowSystem& ws, int32_t row, int32_t column, bool select);
void recompute_visibility(WindowSystem& ws, WindowRecord* w);
// The name blank-padded (or cut) to 8 characters.
std::array<char, kWindowNameLength> window_name(const std::string& name);

// The 532-byte little-endian image of a record for the monitor snapshot
// (pointers as 0).
std::array<uint8_t, kWindowRecordImageBytes> window_record_image(const WindowRecord& w);
