/*
 * Turns recognised pieces of a program line into code bytes: the routines are reached by number
 * through kActionTable and append at code_ptr or change what was already written. Operators,
 * functions and options whose code must follow their operands wait on the operand-code stack,
 * which grows downward and is empty at kOperandStackSize. Further stacks in the CompilerContext
 * hold precedence levels, pending AND/OR jumps and pending THEN/ELSE skips, so the begin and end
 * actions have to nest. Code may be inserted in the middle, and recorded addresses then move
 * through shift_addresses. An action returns 0 to go on, 1 when a precedence test refuses, 2 when
 * it picked another alternative and 3 on an error held in ctx->error.
 */
#include "engine/semantic_actions.h"

#include <cstring>

#include "engine/big_endian.h"
#include "engine/compiled_line.h"
#include "engine/decimal.h"
#include "engine/internal_code.h"
#include "engine/keyword_table.h"
#include "engine/lexer.h"

#include "grammar_tables.inc"

// ---- Shared routines ---------------------------------------------------------

int set_compile_error(CompilerContext* ctx, int code) {
  // The first error stays: a failure reported later, while the callers unwind, cannot replace the
  // code that names the cause. The result 3 lets an action report and return in one statement.
  if (ctx->error == 0) ctx->error = code;
  return 3;
}

// The code may grow only up to the start of the kNamesFunctions table. The comparison is >=, so
// one byte always stays free: with 10 bytes left, 9 are granted and a request for 10 fails with
// error 33.
bool ensure_code_space(CompilerContext* ctx, uint32_t n) {
  if (ctx->code_ptr + n >= ctx->tables[kNamesFunctions]) {
    set_compile_error(ctx, 33);
    return false;
  }
  return true;
}

// Clearing kActLabelJustWritten here is what makes that flag mean "nothing was written since the
// label"; act_first_only depends on it. insert_code does not pass through this routine and leaves
// both flags alone.
int emit_code_byte(CompilerContext* ctx, uint8_t byte) {
  ctx->flags &= ~kActLabelJustWritten;
  if (!ensure_code_space(ctx, 1)) return 3;
  *ctx->code_ptr++ = byte;
  ctx->flags |= kActCodeWritten;
  return 0;
}

namespace {

// Room for the whole sequence is tested first, so an instruction is never left half written when
// the buffer is full; the single-byte tests inside the loop then cannot fail.
int emit_bytes(CompilerContext* ctx, const uint8_t* bytes, uint32_t n) {
  if (!ensure_code_space(ctx, n)) return 3;
  for (uint32_t i = 0; i < n; ++i) {
    if (emit_code_byte(ctx, bytes[i]) != 0) return 3;
  }
  return 0;
}

int emit2(CompilerContext* ctx, uint8_t a, uint8_t b) {
  const uint8_t bytes[2] = {a, b};
  return emit_bytes(ctx, bytes, 2);
}

int emit_byte_constant(CompilerContext* ctx, uint8_t n) {
  list_end_check(ctx);
  return emit2(ctx, kCodeByte, n);
}

// The stack grows toward index 0, so an index of 0 means full. Entries of several bytes are pushed
// last byte first and can then be read in order from operand_index upward.
int push_operand_code(CompilerContext* ctx, uint8_t code) {
  if (ctx->operand_index <= 0) return set_compile_error(ctx, 35);
  ctx->operand_codes[--ctx->operand_index] = code;
  return 0;
}

// An empty stack gives false without setting an error; the calling actions turn that into error
// 20.
bool pop_operand_code(CompilerContext* ctx, uint8_t* code) {
  if (ctx->operand_index >= kOperandStackSize) return false;
  *code = ctx->operand_codes[ctx->operand_index++];
  return true;
}

// The word of the innermost expression. Bit 0x8000 says that an AND or OR was compiled at this
// level, bit 0x4000 that the last operand already is a comparison and needs no truth test. With no
// expression open, a static word is handed out so that callers can write without asking.
uint16_t& current_jump_item(CompilerContext* ctx) {
  static uint16_t none = 0;
  return ctx->jump_index >= 0 ? ctx->jump_items[ctx->jump_index] : none;
}

// Functions and system variables whose result is a string (chooses the
// concatenation code for "+").
bool string_result(uint8_t code, bool extended) {
  // The one-byte and the extended codes are numbered independently, so the caller has to say which
  // set is meant: 0x9F gives a string as an extended code but not as a one-byte code.
  static const uint8_t kOneByte[] = {0x62, 0x64, 0x65, 0x67, 0x68, 0x69, 0x6D, 0x6F, 0x70, 0x71, 0x72, 0x75,
                                     0x76, 0x78, 0x79, 0x7B, 0x7E, 0x80, 0x81, 0x82, 0x84, 0x86, 0x87, 0x88,
                                     0x90, 0x98, 0x99, 0x9A, 0x9B, 0x9C};
  static const uint8_t kExtended[] = {0x99, 0x9A, 0x9B, 0x9C, 0x9F, 0xA0, 0xA1, 0xA2, 0xA3, 0xA6, 0xA7, 0xA8,
                                      0xA9, 0xAB, 0xAC, 0xAE, 0xB0, 0xB4, 0xB5, 0xB9, 0xBE, 0xBF, 0xC0, 0xC1,
                                      0xC2, 0xC4, 0xC5, 0xC6, 0xC8, 0xCA, 0xCC, 0xCD, 0xCF, 0xD0, 0xD3, 0xD5,
                                      0xD6, 0xD7, 0xD8, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF, 0xE2, 0xE4, 0xE5};
  if (!extended && code < 0x90) {
    for (uint8_t c : kOneByte) if (c == code) return true;
    return false;
  }
  if (!extended) {
    for (uint8_t c : kOneByte) if (c == code) return true;
    return false;
  }
  for (uint8_t c : kExtended) if (c == code) return true;
  return false;
}

// Every recorded code address at or behind `at` moves by n.
void shift_addresses(CompilerContext* ctx, uint8_t* at, uint32_t n) {
  // The comparison includes the insertion point itself: with 2 bytes inserted at offset 10, an
  // address of 10 becomes 12 and 9 stays. A caller that wants its address to name the inserted
  // bytes has to set it back, as act_dim_finish does.
  auto shift = [&](uint8_t*& p) {
    if (p != nullptr && p >= at) p += n;
  };
  // open_top is the index of the last entry and skip_count is a count, hence <= here and < in the
  // next loop. A new field that holds a code address has to be added to this list, or it points at
  // the wrong byte after an insertion.
  for (int i = 0; i <= ctx->open_top; ++i) shift(ctx->open[i].addr);
  for (int i = 0; i < ctx->skip_count; ++i) shift(ctx->skips[i]);
  shift(ctx->last_separator);
  shift(ctx->marked_byte);
  shift(ctx->segment_start);
  shift(ctx->mark_pos);
  shift(ctx->arg_start);
  shift(ctx->stmt_code);
  for (auto& d : ctx->dim_start) shift(d);
}

// The lengths must agree too, so DUMP does not match the token DUMPALL and the order of kSelectors
// does not matter.
bool token_is(const CompilerContext* ctx, const char* text) {
  size_t n = std::strlen(text);
  return ctx->token_length == n && std::memcmp(ctx->token_text, text, n) == 0;
}

// Selector constants of the DUMP, WINDOW, FORMAT and WIN( keywords.
struct SelectorName {
  const char* text;
  uint8_t selector;
};
// Numbers start again at 0 in each keyword family: 3 stands for DUMPCALLSTACK, WINDOWPUSH,
// FORMATDELETE and GET alike. Spellings that mean the same share a number, such as DUMPACTIVE and
// DUMPACTIVEPROGRAMS with 35.
const SelectorName kSelectors[] = {
    {"DUMP", 0}, {"DUMPALL", 0}, {"DUMPENV", 1}, {"DUMPENVIRONMENT", 1}, {"DUMPSTACKINFO", 2},
    {"DUMPCALLSTACK", 3}, {"DUMPFORLOOPS", 4}, {"DUMPWHILELOOPS", 5}, {"DUMPGOSUBS", 6},
    {"DUMPVARS", 7}, {"DUMPNUMVARS", 8}, {"DUMPSTRVARS", 9}, {"DUMPINTVARS", 10},
    {"DUMPARRAYS", 11}, {"DUMPNUMARRAYS", 12}, {"DUMPSTRARRAYS", 13}, {"DUMPINTARRAYS", 14},
    {"DUMPUSERFNS", 15}, {"DUMPNUMUSERFNS", 16}, {"DUMPSTRUSERFNS", 17}, {"DUMPADDR", 18},
    {"DUMPADDRPROGRAMS", 18}, {"DUMPGHOSTS", 19}, {"DUMPWINDOWS", 20}, {"DUMPCHANNELS", 21},
    {"DUMPFILES", 22}, {"DUMPPRINTERS", 23}, {"DUMPTERMINALS", 24}, {"DUMPIPLINFO", 25},
    {"DUMPIPLFILE", 26}, {"DUMPIPLCONFIG", 27}, {"DUMPIPLPRMS", 28}, {"DUMPIPLDEVS", 29},
    {"DUMPSYSTEM", 30}, {"DUMPSYSCOMMON", 31}, {"DUMPGLOBALVARS", 32}, {"DUMPRETRY", 33},
    {"DUMPFORMATS", 34}, {"DUMPACTIVE", 35}, {"DUMPACTIVEPROGRAMS", 35}, {"DUMPESCAPEWHEN", 36},
    {"DUMPHELP", 37}, {"DUMPVERSION", 38},
    {"WINDOWCREATE", 0}, {"WINDOWDELETE", 1}, {"WINDOWSELECT", 2}, {"WINDOWPUSH", 3},
    {"WINDOWPOP", 4}, {"WINDOWMOVE", 5}, {"WINDOWSAVE", 6}, {"WINDOWWRAP", 7}, {"WINDOWFKEYS", 8},
    {"WINDOWSHAPE", 9}, {"WINDOWRESIZE", 10}, {"WINDOWSCROLL", 11}, {"WINDOWREFRESH", 12},
    {"WINDOWRESTORE", 13}, {"WINDOWIOREGION", 14}, {"WINDOWPANEL", 15}, {"WINDOWPUT", 16},
    {"WINDOWPUKE", 16}, {"WINDOWSWAP", 17}, {"WINDOWATTR", 18}, {"WINDOWPUTTEXT", 19},
    {"WINDOWPUTTEXTROW", 20}, {"WINDOWPUTTEXTCHAR", 21}, {"WINDOWPUTATTR", 22},
    {"WINDOWPUTATTRROW", 23}, {"WINDOWPUTATTRCHAR", 24}, {"WINDOWPUTCOLOR", 25},
    {"WINDOWPUTCOLORROW", 26}, {"WINDOWPUTCOLORCHAR", 27}, {"WINDOWPUTROW", 28},
    {"WINDOWPUTCHAR", 29}, {"WINDOWGETINFO", 30}, {"WINDOWCOLOR", 31},
    {"FORMATINCLUDE", 0}, {"FORMATINIT", 1}, {"FORMATDEFAULT", 2}, {"FORMATDELETE", 3},
    {"GETLIST", 0}, {"GETCURSOR", 1}, {"GET", 3}, {"SUCK", 3}, {"GETSCREEN", 4},
    {"GETSAVEDLIST", 5}, {"GETTEXT", 6}, {"GETTEXTROW", 7}, {"GETTEXTCHAR", 8}, {"GETATTR", 9},
    {"GETATTRROW", 10}, {"GETATTRCHAR", 11}, {"GETCOLOR", 12}, {"GETCOLORROW", 13},
    {"GETCOLORCHAR", 14}, {"GETROW", 15}, {"GETCHAR", 16},
};

// Selector 0 is a valid result, so a caller has to test for a negative value, not for zero.
int selector_of_token(const CompilerContext* ctx) {
  for (const auto& s : kSelectors) {
    if (token_is(ctx, s.text)) return s.selector;
  }
  return -1;
}

// Writes a numeric value as the smallest constant form that holds it.
int emit_number_constant(CompilerContext* ctx, const ValueCell& v) {
  uint8_t b[8];
  // An integer from 0 to 255 takes two bytes; others, negative ones included, take the code and
  // four bytes with the highest first. 200 becomes kCodeByte 200, and 300 becomes kCodeInt32 0 0 1
  // 44.
  if (v.kind() == kCellInteger) {
    int32_t n = v.int_value();
    if (n >= 0 && n <= 255) return emit2(ctx, kCodeByte, static_cast<uint8_t>(n));
    b[0] = kCodeInt32;
    put_be32(b + 1, static_cast<uint32_t>(n));
    return emit_bytes(ctx, b, 5);
  }
  if (v.kind() == kCellHundredths) {
    b[0] = kCodeHundredths;
    put_be32(b + 1, static_cast<uint32_t>(v.int_value()));
    return emit_bytes(ctx, b, 5);
  }
  // The general form has 8 bytes: the code, the exponent, then the low 48 bits of the mantissa
  // with the highest byte first. The shifts in the loop run from 40 down to 0.
  b[0] = kCodeDecimal;
  b[1] = static_cast<uint8_t>(v.exponent());
  uint64_t m = static_cast<uint64_t>(v.mantissa());
  for (int i = 0; i < 6; ++i) b[2 + i] = static_cast<uint8_t>(m >> (8 * (5 - i)));
  return emit_bytes(ctx, b, 8);
}

// The digits of the current token as a line number 0-65534, or -1.
int32_t token_line_number(const CompilerContext* ctx) {
  // The limit is tested after each digit, which also keeps v from overflowing on a long run of
  // digits: it is at most 65534 before the next multiplication. 65534 is accepted, while 65535 and
  // an empty token give -1.
  int32_t v = 0;
  if (ctx->pos == ctx->token_start) return -1;
  for (const uint8_t* p = ctx->token_start; p < ctx->pos; ++p) {
    if (*p < '0' || *p > '9') return -1;
    v = v * 10 + (*p - '0');
    if (v > 65534) return -1;
  }
  return v;
}

int emit_line_constant(CompilerContext* ctx, uint16_t line) {
  list_end_check(ctx);
  const uint8_t b[3] = {kCodeLineRef, static_cast<uint8_t>(line >> 8), static_cast<uint8_t>(line)};
  return emit_bytes(ctx, b, 3);
}

// Writes the skip distance (from behind the constant to target) into the
// constant at p (0xEB n), widening it to 0xE8 0 0 hi lo when it does not fit
// a byte.
int patch_skip(CompilerContext* ctx, uint8_t* p, uint8_t* target) {
  // Distances count from behind the two-byte constant: with p at offset 20 and the target at 32
  // the value is 10.
  uint32_t dist = static_cast<uint32_t>(target - (p + 2));
  if (p[0] == kCodeByte && dist <= 255) {
    p[1] = static_cast<uint8_t>(dist);
    return 0;
  }
  if (p[0] == kCodeByte) {
    // Three bytes go in at p + 1, not at p, so p and the skips entry that records it stay where
    // they are. Target and end of the constant both move by 3, which is why the distance worked
    // out before the insertion remains right. A distance of 300 ends up as kCodeInt32 0 0 1 44.
    const uint8_t widen[3] = {0, 0, 0};
    if (!insert_code(ctx, p + 1, widen, 3)) return 3;
    p[0] = kCodeInt32;  // the distance still counts from behind the constant
  } else {
    // The constant was widened before and is five bytes long, so the distance has to be counted
    // anew from behind all five.
    dist = static_cast<uint32_t>(target - (p + 5));
  }
  put_be16(p + 1, 0);
  put_be16(p + 3, static_cast<uint16_t>(dist));
  return 0;
}

// A THEN is recorded by the address of its constant, an ELSE by the address of the kCodeSkip byte
// in front of its constant. That first byte is how the two kinds of entry are told apart.
uint8_t* skip_constant_of(uint8_t* entry) { return entry[0] == kCodeSkip ? entry + 1 : entry; }

// The pending THEN skip that an ELSE (or the FI after it) belongs to.
int matching_then(const CompilerContext* ctx, int from) {
  // Walks back and lets each ELSE cancel one THEN. For the entries THEN, THEN, ELSE, the ELSE
  // raises depth to 1, the inner THEN brings it back to 0 and the outer THEN at index 0 is the
  // answer. A widened THEN still counts, because its first byte is not kCodeSkip either.
  int depth = 0;
  for (int i = from; i >= 0; --i) {
    if (ctx->skips[i][0] == kCodeSkip) {
      ++depth;
    } else if (depth == 0) {
      return i;
    } else {
      --depth;
    }
  }
  return -1;
}

// The later entries close up without changing their order, since matching_then reads nesting from
// that order.
void remove_skip(CompilerContext* ctx, int index) {
  for (int i = index; i + 1 < ctx->skip_count; ++i) ctx->skips[i] = ctx->skips[i + 1];
  --ctx->skip_count;
}

// A refusal returns 1 and sets no error: it only says that the operator does not belong to the
// current level. On acceptance the level is saved, and act_restore has to bring it back once the
// operand is done.
int test_level(CompilerContext* ctx, bool accept) {
  if (!accept) return 1;
  if (ctx->saved_count >= kMaxSavedLevels) return set_compile_error(ctx, 35);
  ctx->saved_levels[ctx->saved_count++] = ctx->level;
  return 0;
}

int set_level(CompilerContext* ctx, uint8_t level) {
  ctx->level = level;
  ctx->flags |= kCtxTestFirstAction;
  return 0;
}

// Splits the token into a format name and, for a data name, the part from the first "." on. In
// %CUST.NAME( the closing "(" is dropped, the format is %CUST with 5 characters and the field
// .NAME with 5, its dot included. With data_name set and no dot in the token, the field length is
// 0 and the token is refused.
int emit_format_reference(CompilerContext* ctx, uint8_t code, bool data_name, const uint8_t* fmt_num_out = nullptr) {
  (void)fmt_num_out;
  const uint8_t* text = ctx->token_start;
  uint32_t n = static_cast<uint32_t>(ctx->pos - ctx->token_start);
  if (n > 0 && text[n - 1] == '(') --n;
  uint32_t dot = n;
  if (data_name) {
    for (uint32_t i = 0; i < n; ++i) {
      if (text[i] == '.') {
        dot = i;
        break;
      }
    }
  }
  // The length includes the leading sigil character, so the format name behind it has 3 to 8
  // characters.
  if (dot < 4 || dot > 9) return set_compile_error(ctx, 20);
  uint16_t format = intern_format_name(ctx, text, dot);
  if (format == 0) return 3;
  bool percent = text[0] == '%';
  // A plain format reference uses only the first four bytes. A data name uses all twelve, with the
  // format number in bytes 2 and 3 and the field number in bytes 6 and 7; the others stay 0.
  uint8_t b[12] = {code, 0, static_cast<uint8_t>(format >> 8), static_cast<uint8_t>(format), 0, 0, 0, 0, 0, 0, 0, 0};
  if (!data_name) {
    if (emit_bytes(ctx, b, 4) != 0) return 3;
  } else {
    uint32_t dn = n - dot;
    if (dn < 2 || dn > 21) return set_compile_error(ctx, 20);
    uint16_t field = intern_format_name(ctx, text + dot, dn);
    if (field == 0) return 3;
    put_be16(b + 6, field);
    // Six bytes are needed, and the room is tested once for all of them. They are pushed in
    // reverse, so finish_data_name_sub finds code, format number, field number and the percent
    // mark in ascending order.
    if ((code & 0xFC) == 0xAC) {
      // Written after the subscript: keep it on the operand-code stack.
      if (ctx->operand_index < 6) return set_compile_error(ctx, 35);
      ctx->operand_codes[--ctx->operand_index] = percent ? 1 : 0;
      ctx->operand_codes[--ctx->operand_index] = b[7];
      ctx->operand_codes[--ctx->operand_index] = b[6];
      ctx->operand_codes[--ctx->operand_index] = b[3];
      ctx->operand_codes[--ctx->operand_index] = b[2];
      ctx->operand_codes[--ctx->operand_index] = code;
      return 0;
    }
    if (emit_bytes(ctx, b, 12) != 0) return 3;
  }
  // A name that starts with "%" is told from the others by one more byte behind the finished
  // reference.
  if (percent && emit_code_byte(ctx, kCodeExtendedStmt) != 0) return 3;
  ctx->last_was_string = true;
  return 0;
}

// Writes the reference that emit_format_reference put aside, now that the subscript's code is in
// front of it. Whatever the subscript itself pushed must be popped by then, as the top six bytes
// are taken as the reference. For a target the lowest bit of the code is set: 0xAC becomes 0xAD.
int finish_data_name_sub(CompilerContext* ctx, bool target) {
  if (ctx->operand_index > kOperandStackSize - 6) return set_compile_error(ctx, 20);
  uint8_t* s = ctx->operand_codes + ctx->operand_index;
  uint8_t b[12] = {static_cast<uint8_t>(s[0] | (target ? 1 : 0)), 0, s[1], s[2], 0, 0, s[3], s[4], 0, 0, 0, 0};
  bool percent = s[5] != 0;
  ctx->operand_index += 6;
  if (emit_bytes(ctx, b, 12) != 0) return 3;
  if (percent && emit_code_byte(ctx, kCodeExtendedStmt) != 0) return 3;
  ctx->last_was_string = true;
  return 0;
}

int emit_format_variable(CompilerContext* ctx, uint8_t code) {
  bool percent = ctx->token_start[0] == '%';
  if (emit_code_byte(ctx, code) != 0) return 3;
  // The variable's name follows the sigil.
  const uint8_t* saved = ctx->token_start;
  ctx->token_start = saved + 1;
  uint8_t saved_code = ctx->code;
  // The routine for variables works from the token and code in the context, so both are changed
  // for the one call: the sigil is skipped and 0xCC, the string variable code, is put in. They are
  // restored before the result is looked at, so a failure does not leave them changed.
  ctx->code = 0xCC;
  int r = emit_variable_reference(ctx, 0, false);
  ctx->token_start = saved;
  ctx->code = saved_code;
  if (r != 0) return r;
  if (percent && emit_code_byte(ctx, kCodeExtendedStmt) != 0) return 3;
  ctx->last_was_string = true;
  return 0;
}

uint16_t io_target_flag(const CompilerContext* ctx) {
  return ((ctx->flags & kActIoStatement) && ctx->operand_index == kOperandStackSize) ? kVarRefTarget : 0;
}

// A definition passes false for check, since the name is no list item there. Otherwise
// list_end_check runs before the code is written, as for other values.
int user_function_code(CompilerContext* ctx, bool check) {
  if (check) list_end_check(ctx);
  // The name after FN up to "(", blanks removed; "$" belongs to it.
  uint8_t name[64];
  uint32_t n = 0;
  for (const uint8_t* p = ctx->token_start + 2; p < ctx->pos; ++p) {
    if (*p == ' ' || *p == '(') continue;
    if (n >= sizeof name) return set_compile_error(ctx, 20);
    name[n++] = *p;
  }
  bool is_string = n > 0 && name[n - 1] == '$';
  ctx->last_was_string = is_string;
  uint32_t letters = is_string ? n - 1 : n;
  // One-letter names need no table entry: the letter counts from 0 for A and 0x80 marks a string,
  // so FNB$ becomes 0x81. A longer name is interned together with its "$", which keeps the numeric
  // and the string name apart.
  if (letters == 1) {
    uint8_t v = static_cast<uint8_t>((name[0] - 'A') | (is_string ? 0x80 : 0));
    return emit2(ctx, kCodeUserFnLetter, v);
  }
  uint16_t number = intern_function_name(ctx, name, n);
  if (number == 0) return 3;
  const uint8_t b[4] = {kCodeExtendedExpr, kXUserFnByName, static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number)};
  return emit_bytes(ctx, b, 4);
}

bool is_reference_code(uint8_t b) { return b >= 0xC8 && b <= 0xCF; }

// The API( just compiled becomes its numeric form; true when the code
// ended with it.
bool make_api_numeric(CompilerContext* ctx) {
  // api_text_end is compared with code_ptr because the last two bytes alone prove nothing: they
  // could be the contents of a constant. Something written since act_fn_pop makes the addresses
  // differ, and the code then stays as it is.
  uint8_t* end = ctx->code_ptr;
  if (ctx->api_text_end != end || end - ctx->code_base < 2 || end[-2] != kCodeExtendedExpr || end[-1] != kXApi)
    return false;
  end[-1] = kXApiNumber;
  // Clearing the mark makes the change happen once only. The value now counts as a number, so a
  // "+" that follows does not become a concatenation on its account.
  ctx->api_text_end = nullptr;
  ctx->last_was_string = false;
  return true;
}

// Relies on the operator codes from kOpPower to kOpAdd being one unbroken range.
bool is_arithmetic_operator(uint8_t code) { return code >= kOpPower && code <= kOpAdd; }

// An assignment target: the value that follows "=" is a number.
void expect_numeric_value(CompilerContext* ctx) {
  const uint8_t* p = ctx->pos;
  while (p < ctx->text_end && *p == ' ') ++p;
  // act_expr will save one more level when it opens the value, hence the + 1: with nothing saved
  // now, act_endexpr finds a count of 1 at the end of the value and recognises it. 0 means that no
  // numeric value is awaited.
  if (p < ctx->text_end && *p == '=') ctx->numeric_value_level = ctx->saved_count + 1;
}

// The ":" after "=": the target's own text stands in its place.
uint8_t g_expanded[2][70000];
// Two buffers take turns because the text still to be scanned may lie in the one filled last; the
// next splice is then built in the other.
int g_expanded_index = 0;

}  // namespace

// Called by actions that compile a value other than a plain variable: the pending item separator
// becomes the output form. The stack must still be empty, so an action that pushes its code has to
// call this before the push. act_varref does not call it, which leaves a lone variable with
// kCodeItem. A second call for the same item changes nothing.
void list_end_check(CompilerContext* ctx) {
  if ((ctx->flags & kActIoStatement) && ctx->operand_index == kOperandStackSize && ctx->last_separator != nullptr &&
      *ctx->last_separator == kCodeItem) {
    *ctx->last_separator = kCodeOutputItem;
  }
}

void remove_structure_entry(CompilerContext* ctx, int index) {
  for (int i = index; i < ctx->open_top; ++i) ctx->open[i] = ctx->open[i + 1];
  --ctx->open_top;
}

// Points the waiting jumps of one kind at the current end of the code. The walk goes down to the
// floor of the expression (kind 0) or to a group still open: a close entry (4) raises depth, its
// open entry (3) lowers it, and an open entry with nothing to cancel ends the walk. Jumps inside
// groups already closed are settled too.
int patch_forward_jumps(CompilerContext* ctx, uint32_t kind) {
  int depth = 0;
  for (int i = ctx->open_top; i >= 0; --i) {
    OpenStructure& e = ctx->open[i];
    if (e.kind == 0) break;
    if (e.kind == 4) {
      ++depth;
      continue;
    }
    if (e.kind == 3) {
      if (--depth < 0) break;
      continue;
    }
    if (e.kind != kind) continue;
    // The distance counts from behind the two-byte jump word. Its high part shares the first byte
    // with the 0x40 mark of an OR, so 300 in an OR word reads 0x41 0x2C.
    uint32_t dist = static_cast<uint32_t>(ctx->code_ptr - (e.addr + 2));
    uint32_t limit = kind == 1 ? kMaxOrJump : kMaxAndJump;
    if (dist > limit) return set_compile_error(ctx, 20);
    e.addr[0] = static_cast<uint8_t>((e.addr[0] & 0x40) | (dist >> 8));
    e.addr[1] = static_cast<uint8_t>(dist);
    // Removing the entry here is harmless to the loop: only entries above i slide down, and those
    // were visited already.
    remove_structure_entry(ctx, i);
  }
  return 0;
}

// Looks ahead from behind a "(" and tells whether an AND or OR stands directly inside this pair: 1
// for yes, 0 when the matching ")" comes first, 20 when a ";" or the end of the text does. Quoted
// text and inner parentheses are passed over; an inner pair gets its own scan when it is opened.
int prescan_logical_operator(const CompilerContext* ctx) {
  int depth = 0;
  bool quoted = false;
  const uint8_t* begin = ctx->pos;
  for (const uint8_t* p = begin; p < ctx->text_end; ++p) {
    uint8_t c = *p;
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (quoted) continue;
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 0) return 0;
      --depth;
    } else if (c == ';') {
      return 20;
    } else if (depth == 0 && (c == 'A' || c == 'O')) {
      int len = 0;
      if (c == 'A' && p + 3 <= ctx->text_end && std::memcmp(p, "AND", 3) == 0) len = 3;
      if (c == 'O' && p + 2 <= ctx->text_end && std::memcmp(p, "OR", 2) == 0) len = 2;
      if (len == 0) continue;
      if (g_prm_shortvar) return 1;
      // The letters may be part of a name, so the characters on both sides have to be ones that
      // can border an operator. In (A OR B) both are blanks; in (ORDER) the D behind OR rules it
      // out, and in BRAND the R before AND does.
      uint8_t before = p > begin ? p[-1] : ' ';
      uint8_t after = p + len < ctx->text_end ? p[len] : ' ';
      // strchr also finds the terminating zero of its list, so a zero byte in the text has to be
      // excluded separately.
      bool ok_before = std::strchr(" \"$%')].", before) != nullptr && before != 0;
      bool ok_after = std::strchr(" \"$'(.-", after) != nullptr && after != 0;
      if (ok_before && ok_after) return 1;
    }
  }
  return 20;
}

// The tail overlaps its new place, hence memmove. Recorded addresses move along, but a pointer in
// a caller's local variable does not: after an insertion in front of it, it has to be read again
// from the context.
bool insert_code(CompilerContext* ctx, uint8_t* at, const uint8_t* bytes, uint32_t n) {
  if (!ensure_code_space(ctx, n)) return false;
  std::memmove(at + n, at, static_cast<size_t>(ctx->code_ptr - at));
  std::memcpy(at, bytes, n);
  ctx->code_ptr += n;
  shift_addresses(ctx, at, n);
  return true;
}

// Positions inside spliced text have no counterpart in the source line, so each of them is
// reported as the place of the first ":" that was expanded.
const uint8_t* source_position(const CompilerContext* ctx, const uint8_t* p) {
  for (auto& buffer : g_expanded) {
    if (p >= buffer && p < buffer + sizeof buffer) return ctx->expanded_at;
  }
  return p;
}

// ---- The actions ------------------------------------------------------------

namespace {

int act_expr(CompilerContext* ctx) {
  // All three stacks are tested before the first push, so a failure leaves none of them one entry
  // ahead of the others.
  if (ctx->open_top + 1 >= kMaxOpenStructures || ctx->jump_index + 1 >= kMaxJumpItems ||
      ctx->saved_count >= kMaxSavedLevels) {
    return set_compile_error(ctx, 35);
  }
  // Kind 0 is the floor of an expression. Above it come 1 for a pending OR jump, 2 for a pending
  // AND jump, 3 for the start of a marked group and 4 for its end. The floor keeps a nested
  // expression from touching the jumps of the one around it.
  ctx->open[++ctx->open_top] = OpenStructure{0, ctx->code_ptr};
  ctx->jump_items[++ctx->jump_index] = 0;
  ctx->saved_levels[ctx->saved_count++] = ctx->level;
  ctx->level = 1;
  ctx->flags |= kCtxTestFirstAction;
  return 0;
}

int act_chain(CompilerContext* ctx) {
  ctx->flags |= kCtxTestFirstAction;
  return 0;
}

int act_endexpr(CompilerContext* ctx) {
  if (ctx->jump_index < 0) return set_compile_error(ctx, 20);
  // The value after a numeric target ends here. This has to run before the truth test is written
  // and before the level is popped, because both the last code bytes and saved_count are compared.
  if (ctx->numeric_value_level != 0 && ctx->numeric_value_level == ctx->saved_count) {
    make_api_numeric(ctx);
    ctx->numeric_value_level = 0;
  }
  uint16_t jw = ctx->jump_items[ctx->jump_index];
  // An AND or OR was compiled, but the operand behind it is a plain value. In A=1 AND B the B gets
  // the truth test here, while the comparison needed none. It is written before the jumps are
  // patched, so that they land behind it.
  if ((jw & 0x8000) && !(jw & 0x4000)) {
    if (emit2(ctx, kCodeExtendedExpr, kXTruth) != 0) return 3;
  }
  // This result outlives the expression: act_paren_close hands it to the surrounding level, and
  // act_cond_end and ends_in_comparison read it too.
  ctx->last_was_comparison = (jw & 0xC000) != 0;
  if (ctx->last_was_comparison) ctx->last_was_string = false;
  if (patch_forward_jumps(ctx, 1) != 0 || patch_forward_jumps(ctx, 2) != 0) return 3;
  while (ctx->open_top >= 0 && ctx->open[ctx->open_top].kind != 0) --ctx->open_top;
  // Whatever lies above the floor was dropped by the loop; now the floor itself goes, followed by
  // the other two entries that act_expr pushed.
  if (ctx->open_top >= 0) --ctx->open_top;
  --ctx->jump_index;
  if (ctx->saved_count > 0) ctx->level = ctx->saved_levels[--ctx->saved_count];
  return 0;
}

// These three bytes open the code of a numbered line; act_first_only compares against code_base +
// 3 for that reason.
int act_linenum(CompilerContext* ctx) {
  int32_t line = token_line_number(ctx);
  if (line < 0) return set_compile_error(ctx, 20);
  ctx->line_number = static_cast<uint16_t>(line);
  const uint8_t b[3] = {kCodeLineRef, static_cast<uint8_t>(line >> 8), static_cast<uint8_t>(line)};
  return emit_bytes(ctx, b, 3);
}

// Precedence tests: an operator of level L is taken when the current level
// is at most L; AND/OR only at level 1, unary minus up to level 3.
int act_test_logic(CompilerContext* ctx) { return test_level(ctx, ctx->level == 1); }
int act_test_rel(CompilerContext* ctx) { return test_level(ctx, ctx->level <= 2); }
int act_test_add(CompilerContext* ctx) { return test_level(ctx, ctx->level <= 3); }
int act_test_mul(CompilerContext* ctx) { return test_level(ctx, ctx->level <= 4); }
int act_test_pow(CompilerContext* ctx) { return test_level(ctx, ctx->level <= 5); }
int act_test_unary(CompilerContext* ctx) { return test_level(ctx, ctx->level <= 3); }
int act_level2(CompilerContext* ctx) { return set_level(ctx, 2); }
int act_level3(CompilerContext* ctx) { return set_level(ctx, 3); }
int act_level4(CompilerContext* ctx) { return set_level(ctx, 4); }
int act_level5(CompilerContext* ctx) { return set_level(ctx, 5); }
int act_level6(CompilerContext* ctx) { return set_level(ctx, 6); }
int act_level7(CompilerContext* ctx) { return set_level(ctx, 7); }

// Undoes the save made by an accepted precedence test. act_expr uses the same stack, so tests and
// restores have to balance within one expression.
int act_restore(CompilerContext* ctx) {
  if (ctx->saved_count <= 0) return set_compile_error(ctx, 20);
  ctx->level = ctx->saved_levels[--ctx->saved_count];
  return 0;
}

// Ends the left operand of AND or OR and leaves a two-byte jump word whose distance is filled in
// later. The left operand gets a truth test first unless it is a comparison already.
int act_logic(CompilerContext* ctx) {
  uint16_t& jw = current_jump_item(ctx);
  if (!(jw & 0x4000)) {
    if (emit2(ctx, kCodeExtendedExpr, kXTruth) != 0) return 3;
  }
  if (ctx->open_top + 1 >= kMaxOpenStructures) return set_compile_error(ctx, 35);
  // The jump word goes before the ")" bytes of groups that end here.
  uint8_t* at = ctx->code_ptr;
  // With two closing bytes at offsets 20 and 21 and the code ending at 22, the word goes to 20.
  // insert_code then moves the group entries along by 2.
  for (int i = ctx->open_top; i >= 0 && ctx->open[i].kind == 4 && ctx->open[i].addr == at - 1; --i) --at;
  // The OR operator arrives with the same code value as kOpGroupOpen; any other code is compiled
  // as AND.
  bool is_or = ctx->code == kOpGroupOpen;
  const uint8_t word[2] = {static_cast<uint8_t>(is_or ? 0x40 : 0), 0};
  if (!insert_code(ctx, at, word, 2)) return 3;
  // An OR settles the AND jumps still waiting and an AND settles the OR jumps, so the two
  // operators are worked off from left to right. Doing this after the insertion makes the
  // distances include the new word.
  if (patch_forward_jumps(ctx, is_or ? 2 : 1) != 0) return 3;
  ctx->open[++ctx->open_top] = OpenStructure{is_or ? 1u : 2u, at};
  // Records that a logical operator was used and clears the comparison mark, because the next
  // operand starts as a plain value.
  jw = static_cast<uint16_t>((jw | 0x8000) & ~0x4000);
  ctx->last_was_string = false;
  return 0;
}

int act_push_relop(CompilerContext* ctx) {
  list_end_check(ctx);
  uint8_t code = ctx->code;
  // A token without a code of its own is identified by its spelling.
  if (code == 0) code = relational_operator_code(ctx->token_start, ctx->pos);
  if (code == 0) return set_compile_error(ctx, 20);
  return push_operand_code(ctx, code);
}

int act_push_code(CompilerContext* ctx) {
  list_end_check(ctx);
  // The left operand of "-", "*" and the like must be a number, so an API( directly before it is
  // switched now. "+" is left out, as it may turn out to be a concatenation.
  if (is_arithmetic_operator(ctx->code) && ctx->code != kOpAdd) make_api_numeric(ctx);
  return push_operand_code(ctx, ctx->code);
}

int act_pop_code(CompilerContext* ctx) {
  uint8_t code;
  if (!pop_operand_code(ctx, &code)) return set_compile_error(ctx, 20);
  if (is_arithmetic_operator(code)) make_api_numeric(ctx);
  // Only now is the type of the right operand known, so "+" is decided here: after a string
  // operand it is written as kOpConcat.
  if (code == kOpAdd && ctx->last_was_string) code = kOpConcat;
  if (emit_code_byte(ctx, code) != 0) return 3;
  // An operator or function behind a parenthesised comparison makes the
  // level's last operand a plain value again (relational operators mark it
  // anew right after).
  current_jump_item(ctx) &= static_cast<uint16_t>(~0x4000);
  // The two position codes and a concatenation give strings; other codes popped here leave a
  // number. The next "+" is decided by this.
  if (code == kCodeAt1 || code == kCodeAt2 || code == kOpConcat) ctx->last_was_string = true;
  else ctx->last_was_string = false;
  return 0;
}

int act_pop_ext(CompilerContext* ctx) {
  uint8_t code;
  if (!pop_operand_code(ctx, &code)) return set_compile_error(ctx, 20);
  ctx->last_was_string = false;
  current_jump_item(ctx) &= static_cast<uint16_t>(~0x4000);
  return emit2(ctx, kCodeExtendedExpr, code);
}

// Tells act_logic and act_endexpr that this operand needs no truth test of its own.
int act_mark_cmp(CompilerContext* ctx) {
  current_jump_item(ctx) |= 0x4000;
  ctx->last_was_string = false;
  return 0;
}

int act_number(CompilerContext* ctx) {
  list_end_check(ctx);
  ValueCell v{};
  uint32_t n = static_cast<uint32_t>(ctx->pos - ctx->token_start);
  // Text of 1 to 255 characters is accepted; the parser's result is used only when it reports
  // success and the cell holds a number.
  if (n == 0 || n > 255 || parse_number_text(ctx->token_start, static_cast<uint16_t>(n), &v) != 0 ||
      !v.is_numeric()) {
    return set_compile_error(ctx, 20);
  }
  ctx->last_was_string = false;
  return emit_number_constant(ctx, v);
}

int act_string(CompilerContext* ctx) {
  list_end_check(ctx);
  const uint8_t* body = ctx->token_start + 1;
  // The token includes both quotes, so "HELLO" has 7 characters and n is 5. An empty string gives
  // n = 0 and only the header is written.
  uint32_t n = static_cast<uint32_t>(ctx->pos - ctx->token_start) - 2;
  ctx->last_was_string = true;
  // Up to 255 characters the length fits one byte; beyond that a different code with a two-byte
  // length is used, so 300 becomes 1 44.
  if (n <= 255) {
    if (emit2(ctx, kCodeString, static_cast<uint8_t>(n)) != 0) return 3;
  } else {
    const uint8_t h[3] = {kCodeLongString, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    if (emit_bytes(ctx, h, 3) != 0) return 3;
  }
  return emit_bytes(ctx, body, n);
}

// Expects 0-9 or A-F and does no checking of its own: 7 gives 7 and B gives 11.
uint8_t hex_value(uint8_t c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'A' + 10); }

// Two digits make one byte, so a body of 0D0A is written with length 2 and the bytes 13 and 10. An
// odd number of digits is refused before the header is written; a wrong character is found only
// while the bytes are being written.
int act_hexstring(CompilerContext* ctx) {
  list_end_check(ctx);
  const uint8_t* body = ctx->token_start + 1;
  uint32_t digits = static_cast<uint32_t>(ctx->pos - ctx->token_start) - 2;
  if (digits % 2 != 0) return set_compile_error(ctx, 20);
  uint32_t n = digits / 2;
  ctx->last_was_string = true;
  if (n <= 255) {
    if (emit2(ctx, kCodeHexString, static_cast<uint8_t>(n)) != 0) return 3;
  } else {
    const uint8_t h[3] = {kCodeLongHexString, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    if (emit_bytes(ctx, h, 3) != 0) return 3;
  }
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t hi = body[2 * i], lo = body[2 * i + 1];
    if (!char_in_class(hi, 5) || !char_in_class(lo, 5)) return set_compile_error(ctx, 20);
    if (emit_code_byte(ctx, static_cast<uint8_t>(hex_value(hi) << 4 | hex_value(lo))) != 0) return 3;
  }
  return 0;
}

int act_mnemonic(CompilerContext* ctx) {
  list_end_check(ctx);
  const uint8_t* body = ctx->token_start + 1;
  uint32_t n = static_cast<uint32_t>(ctx->pos - ctx->token_start) - 2;
  ctx->last_was_string = true;
  // The two-character form has no length byte. The longer form has one with a value from 3 to 31,
  // which is below the printable characters and so cannot be taken for the first letter of a short
  // mnemonic.
  if (n == 2) {
    const uint8_t b[3] = {kCodeMnemonic, body[0], body[1]};
    return emit_bytes(ctx, b, 3);
  }
  if (n < 3 || n > 31) return set_compile_error(ctx, 20);
  if (emit2(ctx, kCodeMnemonic, static_cast<uint8_t>(n)) != 0) return 3;
  return emit_bytes(ctx, body, n);
}

int act_neg(CompilerContext* ctx) {
  list_end_check(ctx);
  ctx->last_was_string = false;
  if (emit_code_byte(ctx, kOpNeg) != 0) return 3;
  // The sign was accepted by a precedence test that saved the level; with the operand compiled,
  // that level comes back.
  return act_restore(ctx);
}

// Ordinary parentheses leave no trace in the code, as the order of the operators already expresses
// them. Only a group with an AND or OR directly inside gets an opening byte, and paren_marked
// remembers the choice for the matching ")".
int act_paren_open(CompilerContext* ctx) {
  list_end_check(ctx);
  int r = prescan_logical_operator(ctx);
  if (r == 20) return set_compile_error(ctx, 20);
  if (ctx->paren_depth >= kMaxOpenStructures) return set_compile_error(ctx, 35);
  ctx->paren_marked[ctx->paren_depth++] = r == 1;
  if (r == 1) {
    if (ctx->open_top + 1 >= kMaxOpenStructures) return set_compile_error(ctx, 35);
    if (emit_code_byte(ctx, kOpGroupOpen) != 0) return 3;
    ctx->open[++ctx->open_top] = OpenStructure{3, ctx->code_ptr - 1};
  }
  return 0;
}

int act_paren_close(CompilerContext* ctx) {
  if (ctx->paren_depth <= 0) return set_compile_error(ctx, 20);
  bool marked = ctx->paren_marked[--ctx->paren_depth];
  uint16_t& jw = current_jump_item(ctx);
  // The inner expression has just ended and left last_was_comparison behind. Passing it on lets
  // (A=1) AND B treat the group as a comparison instead of adding a truth test.
  jw = static_cast<uint16_t>(ctx->last_was_comparison ? (jw | 0x4000) : (jw & ~0x4000));
  if (marked) {
    if (ctx->open_top + 1 >= kMaxOpenStructures) return set_compile_error(ctx, 35);
    if (emit_code_byte(ctx, kOpGroupClose) != 0) return 3;
    // The entry names the closing byte itself. act_logic looks for it to place its jump word in
    // front, and patch_forward_jumps pairs it with the opening entry.
    ctx->open[++ctx->open_top] = OpenStructure{4, ctx->code_ptr - 1};
  }
  return 0;
}

int act_varref(CompilerContext* ctx) {
  ctx->last_was_string = ctx->code == 0xCC;
  return emit_variable_reference(ctx, io_target_flag(ctx), false);
}
int act_ref_target(CompilerContext* ctx) {
  ctx->last_was_string = ctx->code == 0xCC;
  // For a numeric target the "=" is looked for now, so that the end of its value can be recognised
  // in act_endexpr.
  if (!ctx->last_was_string) expect_numeric_value(ctx);
  return emit_variable_reference(ctx, kVarRefTarget, false);
}
int act_intref(CompilerContext* ctx) {
  ctx->last_was_string = false;
  uint16_t flags = io_target_flag(ctx);
  if (emit_code_byte(ctx, kCodeIntVar) != 0) return 3;
  return emit_variable_reference(ctx, flags, false);
}
int act_intref_target(CompilerContext* ctx) {
  ctx->last_was_string = false;
  expect_numeric_value(ctx);
  if (emit_code_byte(ctx, kCodeIntVar) != 0) return 3;
  return emit_variable_reference(ctx, kVarRefTarget, false);
}
// A reference with subscripts waits on the operand-code stack while they are compiled;
// act_subscript, act_substr and act_whole_array change the waiting word, and act_pop_ref or
// act_pop_intref writes it behind them. The target question is settled before the push, while the
// stack can still be empty.
int act_push_ref(CompilerContext* ctx) { return emit_variable_reference(ctx, io_target_flag(ctx), true); }
int act_push_ref_target(CompilerContext* ctx) { return emit_variable_reference(ctx, kVarRefTarget, true); }

// The first two of the three waiting bytes form a big-endian word with two-bit counters in it. A
// full counter is refused because one more step would carry into the bit above it.
int add_to_pushed_ref(CompilerContext* ctx, uint16_t delta, uint16_t field_mask) {
  if (ctx->operand_index > kOperandStackSize - 3) return set_compile_error(ctx, 20);
  uint8_t* r = ctx->operand_codes + ctx->operand_index;
  uint16_t w = load_be16(r);
  uint16_t field = w & field_mask;
  if (field == field_mask) return set_compile_error(ctx, 20);  // a fourth subscript or third position
  w = static_cast<uint16_t>(w + delta);
  put_be16(r, w);
  return 0;
}
int act_subscript(CompilerContext* ctx) { return add_to_pushed_ref(ctx, kVarRefSubscript, 0x0180); }
int act_substr(CompilerContext* ctx) { return add_to_pushed_ref(ctx, kVarRefSubstring, 0x0060); }
int act_whole_array(CompilerContext* ctx) {
  if (ctx->operand_index > kOperandStackSize - 3) return set_compile_error(ctx, 20);
  uint8_t* r = ctx->operand_codes + ctx->operand_index;
  // The mask 0x01E0 covers both counters, 0x0180 and 0x0060, so a whole-array reference carries
  // neither subscripts nor positions.
  uint16_t w = static_cast<uint16_t>((load_be16(r) & ~0x01E0) | kVarRefWholeArray);
  put_be16(r, w);
  return 0;
}

int pop_reference(CompilerContext* ctx, bool integer) {
  if (ctx->operand_index > kOperandStackSize - 3) return set_compile_error(ctx, 20);
  uint8_t* r = ctx->operand_codes + ctx->operand_index;
  // Bit 0x04 of the first byte marks a string variable: 0xCC has it and 0xC8 does not. An integer
  // array is a number whatever that bit says.
  ctx->last_was_string = !integer && (r[0] & 0x04) != 0;
  if (integer && emit_code_byte(ctx, kCodeIntArray) != 0) return 3;
  uint8_t b[3] = {r[0], r[1], r[2]};
  ctx->operand_index += 3;
  return emit_bytes(ctx, b, 3);
}
int act_pop_ref(CompilerContext* ctx) { return pop_reference(ctx, false); }
int act_pop_intref(CompilerContext* ctx) { return pop_reference(ctx, true); }

int act_format_ref(CompilerContext* ctx) { return emit_format_reference(ctx, kCodeFormatRef, false); }
int act_format_target(CompilerContext* ctx) { return emit_format_reference(ctx, kCodeFormatRef | 1, false); }
int act_dataname_ref(CompilerContext* ctx) { return emit_format_reference(ctx, kCodeDataNameRef, true); }
int act_dataname_target(CompilerContext* ctx) { return emit_format_reference(ctx, kCodeDataNameRef | 1, true); }
// The code 0xAC takes the path that puts the reference aside; act_dataname_sub_end or
// act_dataname_sub_target has to follow the subscript and write it.
int act_dataname_sub_begin(CompilerContext* ctx) { return emit_format_reference(ctx, 0xAC, true); }
int act_dataname_sub_end(CompilerContext* ctx) { return finish_data_name_sub(ctx, false); }
int act_dataname_sub_target(CompilerContext* ctx) { return finish_data_name_sub(ctx, true); }
int act_formatvar_ref(CompilerContext* ctx) { return emit_format_variable(ctx, kCodeFormatVarRef); }
int act_formatvar_target(CompilerContext* ctx) { return emit_format_variable(ctx, kCodeFormatVarRef | 1); }
int act_amp(CompilerContext* ctx) { return emit_code_byte(ctx, kCodeFormatJoin); }

int act_user_fn(CompilerContext* ctx) { return user_function_code(ctx, true); }
int act_user_fn_def(CompilerContext* ctx) { return user_function_code(ctx, false); }
int act_struct_end(CompilerContext* ctx) { return emit_code_byte(ctx, kCodeStructEnd); }
int act_item_sep(CompilerContext* ctx) { return emit_code_byte(ctx, kCodeItem); }
int act_item_sep_before(CompilerContext* ctx) { return emit_code_byte(ctx, kCodeItem); }

int act_at_push(CompilerContext* ctx) {
  list_end_check(ctx);
  return push_operand_code(ctx, kCodeAt1);
}
// A second argument raises the waiting code by one, so the one-argument and two-argument codes
// have to stay next to each other.
int act_at_second(CompilerContext* ctx) {
  if (ctx->operand_index >= kOperandStackSize) return set_compile_error(ctx, 20);
  ++ctx->operand_codes[ctx->operand_index];
  return 0;
}
int act_border(CompilerContext* ctx) {
  const uint8_t b[3] = {kCodeString, 1, ctx->token_text[0]};
  return emit_bytes(ctx, b, 3);
}

int act_sysvar(CompilerContext* ctx) {
  list_end_check(ctx);
  ctx->last_was_string = string_result(ctx->code, false);
  return emit_code_byte(ctx, ctx->code);
}
int act_sysvarx(CompilerContext* ctx) {
  list_end_check(ctx);
  ctx->last_was_string = string_result(ctx->code, true);
  return emit2(ctx, kCodeExtendedExpr, ctx->code);
}

// The function's code waits until its arguments are compiled and act_fn_pop writes it. The SRT=
// mark is cleared so that the new call starts its own check.
int act_fn_push(CompilerContext* ctx) {
  list_end_check(ctx);
  ctx->flags &= ~kActFnSrtSeen;
  return push_operand_code(ctx, ctx->code);
}
int act_fn_pop(CompilerContext* ctx) {
  uint8_t code;
  if (!pop_operand_code(ctx, &code)) return set_compile_error(ctx, 20);
  // Functions from 0x90 up belong to the extended set and need the prefix byte. The code may have
  // changed since the push, as act_ntp replaces it while it waits.
  bool extended = code >= 0x90;
  if (extended && emit_code_byte(ctx, kCodeExtendedExpr) != 0) return 3;
  ctx->last_was_string = string_result(code, extended);
  if (emit_code_byte(ctx, code) != 0) return 3;
  // Remembers where the API( code ended, so that make_api_numeric can tell whether it is still the
  // last thing written.
  if (extended && code == kXApi) ctx->api_text_end = ctx->code_ptr;
  return 0;
}
int act_stl(CompilerContext* ctx) {
  list_end_check(ctx);
  return emit2(ctx, kCodeExtendedExpr, kXStl);
}
// The type of what was just compiled is known from its form: a user
// function's name tells it, whatever its last argument was.
int act_typed_number(CompilerContext* ctx) {
  ctx->last_was_string = false;
  return 0;
}
int act_typed_string(CompilerContext* ctx) {
  ctx->last_was_string = true;
  return 0;
}

// The counters form a stack because an argument may contain a call that counts its own arguments.
// act_count_write pops the top one and writes it as a constant behind the arguments.
int act_count_start(CompilerContext* ctx, uint8_t n) {
  if (ctx->arg_count_top >= kMaxArgCounts) return set_compile_error(ctx, 35);
  ctx->arg_counts[ctx->arg_count_top++] = n;
  return 0;
}
int act_count1(CompilerContext* ctx) { return act_count_start(ctx, 1); }
int act_count2(CompilerContext* ctx) { return act_count_start(ctx, 2); }
int act_count_inc(CompilerContext* ctx) {
  if (ctx->arg_count_top <= 0) return set_compile_error(ctx, 20);
  uint8_t& c = ctx->arg_counts[ctx->arg_count_top - 1];
  // The count is written as a single byte, so it must not pass 255.
  if (c == 255) return set_compile_error(ctx, 20);
  ++c;
  return 0;
}
int act_count_write(CompilerContext* ctx) {
  if (ctx->arg_count_top <= 0) return set_compile_error(ctx, 20);
  uint8_t c = ctx->arg_counts[--ctx->arg_count_top];
  return emit2(ctx, kCodeByte, c);
}

int act_fn_err(CompilerContext* ctx) {
  list_end_check(ctx);
  return emit_code_byte(ctx, kOptFnErr);
}
int act_fn_erc(CompilerContext* ctx) {
  list_end_check(ctx);
  return emit2(ctx, kOptFnErc, kCodeExtendedStmt);
}
int act_opt_push(CompilerContext* ctx) {
  list_end_check(ctx);
  return push_operand_code(ctx, ctx->code);
}
// Writes the option's code behind its value; act_opt_push put it aside before the value was
// compiled. act_opt_x does the same with a byte added that marks the extended options.
int act_opt(CompilerContext* ctx) {
  uint8_t code;
  if (!pop_operand_code(ctx, &code)) return set_compile_error(ctx, 20);
  return emit_code_byte(ctx, code);
}
int act_opt_x(CompilerContext* ctx) {
  uint8_t code;
  if (!pop_operand_code(ctx, &code)) return set_compile_error(ctx, 20);
  return emit2(ctx, code, kCodeExtendedStmt);
}
// The mark is cleared by act_semi, act_then and act_else, so the limit applies to one statement
// and not to the whole line.
int act_once_key(CompilerContext* ctx) {
  if (ctx->flags & kActKeyOptionSeen) return set_compile_error(ctx, 20);
  ctx->flags |= kActKeyOptionSeen;
  return 0;
}
int act_once_srt(CompilerContext* ctx) {
  if (ctx->flags & kActSrtSeen) return set_compile_error(ctx, 20);
  ctx->flags |= kActSrtSeen;
  return 0;
}
// SRT= at most once in KEY(; PKY(, LKY( and FKY( take it repeatedly.
int act_once_fn_srt(CompilerContext* ctx) {
  // The function being compiled is the top of the operand-code stack; 0x76 is KEY(, and for others
  // the option passes without being counted.
  if (ctx->operand_index >= kOperandStackSize || ctx->operand_codes[ctx->operand_index] != 0x76) return 0;
  if (ctx->flags & kActFnSrtSeen) return set_compile_error(ctx, 20);
  ctx->flags |= kActFnSrtSeen;
  return 0;
}
// Replaces the waiting function code by its NTP form. Only 0x80 and 0x7C have one. This must
// happen before act_fn_pop, which reads the new code to choose prefix and result type.
int act_ntp(CompilerContext* ctx) {
  if (ctx->operand_index >= kOperandStackSize) return set_compile_error(ctx, 20);
  uint8_t& code = ctx->operand_codes[ctx->operand_index];
  if (code == 0x80) code = kXStrNtp;
  else if (code == 0x7C) code = kXNumNtp;
  else return set_compile_error(ctx, 20);
  return 0;
}
int act_ntp_size(CompilerContext* ctx) { return emit_code_byte(ctx, kCodeNtpSize); }

int act_arg_start(CompilerContext* ctx) {
  ctx->arg_start = ctx->code_ptr;
  return 0;
}
int act_api_ref(CompilerContext* ctx) {
  uint8_t* a = ctx->arg_start;
  if (a == nullptr) return 0;
  uint32_t n = static_cast<uint32_t>(ctx->code_ptr - a);
  // True only if the argument is a variable and nothing else: three bytes of reference, or four
  // with the integer prefix. A+1 compiles to more bytes and stays a value. Only the lone variable
  // gets kCodeRefOperand put in front.
  bool bare = (n == 3 && is_reference_code(a[0])) || (n == 4 && a[0] == kCodeIntVar && is_reference_code(a[1]));
  if (bare) {
    const uint8_t prefix = kCodeRefOperand;
    if (!insert_code(ctx, a, &prefix, 1)) return 3;
  }
  ctx->arg_start = nullptr;
  return 0;
}

int act_selector(CompilerContext* ctx) {
  int s = selector_of_token(ctx);
  if (s < 0) return set_compile_error(ctx, 20);
  if (emit2(ctx, kCodeByte, static_cast<uint8_t>(s)) != 0) return 3;
  // Keeps the address of the number, not of its code byte, so that act_sub_selector can still
  // change it.
  ctx->marked_byte = ctx->code_ptr - 1;
  return 0;
}
int act_win_selector(CompilerContext* ctx) { return act_selector(ctx); }
// Sets the top bit of the selector written last, turning 16 into 0x90. The selectors in the table
// stay below 0x80, so that bit is free.
int act_sub_selector(CompilerContext* ctx) {
  if (ctx->marked_byte == nullptr) return set_compile_error(ctx, 20);
  *ctx->marked_byte = static_cast<uint8_t>(*ctx->marked_byte | 0x80);
  return 0;
}
int act_symtab_selector(CompilerContext* ctx) {
  return emit2(ctx, kCodeByte, token_is(ctx, "SYMTABCURRENT") ? 1 : 0);
}
int act_hv_selector(CompilerContext* ctx) {
  return emit2(ctx, kCodeByte, token_is(ctx, "HORIZONTAL") ? 14 : 15);
}

int act_line_ref(CompilerContext* ctx) {
  int32_t line = token_line_number(ctx);
  if (line < 0) return set_compile_error(ctx, 20);
  return emit_line_constant(ctx, static_cast<uint16_t>(line));
}
int act_label_ref(CompilerContext* ctx) {
  list_end_check(ctx);
  uint32_t n = static_cast<uint32_t>(ctx->pos - ctx->token_start);
  uint16_t number = intern_label_name(ctx, ctx->token_start, n);
  if (number == 0) return 3;
  const uint8_t b[3] = {kCodeLabelRef, static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number)};
  return emit_bytes(ctx, b, 3);
}

// Actions get nothing but the context, so each constant needs a routine of its own to have an
// entry in kActionTable.
int act_const(CompilerContext* ctx, uint8_t n) { return emit_byte_constant(ctx, n); }
int act_const0(CompilerContext* ctx) { return act_const(ctx, 0); }
int act_const1(CompilerContext* ctx) { return act_const(ctx, 1); }
int act_const2(CompilerContext* ctx) { return act_const(ctx, 2); }
int act_const3(CompilerContext* ctx) { return act_const(ctx, 3); }
int act_const4(CompilerContext* ctx) { return act_const(ctx, 4); }
int act_const5(CompilerContext* ctx) { return act_const(ctx, 5); }
int act_const6(CompilerContext* ctx) { return act_const(ctx, 6); }
int act_const7(CompilerContext* ctx) { return act_const(ctx, 7); }
int act_const8(CompilerContext* ctx) { return act_const(ctx, 8); }
int act_const9(CompilerContext* ctx) { return act_const(ctx, 9); }
int act_const10(CompilerContext* ctx) { return act_const(ctx, 10); }
int act_const11(CompilerContext* ctx) { return act_const(ctx, 11); }
int act_const12(CompilerContext* ctx) { return act_const(ctx, 12); }
int act_const13(CompilerContext* ctx) { return act_const(ctx, 13); }
int act_const16(CompilerContext* ctx) { return act_const(ctx, 16); }
int act_minus_one(CompilerContext* ctx) {
  list_end_check(ctx);
  // Written as 1 with a negation behind it, which takes three bytes; the four-byte integer form of
  // -1 would take five.
  const uint8_t b[3] = {kCodeByte, 1, kOpNeg};
  return emit_bytes(ctx, b, 3);
}
int act_empty_string(CompilerContext* ctx) {
  list_end_check(ctx);
  return emit2(ctx, kCodeString, 0);
}
int act_blank_string(CompilerContext* ctx) {
  list_end_check(ctx);
  const uint8_t b[3] = {kCodeString, 1, ' '};
  return emit_bytes(ctx, b, 3);
}
int act_line1(CompilerContext* ctx) { return emit_line_constant(ctx, 1); }
int act_line65534(CompilerContext* ctx) { return emit_line_constant(ctx, 65534); }
// Doubles the line or label reference that ends the code, so one given line serves as both ends of
// a range. It must come straight after that reference; other endings give error 20.
int act_repeat_line(CompilerContext* ctx) {
  uint8_t* last = ctx->code_ptr - 3;
  if (last < ctx->code_base || (last[0] != kCodeLineRef && last[0] != kCodeLabelRef)) return set_compile_error(ctx, 20);
  const uint8_t b[3] = {last[0], last[1], last[2]};
  return emit_bytes(ctx, b, 3);
}
// Here the comparison operator is data: its code is written as the value of a byte constant, not
// as an operator to be executed. Codes outside the range from kOpEqAll to kOpLt are refused.
int act_relop_const(CompilerContext* ctx) {
  uint8_t code = ctx->code;
  if (ctx->terminal == T_EQ) code = kOpEq;
  else if (code == 0) code = relational_operator_code(ctx->token_start, ctx->pos);
  if (code < kOpEqAll || code > kOpLt) return set_compile_error(ctx, 20);
  return emit2(ctx, kCodeByte, code);
}
int act_token_code(CompilerContext* ctx) { return emit_code_byte(ctx, ctx->code); }

// ---- Statements ----

int act_stmt(CompilerContext* ctx) {
  // The address is taken before the code is written, because act_dim_finish may later have to
  // change this very byte.
  ctx->stmt_code = ctx->code_ptr;
  ctx->stmt_text = ctx->token_start;
  // Statement codes from 0x50 up belong to the extended set and are written behind a prefix byte.
  if (ctx->code >= 0x50) return emit2(ctx, kCodeExtendedStmt, ctx->code);
  return emit_code_byte(ctx, ctx->code);
}

int act_let(CompilerContext* ctx) {
  ctx->stmt_code = ctx->code_ptr;
  ctx->stmt_text = ctx->token_start;
  return emit_code_byte(ctx, kStmtLet);
}

int act_target_start(CompilerContext* ctx) {
  ctx->target_text = ctx->token_start;
  return 0;
}

int act_semi(CompilerContext* ctx) {
  // These marks hold for one statement. last_separator is forgotten too, so that an action in the
  // next statement cannot change or remove a separator of this one.
  ctx->flags &= ~(kActKeepSeparator | kActIoStatement | kActKeyOptionSeen | kActSrtSeen);
  ctx->last_separator = nullptr;
  return emit_code_byte(ctx, kCodeStmtSep);
}

int act_label_check(CompilerContext* ctx) {
  // A name at the start of the line followed by ":" before any "=" or ";"
  // defines a label.
  bool label = false;
  for (const uint8_t* p = ctx->pos; p < ctx->text_end; ++p) {
    if (*p == ' ') continue;
    label = *p == ':';
    break;
  }
  // A label and an assignment both start with a name, so the grammar cannot choose on the name
  // alone. The first character after blanks decides, and the result 2 reports that another
  // alternative was put in place.
  uint16_t nt = label ? NT_LabelStmt : NT_AssignFromName;
  if (!select_default_alternative(ctx, nt)) return set_compile_error(ctx, 20);
  return 2;
}

int act_label_def(CompilerContext* ctx) {
  uint32_t n = static_cast<uint32_t>(ctx->pos - ctx->token_start);
  uint16_t number = intern_label_name(ctx, ctx->token_start, n);
  if (number == 0) return 3;
  const uint8_t b[6] = {kCodeExtendedStmt, kStmtLabel, kCodeHeadEnd, kCodeLabelRef, static_cast<uint8_t>(number >> 8),
                        static_cast<uint8_t>(number)};
  if (emit_bytes(ctx, b, 6) != 0) return 3;
  // Must follow the writing of the six bytes, since emit_code_byte clears kActLabelJustWritten
  // each time.
  ctx->flags |= kActLabelJustWritten | kActLabelDefinition;
  return 0;
}

// Accepts a statement only when nothing but the three-byte line number stands before it, or when a
// label was written immediately before.
int act_first_only(CompilerContext* ctx) {
  bool first = ctx->code_ptr == ctx->code_base + 3 || (ctx->flags & kActLabelJustWritten);
  return first ? 0 : set_compile_error(ctx, 20);
}

int act_no_exec(CompilerContext* ctx) { return emit_code_byte(ctx, kCodeNoExec); }
int act_io_flag(CompilerContext* ctx) {
  ctx->flags |= kActIoStatement;
  return 0;
}
// Ends a stretch where plain variables are compiled as assignment targets
// (PACK ARRAY's receiving variable, before its mode value).
int act_io_flag_off(CompilerContext* ctx) {
  ctx->flags &= ~kActIoStatement;
  return 0;
}

int act_rem(CompilerContext* ctx) {
  ctx->flags |= kCtxRestOfLine;
  // Without a line number the remark is not kept: no code is written here, and the flag makes
  // act_text and act_text_empty skip the text as well.
  if (ctx->line_number == 0) {
    ctx->flags |= kActImmediateRem;
    return 0;
  }
  return emit_code_byte(ctx, kCodeNoExec);
}
int act_rest(CompilerContext* ctx) {
  ctx->flags |= kCtxRestOfLine;
  return 0;
}
int act_text(CompilerContext* ctx) {
  if (ctx->flags & kActImmediateRem) return 0;
  uint32_t n = static_cast<uint32_t>(ctx->pos - ctx->token_start);
  // The text follows a two-byte length with the high byte first, even when it is short.
  const uint8_t h[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  if (emit_bytes(ctx, h, 2) != 0) return 3;
  return emit_bytes(ctx, ctx->token_start, n);
}
int act_text_empty(CompilerContext* ctx) {
  if (ctx->flags & kActImmediateRem) return 0;
  return emit2(ctx, 0, 0);
}
int act_table_data(CompilerContext* ctx) {
  uint32_t digits = static_cast<uint32_t>(ctx->pos - ctx->token_start);
  // The length counts bytes, not digits: eight digits give the header length 0 4 and four bytes.
  uint32_t n = digits / 2;
  const uint8_t h[3] = {kCodeTableData, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  if (emit_bytes(ctx, h, 3) != 0) return 3;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t hi = ctx->token_start[2 * i], lo = ctx->token_start[2 * i + 1];
    if (emit_code_byte(ctx, static_cast<uint8_t>(hex_value(hi) << 4 | hex_value(lo))) != 0) return 3;
  }
  return 0;
}

// Behind the head the item list starts, where plain variables are compiled as targets. No
// separator exists yet, so an old address must not be taken for one.
int act_head_end(CompilerContext* ctx) {
  if (emit_code_byte(ctx, kCodeHeadEnd) != 0) return 3;
  ctx->flags |= kActIoStatement;
  ctx->last_separator = nullptr;
  return 0;
}
int act_f4(CompilerContext* ctx) { return emit_code_byte(ctx, kCodeHeadEnd); }
int act_chan_end(CompilerContext* ctx) { return emit_code_byte(ctx, kCodeChannelEnd); }
// Writes the usual separator before the kind of item is known and keeps its address.
// list_end_check, act_to_skip or act_to_iol may still change the byte, and act_unsep or
// act_drop_sep may take it back.
int act_sep(CompilerContext* ctx) {
  if (emit_code_byte(ctx, kCodeItem) != 0) return 3;
  ctx->last_separator = ctx->code_ptr - 1;
  return 0;
}
int act_unsep(CompilerContext* ctx) {
  // The separator is taken back only while it is the last byte written; otherwise an item follows
  // it and code_ptr must not move.
  if (ctx->last_separator != nullptr && ctx->last_separator == ctx->code_ptr - 1) --ctx->code_ptr;
  ctx->last_separator = nullptr;
  return 0;
}
// Differs from act_unsep in respecting kActKeepSeparator: a separator that act_keep_sep has
// claimed stays at the end of the list.
int act_drop_sep(CompilerContext* ctx) {
  if (!(ctx->flags & kActKeepSeparator) && ctx->last_separator != nullptr &&
      ctx->last_separator == ctx->code_ptr - 1) {
    --ctx->code_ptr;
    ctx->last_separator = nullptr;
  }
  return 0;
}
int act_keep_sep(CompilerContext* ctx) {
  ctx->flags |= kActKeepSeparator;
  return 0;
}
int act_to_skip(CompilerContext* ctx) {
  if (ctx->last_separator == nullptr) return set_compile_error(ctx, 20);
  *ctx->last_separator = kCodeSkipItem;
  ctx->last_separator = nullptr;  // a "*" at the end of the list is an item too
  return 0;
}
int act_to_iol(CompilerContext* ctx) {
  if (ctx->last_separator == nullptr) return set_compile_error(ctx, 20);
  *ctx->last_separator = kOptIol;
  ctx->last_separator = nullptr;  // the line reference that follows keeps it
  return 0;
}
int act_valid_open(CompilerContext* ctx) {
  // Validation belongs to an item that receives input. If the separator was already changed to
  // another kind, the item is no such variable and the clause is refused.
  if (ctx->last_separator != nullptr && *ctx->last_separator != kCodeItem) return set_compile_error(ctx, 20);
  ctx->last_separator = nullptr;
  return emit_code_byte(ctx, kCodeValidation);
}
int act_valid_end(CompilerContext* ctx) { return emit_code_byte(ctx, kCodeValidEnd); }
int act_valid_len(CompilerContext* ctx) { return emit_code_byte(ctx, kCodeValidLen); }
int act_require_eq(CompilerContext* ctx) {
  uint8_t code = ctx->code;
  if (code == 0) code = relational_operator_code(ctx->token_start, ctx->pos);
  return code == kOpEq ? 0 : set_compile_error(ctx, 20);
}

int act_assign_sep(CompilerContext* ctx) { return emit_code_byte(ctx, kCodeAssignSep); }

int act_copy_target(CompilerContext* ctx) {
  // The target's text from its first character up to the "=" replaces the
  // ":" and the scan goes on in the spliced text.
  const uint8_t* t = ctx->target_text;
  if (t == nullptr) return set_compile_error(ctx, 20);
  const uint8_t* eq = t;
  while (eq < ctx->text_end && *eq != '=') ++eq;
  // For TOTAL=:+5 the buffer receives TOTAL, a blank and +5, and scanning goes on at its start.
  // The size is tested before the first byte is copied.
  uint8_t* buf = g_expanded[g_expanded_index];
  g_expanded_index ^= 1;
  size_t target_len = static_cast<size_t>(eq - t);
  size_t rest = static_cast<size_t>(ctx->text_end - ctx->pos);
  if (target_len + 1 + rest > sizeof g_expanded[0]) return set_compile_error(ctx, 33);
  std::memmove(buf, t, target_len);
  // The blank keeps the target's last character from running together with what followed the ":".
  buf[target_len] = ' ';
  std::memmove(buf + target_len + 1, ctx->pos, rest);
  // Only the first expansion records its place. At a later one token_start already points into a
  // buffer and would be of no use to source_position.
  if (ctx->expanded_at == nullptr) ctx->expanded_at = ctx->token_start;
  ctx->pos = buf;
  ctx->text_end = buf + target_len + 1 + rest;
  return 0;
}

int act_cond_begin(CompilerContext*) { return 0; }
// Makes sure that a condition ends in a truth value; a comparison is one already. It reads what
// act_endexpr left, so it has to run straight after the condition.
int act_cond_end(CompilerContext* ctx) {
  if (!ctx->last_was_comparison) return emit2(ctx, kCodeExtendedExpr, kXTruth);
  return 0;
}

int act_then(CompilerContext* ctx) {
  if (ctx->skip_count >= kMaxPendingSkips) return set_compile_error(ctx, 35);
  // The constant 0 is a placeholder for the length of the THEN part. Its address goes on the skips
  // stack, and patch_skip fills it in at the ELSE or FI.
  const uint8_t b[3] = {kCodeStmtSep, kCodeByte, 0};
  if (emit_bytes(ctx, b, 3) != 0) return 3;
  ctx->skips[ctx->skip_count++] = ctx->code_ptr - 2;
  ctx->flags &= ~(kActKeepSeparator | kActIoStatement | kActKeyOptionSeen | kActSrtSeen);
  ctx->last_separator = nullptr;
  return 0;
}

int act_else(CompilerContext* ctx) {
  if (ctx->skip_count >= kMaxPendingSkips) return set_compile_error(ctx, 35);
  // Looked up before the new ELSE entry is pushed, which would otherwise count as one more nested
  // IF.
  int then_index = matching_then(ctx, ctx->skip_count - 1);
  if (then_index < 0) return set_compile_error(ctx, 20);
  const uint8_t b[4] = {kCodeStmtSep, kCodeSkip, kCodeByte, 0};
  if (emit_bytes(ctx, b, 4) != 0) return 3;
  uint8_t* else_entry = ctx->code_ptr - 3;
  // Pushed before the THEN skip is patched: if that constant has to be widened, the bytes behind
  // it move and shift_addresses corrects this entry as well. The THEN skip then leads behind the
  // ELSE's own skip, to the start of the ELSE part.
  ctx->skips[ctx->skip_count++] = else_entry;
  if (patch_skip(ctx, ctx->skips[then_index], ctx->code_ptr) != 0) return 3;
  ctx->flags &= ~(kActKeepSeparator | kActIoStatement | kActKeyOptionSeen | kActSrtSeen);
  ctx->last_separator = nullptr;
  return 0;
}

int act_fi(CompilerContext* ctx) {
  if (ctx->skip_count <= 0) return set_compile_error(ctx, 20);
  if (emit_code_byte(ctx, kCodeStructEnd) != 0) return 3;
  int last = ctx->skip_count - 1;
  uint8_t* entry = ctx->skips[last];
  // The last pending skip, THEN or ELSE, leads behind the closing byte just written.
  if (patch_skip(ctx, skip_constant_of(entry), ctx->code_ptr) != 0) return 3;
  entry = ctx->skips[last];
  if (entry[0] == kCodeSkip) {
    // An ELSE takes its THEN off the stack with it. The THEN lies at a lower index, so removing
    // the ELSE first leaves then_index valid.
    int then_index = matching_then(ctx, last - 1);
    remove_skip(ctx, last);
    if (then_index >= 0) remove_skip(ctx, then_index);
  } else {
    remove_skip(ctx, last);
  }
  return 0;
}

// The GOTO/GOSUB code of ON is below 0x50, so straight after a selector that
// ends in a comparison (or LIKE, or the truth test) the operator would take it
// and the 0xF4 behind it for a jump word. A filler byte between them keeps the
// operator's result on the stack; every walker steps over 0xF8 as one byte.
bool ends_in_comparison(const CompilerContext* ctx) {
  // The flag is needed besides the bytes, since the last byte could also be part of a constant
  // that happens to have the value of an operator.
  if (!ctx->last_was_comparison || ctx->code_ptr - ctx->code_base < 2) return false;
  uint8_t last = ctx->code_ptr[-1];
  if (last >= kOpEqAll && last <= kOpLt) return true;
  return ctx->code_ptr[-2] == kCodeExtendedExpr && (last == kXLike || last == kXTruth);
}
int emit_on_kind(CompilerContext* ctx, uint8_t code) {
  if (ends_in_comparison(ctx) && emit_code_byte(ctx, kCodeStructEnd) != 0) return 3;
  return emit_code_byte(ctx, code);
}
int act_on_goto(CompilerContext* ctx) { return emit_on_kind(ctx, kStmtOnGoto); }
int act_on_gosub(CompilerContext* ctx) { return emit_on_kind(ctx, kStmtOnGosub); }

// DIM: a dimension with a lower bound makes every dimension of its item
// lower:upper. The first array item decides the statement's code; a later
// item's colon switches the executor for that item alone, so an item
// without bounds after a bounded one keeps its highest subscripts.
int act_dim_statement(CompilerContext* ctx) {
  ctx->dim_statement_bounds = false;
  ctx->dim_array_seen = false;
  return 0;
}
int act_dim_item(CompilerContext* ctx) {
  ctx->dim_count = 0;
  ctx->dim_bounds = 0;
  for (int i = 0; i < 3; ++i) {
    ctx->dim_start[i] = nullptr;
    ctx->dim_has_lower[i] = 0;
  }
  // The first dimension starts right here; act_dim_start records the second and third. The
  // addresses show act_dim_end where a lower bound can be put in.
  ctx->dim_start[0] = ctx->code_ptr;
  ctx->dim_count = 1;
  return 0;
}
int act_dim_start(CompilerContext* ctx) {
  if (ctx->dim_count >= 3) return set_compile_error(ctx, 20);
  ctx->dim_start[ctx->dim_count++] = ctx->code_ptr;
  return 0;
}
int act_dim_lower(CompilerContext* ctx) {
  if (ctx->dim_count == 0) return set_compile_error(ctx, 20);
  ctx->dim_has_lower[ctx->dim_count - 1] = 1;
  ++ctx->dim_bounds;
  return emit_code_byte(ctx, kCodeBoundColon);
}
int act_dim_end(CompilerContext* ctx) {
  const bool first = !ctx->dim_array_seen;
  ctx->dim_array_seen = true;
  // With no lower bound in the item, its dimensions stay as they were written.
  if (ctx->dim_bounds == 0) return 0;
  if (first) ctx->dim_statement_bounds = true;
  const uint8_t lower[3] = {kCodeByte, 0, kCodeBoundColon};
  // If A[5,1:3] is dimensioned, the first dimension has no lower bound and gets 0 and a colon put
  // before the 5, which makes it 0:5. Going from the last dimension to the first, an insertion
  // moves only code that was already dealt with.
  for (int i = ctx->dim_count - 1; i >= 0; --i) {
    if (!ctx->dim_has_lower[i] && ctx->dim_start[i] != nullptr) {
      if (!insert_code(ctx, ctx->dim_start[i], lower, 3)) return 3;
    }
  }
  return 0;
}
int act_dim_finish(CompilerContext* ctx) {
  if (!ctx->dim_statement_bounds || ctx->stmt_code == nullptr) return 0;
  // 0x41 becomes 0x8E 0x77.
  uint8_t* at = ctx->stmt_code;
  const uint8_t prefix = kCodeExtendedStmt;
  // The insertion moves the old statement byte to at[1], where it is overwritten with the new
  // code. stmt_code has moved along with it and is set back to the prefix, where the statement now
  // begins.
  if (!insert_code(ctx, at, &prefix, 1)) return 3;
  at[1] = kStmtDimBounds;
  ctx->stmt_code = at;
  return 0;
}

// Sort definitions of MSORT, KISAM and ADDSORT.
int act_sort_begin(CompilerContext* ctx) {
  // Counting starts at 1 because the first definition is already under way; act_def_more adds the
  // others up to 16. Segments are counted in the same way within each definition.
  ctx->sort_definitions = 1;
  return 0;
}
int act_def_more(CompilerContext* ctx) {
  if (++ctx->sort_definitions > 16) return set_compile_error(ctx, 20);
  return 0;
}
int act_seg_begin(CompilerContext* ctx) {
  ctx->sort_segments = 1;
  return 0;
}
int act_seg_more(CompilerContext* ctx) {
  if (++ctx->sort_segments > 16) return set_compile_error(ctx, 20);
  return 0;
}
int act_seg_start(CompilerContext* ctx) {
  ctx->segment_start = ctx->code_ptr;
  return 0;
}
// A segment without a field number gets field 0 put in front of what was already compiled for it,
// since its absence is noticed only later.
int act_seg_field0(CompilerContext* ctx) {
  if (ctx->segment_start == nullptr) return set_compile_error(ctx, 20);
  const uint8_t zero[2] = {kCodeByte, 0};
  return insert_code(ctx, ctx->segment_start, zero, 2) ? 0 : 3;
}
int act_seg_count(CompilerContext* ctx) { return emit2(ctx, kCodeByte, ctx->sort_segments); }
int act_mark_pos(CompilerContext* ctx) {
  ctx->mark_pos = ctx->code_ptr;
  return 0;
}
// The number of definitions is known at the end but stands in front of them, so it is inserted at
// the place act_mark_pos recorded.
int act_def_count_at_mark(CompilerContext* ctx) {
  if (ctx->mark_pos == nullptr) return set_compile_error(ctx, 20);
  const uint8_t count[2] = {kCodeByte, ctx->sort_definitions};
  return insert_code(ctx, ctx->mark_pos, count, 2) ? 0 : 3;
}

// INSERT ARRAY and DELETE ARRAY: up to three pairs, the missing ones 0, 0,
// then the array itself as the operand.
int act_pairs_begin(CompilerContext* ctx) {
  ctx->pair_count = 0;
  return 0;
}
int act_pair(CompilerContext* ctx) {
  if (++ctx->pair_count > 3) return set_compile_error(ctx, 20);
  return 0;
}
int act_pairs_fill(CompilerContext* ctx) {
  // The operands always number three pairs: after one given pair, two pairs of zeros are added,
  // eight bytes in all. The byte behind them introduces the array.
  for (int i = ctx->pair_count; i < 3; ++i) {
    const uint8_t zeros[4] = {kCodeByte, 0, kCodeByte, 0};
    if (emit_bytes(ctx, zeros, 4) != 0) return 3;
  }
  return emit_code_byte(ctx, kCodeRefOperand);
}

// Built from the same list as kActionTable, so both tables agree on the numbers. The extra first
// entry makes the actions count from 1.
const bool kIsTest[] = {
    false,
#define X(name, test) test != 0,
#include "engine/grammar/actions.def"
#undef X
};

}  // namespace

// The place of a name in actions.def is its action number, so reordering that list renumbers the
// actions.
const SemanticAction kActionTable[] = {
    nullptr,
#define X(name, test) act_##name,
#include "engine/grammar/actions.def"
#undef X
};
// The null entry at the front is not an action, hence the - 1; kActionCount is therefore also the
// highest valid number.
const int kActionCount = static_cast<int>(sizeof kActionTable / sizeof kActionTable[0]) - 1;

// Numbers outside the table, 0 included, give false instead of reading beyond kIsTest.
bool action_is_precedence_test(int number) {
  return number >= 1 && number <= kActionCount && kIsTest[number];
}
