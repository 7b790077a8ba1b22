// The format and data-name services that the internal code refers to: the
// binding of format and data-name references (codes 0xA8-0xAF), the lookup
// of INCLUDEd formats and their fields, and the name lists of a program
// image. These are the least the language engine needs until the record
// formats subsystem provides the format table itself; with no format
// INCLUDEd every lookup finds nothing.
#pragma once
#include <cstdint>

#include "engine/value_cell.h"

struct FormatRecord;  // an entry of the format table (formats subsystem)

// Format-resolution state and the current format and field.
extern uint8_t g_format_state;
extern int32_t g_cur_format_index;
extern FormatRecord* g_cur_format;
extern int32_t g_cur_field_index;
extern uint8_t g_view_percent;
extern uint8_t g_view_ampersand;

// The format a reference cell or name string names, or null when it is not
// INCLUDEd (callers raise 161 or 162).
FormatRecord* find_format(const ValueCell* cell);

// 1-based field number of a data name in a format, 0 when absent.
int find_format_field(const FormatRecord* format, const uint8_t* name, uint32_t length);

// The length-prefixed item number n (1-based) of a name list ended by a zero
// byte, or null when the list is shorter.
const uint8_t* nth_list_item(const uint8_t* list, int n);

// Binds the format and data-name references of the program in memory
// again; non-zero when invalid references remain.
int bind_data_name_refs();
