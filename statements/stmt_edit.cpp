// EDIT: one program line changed at the console, by change commands written
// behind the line reference ("EDIT 100 C[PRINT ] R[B]") or, with the
// reference alone, in the full-screen line editor. EDIT without a reference
// CALLs the editor program that PRM EDIT= names.
//
// The statement's operand lies in the code behind its head-end code: a
// big-endian 16-bit length and that many characters, the text typed after
// the keyword.
#include <cstring>
#include <string>

#include "engine/big_endian.h"
#include "engine/console_output.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/line_lookup.h"
#include "engine/main_loop.h"
#include "engine/program_areas.h"
#include "engine/program_image.h"
#include "engine/program_text.h"
#include "engine/value_stack.h"
#include "startup/prm_options.h"
#include "statements/line_editor.h"
#include "statements/program_file.h"
#include "statements/statement_table.h"

namespace {

constexpr size_t kEditTextMax = 65000;  // the longest string
constexpr uint32_t kHighestLine = 65534;

// Where the parse of the command text stands.
struct EditCommandText {
  std::string text;
  size_t at = 0;             // behind the line reference
  bool full_screen = false;  // nothing follows the reference
  size_t remaining() const { return text.size() - at; }
};

// The line number of the label whose name starts the text (the name runs to
// "[" or a blank), or 0 when the program has no such label.
uint32_t parse_label_reference(const std::string& text, size_t from, size_t* end) {
  size_t at = from;
  while (at < text.size() && text[at] != '[' && text[at] != ' ') ++at;
  *end = at;
  const std::string name = text.substr(from, at - from);
  const uint8_t* image = current_image();
  ProgramNameAreas areas;
  if (name.empty() || image == nullptr || !read_name_areas(image, &areas) || !areas.has_labels) return 0;
  for (size_t i = 0; i < areas.labels.size(); ++i)
    if (areas.labels[i] == name) return areas.label_lines[i];
  return 0;
}

// The line the text refers to: digits (blanks between them ignored), or a
// label name; a number above the highest line is tried as a label. Raises
// 21 when a label is not found.
uint32_t parse_line_reference(EditCommandText& c) {
  size_t at = 0;
  while (at < c.text.size() && c.text[at] == ' ') ++at;
  const size_t start = at;
  uint32_t number = 0;
  bool digits = false, too_high = false;
  for (; at < c.text.size(); ++at) {
    const char ch = c.text[at];
    if (ch == ' ') continue;
    if (ch < '0' || ch > '9') break;
    digits = true;
    if (!too_high) number = number * 10 + static_cast<uint32_t>(ch - '0');
    if (number > kHighestLine) too_high = true;
  }
  if (!digits || too_high) {
    size_t end = start;
    number = parse_label_reference(c.text, start, &end);
    if (number == 0) throw_error(kErrLineNumber);
    at = end;
  }
  while (at < c.text.size() && c.text[at] == ' ') ++at;
  c.at = at;
  c.full_screen = c.remaining() == 0;
  return number;
}

// Applies the change commands from c.at, left to right, each a letter (or
// none) and, after blanks, text in square brackets:
//   C[text] moves the cursor behind the text's next occurrence,
//   D[text] deletes that occurrence, R[text] writes over the line at the
//   cursor, [text] inserts at the cursor.
void apply_change_commands(const EditCommandText& c, std::string& line) {
  size_t at = c.at;
  size_t cursor = 0;
  while (at < c.text.size()) {
    char command = c.text[at];
    if (command == ' ') {
      ++at;
      continue;
    }
    if (command >= 'a' && command <= 'z') command = static_cast<char>(command - 'a' + 'A');
    if (command == '[') {
      command = 'I';
    } else {
      if (command != 'C' && command != 'D' && command != 'R') throw_error(kErrSyntax);
      ++at;
      while (at < c.text.size() && c.text[at] == ' ') ++at;
      if (at >= c.text.size() || c.text[at] != '[') throw_error(kErrSyntax);
    }
    const size_t close = c.text.find(']', at + 1);
    if (close == std::string::npos) throw_error(kErrSyntax);
    const std::string piece = c.text.substr(at + 1, close - at - 1);
    at = close + 1;
    switch (command) {
      case 'C':
      case 'D': {
        const size_t found = line.find(piece, cursor);
        if (found == std::string::npos) throw_error(kErrSyntax);
        if (command == 'C') {
          cursor = found + piece.size();
        } else {
          line.erase(found, piece.size());
          cursor = found;
        }
        break;
      }
      case 'R':
        if (line.size() < cursor + piece.size()) line.resize(cursor + piece.size(), ' ');
        line.replace(cursor, piece.size(), piece);
        cursor += piece.size();
        break;
      default:
        line.insert(cursor, piece);
        cursor += piece.size();
        break;
    }
    if (line.size() > kEditTextMax) throw_error(kErrMemory);
  }
}

// The number in front of the edited text (0 when it has none; above the
// highest line, the highest line + 1).
uint32_t edited_line_number(const std::string& line) {
  uint32_t number = 0;
  for (size_t at = 0; at < line.size(); ++at) {
    const char ch = line[at];
    if (ch == ' ') continue;
    if (ch < '0' || ch > '9') break;
    number = number * 10 + static_cast<uint32_t>(ch - '0');
    if (number > kHighestLine) return kHighestLine + 1;
  }
  return number;
}

// EDIT alone: the editor program that PRM EDIT= names is CALLed.
ValueCell* call_editor_program(ValueCell* top) {
  uint32_t n = 0;
  while (n < 8 && g_prm_edit_program[n] != 0 && g_prm_edit_program[n] != ' ') ++n;
  ValueCell* name = push_string(reinterpret_cast<const uint8_t*>(g_prm_edit_program), n);
  const uint8_t code = g_stmt_code;
  g_stmt_code = kStmtCall;
  try {
    stmt_call(name);
  } catch (...) {
    g_stmt_code = code;
    throw;
  }
  g_stmt_code = code;
  g_code_ptr = nullptr;
  (void)top;
  return g_eval_base;
}

}  // namespace

ValueCell* stmt_edit(ValueCell* top) {
  if (!g_console_mode) throw_error(kErrStatementUsage);
  const uint8_t* image = current_image();
  if (image != nullptr && image[kHdrProtection] == kProtectedNoPassword) throw_error(kErrEncryption);
  if (g_code_ptr == nullptr) throw_error(kErrSyntax);
  EditCommandText c;
  const uint16_t length = load_be16(g_code_ptr);
  c.text.assign(reinterpret_cast<const char*>(g_code_ptr + 2), length);
  size_t first = 0;
  while (first < c.text.size() && c.text[first] == ' ') ++first;
  if (first == c.text.size()) {
    // The CALL takes the end code behind the operand as its own (an empty
    // argument list) and comes back there.
    g_code_ptr += 2 + length + 1;
    return call_editor_program(top);
  }
  // EDIT takes the rest of the line.
  g_code_ptr = nullptr;

  const uint32_t number = parse_line_reference(c);
  if (c.remaining() == 1) throw_error(kErrSyntax);
  uint8_t* cache_image = current_image();
  if (cache_image != nullptr) clear_recent_lines(cache_image);
  const uint8_t* found = find_program_line(static_cast<uint16_t>(number));
  if (number == 0 || is_program_end(found) || stored_line_number(found) != number) throw_error(kErrLineNumber);
  uint8_t digits[5];
  format_five_digits(number, digits);
  std::string line(reinterpret_cast<const char*>(digits), 5);
  line += ' ';
  line += listed_line(found);

  if (c.full_screen) {
    if (!edit_line(line)) {
      g_escape_pending = 0;
      return top;
    }
  } else {
    apply_change_commands(c, line);
  }

  const uint32_t stored = edited_line_number(line);
  if (stored == 0 || stored > kHighestLine) throw_error(kErrLineNumber);
  enter_console_line(line);
  list_program_lines(static_cast<uint16_t>(stored), static_cast<uint16_t>(stored));
  return top;
}
