/*
 * Keeps the four name tables of the line being compiled, writes references into them and assembles
 * the final record. The tables lie back to back near the end of the string region; a new name
 * pushes the tables above it up, and when the end is reached the whole block shifts down toward
 * the growing code. place_name_tables must run before a name is interned. At the end one of the
 * two emit routines overwrites the source text and resets the string top.
 */
#include "engine/compiled_line.h"

#include <cstring>
#include <vector>

#include "engine/big_endian.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/semantic_actions.h"
#include "engine/value_stack.h"

namespace {

// Memory order of the tables from low to high addresses.
const int kMemoryOrder[4] = {kNamesFunctions, kNamesLabels, kNamesFormats, kNamesVariables};

uint8_t* tables_low(CompilerContext* ctx) { return ctx->tables[kNamesFunctions]; }
uint8_t* tables_high(CompilerContext* ctx) {
  return ctx->tables[kNamesVariables] + ctx->table_length[kNamesVariables];
}

// Fails with nothing moved when the shifted block would reach the end of the code.
bool move_tables_down(CompilerContext* ctx) {
  uint8_t* low = tables_low(ctx);
  if (low - kNameTableMoveStep <= ctx->code_ptr) return false;
  uint8_t* high = tables_high(ctx);
  std::memmove(low - kNameTableMoveStep, low, static_cast<size_t>(high - low));
  for (auto& t : ctx->tables) t -= kNameTableMoveStep;
  return true;
}

// Searches linearly, so a repeated name returns its first number. After a miss, p rests on the
// table's closing zero, where the new entry goes.
uint16_t intern(CompilerContext* ctx, int table, const uint8_t* name, uint32_t length) {
  if (length == 0 || length > 255) {
    ctx->error = 20;
    return 0;
  }
  uint8_t* t = ctx->tables[table];
  uint16_t number = 1;
  uint8_t* p = t;
  while (*p != 0) {
    if (*p == length && std::memcmp(p + 1, name, length) == 0) return number;
    p += 1 + *p;
    ++number;
  }
  // Tested only after the search, so a line with 255 variables can still reuse them.
  if (table == kNamesVariables && number > kMaxLineVariables) {
    ctx->error = 20;
    return 0;
  }
  uint32_t size = length + 1;
  // One step frees 64 bytes but an entry can take 256, so several moves may be needed, and p must
  // be found again after each.
  while (tables_high(ctx) + size > ctx->partition_end) {
    if (!move_tables_down(ctx)) {
      ctx->error = 33;
      return 0;
    }
    t = ctx->tables[table];
    p = t + ctx->table_length[table] - 1;
  }
  // Make room: the tables above this one move up by the entry's size.
  uint8_t* high = tables_high(ctx);
  // The closing zero moves up too and so still ends the table. Adding A$ takes 3 bytes and
  // lengthens an empty table from 1 to 4.
  std::memmove(p + size, p, static_cast<size_t>(high - p));
  p[0] = static_cast<uint8_t>(length);
  std::memcpy(p + 1, name, length);
  ctx->table_length[table] = static_cast<uint16_t>(ctx->table_length[table] + size);
  bool above = false;
  for (int m : kMemoryOrder) {
    if (above) ctx->tables[m] += size;
    if (m == table) above = true;
  }
  return number;
}

}  // namespace

// Each table starts as a lone zero byte, counted in its length of 1; this leaves 124 bytes for
// names before the first move.
void place_name_tables(CompilerContext* ctx, uint8_t* partition_end) {
  ctx->partition_end = partition_end;
  uint8_t* base = partition_end - kNameTableHeadroom;
  for (int i = 0; i < 4; ++i) {
    ctx->tables[kMemoryOrder[i]] = base + i;
    base[i] = 0;
    ctx->table_length[kMemoryOrder[i]] = 1;
  }
}

uint16_t intern_variable_name(CompilerContext* ctx, const uint8_t* name, uint32_t length) {
  return intern(ctx, kNamesVariables, name, length);
}
uint16_t intern_label_name(CompilerContext* ctx, const uint8_t* name, uint32_t length) {
  if (length > kMaxLabelNameLength) {
    ctx->error = 20;
    return 0;
  }
  return intern(ctx, kNamesLabels, name, length);
}
uint16_t intern_function_name(CompilerContext* ctx, const uint8_t* name, uint32_t length) {
  if (length > kMaxFunctionNameLength) {
    ctx->error = 20;
    return 0;
  }
  return intern(ctx, kNamesFunctions, name, length);
}
uint16_t intern_format_name(CompilerContext* ctx, const uint8_t* name, uint32_t length) {
  return intern(ctx, kNamesFormats, name, length);
}

// Reduces the token to its table spelling: A$( is kept as A$, A( becomes A[, and A$[ stays as it
// is. The length limit ignores these suffixes, so each of the three counts as one character.
int emit_variable_reference(CompilerContext* ctx, uint16_t flags, bool defer) {
  // The name as the tables keep it, taken whole from the source text.
  uint8_t name[300];
  uint32_t n = 0;
  for (const uint8_t* p = ctx->token_start; p < ctx->pos && n < sizeof name; ++p) {
    if (*p == ' ') continue;
    name[n++] = *p;
  }
  if (n == 0) return set_compile_error(ctx, 20);
  uint8_t last = name[n - 1];
  uint32_t stem = n;  // characters that count against the length limit
  if (last == '(' || last == '[') {
    --stem;
    if (stem > 0 && (name[stem - 1] == '$' || name[stem - 1] == '%')) {
      --stem;
      if (name[n - 2] == '$' && last == '(') --n;  // the substring of A$ is A$
    } else if (name[0] == ']') {
      name[n - 1] = '$';  // a global numeric array
    } else {
      name[n - 1] = '[';
    }
  } else if (last == '$' || last == '%') {
    --stem;
  }
  if (stem > kMaxVariableNameLength) return set_compile_error(ctx, 20);
  uint16_t number = intern_variable_name(ctx, name, n);
  if (number == 0) return 3;
  // Bits 8 to 12 of the number share the word with the code and flags; they are zero here, as
  // variable numbers stop at 255.
  uint16_t w = static_cast<uint16_t>((ctx->code << 8) | flags | ((number >> 8) & 0x1F));
  uint8_t ref[3] = {static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w), static_cast<uint8_t>(number)};
  if (defer) {
    if (ctx->operand_index < 3) return set_compile_error(ctx, 35);
    // This stack grows downward, so pushing the last byte first leaves the three in emission order
    // in memory.
    ctx->operand_codes[--ctx->operand_index] = ref[2];
    ctx->operand_codes[--ctx->operand_index] = ref[1];
    ctx->operand_codes[--ctx->operand_index] = ref[0];
    return 0;
  }
  for (uint8_t b : ref) {
    if (emit_code_byte(ctx, b) != 0) return 3;
  }
  return 0;
}

void emit_compiled_line(CompilerContext* ctx, ValueCell* cell) {
  uint8_t* out = cell_string(*cell);
  // The byte at code_base is not part of the record, hence the 1 subtracted.
  uint32_t code_len = static_cast<uint32_t>(ctx->code_ptr - ctx->code_base - 1);
  std::vector<uint8_t> tables;
  const int order[4] = {kNamesVariables, kNamesLabels, kNamesFunctions, kNamesFormats};
  // The tables are copied aside first because the record is written into the same region and
  // orders them differently from memory.
  for (int t : order) {
    tables.insert(tables.end(), ctx->tables[t], ctx->tables[t] + ctx->table_length[t]);
    tables.push_back(static_cast<uint8_t>(ctx->table_length[t] >> 8));
    tables.push_back(static_cast<uint8_t>(ctx->table_length[t]));
  }
  std::memmove(out, ctx->code_base + 1, code_len);
  put_be16(out + code_len, static_cast<uint16_t>(code_len));
  std::memcpy(out + code_len + 2, tables.data(), tables.size());
  uint32_t total = code_len + 2 + static_cast<uint32_t>(tables.size());
  cell->set_str_length(static_cast<uint16_t>(total));
  g_string_top = out + total;
}

void emit_compile_error_record(CompilerContext* ctx, ValueCell* cell) {
  uint8_t* text = cell_string(*cell);
  uint32_t length = cell->str_length();
  g_string_top = text + length;
  // The six header bytes overwrite the start of the text, so a shorter text is padded to 6. A text
  // of 20 bytes gives a record of 34.
  uint32_t body = length < 6 ? 6 : length;
  if (text + body + 14 > g_string_end) {
    raise_error(kErrMemory);
    return;
  }
  uint16_t position = 0;
  if (ctx->token_start != nullptr) {
    const uint8_t* at = source_position(ctx, ctx->token_start);
    if (at >= text && at <= text + length) position = static_cast<uint16_t>(at - text);
  }
  for (uint32_t i = length; i < 6; ++i) text[i] = ' ';
  put_be16(text, ctx->line_number);
  text[2] = kCodeErrorLine;
  text[3] = static_cast<uint8_t>(ctx->error == 0 ? 20 : ctx->error);
  put_be16(text + 4, position);
  uint8_t* p = text + body;
  put_be16(p, static_cast<uint16_t>(body));
  p += 2;
  // Four empty tables of 3 bytes each, which with the 2-byte body length make up the 14.
  for (int i = 0; i < 4; ++i) {
    p[0] = 0;
    p[1] = 0;
    p[2] = 1;
    p += 3;
  }
  cell->set_str_length(static_cast<uint16_t>(body + 14));
  g_string_top = p;
}
