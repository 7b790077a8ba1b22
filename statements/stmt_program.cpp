// RUN, and the console statements that work on the program in memory and
// on resident programs: LIST to a channel, DELETE, DROP, DROP ALL, EDITF.
#include <cstring>
#include <string>

#include "channels/access_methods.h"
#include "channels/channel_layer.h"
#include "channels/channel_open.h"
#include "channels/file_descriptor.h"
#include "channels/io_status.h"
#include "channels/olib_library_members.h"
#include "channels/program_devices.h"
#include "engine/enter_lines.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/fig_stack.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/opcode_table.h"
#include "engine/program_image.h"
#include "engine/program_text.h"
#include "engine/top_level.h"
#include "engine/value_stack.h"
#include "engine/variables.h"
#include "extdata/remote_protocol.h"
#include "extdata/remote_request.h"
#include "startup/device_table.h"
#include "startup/prm_options.h"
#include "statements/program_file.h"
#include "statements/statement_table.h"
#include "statements/stmt_file_create_internal.h"
#include "terminals/terminal_model.h"

namespace {

constexpr uint32_t kSerialListWidth = 32767;

uint8_t protection_kind() {
  const uint8_t* image = current_image();
  return image != nullptr ? image[kHdrProtection] : kUnprotected;
}

// A line reference: a line number, or a negative label index.
int32_t line_reference(const ValueCell& cell) {
  const int32_t v = cell.int_value();
  if (v >= 0) return v;
  const uint8_t* line = label_line(static_cast<uint16_t>(-v));
  if (line == nullptr) throw_error(kErrLineNumber);
  return stored_line_number(line);
}

// The two bounds (both always compiled), last on top.
void line_range(ValueCell* top, int32_t* from, int32_t* to) {
  *from = 1;
  *to = 65534;
  if (g_eval_base - top >= 2) {
    *to = line_reference(*top);
    *from = line_reference(*(top + 1));
  }
}

struct ChannelListing {
  int32_t error;
};

bool write_list_record(const uint8_t* bytes, uint32_t length, void* context) {
  auto* listing = static_cast<ChannelListing*>(context);
  if (grow_io_buffer(length + 2) != 0) {
    listing->error = kErrMemory;
    return false;
  }
  const uint32_t key = g_cur_channel.key_length;
  put_le16(g_io_buffer + key, static_cast<uint16_t>(length));
  std::memcpy(g_io_buffer + key + 2, bytes, length);
  g_io_options_set = 1;
  g_io_op = kOpWrite;
  g_io_status = 0;
  issue_channel_request();
  const uint32_t status = g_io_status;
  if ((status & kStatusFailed) == 0) return true;
  listing->error = status_to_error(status);
  return false;
}

// LIST to a channel other than the console: the records go through the
// channel's access routine, cut to the channel's record width.
void list_to_channel(uint16_t from, uint16_t to, int32_t table_line) {
  const int32_t previous = select_channel(g_channel_number);
  if (g_call_failed) throw_error(previous);
  ChannelListing listing{0};
  ListingSink sink{write_list_record, &listing, kSerialListWidth, false, table_line};
  FileDescriptor* f = g_cur_fdt;
  DeviceRecord* device = g_cur_channel.device;
  int32_t error = 0;
  if (f != nullptr && (device == nullptr || device_is_file_system(device))) {
    const uint8_t type = f->file_type;
    if (type == kTypeSerial) {
      if (f->read_only) error = kErrAccess;
    } else if (type == kTypeIndexed) {
      sink.width = f->record_length;
      sink.fixed_length = true;
      if (sink.width < 10) error = kErrEndOfRecord;
    } else {
      error = kErrParameter;
    }
  } else if (device != nullptr && device->device_class == kClassPrinter && device->buffer_size > 3) {
    sink.width = device->buffer_size - 3;
  } else if (device != nullptr && device->device_class == kClassTerminal) {
    const uint32_t columns = terminal_state(device).columns;
    sink.width = columns > 10 ? columns - 1 : 0;
  }
  if (error == 0) {
    try {
      list_program_lines_to(from, to, sink);
    } catch (...) {
      select_channel(static_cast<uint32_t>(previous));
      throw;
    }
    error = listing.error;
  }
  select_channel(static_cast<uint32_t>(previous));
  if (error != 0) throw_error(error);
}

}  // namespace

ValueCell* stmt_run(ValueCell* top) {
  // A name on top loads that program; RUN with a line number starts the
  // program in memory from its first line, as RUN alone does.
  const bool given = g_eval_base - top >= 1;
  const bool named = given && top->is_string();
  if (g_in_called_program && (named || !g_console_mode)) throw_error(kErrPublicProgram);
  g_escape_stopped = 0;
  // A GLOBAL ESCAPE WHEN condition that fired is armed again.
  if (g_global_escape_code != nullptr) {
    g_global_escape_armed = 1;
    mark_statement_end_attention();
  }
  if (named) {
    // The program is loaded (or refused, leaving the one in memory) first.
    top = stmt_call(top);
  } else if (given) {
    ++top;
  } else if (g_continue_pending && g_console_mode) {
    // Where an ESCAPE or an escape condition stopped the program.
    g_continue_pending = 0;
    g_console_mode = 0;
    g_console_pending = 0;
    g_code_ptr = nullptr;
    g_branch_pending = 1;
    return top;
  }
  g_continue_pending = 0;
  while (g_fig_top != nullptr && g_fig_top != g_cur_call_level) pop_fig_frame(g_fig_top);
  clear_variables();
  g_seterr_armed = g_seterr_line = 0;
  g_error_line = 0;
  g_console_mode = 0;
  g_console_pending = 0;
  g_next_line = 1;
  g_next_offset = 0;
  g_branch_pending = 1;
  g_code_ptr = nullptr;
  g_opt_fn_err = 0;
  return top;
}

ValueCell* stmt_list(ValueCell* top) {
  int32_t from, to;
  line_range(top, &from, &to);
  if (g_eval_base - top >= 2) top += 2;
  if (from == 0 || to == 0) throw_error(kErrLineNumber);
  if (from > to) throw_error(kErrStatementUsage);
  bool hidden = false;
  if (g_console_mode && protection_kind() == kProtectedNoPassword) {
    if (from >= kFirstProtectedLine) throw_error(kErrEncryption);
    if (to >= kFirstProtectedLine) {
      to = kFirstProtectedLine - 1;
      hidden = true;
    }
  }
  if (to > 65534) to = 65534;
  const int32_t table_line = g_opt_tbl;
  g_opt_tbl = 0;
  uint32_t table_length = 0;
  if (table_line != 0 && table_statement_data(table_line, &table_length) == nullptr) return top;
  if (from < 65535) {
    if (g_channel_number != kConsoleChannel) {
      list_to_channel(static_cast<uint16_t>(from), static_cast<uint16_t>(to), table_line);
    } else {
      // A listing typed at the console pages on a window terminal; it
      // stops paging afterwards unless a line trace pages anyway.
      struct ListingPages {
        bool set = false;
        ListingPages() {
          if (g_line_number == 0 && !g_run_immediate) {
            set = true;
            g_trace_on = 1;
            g_trace_lines = 0;
          }
        }
        ~ListingPages() {
          if (set && !g_trace_mode[kTraceActive]) {
            g_trace_on = 0;
            g_trace_lines = 0;
          }
        }
      } pages;
      list_program_lines(static_cast<uint16_t>(from), static_cast<uint16_t>(to), table_line);
    }
  }
  if (hidden) throw_error(kErrEncryption);
  return top;
}

ValueCell* stmt_delete(ValueCell* top) {
  int32_t from, to;
  line_range(top, &from, &to);
  if (g_eval_base - top >= 2) top += 2;
  if (from > to) throw_error(kErrStatementUsage);
  if (g_console_mode && protection_kind() == kProtectedNoPassword && (from > 1 || to < 65534))
    throw_error(kErrEncryption);
  if (to > 65534) to = 65534;
  // A running line keeps its place by number: the code pointer moves with
  // the lines deleted in front of it, and a deleted running line continues
  // behind the range.
  const uint16_t running = g_line_number;
  const bool in_range = running != 0 && running >= from && running <= to;
  const int64_t code_offset = running != 0 && g_code_ptr != nullptr && g_cur_line != nullptr
                                  ? g_code_ptr - g_cur_line
                                  : -1;
  for (;;) {
    const uint8_t* line = find_program_line(static_cast<uint16_t>(from < 1 ? 1 : from));
    if (is_program_end(line)) break;
    const uint16_t number = stored_line_number(line);
    if (number > to || number == kLastLineNumber) break;
    delete_program_line_offset(number);
  }
  if (in_range) {
    g_next_line = static_cast<uint16_t>(to + 1 <= 65535 ? to + 1 : 65535);
    g_next_offset = 0;
    g_branch_pending = 1;
    g_code_ptr = nullptr;
  } else if (running != 0 && from < running && code_offset >= 0) {
    const uint8_t* line = find_program_line(running);
    g_cur_line = line;
    g_code_ptr = line + code_offset;
  }
  const uint8_t* first = find_program_line(1);
  if (g_cur_program == kMainProgramHandle && stored_line_number(first) == kLastLineNumber) {
    g_program_name_len = 0;
    std::memset(g_program_name, 0, sizeof g_program_name);
    if (running == 0) make_stub_program();
    current_image()[kHdrProtection] = kUnprotected;
  }
  return top;
}

namespace {

// DROP names its program as OPEN would; a file another channel holds on a
// server hears the DROP, so that the server can let its copy go too.
void drop_resolved_name(const ValueCell& name) {
  SystemChannelScope scope;
  const int32_t resolved = resolve_open_name(&name, -1);
  if (g_call_failed) throw_error(resolved);
  FileDescriptor* f = g_cur_fdt;
  if (resolved == kResolvedKnownFile && f != nullptr && f->users > 1 && device_is_remote(f->device)) {
    remote_request(f, remote::kReqDrop);
    g_io_status = 0;
  }
  release_open_name();
}

}  // namespace

ValueCell* stmt_drop(ValueCell* top) {
  if (!top->is_string()) throw_error(kErrSyntax);
  if (g_opt_opt_set) {
    if (!opt_text_is("IOT")) throw_error(kErrSyntax);
    if (g_device_call_depth != 0) throw_error(kErrStatementUsage);
    if (const int32_t error = drop_library_member(cell_string(*top), top->str_length())) throw_error(error);
    g_opt_err = 0;
    return top + 1;
  }
  drop_resolved_name(*top);
  PublicProgramSlot* slot = find_public_program(cell_string(*top), top->str_length());
  if (slot == nullptr || slot->kind != 2) throw_error(kErrAccess);
  if (slot->active_calls == 0)
    release_public_slot(slot);
  else
    slot->kind = 1;  // freed when its last CALL returns
  g_opt_err = 0;
  return top + 1;
}

ValueCell* stmt_drop_all(ValueCell* top) {
  bool any = false;
  for (PublicProgramSlot* slot = g_public_programs_used; slot != nullptr;) {
    if (slot->kind != 2) {
      slot = slot->next_used;
      continue;
    }
    any = true;
    if (slot->active_calls == 0) {
      release_public_slot(slot);
      slot = g_public_programs_used;  // the list changed
    } else {
      slot->kind = 1;
      slot = slot->next_used;
    }
  }
  if (!any) throw_error(kErrNotFound);
  return top;
}

ValueCell* stmt_editf(ValueCell* top) {
  if (g_in_called_program) throw_error(kErrPublicProgram);
  if (!g_console_mode) throw_error(kErrStatementUsage);
  if (protection_kind() == kProtectedNoPassword) throw_error(kErrEncryption);
  g_trace_on = 0;
  close_all_channels();
  stmt_reset(top);
  g_next_line = 1;
  g_next_offset = 0;
  uint32_t n = 0;
  while (n < 8 && g_prm_editf_program[n] != 0 && g_prm_editf_program[n] != ' ') ++n;
  ValueCell* name = push_string(reinterpret_cast<const uint8_t*>(g_prm_editf_program), n);
  const uint8_t code = g_stmt_code;
  g_stmt_code = kStmtCall;
  try {
    stmt_call(name);
  } catch (...) {
    g_stmt_code = code;
    throw;
  }
  g_stmt_code = code;
  g_code_ptr = nullptr;
  return g_eval_base;
}
