// IOL(: the record an IOLIST line builds, as WRITE would build it, without
// writing it anywhere.
#include "channels/channel_layer.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "formats/format_services.h"
#include "formats/format_table.h"
#include "functions/channel_functions.h"
#include "functions/format_functions.h"
#include "functions/string_result.h"
#include "functions/string_functions.h"
#include "statements/stmt_io.h"

namespace {

// Where the walk returns when it leaves the IOLIST line: a statement end,
// so that the walk stops there instead of reading the expression around
// the function as list items.
const uint8_t kWalkEnd[2] = {kIoStatementEnd, kIoStatementEnd};

struct IoStateSave {
  uint8_t mode = g_io_item_mode;
  uint8_t direction = g_io_direction;
  uint8_t last = g_io_last_item;
  uint8_t more = g_io_more_input;
  uint8_t separator = g_cur_channel.separator;
  const uint8_t* code = g_code_ptr;
  ~IoStateSave() {
    g_io_item_mode = mode;
    g_io_direction = direction;
    g_io_last_item = last;
    g_io_more_input = more;
    g_cur_channel.separator = separator;
    g_code_ptr = code;
  }
};

// LET of a whole format from IOL(: the record becomes the format's fields,
// separated text turned into fixed fields under the format's layout. The
// format's reference lies below the argument; null when it does not.
FormatRecord* let_target_format(const ValueCell* top) {
  if (g_stmt_code != kStmtLet || g_eval_base - top < 2) return nullptr;
  const ValueCell& ref = top[1];
  if (ref.kind() != kCellFormatRef || (load_le16(ref.b + 4) & kFmtRefDataName)) return nullptr;
  const uint16_t flags = load_le16(ref.b + 4);
  g_view_percent = (flags & kFmtRefGlobal) ? 1 : 0;
  g_view_ampersand = (flags & kFmtRefLink) ? 1 : 0;
  FormatRecord* f = find_format(&ref);
  g_view_percent = g_view_ampersand = 0;
  return f;
}

}  // namespace

ValueCell* fn_iol(ValueCell* top) {
  const ValueCell reference = *top;
  uint8_t* base = consumed_strings_base(top, 1);
  int32_t error = 0;
  ValueCell record{};
  {
    IoStateSave saved;
    g_code_ptr = kWalkEnd + 1;
    error = io_enter_iolist(reference);
    if (error == 0) {
      g_cur_channel.separator = g_prm_sep;
      g_io_item_mode = kIoModeIolBuild;
      g_io_direction = kIoDirectionOutput;
      g_eval_top = top;
      g_string_top = base;
      error = io_build_record();
      if (error == 0 && g_eval_top < top) record = *g_eval_top;
      // A failed walk may have stopped inside the line (or a line it
      // referenced): its returns go up to this function's own.
      while (error != 0 && g_code_ptr != kWalkEnd + 1 && io_leave_iolist()) {
      }
      g_eval_top = top;
    }
  }
  if (error != 0) {
    raise_error(error);
    return leave_string(top, base, 0);
  }
  g_opt_fn_err = 0;
  if (!record.is_string()) return leave_string(top, base, 0);
  FormatRecord* target = let_target_format(top);
  ValueCell* result = leave_string(top, cell_string(record), record.str_length());
  if (target == nullptr) return result;
  const std::string layout = format_attribute(target, 0, 4, false);
  if (layout.empty()) return result;
  ValueCell* l = push_string(reinterpret_cast<const uint8_t*>(layout.data()), static_cast<uint32_t>(layout.size()));
  return fn_rtd(l);
}
