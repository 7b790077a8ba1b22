// Format lookups by reference and name, field lookups, and the program side
// of format references: its format-name table and the cache of format
// numbers one byte per format name.
#include "formats/format_services.h"

#include <cstring>

#include "engine/big_endian.h"
#include "engine/program_image.h"
#include "engine/value_stack.h"
#include "formats/format_table.h"

// Turns references to formats and data names into records and field numbers. A reference cell is
// tried first by the format number it carries, then by the name its program holds, and a hit by
// name is written back to the program's cache byte. Format lookups set the current format and
// reset the current field, and the percent and ampersand flags choose the view they search.
// Data-name references keep their field number in the program code itself, tagged with the
// definition it was taken from.
uint8_t g_format_state = 0;
int32_t g_cur_format_index = 0;
FormatRecord* g_cur_format = nullptr;
int32_t g_cur_field_index = 0;
uint8_t g_view_percent = 0;
uint8_t g_view_ampersand = 0;
uint8_t g_format_error_detail[30];
uint8_t g_format_error_set = 0;

namespace {

// The format-name entries of the current program: first entry and end.
bool program_format_area(const uint8_t** first, const uint8_t** end) {
  // While a binding runs its image takes precedence over the current program. The cache functions
  // below choose the same way, so names and cache bytes come from one image.
  const uint8_t* image = g_binding_image != nullptr ? g_binding_image : current_image();
  if (image == nullptr) return false;
  const uint32_t used = hdr_u32(image, kHdrUsedSize);
  const uint32_t at = hdr_u32(image, kHdrFmtNamesOffset);
  // The entries are bounded by the used size of the image, not by the table's own size. The zero
  // length byte after the last name is what normally ends a walk.
  if (at == 0 || hdr_u32(image, kHdrFmtNamesSize) == 0 || at + 5 > used) return false;
  *first = image + at + 5;
  *end = image + used;
  return true;
}

FormatRecord* make_current(FormatRecord* f) {
  // Pointer and index change together; a failed lookup leaves null and 0, not the previous format.
  g_cur_format = f;
  g_cur_format_index = f != nullptr ? f->number : 0;
  return f;
}

}  // namespace

const uint8_t* program_name_entry(uint32_t name_index, uint32_t* cache_index) {
  const uint8_t* p;
  const uint8_t* end;
  // Set before any return, so a caller that ignores a null result still reads 0.
  if (cache_index != nullptr) *cache_index = 0;
  if (name_index == 0 || !program_format_area(&p, &end)) return nullptr;
  uint32_t formats = 0;
  for (uint32_t i = 1; p < end && *p != 0; ++i) {
    // An entry running past the used area ends the walk before its name is touched.
    if (p + 1 + *p > end) return nullptr;
    const bool data = p[1] == '.';
    if (!data) ++formats;
    if (i == name_index) {
      // Counts format names only. With the entries "#A", ".B", "#C", name index 3 has cache index
      // 2, while name index 2 is a data name and gives 0.
      if (cache_index != nullptr && !data) *cache_index = formats;
      return p;
    }
    p += 1 + *p;
  }
  return nullptr;
}

bool program_format_name(uint32_t name_index, std::string* name) {
  const uint8_t* entry = program_name_entry(name_index, nullptr);
  if (entry == nullptr) return false;
  // The copy keeps the leading sigil or point; find_format skips it when it builds its key.
  name->assign(reinterpret_cast<const char*>(entry + 1), *entry);
  return true;
}

uint32_t program_cache_index(uint32_t name_index) {
  uint32_t cache_index = 0;
  program_name_entry(name_index, &cache_index);
  return cache_index;
}

uint32_t program_find_format_name(const uint8_t* name, uint32_t length) {
  const uint8_t* p;
  const uint8_t* end;
  if (!program_format_area(&p, &end)) return 0;
  for (uint32_t i = 1; p < end && *p != 0; ++i) {
    if (p + 1 + *p > end) return 0;
    // Length and bytes must match exactly, sigil included. The index returned counts data names
    // too, so it fits program_name_entry.
    if (*p == length && std::memcmp(p + 1, name, length) == 0) return i;
    p += 1 + *p;
  }
  return 0;
}

uint8_t* program_format_cache(uint32_t cache_index) {
  uint8_t* image = g_binding_image != nullptr ? g_binding_image : current_image();
  if (image == nullptr || cache_index == 0) return nullptr;
  const uint32_t table = hdr_u32(image, kHdrFmtTableOffset);
  const uint32_t size = hdr_u32(image, kHdrFmtTableSize);
  // The whole table must lie inside the used image, or there is no cache byte and callers go on
  // without one.
  if (table == 0 || cache_index > size || table + size > hdr_u32(image, kHdrUsedSize)) return nullptr;
  // Cache indexes start at 1: with the table at 400, index 3 is the byte at 402.
  return image + table + cache_index - 1;
}

void clear_program_format_cache() {
  uint8_t* image = g_binding_image != nullptr ? g_binding_image : current_image();
  if (image == nullptr) return;
  const uint32_t table = hdr_u32(image, kHdrFmtTableOffset);
  const uint32_t size = hdr_u32(image, kHdrFmtTableSize);
  if (table != 0 && table + size <= hdr_u32(image, kHdrUsedSize)) std::memset(image + table, 0, size);
}

FormatRecord* find_format_named(const uint8_t* name, uint32_t length) {
  g_cur_field = nullptr;
  g_cur_field_index = 0;
  if (length > 0) {
    const uint8_t c = name[0];
    // A sigil is dropped only if it suits the view in effect. In the local view "#CUST" becomes
    // "CUST" padded to 8, whereas "%CUST" keeps its sign and is compared with it.
    const bool sigil = g_format_state == kFormatStateAnyView ? (c == '#' || c == '%' || c == '&')
                       : g_view_ampersand && g_view_percent  ? (c == '%' || c == '&')
                       : g_view_ampersand                    ? c == '&'
                       : g_view_percent                      ? c == '%'
                                                             : c == '#';
    if (sigil) {
      ++name;
      --length;
    }
  }
  uint8_t key[kFormatNameBytes];
  std::memset(key, ' ', sizeof key);
  // Longer names are cut to 8 bytes, so names alike in their first 8 find the same format.
  std::memcpy(key, name, length < kFormatNameBytes ? length : kFormatNameBytes);
  return make_current(find_format_by_name(key, g_format_state == kFormatStateAnyView));
}

FormatRecord* find_format(const ValueCell* cell) {
  g_cur_field = nullptr;
  g_cur_field_index = 0;
  if (cell->kind() == kCellString) return find_format_named(cell_string(*cell), cell->str_length());
  if (cell->kind() != kCellFormatRef) return make_current(nullptr);
  const uint8_t cached = cell->b[2];
  FormatRecord* f = format_by_number(cached);
  // The number alone is not enough: the record must also be present in the view in effect. The
  // name is not compared on this path.
  if (f != nullptr && view_present(f, current_view())) return make_current(f);
  uint8_t* entry = program_format_cache(cell->b[1]);
  // The cached number did not lead to a usable format, so its byte is cleared. It stays 0 unless
  // the search below finds the name.
  if (entry != nullptr) *entry = 0;
  // Not bound yet (a typed line, a program run without FIXUP): a format
  // some program included in this view answers to its name.
  std::string name;
  // A name shorter than 2 is at most a sigil and can match nothing.
  if (!program_format_name(load_le16(cell->b + 6), &name) || name.size() < 2) return make_current(nullptr);
  // Indexed by current_view(), so the order of the masks must stay that of the view numbers.
  static const uint8_t kBits[3] = {kIncludedLocal | kLinkedLocal, kIncludedGlobal | kLinkedGlobal,
                                   kIncludedLink | kLinkedLink};
  const int view = current_view();
  uint8_t key[kFormatNameBytes];
  std::memset(key, ' ', sizeof key);
  std::memcpy(key, name.data() + 1, name.size() - 1 < kFormatNameBytes ? name.size() - 1 : kFormatNameBytes);
  for (auto& r : g_format_table) {
    FormatRecord* x = r.get();
    if ((x->include_flags & kBits[view]) && view_present(x, view) && std::memcmp(x->name, key, kFormatNameBytes) == 0) {
      // The hit is noted in the program's cache byte; the cell is const and keeps its old number.
      if (entry != nullptr) *entry = x->number;
      return make_current(x);
    }
  }
  return make_current(nullptr);
}

int find_format_field(const FormatRecord* format, const uint8_t* name, uint32_t length) {
  if (format == nullptr) return 0;
  uint8_t key[kFieldNameBytes];
  // A name of 20 bytes, or of 21 with a leading point, is used without padding. Other lengths lose
  // their first byte, so ".QTY" becomes "QTY" and 17 blanks.
  if (length == kFieldNameBytes || (length == kFieldNameBytes + 1 && name[0] == '.')) {
    std::memcpy(key, name + (length - kFieldNameBytes), kFieldNameBytes);
  } else {
    if (length > 0) {
      ++name;
      --length;
    }
    std::memset(key, ' ', sizeof key);
    std::memcpy(key, name, length < kFieldNameBytes ? length : kFieldNameBytes);
  }
  for (uint32_t n = 1; n <= format->field_count; ++n)
    if (std::memcmp(format_field_name(format, n), key, kFieldNameBytes) == 0) return static_cast<int>(n);
  return 0;
}

const uint8_t* nth_list_item(const uint8_t* list, int n) {
  if (list == nullptr || n < 1) return nullptr;
  const uint8_t* p = list;
  // There is no length limit, so the list must end with its zero byte. An n past the end stops
  // there and gives null.
  for (int i = 1; *p != 0; ++i) {
    if (i == n) return p;
    p += 1 + *p;
  }
  return nullptr;
}

void put_bound_field(uint8_t* ref, const FormatRecord* f, uint32_t n, uint8_t tag) {
  const uint8_t* d = format_field(f, n);
  // An unknown field leaves the reference bytes untouched.
  if (d == nullptr) return;
  ref[4] = static_cast<uint8_t>(n);
  ref[5] = static_cast<uint8_t>(field_length(d));
  // The tag is split over the spare halves of bytes 8 and 9. Tag 0x5A with precision 2 and type 3
  // gives 0x2A and 0x53. Tag 0 leaves both halves clear, which cached_bound_field reads as nothing
  // cached.
  ref[8] = static_cast<uint8_t>(field_precision(d) << 4 | (tag & 0x0F));
  ref[9] = static_cast<uint8_t>(field_type(d) | (tag & 0xF0));
  put_be16(ref + 10, static_cast<uint16_t>(field_offset(d)));
}

uint32_t cached_bound_field(const uint8_t* ref, const FormatRecord* f) {
  const uint8_t tag = static_cast<uint8_t>((ref[8] & 0x0F) | (ref[9] & 0xF0));
  // renew_format_definition skips numbers whose low byte is 0, so a 0 tag cannot stand for a real
  // definition.
  if (tag == 0 || tag != (f->definition & 0xFF)) return 0;
  const uint8_t* d = format_field(f, ref[4]);
  // The tag is one byte and comes round again after enough renewals. Comparing length, precision,
  // type and offset as well keeps an old reference from being taken for a present field with
  // another layout.
  if (d == nullptr || field_length(d) != ref[5] || field_precision(d) != static_cast<uint32_t>(ref[8] >> 4) ||
      field_type(d) != static_cast<uint32_t>(ref[9] & 0x0F) || field_offset(d) != load_be16(ref + 10))
    return 0;
  return ref[4];
}
