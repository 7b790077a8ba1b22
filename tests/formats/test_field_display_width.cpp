// The display width of fields by length, storage type, date kind and
// precision code.
#include <gtest/gtest.h>

#include "formats/field_display_width.h"

namespace {

TEST(FieldDisplayWidth, ByTypeDateKindAndPrecision) {
  struct Case {
    uint32_t length, type, date_kind, precision;
    int32_t width;
  } cases[] = {
      {10, 0, 0, 0, 10},  // character field
      {4, 3, 0, 1, 11},   // 2L+2 digits and a sign
      {4, 3, 0, 3, 12},   // ... and the point
      {1, 4, 0, 1, 3},    // unsigned, three digits
      {8, 4, 0, 1, 20},
      {3, 6, 0, 1, 7},
      {10, 7, 0, 3, 18},
      {6, 7, 0, 2, 11},   // 2L-3 digits for an odd decimal count, sign, point
      {4, 8, 0, 1, 9},
      {8, 9, 0, 1, 15},
      {3, 10, 0, 1, 6},
      {3, 11, 0, 1, 5},
      {3, 12, 0, 3, 7},
      {5, 13, 0, 1, 6},
      {5, 14, 0, 1, 5},
      {7, 0, 0, 3, 7},    // number text holds its own point
      {6, 0, 1, 0, 8},    // MMDDYY with separators
      {6, 0, 2, 0, 10},
      {3, 0, 7, 0, 10},
      {5, 0, 4, 0, 5},
      {4, 0, 5, 0, 11},   // a day count in four bytes: binary, no decimals
      {6, 8, 8, 5, 10},   // measured as its numeric type
  };
  for (const Case& c : cases)
    EXPECT_EQ(field_display_width(c.length, c.type, c.date_kind, c.precision), c.width)
        << c.length << " " << c.type << " " << c.date_kind << " " << c.precision;
}

}  // namespace
