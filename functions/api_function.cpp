// API(library$, procedure$, value ...): calls a procedure of a shared
// library with up to 20 machine words and gives its result, as a signed
// 32-bit integer where a number is expected (0x8D 0xE3) or as the text its
// result points at (0x8D 0xE2).
//
// What the procedure gets: an integer's value; for a string, the address of
// a NUL-terminated copy (0 when empty); for a bare variable (passed as a
// reference), the address of a copy of its 8-byte value cell or of a
// NUL-terminated copy of its string. The copies go back into the variables
// after the call: a string as far as its own length, a value cell only
// while it still is a well-formed number (else 26, the variable unchanged).
#include <cstring>
#include <string>
#include <vector>

#include "channels/os_file.h"
#include "engine/decimal.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "engine/variables.h"
#include "functions/string_result.h"
#include "functions/system_functions.h"
#include "startup/library_calls.h"

namespace {

constexpr uint32_t kNameRoom = 255;

// A copy that the procedure may read and change, and where it goes back.
struct ArgumentCopy {
  std::vector<uint8_t> bytes;  // a string's bytes and NUL, or a value cell
  bool is_variable = false;
  bool is_string = false;
  ValueCell ref{};
  uint32_t length = 0;  // the string variable's length before the call
};

bool well_formed_number(const ValueCell& c) {
  if (c.kind() == kCellInteger || c.kind() == kCellHundredths) return true;
  if (c.kind() != kCellDecimal) return false;
  const int64_t m = c.mantissa();
  return m >= -kMaxMantissa && m <= kMaxMantissa;
}

// The variable's current value, read through a copy of its reference.
bool read_variable(const ValueCell& ref, ArgumentCopy* copy) {
  uint8_t* strings = g_string_top;
  ValueCell* saved_top = g_eval_top;
  ValueCell* value = push_cell(ref);
  if (value == saved_top) return false;
  value = fetch_variable_value(value);
  if (value->is_string()) {
    copy->is_string = true;
    copy->length = value->str_length();
    copy->bytes.assign(cell_string(*value), cell_string(*value) + copy->length);
    copy->bytes.push_back(0);
  } else {
    copy->bytes.assign(value->b, value->b + sizeof value->b);
  }
  g_eval_top = saved_top;
  g_string_top = strings;
  return true;
}

// The word for one argument; false for a kind no word stands for.
bool argument_word(const ValueCell& c, ArgumentCopy* copy, intptr_t* word) {
  if (c.kind() == kCellInteger) {
    *word = c.int_value();
    return true;
  }
  if (c.is_string()) {
    if (c.str_length() == 0) {
      *word = 0;
      return true;
    }
    copy->is_string = true;
    copy->bytes.assign(cell_string(c), cell_string(c) + c.str_length());
    copy->bytes.push_back(0);
    *word = reinterpret_cast<intptr_t>(copy->bytes.data());
    return true;
  }
  if (c.kind() != kCellVarRef || (c.ref_flags() & (kRefSubscriptMask | kRefSubstringMask)) != 0) return false;
  copy->is_variable = true;
  copy->ref = c;
  if (!read_variable(c, copy)) return false;
  *word = copy->is_string && copy->length == 0 ? 0 : reinterpret_cast<intptr_t>(copy->bytes.data());
  return true;
}

// A name cell as a NUL-terminated text of at most 255 characters.
bool name_text(const ValueCell& c, std::string* out) {
  if (!c.is_string() || c.str_length() > kNameRoom) return false;
  out->assign(reinterpret_cast<const char*>(cell_string(c)), c.str_length());
  return out->find('\0') == std::string::npos;
}

// The copies go back into their variables.
void store_back(const std::vector<ArgumentCopy>& copies) {
  int32_t error = 0;
  for (const ArgumentCopy& a : copies) {
    if (!a.is_variable) continue;
    const uint16_t number = a.ref.var_number();
    if (a.is_string) {
      if (a.length != 0) assign_string(number, a.bytes.data(), a.length);
      continue;
    }
    ValueCell cell;
    std::memcpy(cell.b, a.bytes.data(), sizeof cell.b);
    if (!well_formed_number(cell)) {
      error = kErrVariableUsage;
      continue;
    }
    assign_numeric(number, cell);
  }
  if (error != 0) raise_error(error);
}

}  // namespace

ValueCell* fn_api(ValueCell* top) {
  const bool text_form = g_code_ptr[-1] == kXApi;
  const int32_t count = top->int_value();
  if (top->kind() != kCellInteger || count < 2) {
    raise_error(kErrParameter);
    return leave_integer(top, g_string_top, 0);
  }
  ValueCell* first = top + count;
  uint8_t* base = consumed_strings_base(top + 1, count);
  auto leave = [&](intptr_t result, const std::string& text) {
    if (!text_form) return leave_integer(first, base, static_cast<int32_t>(static_cast<uint32_t>(result)));
    if (static_cast<size_t>(g_string_end - base) < text.size()) {
      raise_error(kErrMemory);
      return leave_string(first, base, 0);
    }
    std::memmove(base, text.data(), text.size());
    return leave_string(first, base, static_cast<uint32_t>(text.size()));
  };
  const int values = count - 2;
  if (values > kMaxLibraryWords) {
    raise_error(kErrMismatch);
    return leave(0, "");
  }
  std::string library, procedure;
  if (!name_text(first[0], &library) || !name_text(first[-1], &procedure)) {
    raise_error(kErrParameter);
    return leave(0, "");
  }
  std::vector<ArgumentCopy> copies(static_cast<size_t>(values));
  intptr_t words[kMaxLibraryWords] = {};
  for (int i = 0; i < values; ++i) {
    if (!argument_word(first[-2 - i], &copies[static_cast<size_t>(i)], &words[i])) {
      raise_error(kErrParameter);
      return leave(0, "");
    }
  }
  intptr_t result = 0;
  std::string text;
  TextResult text_state = kTextOk;
  std::string* want_text = text_form ? &text : nullptr;
  bool called = call_library_function(library.c_str(), procedure.c_str(), values, words, &result, want_text,
                                      &text_state);
  if (!called && (g_os_error == kOsErrorNoLibrary || g_os_error == kOsErrorNoProcedure ||
                  g_os_error == kOsErrorBadParameter)) {
    called = call_library_function(library.c_str(), (procedure + "A").c_str(), values, words, &result, want_text,
                                   &text_state);
  }
  if (!called) {
    raise_error(kErrUnexpectedOs);
    return leave(0, "");
  }
  store_back(copies);
  if (text_form && text_state != kTextOk) {
    raise_error(text_state == kTextNoEnd ? kErrStringSize : kErrUnexpectedOs);
    return leave(0, "");
  }
  return leave(result, text);
}
