/*
 * Keeps the month and weekday names that date text is matched against and written with. The names
 * are packed one after another into two fixed buffers, and parallel arrays give the start and
 * length of each. A static object stores the English names while statics are initialised. A later
 * store writes over the same buffers in place, so a pointer taken earlier then shows the new
 * bytes, and the month lookup works on whatever was stored last.
 */
#include "functions/date_names.h"

#include <cstring>

namespace {

uint8_t upper(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c; }

// Fills the buffer name after name; returns false when they do not fit.
bool fill_names(uint8_t* buffer, uint32_t size, const uint8_t* const* names, const uint32_t* lengths, int count,
                const uint8_t** pointers, uint32_t* stored_lengths) {
  uint32_t at = 0;
  for (int i = 0; i < count; ++i) {
    // The extra 1 is the closing zero byte. The English months take 74 letters and 12 zeros, 86 of
    // the 120 bytes; the weekdays take 57 of 70.
    if (at + lengths[i] + 1 > size) return false;
    pointers[i] = buffer + at;
    stored_lengths[i] = lengths[i];
    for (uint32_t k = 0; k < lengths[i]; ++k) buffer[at++] = upper(names[i][k]);
    buffer[at++] = 0;
  }
  return true;
}

struct DefaultNames {
  DefaultNames() { store_default_date_names(); }
};

}  // namespace

uint8_t g_month_name_buffer[kMonthNameBufferSize];
const uint8_t* g_month_names[12];
uint32_t g_month_name_lengths[12];
uint8_t g_day_name_buffer[kDayNameBufferSize];
const uint8_t* g_day_names[7];
uint32_t g_day_name_lengths[7];

// Unit tests and tools that never run start-up still see the English names.
static DefaultNames s_default_names;

void store_date_names(const uint8_t* const months[12], const uint32_t month_lengths[12],
                      const uint8_t* const days[7], const uint32_t day_lengths[7]) {
  fill_names(g_month_name_buffer, kMonthNameBufferSize, months, month_lengths, 12, g_month_names,
             g_month_name_lengths);
  fill_names(g_day_name_buffer, kDayNameBufferSize, days, day_lengths, 7, g_day_names, g_day_name_lengths);
}

void store_default_date_names() {
  static const char* const kMonths[12] = {"JANUARY", "FEBRUARY", "MARCH",     "APRIL",   "MAY",      "JUNE",
                                          "JULY",    "AUGUST",   "SEPTEMBER", "OCTOBER", "NOVEMBER", "DECEMBER"};
  static const char* const kDays[7] = {"FRIDAY", "SATURDAY", "SUNDAY", "MONDAY", "TUESDAY", "WEDNESDAY", "THURSDAY"};
  const uint8_t* months[12];
  uint32_t month_lengths[12];
  const uint8_t* days[7];
  uint32_t day_lengths[7];
  for (int i = 0; i < 12; ++i) {
    months[i] = reinterpret_cast<const uint8_t*>(kMonths[i]);
    month_lengths[i] = static_cast<uint32_t>(std::strlen(kMonths[i]));
  }
  for (int i = 0; i < 7; ++i) {
    days[i] = reinterpret_cast<const uint8_t*>(kDays[i]);
    day_lengths[i] = static_cast<uint32_t>(std::strlen(kDays[i]));
  }
  store_date_names(months, month_lengths, days, day_lengths);
}

int match_month_name(const uint8_t* text, uint32_t length) {
  int best = 12;
  uint32_t best_length = 0;
  for (int m = 0; m < 12; ++m) {
    const uint32_t n = g_month_name_lengths[m];
    // A month without a name is passed over. Only a strictly longer name replaces the best so far,
    // so of two equal names the earlier month is returned.
    if (n == 0 || n > length || n <= best_length) continue;
    if (std::memcmp(text, g_month_names[m], n) == 0) {
      best = m;
      best_length = n;
    }
  }
  return best;
}
