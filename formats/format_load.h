// Loading a format's definition from the data dictionary into a format
// record, the change stamp of a definition and the refresh of a format
// whose definition changed after it was loaded.
//
// Format main record (class "F"), data bytes: 0 "F", 1-8 name, 57 letter
// of the descriptor sub-record, 60 of the attribute sub-record (blank: none),
// 63 of the name sub-record, 65 blank when there are no language texts,
// 66-73 date of the last change ("MM/DD/YY" or 6 digits MMDDYY), 82-89 its
// time "HH:MI:SS" (after a slashed date; else 74-79 "HHMISS" or blank),
// 90 dictionary class, 91-92 big-endian record length, 93 non-zero: build
// the field position table, 95 "Y" flag.
// Sub-record contents (after the 15-byte header): descriptors: size, count,
// count x size bytes; attributes: eight sublists of a 16-bit length and its
// bytes; names: entry size, count x size bytes.
#pragma once
#include <cstdint>

struct FormatRecord;

// Load modes.
constexpr int kLoadFull = 0;
constexpr int kLoadTextsOnly = 5;
constexpr int kLoadOtherView = 7;
constexpr int kLoadAlias = 8;

extern uint32_t g_dict_change_day;
extern uint32_t g_dict_change_fraction;
extern uint8_t g_format_refresh_pending;

// Loads the format named by the 8-byte name into g_cur_format in the view
// in effect. Raises 168, 161 or 169 (through raise_format_error).
void load_format_definition(const uint8_t* name8, int mode);
// The language sub-record letter the system format's LANGUAGE-SUFFIX
// names, 0 when none.
char wanted_language_letter();
// Allocates the view's zero-filled record image from the descriptors and
// sets the image start and key field count. Raises 169 for a corrupt format.
void size_format_image(FormatRecord* f, int view);
// The current day number and millionths of the day.
void current_load_stamp(uint32_t* day, uint32_t* fraction);
// Whether the dictionary definition of the current format changed after it
// was loaded (reads the main record). 0 no, 1 yes; a negative error.
int32_t format_definition_changed();
// Reloads the current format keeping like-named values. 0 or an error.
int32_t refresh_format();
