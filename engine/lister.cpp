// The statement lister's entry: the record check of a compiled line, the
// main loop over its codes, and the result written back into the string
// area. LST( is the lister seen from a program.
#include "engine/lister.h"

#include <cstdio>
#include <cstring>

#include "engine/big_endian.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/lister_state.h"
#include "engine/value_stack.h"
#include "startup/prm_options.h"

uint8_t g_list_one_statement = 0;

namespace {


// Walks a name table's entries; every entry must lie inside the table and
// the table must end with its zero byte.
void index_table(ListerNameTable& t) {
  t.entries.clear();
  uint32_t at = 0;
  for (;;) {
    if (at >= t.length) lister_fault();
    uint8_t n = t.base[at];
    if (n == 0) {
      if (at != t.length - 1) lister_fault();
      return;
    }
    if (t.length - at - 1 < static_cast<uint32_t>(n) + 1) lister_fault();
    t.entries.push_back(at);
    at += 1u + n;
  }
}

// The record from its end: four table lengths, then the code length, which
// must put the code at the first byte.
void check_record(ListerState& s, const uint8_t* rec, uint32_t n) {
  if (n < 15) lister_fault();
  uint32_t end = n;
  for (int t = 3; t >= 0; --t) {
    if (end < 2) lister_fault();
    uint32_t len = load_be16(rec + end - 2);
    end -= 2;
    if (len == 0 || len > end) lister_fault();
    s.names[t].base = rec + end - len;
    s.names[t].length = len;
    index_table(s.names[t]);
    end -= len;
  }
  if (end < 2) lister_fault();
  uint32_t code_len = load_be16(rec + end - 2);
  end -= 2;
  if (code_len != end || code_len < 3 || rec[code_len - 1] != kCodeLineEnd) lister_fault();
  s.code = rec;
  s.code_end = code_len;
}

bool possible_first_code(ListerState& s) {
  uint8_t b = s.code[2];
  if (b <= kCodeLastStatement || b == kCodeFastNext || b == kCodeLineEnd) return true;
  if (b == kCodeExtendedStmt)
    return s.code_end > 3 && s.code[3] >= 0x50 && s.code[3] <= kLastStatementCode;
  return false;
}

void run_listing(ListerState& s) {
  uint16_t line_number = load_be16(s.code);
  if (line_number != 65535) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%05u", line_number);
    s.line = buf;
  }
  if (!possible_first_code(s)) lister_fault();
  s.pos = 2;
  while (!s.ended) {
    lister_close_due_logic(s);
    if (s.pos >= s.code_end) lister_fault();
    uint8_t b = s.code[s.pos];
    if (b == kCodeLineEnd) {
      lister_end_statement(s);
      break;
    }
    if (s.expect_statement) {
      if (!list_statement_start(s)) lister_fault();
      continue;
    }
    if (b == kOptIol && list_statement_code(s)) continue;
    if (list_expression_code(s)) continue;
    if (list_statement_code(s)) continue;
    lister_fault();
  }
  if (line_number == 65535 && !s.line.empty() && s.line[0] == ' ') s.line.erase(0, 1);
}

// Error record: error code, position, the line number's digits, the blank
// and the text as typed, then the code length and the four name tables.
// The tables are those of the program the line is stored in; the listing is
// the text alone.
void list_error_record(ValueCell* cell, uint8_t* rec, uint32_t n) {
  uint32_t end = n;
  for (int t = 0; t < 4; ++t) {
    if (end < 2) lister_fault();
    const uint32_t len = load_be16(rec + end - 2);
    if (len > end - 2) lister_fault();
    end -= 2 + len;
  }
  if (end < 2) lister_fault();
  const uint32_t code_len = load_be16(rec + end - 2);
  if (code_len != end - 2 || code_len < 7) lister_fault();
  char digits[8];
  std::snprintf(digits, sizeof digits, "%05u", load_be16(rec));
  rec[0] = rec[3];
  rec[1] = rec[4];
  rec[2] = rec[5];
  for (int i = 0; i < 4; ++i) rec[3 + i] = static_cast<uint8_t>(digits[i]);
  cell->set_str_length(static_cast<uint16_t>(code_len));
}

// Puts header and text where the record was (when it is the last string)
// or at the string top.
void store_result(ValueCell* cell, const std::string& text) {
  uint32_t total = 3 + static_cast<uint32_t>(text.size());
  uint8_t* rec = cell_string(*cell);
  uint8_t* dest = (rec + cell->str_length() == g_string_top) ? rec : g_string_top;
  if (total > 65535 || static_cast<uint32_t>(g_string_end - dest) < total) throw ListerFault{33};
  std::memset(dest, 0, 3);
  std::memmove(dest + 3, text.data(), text.size());
  cell->set_str_offset(partition_offset(dest));
  cell->set_str_length(static_cast<uint16_t>(total));
  g_string_top = dest + total;
}

ListerState& lister_state() {
  static ListerState state;
  return state;
}

void reset_state(ListerState& s) {
  s.code = nullptr;
  s.code_end = s.pos = 0;
  s.line.clear();
  s.stmt = kNoStatement;
  s.stmt_base = 0;
  s.expect_statement = true;
  s.clause_open = s.head_done = s.stl_pending = s.ended = false;
  s.validation_base = SIZE_MAX;
  s.list_base = SIZE_MAX;
  s.pieces.clear();
  s.logic.clear();
  s.groups.clear();
  s.colons.clear();
  s.fn_frames.clear();
  s.ifs.clear();
}

}  // namespace

std::string lister_name(ListerState& s, int table, uint32_t number) {
  const ListerNameTable& t = s.names[table];
  if (number == 0 || number > t.entries.size()) lister_fault();
  uint32_t at = t.entries[number - 1];
  return std::string(reinterpret_cast<const char*>(t.base + at + 1), t.base[at]);
}

ValueCell* list_compiled_line(ValueCell* cell) {
  if (!cell->is_string()) {
    raise_error(236);
    return cell;
  }
  ListerState& s = lister_state();
  reset_state(s);
  uint8_t* rec = cell_string(*cell);
  uint32_t n = cell->str_length();
  try {
    if (n >= 3 && rec[2] == kCodeErrorLine) {
      list_error_record(cell, rec, n);
      return cell;
    }
    check_record(s, rec, n);
    run_listing(s);
    store_result(cell, s.line);
  } catch (const ListerFault& f) {
    raise_error(f.number);
    // Deferred: the text listed so far stands as the result, when it fits.
    if (f.number != 33) {
      try {
        store_result(cell, s.line);
      } catch (const ListerFault&) {
      }
    }
  }
  return cell;
}

ValueCell* fn_lst(ValueCell* top) {
  // A result must lie where its operand lay, ending at the string top when
  // the operand did: the operators of a larger expression (a "+" joining
  // it to the strings before and after) take it from there.
  const bool last = top->is_string() && cell_string(*top) + top->str_length() == g_string_top;
  list_compiled_line(top);
  if (top->is_string() && top->str_length() >= 3) {
    uint8_t* text = cell_string(*top);
    const uint16_t n = static_cast<uint16_t>(top->str_length() - 3);
    std::memmove(text, text + 3, n);
    top->set_str_length(n);
    if (last || text + n + 3 == g_string_top) g_string_top = text + n;
  }
  return top;
}

bool lister_list_paren() { return g_prm_switches[kPrmListparen] != 0; }
