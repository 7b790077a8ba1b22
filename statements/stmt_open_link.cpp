// The files of a dictionary-linked channel measured against its link
// (OPEN with CHECK) and created from it when they are missing (OPEN with
// CREATE).
#include <cstring>
#include <string>
#include <vector>

#include "channels/channel_layer.h"
#include "channels/file_descriptor.h"
#include "engine/error_numbers.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "formats/dictionary_file.h"
#include "formats/field_values.h"
#include "formats/file_links.h"
#include "formats/format_table.h"
#include "formats/link_keys.h"
#include "statements/stmt_file_create.h"
#include "statements/stmt_file_create_internal.h"
#include "statements/stmt_open.h"
#include "channels/channel_open.h"

namespace {

// Position of the disk number in the dictionary record that read_datafile_disk_number falls back
// to; a record shorter than 22 + 8 = 30 bytes is not used.
constexpr uint32_t kDiskFieldOffset = 22;
constexpr uint32_t kDiskFieldBytes = 8;
// Applied only to the text file that goes with an 'M' or 'T' link; the sort file of an 'I' link
// takes its count from the number of sorts instead.
constexpr uint32_t kLeastSecondFileRecords = 300;

// A decimal number, blanks and tabs after it dropped; 0 when it is none.
uint32_t decimal_of(const std::string& text) {
  // The copy also loses trailing NULs. A blank in front is not dropped here and makes the whole
  // text 0, as would any other non-digit.
  std::string t = text;
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == 0)) t.pop_back();
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit keeps v far from overflowing however long the text is: "65535" is
    // returned as it stands, "65536" gives 0.
    if (v > 0xFFFF) return 0;
  }
  return static_cast<uint32_t>(v);
}

// The numeric data name DISK-NBR-DATAFILES of QDSV, decoded as the field
// stores it.
bool disk_from_system_format(uint32_t* disk) {
  // Returns false when the field is not there or yields no value, which sends the caller to its
  // second source. A value that is present but no number still returns true, with the disk set to
  // 0.
  const uint8_t* d = nullptr;
  std::string bytes;
  if (!system_format_field("DISK-NBR-DATAFILES", &d, &bytes)) return false;
  ScratchStrings scratch;
  const ValueCell* v = push_field_value(d, reinterpret_cast<const uint8_t*>(bytes.data()),
                                        static_cast<uint32_t>(bytes.size()));
  std::string text;
  if (v != nullptr && v->is_numeric()) text = number_text_of(*v);
  else if (v != nullptr && v->is_string()) text.assign(reinterpret_cast<const char*>(cell_string(*v)), v->str_length());
  while (!text.empty() && text.front() == ' ') text.erase(text.begin());
  *disk = decimal_of(text);
  return v != nullptr;
}

// Borrows both pointers for the length of one creation; the link supplies sizes and kind, the node
// the file names.
struct LinkedCreate {
  const FileLink* link;
  const LinkChannelNode* node;
};

// A file that is there already is not missing.
int32_t missing_is_made(int32_t err) { return err == kErrNotFound ? 0 : err; }

// Makes one file from a plain name. The name has to become a string cell first, and scratch stays
// in scope until create_on_disk has used that cell.
int32_t create_named(const std::string& name, CreateKind kind, const CreateValues& v) {
  ScratchStrings scratch;
  const ValueCell cell =
      *push_string(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()));
  return missing_is_made(create_on_disk(cell, kind, v));
}

// Makes the main file of the link and then, where the link has one, its second file. The second is
// tried only when the first step gave 0, which includes a main file that already existed, so a
// pair with just one half missing is completed.
int32_t create_files(const LinkedCreate& c, uint32_t disk) {
  const FileLink& l = *c.link;
  CreateValues v{};
  v.disk = disk;
  v.record_count = l.record_limit;
  v.record_length = l.record_length;
  v.key_length = l.key_length;
  int32_t err = 0;
  switch (l.kind) {
    case 'I': {
      // The two lengths decide the type: no key makes an indexed file, a key with data a direct
      // file, and a key without data a sort file. check_file_matches_link expects the same split,
      // with direct and sort sharing one type there.
      const CreateKind first = l.key_length == 0    ? CreateKind::kIndexed
                               : l.record_length != 0 ? CreateKind::kDirect
                                                      : CreateKind::kSort;
      err = create_named(c.node->os_name, first, v);
      if (err == 0 && l.sort_key_length != 0 && !c.node->sort_os_name.empty()) {
        CreateValues s = v;
        // The primary key is served by the main file, so it needs no entries in the sort file.
        // With 3 keys, one of them primary, and a limit of 1000 records, the sort file is made for
        // 2 * 1000 = 2000 entries.
        const uint32_t sorts = l.key_count - (l.primary_key_length != 0 ? 1u : 0u);
        s.key_length = l.sort_key_length;
        // A sort file holds keys only; the check of the second file insists on a record length of
        // 0.
        s.record_length = 0;
        s.record_count = sorts * l.record_limit;
        err = create_named(c.node->sort_os_name, CreateKind::kSort, s);
      }
      break;
    }
    case 'M':
    case 'T': {
      const FormatRecord* f = format_by_number(c.node->format_number);
      if (f == nullptr) return kErrUndefinedFormat;
      int sorts = 0;
      // The table is global and may hold definitions from an earlier creation, so it is emptied
      // before the link's own sorts are filled in.
      for (IsamKeyDescription& s : g_sort_table) s = IsamKeyDescription{};
      err = link_sort_definitions(l, f, g_sort_table, &sorts);
      IsamLayoutChoice choice{};
      if (err == 0) err = choose_isam_layout(l.kind == 'T', 0, &choice);
      if (err == 0) {
        ScratchStrings scratch;
        const ValueCell name = *push_string(reinterpret_cast<const uint8_t*>(c.node->os_name.data()),
                                            static_cast<uint32_t>(c.node->os_name.size()));
        err = missing_is_made(create_isam_file(name, l.kind == 'T', choice, sorts, l.record_length,
                                               l.record_limit, disk));
      }
      if (err == 0 && !c.node->text_os_name.empty()) {
        CreateValues t = v;
        // A link limited to 100 records still gets a text file for 300, while a limit of 5000 is
        // kept. Key and record length stay those of the link, as the check of the second file
        // demands.
        if (t.record_count < kLeastSecondFileRecords) t.record_count = kLeastSecondFileRecords;
        err = create_named(c.node->text_os_name, CreateKind::kDirect, t);
      }
      break;
    }
    case 'U':
      err = create_named(c.node->os_name, CreateKind::kText, v);
      break;
    default:
      // Other kinds have no file of their own to make.
      break;
  }
  return err;
}

}  // namespace

// The system format field comes first and settles the matter even when it decodes to 0; the
// dictionary record is read only when that field gives no value. A failed lookup or a short record
// also ends in 0.
uint32_t read_datafile_disk_number() {
  uint32_t disk = 0;
  if (disk_from_system_format(&disk)) return disk;
  static const uint8_t kDiskRecord[8] = {'U', 'T', 'D', 'A', 'T', 'F', 'I', 'L'};
  std::vector<uint8_t> data;
  if (dictionary_lookup('B', kDiskRecord, &data) != 0 || data.size() < kDiskFieldOffset + kDiskFieldBytes) return 0;
  return decimal_of(std::string(reinterpret_cast<const char*>(data.data()) + kDiskFieldOffset, kDiskFieldBytes));
}

// Compares the block now in g_cur_channel with the link of g_channel_number, so the file to be
// checked must already be described there. A channel without a link never matches, and a kind
// without a rule here always does once past the type test for second files.
bool check_file_matches_link(bool second) {
  LinkChannelNode* node = nullptr;
  const FileLink* l = link_of_channel(g_channel_number, &node);
  if (l == nullptr) return false;
  const ChannelBlock& ch = g_cur_channel;
  if (second) {
    if (ch.file_type != kTypeSortDirect) return false;
    // The counterpart of create_files: the second file of an 'I' link is a sort file without data,
    // that of an 'M' or 'T' link a direct file with the link's own key and record length.
    if (l->kind == 'I') return ch.record_length == 0 && ch.key_length == l->sort_key_length;
    if (l->kind == 'M' || l->kind == 'T') return ch.record_length == l->record_length && ch.key_length == l->key_length;
    return true;
  }
  switch (l->kind) {
    case 'I':
      // A link with a key but no data passes as kTypeSortDirect with record length 0; the length
      // comparison below is what tells it from a direct file.
      if (ch.file_type != (l->key_length != 0 ? kTypeSortDirect : kTypeIndexed)) return false;
      return ch.key_length == l->key_length && ch.record_length == l->record_length;
    case 'M':
      return ch.file_type == kTypeMsort && ch.record_length == l->record_length;
    case 'T':
      return ch.file_type == kTypeKisam && ch.record_length == l->record_length;
    case 'U':
      return ch.file_type == kTypeText;
    default:
      return true;
  }
}

// Returns kErrNotFound when there is nothing it may create, that is without a link or for a
// foreign table. Otherwise the result is that of create_files, and the channel state is put back
// whether or not that succeeded.
int32_t create_linked_file() {
  LinkChannelNode* node = nullptr;
  const FileLink* link = link_of_channel(g_channel_number, &node);
  if (link == nullptr) return kErrNotFound;
  // A foreign server's table is made by the server when the open asks.
  if (foreign_table_device(node->os_name.data(), static_cast<uint32_t>(node->os_name.size())) != nullptr)
    return kErrNotFound;
  // The creation runs on the system channel; the channel being opened is
  // not in the table yet and comes back as it was.
  const uint16_t channel = g_channel_number;
  // Whole copies, not references, because the creation overwrites the globals themselves.
  const ChannelBlock block = g_cur_channel;
  const ChannelBlock ext = g_cur_channel_ext;
  int32_t err = 0;
  {
    ScratchStrings scratch;
    // The disk number is looked up inside the saved stretch too, so whatever the dictionary access
    // does to the channel globals is undone with the rest.
    err = create_files(LinkedCreate{link, node}, read_datafile_disk_number());
  }
  g_channel_number = channel;
  g_cur_channel = block;
  g_cur_channel_ext = ext;
  return err;
}
