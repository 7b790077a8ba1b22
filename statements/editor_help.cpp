// The line editor's key help screen (F6): the function keys and the editing
// keys, two to a row, left text at column 20 and right text at column 50.
#include <cstring>
#include <string>

#include "statements/line_editor.h"

namespace {

struct EditorHelpEntry {
  const char* left;
  uint8_t left_length;
  const char* right;
  uint8_t right_length;
};

#define KB_HELP(l, r) {l, sizeof(l) - 1, r, sizeof(r) - 1}

constexpr EditorHelpEntry kFunctionKeyHelp[] = {
    KB_HELP("F1 - Page Down", "F3 - Page Up"),
    KB_HELP("F4 - End", "F5 - Undo"),
    KB_HELP("F6 - Help", "F9 - Reprint Statement"),
};

constexpr EditorHelpEntry kEditingKeyHelp[] = {
    KB_HELP("Cursor Up", "Cursor Down"),
    KB_HELP("Cursor Left", "Cursor Right"),
    KB_HELP("Page Up", "Page Down"),
    KB_HELP("Tab / Back Tab", "Home"),
    KB_HELP("Enter (CR)", "Erase (^E)"),
    KB_HELP("Character Delete", "Character Insert"),
    KB_HELP("Line Delete", "Line Insert"),
    KB_HELP("Escape(^x)", ""),
};

#undef KB_HELP

// Report columns are 1-based: text at column n follows n - 1 characters.
constexpr size_t kLeftColumn = 20;
constexpr size_t kRightColumn = 50;

void put_line(std::string& out, const std::string& line) {
  out += line;
  out += "\033LF";
}

template <size_t N>
void put_entries(std::string& out, const EditorHelpEntry (&entries)[N]) {
  for (const EditorHelpEntry& e : entries) {
    std::string line(kLeftColumn - 1, ' ');
    line.append(e.left, e.left_length);
    if (e.right_length != 0) {
      line.resize(kRightColumn - 1, ' ');
      line.append(e.right, e.right_length);
    }
    put_line(out, line);
  }
}

}  // namespace

std::string editor_keys_screen() {
  std::string out;
  put_line(out, " ***  LIST OF EDIT KEYS");
  put_line(out, "");
  put_line(out, "");
  put_line(out, "           A) FUNCTION  KEYS  :");
  put_line(out, "");
  put_entries(out, kFunctionKeyHelp);
  put_line(out, "           B) EDITING  KEYS   :");
  put_entries(out, kEditingKeyHelp);
  put_line(out, "");
  put_line(out, "");
  put_line(out, " ***  Hit any key to continue.");
  return out;
}
