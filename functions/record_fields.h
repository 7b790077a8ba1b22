// PR0( to PR9( and PRA(: functions on a field item, a string that joins the
// short head of a record field with the field's descriptor:
//   byte 0       w, the head length
//   bytes 1..w   the head H: H[2] the display width, H[3] the field's tag,
//                with w = 6 H[4..5] a 16-bit big-endian occurrence number
//   byte w+1     c, the descriptor length
//   bytes w+2..  the descriptor D:
//     D[0] length; D[1] bits 4-7 decimals + 1, bits 1-3 type (low bits),
//     bit 0 ends a group; D[2] bits 6-7 presence rule, bits 3-5
//     justification, bits 0-2 date kind (low bits); D[3] one flag per
//     auxiliary section; D[4] bit 0 adds 7 to the date kind, bit 1 adds 8
//     to the type, bit 4 an occurs entry, bits 6 and 7 flags;
//     D[5..10] six free bytes; D[11..12] the big-endian position from 1.
// Every byte read outside the item is error 47.
#pragma once
#include <cstdint>
#include <string>

#include "engine/value_cell.h"

// Day number of 31 December 1899, day 0 of four-byte binary dates.
constexpr int32_t kFourByteEpoch = 693597;

inline bool all_blank(const std::string& s) {
  for (char c : s)
    if (c != ' ') return false;
  return true;
}
inline bool all_digits(const std::string& s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A field item taken apart; reads beyond it throw FieldFault.
struct FieldFault {
  int32_t number;
};

class FieldItem {
 public:
  FieldItem(const uint8_t* bytes, uint32_t length);
  uint32_t length() const { return length_; }
  uint8_t at(uint32_t i) const;  // X[i]
  uint32_t head_length() const { return w_; }
  uint32_t descriptor_length() const { return at(w_ + 1); }
  uint8_t head(uint32_t i) const { return at(1 + i); }
  uint8_t desc(uint32_t i) const { return at(w_ + 2 + i); }

  uint32_t field_length() const { return desc(0); }
  uint32_t decimals_nibble() const { return desc(1) >> 4; }
  uint32_t type() const { return ((desc(1) >> 1) & 7) + 8 * ((desc(4) >> 1) & 1); }
  uint32_t date_kind() const { return (desc(2) & 7) + 7 * (desc(4) & 1); }
  uint32_t justification() const { return (desc(2) >> 3) & 7; }
  uint32_t presence_rule() const { return desc(2) >> 6; }
  bool has_occurs() const { return (desc(4) & 0x10) != 0; }
  uint32_t position() const { return uint32_t{desc(11)} << 8 | desc(12); }
  uint32_t occurrence() const { return w_ == 6 ? (uint32_t{head(4)} << 8 | head(5)) : 0; }
  // Where the field's bytes start in the record, counted from 0.
  uint32_t record_offset() const;

 private:
  const uint8_t* bytes_;
  uint32_t length_;
  uint32_t w_;
};

// The text justified into the field's display form (PR5(); throws
// FieldFault 47 when it does not fit.
std::string justify_field_text(const FieldItem& item, std::string text);

ValueCell* fn_pr0(ValueCell* top);  // slot 97
ValueCell* fn_pr1(ValueCell* top);  // slot 96
ValueCell* fn_pr2(ValueCell* top);  // slot 98
ValueCell* fn_pr3(ValueCell* top);  // slot 104
ValueCell* fn_pr4(ValueCell* top);  // slot 111
ValueCell* fn_pr5(ValueCell* top);  // slot 100
ValueCell* fn_pr6(ValueCell* top);  // slot 101
ValueCell* fn_pr7(ValueCell* top);  // slot 99
ValueCell* fn_pr8(ValueCell* top);  // slot 102: item, selector, and an operand it ignores
ValueCell* fn_pr9(ValueCell* top);  // slot 136
ValueCell* fn_pra(ValueCell* top);  // slot 151
