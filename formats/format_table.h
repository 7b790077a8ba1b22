// The format table: one FormatRecord per named record layout loaded from
// the data dictionary, numbered 1..255 (compiled references cache the
// number). Each record serves the three views of its name: "#" local, "%"
// global and "&" link, each with its own kind, record image and text table.
//
// A field descriptor (FormatField) is kept exactly as the dictionary stores
// it, descriptor-size bytes (at least 13):
//   0      length of one occurrence (1..255)
//   1      bits 7-4 precision code P (decimals + 1; 0 = character field),
//          bits 3-1 storage type (low three bits), bit 0 ends a group
//   2      bits 2-0 date kind (low three bits), 5-3 presentation class,
//          7-6 entry rule
//   3      bit 4: a default value stands in attribute sublist 5
//   4      bit 0 date kind + 7, bit 1 storage type bit 3, bit 4 occurs
//          several times (count in attribute sublist 1), bit 6 key field,
//          bit 7 yes/no field
//   5-10   the dictionary's own
//   11-12  big-endian offset in the record image, plus 1
// The attribute block (list 4) holds eight sublists, each a big-endian
// 16-bit length and its bytes; an occurs entry is 0xFE, field number, u16
// count, mark ("Y": one range per occurrence); a default entry 0xFF, field
// number, length, text. Every length is checked against the block before
// it is followed.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/value_cell.h"
#include "formats/field_rules.h"

constexpr int kViewLocal = 0;
constexpr int kViewGlobal = 1;
constexpr int kViewLink = 2;

enum FormatViewKind : uint8_t {
  kViewNeverUsed = 0,
  kViewLoaded = 1,
  kViewBlank = 2,     // FORMATINIT
  kViewDefaults = 3,  // FORMATDEFAULT
  kViewUnused = 4,
  kViewHoldsData = 5,
  kViewGlobalOnly = 6,
  kViewLinkOnly = 7,
  kViewGlobalAndLink = 8,
};

// The twelve lists of a record.
constexpr int kListImage = 0;  // + view
constexpr int kListDescriptors = 3;
constexpr int kListAttributes = 4;
constexpr int kListNames = 5;
constexpr int kListTexts = 6;  // + view
constexpr int kListLinkNames = 9;
constexpr int kListPositions = 10;
constexpr int kListGroups = 11;
constexpr int kFormatLists = 12;

// Include flags.
constexpr uint8_t kIncludedLocal = 0x01;
constexpr uint8_t kLinkedLocal = 0x02;
constexpr uint8_t kIncludedGlobal = 0x04;
constexpr uint8_t kLinkedGlobal = 0x08;
constexpr uint8_t kIncludedLink = 0x10;
constexpr uint8_t kLinkedLink = 0x20;

constexpr uint32_t kMinDescriptorSize = 13;
constexpr uint32_t kFieldNameBytes = 20;
constexpr uint32_t kFormatNameBytes = 8;
constexpr uint32_t kMaxFormats = 255;

struct FormatRecord {
  uint8_t number = 0;
  uint8_t last = 0;
  uint8_t kind[3] = {kViewNeverUsed, kViewNeverUsed, kViewNeverUsed};
  uint8_t include_flags = 0;
  uint8_t alias = 0;
  uint8_t field_count = 0;
  uint8_t descriptor_size = 0;
  uint8_t name_size = 0;
  uint8_t text_size = 0;
  uint8_t link_name_size = 0;
  uint8_t dict_class = 0;
  uint8_t key_field_count = 0;
  uint8_t position_count = 0;
  uint8_t language[3] = {0, 0, 0};
  uint8_t y_flag = 0;
  uint16_t link_count[3] = {0, 0, 0};
  uint16_t image_start = 0;
  uint16_t record_length = 0;
  uint32_t stamp_day = 0;
  uint32_t stamp_fraction = 0;
  uint16_t attr_offsets[8] = {};
  uint8_t name[kFormatNameBytes] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  std::vector<uint8_t> lists[kFormatLists];
  // Which fields the record describes: a new value whenever they are
  // loaded, copied or cleared (its low byte is never 0). Data-name
  // references that cached a field number keep its low byte to see that.
  uint32_t definition = 0;
};

// The table: records numbered 1..g_format_count, entry n - 1 holding
// number n. Records stay where they are (the table holds owners), so a
// pointer to a record stays valid while the record is numbered.
extern std::vector<std::unique_ptr<FormatRecord>> g_format_table;
extern uint32_t g_format_capacity;
extern uint32_t g_format_count;
extern const uint8_t* g_cur_field;

// The view in effect: "&" when g_view_ampersand, "%" when g_view_percent.
int current_view();
// Whether the view of a record is present (kind not 4, 6, 7 or 8; kind 0 of
// a never-used record is not present either).
bool view_present(const FormatRecord* f, int view);
// The record numbered n, or null.
FormatRecord* format_by_number(uint32_t n);
// The first record of the view in effect whose 8-byte name matches.
FormatRecord* find_format_by_name(const uint8_t* name8, bool any_included);
FormatRecord* find_format_by_kind(FormatRecord* first, int which);
void set_format_view_kind(uint8_t kind);
FormatRecord* append_format_record();
FormatRecord* find_free_format_record();
void clear_format_record();
// Gives the record a new definition value (its fields changed).
void renew_format_definition(FormatRecord* f);
// The sizes, counts and offsets that describe a record's fields and image
// layout, copied from another record (its lists and name are not).
void copy_format_shape(FormatRecord* to, const FormatRecord& from);
void clear_format_view();

// Field descriptor access; d points at a descriptor of at least 13 bytes.
inline uint32_t field_length(const uint8_t* d) { return d[0]; }
inline uint32_t field_precision(const uint8_t* d) { return d[1] >> 4; }
inline uint32_t field_type(const uint8_t* d) { return ((d[1] >> 1) & 7) | ((d[4] & 0x02) ? 8 : 0); }
inline uint32_t field_date_kind(const uint8_t* d) { return (d[2] & 7) + ((d[4] & 0x01) ? 7 : 0); }
inline uint32_t field_class(const uint8_t* d) { return (d[2] >> 3) & 7; }
inline uint32_t field_rule(const uint8_t* d) { return d[2] >> 6; }
inline bool field_has_default(const uint8_t* d) { return (d[3] & 0x10) != 0; }
inline bool field_occurs(const uint8_t* d) { return (d[4] & 0x10) != 0; }
inline bool field_is_key(const uint8_t* d) { return (d[4] & 0x40) != 0; }
inline bool field_yes_no(const uint8_t* d) { return (d[4] & 0x80) != 0; }
inline uint32_t field_offset(const uint8_t* d) {
  const uint32_t v = (static_cast<uint32_t>(d[11]) << 8) | d[12];
  return v == 0 ? 0 : v - 1;
}
// The descriptor of field n (1-based), or null.
const uint8_t* format_field(const FormatRecord* f, uint32_t n);
// The 20-byte name of field n.
const uint8_t* format_field_name(const FormatRecord* f, uint32_t n);

// Attribute sublist k (0-based) of a record: its bytes after the length, or
// null when absent. *size receives the byte count.
const uint8_t* attribute_sublist(const FormatRecord* f, int k, uint32_t* size);
// In a field-attribute list, the address after the field number of the
// entry of that field (shape 1: 0xFF entries, shape 0: 0xFE entries), or
// null. *left receives the bytes left in the list from there.
const uint8_t* find_field_attribute(const uint8_t* list, uint32_t size, uint32_t field, int shape, uint32_t* left);
// The occurs entry of field n (count high, count low, mark), or null when
// the format has none.
const uint8_t* occurs_entry(const FormatRecord* f, uint32_t n);
// The occurrence count of field n: 1 for a single field, 0 when the occurs
// entry is missing (a corrupt format).
uint32_t field_occurrences(const FormatRecord* f, uint32_t n);

