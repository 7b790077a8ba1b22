// Working state of the statement lister, shared by its files. Nothing
// outside the lister sees it: the listing of one line runs from the record
// check to the copy of the text into the string area with this state only.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Precedence tags of expression pieces: the operator that produced a piece.
enum ListerTag : uint8_t {
  kTagPrimary = 0,
  kTagRelational = 1,  // also AND and OR
  kTagAdditive = 2,
  kTagMultiplicative = 3,
  kTagPower = 4,
  kTagNegation = 15,
};

enum ListerPieceKind : uint8_t {
  kPieceValue,    // an operand's text
  kPiecePunct,    // structural text (separators, brackets); never an operand
  kPieceOption,   // an option word with its value ("ERR=100")
  kPieceKeyword,  // LOCAL, PHYSICAL, MAIN
};

enum ListerPieceFlag : uint8_t {
  kPieceTarget = 1,     // an assignment target: "=" follows in LET and FOR
  kPieceErrOption = 2,  // ERR= or ERC=
  kPieceNumber = 4,     // a numeric constant
  kPieceString = 8,     // a string constant
  kPieceChannel = 16,   // the expression before 0xE1
  kPieceRef = 32,       // a variable or format reference
  kPieceItem = 64,      // a list item written as structural text ("*")
};

struct ListerPiece {
  std::string text;
  uint8_t tag = kTagPrimary;
  uint8_t kind = kPieceValue;
  uint8_t flags = 0;
};

// An AND or OR waiting for its right operand.
struct ListerLogic {
  size_t left;      // piece index of the left operand
  uint32_t target;  // code position where the right operand ends; 0 unknown
  bool is_or;
  size_t group;     // number of open 0x50 groups when it was read
};

struct ListerFnFrame {
  size_t base;  // first piece of the arguments
  std::string name;
};

struct ListerIf {
  bool in_else = false;
};

constexpr uint16_t kNoStatement = 0xFFFF;
constexpr size_t kMaxListerGroups = 40;

// Raised inside the lister and turned into raise_error at its entry.
struct ListerFault {
  int32_t number;
};

struct ListerNameTable {
  const uint8_t* base = nullptr;
  uint32_t length = 0;
  std::vector<uint32_t> entries;  // offset of each entry's length byte
};

struct ListerState {
  // Input.
  const uint8_t* code = nullptr;
  uint32_t code_end = 0;  // code length (the final 0xF2 included)
  uint32_t pos = 0;
  ListerNameTable names[4];  // variables, labels, user functions, formats

  // Output: the finished text of the line.
  std::string line;

  // Current statement.
  uint16_t stmt = kNoStatement;
  size_t stmt_base = 0;      // its first piece
  bool expect_statement = true;
  bool clause_open = false;  // "(" written, ")" not yet
  bool head_done = false;    // 0xF4 seen
  size_t list_base = SIZE_MAX;  // first piece of an I/O list
  bool stl_pending = false;  // STL( waits for its variable
  size_t validation_base = SIZE_MAX;
  bool ended = false;        // one-statement mode stopped the listing

  std::vector<ListerPiece> pieces;
  std::vector<ListerLogic> logic;
  std::vector<size_t> colons;  // lower bounds waiting for their upper bound
  std::vector<size_t> groups;  // first piece of each open 0x50 group
  std::vector<ListerFnFrame> fn_frames;
  std::vector<ListerIf> ifs;
};

[[noreturn]] inline void lister_fault() { throw ListerFault{30}; }

// Code access with bounds: every read past the code is error 30.
uint8_t lister_byte(ListerState& s, uint32_t at);
void lister_need(ListerState& s, uint32_t at, uint32_t n);

// Piece stack (lister_pieces.cpp).
void lister_push(ListerState& s, std::string text, uint8_t tag = kTagPrimary,
                 uint8_t kind = kPieceValue, uint8_t flags = 0);
void lister_push_punct(ListerState& s, const char* text);
// Inserts text in front of the last n pieces (into the first of them).
void lister_insert_text(ListerState& s, size_t n, const std::string& text);
ListerPiece& lister_top(ListerState& s);
// The top piece, which must be an operand of the current statement.
ListerPiece& lister_operand(ListerState& s, size_t depth = 0);
void lister_binary(ListerState& s, const char* text, uint8_t precedence);
void lister_negate(ListerState& s);
// Joins each lower bound of a DIM dimension with the piece after it.
void lister_join_bounds(ListerState& s);
// Parenthesises a piece when it is a negation or was built by an operator.
std::string lister_wrapped(const ListerPiece& p);

// Conditions (lister_pieces.cpp).
void lister_jump_word(ListerState& s, uint32_t word_pos);
void lister_close_due_logic(ListerState& s);
void lister_close_logic_above(ListerState& s, size_t base);
void lister_open_group(ListerState& s);
void lister_close_group(ListerState& s);

// Names (lister.cpp).
std::string lister_name(ListerState& s, int table, uint32_t number);

// Expressions (lister_expressions.cpp).
// Lists one expression-level code at s.pos; returns false when the byte is
// no expression code.
bool list_expression_code(ListerState& s);
void list_variable_name(ListerState& s, uint32_t at, uint32_t length);
void list_function_call(ListerState& s, const struct FnInfo& f);
std::string lister_number_text(const uint8_t* cell_bytes8);

// Statements (lister_statements.cpp).
void lister_begin_statement(ListerState& s, uint16_t slot);
void lister_end_statement(ListerState& s);
void lister_finish_clause(ListerState& s, std::vector<ListerPiece>& items);
bool list_statement_code(ListerState& s);
bool list_statement_start(ListerState& s);
