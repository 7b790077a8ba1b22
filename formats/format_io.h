// Format-driven I/O: the entry every record request of the I/O statements
// and the key functions takes (fmt_io_dispatch), the format items of I/O
// lists, and the channel's dictionary-link format, whose data names take
// the items of a linked channel one by one.
//
// A whole format written by WRITE is its record image; when the format has
// a field position table (4-byte entries: big-endian offset + 1 and
// length), the image goes out as separated text (DTR( under that table) and comes back through RTD(.
#pragma once
#include <cstdint>

#include "engine/value_cell.h"

struct FormatRecord;

// Performs the request prepared in g_io_op, the statement code and the
// record buffer on the current channel (a DLINK channel through its data
// and sort files); reports through the status word.
void fmt_io_dispatch();

// Occurring fields move whole (all their occurrences) while an I/O list
// converts them; the format state before is back on every way out.
struct IoListFormatState {
  IoListFormatState();
  ~IoListFormatState();
  IoListFormatState(const IoListFormatState&) = delete;
  IoListFormatState& operator=(const IoListFormatState&) = delete;
  uint8_t saved;
};

// The format a whole-format operand (codes 0xA8, 0xA9, or 0xAE, 0xAF
// through a string variable) at `code` names, or null when the code is no
// such operand or the item goes on past it (an expression). Raises 161
// when a named format is not included; a variable's format that is not
// found gives null (its evaluation holds the error).
FormatRecord* format_item_at(const uint8_t* code);

// The record of a format item: the image string at top becomes separated
// text under the format's position table (the channel's separator) when
// the format has one and the channel is local. Returns the new top.
ValueCell* format_item_record(ValueCell* top, FormatRecord* f);

// Input: the field text (bytes) stored into the reference cells at top (a
// whole format or a data name); the stack is left below them. A whole
// format with a position table takes the text through RTD( first.
void store_format_item(ValueCell* top, const uint8_t* bytes, uint32_t length);

// The dictionary-link format of the current channel: whether its items go
// through the link's data names (a linked channel).
bool io_channel_uses_link();
// The channel's link format in its view (171 when the link is gone, 161
// when its format is); *view receives the view.
FormatRecord* io_link_format(int* view);

// The link write: the value at top stored into data name number `field`
// of the link format (an occurring field takes its whole run); pops it.
void io_link_store_field(ValueCell* top, uint32_t field);
// The record the link write built: the link format's image, as separated
// text under its position table when it has one. Pushed; the new top.
ValueCell* io_link_record();
// The link read: the record at bytes becomes the link format's image
// (through RTD( when the format has a position table).
void io_link_take_record(const uint8_t* bytes, uint32_t length);
// The link read into a whole format: the format reference on top takes
// the link format's image (another view of it, or another format); pops it.
void io_link_store_format();
// Pushes the value of data name number `field` of the link format; null
// when the format has no such field.
ValueCell* io_link_push_field(uint32_t field);
