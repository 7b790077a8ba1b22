// Input records: the record a read request left in the I/O buffer is spread
// over the items of the list (variables, array elements, whole arrays, skip
// items, IOL= lists), with INPUT's verification lists.
#include <cstring>

#include "channels/channel_layer.h"
#include "engine/compare.h"
#include "engine/decimal.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/plain_statement.h"
#include "engine/value_stack.h"
#include "engine/variable_heap.h"
#include "engine/variables.h"
#include "formats/data_names.h"
#include "formats/format_io.h"
#include "functions/conversion_functions.h"
#include "statements/statement_table.h"
#include "statements/stmt_arrays.h"
#include "statements/stmt_io.h"

namespace {


// Pushes the current field as a string; null when the string area is full.
ValueCell* push_field() {
  ValueCell* before = g_eval_top;
  ValueCell* top = push_string(g_io_cursor.field_start, g_io_cursor.field_length);
  return top == before ? nullptr : top;
}

// NUM( of the string on top, in place; 0, or 20 for text that is no number.
int32_t field_to_number(ValueCell* top) {
  DeferredErrors deferred;
  fn_num(top);
  return deferred.stored() == DeferredErrors::kNone ? 0 : kErrSyntax;
}

bool at_list_end(const uint8_t* p) {
  return p[-1] == kIoStatementEnd || p[-1] == kIoLineEnd || p[-1] == kIoFiller ||
         (p[-1] == kIoItem && io_end_follows(p));
}

// Moves the code pointer behind the end code that closes the list here.
void step_to_list_end() {
  if (g_code_ptr[-1] == kIoItem || g_code_ptr[-1] == kIoFiller) {
    while (*g_code_ptr == kIoFiller) ++g_code_ptr;
    ++g_code_ptr;
  }
}

bool is_format_target(const ValueCell* top) {
  return top->kind() == kCellFormatRef || top->kind() == kCellDataNameRef;
}

// Stores the value pushed above the reference at top; the stack is back at
// `base` afterwards. A numeric variable takes NUM( of a text (20 when it is
// none), a string variable the text of a number. The value stored is left
// in *stored for the verification.
int32_t store_value(ValueCell* top, ValueCell* base, ValueCell* value, ValueCell* stored) {
  if (top->kind() == kCellDataNameRef || top->kind() == kCellFormatRef) {
    *stored = *value;
    store_data_name_value(value);
    g_eval_top = base;
    return 0;
  }
  if (top->kind() != kCellVarRef) return kErrSyntax;
  const bool is_string = (top->ref_flags() & kRefString) != 0;
  if (!is_string && value->is_string())
    if (const int32_t err = field_to_number(value)) return err;
  if (is_string && !value->is_string()) value = fn_str(value);
  *stored = *value;
  {
    DeferredErrors deferred;
    stmt_let(value);
    if (deferred.stored() != DeferredErrors::kNone) {
      g_eval_top = base;
      return deferred.stored();
    }
  }
  g_eval_top = base;
  return 0;
}

// Stores the field into the reference on top (with its subscript cells);
// the stack is back at `base` afterwards.
int32_t store_field(ValueCell* top, ValueCell* base, ValueCell* stored) {
  if (is_format_target(top)) {
    store_format_item(top, g_io_cursor.field_start, g_io_cursor.field_length);
    g_eval_top = base;
    stored->b[0] = kCellString;  // the verification takes the field again
    return 0;
  }
  if (top->kind() != kCellVarRef) return kErrSyntax;
  g_eval_top = top;
  // A plain string variable takes the field straight from the record: the
  // same store as LET's, without the field's copy in the string area (which
  // must still have room for it, as the copy would need).
  const uint16_t flags = top->ref_flags();
  const uint32_t n = g_io_cursor.field_length;
  if ((flags & (kRefString | kRefSubscriptMask | kRefSubstringMask)) == kRefString && n <= kMaxStringLength &&
      n <= string_area_free() && g_eval_top > g_eval_limit) {
    stored->b[0] = kCellString;  // the verification takes the field again
    DeferredErrors deferred;
    assign_string(top->var_number(), g_io_cursor.field_start, n);
    g_plain_statement = 0;
    g_eval_top = base;
    return deferred.stored() == DeferredErrors::kNone ? 0 : deferred.stored();
  }
  ValueCell* value = push_field();
  if (value == nullptr) return kErrMemory;
  return store_value(top, base, value, stored);
}

// A linked channel: the reference at top takes the next data name of the
// link format, or, when it is a whole format, the link format's image.
int32_t store_link_field(ValueCell* top, ValueCell* base, uint32_t* link_field, ValueCell* stored) {
  g_eval_top = top;
  if (top->kind() == kCellFormatRef) {
    io_link_store_format();
    g_eval_top = base;
    stored->b[0] = kCellMarker;
    return 0;
  }
  ValueCell* value = io_link_push_field((*link_field)++);
  if (value == nullptr) {
    g_eval_top = base;
    return kErrEndOfRecord;
  }
  return store_value(top, base, value, stored);
}

int32_t read_array(uint32_t* link_field) {
  uint8_t* array = nullptr;
  uint32_t last = 0;
  if (const int32_t err = lookup_array_operand(&array, &last)) return err;
  const uint8_t* p = g_code_ptr;
  if (*p == kCodeIntVar || *p == kCodeIntArray) ++p;
  const uint16_t number = program_binding(static_cast<uint16_t>(load_be16(p + 1) & kVarRefNumberMask));
  const bool strings = block_kind(array) == kBlockStrArray;
  const uint32_t dims = block_u32(array, kArrDims);
  if (dims < 1 || dims > 3) return kErrSubscript;
  ValueCell* base = g_eval_top;
  // A foreign text table's text is all of it: the array grows by one
  // element for each line past its end rather than lose the rest.
  const bool grows = link_field == nullptr && g_cur_channel.open_text && is_foreign_text_table();
  for (uint32_t i = 0; i <= last || grows; ++i) {
    if (link_field != nullptr) {
      // Each element takes the next data name of the link format.
      ValueCell* value = io_link_push_field((*link_field)++);
      if (value == nullptr) return kErrEndOfRecord;
      DeferredErrors deferred;
      if (strings) {
        if (!value->is_string()) value = fn_str(value);
        assign_string_element(number, i, cell_string(*value), value->str_length());
      } else {
        const int32_t err = value->is_string() ? field_to_number(value) : 0;
        if (err == 0) assign_numeric_element(number, i, *value);
        g_eval_top = base;
        if (err != 0) return err;
      }
      g_eval_top = base;
      if (deferred.stored() != DeferredErrors::kNone) return deferred.stored();
      continue;
    }
    if (const int32_t err = io_next_input_field()) {
      // A text channel's lines fill the array from its first element; a
      // text shorter than the array leaves the later elements as they were.
      if (err == kErrEndOfRecord && g_cur_channel.open_text) break;
      return err;
    }
    if (i > last) {
      g_eval_top = base;
      if (const int32_t err = append_array_element(number)) return err;
    }
    DeferredErrors deferred;
    if (strings) {
      assign_string_element(number, i, g_io_cursor.field_start, g_io_cursor.field_length);
    } else {
      ValueCell* value = push_field();
      if (value == nullptr) return kErrMemory;
      const int32_t err = field_to_number(value);
      g_eval_top = base;
      if (err != 0) return err;
      assign_numeric_element(number, i, *value);
    }
    if (deferred.stored() != DeferredErrors::kNone) return deferred.stored();
  }
  g_eval_top = base;
  return 0;
}

// INPUT gives every item a line of its own: after one item the walk reads
// the next line, unless the list (or its IOLIST levels) ends here.
int32_t input_item_done() {
  for (;;) {
    if (!at_list_end(g_code_ptr)) {
      g_io_more_input = 1;
      return 0;
    }
    step_to_list_end();
    if (!io_leave_iolist()) return 0;
  }
}

}  // namespace

int32_t io_verify_input(ValueCell* v) {
  ValueCell* base = v + 1;
  uint8_t* string_mark = v->is_string() ? cell_string(*v) : g_string_top;
  g_eval_top = v;
  ValueCell* top = run_main_loop(kLoopValues);
  const uint32_t count = static_cast<uint32_t>(v - top);
  int32_t result = kErrVerification;
  int32_t branch = 0;
  if (v->is_string()) {
    for (uint32_t i = 0; i + 2 <= count; i += 2) {
      const ValueCell& first = v[-1 - static_cast<int32_t>(i)];
      const ValueCell& second = v[-2 - static_cast<int32_t>(i)];
      if (first.is_string()) {
        if (first.str_length() == v->str_length() &&
            std::memcmp(cell_string(first), cell_string(*v), v->str_length()) == 0) {
          branch = second.kind() == kCellInteger ? second.int_value() : 0;
          result = 0;
          break;
        }
      } else {
        const int32_t n = v->str_length();
        const bool numbers = first.kind() == kCellInteger && second.kind() == kCellInteger;
        if (numbers && n >= first.int_value() && n <= second.int_value()) result = 0;
        break;
      }
    }
  } else if (count >= 1 && v->is_numeric() && v[-1].is_numeric()) {
    ValueCell pair[2] = {v[-1], *v};  // the bound on top of the value
    const bool magnitude = value_sign(&pair[0]) < 0;
    if (magnitude) {
      abs_number_in_place(&pair[0]);
      abs_number_in_place(&pair[1]);
    }
    const bool negative = !magnitude && value_sign(&pair[1]) < 0;
    if (!negative && compare_values(&pair[0]) <= 0) result = 0;
  }
  g_eval_top = base;
  g_string_top = string_mark;
  if (result == 0 && branch != 0) {
    // The answer names the line that follows; it must exist as given.
    int32_t line = branch;
    if (line < 0) {
      const uint8_t* labelled = label_line(static_cast<uint16_t>(-line));
      line = labelled != nullptr ? stored_line_number(labelled) : 0;
    }
    const uint8_t* found = line > 0 && line <= 65535 ? find_program_line(static_cast<uint16_t>(line)) : nullptr;
    if (found == nullptr || is_program_end(found) || stored_line_number(found) != line) {
      result = kErrLineNumber;
    } else {
      request_branch(line);
    }
  }
  if (result != 0) g_io_status |= kStatusFailed;
  return result;
}

namespace {

// The fields an item passed over leaves to the items after it: one, or
// one per element of a whole array.
int32_t pass_item_fields(uint32_t count, uint32_t* link_field) {
  if (link_field != nullptr) {
    *link_field += count;
    return 0;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t err = io_next_input_field();
    if (err == 1) return 0;
    if (err != 0) return err;
  }
  return 0;
}

}  // namespace

int32_t io_read_items(bool pass_current_item) {
  if (io_device_class() == kClassTerminal && g_escape_pending == 1) return kIoInterrupted;
  g_io_cursor.position = io_record_bytes();
  g_io_cursor.remaining = io_record_length();
  if (const int32_t err = io_translate(g_io_cursor.position, io_record_length())) return err;
  g_io_cursor.field_start = g_io_cursor.position;
  g_io_cursor.field_length = 0;
  g_io_more_input = 0;
  ValueCell* base = g_eval_top;
  // A linked channel spreads the record over its link format; the items
  // take that format's data names in order.
  const bool link = g_io_item_mode != kIoModeRecord && io_channel_uses_link();
  uint32_t link_field = 1;
  if (link) {
    io_link_take_record(g_io_cursor.position, static_cast<uint32_t>(g_io_cursor.remaining));
    g_eval_top = base;
    g_io_cursor.remaining = -1;
  }
  for (;;) {
    const uint8_t c = g_code_ptr[-1];
    if (c == kIoItem || c == kIoIolItem) {
      if (c == kIoItem && io_end_follows(g_code_ptr)) {
        step_to_list_end();
        continue;
      }
      const uint8_t* p = g_code_ptr;
      if (*p == kCodeIntVar || *p == kCodeIntArray) ++p;
      if (c == kIoItem && io_is_whole_array(p)) {
        if (pass_current_item) {
          pass_current_item = false;
          uint8_t* array = nullptr;
          uint32_t last = 0;
          if (const int32_t err = lookup_array_operand(&array, &last)) return err;
          if (const int32_t err = pass_item_fields(last + 1, link ? &link_field : nullptr)) return err;
        } else if (const int32_t err = read_array(link ? &link_field : nullptr)) {
          return err;
        }
        g_code_ptr = p + 3;
        while (*g_code_ptr == kIoFiller) ++g_code_ptr;
        ++g_code_ptr;
      } else {
        g_eval_top = base;
        ValueCell* top = nullptr;
        {
          struct ItemRefs {
            ItemRefs() { g_format_item_refs = 1; }
            ~ItemRefs() { g_format_item_refs = 0; }
          } refs;
          top = run_main_loop(kLoopOperands);
        }
        if (top >= base) {
          g_eval_top = base;
          return kErrSyntax;
        }
        if (c == kIoIolItem) {
          const ValueCell reference = *top;
          g_eval_top = base;
          if (const int32_t err = io_enter_iolist(reference)) {
            g_io_status |= kStatusFailed;
            return err;
          }
          continue;
        }
        ValueCell stored{};
        if (c == kIoItem && pass_current_item) {
          // The item keeps its value; the next one takes the next field.
          pass_current_item = false;
          stored.b[0] = kCellMarker;  // nothing to verify
          const bool whole_format = top->kind() == kCellFormatRef;
          g_eval_top = base;
          // A whole format passes the rest of the record (a link's record
          // is all the link format's).
          int32_t err = 0;
          if (!whole_format) err = pass_item_fields(1, link ? &link_field : nullptr);
          else if (!link) err = io_next_input_field(true);
          if (err > 1) return err;
        } else if (link) {
          if (const int32_t err = store_link_field(top, base, &link_field, &stored)) return err;
        } else {
          // A whole format takes the rest of the record.
          if (const int32_t err = io_next_input_field(top->kind() == kCellFormatRef)) {
            g_eval_top = base;
            return err;
          }
          if (const int32_t err = store_field(top, base, &stored)) return err;
        }
        if (g_code_ptr[-1] == kIoVerifyList && stored.kind() != kCellMarker) {
          ValueCell* again = stored.is_string() && !link ? push_field() : push_cell(stored);
          if (again == nullptr || again == base) return kErrMemory;
          if (const int32_t err = io_verify_input(again)) return err;
          if (g_code_ptr == nullptr) return 0;  // the answer chose a line
        }
      }
      if (g_io_item_mode == kIoModeInput) return input_item_done();
      continue;
    }
    switch (c) {
      case kIoSkipItem: {
        pass_current_item = false;  // it receives nothing anyway
        const int32_t err = link ? (++link_field, 0) : io_next_input_field();
        if (err > 1) return err;
        ++g_code_ptr;
        if (g_io_item_mode == kIoModeInput) return input_item_done();
        continue;
      }
      case kIoFiller:
      case kIoStatementEnd:
      case kIoLineEnd:
        if (io_leave_iolist()) continue;
        return 0;
      case kIoOutputItem:
        if (g_io_item_mode != kIoModeInput) return kErrAccess;
        g_io_more_input = 1;
        return 0;
      default:
        return kErrAccess;
    }
  }
}
