// The semantic actions of the statement compiler: the only routines that
// write internal code. The parser runs them as they reach the top of its
// stack, or, for the precedence tests, before it accepts an operator.
// Results: 0 done, 1 not applicable (tests), 2 a new alternative was
// selected, 3 failure (error code in the context, else 20).
#pragma once
#include <cstdint>

#include "engine/parser.h"

// Flags of the context word used by the actions.
constexpr uint32_t kActKeepSeparator = 0x1;
constexpr uint32_t kActIoStatement = 0x2;
constexpr uint32_t kActKeyOptionSeen = 0x4;
constexpr uint32_t kActCodeWritten = 0x40;
constexpr uint32_t kActSrtSeen = 0x100;
constexpr uint32_t kActLabelJustWritten = 0x200;
constexpr uint32_t kActImmediateRem = 0x800;
constexpr uint32_t kActLabelDefinition = 0x4000;
constexpr uint32_t kActFnSrtSeen = 0x80000;

using SemanticAction = int (*)(CompilerContext*);

extern const SemanticAction kActionTable[];
extern const int kActionCount;
bool action_is_precedence_test(int number);

// Shared routines.
bool ensure_code_space(CompilerContext* ctx, uint32_t n);
int emit_code_byte(CompilerContext* ctx, uint8_t byte);
int set_compile_error(CompilerContext* ctx, int code);
void list_end_check(CompilerContext* ctx);
void remove_structure_entry(CompilerContext* ctx, int index);
int patch_forward_jumps(CompilerContext* ctx, uint32_t kind);
int prescan_logical_operator(const CompilerContext* ctx);
// Inserts n bytes at `at` in the code written so far, moving every recorded
// code address behind it.
bool insert_code(CompilerContext* ctx, uint8_t* at, const uint8_t* bytes, uint32_t n);

// The text the ":" of an assignment stands for has been spliced in; maps a
// position in that text back to the statement text for error reports.
const uint8_t* source_position(const CompilerContext* ctx, const uint8_t* p);
