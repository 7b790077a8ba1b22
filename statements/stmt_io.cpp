// The I/O statements. For now the least form: PRINT on the console, which
// walks its item list and writes each value.
#include "engine/console_output.h"
#include "engine/decimal.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "statements/statement_table.h"

namespace {

bool is_item_end(uint8_t b) { return b == kCodeStmtSep || b == kCodeLineEnd; }

void write_item(ValueCell* cell) {
  if (cell->is_numeric()) number_text_to_cell(cell);
  if (cell->is_string() && cell->str_length() > 0) console_write_bytes(cell_string(*cell), cell->str_length());
}

}  // namespace

ValueCell* stmt_io(ValueCell* top) {
  if (g_stmt_code != kStmtPrint || g_channel_number != 0) {
    raise_error(kErrNotProvided);
    return top;
  }
  bool newline = true;
  for (;;) {
    const uint8_t sep = *g_code_ptr;
    if (is_item_end(sep)) {
      ++g_code_ptr;
      g_io_end_code = sep;
      if (sep == kCodeStmtSep) g_stmt_reset_pending = 1;
      break;
    }
    ++g_code_ptr;
    if (sep == kCodeSkipItem) continue;
    if (is_item_end(*g_code_ptr)) {
      newline = false;  // a list ending in "," keeps the line open
      continue;
    }
    g_eval_top = top;
    ValueCell* item = run_main_loop(kLoopValues);
    --g_code_ptr;  // the item's end code is the next separator
    if (item != top) {
      write_item(item);
      if (item->is_string()) g_string_top = cell_string(*item);
    }
    g_eval_top = top;
  }
  if (newline) console_write_text("\033LF");
  return top;
}
