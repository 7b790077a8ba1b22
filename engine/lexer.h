// The lexer of the statement compiler: a table-driven automaton over 36
// character classes that cuts one statement text into tokens. It takes the
// longest match and can back up to shorter ones when the parser cannot use
// a token. A first pass ignores blanks and accepts keywords only; a second
// pass honours blanks and forms names, numbers, strings and the like.
#pragma once
#include <cstdint>

struct CompilerContext;

// Context flags owned by the lexer and the parser (the actions' flags are in
// semantic_actions.h).
constexpr uint32_t kCtxFirstPass = 0x01000000;
constexpr uint32_t kCtxBacktrack = 0x02000000;
constexpr uint32_t kCtxRestOfLine = 0x00000008;  // read the rest of the line as one token
constexpr uint32_t kCtxTestFirstAction = 0x00000010;

constexpr int kBacktrackDepth = 21;
constexpr int kTokenTextMax = 21;

// Start states of the automaton.
constexpr uint8_t kStateGeneral = 1;
constexpr uint8_t kStateHexData = 34;
constexpr uint8_t kStateLineNumber = 37;
constexpr uint8_t kStateRestOfLine = 42;
constexpr uint8_t kStateAssign = 47;

// 0 token ready, 1 end of text, 2 no token at this position.
int read_next_token(CompilerContext* ctx);
int scan_token(CompilerContext* ctx, uint8_t start_state);
int lookup_keyword(CompilerContext* ctx);
uint8_t relational_operator_code(const uint8_t* text, const uint8_t* end);
bool is_short_name(const CompilerContext* ctx);
bool char_in_class(uint8_t ch, int cls);
// Moves *state along the character; false when the state has no transition.
bool lexer_transition(uint8_t* state, uint8_t ch);

// PRM SHORTVAR: blanks inside names are ignored and names are one letter
// with an optional digit.
extern uint8_t g_prm_shortvar;
