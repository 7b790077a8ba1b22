/*
 * Matches the statement's tokens against packed grammar tables, keeping the symbols still expected
 * on a stack in CompilerContext and running semantic actions when they reach its top. parse_tokens
 * expands the top symbol until the current terminal is consumed, refused or in error; finish_parse
 * then closes what is left without a token. An alternative is first selected into alt_head,
 * alt_rhs and alt_remaining and then replaces the top symbol, so another selection in between
 * would overwrite it.
 */
#include "engine/parser.h"

#include "engine/big_endian.h"
#include "engine/keyword_table.h"
#include "engine/semantic_actions.h"

#include "grammar_tables.inc"

namespace {

// Checked against ctx->steps, which the loops of parse_tokens, run_stacked_actions and
// finish_parse all count up, so expansions that consume no token still come to an end with error
// 20.
constexpr uint32_t kMaxParserSteps = 2000000;

// Nonterminals and alternatives are three-byte records, a big-endian index followed by a count,
// addressed by number * 3: nonterminal 2 starts at byte 6. Number 0 is not a valid nonterminal.
uint16_t nt_first_alternative(uint16_t nt) { return load_be16(kGrammarNonterminals + nt * 3); }
uint8_t nt_alternative_count(uint16_t nt) { return kGrammarNonterminals[nt * 3 + 2]; }
uint16_t alt_rhs_start(uint16_t alt) { return load_be16(kGrammarAlternatives + alt * 3); }
uint8_t alt_rhs_length(uint16_t alt) { return kGrammarAlternatives[alt * 3 + 2]; }

bool valid_nonterminal(uint16_t nt) { return nt >= 1 && nt <= kGrammarNonterminalCount; }

// The first error wins: a general code such as 20 given by an outer caller does not replace the
// precise one set deeper down.
int fail(CompilerContext* ctx, int code) {
  if (ctx->error == 0) ctx->error = code;
  return 0;
}

// Opens an expression level for an expression predicted by its first
// operand (the action lookahead).
bool open_expression_level(CompilerContext* ctx) {
  // All three stacks are checked before one is written, so a refusal leaves none of them half
  // advanced. open_top and jump_index are indexes of the last entry, hence the + 1; saved_count is
  // already a count.
  if (ctx->open_top + 1 >= kMaxOpenStructures || ctx->jump_index + 1 >= kMaxJumpItems ||
      ctx->saved_count >= kMaxSavedLevels) {
    ctx->error = 35;
    return false;
  }
  ctx->open[++ctx->open_top] = OpenStructure{0, ctx->code_ptr};
  ctx->jump_items[++ctx->jump_index] = 0;
  ctx->saved_levels[ctx->saved_count++] = ctx->level;
  ctx->level = 1;
  return true;
}

// Would the token be accepted once the nonterminals on top derived their
// default alternatives? Looks only; the stack is not changed.
bool token_acceptable(CompilerContext* ctx) {
  // A nonterminal that does not predict the token but has a default is passed over as if it
  // derived nothing, and the symbol below is tried. The first terminal reached decides, and
  // running off the stack means no.
  uint8_t* sp = ctx->parse_sp;
  while (sp < ctx->parse_base) {
    uint16_t s = load_le16(sp);
    uint16_t kind = s & kSymKindMask;
    if (kind == kSymAction) {
      sp += 2;
      continue;
    }
    if (kind == kSymNonterminal) {
      uint16_t nt = s & kSymNumberMask;
      if (test_prediction(ctx, nt)) return true;
      uint16_t first = nt_first_alternative(nt);
      uint8_t n = nt_alternative_count(nt);
      bool has_default = false;
      bool first_nt_checked = false, first_action_checked = false;
      // Only the first nonterminal-led and the first action-led alternative are looked into, the
      // same ones parse_tokens would pick through predict_alternative.
      for (uint16_t a = first; a < first + n; ++a) {
        uint16_t la = kGrammarLookaheads[a];
        uint16_t k = la & kSymKindMask;
        if (k == kSymNonterminal && !first_nt_checked) {
          first_nt_checked = true;
          if (test_prediction(ctx, la & kSymNumberMask)) return true;
        } else if (k == kSymAction && !first_action_checked) {
          first_action_checked = true;
          uint16_t head = alt_rhs_length(a) ? unpack_rhs_symbol(alt_rhs_start(a)) : 0;
          if ((head & kSymKindMask) == kSymNonterminal && test_prediction(ctx, head & kSymNumberMask)) return true;
          if ((head & kSymKindMask) == kSymTerminal && head == ctx->terminal) return true;
        } else if (la == kSymDefault) {
          has_default = true;
        }
      }
      if (!has_default) return false;
      sp += 2;
      continue;
    }
    return s == ctx->terminal;
  }
  return false;
}

}  // namespace

uint16_t grammar_start_symbol() { return kSymNonterminal | kGrammarStartNonterminal; }

bool parse_stack_empty(const CompilerContext* ctx) { return ctx->parse_sp >= ctx->parse_base; }
uint16_t parse_stack_top(const CompilerContext* ctx) { return load_le16(ctx->parse_sp); }
// The stack grows down towards parse_limit, and a symbol that would reach the limit is refused
// with error 33. Symbols are stored little-endian here, unlike the big-endian grammar tables.
bool parse_stack_push(CompilerContext* ctx, uint16_t symbol) {
  if (ctx->parse_sp - 2 <= ctx->parse_limit) {
    ctx->error = 33;
    return false;
  }
  ctx->parse_sp -= 2;
  put_le16(ctx->parse_sp, symbol);
  return true;
}
void parse_stack_pop(CompilerContext* ctx) { ctx->parse_sp += 2; }

bool assignment_expected(const CompilerContext* ctx) {
  const uint8_t* sp = ctx->parse_sp;
  // An optional substring counts as left out only if the next non-blank character is "="; its
  // symbol and the actions behind it are then skipped to see whether the assignment terminal
  // follows.
  if (sp < ctx->parse_base && load_le16(sp) == (kSymNonterminal | NT_OptSubstring)) {
    const uint8_t* p = ctx->pos;
    while (p < ctx->text_end && *p == ' ') ++p;
    if (p >= ctx->text_end || *p != '=') return false;
    sp += 2;
    while (sp < ctx->parse_base && (load_le16(sp) & kSymKindMask) == kSymAction) sp += 2;
  }
  return sp < ctx->parse_base && load_le16(sp) == (kSymTerminal | T_ASSIGN);
}

// Two 12-bit symbols share three bytes and the index starts at 1. For bytes 12 34 56 (hex), index
// 1 reads the word 0x1234 and gives 0x123, index 2 reads 0x3456 and gives 0x456.
uint16_t unpack_rhs_symbol(uint32_t index) {
  uint32_t off = (3 * (index - 1)) / 2;
  uint16_t word = load_be16(kGrammarRhs + off);
  return (index & 1) ? static_cast<uint16_t>(word >> 4) : static_cast<uint16_t>(word & 0x0FFF);
}

// The bits in mask are ignored in the comparison: mask 0 wants the exact symbol, while
// kSymNumberMask with a bare kind finds the first alternative of that kind. alt_head receives the
// lookahead, which for a terminal or nonterminal is also the first symbol to push. Without a match
// the earlier selection stays.
int predict_alternative(CompilerContext* ctx, uint16_t nonterminal, uint16_t word, uint16_t mask) {
  if (!valid_nonterminal(nonterminal)) return 0;
  uint16_t first = nt_first_alternative(nonterminal);
  uint8_t n = nt_alternative_count(nonterminal);
  for (uint16_t a = first; a < first + n; ++a) {
    uint16_t la = kGrammarLookaheads[a];
    if ((la & static_cast<uint16_t>(~mask)) == word) {
      ctx->alt_head = la;
      ctx->alt_rhs = alt_rhs_start(a);
      ctx->alt_remaining = alt_rhs_length(a);
      return 1;
    }
  }
  return 0;
}

bool test_prediction(CompilerContext* ctx, uint16_t nonterminal) {
  if (!valid_nonterminal(nonterminal)) return false;
  uint16_t first = nt_first_alternative(nonterminal);
  uint8_t n = nt_alternative_count(nonterminal);
  for (uint16_t a = first; a < first + n; ++a) {
    if (kGrammarLookaheads[a] == ctx->terminal) return true;
  }
  return false;
}

bool select_default_alternative(CompilerContext* ctx, uint16_t nonterminal) {
  if (!predict_alternative(ctx, nonterminal, kSymDefault, 0)) return false;
  // The default marker is no real symbol, so the first right-hand-side symbol takes its place, or
  // 0 when the alternative is empty, which push_alternative skips.
  if (ctx->alt_remaining > 0) advance_rhs(ctx);
  else ctx->alt_head = 0;
  return true;
}

// Needs alt_remaining above 0; the unsigned count would wrap otherwise.
void advance_rhs(CompilerContext* ctx) {
  ctx->alt_head = unpack_rhs_symbol(ctx->alt_rhs);
  ++ctx->alt_rhs;
  --ctx->alt_remaining;
}

bool push_alternative(CompilerContext* ctx) {
  parse_stack_pop(ctx);
  // Pushed last to first so that the first symbol ends on top: head A with rest B C goes on as C,
  // B, A.
  for (int i = ctx->alt_remaining - 1; i >= 0; --i) {
    if (!parse_stack_push(ctx, unpack_rhs_symbol(ctx->alt_rhs + static_cast<uint32_t>(i)))) return false;
  }
  if (ctx->alt_head != 0 && !parse_stack_push(ctx, ctx->alt_head)) return false;
  return true;
}

// Runs a leading precedence test before the alternative is pushed, so a rejection leaves the stack
// unchanged. An accepted test is dropped from the right-hand side to keep it from running again;
// after a rejection kCtxTestFirstAction stays set, so the default tried next is tested too.
int run_rhs_action(CompilerContext* ctx) {
  if (ctx->alt_remaining > 0) {
    uint16_t s = unpack_rhs_symbol(ctx->alt_rhs);
    if ((s & kSymKindMask) == kSymAction && action_is_precedence_test(s & kSymNumberMask)) {
      // An accepted test saves the level before the operator itself.
      int r = run_semantic_action(ctx, s & kSymNumberMask);
      if (r != 0) return r;
      ++ctx->alt_rhs;
      --ctx->alt_remaining;
    }
  }
  ctx->flags &= ~kCtxTestFirstAction;
  return 0;
}

int run_stacked_actions(CompilerContext* ctx) {
  int r = 0;
  while (!parse_stack_empty(ctx)) {
    uint16_t s = parse_stack_top(ctx);
    if ((s & kSymKindMask) != kSymAction) break;
    if (++ctx->steps > kMaxParserSteps) {
      ctx->error = 20;
      return 3;
    }
    r = run_semantic_action(ctx, s & kSymNumberMask);
    // Result 2 means the action selected an alternative. The action is left on the stack on
    // purpose, because the caller's push_alternative pops one symbol and so puts the alternative
    // in its place.
    if (r == 2 || r == 3) return r;
    // A precedence test met on the stack must hold.
    if (r == 1 && action_is_precedence_test(s & kSymNumberMask)) return 3;
    r = 0;
    parse_stack_pop(ctx);
  }
  return r;
}

// 0 expanded, 1 no default alternative (or its test rejected), 3 error.
int expand_top_nonterminal(CompilerContext* ctx) {
  uint16_t nt = parse_stack_top(ctx) & kSymNumberMask;
  if (!predict_alternative(ctx, nt, kSymDefault, 0)) return 1;
  if (ctx->flags & kCtxTestFirstAction) {
    int r = run_rhs_action(ctx);
    if (r == 3) return 3;
    if (r != 0) return 1;
  }
  if (ctx->alt_remaining > 0) {
    advance_rhs(ctx);
    if (!push_alternative(ctx)) return 3;
  } else {
    parse_stack_pop(ctx);
  }
  int r = run_stacked_actions(ctx);
  while (r == 2) {
    if (!push_alternative(ctx)) return 3;
    r = run_stacked_actions(ctx);
  }
  return r == 3 ? 3 : 0;
}

// Consumes at most one token per call. It returns 0 on error and 1 otherwise, also when the token
// was refused, so the caller has to look at kCtxBacktrack to tell the two apart.
int parse_tokens(CompilerContext* ctx) {
  for (;;) {
    if (++ctx->steps > kMaxParserSteps) return fail(ctx, 20);
    if (parse_stack_empty(ctx)) return fail(ctx, 20);
    uint16_t s = parse_stack_top(ctx);
    uint16_t kind = s & kSymKindMask;
    if (kind == kSymAction) {
      int r = run_stacked_actions(ctx);
      while (r == 2) {
        if (!push_alternative(ctx)) return fail(ctx, 33);
        r = run_stacked_actions(ctx);
      }
      if (r == 3) return fail(ctx, 20);
      continue;
    }
    if (kind == kSymTerminal) {
      if (s != ctx->terminal) {
        ctx->flags |= kCtxBacktrack;
        return 1;
      }
      parse_stack_pop(ctx);
      // Actions right behind the terminal run before returning, while ctx still describes the
      // token just matched.
      int r = run_stacked_actions(ctx);
      while (r == 2) {
        if (!push_alternative(ctx)) return fail(ctx, 33);
        r = run_stacked_actions(ctx);
      }
      if (r == 3) return fail(ctx, 20);
      return 1;
    }
    if (kind != kSymNonterminal) return fail(ctx, 20);
    uint16_t nt = s & kSymNumberMask;
    // a. Direct prediction.
    if (predict_alternative(ctx, nt, ctx->terminal, 0)) {
      int r = (ctx->flags & kCtxTestFirstAction) ? run_rhs_action(ctx) : 0;
      if (r == 3) return fail(ctx, 20);
      if (r == 0) {
        ctx->flags &= ~kCtxTestFirstAction;
        if (!push_alternative(ctx)) return fail(ctx, 33);
        continue;
      }
    }
    // b. An expression predicted by its first operand.
    if (predict_alternative(ctx, nt, kSymAction, kSymNumberMask) && ctx->alt_remaining > 0) {
      uint16_t head = unpack_rhs_symbol(ctx->alt_rhs);
      bool predicts = ((head & kSymKindMask) == kSymNonterminal && test_prediction(ctx, head & kSymNumberMask)) ||
                      ((head & kSymKindMask) == kSymTerminal && head == ctx->terminal);
      if (predicts) {
        ctx->flags &= ~kCtxTestFirstAction;
        // The action lookahead only marks the alternative, so the first real symbol has to replace
        // it as head before the push.
        advance_rhs(ctx);
        if (!open_expression_level(ctx)) return 0;
        if (!push_alternative(ctx)) return fail(ctx, 33);
        continue;
      }
    }
    // c. The first alternative led by a nonterminal.
    if (predict_alternative(ctx, nt, kSymNonterminal, kSymNumberMask) &&
        test_prediction(ctx, ctx->alt_head & kSymNumberMask)) {
      ctx->flags &= ~kCtxTestFirstAction;
      if (!push_alternative(ctx)) return fail(ctx, 33);
      continue;
    }
    // d. Let the nonterminal derive its default, or ask for a shorter token.
    if ((ctx->flags & kCtxFirstPass) && !token_acceptable(ctx)) {
      // Refusing before the default is expanded keeps this nonterminal on the stack and runs none
      // of its default's actions.
      ctx->flags |= kCtxBacktrack;
      return 1;
    }
    int r = expand_top_nonterminal(ctx);
    if (r == 3) return fail(ctx, 20);
    if (r == 1) {
      ctx->flags |= kCtxBacktrack;
      return 1;
    }
  }
}

int finish_parse(CompilerContext* ctx) {
  while (!parse_stack_empty(ctx)) {
    if (++ctx->steps > kMaxParserSteps) return fail(ctx, 20);
    uint16_t s = parse_stack_top(ctx);
    if ((s & kSymKindMask) == kSymAction) {
      int r = run_stacked_actions(ctx);
      while (r == 2) {
        if (!push_alternative(ctx)) return fail(ctx, 33);
        r = run_stacked_actions(ctx);
      }
      if (r == 3) return fail(ctx, 20);
      continue;
    }
    if ((s & kSymKindMask) != kSymNonterminal) return fail(ctx, 20);
    // With the flag cleared, a precedence test leading the default is pushed with the rest and run
    // from the stack, where a rejection is an error.
    ctx->flags &= ~kCtxTestFirstAction;
    int r = expand_top_nonterminal(ctx);
    if (r != 0) return fail(ctx, 20);
  }
  return 1;
}

// Actions are numbered from 1. A number outside the table gives 3, which the parse loops turn into
// error 20.
int run_semantic_action(CompilerContext* ctx, int number) {
  if (number < 1 || number > kActionCount) return 3;
  return kActionTable[number](ctx);
}
