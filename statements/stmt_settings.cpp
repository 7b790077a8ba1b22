// PRECISION and FLOATING POINT, SET CTL, SHORTVAR and LONGVAR, SYNC, and the
// directory statements SET DIR, SET DRIVE and SET PREFIX.
#include <string>
#include <vector>

#include "channels/channel_open.h"
#include "channels/os_file.h"
#include "engine/decimal.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/lexer.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "engine/variables.h"
#include "statements/stmt_settings.h"
#include "terminals/terminal_links.h"

namespace {

// Changes settings of the task: numeric precision, the CTL value, the variable-name mode, and the
// directory, drive and prefix list. Executors that take an operand check it on the value stack
// before they touch the setting, so a refused value leaves the old one in force. The directory and
// prefix statements share one check for printable text, and the prefixes are kept twice, as the
// text of a variable and as a split list.
constexpr int8_t kFloatingPoint = 127;
constexpr int32_t kMaxPrecision = 14;
constexpr uint32_t kMaxPrefixes = 20;
constexpr uint32_t kMaxPrefixLength = 128;
constexpr uint16_t kPrefixVariable = 2;

bool all_printable(const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (p[i] < 0x20 || p[i] > 0x7E) return false;
  return true;
}

// True for an empty text too, so a caller that treats empty differently must test the length
// first.
bool all_blank(const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (p[i] != ' ') return false;
  return true;
}

// The string argument of the directory statements, checked; null (17
// raised) when it is no string or holds unprintable characters.
const uint8_t* printable_argument(const ValueCell* top, uint32_t* length) {
  if (!top->is_string()) {
    raise_error(kErrParameter);
    return nullptr;
  }
  const uint8_t* p = cell_string(*top);
  *length = top->str_length();
  if (!all_printable(p, *length)) {
    raise_error(kErrParameter);
    return nullptr;
  }
  return p;
}

}  // namespace

ValueCell* stmt_precision(ValueCell* top) {
  const int32_t v = top->int_value();
  // 127 is let through beside 0 to 14 because it is the value for floating point, so PRECISION 127
  // does the same as FLOATING POINT.
  if (top->kind() != kCellInteger || ((v < 0 || v > kMaxPrecision) && v != kFloatingPoint)) {
    raise_error(kErrRange);
    return top + 1;
  }
  g_precision = g_declared_precision = static_cast<int8_t>(v);
  return top + 1;
}

ValueCell* stmt_floating_point(ValueCell* top) {
  g_precision = g_declared_precision = kFloatingPoint;
  return top;
}

ValueCell* stmt_set_ctl(ValueCell* top) {
  if (top->kind() != kCellInteger) {
    raise_error(kErrRange);
    return top + 1;
  }
  g_ctl = top->int_value();
  return top + 1;
}

ValueCell* stmt_shortvar(ValueCell* top) {
  // One executor serves both statements; a code other than kStmtShortvar turns the mode off.
  g_prm_shortvar = g_stmt_code == kStmtShortvar ? 1 : 0;
  return top;
}

ValueCell* stmt_sync(ValueCell* top) { return top; }

ValueCell* stmt_set_dir(ValueCell* top) {
  uint32_t n = 0;
  const uint8_t* p = printable_argument(top, &n);
  if (p == nullptr || all_blank(p, n)) return top;
  if (change_directory(reinterpret_cast<const char*>(p), n) != 0) raise_error(kErrNotFound);
  return top;
}

ValueCell* stmt_set_drive(ValueCell* top) {
  int32_t drive = -1;
  if (top->kind() == kCellInteger) {
    drive = top->int_value();
  } else if (top->is_string()) {
    const uint8_t* p = cell_string(*top);
    const uint32_t n = top->str_length();
    uint8_t letter = n >= 1 ? p[0] : 0;
    if (letter >= 'a' && letter <= 'z') letter = static_cast<uint8_t>(letter - 'a' + 'A');
    // "c" and "C:" both give 2, the same as the integer 2; a longer text such as "C:X" leaves
    // drive at -1 and is refused below.
    const bool shape = (n == 1 || (n == 2 && p[1] == ':')) && letter >= 'A' && letter <= 'Z';
    if (shape) drive = letter - 'A';
  }
  // There is one volume: it answers as drive C, and every other drive
  // cannot be selected.
  if (drive < 0 || select_drive(drive) != 0) raise_error(kErrParameter);
  return top;
}

void parse_prefix_list(const uint8_t* text, uint32_t length) {
  std::vector<std::string> entries;
  for (uint32_t at = 0; at < length;) {
    if (text[at] == ' ') {
      ++at;
      continue;
    }
    uint32_t end = at;
    while (end < length && text[end] != ' ') ++end;
    // The count is tested when another entry begins, so 20 entries pass, even with blanks after
    // the last.
    if (end - at > kMaxPrefixLength || entries.size() == kMaxPrefixes) {
      raise_error(kErrRange);
      return;
    }
    entries.emplace_back(reinterpret_cast<const char*>(text + at), end - at);
    at = end;
  }
  // The variable is assigned first; if that fails the old list stays, which keeps the two in step.
  if (!assign_string(kPrefixVariable, text, length)) return;
  g_set_prefixes = std::move(entries);
}

ValueCell* stmt_set_prefix(ValueCell* top) {
  uint32_t n = 0;
  const uint8_t* p = printable_argument(top, &n);
  if (p == nullptr) return top;
  if (n == 0) {
    if (assign_string(kPrefixVariable, p, 0)) g_set_prefixes.clear();
    return top;
  }
  // Blank text changes nothing, unlike the empty text above, which clears both the variable and
  // the list.
  if (all_blank(p, n)) return top;
  parse_prefix_list(p, n);
  return top;
}
