/*
 * Cuts source text into tokens with a state table, steered by what the parser expects next.
 * read_next_token picks a start state from the parse stack and calls scan_token, which runs as far
 * as the table allows and records in the context where a shorter token could have ended. The
 * longest candidate that resolves wins: first as a keyword, then, on a second pass from the same
 * position, as a name, number or other literal. Setting kCtxBacktrack before the next call rejects
 * the last token and resumes with the next shorter candidate, so the context must be left as it
 * was.
 */
#include "engine/lexer.h"

#include "engine/keyword_table.h"
#include "engine/parser.h"

namespace {

// Upper case only; a lower-case letter matches none of the letter classes built on this.
bool is_letter(uint8_t c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
bool is_hex(uint8_t c) { return is_digit(c) || (c >= 'A' && c <= 'F'); }

struct Transition {
  uint8_t cls;
  uint8_t next;
};

// Classes 36 and up are single characters the table needs besides the 36
// numbered classes: 36 '$', 37 '(', 38 '[', 39 digit, 40 '.', 41 'E' ...
// kept as the numbered ones wherever the numbered ones fit.
constexpr int kMaxTransitions = 18;
// Only the first count transitions are valid. No row below lists two classes that share a
// character, so their order within a row does not matter.
struct StateRow {
  uint8_t count;
  Transition t[kMaxTransitions];
};

// Pseudo-classes for single characters that the table names directly.
constexpr uint8_t kQuote = 7, kDollar = 15, kLParen = 20, kLBracket = 30, kPercent = 31,
                  kHash = 33, kDot = 14, kEquals = 13, kGreater = 11, kLess = 12, kStar = 10,
                  kAt = 9, kApos = 23, kCaret = 24, kRBracket = 26, kPlus = 21, kMinus = 4;
constexpr uint8_t kLetterExceptF = 0, kLetter = 1, kDigit = 2, kF = 3, kHexDigit = 5,
                  kNotQuote = 6, kPunct = 8, kLetterExceptN = 16, kN = 17, kE = 18, kAny = 19,
                  kLetterDigit = 22, kDigitUnderscore = 27, kNameChar = 28, kParenOrBracket = 29,
                  kMnemonicChar = 32, kDataNameChar = 34, kFormatNameChar = 35;

// Row 19 is reached after two letters and one more name character, and is where ( and = can
// complete a keyword: ERR= runs 13, 18, 19, 21. F has its own row so that FNA( can run 23, 24, 25,
// 26. No other row leads to rows 34, 37, 42 and 47, so they serve only as start states.
const StateRow kRows[70] = {
    /* 0 */ {0, {}},
    /* 1 */ {17, {{kLetterExceptF, 13}, {kDigit, 27}, {kF, 23}, {kQuote, 2}, {kPunct, 12}, {kAt, 4},
                  {kStar, 6}, {kGreater, 8}, {kLess, 10}, {kEquals, 11}, {kDot, 32}, {kDollar, 43},
                  {kApos, 49}, {kCaret, 7}, {kRBracket, 58}, {kPercent, 64}, {kHash, 64}}},
    /* 2 */ {2, {{kNotQuote, 2}, {kQuote, 3}}},
    /* 3 */ {0, {}},
    /* 4 */ {1, {{kLParen, 5}}},
    /* 5 */ {0, {}},
    /* 6 */ {1, {{kStar, 7}}},
    /* 7 */ {0, {}},
    /* 8 */ {2, {{kLess, 9}, {kEquals, 9}}},
    /* 9 */ {0, {}},
    /* 10 */ {2, {{kGreater, 9}, {kEquals, 9}}},
    /* 11 */ {3, {{kLetter, 61}, {kGreater, 9}, {kLess, 9}}},
    /* 12 */ {0, {}},
    /* 13 */ {5, {{kLetter, 18}, {kDollar, 16}, {kDigitUnderscore, 15}, {kParenOrBracket, 14}, {kPercent, 62}}},
    /* 14 */ {0, {}},
    /* 15 */ {4, {{kDollar, 16}, {kNameChar, 15}, {kParenOrBracket, 14}, {kPercent, 62}}},
    /* 16 */ {2, {{kLParen, 17}, {kLBracket, 59}}},
    /* 17 */ {0, {}},
    /* 18 */ {4, {{kDollar, 16}, {kNameChar, 19}, {kParenOrBracket, 14}, {kPercent, 62}}},
    /* 19 */ {7, {{kLetter, 22}, {kEquals, 21}, {kDollar, 16}, {kLParen, 20}, {kDigitUnderscore, 15},
                  {kLBracket, 14}, {kPercent, 62}}},
    /* 20 */ {0, {}},
    /* 21 */ {0, {}},
    /* 22 */ {4, {{kDollar, 16}, {kNameChar, 22}, {kParenOrBracket, 14}, {kPercent, 62}}},
    /* 23 */ {6, {{kDollar, 16}, {kLetterExceptN, 18}, {kN, 24}, {kDigitUnderscore, 15},
                  {kParenOrBracket, 14}, {kPercent, 62}}},
    /* 24 */ {1, {{kLetter, 25}}},
    /* 25 */ {3, {{kDollar, 53}, {kLParen, 26}, {kNameChar, 25}}},
    /* 26 */ {0, {}},
    /* 27 */ {3, {{kDigit, 27}, {kDot, 33}, {kE, 28}}},
    /* 28 */ {3, {{kDigit, 31}, {kMinus, 30}, {kPlus, 29}}},
    /* 29 */ {1, {{kDigit, 31}}},
    /* 30 */ {1, {{kDigit, 31}}},
    /* 31 */ {1, {{kDigit, 31}}},
    /* 32 */ {1, {{kDigit, 33}}},
    /* 33 */ {2, {{kDigit, 33}, {kE, 28}}},
    /* 34 */ {1, {{kHexDigit, 35}}},
    /* 35 */ {1, {{kHexDigit, 36}}},
    /* 36 */ {1, {{kHexDigit, 35}}},
    /* 37 */ {1, {{kDigit, 37}}},
    /* 38 */ {0, {}}, /* 39 */ {0, {}}, /* 40 */ {0, {}}, /* 41 */ {0, {}},
    /* 42 */ {1, {{kAny, 42}}},
    /* 43 */ {2, {{kHexDigit, 44}, {kDollar, 46}}},
    /* 44 */ {1, {{kHexDigit, 45}}},
    /* 45 */ {2, {{kHexDigit, 44}, {kDollar, 46}}},
    /* 46 */ {0, {}},
    /* 47 */ {1, {{kEquals, 48}}},
    /* 48 */ {0, {}},
    /* 49 */ {1, {{kMnemonicChar, 50}}},
    /* 50 */ {1, {{kMnemonicChar, 51}}},
    /* 51 */ {2, {{kApos, 52}, {kMnemonicChar, 51}}},
    /* 52 */ {0, {}},
    /* 53 */ {1, {{kLParen, 54}}},
    /* 54 */ {0, {}},
    /* 55 */ {0, {}}, /* 56 */ {0, {}}, /* 57 */ {0, {}},
    /* 58 */ {3, {{kDollar, 16}, {kNameChar, 15}, {kParenOrBracket, 14}}},
    /* 59 */ {0, {}},
    /* 60 */ {0, {}},
    /* 61 */ {1, {{kLetter, 61}}},
    /* 62 */ {1, {{kLBracket, 63}}},
    /* 63 */ {0, {}},
    /* 64 */ {1, {{kFormatNameChar, 65}}},
    /* 65 */ {3, {{kDot, 66}, {kDollar, 69}, {kFormatNameChar, 65}}},
    /* 66 */ {1, {{kDataNameChar, 67}}},
    /* 67 */ {2, {{kLParen, 68}, {kDataNameChar, 67}}},
    /* 68 */ {0, {}},
    /* 69 */ {0, {}},
};

// What a scan ending in a state may mean. keyword allows a table lookup on the first pass;
// terminal and code apply on the second. backtrack makes scan_token keep a separate candidate at
// this state.
struct StateInfo {
  bool keyword;
  bool backtrack;
  uint16_t terminal;  // 0: not a token state
  uint8_t code;
};

StateInfo state_info(uint8_t s) {
  switch (s) {
    case 3: return {false, false, T_STRING, 0xE3};
    case 5: case 6: case 7: case 12: return {true, false, 0, 0};
    case 8: return {false, false, T_RELOP, 0x55};
    // One state stands for all the two-character relations, so there is no single code to give;
    // relational_operator_code tells them apart by their text.
    case 9: return {false, false, T_RELOP, 0};
    case 10: return {false, false, T_RELOP, 0x59};
    case 11: return {true, false, T_RELOP, 0x54};
    case 13: case 15: case 23: return {false, true, T_NUMVAR, 0xC8};
    case 14: return {false, true, T_NUMARR, 0xC8};
    case 16: return {false, true, T_STRVAR, 0xCC};
    case 17: return {false, true, T_STRSUB, 0xCC};
    case 18: case 19: case 22: return {true, true, T_NUMVAR, 0xC8};
    case 20: return {true, true, T_NUMARR, 0xC8};
    case 21: case 58: case 61: return {true, true, 0, 0};
    case 26: return {false, false, T_FNNUM, 0x8F};
    case 27: case 31: case 32: case 33: return {false, false, T_NUMBER, 0xEA};
    // Not a token, but kept as a candidate so the number before it survives. In 10ELSE the scan
    // reaches 10E, fails there and falls back to 10, leaving ELSE to be read next.
    case 28: return {false, true, 0, 0};
    case 36: return {false, false, T_HEXDATA, 0xFB};
    case 37: return {false, false, T_LINENUM, 0xE0};
    case 42: return {false, false, T_RESTOFLINE, 0xFF};
    case 46: return {false, false, T_HEXSTR, 0xE5};
    case 48: return {false, false, T_ASSIGN, 0xFF};
    case 52: return {false, false, T_MNEMONIC, 0xFF};
    case 54: return {false, false, T_FNSTR, 0x8F};
    case 59: return {false, true, T_STRARR, 0xCC};
    case 62: return {false, true, T_INTVAR, 0xC8};
    case 63: return {false, true, T_INTARR, 0xC8};
    case 65: return {false, true, T_FORMATNAME, 0xA8};
    case 67: return {false, true, T_DATANAME, 0xAA};
    case 68: return {false, true, T_DATANAMESUB, 0xAC};
    case 69: return {false, false, T_FORMATVAR, 0xAE};
    default: return {false, false, 0, 0};
  }
}

// Whether a keyword cut short at p would end where a word ends, rather than in the middle of a
// longer name.
bool is_boundary(const CompilerContext* ctx, const uint8_t* p) {
  if (p >= ctx->text_end) return true;
  return *p == ' ' || *p == '(' || *p == '=';
}

}  // namespace

bool char_in_class(uint8_t ch, int cls) {
  switch (cls) {
    case 0: return is_letter(ch) && ch != 'F';
    case 1: return is_letter(ch);
    case 2: return is_digit(ch);
    case 3: return ch == 'F';
    case 4: return ch == '-';
    case 5: return is_hex(ch);
    case 6: return ch != '"';
    case 7: return ch == '"';
    case 8: {
      const char* set = ")(:+/,;-?![&";
      for (const char* s = set; *s; ++s) if (ch == static_cast<uint8_t>(*s)) return true;
      return false;
    }
    case 9: return ch == '@';
    case 10: return ch == '*';
    case 11: return ch == '>';
    case 12: return ch == '<';
    case 13: return ch == '=';
    case 14: return ch == '.';
    case 15: return ch == '$';
    case 16: return is_letter(ch) && ch != 'N';
    case 17: return ch == 'N';
    case 18: return ch == 'E';
    case 19: return true;
    case 20: return ch == '(';
    case 21: return ch == '+';
    case 22: return is_letter(ch) || is_digit(ch);
    case 23: return ch == '\'';
    case 24: return ch == '^';
    case 25: return false;
    case 26: return ch == ']';
    case 27: return is_digit(ch) || ch == '_';
    case 28: return is_letter(ch) || is_digit(ch) || ch == '_';
    case 29: return ch == '(' || ch == '[';
    case 30: return ch == '[';
    case 31: return ch == '%';
    case 32: return is_letter(ch) || is_digit(ch) || ch == '_' || ch == '+' || ch == '-' || ch == '.';
    case 33: return ch == '#';
    case 34: return is_letter(ch) || is_digit(ch) || ch == '%' || ch == '-' || ch == '_' || ch >= 128;
    case 35: {
      if (ch < 0x20 || ch > 0x7E) return false;
      return ch != '=' && ch != '.' && ch != ';' && ch != ',' && ch != '$' && ch != '&' && ch != ' ';
    }
    default: return false;
  }
}

// Changes the state only when a transition exists, so a caller can probe with a copy. The limit of
// 70 is the number of rows.
bool lexer_transition(uint8_t* state, uint8_t ch) {
  if (*state >= 70) return false;
  const StateRow& row = kRows[*state];
  for (int i = 0; i < row.count; ++i) {
    if (char_in_class(ch, row.t[i].cls)) {
      *state = row.t[i].next;
      return true;
    }
  }
  return false;
}

// Sets terminal and code only on a hit. The token text has had its blanks dropped during the scan,
// so GO TO is looked up as GOTO.
int lookup_keyword(CompilerContext* ctx) {
  KeywordEntry e{};
  if (!find_keyword(ctx->token_text, ctx->token_length, &e)) return 0;
  ctx->terminal = e.terminal;
  ctx->code = e.code;
  return 1;
}

// Takes the first two non-blank characters, in either order: "= <" gives 0x57 just like "<=".
// Pairs are tested before single characters, since otherwise "<=" would be taken for "<". Returns
// 0 if no relation is found.
uint8_t relational_operator_code(const uint8_t* text, const uint8_t* end) {
  uint8_t c[2] = {0, 0};
  int n = 0;
  for (const uint8_t* p = text; p < end && n < 2; ++p) {
    if (*p != ' ') c[n++] = *p;
  }
  if ((c[0] == '<' && c[1] == '>') || (c[0] == '>' && c[1] == '<')) return 0x56;
  if ((c[0] == '<' && c[1] == '=') || (c[0] == '=' && c[1] == '<')) return 0x57;
  if ((c[0] == '>' && c[1] == '=') || (c[0] == '=' && c[1] == '>')) return 0x58;
  if (c[0] == '=') return 0x54;
  if (c[0] == '>') return 0x55;
  if (c[0] == '<') return 0x59;
  return 0;
}

// Accepts one character, or one and a digit, after a closing ( or [ and then a $ are taken off:
// A1$( passes, AB does not. A$[ is refused, and so is A%, because % is not a digit.
bool is_short_name(const CompilerContext* ctx) {
  int n = ctx->token_length;
  const uint8_t* t = ctx->token_text;
  bool dropped_bracket = false;
  if (n > 0 && (t[n - 1] == '(' || t[n - 1] == '[')) {
    dropped_bracket = t[n - 1] == '[';
    --n;
  }
  if (n > 0 && t[n - 1] == '$') {
    if (dropped_bracket) return false;
    --n;
  }
  if (n == 1) return true;
  return n == 2 && is_digit(t[1]);
}

int scan_token(CompilerContext* ctx, uint8_t start_state) {
  const bool first_pass = (ctx->flags & kCtxFirstPass) != 0;
  const bool skip_blanks = first_pass || g_prm_shortvar != 0;
  // The candidates of the previous call are still in the context, so nothing is scanned again; the
  // top one is dropped and the next shorter one tried.
  if (ctx->flags & kCtxBacktrack) {
    ctx->flags &= ~kCtxBacktrack;
    goto back_up;
  }
  {
    ctx->backtrack_count = 0;
    while (ctx->pos < ctx->text_end && *ctx->pos == ' ') ++ctx->pos;
    ctx->token_start = ctx->pos;
    ctx->token_length = 0;
    uint8_t state = start_state;
    int consumed = 0;
    const uint8_t* p = ctx->pos;
    while (p < ctx->text_end) {
      uint8_t ch = *p;
      const uint8_t* at = p;
      // Blanks belong to the text inside a string and in the rest of a line. Elsewhere they are
      // skipped if the token can go on after them; otherwise it ends before them, so trailing
      // blanks are not consumed.
      if (ch == ' ' && state != 2 && state != kStateRestOfLine && consumed > 0) {
        if (!skip_blanks) break;
        const uint8_t* q = p;
        while (q < ctx->text_end && *q == ' ') ++q;
        if (q >= ctx->text_end) break;
        uint8_t probe = state;
        if (!lexer_transition(&probe, *q)) break;
        at = q;
        ch = *q;
      }
      uint8_t next = state;
      if (!lexer_transition(&next, ch)) break;
      state = next;
      p = at + 1;
      ++consumed;
      // Text beyond kTokenTextMax is dropped, but the scan and the recorded position still move on
      // to the end of the token.
      if (ctx->token_length < kTokenTextMax) ctx->token_text[ctx->token_length++] = ch;
      // The first character always opens an entry, so the index below is not negative. Other
      // states overwrite the top entry, as happens once the stack is full, so the top is always
      // the longest match.
      if ((consumed == 1 || state_info(state).backtrack) && ctx->backtrack_count < kBacktrackDepth) {
        ++ctx->backtrack_count;
      }
      BacktrackEntry& top = ctx->backtrack[ctx->backtrack_count - 1];
      top.state = state;
      top.pos = p;
      top.text_length = ctx->token_length;
    }
    if (consumed == 0) return ctx->pos >= ctx->text_end ? 1 : 2;
  }
classify:
  {
    const BacktrackEntry& top = ctx->backtrack[ctx->backtrack_count - 1];
    ctx->token_length = top.text_length;
    StateInfo info = state_info(top.state);
    bool ready = false;
    if (first_pass) {
      ready = info.keyword && lookup_keyword(ctx);
    } else if (info.terminal != 0) {
      ctx->terminal = info.terminal;
      ctx->code = info.code;
      ready = true;
      // Applies to variable names only. With g_prm_shortvar set, AB is refused here and falls back
      // to A.
      if (g_prm_shortvar && (info.code == 0xC8 || info.code == 0xCC) && !is_short_name(ctx)) ready = false;
    }
    if (ready) {
      ctx->pos = top.pos;
      return 0;
    }
  }
back_up:
  if (ctx->backtrack_count <= 1) return 2;
  --ctx->backtrack_count;
  // With long names, FORI=1 must not yield FOR, so cuts inside a word are skipped. With
  // g_prm_shortvar set they are allowed, and FOR is followed by I. The first entry is exempt,
  // which lets =A still give =.
  if (first_pass && !g_prm_shortvar) {
    while (ctx->backtrack_count > 1 && !is_boundary(ctx, ctx->backtrack[ctx->backtrack_count - 1].pos)) {
      --ctx->backtrack_count;
    }
  }
  goto classify;
}

int read_next_token(CompilerContext* ctx) {
  uint8_t start = kStateGeneral;
  // On a resumed call the pass flag and saved_pos stay as they are, so the retry below still
  // starts where this token began.
  if (!(ctx->flags & kCtxBacktrack)) {
    ctx->flags |= kCtxFirstPass;
    ctx->saved_pos = ctx->pos;
  }
  uint16_t top = parse_stack_empty(ctx) ? 0 : parse_stack_top(ctx);
  if (ctx->parse_sp + 2 == ctx->parse_base && top == grammar_start_symbol()) {
    start = kStateLineNumber;
  } else if ((ctx->flags & kCtxRestOfLine) || top == (kSymTerminal | T_RESTOFLINE)) {
    start = kStateRestOfLine;
  } else if (top == (kSymTerminal | T_HEXDATA)) {
    start = kStateHexData;
  } else if (assignment_expected(ctx)) {
    start = kStateAssign;
  }
  int r = scan_token(ctx, start);
  // The flag holds for one token. start keeps the choice for the second pass below.
  if (start == kStateRestOfLine) ctx->flags &= ~kCtxRestOfLine;
  // Reached also when the parser has rejected the last keyword candidate; the same text is then
  // read as a name or literal. A 2 from the second pass is final.
  if (r == 2 && (ctx->flags & kCtxFirstPass)) {
    ctx->flags &= ~(kCtxFirstPass | kCtxBacktrack);
    ctx->pos = ctx->saved_pos;
    r = scan_token(ctx, start);
  }
  return r;
}
