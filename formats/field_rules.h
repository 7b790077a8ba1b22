// Which field definitions a format may hold: the rule FORMATINCLUDE applies
// to every field it loads, and the dictionary builder to every field it
// writes. Dependency-free, so that the builder (a tool of its own) takes
// the very same rule.
//   length     bytes of one occurrence (descriptor byte 0)
//   precision  the precision code P (decimals + 1; 0 a character field)
//   type       the storage type (0-15)
//   date_kind  the date kind (0 none, 1-14)
//   offset     where the field starts in the record image
//   occurrences, image_size: the field's occurrences must end in the image
#pragma once
#include <cstdint>

// 0 valid, 1 not.
inline int check_field_definition(uint32_t L, uint32_t P, uint32_t S, uint32_t K, uint32_t offset, uint32_t N,
                                  uint32_t R) {
  if (static_cast<uint64_t>(offset) + static_cast<uint64_t>(N) * L > R) return 1;
  if (S == 0 && P == 0) return K == 8 ? 1 : 0;
  if (S != 0 && P == 0) P = 1;
  if (K != 0) return (S != 0 && K == 8) ? 0 : 1;
  const int64_t p1 = static_cast<int64_t>(P) - 1;
  const int64_t l = L;
  auto range = [&](uint32_t lo, uint32_t hi) { return L >= lo && L <= hi; };
  switch (S) {
    case 0:
    case 2: return range(2, 16) && P <= L - 1 ? 0 : 1;
    case 1: return range(1, 15) && P <= L ? 0 : 1;
    case 3:
    case 5: return range(1, 8) && p1 <= 2 * l + (L <= 3 ? 1 : L <= 5 ? 2 : 3) ? 0 : 1;
    case 4: return range(1, 8) && p1 <= 2 * l + (L <= 2 ? 1 : L <= 4 ? 2 : L <= 7 ? 3 : 4) ? 0 : 1;
    case 6: return range(1, 6) && p1 <= 2 * l ? 0 : 1;
    case 7:
      if (!range(2, 10)) return 1;
      if (L == 10) return p1 <= 16 ? 0 : 1;
      return p1 <= (p1 % 2 == 0 ? 2 * l - 2 : 2 * l - 3) ? 0 : 1;
    case 8: return L == 4 && P <= 9 ? 0 : 1;
    case 9: return L == 8 && P <= 15 ? 0 : 1;
    case 10:
    case 11: return range(1, 8) && P <= 2 * L ? 0 : 1;
    case 12: return range(1, 7) && p1 <= 2 * l ? 0 : 1;
    case 13: return range(1, 14) && p1 <= l ? 0 : 1;
    default: return range(2, 15) && P <= L ? 0 : 1;  // 14, 15
  }
}

// The largest record image a format may have.
constexpr uint32_t kFormatImageMax = 65000;
