// The date and time settings of the task: SET CMASK (the characters of
// numeric masks), SET DATEMASK (the default date mask), SET DATESTRINGS (the
// month and weekday names), SETDAY (the date DAY reports) and SETTIME (the
// task's time of day).
#include <cstring>

#include "engine/arithmetic.h"
#include "engine/decimal_series.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/value_stack.h"
#include "engine/variables.h"
#include "functions/conversion_functions.h"
#include "functions/date_functions.h"
#include "functions/date_names.h"
#include "startup/ipl_lines.h"
#include "startup/prm_options.h"
#include "statements/statement_table.h"
#include "statements/stmt_dates.h"

namespace {

constexpr uint16_t kDateMaskVariable = 4;
// Longest currency text that SET CMASK accepts, and the bound on the scan of the default text in
// g_cmask_default.
constexpr uint32_t kMaxCurrencyText = 8;

bool is_printable(uint8_t c) { return c >= 0x20 && c <= 0x7E; }

// The one string operand of a settings statement, or null (error raised).
const ValueCell* string_operand(const ValueCell* top) {
  if (top->is_string()) return top;
  raise_error(kErrVariableUsage);
  return nullptr;
}

// Clears the buffer first so that a shorter text leaves no tail of a longer one. n is not checked
// here: callers pass at most kMaxCurrencyText bytes.
void set_currency(const uint8_t* text, uint32_t n) {
  std::memset(g_currency, 0, kMaxCurrencyLength);
  std::memcpy(g_currency, text, n);
  g_currency_len = static_cast<uint8_t>(n);
}

// Returns an error number instead of raising it, and writes *v only when both bytes are digits.
int parse_two_digits(const uint8_t* p, int32_t* v) {
  if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return kErrSyntax;
  *v = (p[0] - '0') * 10 + (p[1] - '0');
  return 0;
}

}  // namespace

// Parses items of the form ".=c" or "$=text" separated by "|". With ".=,|$=EUR" the first item
// sets the decimal character to a comma and the second, from offset 4 to the end, sets the
// currency to "EUR". An item takes effect as soon as it is parsed, so an error further on leaves
// the earlier ones in force. The operand is popped on every exit, errors included.
ValueCell* stmt_set_cmask(ValueCell* top) {
  const ValueCell* arg = string_operand(top);
  if (arg == nullptr) return top + 1;
  const uint8_t* t = cell_string(*arg);
  const uint32_t n = arg->str_length();
  // An empty operand restores the defaults: byte 0 is the decimal character, and the currency text
  // starts at byte 2 and ends at a zero or after eight bytes.
  if (n == 0) {
    g_decimal_char = g_cmask_default[0];
    uint32_t k = 0;
    while (k < kMaxCurrencyText && g_cmask_default[2 + k] != 0) ++k;
    set_currency(g_cmask_default + 2, k);
    return top + 1;
  }
  for (uint32_t i = 0; i < n; ++i)
    if (!is_printable(t[i]) && t[i] != 0x80 && t[i] != 0xA3 && t[i] != 0xA5) {
      raise_error(kErrParameter);
      return top + 1;
    }
  uint32_t i = 0;
  while (i < n) {
    // The shortest item has three bytes, so this check keeps the reads of t[i + 1] and t[i + 2]
    // inside the operand.
    if (n - i < 3) {
      raise_error(kErrStringSize);
      return top + 1;
    }
    if (t[i + 1] != '=') {
      raise_error(kErrParameter);
      return top + 1;
    }
    if (t[i] == '.') {
      if (t[i + 2] != '.' && t[i + 2] != ',') {
        raise_error(kErrParameter);
        return top + 1;
      }
      g_decimal_char = t[i + 2];
      i += 3;
    } else if (t[i] == '$') {
      uint32_t end = i + 2;
      while (end < n && t[end] != '|') ++end;
      // The text runs to the next "|" or the end, so it cannot contain that character itself.
      const uint32_t k = end - (i + 2);
      if (k == 0 || k > kMaxCurrencyText) {
        raise_error(kErrParameter);
        return top + 1;
      }
      set_currency(t + i + 2, k);
      i = end;
    } else {
      raise_error(kErrParameter);
      return top + 1;
    }
    // Another item needs a "|" before it; one at the very end of the operand is accepted too.
    if (i < n) {
      if (t[i] != '|') {
        raise_error(kErrParameter);
        return top + 1;
      }
      ++i;
    }
  }
  return top + 1;
}

ValueCell* stmt_set_datemask(ValueCell* top) {
  const ValueCell* arg = string_operand(top);
  if (arg == nullptr) return top + 1;
  const uint8_t* t = cell_string(*arg);
  const uint32_t n = arg->str_length();
  if (n == 0) {
    assign_string(kDateMaskVariable, reinterpret_cast<const uint8_t*>(kDefaultDateMask),
                  static_cast<uint32_t>(std::strlen(kDefaultDateMask)));
    return top + 1;
  }
  for (uint32_t i = 0; i < n; ++i)
    if (!is_printable(t[i])) {
      raise_error(kErrParameter);
      return top + 1;
    }
  assign_string(kDateMaskVariable, t, n);
  return top + 1;
}

// Expects exactly 19 names separated by commas, twelve months and then seven weekdays, each at
// least three bytes long.
ValueCell* stmt_set_datestrings(ValueCell* top) {
  const ValueCell* arg = string_operand(top);
  if (arg == nullptr) return top + 1;
  const uint8_t* t = cell_string(*arg);
  const uint32_t n = arg->str_length();
  if (n == 0) {
    raise_error(kErrParameter);
    return top + 1;
  }
  constexpr int kItems = 19;
  const uint8_t* item[kItems];
  uint32_t length[kItems];
  int count = 0;
  uint32_t start = 0;
  // The extra pass at i == n closes the last name as a comma would. The entries of item point into
  // the operand's text, nothing is copied here.
  for (uint32_t i = 0; i <= n; ++i) {
    if (i < n && t[i] != ',') continue;
    if (count == kItems || i - start < 3) {
      raise_error(kErrParameter);
      return top + 1;
    }
    item[count] = t + start;
    length[count] = i - start;
    ++count;
    start = i + 1;
  }
  if (count != kItems) {
    raise_error(kErrParameter);
    return top + 1;
  }
  // Each name takes one byte more than its length. Both totals are checked before anything is
  // stored, so a list that is too long leaves the old names in place.
  uint32_t month_bytes = 0, day_bytes = 0;
  for (int k = 0; k < 12; ++k) month_bytes += length[k] + 1;
  for (int k = 12; k < kItems; ++k) day_bytes += length[k] + 1;
  if (month_bytes > kMonthNameBufferSize || day_bytes > kDayNameBufferSize) {
    raise_error(kErrMemory);
    return top + 1;
  }
  // Weekdays are given Sunday first and held Friday first.
  const uint8_t* days[7];
  uint32_t day_lengths[7];
  for (int w = 0; w < 7; ++w) {
    // For w = 0 this gives 12 + 5 = 17, Friday; for w = 2 it wraps to 12, Sunday.
    const int from = 12 + (w + 5) % 7;
    days[w] = item[from];
    day_lengths[w] = length[from];
  }
  store_date_names(item, length, days, day_lengths);
  return top + 1;
}

ValueCell* stmt_setday(ValueCell* top) {
  const ValueCell* arg = string_operand(top);
  if (arg == nullptr) return top + 1;
  const uint8_t* t = cell_string(*arg);
  if (arg->str_length() != 8) {
    raise_error(kErrStringSize);
    return top + 1;
  }
  if (t[2] != t[5]) {
    raise_error(kErrSyntax);
    return top + 1;
  }
  int32_t a, b, c;
  int r = parse_two_digits(t, &a);
  // Parsing stops at the first bad part; b and c may then be unset, so r must be tested before
  // they are used.
  if (r == 0) r = parse_two_digits(t + 3, &b);
  if (r == 0) r = parse_two_digits(t + 6, &c);
  if (r != 0) {
    raise_error(r);
    return top + 1;
  }
  // 'D' reads day, month, year and 'Y' year, month, day; any other format reads month, day, year,
  // so "03/15/24" is month 3, day 15, year 24.
  const int32_t month = g_date_format == 'D' ? b : g_date_format == 'Y' ? b : a;
  const int32_t day = g_date_format == 'D' ? a : g_date_format == 'Y' ? c : b;
  const int32_t year = g_date_format == 'Y' ? a : c;
  static constexpr int32_t kLengths[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kLengths[month - 1] || (month == 2 && day == 29 && year % 4 != 0)) {
    raise_error(kErrOverflow);
    return top + 1;
  }
  g_date_delimiter = t[2];
  std::memcpy(g_day_override, t, 8);
  TimeWithZone tz;
  get_time_and_zone(&tz);
  // Records the task's current local date, clock offset included, next to the override text, not
  // the date given. The sum is formed in 64 bits because the offset can be negative.
  seconds_to_local_date(static_cast<uint32_t>(static_cast<int64_t>(tz.seconds) + g_clock_offset), &tz);
  g_day_override_date = LocalDate{tz.local_year, tz.local_month, tz.local_day};
  if (year != g_dst_year) compute_dst_window();
  return top + 1;
}

ValueCell* stmt_settime(ValueCell* top) {
  if (!top->is_numeric()) {
    raise_error(kErrVariableUsage);
    return top + 1;
  }
  // The operand is in hours: 13.5 becomes 48600 seconds, and any fraction of a second is dropped.
  ValueCell pair[2] = {make_integer_cell(3600), *top};
  ValueCell* seconds = op_mul(pair);
  integer_part_in_place(seconds);
  // Stays -1 when the product is not an integer cell, so such a value fails the range check too.
  // 24 gives 86400 and is refused.
  int32_t v = -1;
  if (seconds->kind() == kCellInteger) v = seconds->int_value();
  if (v < 0 || v > 86399) {
    raise_error(kErrOverflow);
    return top + 1;
  }
  TimeWithZone tz;
  get_time_and_zone(&tz);
  // Uses the clock without g_clock_offset, so a second SETTIME replaces the earlier offset instead
  // of adding to it. At 36000 seconds into the day, 13.5 gives 48600 - 36000 = 12600.
  const uint32_t now = seconds_to_local_date(tz.seconds, &tz);
  g_clock_offset = v - static_cast<int32_t>(now);
  return top + 1;
}
