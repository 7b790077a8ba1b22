#include "formats/field_display_width.h"

namespace {

constexpr uint32_t kDateYyddd = 4;
constexpr uint32_t kDateDayCount = 5;
constexpr uint32_t kDateDayNumber = 8;

// Digits a numeric storage type of length l holds.
int32_t numeric_digits(int32_t l, uint32_t type, uint32_t precision) {
  switch (type) {
    case 3:
    case 5: return 2 * l + (l <= 3 ? 1 : l <= 5 ? 2 : 3);
    case 4: return 2 * l + (l <= 2 ? 1 : l <= 4 ? 2 : l <= 7 ? 3 : 4);
    case 6: return 2 * l;
    case 7:
      if (l == 10) return 16;
      return (precision - 1) % 2 == 0 ? 2 * l - 2 : 2 * l - 3;
    case 8: return 8;
    case 9: return 14;
    case 10:
    case 11: return 2 * l - 1;
    case 12: return 2 * l;
    default: return l;  // 0, 1, 2 and the zoned forms 13-15: one digit a byte
  }
}

bool has_sign_position(uint32_t type) {
  switch (type) {
    case 3: case 5: case 6: case 7: case 8: case 9: case 10: case 13: return true;
    default: return false;
  }
}

}  // namespace

int32_t field_display_width(uint32_t length, uint32_t type, uint32_t date_kind, uint32_t precision) {
  const auto l = static_cast<int32_t>(length);
  switch (date_kind) {
    case 0: break;
    case kDateYyddd: return l;
    case kDateDayCount: return l == 4 ? field_display_width(l, 3, 0, 1) : field_display_width(l, 4, 0, 5);
    case kDateDayNumber: return field_display_width(l, type, 0, precision);
    // The value forms of kinds 2, 6 and 7 are longer than the stored
    // bytes; every date shows two separators.
    case 2:
    case 6: return l + 2 + 2;
    case 7: return l + 5 + 2;
    default: return l + 2;
  }
  if (precision == 0 && type == 0) return l;  // a character field
  if (precision == 0) precision = 1;
  int32_t width = numeric_digits(l, type, precision);
  if (has_sign_position(type)) ++width;
  if (precision != 1 && type >= 3) ++width;
  return width;
}
