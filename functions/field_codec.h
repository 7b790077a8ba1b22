// Numbers to and from the bytes of a typed record field: STR(x, NTP=t,
// SIZ=n) and NUM(s$, NTP=t [, SIZ=.dd]), also used by the record-format
// layer. The sixteen field types:
//   0-2   number text, right-justified and blank-filled (1: no negative
//         values, 2: no positive values)
//   3-5   big-endian two's complement as BIN(/DEC( (4 unsigned, 5 no
//         positive values)
//   6     base-100 packed digits as PCK(/UPK(
//   7     base-100 floating form: 0xC0 + the count of integer digit pairs,
//         the integer pairs (an odd leading digit alone), the fraction
//         pairs (an odd last digit times 10), zeros; a negative value has
//         100 taken from every digit byte and the whole field negated
//   8, 9  IEEE single and double, little-endian (big-endian with PRM
//         IEEESWAP); all 0xFF bytes read as 0
//   10-12 packed decimal, right-aligned, sign nibble C/D last (10), F (11)
//         or none (12)
//   13    zoned digits, bit 0x40 of the last byte set when negative
//   14,15 zero-filled digits with a leading (14) or trailing (15) sign
// A SIZ= of n.dd (dd 01-15) gives dd - 1 implied decimal places.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/value_cell.h"

// Slot 147: x, type, size (size on top). The result string replaces x.
ValueCell* op_number_to_field(ValueCell* top);
// Slot 148: s$, type [, scale] (the last on top). The number replaces s$.
ValueCell* op_field_to_number(ValueCell* top);

// The same codecs for callers holding the value (the record formats): the
// field bytes of x as storage type `type` of `length` bytes, and the number
// a field's bytes hold. 0 or an error number; nothing is raised.
int32_t encode_field_value(const ValueCell& x, int type, uint32_t length, std::vector<uint8_t>* out);
int32_t decode_field_value(int type, const uint8_t* bytes, uint32_t length, ValueCell* result);
