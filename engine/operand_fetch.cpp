// Operands of the main loop: variable references, option clauses and the
// cursor mnemonics.
#include <cstring>

#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "engine/variable_heap.h"
#include "engine/variable_lookup.h"
#include "engine/variables.h"

int32_t g_opt_err = 0, g_opt_fn_err = 0, g_opt_erc = 0, g_opt_fn_erc = 0;
int32_t g_opt_end = 0, g_opt_dom = 0, g_opt_tbl = 0, g_opt_blk = 0;
uint16_t g_opt_siz = 0, g_opt_tim = 0, g_opt_len = 0;
uint8_t g_opt_tim_set = 0, g_opt_key = 0, g_opt_ind = 0, g_opt_atr = 0, g_opt_edt_set = 0;
uint8_t g_opt_pwd[8] = {}, g_opt_pwd_set = 0;
uint8_t g_opt_srt[20] = {}, g_opt_srt_set = 0;
uint8_t g_opt_opt[513] = {}, g_opt_opt_set = 0;
uint16_t g_opt_opt_len = 0;
uint8_t g_opt_dev[167] = {}, g_opt_dev_set = 0;
uint16_t g_opt_dev_len = 0;
uint8_t g_sep_char = 0x8A;  // the PRM default until configuration or SEP= sets it
uint8_t g_io_options_set = 0;
int32_t g_held_option_error = 0;

void hold_statement_error(int32_t error) {
  if (g_held_option_error == 0) g_held_option_error = error;
  mark_statement_end_attention();
}

namespace {

// Read for values, a target gives its value, except the image variable of
// PFL( and PFP(, which the function reads and assigns itself: its
// reference stands right before the function's code or its ERR= option.
bool is_image_argument(const uint8_t* next) {
  if (next[0] == kCodeLineRef && next[3] == kOptFnErr) next += 4;
  return next[0] == kCodeExtendedExpr && (next[1] == kXPfl || next[1] == kXPfp);
}


bool integer_in(const ValueCell& c, int32_t low, int32_t high) {
  return c.kind() == kCellInteger && c.int_value() >= low && c.int_value() <= high;
}

// A rejected option value is held until the statement's end code.
void hold(int32_t error) { hold_statement_error(error); }

// Copies a string option text; false (and the error held) when too long.
bool take_text(const ValueCell& c, uint32_t max, uint8_t* dest, uint16_t* length_plus_one) {
  if (!c.is_string()) {
    hold(kErrRange);
    return false;
  }
  const uint32_t n = c.str_length();
  if (n > max) {
    hold(kErrStringSize);
    return false;
  }
  std::memcpy(dest, cell_string(c), n);
  dest[n] = 0;
  if (length_plus_one) *length_plus_one = static_cast<uint16_t>(n + 1);
  return true;
}

// Drops the value cell on top and the string it holds.
ValueCell* drop(ValueCell* top) {
  if (top->is_string()) g_string_top = cell_string(*top);
  return top + 1;
}

}  // namespace

ValueCell* push_variable_reference(ValueCell* top, const uint8_t* p, bool integer, bool ref_only) {
  const uint16_t w = load_be16(p);
  const uint16_t flags = static_cast<uint16_t>(w & 0xFFE0);
  const uint16_t name = static_cast<uint16_t>(load_be16(p + 1) & kVarRefNumberMask);
  if (name == 0 && g_mode == kLoopCondition) {
    return (flags & kRefString) ? push_string(nullptr, 0) : push_integer(0);
  }
  // The binding through the kept entry of the name (the walk of the image's
  // name table only when the shape changed since).
  const BoundName* bound = bound_name(name);
  uint16_t number = bound != nullptr ? bound->number : 0;
  const bool array = (flags & kRefSubscriptMask) != 0;
  if (number == 0) {
    const bool target = (flags & kRefTarget) != 0;
    const bool create = g_mode == kLoopDryPass || (target && g_mode != kLoopValues) || ref_only;
    if (create) {
      // Only the statements that dimension an array may name a new one.
      if (array && g_stmt_code != kStmtDim && g_stmt_code != kStmtDimBounds && g_stmt_code != kStmtUnpackArray &&
          g_stmt_code != kStmtSymtab && g_stmt_code != kStmtDump && g_stmt_code != kStmtWindow) {
        raise_error(kErrSubscript);
        return top;
      }
      uint32_t length = 0;
      const uint8_t* text = program_variable_name(name, &length);
      number = create_variable(text, length, flags, integer);
      if (number == 0) return top;
      set_program_binding(name, number);
    } else {
      top = push_cell(make_var_ref_cell(flags, 0));
      return read_missing_variable(top);
    }
  }
  if ((flags & (kRefString | kRefSubscriptMask | kRefSubstringMask)) == 0 && !ref_only && g_mode != kLoopDryPass &&
      ((flags & kRefTarget) == 0 || g_mode == kLoopValues)) {
    // A plain numeric variable read for its value: the cell goes on the
    // stack as the value, without the reference in between.
    if (ValueCell* pushed = push_numeric_value(g_eval_top, number)) return pushed;
  }
  ValueCell cell = make_var_ref_cell(flags, number);
  cell.b[1] = integer ? 1 : 0;  // DIM gives an array made for a "%" name the integer flag
  top = push_cell(cell);
  if (ref_only || g_mode == kLoopDryPass) return top;
  if ((flags & kRefTarget) && (g_mode != kLoopValues || is_image_argument(p + 3))) return top;
  return fetch_variable_value(top);
}

ValueCell* take_option(ValueCell* top, uint8_t code, bool extended) {
  const ValueCell& v = *top;
  if (!extended && code != kOptErr && code != kOptAtr && code != kOptFnErr) g_io_options_set = 1;
  // DEV= is given for its statement alone (its text stays), so the reset
  // after that statement takes its set flag back.
  if (extended && code != kOptSep && code != kOptErc && code != kOptFnErc) g_io_options_set = 1;
  if (!extended) {
    switch (code) {
      case kOptBlk:
        if (integer_in(v, 0, 0x800000)) g_opt_blk = v.int_value(); else hold(kErrRange);
        return drop(top);
      case kOptBnk:
        hold(1);
        return drop(top);
      case kOptDom: g_opt_dom = v.int_value(); return drop(top);
      case kOptEnd: g_opt_end = v.int_value(); return drop(top);
      case kOptErr: g_opt_err = v.int_value(); return drop(top);
      case kOptFnErr: g_opt_fn_err = v.int_value(); return drop(top);
      case kOptTbl: g_opt_tbl = v.int_value(); return drop(top);
      case kOptInd: g_opt_ind = 1; return top;
      case kOptKey: g_opt_key = 1; return top;
      case kOptAtr: g_opt_atr = 1; return top;
      case kOptIsz:
      case kOptSiz:
        if (integer_in(v, 0, 65000)) g_opt_siz = static_cast<uint16_t>(v.int_value()); else hold(kErrRange);
        return drop(top);
      case kOptTim:
        if (integer_in(v, 0, 32767)) {
          g_opt_tim = static_cast<uint16_t>(v.int_value());
          g_opt_tim_set = 1;
          if (g_opt_tim == 0 && (g_stmt_code == 0x59 || g_stmt_code == 0x5F)) g_opt_tim_set = 0;
        } else {
          hold(kErrRange);
        }
        return drop(top);
      case kOptLen:
        if (integer_in(v, 0, 32767)) g_opt_len = static_cast<uint16_t>(v.int_value()); else hold(kErrRange);
        return drop(top);
      case kOptPwd: {
        if (!v.is_string() || (v.str_length() != 0 && (v.str_length() < 4 || v.str_length() > 8))) {
          hold(kErrStringSize);
        } else {
          std::memset(g_opt_pwd, 0, sizeof g_opt_pwd);
          std::memcpy(g_opt_pwd, cell_string(v), v.str_length());
          g_opt_pwd_set = 1;
        }
        return drop(top);
      }
      default:
        return drop(top);
    }
  }
  switch (code) {
    case kOptSrt:
      if (!v.is_string() || v.str_length() < 1 || v.str_length() > 20) {
        hold(kErrRange);
      } else {
        std::memset(g_opt_srt, 0, sizeof g_opt_srt);
        std::memcpy(g_opt_srt, cell_string(v), v.str_length());
        g_opt_srt_set = 1;
      }
      return drop(top);
    case kOptOpt:
      if (v.is_string() && v.str_length() == 0) return drop(top);
      if (take_text(v, 512, g_opt_opt, &g_opt_opt_len)) g_opt_opt_set = 1;
      return drop(top);
    case kOptEdt:
      if (!v.is_string() || v.str_length() > 5) hold(kErrRange); else g_opt_edt_set = 1;
      return top;
    case kOptSep:
      if (!v.is_string() || v.str_length() > 1) hold(kErrStringSize);
      else g_sep_char = v.str_length() ? cell_string(v)[0] : 0;
      return drop(top);
    case kOptDev:
      if (take_text(v, 166, g_opt_dev, &g_opt_dev_len)) g_opt_dev_set = 1;
      return top;
    case kOptErc:
    case kOptFnErc:
      if (!integer_in(v, 0, 0x7FFFFFFF)) {
        hold(kErrRange);
      } else if (code == kOptErc) {
        g_opt_erc = v.int_value();
      } else {
        g_opt_fn_erc = v.int_value();
      }
      return drop(top);
    default:
      return drop(top);
  }
}

namespace {

// One coordinate of "@(": 0..limit, or one of the letters B L R T.
bool cursor_coordinate(const ValueCell& c, int32_t limit, bool letters, int32_t* out) {
  if (c.kind() == kCellInteger && c.int_value() >= 0 && c.int_value() <= limit) {
    *out = c.int_value();
    return true;
  }
  if (letters && c.is_string() && c.str_length() == 1) {
    switch (cell_string(c)[0]) {
      case 'B': *out = -4; return true;
      case 'L': *out = -1; return true;
      case 'R': *out = -2; return true;
      case 'T': *out = -3; return true;
      default: break;
    }
  }
  return false;
}

uint32_t put_coordinate(uint8_t* out, int32_t v) {
  if (v < 0) {
    out[0] = 0xFF;
    out[1] = 0x80;
    out[2] = static_cast<uint8_t>(-v);
    return 3;
  }
  if (v <= 254) {
    out[0] = static_cast<uint8_t>(v);
    return 1;
  }
  out[0] = 0xFF;
  out[1] = static_cast<uint8_t>(v >> 8);
  out[2] = static_cast<uint8_t>(v);
  return 3;
}

}  // namespace

ValueCell* cursor_mnemonic(ValueCell* top, bool two) {
  int32_t x = 0, y = 0;
  ValueCell* first = two ? top + 1 : top;
  const bool ok = two ? cursor_coordinate(*first, 1000, true, &x) && cursor_coordinate(*top, 1000, false, &y)
                      : cursor_coordinate(*top, 65000, true, &x);
  if (!ok) {
    raise_error(kErrRange);
    return first;
  }
  uint8_t text[8];
  uint32_t n = 0;
  text[n++] = 27;
  text[n++] = two ? 2 : 1;
  n += put_coordinate(text + n, x);
  if (two) n += put_coordinate(text + n, y);
  if (first->is_string()) g_string_top = cell_string(*first);
  g_eval_top = first + 1;
  ValueCell* cell = push_string(text, n);
  return cell;
}
