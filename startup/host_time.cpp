/*
 * Reads the wall clock with the task's zone and waits without stalling the console. init_time_zone
 * fills g_zone_minutes and g_daylight_active, which get_time_and_zone copies into each reading, so
 * it must run before a reading can carry the zone. The delays share one loop in delay_hundredths,
 * timed by the monotonic clock so that setting the system clock neither stretches nor cuts them.
 */
#include "startup/host_time.h"

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <cstdio>

#include "startup/tz_rule.h"

int16_t g_zone_minutes = 0;
int16_t g_daylight_active = 0;
void (*g_wait_pump_hook)() = nullptr;
bool (*g_wait_escape_hook)() = nullptr;
uint32_t (*g_clock_source)() = unix_time;

// Longest single sleep of a delay, so that hooks run often enough for the
// console to stay responsive.
constexpr int64_t kWaitSliceMs = 20;

void get_time_and_zone(TimeWithZone* out) {
  out->seconds = g_clock_source();
  out->zone_minutes = g_zone_minutes;
  out->daylight = g_daylight_active;
}

uint32_t unix_time() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec));
}

int clock_hundredths() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int>(ts.tv_nsec / 10000000);
}

static int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int delay_hundredths(int32_t n) {
  if (n < 0) n = 0;
  int64_t deadline = monotonic_ns() + static_cast<int64_t>(n) * 10000000;
  for (;;) {
    // Both hooks run before the time test, so a wait of 0 still pumps once and can still report an
    // escape.
    if (g_wait_pump_hook) g_wait_pump_hook();
    if (g_wait_escape_hook && g_wait_escape_hook()) return 1;
    int64_t left_ns = deadline - monotonic_ns();
    if (left_ns <= 0) return 0;
    // Rounding down would turn the last part of a millisecond into poll timeouts of 0, a busy
    // loop; 1 ns left gives 1 ms here.
    int64_t left = (left_ns + 999999) / 1000000;  // whole milliseconds, rounded up
    // A signal ends the poll early (EINTR); the loop then looks at the
    // escape state before sleeping again.
    poll(nullptr, 0, static_cast<int>(left < kWaitSliceMs ? left : kWaitSliceMs));
  }
}

int delay_seconds(int32_t n) {
  // 21474836 * 100 is 2147483600, the largest such product that fits int32_t.
  if (n > 21474836) n = 21474836;
  return delay_hundredths(n * 100);
}

int delay_hundredths_min1(int32_t n) {
  delay_hundredths(n < 1 ? 1 : n);
  return 0;
}

void build_system_tz_text(long w, bool has_daylight, char* out, int size) {
  long a = w < 0 ? -w : w;
  // A zone 19800 seconds east comes as w = -19800: 5 hours, 30 minutes, 0 seconds, written
  // "SSS-5:30".
  long hours = a / 3600, minutes = a / 60 % 60, seconds = a % 60;
  int len = std::snprintf(out, static_cast<size_t>(size), "SSS%s%ld", w < 0 ? "-" : "", hours);
  if (minutes != 0 || seconds != 0) len += std::snprintf(out + len, static_cast<size_t>(size - len), ":%02ld", minutes);
  if (seconds != 0) len += std::snprintf(out + len, static_cast<size_t>(size - len), ":%02ld", seconds);
  if (has_daylight) std::snprintf(out + len, static_cast<size_t>(size - len), "DDD");
}

void init_time_zone(const char* tz_value) {
  if (!tz_value || parse_tz_rule(tz_value) != 0) {
    tzset();
    char text[40];
    build_system_tz_text(timezone, daylight != 0, text, sizeof text);
    if (parse_tz_rule(text) != 0) return;
  }
  g_zone_minutes = static_cast<int16_t>(g_daylight_rule.standard_offset / 60);
  g_daylight_active = g_daylight_rule.daylight_named;
}
