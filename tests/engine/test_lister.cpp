// Golden listings of hand-assembled code: every class of code the lister
// reads, the statement finishers, error records and malformed records.
#include <gtest/gtest.h>

#include "engine/errors.h"
#include "engine/lister.h"
#include "lister_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Joins the parts in order, so a golden body can mix raw code bytes with the output of the helpers
// below.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Variable reference: number, flags (0x400 string, 0x200 target, subscript
// count << 7, substring count << 5).
Bytes R(uint16_t number, uint16_t flags = 0) {
  // The flags that fall in bits 5 to 7 share the second byte with the high bits of the number, so
  // a number above 0x1FFF would spill into the counts. R(1, kStr | (2 << 5)) makes the word 0xCC40
  // and the bytes CC 40 01; R(1, 2 << 7) carries its count into the first byte and gives C9 00 01.
  uint16_t w = static_cast<uint16_t>(0xC800 | flags);
  return {static_cast<uint8_t>(w >> 8), static_cast<uint8_t>((w & 0xE0) | (number >> 8)),
          static_cast<uint8_t>(number)};
}
// A constant of 0 to 255 in one byte. The same form carries the skip counts after THEN and ELSE
// and the selectors of statements such as DUMP and WINDOW, which are listed as words or not at
// all.
Bytes N(uint8_t n) { return {0xEB, n}; }
// The length has a single byte, so the text may be at most 255 bytes long; a longer one would be
// cut to its length modulo 256 while all its bytes still followed.
Bytes S(const std::string& t) {
  Bytes b = {0xE3, static_cast<uint8_t>(t.size())};
  b.insert(b.end(), t.begin(), t.end());
  return b;
}
// Line numbers are stored high byte first: LN(100) is E0 00 64 and lists as 00100, padded to five
// digits.
Bytes LN(uint16_t line) { return {0xE0, static_cast<uint8_t>(line >> 8), static_cast<uint8_t>(line)}; }
// The prefix 0x8E selects a second set of statement codes, so a byte means something else behind
// it: X(0x61) lists as WINDOW, while a bare 0x61 is the function ABS.
Bytes X(uint8_t stmt) { return {0x8E, stmt}; }
// The prefix 0x8D does the same for functions. FX(0xBA), the truth test of a bare operand in a
// condition, leaves no text of its own in the listing.
Bytes FX(uint8_t k) { return {0x8D, k}; }
// The word follows the left condition with no code byte before it; bit 14 tells OR from AND. The
// distance is counted from behind the word: in "AND of two comparisons" it is 6, three bytes of
// variable, two of constant and one of relation. In "logical group" the OR has 8, because it also
// passes the two bytes of the AND word behind its right side.
Bytes JW(bool is_or, uint16_t distance) {
  uint16_t w = static_cast<uint16_t>((is_or ? 0x4000 : 0) | distance);
  return {static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)};
}
constexpr uint16_t kStr = 0x400, kTgt = 0x200;

// One golden case. The body is the bare code of the line; compiled_line puts the line number
// before it and the line end and name tables behind it. The four lists of names are, in order,
// variables, labels, user functions, and format and data names, and the code refers to them by
// numbers counted from 1.
struct ListerGolden {
  const char* what;
  Bytes body;
  LineNames names;
  const char* text;
};

// Each test gets value regions of its own, so cells and strings that one leaves behind, for
// instance after an error, don't reach the next. A test that replaces the regions must end with a
// set in place for TearDown to free.
class ListerTest : public ::testing::Test {
 protected:
  void SetUp() override { init_value_regions(1 << 20); }
  void TearDown() override { free_value_regions(); }
};

// Enough names for R(1) to R(4), which list as A to D. A reference past the end of its list is an
// error, as ErrorsOfTheRecord checks.
const LineNames kABC{{"A", "B", "C", "D"}, {}, {}, {}};

// Operands come before their operator in the code, so the lister has to work out from precedence
// and side which parentheses the text needs. B, C, D, 5D, 5D subtracts C-D from B and must list as
// B-(C-D); B, C, 5D, D, 5D is B-C-D, where parentheses would be superfluous. A negated operand
// keeps them behind an operator, as in B+(-C).
TEST_F(ListerTest, GoldenListings) {
  // Several cases hold values that the text must leave out: the step 1 of FOR, the base 10 of LOG,
  // the empty mask of STR, the second of two equal lines of LIST, and the skip count behind THEN,
  // which is 5 for the five bytes of PRINT 1 in "AND of two comparisons". Neighbouring cases with
  // another value, such as STEP 2 or LOG(A,2), check that it is dropped just for the default.
  const ListerGolden cases[] = {
      {"print and goto", cat({{0x25, 0xF4, 0xF0}, S("A"), {0xE7, 0x36}, LN(20)}), {}, "00010 PRINT \"A\"; GOTO 00020"},
      {"assignment lists with LET", cat({{0x49}, R(1, kTgt), R(2), R(3), {0x5D}}), kABC, "00010 LET A=B-C"},
      {"right subtraction keeps parentheses", cat({{0x49}, R(1, kTgt), R(2), R(3), R(4), {0x5D, 0x5D}}), kABC,
       "00010 LET A=B-(C-D)"},
      {"left subtraction loses them", cat({{0x49}, R(1, kTgt), R(2), R(3), {0x5D}, R(4), {0x5D}}), kABC,
       "00010 LET A=B-C-D"},
      {"product binds tighter", cat({{0x49}, R(1, kTgt), N(1), N(2), N(3), {0x5C, 0x5E}}), kABC,
       "00010 LET A=1+2*3"},
      {"sum under product", cat({{0x49}, R(1, kTgt), N(1), N(2), {0x5E}, N(3), {0x5C}}), kABC,
       "00010 LET A=(1+2)*3"},
      {"power left-associates", cat({{0x49}, R(1, kTgt), R(2), R(3), R(4), {0x5A, 0x5A}}), kABC,
       "00010 LET A=B**(C**D)"},
      {"negated power base", cat({{0x49}, R(1, kTgt), R(2), {0x60}, N(2), {0x5A}}), kABC, "00010 LET A=(-B)**2"},
      {"negated sum", cat({{0x49}, R(1, kTgt), R(2), R(3), {0x5E, 0x60}}), kABC, "00010 LET A=-(B+C)"},
      {"negation after plus", cat({{0x49}, R(1, kTgt), R(2), R(3), {0x60, 0x5E}}), kABC, "00010 LET A=B+(-C)"},
      {"comparison as value", cat({{0x49}, R(1, kTgt), R(2), R(3), {0x54}, N(1), {0x5E}}), kABC,
       "00010 LET A=(B=C)+1"},
      {"several assignments", cat({{0x49}, R(1, kTgt), N(1), {0xEC}, R(2, kTgt), N(2)}), kABC,
       "00010 LET A=1,B=2"},
      {"byte, integer and hundredths constants",
       cat({{0x25, 0xF4, 0xF0}, N(255), {0xF0, 0xE8, 0, 0, 1, 0, 0xF0, 0xE9, 0, 0, 0, 150, 0xF0, 0xE9, 0, 0, 0, 50}}),
       {}, "00010 PRINT 255,256,1.5,.5"},
      {"decimal constants", cat({{0x25, 0xF4, 0xF0, 0xEA, 20, 0, 0, 0, 0, 0, 1, 0xF0, 0xEA, 0xF2, 0, 0, 0, 0, 0, 1}}),
       {}, "00010 PRINT .1E+21,.00000000000001"},
      {"negative integer constant is parenthesised under an operator",
       cat({{0x49}, R(1, kTgt), N(2), {0xE8, 0xFF, 0xFF, 0xFF, 0xFF, 0x5C}}), kABC, "00010 LET A=2*(-1)"},
      {"hex string and mnemonics", cat({{0x25, 0xF4, 0xF0, 0xE5, 2, 0x0D, 0x0A, 0xF0, 0xEE, 'C', 'S', 0xF0, 0xEE, 3, 'A', 'B', 'C'}}),
       {}, "00010 PRINT $0D0A$,'CS','ABC'"},
      {"substring", cat({{0x25, 0xF4, 0xF0}, N(1), N(2), R(1, kStr | (2 << 5))}), {{"A$"}, {}, {}, {}},
       "00010 PRINT A$(1,2)"},
      {"numeric array lists with brackets", cat({{0x25, 0xF4, 0xF0}, N(1), N(2), R(1, 2 << 7)}), {{"X["}, {}, {}, {}},
       "00010 PRINT X[1,2]"},
      {"string array element with substring", cat({{0x25, 0xF4, 0xF0}, N(3), N(1), N(2), R(1, kStr | (1 << 7) | (2 << 5))}),
       {{"B$["}, {}, {}, {}}, "00010 PRINT B$[3](1,2)"},
      {"whole array", cat({{0x25, 0xF4, 0xF0}, R(1, 0xE0)}), {{"A["}, {}, {}, {}}, "00010 PRINT A[ALL]"},
      {"integer variable", cat({{0x49, 0xA3}, R(1, kTgt), N(7)}), {{"I%"}, {}, {}, {}}, "00010 LET I%=7"},
      {"global numeric array", cat({{0x49}, N(1), R(1, kTgt | (1 << 7)), N(7)}), {{"]G$"}, {}, {}, {}},
       "00010 LET ]G[1]=7"},
      {"channel clause with options",
       cat({{0x2A}, N(1), {0xE1}, R(1, kStr), {0xB8}, LN(100), {0xB3, 0xF4, 0xF0}, R(2, kStr | kTgt)}),
       {{"K$", "A$"}, {}, {}, {}}, "00010 READ (1,KEY=K$,END=00100) A$"},
      {"extended option word", cat({{0x20}, N(1), {0xE1}, S("X"), {0xB1, 0x8E}, S("F")}), {},
       "00010 OPEN (1,OPT=\"X\") \"F\""},
      {"close appends the parenthesis", cat({{0x21}, N(1), {0xE1}, LN(50), {0xB4}}), {},
       "00010 CLOSE (1,ERR=00050) "},
      {"skip items and IOL=", cat({{0x25, 0xF4, 0xED, 0xF0}, R(1), {0xB6}, LN(100)}), kABC,
       "00010 PRINT *,A,IOL=00100"},
      {"trailing separator kept", cat({{0x25, 0xF4, 0xF0}, R(1), {0xF0}}), kABC, "00010 PRINT A,"},
      {"AND of two comparisons",
       cat({X(0x58), R(1), N(1), {0x54}, JW(false, 6), R(2), N(2), {0x54, 0xE7, 0xEB, 5, 0x25, 0xF4, 0xF0}, N(1)}), kABC,
       "00010 IF A=1 AND B=2 THEN PRINT 1"},
      {"truth test before AND", cat({X(0x58), R(1), FX(0xBA), JW(false, 6), R(2), N(2), {0x54, 0xE7, 0xEB, 0}}), kABC,
       "00010 IF A AND B=2 THEN"},
      {"logical group",
       cat({X(0x58), {0x50}, R(1), N(1), {0x54}, JW(true, 8), R(2), N(2), {0x54}, JW(false, 7), {0x51}, R(3), N(3),
            {0x54, 0xE7, 0xEB, 0}}),
       kABC, "00010 IF (A=1 OR B=2) AND C=3 THEN"},
      {"group on the right",
       cat({X(0x58), R(1), N(1), {0x54}, JW(false, 16), {0x50}, R(2), N(2), {0x54}, JW(true, 6), R(3), N(3), {0x54, 0x51},
            {0xE7, 0xEB, 0}}),
       kABC, "00010 IF A=1 AND (B=2 OR C=3) THEN"},
      {"OR then AND joins left to right",
       cat({X(0x58), R(1), FX(0xBA), JW(true, 7), R(2), FX(0xBA), JW(false, 4), R(3), FX(0xBA), {0xE7, 0xEB, 0}}), kABC,
       "00010 IF A OR B AND C THEN"},
      {"AND inside a function argument ends at the function",
       cat({{0x49}, R(1, kTgt), R(2), FX(0xBA), JW(false, 5), R(3), FX(0xBA), {0x61}}), kABC,
       "00010 LET A=ABS(B AND C)"},
      {"THEN, ELSE and FI",
       cat({X(0x58), R(1), FX(0xBA), {0xE7, 0xEB, 7, 0x25, 0xF4, 0xF0}, N(1), {0xE7, 0xE2, 0xEB, 6, 0x25, 0xF4, 0xF0},
            N(2), {0xF8, 0xE7, 0x34}}),
       kABC, "00010 IF A THEN PRINT 1 ELSE PRINT 2 FI; END "},
      {"ELSE after a statement without operands",
       cat({X(0x58), R(1), FX(0xBA), {0xE7, 0xEB, 4, 0x34, 0xE7, 0xE2, 0xEB, 1, 0x33, 0xF8}}), kABC,
       "00010 IF A THEN END ELSE STOP FI"},
      {"wide skip constant", cat({X(0x58), R(1), FX(0xBA), {0xE7, 0xE8, 0, 0, 1, 0, 0x34}}), kABC,
       "00010 IF A THEN END "},
      {"a skip outside IF lists nothing", cat({{0x49}, R(1, kTgt), N(1), {0xE2}, N(0)}), kABC, "00010 LET A=1"},
      {"line and label references", cat({{0x36, 0xA1, 0, 1}}), {{}, {"LOOP"}, {}, {}}, "00010 GOTO LOOP"},
      {"label statement", cat({X(0x6B), {0xF4, 0xA1, 0, 1, 0x25, 0xF4, 0xF0}, N(1)}), {{}, {"LOOP"}, {}, {}},
       "00010 LOOP: PRINT 1"},
      {"REM keeps its text", cat({{0x40, 0xF5, 0, 5, 'h', 'e', 'l', 'l', 'o'}}), {}, "00010 REM hello"},
      {"RETURN then REM keeps the blank", cat({{0x3C, 0xE7, 0x40, 0xF5, 0, 1, 'x'}}), {}, "00010 RETURN ; REM x"},
      {"immediate REM without text", cat({{0x40}}), {}, "00010 REM "},
      {"FOR drops STEP 1", cat({{0x3A}, R(1, kTgt), N(1), N(10), N(1)}), {{"I"}, {}, {}, {}}, "00010 FOR I=1 TO 10"},
      {"FOR keeps STEP 2", cat({{0x3A}, R(1, kTgt), N(1), N(10), N(2)}), {{"I"}, {}, {}, {}},
       "00010 FOR I=1 TO 10 STEP 2"},
      {"NEXT and fast NEXT", cat({{0x3D}, R(1), {0xE7, 0xA0}, R(1)}), {{"I"}, {}, {}, {}}, "00010 NEXT I; NEXT I"},
      {"ON GOTO", cat({{0x35}, R(1), {0x00, 0xF4}, LN(100), LN(200)}), kABC, "00010 ON A GOTO 00100,00200"},
      {"ON GOSUB after a comparison", cat({{0x35}, R(1), N(1), {0x55, 0x01, 0xF4}, LN(100)}), kABC,
       "00010 ON A>1 GOSUB 00100"},
      {"LIST with one line", cat({{0x0F}, LN(100), LN(100)}), {}, "00010 LIST 00100"},
      {"LIST with channel and range", cat({{0x0F}, N(1), {0xE1}, LN(100), LN(200)}), {}, "00010 LIST (1) 00100,00200"},
      {"DIM with bounds", cat({X(0x77), N(1), {0xA5}, N(10), R(1, 1 << 7)}), {{"A["}, {}, {}, {}},
       "00010 DIM A[1:10]"},
      {"DIM string", cat({{0x41}, N(10), R(1, kStr | (1 << 5)), {0xEC}, N(5), R(2, 1 << 7)}), {{"A$", "B["}, {}, {}, {}},
       "00010 DIM A$(10),B[5]"},
      {"DROP ALL has no trailing blank", cat({X(0x66)}), {}, "00010 DROP ALL"},
      {"TABLE data", cat({{0x42, 0xF5, 0xFB, 0, 2, 0x0A, 0xFF}}), {}, "00010 TABLE 0AFF"},
      {"EDIT text", cat({{0x0D, 0xF4, 0, 3, '1', '0', '0'}}), {}, "00010 EDIT 100"},
      {"cursor positions", cat({{0x25, 0xF4, 0xF0}, N(5), N(10), {0xF7, 0xF0}, N(5), {0xF6, 0xF0}, S("T"), {0xF6}}), {},
       "00010 PRINT @(5,10),@(5),@(TOPBORDER)"},
      {"input validation", cat({{0x29, 0xF4, 0xF0}, R(1, kStr | kTgt), {0xEF}, S("Y"), LN(100), {0xF9}, N(1), N(3), {0xFA}}),
       {{"A$"}, {}, {}, {}}, "00010 INPUT A$:(\"Y\"=00100,LEN=1,3)"},
      {"format and data names", cat({{0x25, 0xF4, 0xF0, 0xA8, 0, 0, 1, 0xF0, 0xAA, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0x8E}}),
       {{}, {}, {}, {"#CUST", ".NAME"}}, "00010 PRINT #CUST,%CUST.NAME"},
      {"format from a string variable", cat({{0x49, 0xAF}, R(1, kStr), {0x8E}, S("X")}), {{"F$"}, {}, {}, {}},
       "00010 LET %F$=\"X\""},
      {"user functions", cat({{0x25, 0xF4, 0xF0, 0x8F, 0, 0xEB, 1, 0xF0, 0xEB, 2, 0xF0, 0xF8, 0xF0, 0x8D, 0xC9, 0, 1}, R(1),
                              {0xF0, 0xF8}}),
       {{"X$"}, {}, {"TOTAL$"}, {}}, "00010 PRINT FNA(1,2),FNTOTAL$(X$)"},
      {"DEF", cat({{0x44, 0xF5, 0x8F, 0x81}, R(1, kStr), {0xF0, 0xF8}, R(1, kStr), S("!"), {0x5F}}),
       {{"X$"}, {}, {}, {}}, "00010 DEF FNB$(X$)=X$+\"!\""},
      {"system variables", cat({{0x25, 0xF4, 0xF0, 0x90, 0xF0, 0x8D, 0xE1}}), {}, "00010 PRINT DAY,ERC"},
      {"function defaults dropped",
       cat({{0x25, 0xF4, 0xF0}, R(1), N(10), {0x89, 0xF0}, R(1), N(2), {0x89, 0xF0}, R(1), S(""), {0x80, 0xF0}, R(1),
            S("##"), {0x80}}),
       kABC, "00010 PRINT LOG(A),LOG(A,2),STR(A),STR(A:\"##\")"},
      {"POS with its relation", cat({{0x25, 0xF4, 0xF0}, S("A"), N(0x54), S("ABC"), N(2), N(1), {0x7D}}), {},
       "00010 PRINT POS(\"A\"=\"ABC\",2)"},
      {"counted arguments", cat({{0x25, 0xF4, 0xF0}, N(1), N(2), N(3), N(3), FX(0xB3)}), {}, "00010 PRINT MAX(1,2,3)"},
      {"function ERR= option", cat({{0x25, 0xF4, 0xF0}, R(1), LN(10), {0xBC, 0x61}}), kABC,
       "00010 PRINT ABS(A,ERR=00010)"},
      {"STL before its variable", cat({{0x25, 0xF4, 0xF0}, FX(0xBB), R(1, kStr)}), {{"A$"}, {}, {}, {}},
       "00010 PRINT STL(A$)"},
      {"LIKE and =ALL", cat({X(0x58), R(1, kStr), S("A*"), FX(0xB1), JW(false, 7), R(1, kStr), S("X"), {0x53, 0xE7, 0xEB, 0}}),
       {{"A$"}, {}, {}, {}}, "00010 IF A$ LIKE \"A*\" AND A$= ALL \"X\" THEN"},
      {"DUMP words", cat({X(0x78), N(1), {0xE7}, X(0x78), N(7), N(1), {0xE1}, S("A*")}), {},
       "00010 DUMP ENVIRONMENT; DUMP VARS (1) \"A*\""},
      {"FORMAT ALL", cat({X(0x7D), N(1), N(0)}), {}, "00010 FORMAT INIT ALL"},
      {"SYMTAB CURRENT", cat({X(0x75), N(1), R(1, kStr | 0xE0)}), {{"N$["}, {}, {}, {}},
       "00010 SYMTAB CURRENT,N$[ALL]"},
      {"INSERT ARRAY drops zero pairs", cat({X(0x6C), N(1), N(2), N(0), N(0), N(0), N(0), {0xA2}, R(1, 0)}),
       {{"A["}, {}, {}, {}}, "00010 INSERT ARRAY A[(1,2)]"},
      {"CLEAR EXCEPT", cat({{0x31, 0xF4, 0xF0}, R(1, kTgt), {0xF0}, R(2, kTgt)}), kABC, "00010 CLEAR EXCEPT A,B"},
      {"output mask", cat({{0x25, 0xF4, 0xF0}, R(1), S("##"), {0xF0}, R(2)}), kABC, "00010 PRINT A:\"##\",B"},
      {"PUT with FORMAT", cat({{0x24}, N(1), N(2), R(1, kStr | kTgt), R(2, kStr | kTgt), {0xFC}}),
       {{"A$", "B$"}, {}, {}, {}}, "00010 PUT 1,2,A$,B$,FORMAT"},
      {"WINDOW with strings and an error clause", cat({X(0x61), N(0), N(1), N(2), N(3), N(4), S("T"), LN(10), {0xB4}}), {},
       "00010 WINDOW CREATE (1,2,3,4)\"T\",ERR=00010"},
      {"WINDOW sub-selectors", cat({X(0x61), N(0x89), N(13), N(14), N(2), N(3), N(4), {0xE7}, X(0x61), N(0x87), N(1)}), {},
       "00010 WINDOW SHAPE (LINE,HORIZONTAL,2,3,4); WINDOW WRAP (ON)"},
      {"WINDOW PUSH string", cat({X(0x61), N(3), S("X")}), {}, "00010 WINDOW PUSH \"X\""},
      {"MSORT definitions",
       cat({X(0x62), S("F"), S("N"), N(0), N(1), N(10), S(""), S("U"), N(1), S(""), N(2), N(5), N(3), S(""), S(""), N(1),
            N(2), N(10), N(20), N(0), N(0)}),
       {}, "00010 MSORT \"F\",\"N\":[1:10]:\"U\",[2:5:3],10,20,0,0"},
      {"MSORT with a number", cat({X(0x62), S("F"), N(5), N(1), {0x60}, N(10), N(20), N(0), N(0)}), {},
       "00010 MSORT \"F\",5,10,20,0,0"},
      {"CALL arguments", cat({{0x05}, S("P"), {0xF0}, R(1), {0xF0}, R(2)}), kABC, "00010 CALL \"P\",A,B"},
      {"LET PR3", cat({X(0x5C), S("A"), R(1, kStr | kTgt), S("B")}), {{"B$"}, {}, {}, {}},
       "00010 LET PR3(\"A\",B$)=\"B\""},
  };
  // An error is caught inside the loop and reported with the case's name, so one broken case
  // doesn't hide the results of those after it.
  for (const auto& c : cases) {
    Listing l;
    try {
      l = list_record(compiled_line(10, c.body, c.names));
    } catch (const BasicError& e) {
      ADD_FAILURE() << c.what << ": error " << e.number;
      // The listing was broken off, so the regions are reset before the next case pushes its
      // record.
      reset_value_regions();
      continue;
    }
    EXPECT_EQ(l.text, c.text) << c.what;
    // The three header bytes are ORed together, so a nonzero value in any one of them fails. They
    // stay zero for a line that compiled; ErrorRecordListsAsTyped shows what they hold for one
    // that didn't.
    EXPECT_EQ(l.header[0] | l.header[1] | l.header[2], 0) << c.what;
  }
}

TEST_F(ListerTest, LineNumberEdgeCases) {
  EXPECT_EQ(list_record(compiled_line(65535, {0x34})).text, "END ");
  EXPECT_EQ(list_record(compiled_line(0, {0x34})).text, "00000 END ");
  EXPECT_EQ(list_record(compiled_line(7, {})).text, "00007");
}

// A line that failed to compile keeps its source text in place of code. The listing returns that
// text with the number brought to five digits, and the header carries the error number and the two
// bytes of the offset.
TEST_F(ListerTest, ErrorRecordListsAsTyped) {
  // Line 10, error 20 at offset 12, the prepared text from its seventh byte.
  std::string rest = "10 PRINT +";
  // The line number 10 in two bytes, the code 0xF3 that marks an error record, the error number,
  // and the offset, high byte first.
  Bytes rec = {0, 10, 0xF3, 20, 0, 12};
  rec.insert(rec.end(), rest.begin(), rest.end());
  // The length is taken before it is appended, so it covers the six leading bytes and the ten of
  // text, 16 in all, but neither itself nor the tables.
  uint16_t len = static_cast<uint16_t>(rec.size());
  rec.push_back(static_cast<uint8_t>(len >> 8));
  rec.push_back(static_cast<uint8_t>(len));
  // Four empty name tables close the record, three bytes each, beginning with the zero that
  // terminates the table.
  for (int i = 0; i < 4; ++i) rec.insert(rec.end(), {0, 0, 1});
  Listing l = list_record(rec);
  EXPECT_EQ(l.header[0], 20);
  EXPECT_EQ(l.header[1], 0);
  EXPECT_EQ(l.header[2], 12);
  EXPECT_EQ(l.text, "00010 PRINT +");

  // fn_lst replaces the record in its cell with the text alone; list_compiled_line puts the three
  // header bytes in front of it.
  ValueCell* cell = push_string(rec.data(), static_cast<uint32_t>(rec.size()));
  fn_lst(cell);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cell_string(*cell)), cell->str_length()), "00010 PRINT +");
}

// Each record is malformed in its own way and must raise error 30 instead of giving a partial
// listing. The first ones break the frame around the code, the later ones the code itself: a
// missing operand, a constant or string running past the end, a function left open.
TEST_F(ListerTest, ErrorsOfTheRecord) {
  struct Bad {
    const char* what;
    Bytes rec;
  };
  // This record is the base of three of the bad ones: bytes 0 and 1 hold the line number, byte 2
  // the single code and byte 3 the 0xF2 that ends the line.
  Bytes good = compiled_line(10, {0x34});
  Bytes no_f2 = good;
  // Both bytes are overwritten in place, so the size of the record and its tables stay as they
  // were and the missing line end is the one thing wrong.
  no_f2[2] = 0x33;
  no_f2[3] = 0x34;  // code no longer ends in 0xF2
  Bytes bad_table = good;
  // The last table is the three bytes at the very end, so its terminating zero is the third byte
  // from the end.
  bad_table[bad_table.size() - 3] = 1;  // format table not ended by zero
  // 0x95 is one above the last extended statement, so this tests the limit itself.
  Bytes wide_stmt = compiled_line(10, {0x8E, 0x95});
  // 0x61 without a prefix is a function, which can't begin a statement.
  Bytes bad_first = compiled_line(10, {0x61});
  Bytes shifted = good;
  // All bytes move up by one, so the low byte of the line number now stands where the first code
  // is expected.
  shifted.insert(shifted.begin(), 0);  // code not at the first byte
  const Bad bad[] = {
      {"short", {0, 10, 0xF2}},
      {"no line end", no_f2},
      {"table without terminator", bad_table},
      {"extended statement above 0x94", wide_stmt},
      {"impossible first code", bad_first},
      {"code not at the first byte", shifted},
      {"variable number out of range", compiled_line(10, cat({{0x25, 0xF4, 0xF0}, R(2)}), {{"A"}, {}, {}, {}})},
      {"operator without operands", compiled_line(10, {0x25, 0xF4, 0xF0, 0x5E})},
      {"truncated constant", compiled_line(10, {0x25, 0xF4, 0xF0, 0xE8, 0, 0})},
      {"string past the code", compiled_line(10, {0x25, 0xF4, 0xF0, 0xE3, 9, 'A'})},
      {"unclosed user function", compiled_line(10, {0x25, 0xF4, 0xF0, 0x8F, 0, 0xEB, 1, 0xF0})},
  };
  for (const auto& b : bad) {
    // list_compiled_line is called directly on a pushed cell, as the error alone matters here and
    // there is no text to take apart.
    ValueCell* cell = push_string(b.rec.data(), static_cast<uint32_t>(b.rec.size()));
    try {
      list_compiled_line(cell);
      ADD_FAILURE() << b.what << ": no error";
    } catch (const BasicError& e) {
      EXPECT_EQ(e.number, 30) << b.what;
    }
    // Runs after a caught error and after a missing one alike, so each record starts from reset
    // regions.
    reset_value_regions();
  }
}

// Two errors other than the 30 of a malformed record: 236 for a cell that holds no string, and 35
// for logical groups nested too deeply.
TEST_F(ListerTest, NonStringAndDeepGroups) {
  ValueCell* cell = push_integer(5);
  try {
    list_compiled_line(cell);
    ADD_FAILURE() << "no error";
  } catch (const BasicError& e) {
    EXPECT_EQ(e.number, 236);
  }
  // The refused integer cell is cleared away before the second half pushes its record.
  reset_value_regions();

  // An IF that opens 41 groups and closes none. The code is also incomplete, so getting 35 and not
  // 30 shows that the depth is checked as the groups open, before the missing conditions are
  // noticed.
  Bytes body = {0x8E, 0x58};
  for (int i = 0; i < 41; ++i) body.push_back(0x50);
  Bytes rec = compiled_line(10, body);
  cell = push_string(rec.data(), static_cast<uint32_t>(rec.size()));
  try {
    list_compiled_line(cell);
    ADD_FAILURE() << "no error";
  } catch (const BasicError& e) {
    EXPECT_EQ(e.number, 35);
  }
}

// The same operator without operands raises error 30 in ErrorsOfTheRecord. With a DeferredErrors
// object alive the error is stored instead of thrown, so the lister runs on to its return.
TEST_F(ListerTest, DeferredErrorKeepsGoing) {
  Bytes rec = compiled_line(10, {0x25, 0xF4, 0xF0, 0x5E});
  ValueCell* cell = push_string(rec.data(), static_cast<uint32_t>(rec.size()));
  // Has to be constructed before the call; from here to the end of the scope, errors are kept in
  // it.
  DeferredErrors defer;
  list_compiled_line(cell);
  EXPECT_EQ(defer.stored(), 30);
  // Code that goes on after a deferred error still finds a string in the cell, not a half-changed
  // value.
  EXPECT_TRUE(cell->is_string());
}

TEST_F(ListerTest, FullStringAreaIsError33) {
  // DUMP ACTIVE PROGRAMS: a 21-byte record whose listing takes 29 bytes.
  Bytes rec = compiled_line(10, {0x8E, 0x78, 0xEB, 35});
  // The fixture's regions are far too large to fill with one line, so they are exchanged for a set
  // measured to the record.
  free_value_regions();
  // Beyond the gap there are 21 + 2 = 23 bytes: room to push the record, but not for the listing's
  // 29, which are 3 of header and 26 of text.
  init_value_regions(static_cast<uint32_t>(kStringFloorGap + rec.size() + 2));
  ValueCell* cell = push_string(rec.data(), static_cast<uint32_t>(rec.size()));
  try {
    list_compiled_line(cell);
    ADD_FAILURE() << "no error";
  } catch (const BasicError& e) {
    EXPECT_EQ(e.number, 33);
  }
  free_value_regions();
  // Now there are 21 + 8 = 29 bytes, exactly what the listing takes, so the same record must list.
  // The two sizes together pin the check from both sides. These regions stay in place for
  // TearDown.
  init_value_regions(static_cast<uint32_t>(kStringFloorGap + rec.size() + 8));
  EXPECT_EQ(list_record(rec).text, "00010 DUMP ACTIVE PROGRAMS");
}

// The record's string isn't the topmost one here, so a listing that wrote beyond its own room, or
// released the strings above it, would damage KEEP.
TEST_F(ListerTest, RecordBelowAnotherStringKeepsThatString) {
  Bytes rec = compiled_line(10, cat({{0x25, 0xF4, 0xF0}, S("A")}));
  ValueCell* cell = push_string(rec.data(), static_cast<uint32_t>(rec.size()));
  const uint8_t other[] = {'K', 'E', 'E', 'P'};
  ValueCell* above = push_string(other, 4);
  list_compiled_line(cell);
  // The text begins behind the three header bytes, so both the pointer and the length are moved by
  // 3.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cell_string(*cell)) + 3, cell->str_length() - 3u),
            "00010 PRINT \"A\"");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cell_string(*above)), above->str_length()), "KEEP");
}

// The line holds PRINT 1 and END, and the listing must stop in front of the separator, with
// neither "; " nor the END behind it.
TEST_F(ListerTest, OneStatementMode) {
  Bytes rec = compiled_line(10, cat({{0x25, 0xF4, 0xF0}, N(1), {0xE7, 0x34}}));
  g_list_one_statement = 1;
  Listing l = list_record(rec);
  // The mode is a global that the fixture doesn't reset, so it has to be cleared here; otherwise
  // later listings would also stop after their first statement.
  g_list_one_statement = 0;
  EXPECT_EQ(l.text, "00010 PRINT 1");
}

}  // namespace
