// Saving the window and font settings at the normal end of the task. The
// front end supplies the values; they go to the user's own settings file
// ("KMX.INI" in the user data directory), which holds what the system kept
// in the user's settings key. Every value is decimal text; keys and
// sections the file holds besides these are kept.
#pragma once
#include <string>

struct FontSettings {
  int height, width, escapement, orientation, weight;
  int italic, underline, strike_out, char_set, out_precision, clip_precision, quality, pitch_and_family;
  std::string face_name;
};

// The integer fields of a font as the settings file names them (the face
// name, "lfFaceName", is text and comes last); the printer font's keys have
// the prefix "pr_".
struct FontField {
  const char* key;
  int FontSettings::*member;
};
inline constexpr FontField kFontFields[] = {
    {"lfHeight", &FontSettings::height},
    {"lfWidth", &FontSettings::width},
    {"lfEscapement", &FontSettings::escapement},
    {"lfOrientation", &FontSettings::orientation},
    {"lfWeight", &FontSettings::weight},
    {"lfItalic", &FontSettings::italic},
    {"lfUnderline", &FontSettings::underline},
    {"lfStrikeOut", &FontSettings::strike_out},
    {"lfCharSet", &FontSettings::char_set},
    {"lfOutPrecision", &FontSettings::out_precision},
    {"lfClipPrecision", &FontSettings::clip_precision},
    {"lfQuality", &FontSettings::quality},
    {"lfPitchAndFamily", &FontSettings::pitch_and_family},
};

struct WindowSettings {
  int autosize, mode_132, show_state;
  // The positions to keep: those before a minimise when the window is
  // minimised (show state 2).
  int client_top, client_bottom, client_left, client_right;
  int window_top, window_bottom, window_left, window_right;
  FontSettings font, printer_font;
  int odbc_errors;
};

// The user's settings file.
std::string window_settings_path();

// Fills the settings of the windows; false when there are none to save.
extern bool (*g_window_settings_hook)(WindowSettings* out);

// Writes the settings (nothing in remote-console mode or without windows).
void save_window_settings();
