// The record-transfer executor: the statement's mode and direction, the
// channel, OPT=, KEY= and IND=, and the end of the statement, which turns
// the request status into an error number and honours END= and DOM=.
#include <array>
#include <cstddef>
#include <cstring>
#include <exception>
#include <iterator>

#include "channels/channel_layer.h"
#include "channels/file_descriptor.h"
#include "channels/journal.h"
#include "channels/program_devices.h"
#include "channels/request_options.h"
#include "channels/socket_server.h"
#include "engine/console_output.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/program_text.h"
#include "engine/value_stack.h"
#include "formats/format_io.h"
#include "startup/device_table.h"
#include "statements/finput.h"
#include "statements/statement_table.h"
#include "statements/stmt_io.h"
#include "terminals/terminal_links.h"

uint8_t g_io_item_mode = 0;
uint8_t g_io_direction = 0;
int32_t g_io_resume_count = 0;
uint8_t g_io_more_input = 0;
uint8_t g_io_last_item = 0;
int32_t g_io_key_given = 0;
uint8_t g_opt_lock = 0;
uint8_t g_opt_append = 0;
uint8_t g_opt_socket = 0;
uint8_t g_opt_socket_close = 0;
uint8_t g_opt_signal = 0;
uint16_t g_key_length = 0;
std::string g_long_request_key;
uint8_t g_io_interrupted = 0;
uint8_t g_io_hotkey_interrupted = 0;
IoInputCursor g_io_cursor{};

namespace {

constexpr uint32_t kRemoteKeyLimit = 144;
constexpr uint32_t kOpReadWholeRecord = 5;  // the RECORD forms and NOBLOCK

struct SlotMode {
  uint8_t slot;
  uint8_t mode;
  uint8_t direction;
};

constexpr SlotMode kSlotModes[] = {
    {kStmtPrint, kIoModePrint, kIoDirectionOutput},
    {kStmtWrite, kIoModeWrite, kIoDirectionOutput},
    {kStmtInput, kIoModeInput, kIoDirectionInput},
    {kStmtInputEdt, kIoModeInput, kIoDirectionInput},
    {kStmtRead, kIoModeRead, kIoDirectionInput},
    {kStmtExtract, kIoModeRead, kIoDirectionInput},
    {kStmtFind, kIoModeRead, kIoDirectionInput},
    {kStmtPread, kIoModeRead, kIoDirectionInput},
    {kStmtPextract, kIoModeRead, kIoDirectionInput},
    {kStmtInputRecord, kIoModeRecord, kIoDirectionInput},
    {kStmtReadRecord, kIoModeRecord, kIoDirectionInput},
    {kStmtExtractRecord, kIoModeRecord, kIoDirectionInput},
    {kStmtFindRecord, kIoModeRecord, kIoDirectionInput},
    {kStmtPreadRecord, kIoModeRecord, kIoDirectionInput},
    {kStmtPextractRecord, kIoModeRecord, kIoDirectionInput},
    {kStmtInputEdtRecord, kIoModeRecord, kIoDirectionInput},
    {kStmtPrintRecord, kIoModeRecord, kIoDirectionOutput},
    {kStmtWriteRecord, kIoModeRecord, kIoDirectionOutput},
    {kStmtFinput, kIoModeFieldEdit, kIoDirectionInput},
    {kStmtFprint, kIoModeFieldEdit, kIoDirectionOutput},
};

// READ and PREAD change places on a channel opened REVERSED.
constexpr uint8_t kReversedPairs[][2] = {
    {kStmtRead, kStmtPread},
    {kStmtReadRecord, kStmtPreadRecord},
    {kStmtExtract, kStmtPextract},
    {kStmtExtractRecord, kStmtPextractRecord},
};

// Every record transfer starts here: the row of each statement code, found
// by the code itself rather than by a walk down the table.
constexpr uint8_t kNoSlotMode = 0xFF;
constexpr auto kSlotModeRow = [] {
  std::array<uint8_t, 256> row{};
  row.fill(kNoSlotMode);
  for (size_t i = 0; i < std::size(kSlotModes); ++i)
    if (row[kSlotModes[i].slot] == kNoSlotMode) row[kSlotModes[i].slot] = static_cast<uint8_t>(i);
  return row;
}();
static_assert(std::size(kSlotModes) < kNoSlotMode);

const SlotMode* find_slot_mode(uint8_t slot) {
  const uint8_t i = kSlotModeRow[slot];
  return i == kNoSlotMode ? nullptr : &kSlotModes[i];
}

bool is_write_statement() { return g_stmt_code == kStmtWrite || g_stmt_code == kStmtWriteRecord; }

// OPT= of a record transfer; 0 or the error number.
int32_t apply_transfer_options() {
  g_opt_lock = g_opt_append = g_opt_socket = g_opt_socket_close = 0;
  if (!g_opt_opt_set) return 0;
  g_opt_opt_set = 0;
  const bool console = g_channel_number == kConsoleChannel;
  // Without a socket server (KSTRL_SOCKSERV) the socket words are refused.
  if (opt_text_is("SOCKET") && console && (g_stmt_code == kStmtRead || g_stmt_code == kStmtWrite)) {
    if (!g_sockserv_enabled) return kErrParameter;
    g_opt_socket = 1;
    return 0;
  }
  if (opt_text_is("SOCKET|CLOSE") && console && g_stmt_code == kStmtWrite) {
    if (!g_sockserv_enabled) return kErrParameter;
    g_opt_socket = g_opt_socket_close = 1;
    return 0;
  }
  if (opt_text_is("LOCK") && is_write_statement()) {
    g_opt_lock = 1;
    return 0;
  }
  if (opt_text_is("APPEND") && is_write_statement()) {
    if (io_file_type() != kTypeText) return kErrSyntax;
    g_opt_append = 1;
    return 0;
  }
  if (g_opt_opt_len >= 8 && std::memcmp(g_opt_opt, "SIGNAL=", 7) == 0 && is_write_statement()) {
    g_opt_signal |= kSignalFlag;
    return 0;
  }
  if (opt_text_is("NOBLOCK") && (g_stmt_code == kStmtInputEdt || g_stmt_code == kStmtInputEdtRecord)) {
    g_opt_signal |= kNoBlockFlag;
    return 0;
  }
  return kErrSyntax;
}

}  // namespace

int32_t io_translate(uint8_t* bytes, uint32_t n) {
  if (g_opt_tbl == 0) return 0;
  DeferredErrors errors;
  if (translate_by_table(bytes, n, g_opt_tbl)) return 0;
  const int32_t err = errors.stored();
  return err == DeferredErrors::kNone ? kErrStatementUsage : err;
}

namespace {

// Drops the value on top (and its string); the new top.
ValueCell* drop_value(ValueCell* top) {
  if (top->is_string()) g_string_top = cell_string(*top);
  return top + 1;
}

// KEY=: the key at the front of the I/O buffer, zero-padded to the limit.
int32_t apply_key(ValueCell* key) {
  if (!key->is_string()) return kErrSyntax;
  // A DLINK channel's sort file rides in the extension block.
  const bool extension = g_cur_channel.ext_active != 0 || g_cur_channel_ext.ext_active != 0;
  if (g_cur_channel.key_length == 0 && !extension) return kErrParameter;
  uint32_t limit = g_cur_channel.key_length;
  if (extension && g_cur_channel_ext.key_length > limit) limit = g_cur_channel_ext.key_length;
  if (!extension && io_device_class() == kClassRemoteServer) limit = kRemoteKeyLimit;
  const uint32_t n = key->str_length();
  if (n > limit) return kErrStringSize;
  if (const int32_t err = grow_io_buffer(limit + 2)) return err;
  std::memcpy(g_io_buffer, cell_string(*key), n);
  std::memset(g_io_buffer + n, 0, limit - n);
  if (const int32_t err = io_translate(g_io_buffer, n)) return err;
  keep_request_key(g_io_buffer, n);
  g_io_key_given = 1;
  g_key_length = static_cast<uint16_t>(n);
  return 0;
}

}  // namespace

void keep_request_key(const uint8_t* key, uint32_t length) {
  if (length > g_cur_channel.key_length) g_long_request_key.assign(reinterpret_cast<const char*>(key), length);
  else g_long_request_key.clear();
}

int32_t record_index_of(const ValueCell& v, int64_t* index) {
  int64_t position = 0;
  if (v.kind() == kCellInteger) {
    position = v.int_value();
  } else if (v.kind() == kCellHundredths) {
    // A constant such as 2.5 arrives in hundredths: only a whole number
    // names a record.
    if (v.int_value() % 100 != 0) return kErrRange;
    position = v.int_value() / 100;
  } else if (v.kind() == kCellDecimal) {
    const int e = v.exponent();
    if (e < 0 || e > 14) return kErrRange;
    position = v.mantissa();
    for (int i = 0; i < e; ++i) {
      // 14 digits times 10^14 would pass 64 bits: such an index is out of
      // range rather than a wrapped record number.
      if (position > INT64_MAX / 10 || position < INT64_MIN / 10) return kErrRange;
      position *= 10;
    }
  } else {
    return kErrSyntax;
  }
  *index = position;
  return 0;
}

namespace {

// IND=: the record index in the channel's position.
// A request by IND= that fails leaves the channel where it was, so that the
// next sequential READ goes on after the last record read.
uint64_t s_position_before_index = 0;
bool s_index_given = false;

int32_t apply_index(const ValueCell& v) {
  int64_t position = 0;
  if (const int32_t err = record_index_of(v, &position)) return err;
  s_position_before_index = g_cur_channel.position;
  s_index_given = true;
  g_cur_channel.position = static_cast<uint64_t>(position);
  return 0;
}

bool output_needs_current_key() {
  if (g_io_direction != kIoDirectionOutput || io_device_class() != kClassDisk) return false;
  if (g_cur_channel.key_length == 0 || g_cur_fdt == nullptr) return false;
  const uint32_t type = io_file_type();
  return type != kTypeMsort && type != kTypeKisam && !g_cur_channel.open_dlink;
}

// Clears what the statement leaves behind. A raised error keeps the channel
// number and the ERR= target for the error path, and the channel's block
// goes back to its own table entry now: once the statement reset has
// cleared the channel number, a block still current would be saved under
// another channel's number. IOL= returns of a failed walk are popped on
// every way out.
struct StatementEnd {
  ~StatementEnd() {
    io_drop_iolist_returns();
    if (std::uncaught_exceptions() == 0) {
      g_channel_number = 0;
      g_opt_err = 0;
    } else if (g_cur_device != nullptr) {
      channel_table_op(2);
    }
    g_io_key_given = 0;
    // The hot key's CALL keeps the count for the statement's second run.
    if (!g_hotkey_pending) g_io_resume_count = 0;
    g_io_more_input = 0;
    g_io_last_item = 0;
  }
};

bool is_item_separator(uint8_t b) {
  return b == kIoItem || b == kIoOutputItem || b == kIoSkipItem || b == kIoIolItem || b == kIoStatementEnd ||
         b == kIoLineEnd;
}

// A whole array read from a terminal takes a line per element.
bool is_whole_array_item(const uint8_t* p) {
  if (*p == kCodeIntVar || *p == kCodeIntArray) ++p;
  return io_is_whole_array(p);
}

// A statement run again after the hot key's CALL goes on with the first
// item it had not read: from the list's first separator at p, the items
// that made the completed requests are passed over (prompts in front of
// them too). The walk stops at an IOL= item or a whole array, which may
// have taken several of the requests: they are read again from their start.
const uint8_t* skip_completed_items(const uint8_t* p, int32_t count) {
  while (count > 0) {
    const uint8_t separator = *p;
    if (separator == kIoStatementEnd || separator == kIoLineEnd || separator == kIoIolItem) break;
    if (separator == kIoItem && is_whole_array_item(p + 1)) break;
    if ((separator == kIoItem && !io_end_follows(p + 1)) || separator == kIoSkipItem) --count;
    ++p;
    while (!is_item_separator(*p)) {
      const uint32_t n = opcode_length(p, false);
      if (n == 0) return p;
      p += n;
    }
  }
  return p;
}

// Moves the code position behind the end of the statement's I/O list.
void pass_remaining_items() {
  const uint8_t* p = g_code_ptr - 1;
  while (*p != kIoStatementEnd && *p != kIoLineEnd) {
    ++p;
    while (!is_item_separator(*p)) {
      const uint32_t n = opcode_length(p, false);
      if (n == 0) return;
      p += n;
    }
  }
  g_code_ptr = p + 1;
}

// A statement the hot key ended hands its channel's block back to the
// channel's own entry, as a finished statement does (unless the walk's end
// did so already): the hot key's program selects other channels.
void hand_back_after_hotkey(int32_t result) {
  if (result == kIoInterrupted && g_io_hotkey_interrupted && g_cur_channel.device != nullptr) channel_table_op(2);
}

// Label or line target of END= and DOM= as a line number (0 none).
int32_t target_line(int32_t target) {
  if (target >= 0) return target;
  const uint8_t* line = label_line(static_cast<uint16_t>(-target));
  return line == nullptr ? 0 : stored_line_number(line);
}

// FPRINT: the descriptor is the fourth value from the top (its PR3(
// arguments follow it). FINPUT: the descriptor on top, or below the EDT=
// string, which is padded with NUL bytes and counts as absent when empty.
int32_t start_field_edit(ValueCell* top) {
  const ValueCell* descriptor = top;
  g_finput_edit_given = 0;
  if (g_io_direction == kIoDirectionOutput) {
    if (g_eval_base - top < 4) return io_finish(kErrSyntax);
    descriptor = top + 3;
  } else if (g_opt_edt_set) {
    g_opt_edt_set = 0;
    if (!top->is_string() || g_eval_base - top < 2) return io_finish(kErrSyntax);
    std::memset(g_finput_edit, 0, sizeof g_finput_edit);
    std::memcpy(g_finput_edit, cell_string(*top), top->str_length() < 5 ? top->str_length() : 5);
    for (const uint8_t b : g_finput_edit) g_finput_edit_given |= b != 0 ? 1 : 0;
    descriptor = top + 1;
  }
  if (!descriptor->is_string()) return io_finish(kErrSyntax);
  // Before FINPUT waits at its terminal, the journal may have been switched
  // by another task.
  if (g_io_direction == kIoDirectionInput && journal_check_due()) {
    journal_check_switch(1);
    set_journal_check_time();
  }
  g_finput_text.assign(cell_string(*descriptor), cell_string(*descriptor) + descriptor->str_length());
  return finput_edit_field(top);
}

}  // namespace

// g_opt_opt_len counts the NUL behind the text.
bool opt_text_is(const char* word) {
  const size_t n = std::strlen(word);
  return g_opt_opt_len == n + 1 && std::memcmp(g_opt_opt, word, n) == 0;
}

uint32_t io_device_class() {
  if (g_cur_fdt != nullptr) return g_cur_fdt->device_class;
  if (g_cur_device == nullptr || g_channel_number == kConsoleChannel) return kClassTerminal;
  return g_cur_device->device_class;
}

uint32_t io_file_type() { return g_cur_fdt != nullptr ? g_cur_channel.file_type : 0xFF; }

uint8_t* io_record_bytes() { return g_io_buffer + g_cur_channel.key_length + 2; }
uint16_t io_record_length() { return load_le16(g_io_buffer + g_cur_channel.key_length); }

void io_issue_request() {
  g_io_status = 0;
  g_io_options_set = 1;
  if (g_opt_socket && g_channel_number == kConsoleChannel) {
    sockserv_request();
    return;
  }
  fmt_io_dispatch();
}

bool io_end_follows(const uint8_t* p) {
  while (*p == kIoFiller) ++p;
  return *p == kIoStatementEnd || *p == kIoLineEnd;
}

int32_t io_finish(int32_t code) {
  const bool failed = (g_io_status & kStatusFailed) != 0;
  if (!failed && (code == 0 || code == kIoInterrupted)) {
    s_index_given = false;
    g_position_changed = 1;
    channel_table_op(2);
    return 0;
  }
  int32_t err = code;
  // A write fails before its transfer (a record too long), a read in it.
  if (s_index_given && (failed || g_io_direction == kIoDirectionOutput))
    g_cur_channel.position = s_position_before_index;
  s_index_given = false;
  if (failed && (g_io_status & (kStatusBusy | kStatusHeld)) != 0 && g_escape_pending) {
    // A wait for a record or file that the interrupt key ended: the
    // statement did nothing (no lock, no variable stored) and runs again
    // from its start once the escape was handled.
    g_io_status = 0;
    g_io_interrupted = 1;
    channel_table_op(2);
    return kIoInterrupted;
  }
  if (failed) {
    const uint32_t condition = g_io_status & ~kStatusFailed;
    if (condition & kStatusErrorNumber) {
      // A driver's own number; 65535 (-1) ends the statement without one.
      err = g_error_number == 0xFFFF ? kErrNotProvided : g_error_number;
    } else if (condition & kStatusMnemonic) {
      err = kErrMnemonic;
    } else if (condition & kStatusHeld) {
      err = kErrZero;
    } else if (condition & kStatusCorrupt) {
      err = kErrFileCorrupt;
    } else {
      err = condition != 0 ? status_to_error(g_io_status) : (code != 0 ? code : kErrUnexpectedOs);
    }
  }
  if (err == kErrMissingKey && g_opt_dom != 0) {
    if (const int32_t line = target_line(g_opt_dom)) g_opt_err = line;
  } else if (err == kErrEndOfFile && g_opt_end != 0) {
    if (const int32_t line = target_line(g_opt_end)) g_opt_err = line;
  }
  if (err == kErrVariableUsage && g_io_direction == kIoDirectionInput) g_cur_channel = ChannelBlock{};
  if (g_deferred_error != 0) {
    raise_error(err == 0 ? kErrZero : err);
    g_position_changed = 1;
    channel_table_op(2);
    return 0;
  }
  throw_error(err == 0 ? kErrZero : err);
}

void io_error_drops_channel_block(int32_t error) {
  if (error != kErrVariableUsage) return;
  switch (g_stmt_code) {
    case kStmtRead:
    case kStmtExtract:
    case kStmtFind:
    case kStmtReadRecord:
    case kStmtExtractRecord:
    case kStmtFindRecord:
      g_cur_channel = ChannelBlock{};
      return;
    default:
      return;
  }
}

int32_t io_device_request(bool read) {
  const bool terminal = io_device_class() == kClassTerminal;
  if (terminal && g_opt_siz > g_io_buffer_size) {
    if (const int32_t err = grow_io_buffer(g_opt_siz)) return err;
  }
  const bool record_slot = g_stmt_code >= kStmtInputRecord && g_stmt_code <= kStmtWriteRecord;
  g_io_op = (g_opt_signal & kNoBlockFlag) || record_slot ? kOpReadWholeRecord : kOpRead;
  // Before the task waits at its terminal, the journal may have been
  // switched by another task.
  if (terminal && read && journal_check_due()) {
    journal_check_switch(1);
    set_journal_check_time();
  }
  io_issue_request();
  g_io_last_item = 0;
  if (g_io_status & kStatusFailed) {
    // An escape typed while the terminal waited for a line ends the
    // statement quietly; it runs again once the escape was handled.
    if (terminal && (g_io_status & kStatusHeld)) {
      pump_messages();
      if (g_escape_pending) {
        g_io_status = 0;
        g_io_interrupted = 1;
        return kIoInterrupted;
      }
    }
    return io_finish(0);
  }
  if (terminal && g_hotkey_pending) {
    // The hot key ends the request; the main loop CALLs its program and
    // the statement runs again afterwards.
    g_io_hotkey_interrupted = 1;
    return kIoInterrupted;
  }
  ++g_io_resume_count;
  if (read && g_cur_channel.program_device) {
    // The device program sees the record first: it may change it, answer
    // that the current item receives nothing ("X"), or stop before the
    // request completes (nothing is read into the items).
    const int32_t shown = progdev_input();
    if (shown > 0) return shown;
    if (shown == kDeviceRequestDropped) {
      pass_remaining_items();
      return 0;
    }
    if (shown == kDeviceItemSkipped) return io_read_items(true);
  }
  if (read) return io_read_items();
  return 0;
}

ValueCell* stmt_io(ValueCell* top) {
  const SlotMode* m = find_slot_mode(g_stmt_code);
  if (m == nullptr) throw_error(kErrNotProvided);
  StatementEnd end_of_statement;
  g_io_item_mode = m->mode;
  s_index_given = false;
  g_io_direction = m->direction;
  g_io_interrupted = 0;
  g_io_hotkey_interrupted = 0;
  g_io_more_input = 0;
  g_io_last_item = 0;
  g_opt_signal = 0;
  g_key_length = 0;
  g_eval_top = top;
  const uint8_t* statement_start = g_cur_line != nullptr ? g_cur_line + g_stmt_offset : nullptr;

  const int32_t selected = select_channel(g_channel_number);
  if (g_call_failed) {
    raise_error(selected);
    return top;
  }
  const bool input = g_stmt_code == kStmtInput || g_stmt_code == kStmtInputEdt;
  if (input) {
    const uint8_t* p = g_code_ptr;
    while (*p == kIoFiller) ++p;
    if (*p == kIoStatementEnd || *p == kIoLineEnd) {
      // INPUT without items: one request, nothing kept.
      g_code_ptr = p + 1;
      const int32_t result = io_device_request(false);
      if (result == 0) io_finish(0);
      hand_back_after_hotkey(result);
      g_io_end_code = *p;
      return top;
    }
  }
  if (g_cur_channel.reversed) {
    for (const auto& pair : kReversedPairs) {
      if (g_stmt_code == pair[0]) {
        g_stmt_code = pair[1];
        break;
      }
      if (g_stmt_code == pair[1]) {
        g_stmt_code = pair[0];
        break;
      }
    }
  }
  int32_t err = apply_transfer_options();
  if (err == 0 && g_opt_key) {
    err = apply_key(top);
    if (err == 0) top = drop_value(top);
  } else if (err == 0 && g_opt_ind) {
    err = apply_index(*top);
    if (err == 0) top = drop_value(top);
  } else if (err == 0 && output_needs_current_key()) {
    if (g_cur_channel.key_unpositioned)
      err = kErrAccess;
    else
      std::memcpy(g_io_buffer, g_cur_channel.key_area1, g_cur_channel.key_length);
  }
  if (err != 0) {
    raise_error(err);
    return top;
  }
  g_eval_top = top;
  int32_t result;
  if (g_io_item_mode == kIoModeFieldEdit) {
    result = start_field_edit(top);
  } else {
    if (g_io_resume_count > 0) g_code_ptr = skip_completed_items(g_code_ptr, g_io_resume_count);
    ++g_code_ptr;
    try {
      result = io_list_loop();
    } catch (const BasicError& e) {
      // Dropped here, the block is not saved as the statement ends.
      io_error_drops_channel_block(e.number);
      throw;
    }
  }
  hand_back_after_hotkey(result);
  if (result == kIoInterrupted && g_io_interrupted && statement_start != nullptr) {
    // Resume at the statement itself once the escape was handled.
    g_code_ptr = statement_start;
    g_position_changed = 0;
    g_io_end_code = kCodeStmtSep;
  } else if (g_code_ptr != nullptr) {
    g_io_end_code = g_code_ptr[-1] == kIoLineEnd ? kIoLineEnd : kIoStatementEnd;
  }
  return top;
}
