// The call of a link's resident program from inside OPEN: the statement's
// context is saved, the program runs in a re-entrant main loop with a trap
// of its own, and the context comes back on every path.
#include "formats/link_program.h"

#include <cstring>
#include <vector>

#include "channels/channel_layer.h"
#include "engine/call_frames.h"
#include "engine/decimal.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/program_image.h"
#include "engine/value_stack.h"
#include "formats/file_links.h"
#include "formats/format_services.h"
#include "functions/system_functions.h"
#include "statements/statement_table.h"
#include "statements/stmt_io.h"

namespace {

constexpr char kAnswerGlobal[] = "_FSM$0";
constexpr char kLinkNameGlobal[] = "_FSM$1";
constexpr char kFileNameGlobal[] = "_FSM$2";
constexpr uint32_t kProgramNameBytes = 8;

// A position in the current program's image as an offset: the image may
// move while the program runs.
struct CodeOffset {
  int64_t offset = -1;
  void save(const uint8_t* p, const uint8_t* image) { offset = p != nullptr && image != nullptr ? p - image : -1; }
  const uint8_t* load(const uint8_t* image) const {
    return offset < 0 || image == nullptr ? nullptr : image + offset;
  }
};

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
    KB_SAVED(g_cur_channel),      KB_SAVED(g_cur_channel_ext),
};
#undef KB_SAVED

// Everything the statement that opens the link holds: the state above, its
// code position (as offsets, the image may move), and the value stack with
// its strings.
class StatementContext {
 public:
  StatementContext() {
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
  }
  ~StatementContext() {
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
  StatementContext(const StatementContext&) = delete;
  StatementContext& operator=(const StatementContext&) = delete;

  // Whether the saved strings find room above the heap again.
  bool strings_fit() const {
    const uint8_t* floor = string_floor_above_heap();
    if (floor < string_floor_) floor = string_floor_;
    return static_cast<size_t>(g_string_end - floor) >= strings_.size();
  }

 private:
  uint32_t program_;
  CodeOffset code_, line_;
  std::vector<uint8_t> bytes_;
  ValueCell* eval_top_;
  std::vector<ValueCell> cells_;
  uint8_t* string_floor_;
  std::vector<uint8_t> strings_;
};

// The program name: 1 to 8 letters and digits, blank-padded; "" when the
// name is anything else (a path, a file-name pattern).
std::string plain_program_name(const uint8_t* name8) {
  std::string s(reinterpret_cast<const char*>(name8), kProgramNameBytes);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  for (const char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alnum) return std::string();
  }
  return s;
}

void push_name(const std::string& name) {
  g_eval_top = g_eval_base;
  g_eval_top = push_string(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()));
}

// Runs the CALLed program to its return under a trap of its own; the
// program's unhandled error, or 0.
int32_t run_main_loop_guarded() {
  int mode = kLoopRun;
  for (;;) {
    try {
      run_main_loop(mode);
      return 0;
    } catch (const NestedRunReturn& r) {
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

// The answer the program left: -1 ".", an error number, or 0.
int32_t program_answer() {
  std::string answer;
  if (!global_value(kAnswerGlobal, &answer)) return 0;
  if (answer == ".") return -1;
  if (answer.size() > 6 && answer.compare(0, 6, "ERROR ") == 0) {
    int32_t n = 0;
    for (size_t i = 6; i < answer.size(); ++i) {
      if (answer[i] < '0' || answer[i] > '9' || n > 100000) return 0;
      n = n * 10 + (answer[i] - '0');
    }
    return n == 0 ? kErrZero : n;
  }
  return 0;
}

}  // namespace

int32_t run_link_program(FileLink& link, const std::string& file_name) {
  const std::string name = plain_program_name(link.program);
  if (name.empty()) return kErrLinkCorrupt;
  if (link.program_state == kLinkProgramRunning) return kErrIllegalLinkReference;
  const uint16_t number = link.number;
  std::string link_name(reinterpret_cast<const char*>(link.name), sizeof link.name);
  while (!link_name.empty() && link_name.back() == ' ') link_name.pop_back();
  int32_t result = 0;
  {
    StatementContext context;
    if (find_public_program(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size())) ==
        nullptr) {
      try {
        push_name(name);
        g_stmt_code = kStmtAddr;
        stmt_call(g_eval_top);
      } catch (const BasicError& e) {
        link.program_state = kLinkProgramMissing;
        return e.number;
      }
    }
    link.program_state = kLinkProgramRunning;
    set_global(kAnswerGlobal, "");
    set_global(kLinkNameGlobal, link_name);
    set_global(kFileNameGlobal, file_name);
    try {
      push_name(name);
      g_stmt_code = kStmtCall;
      g_nested_call = 1;
      stmt_call(g_eval_top);
      result = run_main_loop_guarded();
    } catch (const BasicError& e) {
      g_nested_call = 0;
      result = e.number;
    }
    g_link_table[number - 1u].program_state = kLinkProgramResident;
    if (result == 0) result = program_answer();
    if (!context.strings_fit()) result = kErrMemory;
  }
  return result < 0 ? 0 : result;
}

void drop_program_guarded(FileLink& link) {
  if (link.program_state != kLinkProgramResident) return;
  const std::string name = plain_program_name(link.program);
  const uint8_t stmt = g_stmt_code;
  const int32_t err_target = g_opt_err;
  ValueCell* const top = g_eval_top;
  uint8_t* const strings = g_string_top;
  const uint16_t channel = g_channel_number;
  link.program_state = kLinkProgramUnseen;
  try {
    g_channel_number = kSystemChannel;
    g_eval_top = push_string(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()));
    g_stmt_code = kStmtDrop;
    stmt_drop(g_eval_top);
  } catch (const BasicError&) {
    link.program_state = kLinkProgramMissing;
  }
  g_channel_number = channel;
  g_eval_top = top;
  g_string_top = strings;
  g_stmt_code = stmt;
  g_opt_err = err_target;
}
