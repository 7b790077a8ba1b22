// Golden internal code of compiled lines: every code class the compiler
// writes, the stored-line layout, the IF skips and AND/OR jump words, and
// the error record.
#include <gtest/gtest.h>

#include <string>

#include "compile_support.h"
#include "engine/internal_code.h"
#include "engine/lexer.h"

namespace {

class Compile : public ::testing::Test {
 protected:
  CompilerRegions regions;
};

struct Golden {
  const char* text;
  const char* code;  // line 10: "00 0A" ... "F2"
};

TEST_F(Compile, GoldenCodeOfEveryCodeClass) {
  const Golden cases[] = {
      // Empty statement, REM and EDIT lengths.
      {"", "00 0A F2"},
      {"REM", "00 0A 40 F5 00 00 F2"},
      {"REM hello", "00 0A 40 F5 00 05 68 65 6C 6C 6F F2"},
      {"EDIT abc", "00 0A 0D F4 00 03 61 62 63 F2"},
      {"EDIT", "00 0A 0D F4 00 00 F2"},
      // Numeric constants in their smallest form.
      {"A=255", "00 0A 49 CA 00 01 EB FF F2"},
      {"A=256", "00 0A 49 CA 00 01 E8 00 00 01 00 F2"},
      {"A=1.5", "00 0A 49 CA 00 01 E9 00 00 00 96 F2"},
      {"A=.5", "00 0A 49 CA 00 01 E9 00 00 00 32 F2"},
      {"A=1E20", "00 0A 49 CA 00 01 EA 14 00 00 00 00 00 01 F2"},
      {"A=123456789012", "00 0A 49 CA 00 01 EA 00 00 1C BE 99 1A 14 F2"},
      // Strings, hexadecimal strings, mnemonics.
      {"A$=\"HI\"", "00 0A 49 CE 00 01 E3 02 48 49 F2"},
      {"A$=$0D0A$", "00 0A 49 CE 00 01 E5 02 0D 0A F2"},
      {"A$=$$", "00 0A 49 CE 00 01 E5 00 F2"},
      {"A$='CS'", "00 0A 49 CE 00 01 EE 43 53 F2"},
      {"A$='BEEP'", "00 0A 49 CE 00 01 EE 04 42 45 45 50 F2"},
      {"PRINT @(5,10)", "00 0A 25 F4 F1 EB 05 EB 0A F7 F2"},
      {"PRINT @(5)", "00 0A 25 F4 F1 EB 05 F6 F2"},
      // Precedence, unary minus, string joining.
      {"X=1+2*3", "00 0A 49 CA 00 01 EB 01 EB 02 EB 03 5C 5E F2"},
      {"X=-2^2", "00 0A 49 CA 00 01 EB 02 60 EB 02 5A F2"},
      {"X=2**3**2", "00 0A 49 CA 00 01 EB 02 EB 03 5A EB 02 5A F2"},
      {"PRINT A$+B$", "00 0A 25 F4 F1 CE 00 01 CC 00 02 5F F2"},
      {"X=ABS(-1)+SIN(1)", "00 0A 49 CA 00 01 EB 01 60 61 EB 01 8D 90 5E F2"},
      // References: subscripts, substrings, whole arrays, integer and global names.
      {"A$(1,2)=\"X\"", "00 0A 49 EB 01 EB 02 CE 40 01 E3 01 58 F2"},
      {"X[1,2]=5", "00 0A 49 EB 01 EB 02 CB 00 01 EB 05 F2"},
      {"PRINT X[ALL]", "00 0A 25 F4 F0 CA E0 01 F2"},
      {"I%=5", "00 0A 49 A3 CA 00 01 EB 05 F2"},
      {"I%[2]=I%+1", "00 0A 49 EB 02 A4 CA 80 01 A3 C8 00 02 EB 01 5E F2"},
      {"]G(1)=2", "00 0A 49 EB 01 CA 80 01 EB 02 F2"},
      // Line references, labels and the label statement.
      {"GOTO 65534", "00 0A 36 E0 FF FE F2"},
      {"LOOP: PRINT 1", "00 0A 8E 6B F4 A1 00 01 25 F4 F1 EB 01 F2"},
      {"GOTO LOOP", "00 0A 36 A1 00 01 F2"},
      {"ON X GOTO 10,20,30", "00 0A 35 C8 00 01 00 F4 E0 00 0A E0 00 14 E0 00 1E F2"},
      // A selector ending in a comparison keeps a filler before GOTO/GOSUB, so
      // the operator does not take their code for a jump word.
      {"ON (1<=-1) GOTO 90", "00 0A 35 EB 01 EB 01 60 57 F8 00 F4 E0 00 5A F2"},
      {"ON A$ LIKE \"X\" GOSUB 90", "00 0A 35 CC 00 01 E3 01 58 8D B1 F8 01 F4 E0 00 5A F2"},
      {"ON (A AND B) GOTO 90", "00 0A 35 50 C8 00 01 8D BA 00 05 C8 00 02 8D BA 51 00 F4 E0 00 5A F2"},
      // A value computed from a comparison gets the truth test before AND.
      {"IF (A<B)+1 AND C THEN X=1",
       "00 0A 8E 58 C8 00 01 C8 00 02 59 EB 01 5E 8D BA 00 05 C8 00 03 8D BA E7 EB 00 49 CA 00 04 EB 01 F2"},
      {"ON (A<B)+1 GOTO 90", "00 0A 35 C8 00 01 C8 00 02 59 EB 01 5E 00 F4 E0 00 5A F2"},
      // Channel clauses, option codes, list separators.
      {"PRINT (1,ERR=100)A$,B", "00 0A 25 EB 01 E1 E0 00 64 B4 F4 F0 CE 00 01 F0 CA 00 02 F2"},
      {"PRINT A,", "00 0A 25 F4 F0 CA 00 01 F0 F2"},
      {"PRINT", "00 0A 25 F4 F2"},
      {"PRINT (1,OPT=\"X\",SRT=\"Y\")A", "00 0A 25 EB 01 E1 E3 01 58 B1 8E E3 01 59 B0 8E F4 F0 CA 00 01 F2"},
      {"READ (1,END=100,ERR=200)A,*,IOL=500",
       "00 0A 2A EB 01 E1 E0 00 64 B3 E0 00 C8 B4 F4 F0 CA 00 01 ED B6 E0 01 F4 F2"},
      {"READ (1)A,*", "00 0A 2A EB 01 E1 F4 F0 CA 00 01 ED F2"},
      {"WRITE (1)*,A,*;END", "00 0A 26 EB 01 E1 F4 ED F0 CA 00 01 ED E7 34 F2"},
      // A parenthesised value behind "," is a prompt; ":" opens a check.
      {"INPUT A,(100)", "00 0A 29 F4 F0 CA 00 01 F1 EB 64 F2"},
      {"INPUT A$:(\"Y\"=100,\"N\"=200)", "00 0A 29 F4 F0 CE 00 01 EF E3 01 59 E0 00 64 E3 01 4E E0 00 C8 FA F2"},
      {"INPUT A$:(LEN=1,3)", "00 0A 29 F4 F0 CE 00 01 EF F9 EB 01 EB 03 FA F2"},
      {"INPUT A:(5)", "00 0A 29 F4 F0 CA 00 01 EF EB 05 FA F2"},
      // Statements with fixed layouts.
      {"TABLE 0AFF", "00 0A 42 F5 FB 00 02 0A FF F2"},
      {"DEF FNA(X)=X*2", "00 0A 44 F5 8F 00 CA 00 01 F0 F8 C8 00 01 EB 02 5C F2"},
      {"DEF FNAB$(X$,Y)=X$", "00 0A 44 F5 8D C9 00 01 CE 00 01 F0 CA 00 02 F0 F8 CC 00 01 F2"},
      {"A=FNA(1)", "00 0A 49 CA 00 01 8F 00 EB 01 F0 F8 F2"},
      {"DIM A(10),B$(20)", "00 0A 41 EB 0A CA 80 01 EC EB 14 CE 20 02 F2"},
      {"DIM A(1:10,5)", "00 0A 8E 77 EB 01 A5 EB 0A EB 00 A5 EB 05 CB 00 01 F2"},
      {"FOR I=1 TO 10", "00 0A 3A CA 00 01 EB 01 EB 0A EB 01 F2"},
      {"CLEAR EXCEPT A,B$,C[ALL]", "00 0A 31 F4 F0 CA 00 01 F0 CE 00 02 F0 CA E0 03 F2"},
      {"LIST", "00 0A 0F E0 00 01 E0 FF FE F2"},
      {"LIST 100", "00 0A 0F E0 00 64 E0 00 64 F2"},
      {"LIST 100,", "00 0A 0F E0 00 64 E0 FF FE F2"},
      {"LIST ,200", "00 0A 0F E0 00 01 E0 00 C8 F2"},
      {"END;REM x", "00 0A 34 E7 40 F5 00 01 78 F2"},
      // Functions with counts and NTP= forms.
      {"X=MAX(1,5,2)", "00 0A 49 CA 00 01 EB 01 EB 05 EB 02 EB 03 8D B3 F2"},
      {"A$=STR(1,NTP=2,SIZ=3)", "00 0A 49 CE 00 01 EB 01 EB 02 EB 03 8D D3 F2"},
      {"A=NUM(A$,NTP=2,SIZ=3)", "00 0A 49 CA 00 01 CC 00 02 EB 02 EB 03 A7 8D D4 F2"},
      // Formats and data names.
      {"A$=#CUST", "00 0A 49 CE 00 01 A8 00 00 01 F2"},
      {"A$=%CUST.NAME", "00 0A 49 CE 00 01 AA 00 00 01 00 00 00 02 00 00 00 00 8E F2"},
      {"#CUST.NAME=\"X\"", "00 0A 49 AB 00 00 01 00 00 00 02 00 00 00 00 E3 01 58 F2"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_hex(10, c.text), c.code) << c.text;
}

TEST_F(Compile, IfSkipsAndJumpWords) {
  // AND: bit 14 clear, the distance covers the second comparison; the THEN
  // skip reaches the ELSE part, the ELSE skip the byte after FI.
  EXPECT_EQ(code_hex(10, "IF A=1 AND B=2 THEN PRINT \"X\" ELSE PRINT \"Y\" FI"),
            "00 0A 8E 58 C8 00 01 EB 01 54 00 06 C8 00 02 EB 02 54 E7 EB 0A 25 F4 F1 E3 01 58 E7 E2 EB 07 25 F4 F1 "
            "E3 01 59 F8 F2");
  EXPECT_EQ(code_hex(10, "A=B OR C"), "00 0A 49 CA 00 01 C8 00 02 8D BA 40 05 C8 00 03 8D BA F2");
  // Without FI both skips stay 0 (the rest of the line).
  EXPECT_EQ(code_hex(10, "IF A THEN X=1 ELSE Y=2"),
            "00 0A 8E 58 C8 00 01 8D BA E7 EB 0A 49 CA 00 02 EB 01 E7 E2 EB 00 49 CA 00 03 EB 02 F2");
  // A parenthesised group holding OR is bracketed by 0x50/0x51; the AND jump
  // word stands before the 0x51.
  EXPECT_EQ(code_hex(10, "IF (A=1 OR B=2) AND C=3 THEN X=1"),
            "00 0A 8E 58 50 C8 00 01 EB 01 54 40 06 C8 00 02 EB 02 54 00 07 51 C8 00 03 EB 03 54 E7 EB 00 49 CA 00 "
            "04 EB 01 F2");
  EXPECT_EQ(code_hex(10, "IF (A+1)*2=B THEN X=1").find(" 50 "), std::string::npos);
}

TEST_F(Compile, LongPartsWidenTheirSkips) {
  std::string big(300, 'X');
  // A THEN part of 307 bytes: the THEN skip becomes 0xE8 0 0 hi lo, and the
  // ELSE entry recorded meanwhile moves with the code.
  std::vector<uint8_t> code = compiled_code(compile_line_text(10, "IF A THEN B$=\"" + big + "\" ELSE C=1 FI"));
  ASSERT_GT(code.size(), 320u);
  EXPECT_EQ(hex_bytes(code.data() + 2, 13), "8E 58 C8 00 01 8D BA E7 E8 00 00 01 37");
  size_t else_at = 15 + 307;
  EXPECT_EQ(hex_bytes(code.data() + else_at, 4), "E7 E2 EB 07");  // C=1 and FI follow
  EXPECT_EQ(hex_bytes(code.data() + else_at + 4, 7), "49 CA 00 03 EB 01 F8");
  // A long ELSE part widens the ELSE skip at FI.
  code = compiled_code(compile_line_text(10, "IF A THEN C=1 ELSE B$=\"" + big + "\" FI;D=1"));
  ASSERT_GT(code.size(), 320u);
  EXPECT_EQ(hex_bytes(code.data() + 2, 20), "8E 58 C8 00 01 8D BA E7 EB 0A 49 CA 00 02 EB 01 E7 E2 E8 00");
  EXPECT_EQ(load_be16(code.data() + 23), 308);  // 307 bytes and the 0xF8
  EXPECT_EQ(code[25 + 307], 0xF8);
  EXPECT_EQ(code[25 + 308], 0xE7);
}

TEST_F(Compile, StoredLineSizes) {
  EXPECT_EQ(stored_line_size(7), 8u);  // line 10 REM: 8 0 10 40 F5 0 0 F2
  EXPECT_EQ(stored_line_size(254), 255u);
  EXPECT_EQ(stored_line_size(255), 258u);
  std::vector<uint8_t> rec = compile_line_text(10, "REM");
  std::vector<uint8_t> code = compiled_code(rec);
  EXPECT_EQ(stored_line_size(static_cast<uint32_t>(code.size())), 8u);
  // A 255-byte string uses the one-byte length, 256 the two-byte one.
  EXPECT_EQ(code_hex(10, "A$=\"" + std::string(255, 'Q') + "\"").substr(18, 5), "E3 FF");
  EXPECT_EQ(code_hex(10, "A$=\"" + std::string(256, 'Q') + "\"").substr(18, 8), "E4 01 00");
}

TEST_F(Compile, NameTables) {
  std::vector<uint8_t> rec = compile_line_text(10, "A=A+A;B$=A$(1);LOOP2=FNTOTAL(#CUST.NAME)");
  EXPECT_EQ(name_table(rec, 0), (std::vector<std::string>{"A", "B$", "A$", "LOOP2"}));
  EXPECT_EQ(name_table(rec, 2), (std::vector<std::string>{"TOTAL"}));
  EXPECT_EQ(name_table(rec, 3), (std::vector<std::string>{"#CUST", ".NAME"}));
  // Names are kept whole: two names that differ after the 21st character
  // are two variables.
  std::string a = "ABCDEFGHIJKLMNOPQRSTUVWXYZ12", b = "ABCDEFGHIJKLMNOPQRSTUVWXYZ13";
  rec = compile_line_text(10, a + "=1," + b + "=2");
  EXPECT_EQ(name_table(rec, 0), (std::vector<std::string>{a, b}));
  // 33 characters are the limit.
  EXPECT_EQ(compiled_code(compile_line_text(10, std::string(33, 'N') + "=1"))[2], 0x49);
  EXPECT_EQ(compiled_code(compile_line_text(10, std::string(34, 'N') + "=1"))[2], 0xF3);
  // An empty line has four empty tables.
  rec = compile_line_text(10, "");
  EXPECT_EQ(hex_bytes(rec.data(), rec.size()), "00 0A F2 00 03 00 00 01 00 00 01 00 00 01 00 00 01");
}

TEST_F(Compile, At255NamesTheLineFails) {
  std::string text = "A=0";
  for (int i = 1; i < 255; ++i) text += "+V" + std::to_string(i);
  EXPECT_EQ(compiled_code(compile_line_text(10, text))[2], 0x49);
  EXPECT_EQ(compiled_code(compile_line_text(10, text + "+V255"))[3], 20);
}

TEST_F(Compile, ErrorRecordKeepsTheText) {
  struct Case {
    const char* text;
    uint8_t error;
    uint16_t position;  // from the start of the prepared text (three zero bytes, 5 digits, blank)
  };
  const Case cases[] = {
      {"X=1+-2", 20, 13},          // unary minus right after "+"
      {"GOTO 10;PRINT", 20, 17},   // only a REM may follow GOTO
      {"GOTO 65535", 20, 14},
      {"A$=$0D0$", 20, 12},
      {"A$='X'", 20, 12},
      {"PRINT (1,KEY=A$,IND=2)A", 20, 25},
      {"PRINT \"unterminated", 20, 15},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> rec = compile_line_text(10, c.text);
    ASSERT_GE(rec.size(), 20u) << c.text;
    EXPECT_EQ(rec[0], 0x00);
    EXPECT_EQ(rec[1], 0x0A);
    EXPECT_EQ(rec[2], 0xF3) << c.text;
    EXPECT_EQ(rec[3], c.error) << c.text;
    EXPECT_EQ(load_be16(rec.data() + 4), c.position) << c.text;
    std::string kept(reinterpret_cast<const char*>(rec.data() + 6), rec.size() - 6 - 14);
    EXPECT_EQ(kept, std::string("10 ") + c.text);
    EXPECT_EQ(load_be16(rec.data() + rec.size() - 14), 9 + std::string(c.text).size());
    EXPECT_EQ(hex_bytes(rec.data() + rec.size() - 12, 12), "00 00 01 00 00 01 00 00 01 00 00 01");
  }
}

TEST_F(Compile, NestingLimits) {
  // 40 open structures or 48 expression levels: error 35, not a stack overrun.
  std::string deep = "A=" + std::string(60, '(') + "1" + std::string(60, ')');
  std::vector<uint8_t> rec = compile_line_text(10, deep);
  EXPECT_EQ(rec[2], 0xF3);
  EXPECT_EQ(rec[3], 35);
  std::string ifs;
  for (int i = 0; i < 41; ++i) ifs += "IF A THEN ";
  rec = compile_line_text(10, ifs + "B=1");
  EXPECT_EQ(rec[3], 35);
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "IF A THEN ";
  EXPECT_NE(compile_line_text(10, forty + "B=1")[2], 0xF3);
}

TEST_F(Compile, LexerBlanksAndBacktracking) {
  const Golden cases[] = {
      {"SET ERR 100", "00 0A 38 E0 00 64 F2"},               // SETERR with an inner blank
      {"PRINTA=1", "00 0A 49 CA 00 01 EB 01 F2"},            // no word boundary: the name PRINTA
      {"SETERRX=1", "00 0A 49 CA 00 01 EB 01 F2"},
      {"A=1E", "00 0A F3 14 00 0C 31 30 20 41 3D 31 45 00 0D 00 00 01 00 00 01 00 00 01 00 00 01"},
      {"X=1ELSE", "00 0A F3 14 00 0C 31 30 20 58 3D 31 45 4C 53 45 00 10 00 00 01 00 00 01 00 00 01 00 00 01"},
      {"IF A>=B THEN X=1", "00 0A 8E 58 C8 00 01 C8 00 02 58 E7 EB 00 49 CA 00 03 EB 01 F2"},
      {"IF A=<B THEN X=1", "00 0A 8E 58 C8 00 01 C8 00 02 57 E7 EB 00 49 CA 00 03 EB 01 F2"},
      {"IF A><B THEN X=1", "00 0A 8E 58 C8 00 01 C8 00 02 56 E7 EB 00 49 CA 00 03 EB 01 F2"},
      {"A=:+1", "00 0A 49 CA 00 01 C8 00 01 EB 01 5E F2"},   // ":" stands for the target
      {"print", "00 0A F3 14 00 09 31 30 20 70 72 69 6E 74 00 0E 00 00 01 00 00 01 00 00 01 00 00 01"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_hex(10, c.text), c.code) << c.text;
}

TEST_F(Compile, JumpSpansTheCodeCannotHoldFailTheLine) {
  // An OR jump word holds at most 4095 bytes, an AND jump word 16383.
  std::string s4000(4000, 'Q'), s5000(5000, 'Q'), s17000(17000, 'Q');
  EXPECT_NE(compile_line_text(10, "IF A=1 OR B$=\"" + s4000 + "\" THEN X=1")[2], 0xF3);
  std::vector<uint8_t> rec = compile_line_text(10, "IF A=1 OR B$=\"" + s5000 + "\" THEN X=1");
  EXPECT_EQ(rec[2], 0xF3);
  EXPECT_EQ(rec[3], 20);
  EXPECT_NE(compile_line_text(10, "IF A=1 AND B$=\"" + s5000 + "\" THEN X=1")[2], 0xF3);
  EXPECT_EQ(compile_line_text(10, "IF A=1 AND B$=\"" + s17000 + "\" THEN X=1")[3], 20);
}

TEST_F(Compile, ShortVariableNames) {
  g_prm_shortvar = 1;
  // A name is one letter with an optional digit; blanks inside are ignored.
  EXPECT_EQ(code_hex(10, "A1=1"), "00 0A 49 CA 00 01 EB 01 F2");
  EXPECT_EQ(code_hex(10, "PRINTA"), "00 0A 25 F4 F0 CA 00 01 F2");
  EXPECT_EQ(compile_line_text(10, "AB=1")[2], 0xF3);
  g_prm_shortvar = 0;
  EXPECT_EQ(code_hex(10, "AB=1"), "00 0A 49 CA 00 01 EB 01 F2");
}

TEST_F(Compile, ImmediateRemKeepsNoText) {
  EXPECT_EQ(code_hex(0, "REM hello"), "00 00 40 F2");
  EXPECT_EQ(code_hex(0, "PRINT 1"), "00 00 25 F4 F1 EB 01 F2");
}

TEST(CompileRoom, NoRoomGivesError33) {
  // A partition too small for the code of a long string: the record says
  // 33, and nothing outside the areas is touched (the sanitizers check).
  init_value_regions(60000);
  size_t room = static_cast<size_t>(g_string_end - g_string_top);
  std::vector<uint8_t> rec = compile_line_text(10, "A$=\"" + std::string(room * 6 / 10, 'Z') + "\"");
  ASSERT_GE(rec.size(), 4u);
  EXPECT_EQ(rec[2], 0xF3);
  EXPECT_EQ(rec[3], 33);
  free_value_regions();
}

}  // namespace
