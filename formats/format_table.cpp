// The format table: records, views and their kinds, the lookups by name,
// by kind and by field name, the attribute-list readers and the check of a
// field definition.
#include "formats/format_table.h"

#include <cstring>

#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "formats/format_services.h"

// Holds the format records and answers what is in them. A record's number is its place in the
// table plus 1, and records are held by pointer, so the current-format pointer stays valid when
// the table grows. The definition is shared by three views, each with its own image, texts and
// kind; the local kind also shows when a format is in use only in the other views. Fields are
// reached through descriptor and name lists of fixed entry size, and occurrence counts through the
// attribute sublists.
std::vector<std::unique_ptr<FormatRecord>> g_format_table;
uint32_t g_format_capacity = 100;
uint32_t g_format_count = 0;
const uint8_t* g_cur_field = nullptr;

// The ampersand flag wins when both flags are set.
int current_view() { return g_view_ampersand ? kViewLink : g_view_percent ? kViewGlobal : kViewLocal; }

bool view_present(const FormatRecord* f, int view) {
  if (f == nullptr) return false;
  const uint8_t k = f->kind[view];
  // Kinds from kViewGlobalOnly up are markers in the local slot for use in other views. They do
  // not make the format present in the local view.
  return k != kViewNeverUsed && k != kViewUnused && k < kViewGlobalOnly;
}

FormatRecord* format_by_number(uint32_t n) {
  // Number 0 means no format, which lets an empty cache byte be passed in as it is.
  if (n == 0 || n > g_format_table.size()) return nullptr;
  return g_format_table[n - 1].get();
}

FormatRecord* find_format_by_name(const uint8_t* name8, bool any_included) {
  const int view = current_view();
  for (auto& r : g_format_table) {
    FormatRecord* f = r.get();
    // With any_included, an include flag of whatever view is enough and the view's kind is not
    // looked at. The first match in table order wins.
    const bool candidate = any_included ? f->include_flags != 0 : view_present(f, view);
    if (candidate && std::memcmp(f->name, name8, kFormatNameBytes) == 0) return f;
  }
  return nullptr;
}

FormatRecord* find_format_by_kind(FormatRecord* first, int which) {
  const int view = current_view();
  static const uint8_t kIncludedBit[3] = {kIncludedLocal, kIncludedGlobal, kIncludedLink};
  // The search begins at `first` itself, not after it, so to go on from a hit a caller must pass
  // the record that follows.
  for (uint32_t n = first == nullptr ? 1 : first->number; n <= g_format_table.size(); ++n) {
    FormatRecord* f = g_format_table[n - 1].get();
    const uint8_t k = f->kind[view];
    const bool hit = which == 1   ? k == kViewBlank
                     : which == 2 ? k == kViewDefaults
                                  : view_present(f, view) && (f->include_flags & kIncludedBit[view]) != 0;
    if (hit) {
      // Only a hit changes the current format; when nothing is found the previous one stays.
      g_cur_format = f;
      g_cur_format_index = f->number;
      return f;
    }
  }
  return nullptr;
}

namespace {

bool in_use(uint8_t k) { return k != kViewNeverUsed && k != kViewUnused; }

void recompute_local_kind(FormatRecord* f) {
  const uint8_t k = f->kind[kViewLocal];
  // A real local kind outranks the markers and is left alone.
  if (k != kViewNeverUsed && k != kViewUnused && k < kViewGlobalOnly) return;
  const bool g = in_use(f->kind[kViewGlobal]);
  const bool l = in_use(f->kind[kViewLink]);
  // Recomputed from the other two views each time: with only the global view in use the local slot
  // becomes kViewGlobalOnly, and once that view is cleared too it falls back to kViewUnused.
  if (g && l) f->kind[kViewLocal] = kViewGlobalAndLink;
  else if (g) f->kind[kViewLocal] = kViewGlobalOnly;
  else if (l) f->kind[kViewLocal] = kViewLinkOnly;
  else if (k >= kViewGlobalOnly) f->kind[kViewLocal] = kViewUnused;
}

}  // namespace

void set_format_view_kind(uint8_t kind) {
  FormatRecord* f = g_cur_format;
  if (f == nullptr) return;
  f->kind[current_view()] = kind;
  // Needed for every view: a change in the global or link view alters the local marker, and
  // freeing the local view may uncover one.
  recompute_local_kind(f);
}

FormatRecord* append_format_record() {
  // Checked before anything changes, so a full table stays as it was. The number below is stored
  // in one byte, which the limit has to respect.
  if (g_format_table.size() >= kMaxFormats) throw_error(kErrTableOverflow);
  // The last mark moves on, so that one record at most carries it.
  if (!g_format_table.empty()) g_format_table.back()->last = 0;
  auto r = std::make_unique<FormatRecord>();
  r->number = static_cast<uint8_t>(g_format_table.size() + 1);
  r->last = 1;
  r->kind[0] = r->kind[1] = r->kind[2] = kViewUnused;
  g_format_table.push_back(std::move(r));
  g_format_count = static_cast<uint32_t>(g_format_table.size());
  if (g_format_count > g_format_capacity) g_format_capacity = g_format_count;
  g_cur_format = g_format_table.back().get();
  g_cur_format_index = g_cur_format->number;
  return g_cur_format;
}

FormatRecord* find_free_format_record() {
  for (auto& r : g_format_table) {
    const uint8_t k = r->kind[kViewLocal];
    // The local slot stands for all three views, because set_format_view_kind and
    // clear_format_view leave a marker there while another view is in use. A record with include
    // flags is not free even when its views are.
    if ((k == kViewNeverUsed || k == kViewUnused) && r->include_flags == 0) {
      g_cur_format = r.get();
      g_cur_format_index = r->number;
      return r.get();
    }
  }
  return append_format_record();
}

void renew_format_definition(FormatRecord* f) {
  static uint32_t s_last_definition = 0;
  // Skips numbers with a low byte of 0, the tag for "nothing cached": after 255 comes 257. The
  // counter is shared by all formats, so two records do not get the same number until it wraps.
  if ((++s_last_definition & 0xFF) == 0) ++s_last_definition;
  f->definition = s_last_definition;
}

void copy_format_shape(FormatRecord* to, const FormatRecord& from) {
  // Copies counts, sizes and attribute offsets but none of the lists. The caller must supply
  // matching lists, since field lookups step through them with these sizes.
  to->field_count = from.field_count;
  to->descriptor_size = from.descriptor_size;
  to->name_size = from.name_size;
  to->text_size = from.text_size;
  to->dict_class = from.dict_class;
  to->position_count = from.position_count;
  to->y_flag = from.y_flag;
  to->record_length = from.record_length;
  std::memcpy(to->attr_offsets, from.attr_offsets, sizeof to->attr_offsets);
}

void clear_format_record() {
  FormatRecord* f = g_cur_format;
  if (f == nullptr) return;
  // Number and last mark belong to the place in the table, not to the format, and must survive the
  // reset; format_by_number relies on the number matching the slot.
  const uint8_t number = f->number, last = f->last;
  *f = FormatRecord{};
  f->number = number;
  f->last = last;
  f->kind[0] = f->kind[1] = f->kind[2] = kViewUnused;
  // The reset also wipes the definition number. A new one keeps references cached for the old
  // format from matching.
  renew_format_definition(f);
}

void clear_format_view() {
  FormatRecord* f = g_cur_format;
  if (f == nullptr) return;
  const int view = current_view();
  // Drops what belongs to this view alone. Descriptors, names and attributes stay for the other
  // views.
  f->lists[kListImage + view].clear();
  f->lists[kListImage + view].shrink_to_fit();
  f->lists[kListTexts + view].clear();
  f->language[view] = 0;
  f->kind[view] = kViewUnused;
  recompute_local_kind(f);
}

const uint8_t* format_field(const FormatRecord* f, uint32_t n) {
  if (f == nullptr || n == 0 || n > f->field_count) return nullptr;
  // With 12-byte descriptors field 3 starts at 24. The check below refuses an entry the list does
  // not hold in full.
  const size_t at = static_cast<size_t>(n - 1) * f->descriptor_size;
  if (at + f->descriptor_size > f->lists[kListDescriptors].size()) return nullptr;
  return f->lists[kListDescriptors].data() + at;
}

const uint8_t* format_field_name(const FormatRecord* f, uint32_t n) {
  static const uint8_t kBlank[kFieldNameBytes] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                                  ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  // Blanks stand in for a missing name, so callers such as find_format_field can compare 20 bytes
  // without a null test.
  if (f == nullptr || n == 0 || n > f->field_count) return kBlank;
  const size_t at = static_cast<size_t>(n - 1) * f->name_size;
  if (at + kFieldNameBytes > f->lists[kListNames].size()) return kBlank;
  return f->lists[kListNames].data() + at;
}

const uint8_t* attribute_sublist(const FormatRecord* f, int k, uint32_t* size) {
  *size = 0;
  const std::vector<uint8_t>& block = f->lists[kListAttributes];
  // The block is empty for a format without attributes, which makes every sublist null with size
  // 0.
  if (k < 0 || k > 7 || block.empty()) return nullptr;
  const uint32_t at = f->attr_offsets[k];
  if (at + 2 > block.size()) return nullptr;
  const uint32_t n = (static_cast<uint32_t>(block[at]) << 8) | block[at + 1];
  if (at + 2 + n > block.size()) return nullptr;
  *size = n;
  // Points past the two length bytes, so the size given back counts data alone.
  return block.data() + at + 2;
}

const uint8_t* find_field_attribute(const uint8_t* list, uint32_t size, uint32_t field, int shape, uint32_t* left) {
  if (list == nullptr) return nullptr;
  uint32_t p = 0;
  // Entries start with a marker and a field number. 0xFE has 3 more bytes; 0xFF has a length byte
  // and that many bytes, so its length is needed to reach the next entry.
  while (p + 2 <= size) {
    const uint8_t marker = list[p];
    uint32_t entry;
    if (marker == 0xFE) {
      entry = 2 + 3;
    } else if (marker == 0xFF) {
      if (p + 3 > size) return nullptr;
      entry = 3 + list[p + 2];
    } else {
      return nullptr;  // not a field-attribute list
    }
    if (p + entry > size) return nullptr;
    if (list[p + 1] == field && ((shape == 1 && marker == 0xFF) || (shape == 0 && marker == 0xFE))) {
      // Counts to the end of the whole list, not of this entry. The pointer returned is just past
      // the field number, so for 0xFF it is at the length byte.
      if (left != nullptr) *left = size - p - 2;
      return list + p + 2;
    }
    p += entry;
  }
  return nullptr;
}

const uint8_t* occurs_entry(const FormatRecord* f, uint32_t n) {
  uint32_t size = 0;
  const uint8_t* list = attribute_sublist(f, 0, &size);
  uint32_t left = 0;
  const uint8_t* e = find_field_attribute(list, size, n, 0, &left);
  // Fewer than 3 bytes would not hold a full entry, and the count is read from the first two.
  return e == nullptr || left < 3 ? nullptr : e;
}

uint32_t field_occurrences(const FormatRecord* f, uint32_t n) {
  const uint8_t* d = format_field(f, n);
  // Gives 1 for an unknown field as well as for one that does not occur.
  if (d == nullptr || !field_occurs(d)) return 1;
  const uint8_t* e = occurs_entry(f, n);
  // Zero marks a damaged definition: the field is said to occur but has no entry.
  // size_format_image refuses the format on it.
  if (e == nullptr) return 0;
  // Big-endian: the bytes 00 0C mean 12 occurrences.
  return (static_cast<uint32_t>(e[0]) << 8) | e[1];
}

