// Date text and the clock: DTN( and NTD(, the date masks, the date order of
// six- and eight-digit numeric dates, the task's local date with daylight
// saving, and the date system variables DAY, TIM, CDN, CDS, DATEMASK,
// DATESTRINGS and CMASK.
#pragma once
#include <cstdint>
#include <string>

#include "engine/value_cell.h"
#include "functions/day_numbers.h"
#include "startup/host_time.h"

// The default of DATEMASK.
extern const char kDefaultDateMask[];  // "DD-MON-YYYY HH:MI:SS"

// The daylight-saving window: days of the year (1 = 1 January, 0 = not
// set) and minutes of the day of the two changes (the start in local
// standard time, the end in local daylight time).
extern int32_t g_dst_start_day;
extern int32_t g_dst_end_day;
extern int32_t g_dst_start_minute;   // 120
extern int32_t g_dst_end_minute;     // 120
extern int32_t g_dst_shift_minutes;  // 60
extern uint8_t g_dst_fixed;          // the CNF line gave both days: never recomputed
extern int32_t g_dst_year;           // two-digit year of the last computation, -1 none

// The task clock: SETTIME's offset in seconds, SETDAY's DAY text (blank when
// unused) and the local date on which SETDAY ran.
struct LocalDate {
  uint8_t year;   // year - 1900
  uint8_t month;  // 1-12
  uint16_t day;   // 1-31
};
extern int32_t g_clock_offset;
extern uint8_t g_day_override[8];
extern LocalDate g_day_override_date;

// --- date text ------------------------------------------------------------

ValueCell* fn_dtn(ValueCell* top);  // slot 106: date$, mask$
ValueCell* fn_ntd(ValueCell* top);  // slot 105: number, mask$

// Reads date text under a mask into a numeric cell: 0, or the error
// number (26 text and mask disagree, 41 a value out of range). An empty mask
// means DATEMASK; an empty text the current date and time.
int read_date_text(const uint8_t* text, uint32_t text_length, const uint8_t* mask, uint32_t mask_length,
                   ValueCell* result);
// Writes the date text of a number under a mask, at most `room` bytes:
// 0, 41 for a number outside the valid days, 33 when the text needs more
// room. An empty mask means DATEMASK; integer 0 the current date and time.
int write_date_text(const ValueCell& number, const uint8_t* mask, uint32_t mask_length, uint8_t* out,
                    uint32_t room, uint32_t* written);

// The DATEMASK text (variable 4; the default until SET DATEMASK stored one).
void current_date_mask(const uint8_t** text, uint32_t* length);

// Date order of a six- or eight-digit date text. Reorder codes: 0/4 swap
// the first two pairs, 1 AABBCC->BBCCAA, 2 AABBCC->CCAABB, 3 AABBCC->CCBBAA,
// 5 AAAABBBB->BBBBAAAA, 6 AABBCCCC->CCCCBBAA, 7 AAAABBCC->CCBBAAAA.
void reorder_date_digits(uint8_t* text, uint32_t length, int code);
// Forms: 1 "MMDDYY", 2 "YYMMDD"/"YYYYMMDD", 3 "DDMMYY". Direction 0 turns
// the form into the configured order (g_date_format), 1 the reverse.
void apply_date_order(uint8_t* text, uint32_t length, int form, int direction);
// The digits mask of the configured order: "MMDDYY", "DDMMYY" or
// "YYMMDD"; with four_digit_year "MMDDYYYY", "DDMMYYYY" or "YYYYMMDD".
const char* configured_date_mask(bool four_digit_year);
// write_date_text into a string: 0, or its error number.
int date_text_string(const ValueCell& number, const std::string& mask, std::string* out);

// --- the clock ------------------------------------------------------------

// The local date of `seconds` (since 1970, UTC) in the record's zone and
// daylight rule, written behind the record; returns the second of the day.
uint32_t seconds_to_local_date(uint32_t seconds, TimeWithZone* record);
// Recomputes the daylight-saving window for the current year (not when the
// CNF line fixed it).
void compute_dst_window();
// The day of the year of one change date of the rule, from the day number
// J of 1 January. Kinds: ' ' zero-based day, 'J' day 1-365 without 29
// February, 'M' month/week/weekday (weekday 0 Sunday), 'W' week/weekday.
int32_t dst_rule_to_day(int32_t january_first, uint8_t kind, int32_t month, int32_t weekday, int32_t number,
                        bool leap);

// The 8-character DAY text of the task clock.
void current_day_text(uint8_t out[8]);
// The current date and time as a DayNumber (text 0) or as text under
// DATEMASK (text 1), left in *cell; the text goes to the string-area top.
void current_date_value(ValueCell* cell, bool text);
// The full year of the task's current date.
int32_t current_full_year();
// The century of a two-digit year as DTN( reads "YY", by the current
// two-digit year.
int32_t window_year(int32_t two_digit_year);

ValueCell* sysvar_day(ValueCell* top);          // slot 64
ValueCell* sysvar_tim(ValueCell* top);          // slot 65
ValueCell* sysvar_cdn_cds(ValueCell* top);      // slots 109 and 110 (opcode 0xAE: CDS)
ValueCell* sysvar_datemask(ValueCell* top);     // slot 156
ValueCell* sysvar_datestrings(ValueCell* top);  // slot 134
ValueCell* sysvar_cmask(ValueCell* top);        // slot 157
