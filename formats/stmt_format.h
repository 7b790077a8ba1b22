// The FORMAT statement (FORMATINCLUDE, FORMATINIT, FORMATDEFAULT,
// FORMATDELETE with the options DEFAULT, DFONLY, NONE, INIT, ALIAS=,
// DESC_TBL and OBJ_NAME), the field initialisation and the refresh of a
// format whose dictionary definition changed.
#pragma once
#include <cstdint>

#include "engine/value_cell.h"

struct FormatRecord;

constexpr int kFormatOpInclude = 0;
constexpr int kFormatOpInit = 1;
constexpr int kFormatOpDefault = 2;
constexpr int kFormatOpDelete = 3;

// init_format_fields modes.
constexpr int kInitDefault = 1;
constexpr int kInitBlank = 2;
constexpr int kInitDefaultsOnly = 4;

// Statement slot 125: the format cell on top, the operation below it.
ValueCell* stmt_format(ValueCell* top);
// Includes the format of the 8-byte name in the view in effect (loading
// it when needed) and initialises it unless `none`; returns it.
FormatRecord* include_format(const uint8_t* name8, bool none, int init_mode);
void init_format_fields(int mode);
// An alias name (8 bytes, no sigil) must be new: neither a format in use
// (177 when that is an alias, 178 otherwise) nor one of the dictionary
// (178).
void check_alias_name(const uint8_t* alias8);
// Includes the definition of the format `source8` under the alias name in
// the view in effect, as a record of its own, initialised; returns it.
FormatRecord* include_format_alias(const uint8_t* source8, const uint8_t* alias8);
// Deletes the view in effect of the current format (program include).
void delete_format_view();
