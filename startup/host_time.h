// The clock, the task's time zone and delays.
#pragma once
#include <cstdint>

// A clock reading with the task's zone. The date code writes the local date
// into the trailing fields.
struct TimeWithZone {
  uint32_t seconds;      // since 1 January 1970, UTC
  int16_t zone_minutes;  // minutes west of UTC
  int16_t daylight;      // the zone has a daylight-saving rule
  uint8_t local_year;    // year - 1900
  uint8_t local_month;   // 1-12
  uint16_t local_day;    // 1-31
};

extern int16_t g_zone_minutes;
extern int16_t g_daylight_active;

// Reads the clock source with the task's zone.
void get_time_and_zone(TimeWithZone* out);

// The one clock the date code reads: the system clock, replaced by tests.
extern uint32_t (*g_clock_source)();

// Seconds since 1970 from the system clock, modulo 2^32.
uint32_t unix_time();

// The hundredths (0-99) of the current second.
int clock_hundredths();

// Waits n hundredths of a second on a monotonic deadline, keeping the
// console alive through the wait hooks. Returns 0 when the time has passed,
// 1 when an escape cut the wait short.
int delay_hundredths(int32_t n);
int delay_seconds(int32_t n);
// Waits at least one hundredth; returns 0.
int delay_hundredths_min1(int32_t n);

// Hooks of the waits. The pump runs on every round of a wait (window
// messages, console input); the escape test ends a delay early when it
// reports an escape. Either may be null.
extern void (*g_wait_pump_hook)();
extern bool (*g_wait_escape_hook)();

// The rule text of the C library's zone: "SSS", the whole hours west (with
// their sign), ":mm" and ":ss" when needed, "DDD" with daylight saving.
void build_system_tz_text(long seconds_west, bool has_daylight, char* out, int size);

// Sets g_zone_minutes and g_daylight_active (and the daylight rule) from
// `tz_value` (the environment's TZ, or null when it has none). A value the
// rule parser rejects is handled as if TZ were not set: the rule text is
// built from the C library's zone.
void init_time_zone(const char* tz_value);
