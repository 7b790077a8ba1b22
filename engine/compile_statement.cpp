/*
 * Turns the prepared text in a string cell into a record that takes its place in the same cell.
 * Code grows upward from the string top while the name tables sit at the far end of that region,
 * and the parse stack borrows the free space above the value stack. Tokens are read and parsed in
 * turn until the end, then a compiled line or an error record overwrites the text. All state lives
 * in one static context, so one compilation must finish before the next begins.
 */
#include "engine/compile_statement.h"

#include <cstring>

#include "engine/compiled_line.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/lexer.h"
#include "engine/parser.h"
#include "engine/semantic_actions.h"
#include "engine/value_stack.h"

namespace {

CompilerContext g_compiler;  // one compilation at a time

// Reads the five digits after the three zero bytes; a non-digit or a value above 65535, such as
// 70000, gives 0.
uint16_t prepared_line_number(const uint8_t* text, uint32_t length) {
  uint32_t v = 0;
  for (uint32_t i = 3; i < 8 && i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    v = v * 10 + (text[i] - '0');
  }
  return v > 65535 ? 0 : static_cast<uint16_t>(v);
}

bool run_parse(CompilerContext* ctx) {
  for (;;) {
    int r = read_next_token(ctx);
    if (r == 1) return finish_parse(ctx) == 1 && ctx->error == 0;
    if (r == 2) {
      if (ctx->error == 0) ctx->error = 20;
      return false;
    }
    int p = parse_tokens(ctx);
    if (p == 0 || ctx->error != 0) {
      if (ctx->error == 0) ctx->error = 20;
      return false;
    }
  }
}

}  // namespace

ValueCell* compile_statement(ValueCell* top) {
  CompilerContext* ctx = &g_compiler;
  // The zeroed token_start later tells the error record that no token was scanned.
  std::memset(ctx, 0, sizeof *ctx);
  uint8_t* text = cell_string(*top);
  uint32_t length = top->str_length();
  ctx->text_begin = text;
  ctx->text_end = text + length;
  ctx->pos = length >= 3 ? text + 3 : text + length;
  ctx->code_base = g_string_top;
  ctx->code_ptr = g_string_top;
  ctx->operand_index = kOperandStackSize;
  ctx->open_top = -1;
  ctx->jump_index = -1;
  ctx->line_number = prepared_line_number(text, length);
  place_name_tables(ctx, g_string_end);
  ctx->parse_base = reinterpret_cast<uint8_t*>(g_eval_top);
  ctx->parse_sp = ctx->parse_base;
  ctx->parse_limit = reinterpret_cast<uint8_t*>(g_eval_limit);

  bool ok = false;
  // The tables start 128 bytes below the end and 128 more are demanded here, so 256 free bytes or
  // fewer give error 33.
  if (length < 3 || ctx->code_ptr + kNameTableHeadroom >= ctx->tables[kNamesFunctions]) {
    ctx->error = length < 3 ? 20 : 33;
  } else if (!parse_stack_push(ctx, grammar_start_symbol())) {
    ctx->error = 33;
  } else {
    ok = run_parse(ctx);
    if (ok && !ensure_code_space(ctx, 1)) ok = false;
  }
  if (ok) {
    *ctx->code_ptr++ = kCodeLineEnd;
    emit_compiled_line(ctx, top);
  } else {
    emit_compile_error_record(ctx, top);
  }
  return top;
}

std::vector<uint8_t> prepare_statement_text(uint16_t line_number, const std::string& text) {
  std::vector<uint8_t> out = {0, 0, 0};
  char digits[6];
  uint32_t v = line_number;
  for (int i = 4; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.insert(out.end(), digits, digits + 5);
  out.push_back(' ');
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

std::vector<uint8_t> compile_line_text(uint16_t line_number, const std::string& text) {
  std::vector<uint8_t> prepared = prepare_statement_text(line_number, text);
  ValueCell* saved_top = g_eval_top;
  uint8_t* saved_strings = g_string_top;
  ValueCell* cell = push_string(prepared.data(), static_cast<uint32_t>(prepared.size()));
  compile_statement(cell);
  // The record is copied out before the tops are put back, after which its space counts as free.
  std::vector<uint8_t> result(cell_string(*cell), cell_string(*cell) + cell->str_length());
  g_eval_top = saved_top;
  g_string_top = saved_strings;
  return result;
}
