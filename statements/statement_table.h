// The statement table: one executor per statement slot (0-148), and the
// statement-name table the lister and DUMP write keywords from.
#pragma once
#include <cstdint>

#include "engine/main_loop.h"
#include "engine/value_cell.h"

// Receives the value-stack top with the statement's evaluated arguments
// (the last one on top) and returns the new top.
using StatementExecutor = ValueCell* (*)(ValueCell* top);

constexpr int kStatementSlots = 149;
// Slots 0-148, then a null entry.
extern StatementExecutor g_statement_table[kStatementSlots + 1];

struct StatementNameEntry {
  const char* text;
  uint16_t length;
};
const StatementNameEntry& statement_name(uint16_t slot);

// REM and NOOP return the top unchanged; every other slot that reaches it
// (ON, GOTO, GOSUB are run inline; START, OPEN COMMAND, FCREATE, SET TCB are
// accepted but not provided) raises -1.
ValueCell* stmt_noop(ValueCell* top);
// The label statement at the head of a labelled line.
ValueCell* stmt_skip_to_next_line(ValueCell* top);

// A statement that runs another's executor (DIM) keeps its own code.
struct StatementCodeKept {
  uint8_t saved = g_stmt_code;
  StatementCodeKept() = default;
  ~StatementCodeKept() { g_stmt_code = saved; }
  StatementCodeKept(const StatementCodeKept&) = delete;
  StatementCodeKept& operator=(const StatementCodeKept&) = delete;
};

// The statement's OPT= text is exactly `word`.
bool opt_text_is(const char* word);

ValueCell* stmt_let(ValueCell* top);
ValueCell* stmt_dim(ValueCell* top);
ValueCell* stmt_dim_bounds(ValueCell* top);
ValueCell* stmt_io(ValueCell* top);
ValueCell* stmt_if(ValueCell* top);
ValueCell* stmt_return(ValueCell* top);
ValueCell* stmt_end(ValueCell* top);
ValueCell* stmt_reset(ValueCell* top);
ValueCell* stmt_clear(ValueCell* top);
ValueCell* stmt_begin(ValueCell* top);
ValueCell* stmt_start(ValueCell* top);
ValueCell* stmt_release(ValueCell* top);
ValueCell* stmt_run(ValueCell* top);
ValueCell* stmt_list(ValueCell* top);
ValueCell* stmt_seterr(ValueCell* top);
ValueCell* stmt_seterr_on(ValueCell* top);
ValueCell* stmt_set_erc(ValueCell* top);
ValueCell* stmt_clear_erc(ValueCell* top);
ValueCell* stmt_escape_when(ValueCell* top);
ValueCell* stmt_end_escape_when(ValueCell* top);
ValueCell* stmt_escape(ValueCell* top);
ValueCell* stmt_escon(ValueCell* top);
ValueCell* stmt_escoff(ValueCell* top);
ValueCell* stmt_execute(ValueCell* top);
ValueCell* stmt_set_hotkey(ValueCell* top);
ValueCell* stmt_xcall(ValueCell* top);
// Deletes every line of the console program (EXECUTE "0" from the editor
// programs), keeping the current program and position.
void clear_console_program();
ValueCell* stmt_settrace(ValueCell* top);
ValueCell* stmt_endtrace(ValueCell* top);
ValueCell* stmt_set_tracemode(ValueCell* top);
ValueCell* stmt_call(ValueCell* top);  // CALL, LOAD, ADDR, and RUN with a name
ValueCell* stmt_delete(ValueCell* top);
ValueCell* stmt_drop(ValueCell* top);
ValueCell* stmt_drop_all(ValueCell* top);
ValueCell* stmt_edit(ValueCell* top);   // EDIT: change commands or the line editor
ValueCell* stmt_editf(ValueCell* top);
ValueCell* stmt_merge(ValueCell* top);
ValueCell* stmt_save(ValueCell* top);  // SAVE and PSAVE
ValueCell* stmt_encrypt(ValueCell* top);
ValueCell* stmt_symtab(ValueCell* top);  // slot 117
ValueCell* stmt_window(ValueCell* top);  // slot 97: WINDOW
ValueCell* stmt_fixup(ValueCell* top);
ValueCell* stmt_log_open(ValueCell* top);
ValueCell* stmt_log_close(ValueCell* top);
ValueCell* stmt_transaction_begin(ValueCell* top);
ValueCell* stmt_commit(ValueCell* top);
ValueCell* stmt_rollback(ValueCell* top);
// The public-program slot in use under that program name, or null.
struct PublicProgramSlot;
PublicProgramSlot* find_public_program(const uint8_t* name, uint32_t length);
// Set while FIXUP loads its program: resident programs are not used.
extern uint8_t g_fixup_load;
ValueCell* stmt_enter(ValueCell* top);
ValueCell* stmt_retry(ValueCell* top);
ValueCell* stmt_for(ValueCell* top);
ValueCell* stmt_next(ValueCell* top);
ValueCell* stmt_while(ValueCell* top);
ValueCell* stmt_wend(ValueCell* top);
ValueCell* stmt_on_goto(ValueCell* top);
ValueCell* stmt_on_gosub(ValueCell* top);
ValueCell* stmt_exitto(ValueCell* top);
// Continues at the line a value names: a line number, or a negative label
// number; pops the value.
ValueCell* goto_line_value(ValueCell* top);
