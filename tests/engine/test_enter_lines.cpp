// Entering and deleting program lines through the compile entry: text order,
// stored bytes, the program's name areas, labels, functions, frames, limits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/compile_statement.h"
#include "engine/enter_lines.h"
#include "engine/errors.h"
#include "engine/fig_stack.h"
#include "engine/internal_code.h"
#include "engine/line_lookup.h"
#include "engine/main_loop.h"
#include "engine/program_areas.h"
#include "engine/program_image.h"
#include "engine/public_slots.h"
#include "engine/value_stack.h"
#include "engine/variable_heap.h"
#include "tests/engine/compile_support.h"

namespace {

// One call of the hook that reports changes of the program text: which program, where the change
// begins, and by how many bytes the text behind it moved.
struct TextChange {
  uint32_t handle, position;
  int32_t delta;
};
// The hook is a plain function with no pointer to the test object, so it records into a global. A
// test must clear the list before use.
std::vector<TextChange> g_changes;
PublicProgramSlot* s_slot = nullptr;
void record_change(uint32_t handle, uint32_t position, int32_t delta) { g_changes.push_back({handle, position, delta}); }

struct StoredLine {
  uint16_t number;
  std::vector<uint8_t> bytes;
};

class EnterLinesTest : public ::testing::Test {
 protected:
  // Builds the state that entering a line relies on: value stack and strings, frame stack, main
  // program area, public slots and variable heap. The stub comes last because it needs the main
  // area and the current program set.
  void SetUp() override {
    free_program_areas();
    init_value_regions(1u << 20);
    ASSERT_TRUE(init_fig_stack(8192));
    ASSERT_TRUE(init_main_program_area(1024));
    ASSERT_TRUE(init_public_slots(5));
    init_variable_heap();
    g_cur_program = kMainProgramHandle;
    // The stub holds no lines except the one numbered 65535, which closes the text. That is why
    // the expected number lists end with 65535.
    make_stub_program();
  }
  void TearDown() override {
    free_program_areas();
    free_fig_stack();
    free_value_regions();
    g_prm_upper = 0;
    g_execute_text = 0;
    g_cur_program = kMainProgramHandle;
  }

  // Enters the text as line n; the error number raised, or -(result + 1).
  static int enter(uint32_t n, const std::string& text) {
    // An error leaves the pushed cell and its text behind. Both tops are put back afterwards, so a
    // test can enter many lines without filling the regions.
    ValueCell* top = g_eval_top;
    uint8_t* strings = g_string_top;
    std::vector<uint8_t> prepared = prepare_statement_text(static_cast<uint16_t>(n), text);
    int outcome;
    try {
      ValueCell* cell = push_string(prepared.data(), static_cast<uint32_t>(prepared.size()));
      // Results become negative, 1 giving -2 and 0 giving -1, while error numbers are positive.
      // One int can therefore tell the three outcomes apart.
      outcome = -(enter_program_line(cell, n) + 1);
    } catch (const BasicError& e) {
      outcome = e.number;
    }
    g_eval_top = top;
    g_string_top = strings;
    return outcome;
  }
  static constexpr int kStored = -2;     // stored, compiled
  static constexpr int kErrorLine = -1;  // stored as an error line

  // Walks the stored text from its start and copies each line. The copies stay valid when a later
  // edit moves or replaces the text.
  static std::vector<StoredLine> lines() {
    std::vector<StoredLine> out;
    const uint8_t* image = current_image();
    uint32_t at = text_start(image);
    for (;;) {
      const uint8_t* line = image + at;
      // A first byte other than zero is the length of the whole line. Zero means that the next two
      // bytes hold the length, high byte first.
      const uint32_t len = line[0] ? line[0] : load_be16(line + 1);
      const uint16_t number = stored_line_number(line);
      if (number == 0) break;
      out.push_back({number, std::vector<uint8_t>(line, line + len)});
      at += len;
    }
    return out;
  }
  static std::vector<uint16_t> numbers() {
    std::vector<uint16_t> n;
    for (auto& l : lines()) n.push_back(l.number);
    return n;
  }
  // Reads the areas from the image as it is now. The result is a snapshot and has to be fetched
  // again after each edit that a test wants to see.
  static ProgramNameAreas areas() {
    ProgramNameAreas a;
    EXPECT_TRUE(read_name_areas(current_image(), &a));
    return a;
  }
  // The stored form a line should have: its compiled code behind the length,
  // with each variable reference numbering the program's name table.
  static std::vector<uint8_t> expected_line(uint16_t n, const std::string& text) {
    // Compiling the line alone numbers its variables by a table of its own, so the references must
    // be renumbered before the bytes can match. The line has to be in the program already, or its
    // new names are not in the program's table yet.
    std::vector<uint8_t> rec = compile_line_text(n, text);
    std::vector<uint8_t> code = compiled_code(rec);
    std::vector<std::string> local = name_table(rec, 0);
    ProgramNameAreas a = areas();
    bool at_start = true;
    // The first two bytes of the code are the line number, so the opcodes begin at 2.
    for (uint32_t p = 2; p < code.size();) {
      uint32_t len = opcode_length(code.data() + p, at_start);
      // An opcode of unknown length ends the scan. Going on would add 0 to the position and loop
      // forever.
      if (len == 0) break;
      if (code[p] >= 0xC8 && code[p] <= 0xCF) {
        uint16_t x = load_be16(code.data() + p + 1);
        // Numbers count from 1, hence the - 1 for the vector index. If the line alone numbers D,
        // C, A as 1, 2, 3 and the program has C, A, B$, D, the three references become 4, 1, 2.
        const std::string& name = local[(x & kVarRefNumberMask) - 1u];
        // Stays 0 if the program lacks the name. As valid numbers start at 1, the byte comparison
        // then fails.
        uint16_t global = 0;
        for (size_t i = 0; i < a.variables.size(); ++i)
          if (a.variables[i] == name) global = static_cast<uint16_t>(i + 1);
        // Only the number under the mask is replaced; the other bits of the reference are kept.
        put_be16(code.data() + p + 1, static_cast<uint16_t>((x & ~kVarRefNumberMask) | global));
      }
      // Behind the opcode 0xE7 a new statement begins, and opcode_length needs to know that to
      // measure the next opcode.
      at_start = code[p] == 0xE7;
      p += len;
    }
    std::vector<uint8_t> line;
    // The size includes the length field itself: seven bytes of code make a line of 8. Up to 255
    // one byte is enough, and beyond that the field is a zero and two bytes.
    const uint32_t size = stored_line_size(static_cast<uint32_t>(code.size()));
    if (size <= 255) {
      line.push_back(static_cast<uint8_t>(size));
    } else {
      line = {0, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    }
    line.insert(line.end(), code.begin(), code.end());
    return line;
  }
  // For a number that is not in the program the result has no bytes, so a caller must check for
  // that before indexing.
  static StoredLine line(uint16_t n) {
    for (auto& l : lines())
      if (l.number == n) return l;
    return {0, {}};
  }
  // The variable, label and function tables must start at multiples of 4 after edits, whatever the
  // length of the lines in front of them.
  static void expect_tables_aligned() {
    const uint8_t* image = current_image();
    for (uint32_t f : {kHdrVarTableOffset, kHdrLabelTableOffset, kHdrFnTableOffset})
      EXPECT_EQ(hdr_u32(image, f) % 4, 0u) << f;
  }
};

TEST_F(EnterLinesTest, LinesKeepOrderAndNamesAreMergedOnce) {
  EXPECT_EQ(enter(30, "LET C=A+1"), kStored);
  EXPECT_EQ(enter(10, "LET A=2; LET B$=\"X\""), kStored);
  EXPECT_EQ(enter(20, "PRINT A,B$,C"), kStored);
  EXPECT_EQ(numbers(), (std::vector<uint16_t>{10, 20, 30, 65535}));
  EXPECT_EQ(areas().variables, (std::vector<std::string>{"C", "A", "B$"}));

  EXPECT_EQ(enter(20, "LET D=C*A"), kStored);  // replaces line 20
  EXPECT_EQ(enter(10, ""), kStored);           // deletes line 10
  EXPECT_EQ(numbers(), (std::vector<uint16_t>{20, 30, 65535}));
  ProgramNameAreas a = areas();
  // B$ stays although the only lines that used it are gone. Removing it would shift the numbers
  // that stored lines use to refer to later names.
  EXPECT_EQ(a.variables, (std::vector<std::string>{"C", "A", "B$", "D"}));
  EXPECT_EQ(a.bindings.size(), 4u);
  EXPECT_EQ(line(20).bytes, expected_line(20, "LET D=C*A"));
  EXPECT_EQ(line(30).bytes, expected_line(30, "LET C=A+1"));
  // The used size ends exactly at the binding table.
  const uint8_t* image = current_image();
  // Four variables take four bytes each in the binding table.
  EXPECT_EQ(hdr_u32(image, kHdrUsedSize), hdr_u32(image, kHdrVarTableOffset) + 4 * 4);
  // The first three bytes of the record, high byte first, give its length, which must reach
  // exactly to the end of the used area.
  EXPECT_EQ(load_be24(image + hdr_u32(image, kHdrRecordOffset)),
            hdr_u32(image, kHdrUsedSize) - hdr_u32(image, kHdrRecordOffset));
  expect_tables_aligned();
}

TEST_F(EnterLinesTest, StoredBytesOfFixedLines) {
  EXPECT_EQ(enter(10, "REM"), kStored);
  // The leading 8 is the length of the whole line and 0, 10 is the line number, high byte first.
  EXPECT_EQ(line(10).bytes, (std::vector<uint8_t>{8, 0, 10, 0x40, 0xF5, 0, 0, 0xF2}));
  // A long line takes the three-byte length.
  const std::string long_text = "PRINT \"" + std::string(300, 'x') + "\"";
  EXPECT_EQ(enter(20, long_text), kStored);
  StoredLine l = line(20);
  ASSERT_FALSE(l.bytes.empty());
  EXPECT_EQ(l.bytes[0], 0);
  EXPECT_EQ(load_be16(l.bytes.data() + 1), l.bytes.size());
  EXPECT_EQ(l.bytes, expected_line(20, long_text));
  EXPECT_EQ(numbers(), (std::vector<uint16_t>{10, 20, 65535}));
}

TEST_F(EnterLinesTest, DeletingAndEmptyLines) {
  EXPECT_EQ(enter(10, "PRINT 1"), kStored);
  const std::vector<StoredLine> before = lines();
  EXPECT_EQ(enter(15, ""), kStored);  // no such line: nothing changes
  EXPECT_EQ(numbers(), (std::vector<uint16_t>{10, 65535}));
  EXPECT_EQ(delete_program_line_offset(15), text_start(current_image()) + before[0].bytes.size());
  // The ESCAPE WHEN condition of a deleted line is gone with it.
  put_le16(current_image() + kHdrEscapeWhenLine, 10);
  // The condition's line is kept both in the image header and in a global, and deleting the line
  // must clear both.
  g_escape_when_line = 10;
  // A text of blanks alone counts as empty and deletes the line.
  EXPECT_EQ(enter(10, "   "), kStored);
  EXPECT_EQ(numbers(), (std::vector<uint16_t>{65535}));
  EXPECT_EQ(load_le16(current_image() + kHdrEscapeWhenLine), 0);
  EXPECT_EQ(g_escape_when_line, 0);
}

TEST_F(EnterLinesTest, CompileErrorsAreStoredAsTyped) {
  EXPECT_EQ(enter(10, "PRINT ((("), kErrorLine);
  StoredLine l = line(10);
  ASSERT_GT(l.bytes.size(), 4u);
  // Behind the one-byte length and the two-byte number, 0xF3 marks a line that holds its source
  // text in place of compiled code.
  EXPECT_EQ(l.bytes[3], 0xF3);
  // The typed text with its number, "10 PRINT (((", is 12 characters long and ends the stored
  // line.
  const std::string tail(l.bytes.end() - 12, l.bytes.end());
  EXPECT_EQ(tail, "10 PRINT (((");
  EXPECT_TRUE(areas().variables.empty());
}

TEST_F(EnterLinesTest, ImmediateLineIsReplacedAndNeverEntersTheText) {
  // The first text is longer than the second, so leftovers of the old line would show if replacing
  // it went wrong.
  EXPECT_EQ(enter(0, "PRINT \"FIRST LINE THAT IS RATHER LONG\""), kStored);
  EXPECT_EQ(enter(0, "PRINT 2"), kStored);
  const uint8_t* image = current_image();
  EXPECT_EQ(image[kHdrImmediateFlag], 1);
  EXPECT_EQ(hdr_u32(image, kHdrStatementToRun), 250u);
  std::vector<uint8_t> code = compiled_code(compile_line_text(0, "PRINT 2"));
  // The immediate line sits at offset 250 in the ordinary stored form: a length byte that counts
  // itself, then the code.
  EXPECT_EQ(image[250], code.size() + 1);
  EXPECT_EQ(std::vector<uint8_t>(image + 251, image + 251 + code.size()), code);
  EXPECT_EQ(numbers(), (std::vector<uint16_t>{65535}));

  EXPECT_EQ(enter(0, "REM a note"), kStored);
  // The five bytes are the length, the line number 0 and two bytes of code. The words of the
  // remark are not kept.
  EXPECT_EQ(std::vector<uint8_t>(image + 250, image + 255), (std::vector<uint8_t>{5, 0, 0, 0x40, 0xF2}));
  // A function definition needs a numbered line; as an immediate line it is refused with 45.
  EXPECT_EQ(enter(0, "DEF FNA(X)=X"), 45);
}

TEST_F(EnterLinesTest, ALargeImmediateLineMovesTheTextAndItsFrames) {
  EXPECT_EQ(enter(10, "FOR I=1 TO 3"), kStored);
  const uint32_t text = text_start(current_image());
  uint8_t* f = push_fig_frame(kFigFor);
  ASSERT_NE(f, nullptr);
  set_fig_u32(f, kForLine, 10);
  set_fig_u32(f, kForLoopLine, 10);
  set_fig_u32(f, kForLineOffset, text);
  set_fig_u32(f, kForLoopPos, text + 9);
  // Its positions lie in the immediate line, in front of the program text, so they must stay put
  // when the text moves.
  uint8_t* here = push_fig_frame(kFigFor);  // a loop of the immediate line itself
  set_fig_u32(here, kForLoopPos, 256);
  set_fig_u32(here, kForLineOffset, 250);
  const std::string big = "PRINT \"" + std::string(200, 'y') + "\"";
  EXPECT_EQ(enter(0, big), kStored);
  // The immediate line grew beyond the room in front of the text, and this is how far the text had
  // to move.
  const uint32_t moved = text_start(current_image()) - text;
  EXPECT_GT(moved, 0u);
  EXPECT_EQ(fig_u32(f, kForLineOffset), text + moved);
  EXPECT_EQ(fig_u32(f, kForLoopPos), text + 9 + moved);
  EXPECT_EQ(fig_u32(here, kForLoopPos), 256u);
  EXPECT_EQ(fig_u32(here, kForLineOffset), 250u);
  EXPECT_EQ(numbers(), (std::vector<uint16_t>{10, 65535}));
  EXPECT_EQ(line(10).bytes, expected_line(10, "FOR I=1 TO 3"));
}

TEST_F(EnterLinesTest, FramesFollowInsertionsAndGuardTheirLines) {
  EXPECT_EQ(enter(20, "FOR I=1 TO 3"), kStored);
  EXPECT_EQ(enter(30, "GOSUB 100"), kStored);
  EXPECT_EQ(enter(100, "RETURN"), kStored);
  const uint32_t l20 = delete_program_line_offset(19);  // where line 20 is
  uint8_t* f = push_fig_frame(kFigFor);
  set_fig_u32(f, kForLine, 20);
  set_fig_u32(f, kForLoopLine, 20);
  set_fig_u32(f, kForLineOffset, l20);
  set_fig_u32(f, kForLoopPos, l20 + 5);
  uint8_t* g = push_fig_frame(kFigGosub);
  set_fig_u32(g, kGosubLine, 30);
  set_fig_u32(g, kGosubLineOffset, 777);
  set_fig_u32(g, kGosubReturnPos, 780);

  // Every change of the text reaches the hook that moves the CALL frames.
  g_changes.clear();
  g_program_text_changed = record_change;
  EXPECT_EQ(enter(10, "PRINT \"IN FRONT\""), kStored);
  // The hook is taken off at once, so the later edits in this test do not add to the recorded
  // changes.
  g_program_text_changed = nullptr;
  const uint32_t size = static_cast<uint32_t>(line(10).bytes.size());
  ASSERT_EQ(g_changes.size(), 1u);
  EXPECT_EQ(g_changes[0].handle, kMainProgramHandle);
  EXPECT_EQ(g_changes[0].position, l20);
  EXPECT_EQ(g_changes[0].delta, static_cast<int32_t>(size));
  EXPECT_EQ(fig_u32(f, kForLineOffset), l20 + size);
  EXPECT_EQ(fig_u32(f, kForLoopPos), l20 + 5 + size);
  EXPECT_EQ(fig_u32(g, kGosubLineOffset), 777 + size);
  // A line behind both frames moves neither.
  EXPECT_EQ(enter(200, "PRINT 9"), kStored);
  EXPECT_EQ(fig_u32(f, kForLineOffset), l20 + size);

  // A line that an active loop or subroutine call refers to can be neither replaced nor deleted,
  // because the frame would be left pointing into changed code.
  EXPECT_EQ(enter(30, "PRINT 0"), 27);
  EXPECT_EQ(enter(30, ""), 27);
  EXPECT_EQ(enter(20, "PRINT 0"), 27);
  EXPECT_EQ(line(30).bytes, expected_line(30, "GOSUB 100"));
  // Frames of another program do not guard this one's lines.
  pop_fig_frame(f);
  uint8_t* level = push_call_level(2);
  ASSERT_NE(level, nullptr);
  uint8_t* other = push_fig_frame(kFigGosub);
  set_fig_u32(other, kGosubLine, 100);
  EXPECT_EQ(enter(100, "RETURN"), kStored);
}

TEST_F(EnterLinesTest, LabelsAreDefinedByTheirLine) {
  EXPECT_EQ(enter(10, "PRINT 1"), kStored);
  EXPECT_EQ(enter(20, "LOOP: PRINT 2"), kStored);
  EXPECT_EQ(enter(30, "GOTO LOOP"), kStored);
  ProgramNameAreas a = areas();
  ASSERT_EQ(a.labels, (std::vector<std::string>{"LOOP"}));
  EXPECT_EQ(a.label_lines[0], 20u);
  const uint32_t offset = a.label_offsets[0];
  EXPECT_EQ(text_start(current_image()) + offset, delete_program_line_offset(19));
  EXPECT_EQ(hdr_u32(current_image(), kHdrDefinedLabels), 1u);

  // Re-entering the label line keeps it defined; a line in front moves it.
  EXPECT_EQ(enter(20, "LOOP: PRINT 2"), kStored);
  EXPECT_EQ(areas().label_lines[0], 20u);
  EXPECT_EQ(enter(5, "PRINT 0"), kStored);
  const uint32_t moved = static_cast<uint32_t>(line(5).bytes.size());
  EXPECT_EQ(areas().label_offsets[0], offset + moved);
  EXPECT_EQ(enter(40, "LOOP: PRINT 4"), 21);  // the label is defined on line 20

  // Deleting the line leaves the label undefined but named.
  EXPECT_EQ(enter(20, ""), kStored);
  a = areas();
  EXPECT_EQ(a.labels.size(), 1u);
  EXPECT_EQ(a.label_lines[0], 0u);
  EXPECT_EQ(hdr_u32(current_image(), kHdrDefinedLabels), 0u);
  // Refused earlier with 21, the same line is now accepted, and it fills the existing entry
  // instead of adding a second one.
  EXPECT_EQ(enter(40, "LOOP: PRINT 4"), kStored);
  EXPECT_EQ(areas().label_lines[0], 40u);
  expect_tables_aligned();
}

TEST_F(EnterLinesTest, FunctionDefinitions) {
  EXPECT_EQ(enter(10, "DEF FNA(X)=X+1"), kStored);
  uint8_t* image = current_image();
  uint32_t record = hdr_u32(image, kHdrRecordOffset);
  // Functions with a single letter are listed in the record: a count, then entries with the letter
  // as a number from 0 and the line, high byte first.
  ASSERT_EQ(image[record + kRecordCountField], 1);
  EXPECT_EQ(image[record + 12], 0);  // letter A
  EXPECT_EQ(load_be16(image + record + 13), 10);
  EXPECT_EQ(enter(20, "DEF FNA(Y)=Y"), 24);
  // Replacing the line drops its old entry before the new one goes in, so the count stays 1 and
  // error 24 does not arise.
  EXPECT_EQ(enter(10, "DEF FNA(X)=X+2"), kStored);  // the same line may redefine it
  EXPECT_EQ(current_image()[hdr_u32(current_image(), kHdrRecordOffset) + kRecordCountField], 1);

  // A longer name goes into the function name table, without the FN, together with its defining
  // line.
  EXPECT_EQ(enter(30, "DEF FNTOTAL(X)=X*2"), kStored);
  ProgramNameAreas a = areas();
  ASSERT_EQ(a.functions, (std::vector<std::string>{"TOTAL"}));
  EXPECT_EQ(a.function_lines[0], 30u);
  EXPECT_EQ(enter(40, "DEF FNTOTAL(X)=X"), 24);
  EXPECT_EQ(enter(50, "PRINT FNTOTAL(2)"), kStored);
  EXPECT_EQ(areas().functions.size(), 1u);

  EXPECT_EQ(enter(10, ""), kStored);
  EXPECT_EQ(enter(30, ""), kStored);
  image = current_image();
  EXPECT_EQ(image[hdr_u32(image, kHdrRecordOffset) + kRecordCountField], 0);
  EXPECT_EQ(areas().function_lines[0], 0u);
  EXPECT_EQ(enter(40, "DEF FNTOTAL(X)=X"), kStored);
  EXPECT_EQ(enter(20, "DEF FNA(Y)=Y"), kStored);
  expect_tables_aligned();
}

TEST_F(EnterLinesTest, PreparingTheLineNumber) {
  // The prepared text starts with three zero bytes and the number in five digits. The strings are
  // built with an explicit length, since a plain literal would end at its first zero. 65535 is
  // refused because that number belongs to the closing line.
  struct Case {
    std::string typed;
    int number;  // -1: error 21
    std::string prepared;
  } cases[] = {
      {"10 PRINT", 10, std::string("\0\0\0", 3) + "00010 PRINT"},
      {"  1 0PRINT", 10, std::string("\0\0\0", 3) + "00010 PRINT"},
      {"PRINT 5", 0, std::string("\0\0\0", 3) + "00000 PRINT 5"},
      {"0065534 X", 65534, std::string("\0\0\0", 3) + "65534 X"},
      {"20:REM", 20, std::string("\0\0\0", 3) + "00020: REM"},
      {"65535 X", -1, ""},
      {"", -1, ""},
      {std::string("1\0", 2), -1, ""},
  };
  for (const Case& c : cases) {
    ValueCell* top = g_eval_top;
    uint8_t* strings = g_string_top;
    ValueCell* cell = push_string(reinterpret_cast<const uint8_t*>(c.typed.data()), static_cast<uint32_t>(c.typed.size()));
    try {
      const uint32_t n = parse_line_number_prefix(cell);
      // A case that should raise an error but returns normally fails here, because its expected
      // number is -1.
      EXPECT_EQ(static_cast<int>(n), c.number) << c.typed;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(cell_string(*cell)), cell->str_length()), c.prepared)
          << c.typed;
    } catch (const BasicError& e) {
      EXPECT_EQ(c.number, -1) << c.typed;
      EXPECT_EQ(e.number, 21) << c.typed;
    }
    g_eval_top = top;
    g_string_top = strings;
  }
  // With this setting the text follows the colon unchanged, as 00007:X. Without it a blank goes
  // in, as in 00020: REM above.
  g_execute_text = 1;
  ValueCell* cell = push_string(reinterpret_cast<const uint8_t*>("7:X"), 3);
  EXPECT_EQ(parse_line_number_prefix(cell), 7u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cell_string(*cell)), cell->str_length()),
            std::string("\0\0\0", 3) + "00007:X");
  g_execute_text = 0;
  // Letters are turned into capitals except between quotation marks, so abc must keep its case.
  g_prm_upper = 1;
  cell = push_string(reinterpret_cast<const uint8_t*>("5 print \"abc\" x"), 15);
  EXPECT_EQ(parse_line_number_prefix(cell), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cell_string(*cell)), cell->str_length()),
            std::string("\0\0\0", 3) + "00005 PRINT \"abc\" X");
}

TEST_F(EnterLinesTest, AppendingToALine) {
  EXPECT_EQ(enter(10, "PRINT A"), kStored);
  ValueCell* cell = push_string(reinterpret_cast<const uint8_t*>("10:; PRINT B"), 12);
  const uint32_t n = parse_line_number_prefix(cell);
  EXPECT_EQ(enter_program_line(cell, n), 1);
  EXPECT_EQ(line(10).bytes, expected_line(10, "PRINT A; PRINT B"));
  cell = push_string(reinterpret_cast<const uint8_t*>("11:; PRINT B"), 12);
  EXPECT_EQ(parse_line_number_prefix(cell), 11u);
  try {
    enter_program_line(cell, 11);
    ADD_FAILURE() << "appending to a missing line";
  } catch (const BasicError& e) {
    EXPECT_EQ(e.number, 21);
  }
}

TEST_F(EnterLinesTest, AnEmptyMainAreaStartsAsTheStub) {
  // The area is set up again without the stub, so entering the first line has to create the empty
  // program itself.
  ASSERT_TRUE(init_main_program_area(512));
  EXPECT_EQ(enter(10, "PRINT 1"), kStored);
  EXPECT_EQ(numbers(), (std::vector<uint16_t>{10, 65535}));
  ASSERT_EQ(allocate_public_slot(100, &s_slot), 0);
  g_cur_program = slot_handle(s_slot);  // a cleared buffer holds no program
  EXPECT_EQ(enter(10, "PRINT 1"), 30);
  try {
    find_program_line_offset(10);
    ADD_FAILURE() << "no error";
  } catch (const BasicError& e) {
    EXPECT_EQ(e.number, 30);
  }
}

TEST_F(EnterLinesTest, NewNamesOnlyInTheMainProgram) {
  PublicProgramSlot* slot = nullptr;
  ASSERT_EQ(allocate_public_slot(2000, &slot), 0);
  // Gives the slot an empty program, so the errors below come from the new name and not from a
  // buffer without a program.
  lay_out_stub_image(slot->buffer, slot->buffer_size, nullptr, 0);
  g_cur_program = slot_handle(slot);
  EXPECT_EQ(enter(10, "PRINT 1"), kStored);  // no names: fine
  // A public program's name table does not take new variables this way. The refused line must
  // leave no trace in the text.
  EXPECT_EQ(enter(20, "LET A=1"), 38);
  EXPECT_EQ(numbers(), (std::vector<uint16_t>{10, 65535}));
}

TEST_F(EnterLinesTest, LimitsOfLinesAndImages) {
  // A line of more than 32760 bytes of code.
  EXPECT_EQ(enter(10, "PRINT \"" + std::string(32760, 'z') + "\""), 19);
  // The text cannot reach 0x500000 bytes.
  const std::string big = "PRINT \"" + std::string(32000, 'w') + "\"";
  int outcome = kStored;
  uint16_t n = 1;
  // Each line takes a little over 32000 bytes and the limit is 5242880, so the loop stops after
  // roughly 163 lines, well within the bounds of 150 and 200.
  for (; n < 200 && outcome == kStored; ++n) outcome = enter(n, big);
  EXPECT_EQ(outcome, 33);
  const uint8_t* image = current_image();
  EXPECT_LT(hdr_u32(image, kHdrUsedSize) - hdr_u32(image, kHdrTextOffset), kProgramTextLimit);
  EXPECT_GT(n, 150);
  // The loop adds one more to n after the refused line. That line was n - 1, so n - 2 lines are
  // stored, and the closing line makes one more.
  EXPECT_EQ(numbers().size(), static_cast<size_t>(n - 2 + 1));  // the refused line is not there
  {
    DeferredErrors deferred;
    // With errors deferred nothing is thrown, and enter_program_line returns 0. Here that means
    // the line was refused; the reason is in the stored error.
    EXPECT_EQ(enter(n + 1, big), kErrorLine);  // refused, the error stored
    EXPECT_EQ(deferred.stored(), 33);
  }
}

}  // namespace

namespace {

TEST_F(EnterLinesTest, LongNamesAreKeptWhole) {
  const std::string var = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456";  // 33 characters
  const std::string fn = "LONGFUNCTIONNAMEWITHTHIRTYTHREE$";    // 32 and the "$"
  ASSERT_EQ(var.size(), 33u);
  EXPECT_EQ(enter(10, "LET " + var + "$=\"A\""), kStored);
  EXPECT_EQ(enter(20, "DEF FN" + fn + "(X$)=X$"), kStored);
  EXPECT_EQ(enter(30, "PRINT " + var + "$,FN" + fn + "(\"B\")"), kStored);
  ProgramNameAreas a = areas();
  // The 33 characters and the $ are kept in full. The function's parameter X$ also takes a place
  // among the program's variables.
  EXPECT_EQ(a.variables, (std::vector<std::string>{var + "$", "X$"}));
  EXPECT_EQ(a.functions, (std::vector<std::string>{fn}));
  EXPECT_EQ(line(30).bytes, expected_line(30, "PRINT " + var + "$,FN" + fn + "(\"B\")"));
}

}  // namespace
