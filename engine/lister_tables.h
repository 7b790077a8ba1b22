// Constant tables of the statement lister: statement names by slot, the
// listing layout of every built-in function, option words and the selector
// words of DUMP, WINDOW, FORMAT and WIN(.
#pragma once
#include <cstdint>

// Listed keyword of statement slot 0-148 (slot 107, the label statement, is
// empty); nullptr past the last slot.
const char* lister_statement_name(uint16_t slot);

// How a function's pieces are joined back into its source form.
enum FnLayout : uint8_t {
  kFnSysvar,    // no arguments, no "("
  kFnPlain,     // fixed count of arguments joined by ","
  kFnCounted,   // a count constant follows the arguments (MAX( MIN( ERR( TFF( API()
  kFnPos,       // str, relational code, str, num, num
  kFnStr,       // num ":" mask inside the parentheses
  kFnStrNtp,    // num ",NTP=" num ",SIZ=" num
  kFnNumNtp,    // str ",NTP=" num [",SIZ=" num]
  kFnPgm,       // num ["," MAIN]
  kFnPr3,       // str "," str [":(" str "," str ")"]
  kFnFmt,       // str "," num "," num ")" ":" mask
  kFnWin,       // selector word, operands, count constant
  kFnStl,       // code stands before its variable reference
  kFnSwp,       // str ["," str] and the constant 1 or 2
  kFnTbl,       // str "," ("TBL=" line | str)
  kFnTargetArg, // PFL( PFP(: the last argument is a variable, shown without "="
};

// The constant text a trailing argument is dropped for.
enum FnDrop : uint8_t { kDropNone, kDropEmpty, kDropBlank, kDropTen, kDropZero, kDropOnes };

struct FnInfo {
  const char* name;  // keyword with its "(" (system variables without)
  uint8_t arity;     // arguments always present in the code (options not counted)
  uint8_t layout;    // FnLayout
  uint8_t drop;      // FnDrop
};

// One-byte opcodes 0x61-0x9F and extended opcodes 0x90-0xE6 (after 0x8D).
// nullptr for codes that are no function (operators, prefixes, 0x96).
const FnInfo* lister_function(uint8_t code);
const FnInfo* lister_extended_function(uint8_t code);

// Option word of an option code (0xB0-0xBF), in the first or second set.
const char* lister_option_word(uint8_t code, bool second_set);

// Selector words; nullptr when out of range.
const char* lister_dump_word(uint32_t selector);
const char* lister_window_word(uint32_t selector);
const char* lister_window_sub_word(uint32_t sub);
const char* lister_format_word(uint32_t selector);
const char* lister_win_function_word(uint32_t selector);
