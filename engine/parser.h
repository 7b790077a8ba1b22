// The table-driven LL(1) parser of the statement compiler and the one
// record of working state that the lexer, the parser and the semantic
// actions share while a line is compiled.
#pragma once
#include <cstdint>

#include "engine/lexer.h"

// Symbols: bits 11-10 kind, bits 9-0 number.
constexpr uint16_t kSymTerminal = 0x000;
constexpr uint16_t kSymNonterminal = 0x400;
constexpr uint16_t kSymAction = 0x800;
constexpr uint16_t kSymDefault = 0xC00;
constexpr uint16_t kSymKindMask = 0xC00;
constexpr uint16_t kSymNumberMask = 0x3FF;

constexpr int kMaxOpenStructures = 40;
constexpr int kMaxJumpItems = 48;
constexpr int kOperandStackSize = 48;
constexpr int kMaxSavedLevels = 20;
constexpr int kMaxPendingSkips = 40;
constexpr int kMaxArgCounts = 20;

struct BacktrackEntry {
  uint8_t state;
  uint8_t text_length;  // token text kept up to this entry
  const uint8_t* pos;
};

struct OpenStructure {
  uint32_t kind;  // 0 fence, 1 OR jump, 2 AND jump, 3 group "(", 4 group ")"
  uint8_t* addr;
};

enum NameTable { kNamesVariables = 0, kNamesLabels = 1, kNamesFunctions = 2, kNamesFormats = 3 };

struct CompilerContext {
  uint32_t flags;
  const uint8_t* text_begin;  // first byte of the prepared text (the three zero bytes)
  const uint8_t* text_end;
  const uint8_t* pos;
  const uint8_t* token_start;
  const uint8_t* saved_pos;
  // Lexer.
  BacktrackEntry backtrack[kBacktrackDepth];
  int backtrack_count;
  uint16_t terminal;
  uint8_t code;
  uint8_t token_length;
  uint8_t token_text[kTokenTextMax];
  // Precedence.
  uint8_t saved_levels[kMaxSavedLevels];
  int saved_count;
  uint8_t level;
  uint8_t ceiling;
  // Codes that must follow their operands.
  uint8_t operand_codes[kOperandStackSize];
  int operand_index;  // starts at 48, moves down
  // Conditions.
  OpenStructure open[kMaxOpenStructures];
  int open_top;  // -1 when empty
  uint8_t* skips[kMaxPendingSkips];
  int skip_count;
  uint16_t jump_items[kMaxJumpItems];
  int jump_index;  // -1 when empty
  int paren_depth;
  bool last_was_comparison;  // the expression just closed ends in a comparison
  bool last_was_string;      // the operand just compiled is a string
  // API( is compiled as its text form (0x8D 0xE2); where a number is
  // expected (the value of a numeric assignment, an operand of an
  // arithmetic operator) its code becomes 0x8D 0xE3. The end of the last
  // API( code written, and the expression level of a numeric assignment's
  // value (0 none).
  uint8_t* api_text_end;
  int numeric_value_level;
  // Argument counters.
  uint8_t arg_counts[kMaxArgCounts];
  int arg_count_top;
  // Code.
  uint8_t* code_base;
  uint8_t* code_ptr;
  uint8_t* last_separator;
  uint8_t* marked_byte;       // selector constant value byte
  uint8_t* dim_start[3];      // where each dimension of a DIM item starts
  uint8_t dim_count;
  uint8_t dim_bounds;         // number of dimensions with an explicit lower bound
  uint8_t dim_has_lower[3];
  uint8_t* segment_start;
  uint8_t sort_definitions;
  uint8_t sort_segments;
  const uint8_t* target_text;  // source of the current assignment's target
  const uint8_t* stmt_text;    // start of the current statement's text
  uint16_t line_number;
  // Parse stack: 16-bit symbols below the value-stack top, growing down.
  uint8_t* parse_base;
  uint8_t* parse_sp;
  uint8_t* parse_limit;
  // Name tables (each a run of {length, bytes} ended by a zero byte).
  uint8_t* tables[4];
  uint16_t table_length[4];
  uint8_t* partition_end;
  // Current alternative.
  uint16_t alt_head;
  uint16_t alt_rhs;     // 1-based index of the next right-hand-side symbol
  uint8_t alt_remaining;
  int error;
  uint32_t steps;  // parser steps taken; bounds the work on hostile text
  // Where the ":" of an assignment stood before the target's text was
  // spliced in for it.
  const uint8_t* expanded_at;
  bool paren_marked[kMaxOpenStructures];
  uint8_t* stmt_code;
  uint8_t* mark_pos;
  uint8_t* arg_start;
  bool dim_statement_bounds;
  bool dim_array_seen;  // an array item of the DIM statement was compiled
  uint8_t pair_count;
};

int predict_alternative(CompilerContext* ctx, uint16_t nonterminal, uint16_t word, uint16_t mask);
bool test_prediction(CompilerContext* ctx, uint16_t nonterminal);
uint16_t unpack_rhs_symbol(uint32_t index);
void advance_rhs(CompilerContext* ctx);
bool push_alternative(CompilerContext* ctx);
int run_rhs_action(CompilerContext* ctx);
int run_stacked_actions(CompilerContext* ctx);
int expand_top_nonterminal(CompilerContext* ctx);
int parse_tokens(CompilerContext* ctx);
int finish_parse(CompilerContext* ctx);
int run_semantic_action(CompilerContext* ctx, int number);

// Parse-stack primitives.
bool parse_stack_empty(const CompilerContext* ctx);
uint16_t parse_stack_top(const CompilerContext* ctx);
bool parse_stack_push(CompilerContext* ctx, uint16_t symbol);
void parse_stack_pop(CompilerContext* ctx);

// The next token is read as an assignment "=": the parser waits for one,
// or for a substring that may be left out before one (S$[0]="P").
bool assignment_expected(const CompilerContext* ctx);

// Selects the default alternative of a nonterminal as the current one, for
// actions that choose between forms (result 2).
bool select_default_alternative(CompilerContext* ctx, uint16_t nonterminal);

// The start symbol and the nonterminal count of the generated tables.
uint16_t grammar_start_symbol();
