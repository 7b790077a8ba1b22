// The daylight-saving rule of the task, read from a rule text in the form of
// the POSIX TZ variable: std offset [dst [offset] [, start [/ time], end
// [/ time]]]. Offsets are seconds, positive west of UTC.
#pragma once
#include <cstdint>

// One change date. Kinds: 0 none, ' ' zero-based day of the year, 'J' day
// 1-365 without 29 February, 'M' month/week/weekday, 'W' week/weekday.
struct TzChangeDate {
  uint8_t kind;
  uint8_t month;    // 1-12 ('M')
  uint8_t weekday;  // 0 Sunday - 6 Saturday ('M', 'W')
  uint16_t number;  // the day (' ', 'J') or the week ('M', 'W')
};

struct DaylightRule {
  int32_t standard_offset;  // EST5 gives 18000
  int32_t daylight_offset;
  uint8_t daylight_named;   // a daylight-time name was given
  TzChangeDate start;
  int32_t start_time;       // seconds after local midnight, -1 = not given
  TzChangeDate end;
  int32_t end_time;
};

extern DaylightRule g_daylight_rule;

constexpr int kTzRejected = 98;

// Reads `text` into g_daylight_rule: 0 when accepted, 98 when rejected (the
// rule is then reset). Never raises.
int parse_tz_rule(const char* text);

// Both offsets 0, both times -1, all date fields 0, daylight named 0.
void reset_time_zone_rule();

// The character class of the state tables: mode 0 the main machine, 1 the
// change date, 2 the time.
int classify_tz_char(int mode, uint8_t c);

// Sub-parsers: each starts at *pos, leaves *pos on the last character used
// and sets the failure flag when it rejects. `is_end` selects the end date.
void parse_tz_date_rule(const uint8_t** pos, bool is_end);
// Reads hh[:mm[:ss]] into *target.
void parse_tz_time(const uint8_t** pos, int32_t* target);
