// A gateway text table's forms (layouts in extdata/gateway_protocol.h): its
// key columns, the open data of request 43, the sort of the open reply, the
// row of a read reply and the batches a write sends its lines in.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/big_endian.h"
#include "extdata/ffs_tcp.h"
#include "extdata/gateway_protocol.h"
#include "extdata/text_tables.h"
#include "formats/format_table.h"

using namespace gateway;

namespace {

// Reduces a format to its key columns, then uses that reduced channel to describe the table to the
// gateway, renumber the sort it answers with and build row images. ffs_text_columns has to succeed
// first, because the other channel routines rely on its column order and row width. The batch
// packer needs no channel and works on the lines alone.
constexpr size_t kRowHead = 2 * kGwTextDateWidth + kGwTextWidthDigits;
constexpr size_t kKeyMarkBytes = 3;  // FF FF and the key number
constexpr size_t kPartBytes = 5;

}  // namespace

bool ffs_text_columns(const FormatRecord* f, FfsChannel* out) {
  FfsChannel all;
  if (f == nullptr || !ffs_columns_of_format(f, &all)) return false;
  out->columns.clear();
  out->record_length = 0;
  out->row_width = 0;
  for (const FfsColumn& col : all.columns) {
    if (!field_is_key(col.descriptor)) continue;
    FfsColumn k = col;
    // Offsets are repacked because the non-key columns are gone: keys of 4 and 8 bytes land at 0
    // and 4, giving a record length of 12.
    k.offset = out->record_length;
    out->columns.push_back(k);
    out->record_length += k.length;
    out->row_width += k.width;
  }
  out->text = true;
  // The row width must fit the single byte that the open data gives it. On false, out has already
  // been overwritten.
  return !out->columns.empty() && out->record_length + kTextKeyExtra <= kKeyAreaBytes && out->row_width <= 0xFF;
}

std::vector<uint8_t> gateway_text_open_data(const std::string& name, const FormatRecord& f, const FfsChannel& c) {
  std::vector<uint8_t> m;
  gateway_put_name(m, name);
  m.push_back(static_cast<uint8_t>(c.row_width));
  // A field split over several adjacent columns is named once, so the count, names and descriptors
  // below stay in step.
  std::vector<uint32_t> fields;
  for (const FfsColumn& col : c.columns)
    if (fields.empty() || fields.back() != col.field) fields.push_back(col.field);
  m.push_back(static_cast<uint8_t>(fields.size()));
  for (uint32_t n : fields) {
    const uint8_t* field_name = format_field_name(&f, n);
    m.insert(m.end(), field_name, field_name + kFieldNameBytes);
  }
  for (uint32_t n : fields) {
    const uint8_t* d = format_field(&f, n);
    m.insert(m.end(), d, d + f.descriptor_size);
  }
  return m;
}

bool gateway_text_sort_block(const FfsChannel& c, const uint8_t* block, size_t n, std::vector<uint8_t>* out) {
  // The reply's parts count the key fields from 1; the sort table takes
  // the fields' own numbers.
  std::vector<uint16_t> fields;
  // Must collapse columns exactly as the open data does, since the reply's part numbers index that
  // list.
  for (const FfsColumn& col : c.columns)
    if (fields.empty() || fields.back() != col.field) fields.push_back(col.field);
  out->assign(block, block + n);
  if (n < kKeyMarkBytes + 1 || block[2] != 0) return false;
  size_t at = kKeyMarkBytes;
  // Parts run until a zero byte, which must be the block's last: one part makes 3 + 5 + 1 = 9
  // bytes.
  while (at < n && block[at] != 0) {
    if (at + kPartBytes > n || block[at] == 0 || block[at] > fields.size()) return false;
    (*out)[at] = static_cast<uint8_t>(fields[block[at] - 1u]);
    at += kPartBytes;
  }
  // One key: a text table has no other sort.
  return at + 1 == n;
}

std::vector<uint8_t> gateway_text_row(const FfsChannel& c, const uint8_t* server_key, bool insert,
                                      const std::vector<std::string>& lines) {
  std::vector<uint8_t> row(server_key, server_key + c.row_width);
  const std::string now = text_time_now();
  const std::string blank(kGwTextDateWidth, ' ');
  // An update sends blanks for the creation date; only an insert stamps both.
  const std::string& created = insert ? now : blank;
  row.insert(row.end(), created.begin(), created.end());
  row.insert(row.end(), now.begin(), now.end());
  char width[8];
  // Right-aligned in three characters: 72 becomes " 72".
  std::snprintf(width, sizeof width, "%3u", text_width_of(lines));
  row.insert(row.end(), width, width + kGwTextWidthDigits);
  return row;
}

bool gateway_text_batches(const std::vector<std::string>& lines, std::vector<std::vector<uint8_t>>* batches) {
  batches->clear();
  std::vector<uint8_t> batch(2, 0);
  auto close_batch = [&] {
    // The count excludes its own two bytes: lines of 3 and 5 characters give entries of 5 and 7,
    // so it holds 12.
    put_be16(batch.data(), static_cast<uint16_t>(batch.size() - 2));
    batches->push_back(std::move(batch));
    batch.assign(2, 0);
  };
  for (const std::string& line : lines) {
    const size_t entry = 2 + line.size();
    if (entry > kGwTextBatchMax) return false;
    // An entry never straddles batches. The check above ensures it fits an empty one, so no empty
    // batch is closed here.
    if (batch.size() - 2 + entry > kGwTextBatchMax) close_batch();
    uint8_t length[2];
    put_be16(length, static_cast<uint16_t>(line.size()));
    batch.insert(batch.end(), length, length + 2);
    batch.insert(batch.end(), line.begin(), line.end());
  }
  // Runs even without lines, so an empty text still yields one batch, with count 0.
  close_batch();
  return true;
}
