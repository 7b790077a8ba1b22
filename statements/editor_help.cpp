// The line editor's key help screen (F6): the function keys and the editing
// keys, two to a row, left text at column 20 and right text at column 50,
// written through the DUMP writer.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "engine/console_output.h"
#include "engine/errors.h"
#include "statements/line_editor.h"
#include "statements/stmt_dump.h"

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

constexpr uint32_t kLeftColumn = 20;
constexpr uint32_t kRightColumn = 50;

void put_line(const char* text) {
  dump_text(text);
  dump_line_end();
}

template <size_t N>
void put_entries(const EditorHelpEntry (&entries)[N]) {
  for (const EditorHelpEntry& e : entries) {
    dump_pad(kLeftColumn);
    dump_put(e.left, e.left_length, kDumpCopy);
    if (e.right_length != 0) {
      dump_pad(kRightColumn);
      dump_put(e.right, e.right_length, kDumpCopy);
    }
    dump_line_end();
  }
}

// The help goes out through the DUMP writer to the terminal; the report
// state of a DUMP (none runs while the editor does) is kept aside.
struct KeyHelpOutput {
  KeyHelpOutput() : saved(std::move(g_dump_output)) { g_dump_output = DumpOutput{}; }
  ~KeyHelpOutput() { g_dump_output = std::move(saved); }
  KeyHelpOutput(const KeyHelpOutput&) = delete;
  KeyHelpOutput& operator=(const KeyHelpOutput&) = delete;
  DumpOutput saved;
};

}  // namespace

void editor_show_keys() {
  ConsoleChannel console;
  if (!console.ok()) {
    raise_error(console.error());
    return;
  }
  KeyHelpOutput output;
  put_line(" ***  LIST OF EDIT KEYS");
  put_line("");
  put_line("");
  put_line("           A) FUNCTION  KEYS  :");
  put_line("");
  put_entries(kFunctionKeyHelp);
  put_line("           B) EDITING  KEYS   :");
  put_entries(kEditingKeyHelp);
  put_line("");
  put_line("");
  dump_text(" ***  Hit any key to continue.");
  dump_line_end();
  dump_put(nullptr, 0, kDumpOutputEnd);
}
