// A gateway table's date columns: a date field of any kind travels as 14
// characters "MMDDYYYYHHMISS", or 14 blanks when the field holds no date,
// whatever its stored form; reading back writes the day in the field's own
// form.
#include <cstring>
#include <string>

#include "engine/decimal.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/value_stack.h"
#include "extdata/ffs_tcp.h"
#include "formats/field_date_text.h"
#include "formats/field_values.h"
#include "formats/format_table.h"
#include "functions/date_functions.h"

namespace {

constexpr const char* kColumnMask = "MMDDYYYYHHMISS";
constexpr uint32_t kDayCount = 5;
constexpr uint32_t kDayNumber = 8;
constexpr uint32_t kCenturyDate = 6;
constexpr uint32_t kPackedDay = 7;
// The largest day numbers a key's day-count field is bounded to, and the
// stored form of no date in a 4-byte one.
constexpr uint8_t kMaxDayCount6[] = {0x00, 0x08, 0x80, 0xCC, 0x48, 0xD0};
constexpr uint8_t kMaxDayCount4[] = {0x00, 0x37, 0xB9, 0xDD};
constexpr uint8_t kNoDayCount4[] = {0x80, 0x00, 0x00, 0x00};

bool all_of(const uint8_t* p, uint32_t n, uint8_t b) {
  for (uint32_t i = 0; i < n; ++i)
    if (p[i] != b) return false;
  return true;
}

// A key's day-count bytes kept within the days a date can name, so that a
// range key (high values) still reads as a date.
void bound_key_day_count(uint8_t* b, uint32_t n) {
  if (n == sizeof kMaxDayCount6) {
    if (std::memcmp(b, kMaxDayCount6, n) > 0) std::memcpy(b, kMaxDayCount6, n);
  } else if (n == sizeof kMaxDayCount4 && std::memcmp(b, kNoDayCount4, n) != 0) {
    if (std::memcmp(b, kMaxDayCount4, n) > 0) std::memcpy(b, kMaxDayCount4, n);
    else if (all_of(b, n, 0)) std::memcpy(b, kNoDayCount4, n);
  }
}

// The day number of a field; false when it holds no date.
bool field_day(const uint8_t* d, const uint8_t* bytes, uint32_t n, bool key, ValueCell* day) {
  const uint32_t kind = field_date_kind(d);
  if (all_of(bytes, n, ' ')) return false;
  if ((kind == kDayNumber && key) || (kind == kDayCount && n == 6)) {
    if (all_of(bytes, n, 0)) return false;
  }
  if (kind == kPackedDay && !key && n == 3 && all_of(bytes, n, 1)) return false;
  const ValueCell* v = push_field_value(d, bytes, n);
  if (v == nullptr) return false;
  if (v->is_numeric()) {
    if (value_sign(v) == 0) return false;
    *day = *v;
    return true;
  }
  std::string shown;
  ValueCell number{};
  if (!convert_date_text(d, *v, &shown, &number)) {
    if (value_sign(&number) == 0) return false;
    *day = number;
    return true;
  }
  const size_t from = shown.find_first_not_of(' ');
  if (from == std::string::npos) return false;
  shown = shown.substr(from, shown.find_last_not_of(' ') - from + 1);
  // The kinds that keep their century show it month first, and drop it in
  // the 1900s ("MMDDYY"): read through the date order's two-digit year, a
  // 1949 would come out as 2049.
  const bool century_kind = kind == kCenturyDate || kind == kPackedDay;
  if (century_kind && shown.size() == 6) shown.insert(4, "19");
  const std::string mask = kind == 4         ? std::string("YYDDD")
                           : century_kind    ? std::string("MMDDYYYY")
                                             : configured_date_mask(shown.size() == 8);
  if (read_date_text(reinterpret_cast<const uint8_t*>(shown.data()), static_cast<uint32_t>(shown.size()),
                     reinterpret_cast<const uint8_t*>(mask.data()), static_cast<uint32_t>(mask.size()), day) != 0)
    throw_error(kErrInvalidDataValue);
  return !key || value_sign(day) != 0;
}

}  // namespace

bool gateway_date_to_column(const FfsColumn& col, const uint8_t* bytes, bool key, uint8_t* out) {
  std::memset(out, ' ', kFfsDateWidth);
  uint8_t b[16];
  if (col.length > sizeof b) return false;
  std::memcpy(b, bytes, col.length);
  if (key && field_date_kind(col.descriptor) == kDayCount) bound_key_day_count(b, col.length);
  ScratchStrings scratch;
  try {
    ValueCell day{};
    if (!field_day(col.descriptor, b, col.length, key, &day)) return true;
    std::string text;
    if (date_text_string(day, kColumnMask, &text) != 0 || text.size() != kFfsDateWidth) return false;
    std::memcpy(out, text.data(), kFfsDateWidth);
  } catch (const BasicError&) {
    return false;
  }
  return true;
}

bool gateway_column_to_date(const FfsColumn& col, const uint8_t* text, uint8_t* out) {
  const uint32_t kind = field_date_kind(col.descriptor);
  std::memset(out, ' ', col.length);
  if (all_of(text, kFfsDateWidth, ' ')) {
    if (kind == kDayCount && col.length == sizeof kNoDayCount4) std::memcpy(out, kNoDayCount4, col.length);
    if (kind == kDayNumber && col.length == 6) out[5] = '0';
    return true;
  }
  ScratchStrings scratch;
  try {
    ValueCell day{};
    if (read_date_text(text, kFfsDateWidth, reinterpret_cast<const uint8_t*>(kColumnMask),
                       static_cast<uint32_t>(std::strlen(kColumnMask)), &day) != 0)
      return false;
    // A day count or day number takes the day itself, its time included:
    // read back through the installation's date order it would swap day
    // and month wherever that order is not month first.
    if (kind == kDayCount || kind == kDayNumber) {
      value_to_field_bytes(col.descriptor, day, out, col.length);
      return true;
    }
    const std::string mask = kind == 4 ? std::string("YYDDD")
                             : kind == kCenturyDate || kind == kPackedDay ? std::string("MMDDYYYY")
                                                                          : std::string(configured_date_mask(false));
    std::string shown;
    if (date_text_string(day, mask, &shown) != 0) return false;
    store_date_field_text(col.descriptor, shown, out, col.length);
  } catch (const BasicError&) {
    return false;
  }
  return true;
}
