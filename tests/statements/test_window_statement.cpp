// The WINDOW statement's encoder: its refusals typed at a plain console
// (which has no window driver, so what passes the encoder ends with 70),
// and the exact command bytes it builds for a set of statements.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/value_stack.h"
#include "statements/stmt_window.h"
#include "support/run_kbasic.h"
#include "terminals/window_task.h"

namespace {

struct TypedCase {
  const char* statement;
  int error;  // 0: none shown
};

TEST(WindowStatementPlainConsole, RefusalsComeFromTheEncoderThenSeventyWithoutADriver) {
  const TypedCase cases[] = {
      {"WINDOW CREATE (10,10,5,5)", 70},
      {"A$=WIN(GETLIST)", 70},
      {"WINDOW CREATE (0,0,1000,1000)", 70},
      {"WINDOW CREATE (1001,10,5,5)", 77},
      {"WINDOW CREATE (10,-1,5,5)", 77},
      {"WINDOW CREATE (10,10,5,5.5)", 77},
      {"WINDOW CREATE (10,10,5,5)\"NAME=W1|NAME=W2\"", 80},
      {"WINDOW CREATE (10,10,5,5)\"NAME=W1\",\"NAME=W2\"", 80},
      {"WINDOW CREATE (10,10,5,5)\"ALL=1\"", 81},
      {"WINDOW CREATE (10,10,5,5)\"BORDERATR=NV+RV\"", 84},
      {"WINDOW CREATE (10,10,5,5)\"BORDERATR=BG+FG\"", 84},
      {"WINDOW CREATE (10,10,5,5)\"BORDERATR=NV+NV\"", 84},
      {"WINDOW CREATE (10,10,5,5)\"BORDERATR=16\"", 73},
      {"WINDOW CREATE (10,10,5,5)\" NAME=W1\"", 79},
      {"WINDOW CREATE (10,10,5,5)\"NAMES=W1\"", 79},
      {"WINDOW CREATE (10,10,5,5)\"NAME\"", 78},
      {"WINDOW CREATE (10,10,5,5)\"X=1\"", 78},
      {"WINDOW CREATE (10,10,5,5)\"BORDER=CHAR\"", 82},
      {"WINDOW CREATE (10,10,5,5)\"BORDER=CHAR \"+$01$", 83},
      {"WINDOW CREATE (10,10,5,5)\"BORDER=FORMAT\"", 20},
      {"WINDOW CREATE (10,10,5,5)\"BORDER=WIDE\"", 82},
      {"WINDOW CREATE (10,10,5,5)\"BORDER=UP\"", 85},
      {"WINDOW CREATE (10,10,5,5)\"BORDER=12\"", 82},
      {"WINDOW CREATE (10,10,5,5)\"PANELCOUNT=16\"", 77},
      {"WINDOW CREATE (10,10,5,5)\"PANELCOUNT=1X\"", 82},
      {"WINDOW CREATE (10,10,5,5)\"INITCOLOR=BACKGR PURPLE\"", 79},
      {"WINDOW CREATE (10,10,5,5)\"UPDOWN=UP\"", 86},
      {"WINDOW CREATE (10,10,5,5)\"TITLE=\"+DIM(256,\"T\")", 76},
      {"WINDOW CREATE (10,10,5,5)\"TITLE=\"+DIM(255,\"T\")", 70},
      {"WINDOW CREATE (10,10,5,5)\"CONTENTS=\"+$00010002$+\"AB\"", 76},
      {"WINDOW CREATE (10,10,5,5)\"TYPE=3GL|SEP=;TITLE=A|B;NAME=W1\"", 70},
      {"WINDOW CREATE (10,10,5,5)\"SEP=;NAME=W1\",\"TITLE=A|B\"", 70},
      {"WINDOW MOVE (1,1)\"BORDER=LG\"", 86},
      {"WINDOW SELECT (\"ABCDEFGHI\")", 75},
      {"WINDOW SELECT (\"ABCDEFG \")", 70},
      {"WINDOW SELECT (\"ABCDEFGH \")", 75},
      {"WINDOW SELECT (\"   \")", 75},
      {"WINDOW SELECT (\"A B\")", 75},
      {"WINDOW SELECT (5)", 26},
      {"WINDOW ATTR (16)", 73},
      {"WINDOW ATTR (\"\")", 0},
      {"WINDOW ATTR (\"AB\")", 41},
      {"WINDOW ATTR (1.5)", 17},
      {"WINDOW COLOR (200)", 70},
      {"WINDOW PUT TEXT CHAR (-1,-1,-5,\"A\")", 77},
      {"WINDOW PUT ROW (0,\"ABCD\")", 76},
      {"WINDOW SCROLL (UP,256)", 77},
      {"WINDOW GETINFO (A$[ALL])", 70},
  };
  std::vector<std::string> statements;
  for (const TypedCase& c : cases) statements.push_back(c.statement);
  std::string raw;
  const std::vector<int> errors = window_task::typed_errors(statements, &raw, false);
  ASSERT_EQ(errors.size(), std::size(cases)) << raw;
  for (size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i], cases[i].error) << cases[i].statement << "\n" << raw;
}

// On a window terminal the field editor sends its attribute and colour as
// window commands: the field's cells keep them, the window gets its own back.
TEST(WindowStatementFields, FinputAttributesAndColoursAreWindowCommands) {
  const window_task::Run r = window_task::run(
      "A$=\"AB\"; D$=CHR(5)+CHR(2)+CHR(3)+CHR(4)+CHR(4)+CHR(2)+CHR(28)\n"
      "FINPUT (0,ATR=D$)A$\n\n"
      "X$=WIN(GETATTRCHAR,2,3,4); Y$=WIN(GETCOLORCHAR,2,3,4); WINDOW GETINFO (G$[ALL])\n"
      "PRINT HTA(X$),\" \",HTA(Y$),\" \",HTA(G$[12]),HTA(G$[15](1,1))\n");
  EXPECT_NE(r.out.find("03030303 1C1C1C1C 010F"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("!ERROR"), std::string::npos) << r.out;
}

class WindowEncoder : public ::testing::Test {
 protected:
  void SetUp() override { init_value_regions(200000); }
  void TearDown() override { free_value_regions(); }

  // Operands in source order: integers as numbers, texts as strings.
  struct Operand {
    bool text;
    int32_t number;
    std::string bytes;
    Operand(int32_t n) : text(false), number(n) {}  // NOLINT: a table of operands
    Operand(const char* s) : text(true), number(0), bytes(s) {}  // NOLINT
    Operand(std::string s) : text(true), number(0), bytes(std::move(s)) {}  // NOLINT
  };

  static std::vector<uint8_t> encode(const std::vector<Operand>& ops, uint8_t colour = 0x0F) {
    const ValueCell* deepest = nullptr;
    ValueCell* top = nullptr;
    for (const Operand& o : ops) {
      top = o.text ? push_string(reinterpret_cast<const uint8_t*>(o.bytes.data()), static_cast<uint32_t>(o.bytes.size()))
                   : push_integer(o.number);
      if (deepest == nullptr) deepest = top;
    }
    return window_encode_command(deepest, top, colour);
  }

  static int refusal(const std::vector<Operand>& ops) {
    try {
      encode(ops);
    } catch (const WindowEncodeError& e) {
      return e.number;
    }
    return 0;
  }

  static std::vector<uint8_t> bytes(std::initializer_list<int> b) {
    std::vector<uint8_t> v;
    for (int x : b) v.push_back(static_cast<uint8_t>(x));
    return v;
  }

  // The arguments after the 11 header bytes (and the qualifier, if any).
  static std::vector<uint8_t> arguments(const std::vector<uint8_t>& command, size_t skip = 0) {
    return std::vector<uint8_t>(command.begin() + kWindowHeaderBytes + skip, command.end());
  }
};

TEST_F(WindowEncoder, CreateWithABorderAttributeIsTheDocumentedByteString) {
  EXPECT_EQ(encode({0, 0, 0, 1000, 10, "BORDERATR=1"}),
            bytes({0x00, 0x13, 0x1B, 0x57, 0x49, 0x01, 0x00, 0x13, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                   0x03, 0xE8, 0x00, 0x0A, 0x01, 0x11}));
}

TEST_F(WindowEncoder, OptionValues) {
  struct Case {
    const char* option;
    std::vector<uint8_t> encoded;
  };
  const Case cases[] = {
      {"BORDER=CHAR *", bytes({0, 2, '*'})},
      {"BORDER=FORMAT 3", bytes({0, 4, '3'})},
      {"BORDER=LG", bytes({0, 1})},
      {"BORDERATR=4", bytes({1, 8})},
      {"BORDERATR=11", bytes({1, 16 | 2 | 4})},
      {"SELECTATR=RV+FG", bytes({21, 18})},
      {"TITLEAT=CENTER", bytes({3, 7})},
      {"INIT=CHAR .", bytes({5, 2, '.'})},
      {"INITCOLOR=BACKGR BLUE+YELLOW", bytes({7, 0x96})},
      {"INITCOLOR=RED", bytes({7, 0x3C})},  // the background of the current colour 0x3F stays
      {"BORDERCOLOR=200", bytes({23, 200})},
      {"WRAP=NO", bytes({8, 9})},
      {"SCROLL=YES", bytes({9, 8})},
      {"TYPE=4GL", bytes({10, 11})},
      {"PANELCOUNT=15", bytes({19, 15})},
      {"PAINTMODE=CIRCLEIN", bytes({22, 22})},
      {"NAME=MAIN  ", bytes({4, 4, 'M', 'A', 'I', 'N'})},
      {"TITLE=A B", bytes({2, 3, 'A', ' ', 'B'})},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> command = encode({0, 10, 10, 5, 5, c.option}, 0x3F);
    EXPECT_EQ(arguments(command, 8), c.encoded) << c.option;
  }
}

TEST_F(WindowEncoder, TheSeparatorChangesAndStaysForTheNextOptionString) {
  const std::vector<uint8_t> command = encode({0, 10, 10, 5, 5, "SEP=;TITLE=A|B;NAME=W1", "BORDER=LG;WRAP=OFF"});
  EXPECT_EQ(arguments(command, 8), bytes({2, 3, 'A', '|', 'B', 4, 2, 'W', '1', 0, 1, 8, 9}));
}

TEST_F(WindowEncoder, AContentsMapEndsByItsSizesAndMayHoldTheSeparator) {
  // One map of 3 bytes: 4 + 1 x (3 + 2) bytes, the map holding "|".
  std::string map("\x00\x01\x00\x03\x00\x00" "A|B", 9);
  const std::vector<uint8_t> command = encode({0, 10, 10, 5, 5, "CONTENTS=" + map + "|NAME=Q"});
  std::vector<uint8_t> expected = {20, 0, 9};
  expected.insert(expected.end(), map.begin(), map.end());
  expected.insert(expected.end(), {4, 1, 'Q'});
  EXPECT_EQ(arguments(command, 8), expected);
  EXPECT_EQ(refusal({0, 10, 10, 5, 5, "CONTENTS=" + map + "NAME=Q"}), 78);
}

TEST_F(WindowEncoder, FormsThatCarryAFlagAnEndByteOrADirection) {
  // PUT: the flag byte, the options, then the map string.
  EXPECT_EQ(arguments(encode({16, "MAPS!", "NAME=W"})), bytes({1, 4, 1, 'W', 0, 5, 'M', 'A', 'P', 'S', '!'}));
  EXPECT_EQ(arguments(encode({16, "MAPS!"})), bytes({0, 0, 5, 'M', 'A', 'P', 'S', '!'}));
  // FKEYS: the name item, the 0 that ends the options, the entries as given.
  EXPECT_EQ(arguments(encode({8, "\x01\x02" "AB", "NAME=W"})), bytes({4, 1, 'W', 0, 1, 2, 'A', 'B'}));
  // SHAPE LINE: qualifier 13, the direction as the first number.
  EXPECT_EQ(arguments(encode({9 | 0x80, 13, 15, 1, 2, 3}), 1), bytes({0, 15, 0, 1, 0, 2, 0, 3}));
  // SCROLL with and without a count; DELETE ALL has nothing after its qualifier.
  EXPECT_EQ(arguments(encode({11 | 0x80, 6, -2}), 1), bytes({0xFF, 0xFE}));
  EXPECT_TRUE(arguments(encode({11 | 0x80, 6}), 1).empty());
  EXPECT_TRUE(arguments(encode({1 | 0x80, 2}), 1).empty());
  // PANEL CREATE: four numbers, the name, options.
  EXPECT_EQ(arguments(encode({15 | 0x80, 3, 4, 3, 1, 1, "P1", "BORDER=CLEAR"}), 1),
            bytes({0, 4, 0, 3, 0, 1, 0, 1, 4, 2, 'P', '1', 0, 3}));
  // COLOR keeps the low byte; ATTR of a one-character string takes its code.
  EXPECT_EQ(arguments(encode({31, 200})), bytes({200}));
  EXPECT_EQ(arguments(encode({18, "\x05"})), bytes({5}));
  EXPECT_TRUE(encode({18, ""}).empty());
}

TEST_F(WindowEncoder, OptionsWhereTheSubCommandTakesNone) {
  EXPECT_EQ(refusal({4, "NAME=W"}), 20);   // POP
  EXPECT_EQ(refusal({3, "TITLE=X"}), 86);  // PUSH admits only NAME
  EXPECT_EQ(refusal({10, 3, 3, "UPDOWN=UP|LEFTRIGHT=RIGHT|NAME=W"}), 0);
  EXPECT_EQ(refusal({0, 10, 10, 5, 5, 7}), 26);
}

}  // namespace
