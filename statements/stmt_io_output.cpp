// Output records: PRINT, WRITE, their RECORD forms and the prompts of INPUT
// turn their items into one record, built in place at the top of the
// string area, checked against the file and written in one request.
#include <cstring>
#include <string>

#include "channels/access_methods.h"
#include "channels/program_devices.h"
#include "channels/channel_layer.h"
#include "channels/file_descriptor.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "engine/variable_heap.h"
#include "engine/decimal.h"
#include "formats/data_names.h"
#include "formats/format_io.h"
#include "functions/conversion_functions.h"
#include "statements/stmt_io.h"

namespace {


constexpr uint8_t kLineEndMnemonic[3] = {0x1B, 'L', 'F'};
constexpr uint8_t kTextFieldEnd[2] = {0x0D, 0x0A};
// Room the buffer keeps beyond a record of variable length.
constexpr uint32_t kVariableRecordSlack = 7;

// The record under construction: it starts at the string top and every
// converted item is moved directly behind it.
struct OutputRecord {
  uint8_t* start;
  uint32_t length;
};

ValueCell string_cell_at(const uint8_t* bytes) {
  ValueCell cell{};
  cell.b[0] = kCellString;
  cell.set_str_offset(partition_offset(bytes));
  return cell;
}

int32_t append(OutputRecord& rec, const uint8_t* bytes, uint32_t n, bool blank_first = false) {
  const uint32_t total = n + (blank_first ? 1 : 0);
  if (static_cast<uint64_t>(rec.length) + total > kMaxStringLength) return kErrRecordTooLarge;
  uint8_t* end = rec.start + rec.length;
  if (static_cast<uint64_t>(g_string_end - end) < total) return kErrMemory;
  std::memmove(end + (blank_first ? 1 : 0), bytes, n);
  if (blank_first) *end = ' ';
  rec.length += total;
  g_string_top = rec.start + rec.length;
  return 0;
}

bool is_text_file() { return io_file_type() == kTypeText; }

int32_t append_separator(OutputRecord& rec) {
  if (is_text_file()) return append(rec, kTextFieldEnd, 2);
  const uint8_t sep = g_cur_channel.separator;
  return append(rec, &sep, 1);
}

// Converts the value (and mask) that the item left above `base` into text
// and appends it; PRINT sets a blank before a number.
int32_t append_value(OutputRecord& rec, ValueCell* top, ValueCell* base, uint8_t mode) {
  ValueCell* value = top;
  bool number = top->is_numeric();
  if (top + 1 < base) {
    number = top[1].is_numeric();
    if (top->is_string() && is_numeric_data_name_text(top[1])) {
      // Numbers a field keeps as text (dates, numeric presentation): the
      // mask formats their value, its "-" standing for itself.
      std::string text(reinterpret_cast<const char*>(cell_string(top[1])), top[1].str_length());
      use_decimal_point(reinterpret_cast<uint8_t*>(text.data()), static_cast<uint16_t>(text.size()));
      ValueCell n;
      if (parse_number_text(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint16_t>(text.size()), &n) != 0)
        return kErrSyntax;
      top[1] = n;
      struct MinusLiteral {
        MinusLiteral() { g_mask_minus_literal = 1; }
        ~MinusLiteral() { g_mask_minus_literal = 0; }
      } literal;
      value = fn_str(top);
    } else {
      value = fn_str(top);
    }
  } else if (number) {
    value = fn_str(top);
  }
  g_eval_top = base;
  if (!value->is_string()) return 0;  // the conversion failed under deferral
  return append(rec, cell_string(*value), value->str_length(), number && mode == kIoModePrint);
}

// A whole array: every element in storage order; on a linked channel each
// element fills the next data name of the link format.
int32_t write_array(OutputRecord& rec, uint8_t mode, uint32_t* link_field) {
  uint8_t* array = nullptr;
  uint32_t last = 0;
  if (const int32_t err = lookup_array_operand(&array, &last)) return err;
  const bool remote = io_device_class() == kClassRemoteServer;
  ValueCell* base = g_eval_top;
  const bool numbers = block_kind(array) == kBlockNumArray;
  if (link_field != nullptr) {
    for (uint32_t i = 0; i <= last; ++i) {
      ValueCell* top = nullptr;
      if (numbers) {
        ValueCell cell;
        std::memcpy(cell.b, array + kArrElements + 8 * i, 8);
        top = push_cell(cell);
      } else {
        const uint8_t* element = string_element_block(array, i);
        static const uint8_t kNoBytes[1] = {0};
        top = element != nullptr ? push_string(element + kStrBytes, block_u32(element, kStrLength))
                                 : push_string(kNoBytes, 0);
      }
      if (top == base) return kErrMemory;
      io_link_store_field(top, (*link_field)++);
      g_eval_top = base;
    }
    return 0;
  }
  if (numbers) {
    if (mode != kIoModePrint && (mode != kIoModeWrite || remote)) return 0;
    for (uint32_t i = 0; i <= last; ++i) {
      ValueCell cell;
      std::memcpy(cell.b, array + kArrElements + 8 * i, 8);
      ValueCell* top = push_cell(cell);
      if (top == base) return kErrMemory;
      if (const int32_t err = append_value(rec, top, base, mode)) return err;
      if (mode == kIoModeWrite)
        if (const int32_t err = append_separator(rec)) return err;
    }
    return 0;
  }
  const bool separated =
      mode == kIoModeWrite && !remote && !(g_cur_channel.open_text && !is_text_file() && !is_foreign_text_table());
  for (uint32_t i = 0; i <= last; ++i) {
    const uint8_t* element = string_element_block(array, i);
    if (element != nullptr)
      if (const int32_t err = append(rec, element + kStrBytes, block_u32(element, kStrLength))) return err;
    if (separated)
      if (const int32_t err = append_separator(rec)) return err;
  }
  return 0;
}

bool allowed_after_array(uint8_t b) {
  return b == kIoItem || b == kIoOutputItem || b == kIoLineEnd || b == kIoStatementEnd || b == kIoFiller ||
         b == kIoIolItem;
}

// Places the record in the I/O buffer after checking it against the channel.
int32_t place_record(const OutputRecord& rec) {
  const uint32_t n = rec.length;
  const uint32_t key = g_cur_channel.key_length;
  const uint32_t device = io_device_class();
  const uint32_t type = io_file_type();
  const bool disk = device == kClassDisk && g_cur_fdt != nullptr;
  uint32_t limit = g_cur_channel.record_length;
  const bool own_size = g_cur_channel.raw_records != 0;  // SIZ= at OPEN
  if (disk && type == kTypeSerial && !own_size) limit = 0;  // SERIAL records are free in length
  if (disk && type == kTypeSortDirect && g_cur_fdt->record_length == 0 && !own_size) {
    if (n != 0) return kErrEndOfRecord;  // a key-only file holds no record bytes
  } else if (limit != 0 && type != kTypeText) {
    if (n > limit) return kErrEndOfRecord;
    if (g_cur_fdt != nullptr && g_cur_fdt->access_kind == 'p' && n + key > limit) return kErrEndOfRecord;
  } else {
    if (grow_io_buffer(key + n + kVariableRecordSlack) != 0) return kErrRecordTooLarge;
    if (disk && type == kTypeSerial && !own_size) g_cur_channel.record_length = n;
  }
  uint32_t padded = n;
  if (device == kClassRemoteServer && g_cur_channel.record_length > n) padded = g_cur_channel.record_length;
  if (grow_io_buffer(key + 2 + padded) != 0) return kErrRecordTooLarge;
  put_le16(g_io_buffer + key, static_cast<uint16_t>(n));
  std::memcpy(g_io_buffer + key + 2, rec.start, n);
  if (padded > n) std::memset(g_io_buffer + key + 2 + n, 0, padded - n);
  return 0;
}

}  // namespace

// A foreign server's text table keeps one line per element (asked of a
// text channel only).
bool is_foreign_text_table() {
  return g_cur_fdt != nullptr &&
         (g_cur_fdt->access_kind == kAccessForeignTcp || g_cur_fdt->access_kind == kAccessForeignOdbc);
}

int32_t io_write_items() {
  const uint32_t type = io_file_type();
  if (io_device_class() == kClassDisk && g_cur_fdt != nullptr && g_cur_channel.key_length != 0 &&
      !g_io_key_given && !g_opt_ind && type != kTypeMsort && type != kTypeKisam && !g_cur_channel.open_dlink) {
    if (g_cur_channel.key_unpositioned) {
      g_io_status |= kStatusFailed;
      g_io_more_input = 0;
      return kErrAccess;
    }
    if (grow_io_buffer(g_cur_channel.key_length + 2) != 0) return kErrRecordTooLarge;
    std::memcpy(g_io_buffer, g_cur_channel.key_area1, g_cur_channel.key_length);
  }
  // A SERIAL file takes records only while it is LOCKed, unless it was
  // opened with a record size of its own (SIZ=).
  if (io_device_class() == kClassDisk && g_cur_fdt != nullptr && type == kTypeSerial &&
      !g_cur_channel.raw_records && g_cur_fdt->file_locked == 0) {
    g_io_status |= kStatusFailed;
    g_io_more_input = 0;
    return kErrAccess;
  }
  const int32_t result = io_build_record();
  g_io_last_item = 0;
  return result;
}

int32_t io_build_record() {
  const bool iol_build = g_io_item_mode == kIoModeIolBuild;
  uint8_t mode = iol_build ? static_cast<uint8_t>(kIoModeWrite) : g_io_item_mode;
  // A linked channel's items fill the data names of its link format, and
  // the record written is that format's image.
  bool link = !iol_build && mode != kIoModeRecord && io_channel_uses_link();
  uint32_t link_field = 1;
  if (link) {
    int view = 0;
    io_link_format(&view);
  }
  const bool prompt = mode == kIoModeInput || mode == kIoModeFieldEdit;
  const bool plain_fields = io_device_class() != kClassRemoteServer && !g_opt_socket;
  ValueCell* const outer = g_eval_top;
  OutputRecord rec{g_string_top, 0};
  // The record stands on the value stack as a string cell while items are
  // evaluated: a variable made meanwhile (the parameter of a DEF FN at its
  // first call) moves the string area up, and the record with it.
  ValueCell* const pin = push_cell(string_cell_at(rec.start));
  ValueCell* const base = g_eval_top;
  g_io_last_item = 0;
  g_io_more_input = 1;
  auto fail = [outer](int32_t err) {
    g_eval_top = outer;
    g_io_status |= kStatusFailed;
    g_io_more_input = 0;
    return err;
  };
  if (pin == outer) return fail(kErrMemory);
  for (;;) {
    const uint8_t c = g_code_ptr[-1];
    if (c == kIoStatementEnd || c == kIoLineEnd) {
      // The record of IOL( is complete at the end of the line it named.
      if (io_leave_iolist() && !iol_build) continue;
      break;
    }
    if (c == kIoFiller) {
      ++g_code_ptr;
      continue;
    }
    if (c == kIoSkipItem && !prompt) {
      ++g_code_ptr;
      if (link && mode == kIoModeWrite) {
        ++link_field;
      } else if (mode == kIoModeWrite) {
        if (const int32_t err = append_separator(rec)) return fail(err);
      }
      continue;
    }
    if (prompt && (c == kIoItem || c == kIoIolItem || c == kIoSkipItem)) {
      if (c == kIoItem && io_end_follows(g_code_ptr)) {
        while (*g_code_ptr == kIoFiller) ++g_code_ptr;
        ++g_code_ptr;
        continue;
      }
      break;  // the prompt is the output before the first input item
    }
    g_io_last_item = 0;
    if (c != kIoIolItem && io_is_whole_array(g_code_ptr)) {
      const uint8_t* after = g_code_ptr + 3;
      if (!allowed_after_array(*after)) return fail(kErrSyntax);
      if (const int32_t err = write_array(rec, mode, link ? &link_field : nullptr)) return fail(err);
      while (*after == kIoFiller) ++after;
      g_code_ptr = after + 1;
      continue;
    }
    g_eval_top = base;
    if (c != kIoIolItem && mode != kIoModePrint)
      if (FormatRecord* f = format_item_at(g_code_ptr)) {
        // A whole format is the record from here on: no separators follow.
        ValueCell* top = format_item_record(run_main_loop(kLoopValues), f);
        rec.start = cell_string(*pin);
        mode = kIoModeRecord;
        g_io_item_mode = kIoModeRecord;
        link = false;
        if (top < base && top->is_string()) {
          const int32_t err = append(rec, cell_string(*top), top->str_length());
          g_eval_top = base;
          if (err != 0) return fail(err);
        }
        g_eval_top = base;
        continue;
      }
    ValueCell* top = nullptr;
    g_data_name_text = {};
    if (mode != kIoModePrint && *g_code_ptr >= kCodeDataNameRef && *g_code_ptr < kCodeFormatVarRef) {
      IoListFormatState state;
      top = run_main_loop(kLoopValues);
    } else {
      top = run_main_loop(c == kIoIolItem ? kLoopOperands : kLoopValues);
    }
    rec.start = cell_string(*pin);
    if (c == kIoIolItem) {
      const ValueCell reference = top < base ? *top : make_integer_cell(0);
      g_eval_top = base;
      g_string_top = rec.start + rec.length;
      if (const int32_t err = io_enter_iolist(reference)) return fail(err);
      continue;
    }
    if (top >= base) {
      g_io_last_item = 1;  // the item pushed nothing, as after a trailing comma
      continue;
    }
    if (link) {
      if (top + 1 < base) top = fn_str(top);  // a value with its mask
      io_link_store_field(top, link_field++);
      g_eval_top = base;
      g_string_top = rec.start + rec.length;
      continue;
    }
    if (const int32_t err = append_value(rec, top, base, mode)) return fail(err);
    if (mode == kIoModeWrite && plain_fields)
      if (const int32_t err = append_separator(rec)) return fail(err);
  }
  g_eval_top = outer;
  if (link) {
    const ValueCell* image = io_link_record();
    rec.start = cell_string(*image);
    rec.length = image->str_length();
    g_eval_top = outer;
  } else if (mode == kIoModePrint && !g_io_last_item) {
    if (const int32_t err = append(rec, kLineEndMnemonic, 3)) return fail(err);
  }
  if (mode == kIoModeWrite && rec.length == 0) {
    const bool key_only = io_device_class() == kClassDisk && g_cur_fdt != nullptr &&
                          io_file_type() == kTypeSortDirect && g_cur_fdt->record_length == 0;
    if (!key_only)
      if (const int32_t err = append_separator(rec)) return fail(err);
  }
  g_io_more_input = 0;
  if (const int32_t err = io_translate(rec.start, rec.length)) return fail(err);
  if (iol_build) {
    ValueCell cell = string_cell_at(rec.start);
    cell.set_str_length(static_cast<uint16_t>(rec.length));
    push_cell(cell);
    return 0;
  }
  const int32_t err = place_record(rec);
  g_string_top = rec.start;
  if (err != 0) return err;
  // A device program may change or refuse the record first.
  if (const int32_t handled = progdev_output(); handled >= 0) return handled;
  g_io_op = kOpWrite;
  io_issue_request();
  return 0;
}
