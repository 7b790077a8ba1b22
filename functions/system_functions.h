// The system variables, the system information, task, global-variable and
// program functions, the user-function call and the external library call:
// the handlers of the expression opcode table that report and change the
// state of the task rather than compute with their operands.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/value_cell.h"

// ---- System variables (no operands: push one cell, return it) -------------
ValueCell* sysvar_ctl(ValueCell* top);
ValueCell* sysvar_err(ValueCell* top);
ValueCell* sysvar_erc(ValueCell* top);
ValueCell* sysvar_dsz(ValueCell* top);
ValueCell* sysvar_psz(ValueCell* top);
ValueCell* sysvar_tsm(ValueCell* top);
ValueCell* sysvar_quo(ValueCell* top);
ValueCell* sysvar_esc(ValueCell* top);
ValueCell* sysvar_sep(ValueCell* top);
ValueCell* sysvar_pgn(ValueCell* top);
ValueCell* sysvar_sys(ValueCell* top);
ValueCell* sysvar_och(ValueCell* top);
ValueCell* sysvar_unt(ValueCell* top);
ValueCell* sysvar_prc(ValueCell* top);
ValueCell* sysvar_fdt(ValueCell* top);
ValueCell* sysvar_ptn(ValueCell* top);
ValueCell* sysvar_prefix(ValueCell* top);
ValueCell* sysvar_dir(ValueCell* top);
ValueCell* sysvar_argc(ValueCell* top);
ValueCell* sysvar_pgcharbase(ValueCell* top);
ValueCell* sysvar_tracemode(ValueCell* top);
ValueCell* sysvar_prm(ValueCell* top);
ValueCell* sysvar_dne(ValueCell* top);
ValueCell* sysvar_errbuf(ValueCell* top);
ValueCell* sysvar_fmtnl(ValueCell* top);
ValueCell* sysvar_hotkey(ValueCell* top);

// The error buffer ERRBUF shows: records of the last FIXUP or format
// binding (2-byte line number, 0, error number, length, text).
constexpr uint32_t kErrbufBytes = 4096;
extern uint8_t g_errbuf[kErrbufBytes];
extern uint32_t g_errbuf_len;

// DNE shows g_format_error_detail (formats/format_services.h): 30 bytes
// blank padded, empty while no format error happened (g_format_error_set).

// ---- System information (Part of the opcode table's function slots) -------
ValueCell* fn_arg(ValueCell* top);
ValueCell* fn_bsz(ValueCell* top);
ValueCell* fn_inf(ValueCell* top);
ValueCell* fn_pub(ValueCell* top);
ValueCell* fn_erm(ValueCell* top);
ValueCell* fn_err(ValueCell* top);
ValueCell* fn_mne(ValueCell* top);
ValueCell* fn_win(ValueCell* top);
ValueCell* fn_api(ValueCell* top);

// ---- Task functions and global variables ------------------------------------
ValueCell* fn_tcb(ValueCell* top);
ValueCell* fn_tsk(ValueCell* top);
ValueCell* fn_cgv(ValueCell* top);
// The CGV( store for callers in C++: the value of a global (false when it
// is unknown), and the delete of one.
bool global_value(const std::string& name, std::string* value);
// The globals in store order, for DUMP: their number, and the i-th.
size_t global_count();
bool global_at(size_t i, std::string* name, std::string* value);
void clear_global(const std::string& name);
void set_global(const std::string& name, const std::string& value);
// Number of public-program slots not in use.
uint32_t count_free_public_slots();

// ---- Program functions and the user-function call -------------------------
ValueCell* fn_cpl(ValueCell* top);
ValueCell* fn_pfp(ValueCell* top);
ValueCell* fn_pfl(ValueCell* top);
ValueCell* fn_cpp(ValueCell* top);
ValueCell* fn_pgm(ValueCell* top);
ValueCell* fn_nea(ValueCell* top);
ValueCell* fn_stl(ValueCell* top);
ValueCell* fn_tbl(ValueCell* top);
ValueCell* op_fn_call(ValueCell* top);
// Finds the DEF of the call code at fn (0x8F n or 0x8D 0xC9 hi lo) and
// makes its parameters' variables, as a call would, without arguments (a
// CALL prepares the user functions among its arguments this way before the
// called program is entered). False when the function is not defined.
bool resolve_user_function_params(const uint8_t* fn);
