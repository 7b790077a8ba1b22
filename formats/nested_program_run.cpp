// The re-entrant run of a program CALLed from inside a statement.
#include "formats/nested_program_run.h"

#include <cstring>

#include "channels/channel_layer.h"
#include "engine/call_frames.h"
#include "engine/decimal.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/program_image.h"
#include "engine/value_stack.h"
#include "formats/format_services.h"
#include "statements/statement_table.h"
#include "statements/stmt_io.h"

namespace {

// The process-wide state a statement holds and a program's statements
// change, kept byte for byte: positions within the line, the statement and
// its options, the format state.
struct SavedBytes {
  void* at;
  size_t size;
};
#define KB_SAVED(v) SavedBytes{&(v), sizeof(v)}
const SavedBytes kStatementState[] = {
    KB_SAVED(g_line_offset),      KB_SAVED(g_line_number),    KB_SAVED(g_stmt_offset),
    KB_SAVED(g_stmt_code),        KB_SAVED(g_next_line),      KB_SAVED(g_next_offset),
    KB_SAVED(g_branch_pending),   KB_SAVED(g_position_changed), KB_SAVED(g_stmt_reset_pending),
    KB_SAVED(g_channel_number),   KB_SAVED(g_io_end_code),    KB_SAVED(g_error_number),
    KB_SAVED(g_precision),        KB_SAVED(g_opt_err),        KB_SAVED(g_opt_fn_err),
    KB_SAVED(g_opt_erc),          KB_SAVED(g_opt_fn_erc),     KB_SAVED(g_opt_end),
    KB_SAVED(g_opt_dom),          KB_SAVED(g_opt_tbl),        KB_SAVED(g_opt_blk),
    KB_SAVED(g_opt_siz),          KB_SAVED(g_opt_tim),        KB_SAVED(g_opt_len),
    KB_SAVED(g_opt_tim_set),      KB_SAVED(g_opt_key),        KB_SAVED(g_opt_ind),
    KB_SAVED(g_opt_atr),          KB_SAVED(g_opt_edt_set),    KB_SAVED(g_opt_pwd),
    KB_SAVED(g_opt_pwd_set),      KB_SAVED(g_opt_srt),        KB_SAVED(g_opt_srt_set),
    KB_SAVED(g_opt_opt),          KB_SAVED(g_opt_opt_set),    KB_SAVED(g_opt_opt_len),
    KB_SAVED(g_opt_dev),          KB_SAVED(g_opt_dev_set),    KB_SAVED(g_opt_dev_len),
    KB_SAVED(g_sep_char),         KB_SAVED(g_io_options_set), KB_SAVED(g_opt_lock),
    KB_SAVED(g_key_length),       KB_SAVED(g_io_key_given),   KB_SAVED(g_io_status),
    KB_SAVED(g_format_state),     KB_SAVED(g_view_percent),   KB_SAVED(g_view_ampersand),
    KB_SAVED(g_cur_format),       KB_SAVED(g_cur_format_index), KB_SAVED(g_cur_field_index),
    KB_SAVED(g_cur_channel),      KB_SAVED(g_cur_channel_ext),  KB_SAVED(g_console_pending),
    KB_SAVED(g_continue_pending), KB_SAVED(g_io_op),          KB_SAVED(g_io_item_mode),
    KB_SAVED(g_io_direction),     KB_SAVED(g_io_resume_count), KB_SAVED(g_io_more_input),
    KB_SAVED(g_io_last_item),     KB_SAVED(g_opt_append),     KB_SAVED(g_opt_socket),
    KB_SAVED(g_opt_socket_close), KB_SAVED(g_opt_signal),     KB_SAVED(g_io_interrupted),
    KB_SAVED(g_io_hotkey_interrupted), KB_SAVED(g_io_cursor),
};
#undef KB_SAVED

// Runs the CALLed program to its return under a trap of its own; the
// program's unhandled error, or 0. *left_by: the statement that left it.
int32_t run_main_loop_guarded(uint8_t* left_by) {
  int mode = kLoopRun;
  for (;;) {
    try {
      run_main_loop(mode);
      *left_by = kStmtEnd;
      return 0;
    } catch (const NestedRunReturn& r) {
      *left_by = r.stmt_code;
      return r.error;
    } catch (const BasicError& e) {
      if (e.number == kErrRestart) {
        g_error_number = 0;
        mode = kLoopRun;
        continue;
      }
      g_error_number = e.number == kErrZero ? 0 : static_cast<uint16_t>(e.number);
      g_precision = g_declared_precision;
      mode = kLoopError;
    }
  }
}

}  // namespace

StatementContext::StatementContext() {
  const uint8_t* image = current_image();
  program_ = g_cur_program;
  code_.save(g_code_ptr, image);
  line_.save(g_cur_line, image);
  for (const SavedBytes& v : kStatementState) {
    const auto* p = static_cast<const uint8_t*>(v.at);
    bytes_.insert(bytes_.end(), p, p + v.size);
  }
  eval_top_ = g_eval_top;
  cells_.assign(g_eval_top, g_eval_base);
  string_floor_ = g_string_floor;
  strings_.assign(g_string_floor, g_string_top);
  // The program starts with a clean statement, and with no channel.
  g_format_state = 0;
  g_view_percent = g_view_ampersand = 0;
  g_opt_key = g_opt_ind = g_opt_srt_set = g_opt_opt_set = g_opt_dev_set = g_opt_pwd_set = 0;
  g_opt_lock = 0;
  g_io_options_set = 0;
  g_cur_channel = ChannelBlock{};
  g_cur_channel_ext = ChannelBlock{};
  g_channel_number = 0;
  g_eval_top = g_eval_base;
  // A statement that ended the program (END closing its channels) has the
  // stop at the console pending: not for the program called now.
  g_console_pending = 0;
  g_continue_pending = 0;
}

StatementContext::~StatementContext() {
  g_cur_program = program_;
  const uint8_t* image = current_image();
  g_code_ptr = code_.load(image);
  g_cur_line = line_.load(image);
  size_t at = 0;
  for (const SavedBytes& v : kStatementState) {
    std::memcpy(v.at, bytes_.data() + at, v.size);
    at += v.size;
  }
  // The strings go back above the heap, which the program may have
  // grown: moved up, with the cells that name them (strings_fit says
  // whether there is room).
  uint8_t* floor = string_floor_above_heap();
  if (floor < string_floor_) floor = string_floor_;
  const uint32_t delta = static_cast<uint32_t>(floor - string_floor_);
  const uint32_t from = partition_offset(string_floor_);
  const uint32_t to = from + static_cast<uint32_t>(strings_.size());
  g_string_floor = floor;
  g_string_top = floor;
  if (strings_fit()) {
    if (!strings_.empty()) std::memcpy(floor, strings_.data(), strings_.size());
    g_string_top = floor + strings_.size();
    for (ValueCell& c : cells_)
      if (c.is_string() && c.str_offset() >= from && c.str_offset() < to) c.set_str_offset(c.str_offset() + delta);
  }
  g_eval_top = eval_top_;
  if (!cells_.empty()) std::memcpy(g_eval_top, cells_.data(), cells_.size() * sizeof(ValueCell));
}

bool StatementContext::strings_fit() const {
  const uint8_t* floor = string_floor_above_heap();
  if (floor < string_floor_) floor = string_floor_;
  return static_cast<size_t>(g_string_end - floor) >= strings_.size();
}

int32_t call_program_nested(const std::string& name, bool device_call, uint8_t* left_by) {
  uint8_t left = 0;
  if (left_by == nullptr) left_by = &left;
  *left_by = 0;
  try {
    g_eval_top = g_eval_base;
    g_eval_top = push_string(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()));
    g_stmt_code = kStmtCall;
    g_nested_call = device_call ? kNestedDeviceCall : kNestedPlainCall;
    stmt_call(g_eval_top);
    return run_main_loop_guarded(left_by);
  } catch (const BasicError& e) {
    g_nested_call = 0;
    return e.number;
  }
}
