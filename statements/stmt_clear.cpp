// CLEAR and BEGIN, with the EXCEPT list of variables they spare.
#include "channels/channel_open.h"
#include "engine/big_endian.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/variable_heap.h"
#include "engine/variable_names.h"
#include "engine/variables.h"
#include "statements/statement_table.h"

namespace {

// Marks the variable bound to the program-wide name so that the clearing
// spares it; outside CALLed programs its runtime name as well.
void keep_variable(uint16_t name_index) {
  const uint16_t number = program_binding(name_index);
  if (number == 0) return;  // never created: nothing to spare
  set_program_binding(name_index, static_cast<uint16_t>(number | kNameKeepMark));
  if (g_in_called_program) return;
  uint32_t length = 0;
  const uint8_t* name = program_variable_name(name_index, &length);
  const int32_t found = find_variable_name(name, length, 2);
  if (found >= 0) return;
  uint8_t* entry = name_table_entry(static_cast<uint32_t>(-found - 1));
  if ((name_entry_number(entry) & ~kNameKeepMark) == number) put_le16(entry, static_cast<uint16_t>(number | kNameKeepMark));
}

// Walks the list behind the 0xF4 at g_code_ptr and leaves g_code_ptr
// behind it (null when the line ends there).
void take_except_list() {
  const uint8_t* p = g_code_ptr;
  while (*p == kCodeItem) {
    ++p;
    if (*p == kCodeIntVar || *p == kCodeIntArray) ++p;
    const uint16_t ref = load_be16(p + 1);
    p += 3;
    keep_variable(static_cast<uint16_t>(ref & kVarRefNumberMask));
  }
  while (*p == kCodeStructEnd) ++p;
  if (*p == kCodeStmtSep) ++p;
  g_code_ptr = *p == kCodeLineEnd ? nullptr : p;
}

}  // namespace

ValueCell* stmt_clear(ValueCell* top) {
  if (g_code_ptr != nullptr && g_code_ptr[-1] == kCodeHeadEnd) take_except_list();
  clear_variables();
  return stmt_reset(top);
}

ValueCell* stmt_begin(ValueCell* top) {
  top = stmt_clear(top);
  close_all_channels();
  compact_heap(kCompactCollect);
  return top;
}
