/*
 * Turns a POSIX TZ style text into g_daylight_rule with table-driven state machines.
 * parse_tz_rule() walks the text through the main table and hands offsets and times to
 * parse_tz_time() and change dates to parse_tz_date_rule(). All three share the count of
 * characters left and the failure flag, so the sub-parsers need both set up beforehand and a parse
 * is not reentrant. Results go straight into the global rule, so a rejection resets it; missing
 * daylight parts are filled in only after the whole text is accepted.
 */
#include "startup/tz_rule.h"

// A time of 0 is midnight, so -1 marks one not given; these values must match those in
// reset_time_zone_rule().
DaylightRule g_daylight_rule = {0, 0, 0, {0, 0, 0, 0}, -1, {0, 0, 0, 0}, -1};

// Parser state for one call.
static int g_tz_left;       // characters not yet consumed
static bool g_tz_negative;  // a '-' stood before the offset being read
static bool g_tz_failed;    // a sub-parser rejected

// R and E lie above the highest state number, so one table cell can hold either a next state or a
// verdict.
static constexpr uint8_t R = 98;  // reject

// Main machine: state by (state, class); classes: other, digit, -, +, /, ',', ';'.
static const uint8_t kTzMain[8][7] = {
    {0, 1, 1, 1, R, R, R},  // 0 std name
    {2, 1, R, R, R, R, R},  // 1 std offset
    {2, 3, 3, 3, R, 4, 4},  // 2 dst name
    {R, 3, R, R, R, 4, 4},  // 3 dst offset
    {4, 4, R, R, 5, 6, R},  // 4 start date
    {R, 5, R, R, R, 6, R},  // 5 start time
    {6, 6, R, R, 7, R, R},  // 6 end date
    {R, 7, R, R, R, R, R},  // 7 end time
};

static constexpr uint8_t E = 99;  // end of the date: the character is the main machine's
// Date machine; classes: digit, J, W, M, '.', other.
static const uint8_t kTzDate[9][6] = {
    {3, 1, 2, 5, R, R},  // 0 start
    {3, 1, R, R, R, R},  // 1 after J
    {3, R, 2, R, R, R},  // 2 after W
    {3, R, R, R, 4, E},  // 3 number
    {4, R, R, R, R, E},  // 4 weekday (W)
    {6, R, R, 5, R, R},  // 5 after M
    {6, R, R, R, 7, R},  // 6 month
    {7, R, R, R, 8, E},  // 7 week (M)
    {8, R, R, R, R, E},  // 8 weekday (M)
};

void reset_time_zone_rule() {
  g_daylight_rule = DaylightRule{0, 0, 0, {0, 0, 0, 0}, -1, {0, 0, 0, 0}, -1};
}

static bool is_letter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
static bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// The result is a column index into kTzMain (mode 0) or kTzDate (mode 1), so the numbers and the
// column order must change together.
int classify_tz_char(int mode, uint8_t c) {
  switch (mode) {
    case 0:
      if (is_digit(c)) return 1;
      switch (c) {
        case '-': return 2;
        case '+': return 3;
        case '/': return 4;
        case ',': return 5;
        case ';': return 6;
        default: return 0;
      }
    case 1:
      if (is_digit(c)) return 0;
      switch (c) {
        case 'J': case 'j': return 1;
        case 'W': case 'w': return 2;
        case 'M': case 'm': return 3;
        case '.': return 4;
        default: return 5;
      }
    default:
      if (is_digit(c)) return 0;
      return c == ':' ? 1 : 2;
  }
}

// Hours take one or two digits, minutes and seconds exactly two: 5:30 gives 19800, while 5: and
// 5:3 are rejected. *target and *pos change only on success.
void parse_tz_time(const uint8_t** pos, int32_t* target) {
  const uint8_t* p = *pos;
  int state = 0;
  int digits[3] = {0, 0, 0};
  int32_t value[3] = {0, 0, 0};
  while (g_tz_left > 0) {
    int cls = classify_tz_char(2, *p);
    if (cls == 2) break;  // the character belongs to the caller
    if (cls == 1) {
      if (state == 2) {
        g_tz_failed = true;
        return;
      }
      ++state;
    } else {
      // Cap the digit count early so long digit runs cannot overflow.
      if (++digits[state] > 3) {
        g_tz_failed = true;
        return;
      }
      value[state] = value[state] * 10 + (*p - '0');
    }
    ++p;
    --g_tz_left;
  }
  bool ok = digits[0] >= 1 && digits[0] <= 2 && value[0] <= 24;
  if (state >= 1) ok = ok && digits[1] == 2 && value[1] <= 59;
  if (state >= 2) ok = ok && digits[2] == 2 && value[2] <= 59;
  if (!ok) {
    g_tz_failed = true;
    return;
  }
  *target = value[0] * 3600 + value[1] * 60 + value[2];
  // Leave the position on the last character used; the caller consumes it.
  *pos = p - 1;
  // The count steps back with the position, or the caller's own step would end the text one
  // character early.
  ++g_tz_left;
}

// For M3.2.0/1 the states run 5, 6, 7, 7, 8, 8 and leave month 3, week 2, weekday 0; the slash
// stays unread. A weekday left out counts as 0, Sunday.
void parse_tz_date_rule(const uint8_t** pos, bool is_end) {
  const uint8_t* p = *pos;
  uint8_t kind = ' ';
  int state = 0;
  int32_t number = 0, month = 0, weekday = 0;
  int number_digits = 0, month_digits = 0, weekday_digits = 0;
  while (g_tz_left > 0) {
    int next = kTzDate[state][classify_tz_char(1, *p)];
    if (next == R) {
      g_tz_failed = true;
      return;
    }
    if (next == E) break;
    if (next == 1) kind = 'J';
    if (next == 2) kind = 'W';
    if (next == 5) kind = 'M';
    // State 3 serves plain, J and W numbers alike, so the table alone would let a weekday follow a
    // day of the year, as in J60.1.
    if ((next == 4 || next == 8) && *p == '.' && kind != 'M' && kind != 'W') {
      g_tz_failed = true;
      return;
    }
    if (is_digit(*p)) {
      int d = *p - '0';
      // Digit runs longer than any valid field are rejected before they
      // could overflow.
      switch (next) {
        case 3: case 7: number = number * 10 + d; ++number_digits; break;
        case 6: month = month * 10 + d; ++month_digits; break;
        default: weekday = weekday * 10 + d; ++weekday_digits; break;
      }
      if (number_digits > 5 || month_digits > 3 || weekday_digits > 3) {
        g_tz_failed = true;
        return;
      }
    }
    state = next;
    ++p;
    --g_tz_left;
  }
  bool ok;
  // A plain day counts from 0 and a J day from 1, so 0 passes and J0 fails. The limits also make
  // each value fit its narrower field below.
  switch (kind) {
    case ' ': ok = number_digits > 0 && number <= 365 && weekday_digits == 0; break;
    case 'J': ok = number >= 1 && number <= 365 && weekday_digits == 0; break;
    case 'M':
      ok = month_digits > 0 && month >= 1 && month <= 12 && number_digits > 0 && number >= 1 && number <= 5 &&
           weekday <= 6;
      break;
    default: ok = number >= 1 && number <= 52 && weekday <= 6; break;
  }
  if (!ok) {
    g_tz_failed = true;
    return;
  }
  TzChangeDate& d = is_end ? g_daylight_rule.end : g_daylight_rule.start;
  d.kind = kind;
  d.month = static_cast<uint8_t>(month);
  d.weekday = static_cast<uint8_t>(weekday);
  d.number = static_cast<uint16_t>(number);
  *pos = p - 1;
  ++g_tz_left;
}

static int reject() {
  reset_time_zone_rule();
  return kTzRejected;
}

int parse_tz_rule(const char* text) {
  reset_time_zone_rule();
  if (!text || !*text) return reject();
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  g_tz_left = 0;
  while (p[g_tz_left]) ++g_tz_left;
  g_tz_negative = false;
  g_tz_failed = false;

  DaylightRule& r = g_daylight_rule;
  int state = 0;
  int letters = 0;
  bool start_seen = false, start_time_announced = false, start_time_seen = false;
  bool end_seen = false, end_time_announced = false, end_time_seen = false;

  // Each turn runs the case of the state being entered, so a separator arrives in the state it
  // opens: the comma after a start date enters state 6, which skips it, and the next character
  // begins the end date.
  while (g_tz_left > 0) {
    uint8_t c = *p;
    int next = kTzMain[state][classify_tz_char(0, c)];
    if (next == R) return reject();
    state = next;
    switch (state) {
      case 0:
        if (!is_letter(c)) return reject();
        ++letters;
        break;
      case 1:
      case 3:
        if (state == 1 && letters == 0) return reject();
        if (c == '-') {
          g_tz_negative = true;
        } else if (c != '+') {
          int32_t* target = state == 1 ? &r.standard_offset : &r.daylight_offset;
          parse_tz_time(&p, target);
          if (g_tz_failed) return reject();
          // Positive is west, so CET-1 reads 3600 and stores -3600.
          if (g_tz_negative) *target = -*target;
          g_tz_negative = false;
        }
        break;
      case 2:
        if (!is_letter(c)) return reject();
        r.daylight_named = 1;
        break;
      case 4:
        if (c != ',' && c != ';') {
          parse_tz_date_rule(&p, false);
          if (g_tz_failed) return reject();
          start_seen = true;
        }
        break;
      case 5:
        if (!start_seen) return reject();
        if (c == '/') {
          start_time_announced = true;
        } else {
          parse_tz_time(&p, &r.start_time);
          if (g_tz_failed) return reject();
          start_time_seen = true;
        }
        break;
      case 6:
        if (!start_seen) return reject();
        if (c != ',') {
          parse_tz_date_rule(&p, true);
          if (g_tz_failed) return reject();
          end_seen = true;
        }
        break;
      case 7:
        if (!end_seen) return reject();
        if (c == '/') {
          end_time_announced = true;
        } else {
          parse_tz_time(&p, &r.end_time);
          if (g_tz_failed) return reject();
          end_time_seen = true;
        }
        break;
    }
    ++p;
    --g_tz_left;
  }

  // The text may stop after an offset or the daylight name, but not after a bare standard name or
  // a start date without its end, so dates come in pairs or not at all.
  if (state == 0 || state == 4 || state == 5) return reject();
  if (state == 6 && !end_seen) return reject();
  // The table lets a comma follow the slash directly, so M3.2.0/,M11.1.0 is caught only here.
  if (start_time_announced && !start_time_seen) return reject();
  if (end_time_announced && !end_time_seen) return reject();

  if (r.daylight_named) {
    // EST5EDT gets 18000 - 3600 = 14400 and runs from the second Sunday in March to the first in
    // November, both at 02:00. A plain day has kind ' ', not 0, so a given date is kept.
    if (r.daylight_offset == 0) r.daylight_offset = r.standard_offset - 3600;
    if (r.start.kind == 0) r.start = TzChangeDate{'M', 3, 0, 2};
    if (r.start_time == -1) r.start_time = 7200;
    if (r.end.kind == 0) r.end = TzChangeDate{'M', 11, 0, 1};
    if (r.end_time == -1) r.end_time = 7200;
  }
  return 0;
}
