// LET FMD and LET FMT: a value stored into a data name named at run time.
#include "statements/stmt_let_fmd.h"

#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/value_stack.h"
#include "formats/data_names.h"
#include "formats/format_services.h"
#include "functions/format_functions.h"

namespace {

ValueCell* let_data_name(ValueCell* top, bool fmt) {
  struct Reset {
    ~Reset() {
      g_view_percent = g_view_ampersand = 0;
      g_format_state = kFormatStateNone;
    }
  } reset;
  const ValueCell value = top[0];
  const ValueCell& occ = top[1];
  const ValueCell& fld = top[2];
  ValueCell* result = top + 3;
  // Negative numbers would wrap to another field or occurrence.
  if (occ.kind() != kCellInteger || occ.int_value() > 32767 || occ.int_value() < 0) throw_error(kErrRange);
  if (fld.kind() != kCellInteger || fld.int_value() > 255 || fld.int_value() < 0) throw_error(kErrRange);
  const uint32_t occurrence = static_cast<uint32_t>(occ.int_value()) & 0xFFFF;
  const NamedField nf = resolve_named_field(top[3], static_cast<uint32_t>(fld.int_value()) & 0xFF, fmt);
  if (occurrence != 0 && nf.field == 0) throw_error(kErrParameter);
  g_eval_top = top;
  // LET FMT takes a value as FMT( shows it: dates in the installation's order.
  if (fmt) g_format_state = kFormatStateRecord;
  push_format_reference(g_eval_top, nf.format, nf.field, occurrence);
  push_cell(value);
  store_data_name_value(g_eval_top);
  g_eval_top = result;
  return result;
}

}  // namespace

ValueCell* stmt_let_fmd(ValueCell* top) { return let_data_name(top, false); }
ValueCell* stmt_let_fmt(ValueCell* top) { return let_data_name(top, true); }
