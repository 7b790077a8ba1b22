// The month and weekday names of date text: upper case, each ended by a zero
// byte inside one fixed buffer, with a pointer and a length per name. The
// weekdays are held Friday first, so that a weekday index selects its name.
#pragma once
#include <cstdint>

constexpr uint32_t kMonthNameBufferSize = 120;
constexpr uint32_t kDayNameBufferSize = 70;

extern uint8_t g_month_name_buffer[kMonthNameBufferSize];
extern const uint8_t* g_month_names[12];
extern uint32_t g_month_name_lengths[12];
extern uint8_t g_day_name_buffer[kDayNameBufferSize];
extern const uint8_t* g_day_names[7];
extern uint32_t g_day_name_lengths[7];

// Stores the names (months January first, weekdays Friday first) raised to
// upper case. The caller has checked that they fit their buffers.
void store_date_names(const uint8_t* const months[12], const uint32_t month_lengths[12],
                      const uint8_t* const days[7], const uint32_t day_lengths[7]);

// The English names.
void store_default_date_names();

// The month whose full name starts the text (the longest such name), or 12.
int match_month_name(const uint8_t* text, uint32_t length);
