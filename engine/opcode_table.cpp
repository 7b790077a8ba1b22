/*
 * Maps each expression code to the function that evaluates it, and decides after a comparison
 * whether the rest of an AND/OR condition is skipped. An entry's position in the initializer is
 * its slot, so inserting or removing one shifts every later entry and puts the slot numbers tested
 * in is_condition_slot out of step. Handlers work on the value stack through the cell pointer they
 * receive and return, while the jump also moves the shared g_code_ptr.
 */
#include "engine/opcode_table.h"

#include "engine/arithmetic.h"
#include "engine/compare.h"
#include "engine/errors.h"
#include "engine/lister.h"
#include "engine/main_loop.h"
#include "functions/channel_functions.h"
#include "functions/checksum_functions.h"
#include "functions/conversion_functions.h"
#include "functions/date_functions.h"
#include "functions/field_codec.h"
#include "functions/format_functions.h"
#include "functions/numeric_functions.h"
#include "functions/record_fields.h"
#include "functions/string_functions.h"
#include "functions/system_functions.h"
#include "functions/tff_function.h"
#include "statements/statement_table.h"

// Hands top back without consuming an operand, so it can fill a slot whatever number of operands
// its code takes.
ValueCell* raise_not_available(ValueCell* top) {
  raise_error(kErrNotProvided);
  return top;
}

namespace {

// A slot whose handler has not been written yet behaves like a function the
// system does not provide.
constexpr BuiltinHandler kNone = raise_not_available;

}  // namespace

// clang-format off
BuiltinHandler g_expr_opcode_table[kOpcodeSlots] = {
    op_logical, op_logical, stmt_noop, op_eq_all, op_eq, op_gt, op_ne, op_le,  // 0
    op_ge, op_lt, op_pow, op_div, op_mul, op_sub, op_add, op_concat,            // 8
    op_neg, fn_abs, fn_and, fn_asc, fn_ath, fn_bin, fn_bsz, fn_chr,             // 16
    fn_cpl, fn_crc, fn_dec, fn_ept, fn_err, fn_fid, fn_fpt, fn_gap,             // 24
    fn_hsa_ssz, fn_hsh, fn_hta, fn_ind, fn_int, fn_ior, fn_key_pky, fn_len,      // 32
    fn_lrc, fn_lst, fn_mod, fn_not, fn_num, fn_pos, fn_pub, fn_sgn,              // 40
    fn_str, fn_tsk, fn_xor, fn_hsa_ssz, fn_pgm, fn_tcb, fn_dsd, fn_pck,         // 48
    fn_upk, fn_log, fn_nlg, fn_sqr, fn_exp, stmt_noop, stmt_noop, op_fn_call,   // 56
    sysvar_day, sysvar_tim, sysvar_ctl, sysvar_err, sysvar_dsz, sysvar_psz, kNone, sysvar_tsm,  // 64
    sysvar_quo, sysvar_esc, sysvar_sep, sysvar_pgn, sysvar_sys, sysvar_och, sysvar_unt, sysvar_prc,  // 72
    fn_sin, fn_cos, fn_tan, fn_atn, fn_atq, fn_acs, fn_asn, fn_fix,             // 80
    fn_rnd, fn_key_pky, fn_lky_fky, fn_lky_fky, fn_cvt, fn_pfl, fn_pfp, fn_mne, // 88
    fn_pr1, fn_pr0, fn_pr2, fn_pr7, fn_pr5, fn_pr6, fn_pr8, fn_dim,             // 96
    fn_pr3, fn_ntd, fn_dtn, raise_not_available, fn_xfd, sysvar_cdn_cds, sysvar_cdn_cds, fn_pr4,  // 104
    fn_win, op_like, fn_min, fn_max, fn_dcm, fn_ucm, sysvar_fdt, sysvar_ptn,    // 112
    fn_nea, sysvar_prefix, op_truth, fn_stl, fn_dtr, fn_rtd, fn_swp, fn_tbl,    // 120
    fn_erm, fn_pad, fn_tnb, fn_btn, sysvar_dir, fn_cgv, sysvar_datestrings, fn_nmv,  // 128
    fn_pr9, op_fn_call, fn_cpp, fn_fst, fn_sdx, fn_arg, sysvar_argc, fn_dsk,    // 136
    fn_inf, sysvar_pgcharbase, sysvar_tracemode, op_number_to_field, op_field_to_number, sysvar_prm, sysvar_dne, fn_pra,  // 144
    sysvar_errbuf, sysvar_fmtnl, fn_atr, fn_fmd, sysvar_datemask, sysvar_cmask, sysvar_hotkey, fn_fmt,  // 152
    fn_unt, sysvar_erc, fn_api, fn_api, fn_iol, fn_tff, fn_ctc,                 // 160
};
// clang-format on

bool is_condition_slot(int slot) { return (slot >= 3 && slot <= 9) || slot == 113 || slot == 122; }

ValueCell* take_conditional_jump(ValueCell* cell, int result) {
  const uint16_t word = load_be16(g_code_ptr);
  // Step past the word first, because the distance counts from the byte behind it and the
  // fall-through case must start there too.
  g_code_ptr += 2;
  const bool is_or = (word & 0x4000) != 0;
  // Bit 0x4000 marks OR and the low 14 bits are the distance. With 0x4005 and result 1 the code
  // pointer moves 5 bytes further; with 0x0005 and result 1 evaluation goes on with the right-hand
  // side.
  if ((is_or && result == 1) || (!is_or && result == 0)) {
    g_code_ptr += word & 0x3FFF;
    return cell;
  }
  // True under AND, or false under OR, leaves the decision to the right-hand side, so this
  // result's cell is given up.
  return cell + 1;
}
