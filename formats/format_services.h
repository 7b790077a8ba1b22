// The format and data-name services the language engine and the statements
// reach: the format-resolution state, the current format and field, the
// lookups of formats and their fields by reference or name, and the program
// side of format references (the program's format-name table and its
// one-byte-per-name cache of format numbers).
#pragma once
#include <cstdint>
#include <string>

#include "engine/value_cell.h"

struct FormatRecord;

// Format-resolution states.
constexpr uint8_t kFormatStateNone = 0;
constexpr uint8_t kFormatStateCopy = 1;
constexpr uint8_t kFormatStateRaw = 3;
constexpr uint8_t kFormatStateOpenLink = 4;
constexpr uint8_t kFormatStateCloseLink = 5;
constexpr uint8_t kFormatStateIoList = 6;
constexpr uint8_t kFormatStateRecord = 7;
constexpr uint8_t kFormatStateTyped = 8;
constexpr uint8_t kFormatStateImage = 9;
constexpr uint8_t kFormatStateAnyView = 10;
constexpr uint8_t kFormatStateLinkSetup = 12;

// Format reference cell flags (bytes 4-5).
constexpr uint16_t kFmtRefDataName = 0x0002;
constexpr uint16_t kFmtRefSubscript = 0x0004;
constexpr uint16_t kFmtRefRuntime = 0x0008;
constexpr uint16_t kFmtRefTyped = 0x0010;
constexpr uint16_t kFmtRefDescriptor = 0x0020;
constexpr uint16_t kFmtRefAsString = 0x0040;
constexpr uint16_t kFmtRefAsNumber = 0x0080;
constexpr uint16_t kFmtRefGlobal = 0x0100;
constexpr uint16_t kFmtRefLink = 0x0200;

extern uint8_t g_format_state;
extern int32_t g_cur_format_index;
extern FormatRecord* g_cur_format;
extern int32_t g_cur_field_index;
extern uint8_t g_view_percent;
extern uint8_t g_view_ampersand;
// The detail of the last format error: the sigil, the format name, a point
// and the field name, blank-padded to 30 (DNE shows it).
extern uint8_t g_format_error_detail[30];
extern uint8_t g_format_error_set;

// The format a reference cell (kind 240) or a name string names in the view
// in effect, made current; null when it is not INCLUDEd (callers raise 161
// or 162). Resets the current field.
FormatRecord* find_format(const ValueCell* cell);
// The same for a name given as bytes (sigil optional).
FormatRecord* find_format_named(const uint8_t* name, uint32_t length);

// 1-based field number of a data name in a format, 0 when absent. The name
// is 20 characters, or a "." (or sigil) and up to 20 characters.
int find_format_field(const FormatRecord* format, const uint8_t* name, uint32_t length);

// The length-prefixed item number n (1-based) of a name list ended by a zero
// byte, or null when the list is shorter.
const uint8_t* nth_list_item(const uint8_t* list, int n);

// The program side. Name indexes are 1-based positions in the current
// program's format-name table (format and data names mixed); cache indexes
// 1-based positions among its format names.
// The length-prefixed entry of a name index (null when there is none) and,
// for a format name, its cache index (0 for a data name), in one pass.
const uint8_t* program_name_entry(uint32_t name_index, uint32_t* cache_index);
bool program_format_name(uint32_t name_index, std::string* name);
uint32_t program_cache_index(uint32_t name_index);
// The name index of a format name in the current program, 0 when absent.
uint32_t program_find_format_name(const uint8_t* name, uint32_t length);
// The cache byte of a cache index in the current program, or null.
uint8_t* program_format_cache(uint32_t cache_index);
// Clears every cache byte of the current program (FORMATDELETE of all).
void clear_program_format_cache();

// The field bytes of a data-name reference in program code (operand bytes
// 4-5 and 8-11): field number, length, precision code in the high four
// bits, storage type, big-endian offset, as binding fills them. A non-zero
// tag (the low byte of the record's definition) goes into the spare low
// and high four bits of the precision and type bytes: the run time caches
// the field number that way.
void put_bound_field(uint8_t* ref, const FormatRecord* f, uint32_t n, uint8_t tag);
// The field number a reference cached for the record's present
// definition, or 0 when it has none or the record changed since.
uint32_t cached_bound_field(const uint8_t* ref, const FormatRecord* f);

// Binds the format and data-name references of the program image
// g_binding_image (null: the current program); 1 when invalid references
// were recorded in ERRBUF, 0 when none.
extern uint8_t* g_binding_image;
int bind_data_name_refs();
// Shows the error list of the last binding on the console.
void report_data_name_refs();
