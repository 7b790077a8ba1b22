// The walk of an I/O list: output records, read requests, INPUT's one line
// per item with prompts between them, IOL= references into IOLIST lines,
// and the splitting of a record into fields.
#include <vector>

#include "channels/channel_layer.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/fig_stack.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "engine/variable_heap.h"
#include "statements/stmt_io.h"

namespace {


constexpr uint32_t kLabelStatementBytes = 6;

// Where each IOL= left the list that referenced it. The FIG frame holds the
// depth; the positions point into program text, which does not move while
// one statement runs.
std::vector<const uint8_t*> s_iolist_returns;

}  // namespace

bool io_is_whole_array(const uint8_t* p) {
  return p[0] >= 0xC8 && p[0] <= 0xCF && (p[1] & 0x60) == 0x60;
}

int32_t lookup_array_operand(uint8_t** array, uint32_t* last_index) {
  const uint8_t* p = g_code_ptr;
  if (*p == kCodeIntVar || *p == kCodeIntArray) ++p;
  const uint16_t name = static_cast<uint16_t>(load_be16(p + 1) & kVarRefNumberMask);
  const uint16_t number = program_binding(name);
  uint8_t* block = number != 0 ? variable_block(number) : nullptr;
  if (block == nullptr || (block_kind(block) != kBlockNumArray && block_kind(block) != kBlockStrArray) ||
      block_u32(block, kArrCount) == 0)
    return kErrSubscript;
  *array = block;
  *last_index = block_u32(block, kArrCount) - 1;
  return 0;
}

int32_t io_enter_iolist(const ValueCell& reference) {
  int32_t target = reference.kind() == kCellInteger ? reference.int_value() : 0;
  if (target < 0) {
    const uint8_t* labelled = label_line(static_cast<uint16_t>(-target));
    target = labelled != nullptr ? stored_line_number(labelled) : 0;
  }
  if (target <= 0 || target > 65535) return kErrLineNumber;
  const uint8_t* line = find_program_line(static_cast<uint16_t>(target));
  if (is_program_end(line) || stored_line_number(line) != target) return kErrLineNumber;
  const uint8_t* code = line + stored_line_header(line) + 2;
  if (code[0] == kCodeExtendedStmt && code[1] == kStmtLabel) code += kLabelStatementBytes;
  if (code[0] != kStmtIolist) return kErrStatementUsage;
  uint8_t* frame = push_fig_frame(kFigIoListReturn);
  if (frame == nullptr) return kErrStackOverflow;
  set_fig_u32(frame, kIoListResume, static_cast<uint32_t>(s_iolist_returns.size()));
  s_iolist_returns.push_back(g_code_ptr);
  // IOLIST, the no-code mark, then the first item's separator.
  g_code_ptr = code + 3;
  return 0;
}

int io_leave_iolist() {
  if (g_fig_top == nullptr || fig_kind(g_fig_top) != kFigIoListReturn) return 0;
  const uint32_t depth = fig_u32(g_fig_top, kIoListResume);
  pop_fig_frame(g_fig_top);
  if (depth >= s_iolist_returns.size()) return 0;
  g_code_ptr = s_iolist_returns[depth];
  s_iolist_returns.resize(depth);
  return 1;
}

void io_drop_iolist_returns() {
  while (io_leave_iolist()) {
  }
  s_iolist_returns.clear();
}

int32_t io_next_input_field(bool whole_rest) {
  IoInputCursor& c = g_io_cursor;
  if (g_io_item_mode == kIoModeRead && !whole_rest) {
    if (c.remaining <= 0) return 1;
    const uint8_t sep = g_cur_channel.separator;
    const uint32_t n = static_cast<uint32_t>(c.remaining);
    uint32_t k = 0;
    // A socket-server line is one field whatever bytes it holds (a zero
    // byte, the channel's separator): the server put its end behind it.
    if (g_opt_socket && g_channel_number == kConsoleChannel)
      k = n - 1;
    else
      while (k < n && c.position[k] != sep) ++k;
    if (k < n) {
      c.field_start = c.position;
      c.field_length = static_cast<uint16_t>(k);
      c.position += k + 1;
      c.remaining -= static_cast<int32_t>(k + 1);
      return 0;
    }
    // The last field must end with the separator too; padding after the
    // last one reads as empty fields.
    if (c.position[0] != 0) return 1;
    c.field_start = c.position;
    c.field_length = 0;
    c.position += 1;
    c.remaining -= 1;
    return 0;
  }
  if (c.remaining < 0) {
    if (io_device_class() != kClassTerminal || g_io_item_mode != kIoModeInput) return 1;
    if (const int32_t err = io_device_request(false)) return err;
    c.position = io_record_bytes();
    c.remaining = io_record_length();
  }
  c.field_start = c.position;
  c.field_length = static_cast<uint16_t>(c.remaining);
  c.position += c.remaining;
  c.remaining = -1;
  return 0;
}

namespace {

// The IOL= item of INPUT: the operand names the IOLIST line.
int32_t enter_input_iolist() {
  ValueCell* base = g_eval_top;
  ValueCell* top = run_main_loop(kLoopOperands);
  if (g_code_ptr[-1] == kIoItem && io_end_follows(g_code_ptr)) {
    while (*g_code_ptr == kIoFiller) ++g_code_ptr;
    ++g_code_ptr;
  }
  const ValueCell reference = top < base ? *top : make_integer_cell(0);
  g_eval_top = base;
  const int32_t err = io_enter_iolist(reference);
  if (err != 0) g_io_status |= kStatusFailed;
  return err;
}

}  // namespace

int32_t io_list_loop() {
  for (;;) {
    if (g_io_direction == kIoDirectionOutput) {
      const int32_t r = io_write_items();
      if (r != 0) return io_finish(r);
      if (!g_io_more_input) return io_finish(0);
      continue;
    }
    if (g_io_item_mode != kIoModeInput) {
      const int32_t r = io_device_request(true);
      if ((g_io_status & kStatusFailed) || r == kIoInterrupted) return r;
      return io_finish(r);
    }
    const uint32_t device = io_device_class();
    if (g_escape_pending && device != kClassDisk && device != kClassSocketServer && device != kClassOdbcServer) {
      g_io_interrupted = 1;
      io_finish(0);
      return kIoInterrupted;
    }
    int32_t r = 0;
    switch (g_code_ptr[-1]) {
      case kIoOutputItem:
        r = io_write_items();
        if (r == 0 && (g_code_ptr[-1] == kIoStatementEnd || g_code_ptr[-1] == kIoLineEnd)) {
          // A prompt after the last item is written and nothing more read.
          if (io_leave_iolist()) continue;
          return io_finish(0);
        }
        if (r == 0) continue;
        break;
      case kIoIolItem:
        r = enter_input_iolist();
        if (r == 0) continue;
        break;
      case kIoStatementEnd:
      case kIoLineEnd:
        r = io_read_items();
        break;
      case kIoSkipItem:
        g_io_last_item = g_code_ptr[0] == kIoItem ? 1 : 0;
        r = io_device_request(true);
        break;
      default:
        r = io_device_request(true);
        break;
    }
    if (r == kIoInterrupted) return r;
    if (r != 0) return io_finish(r);
    if (!g_io_more_input) return io_finish(0);
  }
}
