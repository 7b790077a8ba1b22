/*
 * Writes the window's flags, position and fonts to an INI file in the user data directory. The
 * values come from a hook that fills a WindowSettings; without one, or when it returns false,
 * nothing is written.
 */
#include "startup/window_settings.h"

#include <sys/stat.h>

#include "frontend/front_end_flags.h"
#include "platform/ini_file.h"
#include "startup/install_paths.h"

bool (*g_window_settings_hook)(WindowSettings* out) = nullptr;

// The name is appended directly, so the directory must end with a slash.
std::string window_settings_path() { return g_user_data_dir + "KMX.INI"; }

static void put(const char* section, const std::string& key, int value) {
  ini_write_string(window_settings_path(), section, key, std::to_string(value));
}

// The user data directory and its parents, private to the user when made.
static void make_settings_directory() {
  const std::string& dir = g_user_data_dir;
  // Starting at 1 skips the root; /a/b/ makes /a, then /a/b. Directories that exist make mkdir
  // fail, which is ignored.
  for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1))
    ::mkdir(dir.substr(0, at).c_str(), 0700);
}

static void put_font(const std::string& prefix, const FontSettings& f) {
  const char* s = "Font Information";
  // The members come from the kFontFields table; the prefix keeps the two fonts' keys apart within
  // one section.
  for (const FontField& field : kFontFields) put(s, prefix + field.key, f.*field.member);
  ini_write_string(window_settings_path(), s, prefix + "lfFaceName", f.face_name);
}

void save_window_settings() {
  if (g_remote_console || !g_window_settings_hook) return;
  WindowSettings w{};
  // An empty directory would put the file in the current one.
  if (!g_window_settings_hook(&w) || g_user_data_dir.empty()) return;
  make_settings_directory();
  put("Window Flags", "autosize", w.autosize);
  put("Window Flags", "mode_132", w.mode_132);
  put("Window Flags", "showState", w.show_state);
  put("Window Flags", "ODBCErrors", w.odbc_errors);
  put("Window Position", "client_top", w.client_top);
  put("Window Position", "client_bottom", w.client_bottom);
  put("Window Position", "client_left", w.client_left);
  put("Window Position", "client_right", w.client_right);
  put("Window Position", "window_top", w.window_top);
  put("Window Position", "window_bottom", w.window_bottom);
  put("Window Position", "window_left", w.window_left);
  put("Window Position", "window_right", w.window_right);
  put_font("", w.font);
  put_font("pr_", w.printer_font);
}
