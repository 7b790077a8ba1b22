// MSORT and KISAM: ISAM files with up to 16 sorts, and the sort definitions
// they share with ADDSORT and with FILE of an ISAM description.
#include <cstdio>
#include <cstring>

#include "channels/access_methods.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "startup/prm_options.h"
#include "statements/stmt_file_create.h"
#include "statements/stmt_file_create_internal.h"

// Builds the sort definitions of an ISAM file and starts its creation. stmt_msort reads the value
// stack from the top, so sorts and their segments arrive last one first and are stored by
// descending index; parse_key_definitions fills the same kind of table from description bytes, in
// forward order. create_isam_file then completes the names and sets the sort count, create block
// and record mode, which must be in place before create_on_disk issues the create. These globals
// hold one definition at a time, so a new statement overwrites the last.
IsamKeyDescription g_sort_table[kMaxSorts] = {};
int g_sort_count = 0;
IsamCreateBlock g_isam_create_block = {};
int32_t g_isam_record_mode = 0;

namespace {

constexpr uint32_t kMaxIsamKey = 144;
constexpr uint8_t kSortDuplicates = 1;
constexpr uint16_t kSegmentDescending = 0x80;

// A name that fills its whole array has no NUL behind it, so the array size also ends the count.
uint32_t sort_name_length(const IsamKeyDescription& s) {
  uint32_t n = 0;
  while (n < sizeof s.name && s.name[n] != 0) ++n;
  return n;
}

}  // namespace

// Letters are applied in order and the last one wins: "DU" ends up unique, "UD" allows duplicates.
// An empty text keeps the default.
uint8_t parse_sort_mode(const ValueCell& text, uint8_t default_flags) {
  uint8_t flags = default_flags;
  const uint8_t* p = cell_string(text);
  for (uint32_t i = 0; i < text.str_length(); ++i) {
    switch (p[i]) {
      case 'D':
      case 'd': flags |= kSortDuplicates; break;
      case 'U':
      case 'u': flags = static_cast<uint8_t>(flags & ~kSortDuplicates); break;
      default: raise_error(kErrSortMode); return default_flags;
    }
  }
  return flags;
}

// Consumes four cells and stores one segment at the given index. On an error the segment is left
// as it was, because all checks come before the first store.
ValueCell* parse_sort_segment(ValueCell* at, IsamKeyDescription* sort, int index, int32_t* error) {
  // at: mode letters, length, offset, field number (the last value first).
  if (at + 4 > g_eval_base) {
    *error = kErrRange;
    return nullptr;
  }
  const ValueCell& modes = at[0];
  const ValueCell& length = at[1];
  const ValueCell& offset = at[2];
  const ValueCell& field = at[3];
  if (!modes.is_string() || !integer_between(length, 0, 32767) || !integer_between(offset, 1, 32767) ||
      field.kind() != kCellInteger || field.int_value() < 0) {
    *error = kErrRange;
    return nullptr;
  }
  if (field.int_value() > 255) {
    *error = kErrFieldNumber;
    return nullptr;
  }
  uint16_t flags = 0;
  const uint8_t* m = cell_string(modes);
  for (uint32_t i = 0; i < modes.str_length(); ++i) {
    // The last A or D decides, so "DA" is ascending; other letters are passed over.
    if (m[i] == 'A' || m[i] == 'a') flags = 0;
    if (m[i] == 'D' || m[i] == 'd') flags = kSegmentDescending;
  }
  IsamKeyPart& seg = sort->parts[index];
  // The statement counts offsets from 1 and the table from 0: offset 1 becomes position 0.
  seg.position = static_cast<uint16_t>(offset.int_value() - 1);
  seg.length = static_cast<uint16_t>(length.int_value());
  seg.type = flags;
  seg.field = static_cast<uint16_t>(field.int_value());
  return at + 4;
}

// Each number is checked against all names, later ones included. With names "", "0" and "", the
// first sort becomes "1" and the third "2". As long as count is at most kMaxSorts, the other sorts
// cannot use up every number.
void assign_default_sort_names(int count, IsamKeyDescription* table) {
  for (int s = 0; s < count; ++s) {
    if (sort_name_length(table[s]) != 0) continue;
    for (int number = 0; number < kMaxSorts; ++number) {
      char text[4];
      std::snprintf(text, sizeof text, "%d", number);
      const uint32_t n = static_cast<uint32_t>(std::strlen(text));
      bool taken = false;
      for (int k = 0; k < count && !taken; ++k)
        taken = sort_name_length(table[k]) == n && std::memcmp(table[k].name, text, n) == 0;
      if (!taken) {
        // No NUL is copied, so the rest of the name must already be zero, as it is in a cleared
        // table entry.
        std::memcpy(table[s].name, text, n);
        break;
      }
    }
  }
}

// A record is 39 fixed bytes plus 8 for each segment, so one with two segments takes 55 and the
// next starts there. Both lengths are checked against the bytes available before they are read. On
// an error the table may be partly filled, so the caller must not use it.
int32_t parse_key_definitions(const uint8_t* records, uint32_t available, IsamKeyDescription* table, int count,
                              uint8_t file_type) {
  const bool kisam = file_type == kTypeKisam;
  uint32_t at = 0;
  for (int s = 0; s < count; ++s) {
    IsamKeyDescription& sort = table[s];
    sort = IsamKeyDescription{};
    if (at + 39 > available) return kErrParameter;
    const uint8_t* r = records + at;
    const uint8_t segments = r[1];
    if (segments == 0 || segments > (kisam ? kIsamKisamMaxParts : kIsamMaxParts)) return kErrParameter;
    if (at + 39 + 8u * segments > available) return kErrParameter;
    sort.key_flags = r[0];
    sort.part_count = segments;
    if (!kisam) {
      std::memcpy(sort.name, r + 3, sizeof sort.name);
      // The description pads the name with blanks; the table keeps it bare.
      for (int k = static_cast<int>(sizeof sort.name) - 1; k >= 0 && (sort.name[k] == ' ' || sort.name[k] == 0); --k)
        sort.name[k] = 0;
    }
    if (r[24] == 'Y')
      sort.flags = kSortDuplicates;
    else if (r[24] != 'N')
      return kErrParameter;
    // The key flags byte carries the key's compression (duplicate, leading,
    // trailing, zero padding); duplicates follow the "Y" or "N".
    sort.flags |= r[0] & kIsamKeyFlagsCompression;
    uint32_t key = 0;
    for (uint8_t g = 0; g < segments; ++g) {
      const uint8_t* e = r + 39 + 8u * g;
      const uint16_t offset = load_be16(e + 1);
      // Offset 0 must be refused because the position is the offset less 1, which would wrap round
      // to 65535.
      if (offset == 0 || offset > 65000) return kErrParameter;
      if (e[4] != 'A' && e[4] != 'D') return kErrParameter;
      IsamKeyPart& seg = sort.parts[g];
      seg.field = e[0];
      seg.position = static_cast<uint16_t>(offset - 1);
      seg.length = e[3];
      seg.type = e[4] == 'D' ? kSegmentDescending : 0;
      key += e[3];
    }
    sort.key_length = static_cast<uint16_t>(key);
    at += 39 + 8u * segments;
  }
  return 0;
}

int32_t choose_isam_layout(bool kisam, int32_t layout, IsamLayoutChoice* out) {
  *out = IsamLayoutChoice{kAccessNative, 1024, 0, 0};
  if (layout < -3) return kErrRange;
  if (kisam) {
    if (layout != 0) {
      // For KISAM a non-zero layout is the node size, an even number from 128 to 65536; 0 keeps
      // 1024. This also refuses -1 to -3, which the general check lets through.
      if (layout < 128 || layout > 65536 || (layout & 1)) return kErrRange;
      out->node_size = static_cast<uint16_t>(layout);  // 65536 travels as 0
    }
  } else if (g_prm_cobol) {
    if (layout > 0) return kErrRange;
    out->access = kAccessCompatIsam;
    out->node_size = 512;
    out->second_size = 4;
    // The variant is the layout with its sign turned, so -2 gives 2; 0 takes the variant from the
    // PRM option instead.
    out->variant = layout == 0 ? -g_prm_cobol_sector : -layout;
  } else if (g_prm_btrieve) {
    out->access = kAccessBtrieve;
  }
  // For an MSORT with native or Btrieve access, a layout that passed the lower limit changes
  // nothing in the choice.
  return 0;
}

int32_t create_isam_file(const ValueCell& name, bool kisam, const IsamLayoutChoice& c, int sorts,
                         uint32_t record_length, uint32_t record_count, uint32_t disk) {
  // Names are given only to MSORT sorts; those of a KISAM file stay empty.
  if (!kisam) assign_default_sort_names(sorts, g_sort_table);
  g_sort_count = sorts;
  g_isam_create_block = IsamCreateBlock{record_count, static_cast<uint16_t>(record_length), c.second_size,
                                        c.node_size, static_cast<uint8_t>(sorts), 2};
  CreateValues v{};
  v.record_count = record_count;
  v.record_length = record_length;
  v.disk = disk;
  v.layout = c.variant;
  g_isam_record_mode = c.variant;
  v.isam_type = kisam ? kTypeKisam : kTypeMsort;
  v.isam_access_kind = c.access;
  return create_on_disk(name, CreateKind::kIsam, v);
}

ValueCell* stmt_msort(ValueCell* top) {
  const bool kisam = g_stmt_code == kStmtKisam;
  ValueCell* p = top;
  auto fail = [&](int32_t error) {
    // The name lies deeper than the point reached; the main loop's reset
    // drops the cells and strings of the statement.
    return finish_create(g_eval_base, error);
  };
  // Cells are counted against the stack base before each group is read, because the number of
  // values depends on the sort and segment counts found on the way.
  if (p + 5 > g_eval_base) return fail(kErrRange);
  const ValueCell& layout = p[0];
  if (layout.kind() != kCellInteger) return fail(kErrRange);
  IsamLayoutChoice choice{};
  if (const int32_t error = choose_isam_layout(kisam, layout.int_value(), &choice)) return fail(error);
  // Only the low byte counts as the disk: 256 means disk 0, and 62 is refused.
  if (p[1].kind() != kCellInteger || (p[1].int_value() & 0xFF) > 61) return fail(kErrRange);
  const uint32_t disk = static_cast<uint32_t>(p[1].int_value()) & 0xFF;
  if (!integer_between(p[2], 0, 65000)) return fail(kErrRange);
  if (!integer_between(p[3], 0, (1 << 28) - 1)) return fail(kErrRange);
  if (p[4].kind() != kCellInteger) return fail(kErrRange);
  const int32_t sorts = p[4].int_value();
  if (sorts > kMaxSorts) return fail(kisam ? kErrKisamSorts : kErrMsortSorts);
  if (sorts < 0) return fail(kErrRange);
  const uint32_t record_length = static_cast<uint32_t>(p[2].int_value());
  const uint32_t record_count = static_cast<uint32_t>(p[3].int_value());
  p += 5;

  // The whole table is cleared, not just the sorts in use, so nothing of an earlier definition
  // stays behind and short names are followed by zeros.
  for (int s = 0; s < kMaxSorts; ++s) g_sort_table[s] = IsamKeyDescription{};
  for (int s = sorts - 1; s >= 0; --s) {
    IsamKeyDescription& sort = g_sort_table[s];
    if (p + 2 > g_eval_base) return fail(kErrRange);
    if (!integer_between(p[0], 1, kisam ? kIsamKisamMaxParts : kIsamMaxParts)) return fail(kErrSegments);
    const int segments = p[0].int_value();
    if (!p[1].is_string()) return fail(kErrRange);
    // The first sort is unique by default and the others allow duplicates. A "D" on the first sort
    // is therefore an error of its own, while "U" makes a later sort unique.
    sort.flags = parse_sort_mode(p[1], s == 0 ? 0 : kSortDuplicates);
    if (s == 0 && (sort.flags & kSortDuplicates)) return fail(kErrFirstSortDuplicates);
    sort.part_count = static_cast<uint8_t>(segments);
    p += 2;
    uint32_t key = 0;
    for (int g = segments - 1; g >= 0; --g) {
      int32_t error = 0;
      p = parse_sort_segment(p, &sort, g, &error);
      if (p == nullptr) return fail(error);
      key += sort.parts[g].length;
    }
    // The limit holds for the sum of the segments: 100 and 44 bytes pass, 100 and 45 do not.
    if (key > kMaxIsamKey) return fail(kErrRange);
    sort.key_length = static_cast<uint16_t>(key);
    // The sort's name lies beneath its segments, so it can be reached only after they are
    // consumed. An empty text leaves an MSORT sort to be numbered later and is the only one KISAM
    // accepts.
    if (p + 1 > g_eval_base || !p[0].is_string()) return fail(kErrRange);
    const uint32_t n = p[0].str_length();
    if (n != 0 && kisam) return fail(kErrParameter);
    if (n > sizeof sort.name) return fail(kErrSortName);
    std::memcpy(sort.name, cell_string(p[0]), n);
    p += 1;
  }
  if (p + 1 > g_eval_base) return fail(kErrRange);
  const ValueCell& name = p[0];
  ValueCell* result = p + 1;
  const int32_t error = create_isam_file(name, kisam, choice, sorts, record_length, record_count, disk);
  // The file name lies deeper than the mode texts and sort names, so going back to its start drops
  // those strings too.
  if (name.is_string()) g_string_top = cell_string(name);
  return finish_create(result, error);
}
