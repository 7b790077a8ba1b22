// REMOVE: deletes the record of a key (KEY=, or the channel's current key)
// from the file open on a channel.
#include <cstring>

#include "channels/program_devices.h"
#include "channels/channel_layer.h"
#include "channels/file_descriptor.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "engine/big_endian.h"
#include "formats/dlink_io.h"
#include "formats/file_links.h"
#include "formats/format_services.h"
#include "formats/format_table.h"
#include "statements/stmt_file_maint.h"
#include "engine/internal_code.h"
#include "statements/stmt_io.h"

namespace {

constexpr uint32_t kOpRemoveRecord = 6;

// A DOM= or END= target as a line number: a label becomes its line; 0 when
// it names none.
int32_t target_line(int32_t target) {
  if (target >= 0) return target;
  const uint8_t* line = label_line(static_cast<uint16_t>(-target));
  return line == nullptr ? 0 : stored_line_number(line);
}

// The key limit of the channel: its key length, or for a key beginning with
// 0xFF (a record's own entry) on a DLINK channel with a linked second file
// the second file's key length.
uint32_t key_limit(const uint8_t* key, uint32_t length) {
  const ChannelBlock& ch = g_cur_channel;
  const bool second_file = ch.open_dlink && ch.link_has_sorts && g_cur_channel_ext.ext_active;
  if (second_file && length > 0 && key[0] == 0xFF) return g_cur_channel_ext.key_length;
  return ch.key_length;
}

constexpr int64_t kHighestLinkedIndex = 999999;

// REMOVE by IND= on a keyless dictionary-linked channel: the record the
// program left in the channel's format stands in for the removed one at
// that index; the link's own handling takes the record's secondary keys.
int32_t prepare_index_removal(const ValueCell& index) {
  if (!g_cur_channel.linked || g_cur_channel.key_length != 0) return kErrAccess;
  int64_t position = 0;
  if (const int32_t err = record_index_of(index, &position)) return err;
  if (position < 0 || position > kHighestLinkedIndex) return kErrRange;
  LinkChannelNode* node = nullptr;
  if (link_of_channel(g_channel_number, &node) == nullptr) return kErrAccess;
  const FormatRecord* f = format_by_number(node->format_number);
  if (f == nullptr) return kErrAccess;
  g_cur_field = nullptr;
  g_cur_field_index = 0;
  const std::vector<uint8_t>& image = f->lists[kListImage + node->view];
  const uint32_t from = f->image_start < image.size() ? f->image_start : static_cast<uint32_t>(image.size());
  const auto length = static_cast<uint32_t>(image.size() - from);
  if (const int32_t err = grow_io_buffer(length + 2)) return err;
  put_le16(g_io_buffer, static_cast<uint16_t>(length));
  if (length != 0) std::memcpy(g_io_buffer + 2, image.data() + from, length);
  g_cur_channel.position = static_cast<uint64_t>(position);
  g_key_length = 0;
  return 0;
}

// Operation 6 on the prepared buffer; a DLINK channel's link takes it.
int32_t issue_removal() {
  if (g_cur_channel.program_device) {
    const int32_t shown = progdev_remove();
    if (shown >= 0) return shown;
  }
  g_io_status = 0;
  g_io_op = kOpRemoveRecord;
  if (g_cur_channel.open_dlink)
    dlink_request();
  else
    issue_channel_request();
  return 0;
}

int32_t remove_record(ValueCell* top) {
  if (g_opt_ind) {
    if (const int32_t err = prepare_index_removal(*top)) return err;
    return issue_removal();
  }
  const uint8_t* key;
  uint32_t length;
  uint8_t current[kKeyAreaBytes];
  if (g_opt_key) {
    if (!top->is_string()) return kErrSyntax;
    key = cell_string(*top);
    length = top->str_length();
  } else {
    if (g_cur_channel.key_unpositioned) return kErrAccess;
    length = g_cur_channel.key_length;
    if (length > kKeyAreaBytes) length = kKeyAreaBytes;
    std::memcpy(current, g_cur_channel.key_area1, length);
    key = current;
  }
  const uint32_t limit = key_limit(key, length);
  if (limit == 0) return kErrParameter;
  if (length > limit) return kErrStringSize;
  if (const int32_t err = grow_io_buffer(limit + 2)) return err;
  std::memmove(g_io_buffer, key, length);
  std::memset(g_io_buffer + length, 0, limit - length);
  g_key_length = static_cast<uint16_t>(length);
  keep_request_key(g_io_buffer, length);
  return issue_removal();
}

}  // namespace

ValueCell* stmt_remove(ValueCell* top) {
  g_key_length = 0;
  const int32_t selected = select_channel(g_channel_number);
  if (g_call_failed) {
    raise_error(selected);
    return top;
  }
  ValueCell* result = (g_opt_key || g_opt_ind) ? top + 1 : top;
  int32_t error = 0;
  try {
    error = remove_record(top);
  } catch (...) {
    // A refusal raised on the way (a transaction's, say) must not leave the
    // file current: the error line itself would be written to it.
    channel_table_op(2);
    throw;
  }
  if (top->is_string() && result != top) g_string_top = cell_string(*top);
  if (error != 0) {
    // Nothing was asked of the file: the channel goes back as it came.
    channel_table_op(2);
    raise_error(error);
    return result;
  }
  // Key errors follow DOM=, end of file END=, the others ERR=. Either way
  // the channel's block goes back into the table and no channel stays
  // current, so that nothing later takes the working area for another
  // channel's.
  const uint32_t status = g_io_status;
  channel_table_op(2);
  if ((status & kStatusFailed) == 0) {
    g_opt_err = 0;
    return result;
  }
  const int32_t err = status_to_error(status);
  if (err == kErrMissingKey && g_opt_dom != 0) {
    if (const int32_t line = target_line(g_opt_dom)) g_opt_err = line;
  } else if (err == kErrEndOfFile && g_opt_end != 0) {
    if (const int32_t line = target_line(g_opt_end)) g_opt_err = line;
  }
  raise_error(err);
  return result;
}
