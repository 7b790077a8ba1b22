/*
 * Maps each statement slot to the executor that runs it, and supplies the keyword text for a slot.
 * The position in g_statement_table is the slot number, so an entry put in or taken out shifts
 * every later statement; the number closing each row is the slot of its first entry. Several slots
 * can share one executor: slots 108 and 109 both hold stmt_insert_array, which tells them apart by
 * g_stmt_code. The names are separate from the executors and are collected from the lister on the
 * first call of statement_name.
 */
#include "statements/statement_table.h"

#include <cstring>

#include "engine/lister_tables.h"
#include "engine/opcode_table.h"
#include "formats/stmt_format.h"
#include "startup/prm_options.h"
#include "statements/stmt_dates.h"
#include "statements/stmt_dump.h"
#include "statements/stmt_arrays.h"
#include "statements/stmt_file_create.h"
#include "statements/stmt_file_maint.h"
#include "statements/stmt_let_fmd.h"
#include "statements/stmt_open.h"
#include "statements/stmt_settings.h"

namespace {

// A slot whose executor has not been written yet behaves like a statement
// the system does not provide.
constexpr StatementExecutor kNone = raise_not_available;

// Holds pointers to the lister's text, not copies, so that text must stay in place as long as the
// entries are used.
StatementNameEntry s_names[kStatementSlots];
bool s_names_ready = false;

}  // namespace

// clang-format off
StatementExecutor g_statement_table[kStatementSlots + 1] = {
    stmt_on_goto, stmt_on_gosub, stmt_start, stmt_release, stmt_run, stmt_call, stmt_enter, stmt_end,  // 0
    stmt_settrace, stmt_endtrace, stmt_escape, stmt_call, stmt_delete, stmt_edit, stmt_merge, stmt_list,  // 8
    stmt_save, stmt_create_file, stmt_create_file, stmt_create_file, stmt_create_file, stmt_direct, stmt_system, stmt_file,  // 16
    stmt_erase, stmt_open, stmt_call, stmt_drop, stmt_enable, stmt_enable, stmt_enable, stmt_enable,  // 24
    stmt_open, stmt_close, stmt_lock, stmt_unlock, raise_not_available, stmt_io, stmt_io, stmt_remove,  // 32
    raise_not_available, stmt_io, stmt_io, stmt_io, stmt_io, stmt_rename, stmt_floating_point, stmt_precision,  // 40
    stmt_reset, stmt_clear, stmt_begin, stmt_end, stmt_end, stmt_noop, stmt_noop, stmt_noop,  // 48
    stmt_seterr, stmt_seterr, stmt_for, stmt_exitto, stmt_return, stmt_next, stmt_retry, stmt_execute,  // 56
    stmt_noop, stmt_dim, stmt_noop, stmt_noop, stmt_noop, stmt_settime, stmt_setday, stmt_wait, // 64
    stmt_if, stmt_let, stmt_io, stmt_io, stmt_io, stmt_io, stmt_io, stmt_io,   // 72
    stmt_encrypt, stmt_save, stmt_noop, stmt_sync, stmt_io, stmt_io, stmt_io, stmt_io,    // 80
    stmt_if, stmt_io, stmt_erase, stmt_io, stmt_let_pr3, stmt_shortvar, stmt_shortvar, stmt_io,  // 88
    stmt_io, stmt_window, stmt_msort, stmt_addsort, stmt_remsort, stmt_noop, stmt_drop_all, stmt_while,  // 96
    stmt_wend, stmt_escon, stmt_escoff, stmt_skip_to_next_line, stmt_insert_array, stmt_insert_array, stmt_msort, stmt_editf,  // 104
    stmt_set_prefix, stmt_set_dir, stmt_text, stmt_set_datestrings, stmt_fixup, stmt_symtab, stmt_noop, stmt_dim_bounds,  // 112
    stmt_dump, stmt_set_drive, stmt_set_tracemode, stmt_escape_when, stmt_xcall, stmt_format, stmt_set_prm, stmt_log_open,  // 120
    stmt_log_close, stmt_transaction_begin, stmt_commit, stmt_rollback, stmt_let_fmd, stmt_set_datemask, stmt_set_cmask, stmt_set_hotkey,  // 128
    stmt_seterr_on, stmt_seterr_on, stmt_let_fmt, stmt_pack_array, stmt_unpack_array, stmt_end_escape_when, stmt_escape_when, stmt_set_erc,  // 136
    stmt_clear_erc, stmt_set_ctl, stmt_set_term, stmt_noop, stmt_set_ctc,     // 144
    nullptr,
};
// clang-format on

const StatementNameEntry& statement_name(uint16_t slot) {
  // The first call fills the whole table, whichever slot it asks for; later calls only index it.
  if (!s_names_ready) {
    for (uint16_t i = 0; i < kStatementSlots; ++i) {
      const char* text = lister_statement_name(i);
      // strlen needs a non-null, terminated text for each slot; the stored length leaves out the
      // terminator.
      s_names[i] = StatementNameEntry{text, static_cast<uint16_t>(std::strlen(text))};
    }
    s_names_ready = true;
  }
  // Static because the function returns a reference, which must stay valid after the return.
  static const StatementNameEntry kNoName{"", 0};
  // Slot 148 is the last with a name; 149, the null entry of g_statement_table, and anything above
  // give the empty name.
  return slot < kStatementSlots ? s_names[slot] : kNoName;
}
