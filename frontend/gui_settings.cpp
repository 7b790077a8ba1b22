/*
 * Settings pass through the globals here in both directions: the read functions fill them at
 * start-up, and collect_gui_settings copies them into a WindowSettings for saving. Numbers from
 * the user's file go through read_number, so one bad value falls back alone and leaves its
 * neighbours as read. WinMain sets the window size through register_window_classes before
 * init_instance reads the rest, and the paths of both settings files must be known by then.
 */
#include "frontend/gui_settings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "frontend/front_end_flags.h"
#include "frontend/termwin.h"
#include "frontend/termwin_host.h"
#include "platform/ini_file.h"
#include "startup/install_paths.h"

uint8_t g_autosize = 0;
uint8_t g_odbc_debug = 0;
int32_t g_frame_show_state = 3;
FrameRect g_frame_rect;
FrameRect g_frame_client_rect{0, 0, 640, 375};
FontSettings g_terminal_logfont;
FontSettings g_printer_logfont;
uint16_t g_window_hsize = 132;
uint16_t g_window_vsize = 24;
std::string g_frame_title;

namespace {

constexpr int32_t kShowMaximised = 3;
constexpr char kProductName[] = "Kestrelmount";
// A terminal window no larger than the cell buffers the emulator keeps.
constexpr long kMaxColumns = 132;
constexpr long kMaxRows = 255;

// The font a first start gets. The host draws with its own font; these
// are the values kept for it.
FontSettings default_font(const char* face) {
  FontSettings f{};
  f.height = -13;
  f.width = 8;
  f.weight = 400;
  f.out_precision = 1;
  f.clip_precision = 1;
  f.pitch_and_family = 0x31;  // fixed pitch, modern family
  f.face_name = face;
  return f;
}

// A value of the user's file as a decimal number, or `fallback` when it is
// missing or no number.
int32_t read_number(const char* section, const std::string& key, int32_t fallback) {
  // The \x01 default marks a missing key. Empty text is caught as well, because strtol could
  // otherwise turn it into 0 instead of the fallback.
  const std::string text = ini_read_string(window_settings_path(), section, key, "\x01");
  if (text == "\x01" || text.empty()) return fallback;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  // Trailing characters refuse the whole value, so "12x" gives the fallback and not 12. The range
  // test matters where long is wider than 32 bits.
  if (*end != 0 || errno != 0 || v < INT32_MIN || v > INT32_MAX) return fallback;
  return static_cast<int32_t>(v);
}

FontSettings read_font(const std::string& prefix, const FontSettings& d) {
  const char* s = "Font Information";
  FontSettings f;
  // Both fonts share one section and one field table; only the prefix, empty or "pr_", keeps their
  // keys apart.
  for (const FontField& field : kFontFields) f.*field.member = read_number(s, prefix + field.key, d.*field.member);
  // A face name is at most 31 characters and a zero.
  f.face_name = ini_read_string(window_settings_path(), s, prefix + "lfFaceName", d.face_name, 31);
  return f;
}

FrameRect read_rect(const char* prefix, const FrameRect& d) {
  const char* s = "Window Position";
  const std::string p = prefix;
  FrameRect r;
  r.top = read_number(s, p + "_top", d.top);
  r.bottom = read_number(s, p + "_bottom", d.bottom);
  r.left = read_number(s, p + "_left", d.left);
  r.right = read_number(s, p + "_right", d.right);
  return r;
}

// Adds in 64 bits so the sum cannot overflow, then stops at INT32_MAX. Only the upper end is
// checked because both callers pass a positive shift.
int32_t shifted(int32_t edge, int32_t by) {
  const int64_t v = static_cast<int64_t>(edge) + by;
  return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
}

// Malformed text or a value below 1 gives the fallback, while one that is too large is capped:
// window_hsize=200 becomes 132. A number too long for strtol saturates and is capped too.
uint16_t read_size(const char* key, uint16_t fallback, long most) {
  const std::string text = ini_read_string(g_product_ini_path, "BASIC", key);
  if (text.empty()) return fallback;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (*end != 0 || v < 1) return fallback;
  return static_cast<uint16_t>(v > most ? most : v);
}

}  // namespace

void normalise_frame_rect(FrameRect* r) {
  if (r->left < 0) {
    // INT32_MIN has no positive counterpart, so it shifts by INT32_MAX. Otherwise left -10 and
    // right 630 become 0 and 640.
    const int32_t by = r->left == INT32_MIN ? INT32_MAX : -r->left;
    r->right = shifted(r->right, by);
    r->left = 0;
  }
  if (r->top < 0) {
    const int32_t by = r->top == INT32_MIN ? INT32_MAX : -r->top;
    r->bottom = shifted(r->bottom, by);
    r->top = 0;
  }
}

void read_gui_settings() {
  const char* flags = "Window Flags";
  g_autosize = read_number(flags, "autosize", 0) != 0 ? 1 : 0;
  g_132_columns = read_number(flags, "mode_132", 0) != 0 ? 1 : 0;
  g_frame_show_state = read_number(flags, "showState", kShowMaximised);
  if (g_frame_show_state == 0) g_frame_show_state = kShowMaximised;
  g_odbc_debug = static_cast<uint8_t>(read_number(flags, "ODBCErrors", 0) & 0xFF);
  g_frame_client_rect = read_rect("client", FrameRect{0, 0, 640, 375});
  g_frame_rect = read_rect("window", FrameRect{});
  // Without a saved frame the client rectangle stands for it: a terminal
  // has no borders or menu bar to add.
  if (g_frame_rect.right == 0 || g_frame_rect.bottom == 0) g_frame_rect = g_frame_client_rect;
  // Runs after the fallback so that a client rectangle standing in is moved too;
  // g_frame_client_rect itself stays as read.
  normalise_frame_rect(&g_frame_rect);
  g_terminal_logfont = read_font("", default_font("DejaVu Sans Mono"));
  read_printer_font();
}

void read_printer_font() { g_printer_logfont = read_font("pr_", default_font(kDefaultPrinterFace)); }

void register_window_classes() {
  g_window_hsize = read_size("window_hsize", 132, kMaxColumns);
  // One less than the row limit, since the window is made one row taller: 254 + 1 = 255.
  g_window_vsize = read_size("window_vsize", 24, kMaxRows - 1);
}

std::string build_frame_title(bool serves_dde) {
  std::string title = ini_read_string(g_product_ini_path, "BASIC", "window_name");
  // init_instance asks again once DDE is active; a configured window_name wins both times.
  if (title.empty()) title = std::string(kProductName) + (serves_dde ? "[S/C]" : "[C]");
  return title;
}

bool collect_gui_settings(WindowSettings* w) {
  // Leaves *w untouched, so the result must be checked before it is used.
  if (g_remote_console || !g_termwin_host.open) return false;
  w->autosize = g_autosize;
  w->mode_132 = g_132_columns;
  w->show_state = g_frame_show_state;
  w->odbc_errors = g_odbc_debug;
  w->client_top = g_frame_client_rect.top;
  w->client_bottom = g_frame_client_rect.bottom;
  w->client_left = g_frame_client_rect.left;
  w->client_right = g_frame_client_rect.right;
  w->window_top = g_frame_rect.top;
  w->window_bottom = g_frame_rect.bottom;
  w->window_left = g_frame_rect.left;
  w->window_right = g_frame_rect.right;
  w->font = g_terminal_logfont;
  w->printer_font = g_printer_logfont;
  return true;
}
