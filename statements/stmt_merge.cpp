// MERGE: program lines read as text from a channel are entered into the
// program in memory, as if typed. Records LIST wrote come back as they
// went out: a long line's continuation records ("00010:...") are joined to
// it, and the line end ESC "LF" and the zero fill of fixed-length records
// are dropped.
#include <cstring>
#include <string>

#include "channels/channel_layer.h"
#include "channels/file_descriptor.h"
#include "channels/io_status.h"
#include "channels/text_access.h"
#include "engine/enter_lines.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/opcode_table.h"
#include "engine/program_image.h"
#include "engine/program_text.h"
#include "engine/value_stack.h"
#include "platform/host_text.h"
#include "statements/program_file.h"
#include "statements/statement_table.h"

namespace {

struct PendingLine {
  uint32_t number = 0;
  std::string text;  // the statement text behind the number
};

// The TBL= TABLE line the merged lines go through (0 none).
int32_t s_table_line = 0;

// Enters the pending line as a typed line would be.
void enter_pending(PendingLine& pending) {
  if (pending.number == 0) return;
  // The line number stays a number: only the statement text is translated.
  if (s_table_line != 0)
    translate_by_table(reinterpret_cast<uint8_t*>(pending.text.data()), static_cast<uint32_t>(pending.text.size()),
                       s_table_line);
  std::string line = std::to_string(pending.number) + " " + pending.text;
  pending.number = 0;
  pending.text.clear();
  ValueCell* saved_top = g_eval_top;
  uint8_t* saved_strings = g_string_top;
  const uint8_t upper = g_prm_upper;
  try {
    ValueCell* cell = push_string(reinterpret_cast<const uint8_t*>(line.data()), static_cast<uint32_t>(line.size()));
    const uint32_t n = parse_line_number_prefix(cell);
    enter_program_line(cell, n);
  } catch (...) {
    g_eval_top = saved_top;
    g_string_top = saved_strings;
    g_prm_upper = upper;
    throw;
  }
  g_eval_top = saved_top;
  g_string_top = saved_strings;
}

// A statement text "END" (not ENDTRACE and the like) ends the merge.
bool is_end_statement(const std::string& text) {
  size_t at = 0;
  while (at < text.size() && text[at] == ' ') ++at;
  if (text.size() - at < 3) return false;
  for (int i = 0; i < 3; ++i) {
    char c = text[at + static_cast<size_t>(i)];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != "END"[i]) return false;
  }
  if (at + 3 == text.size()) return true;
  char next = text[at + 3];
  if (next >= 'a' && next <= 'z') next = static_cast<char>(next - 32);
  return next != 'T';
}

// Reads one record or line into `out`. 0, or the error that ends the merge
// (2 at the end of the data; -1 for the escape key).
int32_t read_merge_record(std::string* out) {
  if (g_escape_pending) return -1;
  g_io_op = kOpRead;
  g_io_status = 0;
  issue_channel_request();
  const uint32_t status = g_io_status;
  if (status & kStatusFailed) {
    if (status & kStatusEndOfFile) return kErrEndOfFile;
    if (status & kStatusOsError) return kErrUnexpectedOs;
    return status_to_error(status) != 0 ? status_to_error(status) : kErrEndOfFile;
  }
  const uint32_t key = g_cur_channel.key_length;
  const uint32_t n = load_le16(g_io_buffer + key);
  out->assign(reinterpret_cast<const char*>(g_io_buffer + key + 2), n);
  return 0;
}

// The record's text without what LIST added behind it.
void trim_listing_record(std::string& s) {
  const char separator = static_cast<char>(g_cur_channel.separator);
  while (!s.empty() && (s.back() == '\0' || (separator != 0 && s.back() == separator))) s.pop_back();
  if (s.size() >= 3 && s.compare(s.size() - 3, 3, "\x1bLF") == 0) s.resize(s.size() - 3);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
}

int32_t merge_records(bool text_file) {
  PendingLine pending;
  // IND= on a text file skips that many lines.
  if (text_file && g_opt_ind) {
    g_opt_ind = 0;
    for (uint64_t skip = g_cur_channel.position, i = 0; i < skip; ++i) {
      std::string ignored;
      if (i == 0) g_cur_channel.position = 0;
      if (const int32_t e = read_merge_record(&ignored)) return e > 0 ? e : 0;
    }
  }
  for (;;) {
    std::string record;
    const int32_t error = read_merge_record(&record);
    if (error != 0) {
      enter_pending(pending);
      return error > 0 ? error : 0;
    }
    trim_listing_record(record);
    if (record.empty()) continue;
    // Source written by a Linux editor is UTF-8: such a line is taken as a
    // typed one is. Any other line keeps its bytes, so that what LIST wrote
    // merges back as it was.
    if (is_valid_utf8(record)) record = utf8_to_system_text(record);
    if (record[0] == '\0') {
      enter_pending(pending);
      return kErrLineNumber;
    }
    if (record.compare(0, 4, "*ERR") == 0) continue;
    size_t at = 0;
    while (at < record.size() && record[at] == ' ') ++at;
    uint32_t number = 0;
    size_t digits = 0;
    while (at < record.size() && record[at] >= '0' && record[at] <= '9' && digits < 5) {
      number = number * 10 + static_cast<uint32_t>(record[at] - '0');
      ++at;
      ++digits;
    }
    if (digits == 0 || number == 0) {
      enter_pending(pending);
      return kErrStatementUsage;
    }
    const bool continuation = at < record.size() && record[at] == ':';
    if (at < record.size() && (record[at] == ' ' || record[at] == ':')) ++at;
    const std::string text = record.substr(at);
    if (number == pending.number && continuation) {
      pending.text += text;
      continue;
    }
    enter_pending(pending);
    if (text.empty()) return kErrLineNumber;
    pending.number = number;
    pending.text = text;
    if (is_end_statement(text)) {
      enter_pending(pending);
      return 0;
    }
  }
}

// A file of no type of its own is the text an editor left: for as long as
// the MERGE reads it, it is read line by line through the TEXT routine,
// whole lines however long.
class ReadAsText {
 public:
  explicit ReadAsText(bool on) : on_(on) {
    if (!on_) return;
    g_cur_access = text_access;
    g_cur_channel.record_length = 0;
  }
  ~ReadAsText() {
    if (!on_) return;
    g_cur_access = access_;
    g_cur_channel.record_length = record_length_;
  }
  ReadAsText(const ReadAsText&) = delete;
  ReadAsText& operator=(const ReadAsText&) = delete;

 private:
  bool on_;
  AccessRoutine access_ = g_cur_access;
  uint32_t record_length_ = g_cur_channel.record_length;
};

}  // namespace

ValueCell* stmt_merge(ValueCell* top) {
  if (g_cur_program != kMainProgramHandle || g_in_called_program) throw_error(kErrPublicProgram);
  if (g_console_mode && current_image()[kHdrProtection] == kProtectedNoPassword) throw_error(kErrEncryption);
  const uint16_t running = g_line_number;
  const int64_t code_offset =
      running != 0 && g_code_ptr != nullptr && g_cur_line != nullptr ? g_code_ptr - g_cur_line : -1;
  s_table_line = g_opt_tbl;
  g_opt_tbl = 0;
  uint32_t table_length = 0;
  if (s_table_line != 0 && table_statement_data(s_table_line, &table_length) == nullptr) return top;
  const int32_t previous = select_channel(g_channel_number);
  if (g_call_failed) throw_error(previous);
  FileDescriptor* f = g_cur_fdt;
  bool text_file = false;
  bool other_file = false;
  int32_t error = 0;
  if (f != nullptr && g_cur_channel.device != nullptr && f->file_type != 0xFF) {
    const uint8_t type = f->file_type;
    if (type == kTypeSortDirect || type == kTypeProgram || type == kTypeDirectory) {
      error = kErrParameter;
    } else if (type != kTypeIndexed && type != kTypeSerial) {
      text_file = true;
      other_file = type == kTypeOther && g_cur_channel.file_type == kTypeOther;
      if (!g_opt_ind) g_cur_channel.position = 0;
      g_cur_channel.byte_position = 0;
    }
  }
  if (error == 0) {
    try {
      const ReadAsText as_text(other_file);
      error = merge_records(text_file);
    } catch (...) {
      select_channel(static_cast<uint32_t>(previous));
      throw;
    }
  }
  select_channel(static_cast<uint32_t>(previous));
  if (running != 0 && code_offset >= 0) {
    // The running line is found again by number after the text moved.
    const uint8_t* line = find_program_line(running);
    g_cur_line = line;
    if (stored_line_number(line) == running) g_code_ptr = line + code_offset;
  }
  if (error != 0) throw_error(error);
  return top;
}
