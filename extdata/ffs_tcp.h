// The tables of a database gateway as keyed files (access kind 5, file type
// 6): the state a channel keeps behind its aux_block, the sort table the
// gateway's key-description block gives, and the conversions between the
// BASIC record and the gateway's row. The wire layouts are in
// extdata/gateway_protocol.h.
//
// Record and row: a record is laid out by the link's format, its fields one
// after the other (length times occurrences). A row holds one column per
// field and occurrence, in field order: a character field as it stands, a
// numeric field of storage type 3 or above as its value text in the
// field's display width, a field with a date kind as 14 characters
// "MMDDYYYYHHMISS" (14 blanks: no date). On the wire every column is packed: its text up
// to its last non-blank, then 0x8A when that is shorter than the column
// (PRM CREATWDBATTR: columns of entry rule 1 or 3 go whole).
//
// Keys: key area 1 of the channel holds the current key of the current
// sort in record form; it goes out in server form (numeric and date parts
// as their column text), built at the moment a request carries it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "channels/channel_layer.h"

struct FileDescriptor;
struct FileLink;
struct FormatRecord;

constexpr size_t kFfsSortEntries = 100;
constexpr uint32_t kFfsMaxKeyNumber = 15;
constexpr uint32_t kFfsMaxParts = 16;
constexpr uint32_t kFfsSortNameBytes = 20;
constexpr uint16_t kFfsSortDuplicates = 0x0001;
constexpr uint16_t kFfsSortConverts = 0x8000;
constexpr uint16_t kFfsPartDescending = 0x0001;
// A date column: "MMDDYYYYHHMISS".
constexpr uint32_t kFfsDateWidth = 14;

struct FfsSortPart {
  uint16_t offset = 0;  // in the record
  uint16_t length = 0;
  uint16_t flags = 0;   // bit 0 descending
  uint16_t segment = 0;
  uint16_t field = 0;   // the format's field, from 1
  uint16_t start = 0;   // substring start, from 0
};

struct FfsSortEntry {
  uint16_t flags = 0;
  int16_t part_count = 0;
  char name[kFfsSortNameBytes] = {};
  FfsSortPart parts[kFfsMaxParts] = {};
  uint16_t key_length = 0;
};

// One column: a field's occurrence.
struct FfsColumn {
  uint32_t offset = 0;  // in the record
  uint32_t length = 0;  // record bytes
  uint32_t width = 0;   // column characters
  uint16_t field = 0;   // from 1
  bool numeric = false;
  bool date = false;    // a field with a date kind: kFfsDateWidth
  bool whole = false;   // sent without 0x8A (CREATWDBATTR)
  uint8_t descriptor[16] = {};
};

struct FfsChannel {
  std::vector<FfsColumn> columns;
  std::vector<FfsSortEntry> sorts;  // kFfsSortEntries, by key number
  uint32_t record_length = 0;
  uint32_t row_width = 0;
  std::vector<uint8_t> held_key;  // key 0 of the row the channel holds
  // A text table (OPEN with LINK and TEXT): the columns are the format's
  // key fields, packed, and record_length their length; the channel's
  // records are the text's lines (extdata/text_tables.h).
  bool text = false;
};

// The state of the current channel; null when it has none.
FfsChannel* ffs_channel();

// The columns of a format; false when it describes no record the gateway
// can carry (a field without its occurrence count).
bool ffs_columns_of_format(const FormatRecord* f, FfsChannel* out);

// The sort table from the open reply's key-description block; false when
// the block is not one this channel can hold: a key number above 15, more
// than 16 parts, a part outside the record or a key longer than a key area.
bool ffs_load_sort_table(FfsChannel& c, const uint8_t* block, size_t n, uint8_t* sort_count);
// The sort a 20-byte SRT= text names: a sort name, else a whole number;
// -1 for neither.
int32_t ffs_resolve_sort(const FfsChannel& c, const uint8_t* text);
// Sort s's key in record form from a record; its length.
uint32_t ffs_key_from_record(const FfsChannel& c, const uint8_t* record, uint32_t sort, uint8_t* out);
// Sort s's key of record form in server form into out (room bytes); its
// length, 0 when it does not convert or fit.
uint32_t ffs_row_convert(const FfsChannel& c, uint32_t sort, const uint8_t* key, uint8_t* out, uint32_t room);

// The record in row form, every column at its width; false when a field
// does not convert.
bool ffs_record_to_row(const FfsChannel& c, const uint8_t* record, std::vector<uint8_t>* row);
// A date field's column (kFfsDateWidth characters, blanks for no date);
// a key's field follows the key rules (zero bytes hold no date, a day count
// is bounded to the days a date can name). False when it does not convert.
bool gateway_date_to_column(const FfsColumn& col, const uint8_t* bytes, bool key, uint8_t* out);
// A date column into its field's stored form; false when it is no date.
bool gateway_column_to_date(const FfsColumn& col, const uint8_t* text, uint8_t* out);
// The packed row of a write; its length.
size_t gateway_pack_row(const FfsChannel& c, const uint8_t* row, uint8_t* out);
// A read reply's packed columns (the first `columns`) back at their widths;
// false when the data ends inside them.
bool gateway_unpack_row(const FfsChannel& c, const uint8_t* data, size_t n, size_t columns, std::vector<uint8_t>* row);
// An unpacked row into the record; false when a column does not convert.
bool gateway_read_row_to_record(const FfsChannel& c, const uint8_t* row, uint8_t* record);

// A u8 length and the name (at most 255 bytes) behind m.
void gateway_put_name(std::vector<uint8_t>& m, const std::string& name);
// The open data of requests 0 and 14 for the table, its companion table
// (empty: none), its link and format (layout in extdata/gateway_open_data.cpp).
std::vector<uint8_t> gateway_open_data(const std::string& table, const std::string& companion, const FileLink& link,
                                       const FormatRecord& f);

// Text tables (extdata/ffs_tcp_text.cpp). The key columns of a format;
// false when it has none or they pass a key area.
bool ffs_text_columns(const FormatRecord* f, FfsChannel* out);
// The open data of request 43 for the text table `name`.
std::vector<uint8_t> gateway_text_open_data(const std::string& name, const FormatRecord& f, const FfsChannel& c);
// The open reply's key-description block with its key-field numbers turned
// into the format's; false when it is not the one key of a text table.
bool gateway_text_sort_block(const FfsChannel& c, const uint8_t* block, size_t n, std::vector<uint8_t>* out);
// The head of an insert's or update's row: the key in server form, the
// dates (an update keeps its creation date) and the text width.
std::vector<uint8_t> gateway_text_row(const FfsChannel& c, const uint8_t* server_key, bool insert,
                                      const std::vector<std::string>& lines);
// The lines in batches of at most 64000 bytes of entries; false when a
// line alone passes a batch.
bool gateway_text_batches(const std::vector<std::string>& lines, std::vector<std::vector<uint8_t>>* batches);

// Whether the current channel is a gateway table, and its FIN( record of
// the index kind (the record's length).
bool gateway_table_channel();
uint32_t gateway_build_fin(const FileDescriptor& fdt, uint8_t* out);
