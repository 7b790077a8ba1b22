// Data names: the two reference cells a program pushes for a field of a
// format, reading a data name onto the value stack, storing a value into
// it, and the raising of format errors with their detail and clean-up.
//
// Format reference cell (kind 240): byte 1 the 1-based position of the
// format among the program's format names (0 for a reference built at run
// time), byte 2 the cached format number, bytes 4-5 the flag word
// (format_services.h). Data-name cell (kind 248) on top of it: byte 1 the
// field number, 2 the precision code, 3 the storage type, 4-5 the field
// length, 6-7 its 0-based offset in the record image. A subscripted data
// name has its subscript in the cell below the format reference.
#pragma once
#include <cstdint>
#include <string>

#include "engine/value_cell.h"

struct FormatRecord;

// Set by the input statements while an item is evaluated: a format or data
// name that is the whole item pushes its reference cells (to be stored
// into) instead of its value.
extern uint8_t g_format_item_refs;
// Whether the code byte ends an item of an I/O list.
bool ends_io_item(uint8_t b);

// The main loop's entry for the codes 0xA8-0xAF at `code`: pushes the
// reference cells (targets and FORMAT operands) or the value (every other
// read). *next receives the position after the operand.
ValueCell* push_format_operand(ValueCell* top, const uint8_t* code, const uint8_t** next);
// A format named by a string variable (codes 0xAE, 0xAF: the code, the
// variable's 3-byte reference, 0x8E when written with "%"): the name the
// variable holds when it is the sigil the operand was written with and
// the format name, 4 to 9 characters in all; else empty.
constexpr uint32_t kFormatVarOperandBytes = 4;
constexpr uint32_t kFormatNameMin = 4;
constexpr uint32_t kFormatNameMax = 9;
std::string format_variable_name(const uint8_t* code);
// The INCLUDEd format such a name names in its view, made current; null
// when there is none.
FormatRecord* format_of_variable(const std::string& name);
// Builds the reference cells for a format record and field number (0: the
// whole record), with a subscript cell below when occurrence is not 0.
ValueCell* push_format_reference(ValueCell* top, const FormatRecord* f, uint32_t field, uint32_t occurrence);

// The text the last data name read gave as its value, with its field's
// date kind and presentation class: an output mask formats such text by
// the field's type. Output items clear it before they are evaluated.
struct DataNameText {
  const uint8_t* bytes = nullptr;
  uint16_t length = 0;
  uint8_t date_kind = 0;
  uint8_t presentation = 0;
};
extern DataNameText g_data_name_text;
// Whether the string is the text the last data name gave and its field
// holds numbers as text (a date kind other than 5, or presentation class
// 4 or 5).
bool is_numeric_data_name_text(const ValueCell& value);

// Format-to-format assignment (LET of a whole format from formats joined
// by "&"): the number of source references pushed for the statement's
// item; the target's push resets it.
extern uint32_t g_format_copy_count;
// Copies field m of `from` (its image of view from_view) into field n of
// `to` (view to_view): the bytes when both descriptors agree, else the
// value of each occurrence both have, converted. Raises the store's errors.
void copy_like_named_fields(FormatRecord* to, int to_view, uint32_t n, const FormatRecord* from, int from_view,
                            uint32_t m);

// Replaces the reference cells at top by the value; returns the new top.
ValueCell* push_data_name_value(ValueCell* top);
// Stores the value at top into the field the cells below it name, pops all.
// With source format references on top (g_format_copy_count of them) the
// target format takes their like-named fields.
ValueCell* store_data_name_value(ValueCell* top);
// Whether occurrence `occ` (1-based) of field n of the view holds no value.
bool field_is_empty(FormatRecord* f, int view, uint32_t n, uint32_t occ);

// Raises a format error (negative: with clean-up of a half-made format).
// Fills the detail for 166, 167 and 169. Does not return.
[[noreturn]] void raise_format_error(int32_t code);
