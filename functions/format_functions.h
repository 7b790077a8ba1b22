// FMD(, FMT( and ATR(: a data name's value, its formatted value and the
// attributes of a format or a field, for a format named at run time.
#pragma once
#include <cstdint>
#include <string>

#include "engine/value_cell.h"

struct FormatRecord;

ValueCell* fn_fmd(ValueCell* top);  // slot 155: name$, field, occurrence
ValueCell* fn_fmt(ValueCell* top);  // slot 159: name$, field, occurrence, mask$
ValueCell* fn_atr(ValueCell* top);  // slot 154: name$, field, selector

// A run-time format name resolved: the format (made current, view flags
// set), the field number (0: none), and whether a data name was given.
struct NamedField {
  FormatRecord* format = nullptr;
  uint32_t field = 0;
  bool data_name = false;
};
// Checks and resolves name$ and a field number as FMD(, FMT(, ATR( and
// LET FMD take them; raises 17, 161 or 163. With field_required a name
// without data name and field 0 is 17 before the format is looked up.
NamedField resolve_named_field(const ValueCell& name, uint32_t field_number, bool field_required = false);
// An attribute of the field (field 0: of the format) as ATR( gives it.
std::string format_attribute(FormatRecord* f, uint32_t field, int32_t selector, bool from_fmt);
