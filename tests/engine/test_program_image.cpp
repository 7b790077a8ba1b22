// The program image: the stub program's exact bytes and the handles that
// keep code positions valid while an area moves.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/fig_stack.h"
#include "engine/program_areas.h"
#include "engine/program_image.h"
#include "engine/public_slots.h"

// Each test starts with a 1024-byte main area, five public slots and no program name. The name
// length is a global that make_stub_program reads, so it is cleared on both sides of a test; a
// leftover name would lengthen the stub and shift its offsets.
class ProgramImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    free_program_areas();
    ASSERT_TRUE(init_main_program_area(1024));
    ASSERT_TRUE(init_public_slots(5));
    g_program_name_len = 0;
    g_cur_program = kMainProgramHandle;
  }
  void TearDown() override {
    free_program_areas();
    g_program_name_len = 0;
  }
  // Copies the half-open range from..to of the main area, so bytes(358, 379) yields 21 bytes.
  static std::vector<uint8_t> bytes(uint32_t from, uint32_t to) {
    return std::vector<uint8_t>(g_main_program + from, g_main_program + to);
  }
};

TEST_F(ProgramImageTest, StubHoldsOnlyTheEndLine) {
  std::memset(g_main_program + 8, 0xAB, 300);  // leftovers of an older program
  make_stub_program();
  const uint8_t* image = g_main_program;
  // The offsets add up: the 12-byte record starts at 358, the text at 370, the 5-byte END line
  // runs to 374, the 3-byte end marker to 377, and one names byte at 378 makes 379.
  EXPECT_EQ(hdr_u32(image, kHdrUsedSize), 379u);
  EXPECT_EQ(hdr_u32(image, kHdrAllocatedSize), 1024u);
  EXPECT_EQ(hdr_u32(image, kHdrTextOffset), 370u);
  EXPECT_EQ(hdr_u32(image, kHdrRecordOffset), 358u);
  EXPECT_EQ(hdr_u32(image, kHdrVarNamesOffset), 378u);
  EXPECT_EQ(hdr_u32(image, kHdrVarNamesSize), 1u);
  for (uint32_t f : {kHdrVarTableOffset, kHdrVarCount, kHdrLabelNamesOffset, kHdrLabelNamesSize, kHdrLabelTableOffset,
                     kHdrFnNamesOffset, kHdrFnTableOffset, kHdrFmtNamesOffset, kHdrFmtTableOffset, kHdrRecentCount})
    EXPECT_EQ(hdr_u32(image, f), 0u) << f;
  // The third record byte is the distance from the record to the end of the image: 379 - 358 = 21.
  const std::vector<uint8_t> expected = {0, 0, 21, ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', 0,  // record
                                         5, 0xFF, 0xFF, 0x34, 0xF2,                            // 65535 END
                                         3, 0, 0,                                              // end marker
                                         0};                                                   // no names
  EXPECT_EQ(bytes(358, 379), expected);
  EXPECT_EQ(text_end_marker(image), 375u);
  ProgramNameAreas areas;
  ASSERT_TRUE(read_name_areas(image, &areas));
  EXPECT_TRUE(areas.variables.empty());
  EXPECT_FALSE(areas.has_labels);
}

// A program name puts an 11-byte line numbered 1 before the END line, holding the name's length
// and its characters. Everything behind it moves up by 11, so the used size grows from 379 to 390
// and the record's size byte becomes 32.
TEST_F(ProgramImageTest, StubWithProgramNameRunsIt) {
  std::memcpy(g_program_name, "MENU", 4);
  g_program_name_len = 4;
  make_stub_program();
  const std::vector<uint8_t> expected = {11, 0, 1, 0x04, 0xE3, 4, 'M', 'E', 'N', 'U', 0xF2,
                                         5, 0xFF, 0xFF, 0x34, 0xF2, 3, 0, 0, 0};
  EXPECT_EQ(bytes(370, 390), expected);
  EXPECT_EQ(hdr_u32(g_main_program, kHdrUsedSize), 390u);
  EXPECT_EQ(g_main_program[358 + 2], 390 - 358);
}

// An area of 300 bytes cannot hold the 379-byte stub, so make_stub_program has to enlarge it
// first. The allocation is only checked as a minimum.
TEST_F(ProgramImageTest, StubGrowsATooSmallArea) {
  ASSERT_TRUE(init_main_program_area(300));
  make_stub_program();
  EXPECT_GE(hdr_u32(g_main_program, kHdrAllocatedSize), 379u);
  EXPECT_EQ(hdr_u32(g_main_program, kHdrUsedSize), 379u);
  EXPECT_EQ(g_main_program[375], 3);
}

TEST_F(ProgramImageTest, PositionsFollowTheirAreaWhenItMoves) {
  make_stub_program();
  PublicProgramSlot* slot = nullptr;
  ASSERT_EQ(allocate_public_slot(100, &slot), 0);
  const uint32_t handle = slot_handle(slot);
  lay_out_stub_image(slot->buffer, slot->buffer_size, nullptr, 0);

  // Offsets 373 and 374 are the last two bytes of the END line, 0x34 and 0xF2, so a wrongly
  // resolved position shows up as a different byte.
  const CodePosition main_end = make_code_position(kMainProgramHandle, g_main_program + 373);
  const CodePosition slot_end = make_code_position(handle, slot->buffer + 374);
  const CodePosition immediate = make_code_position(kMainProgramHandle | kImmediateFlag, g_main_program + 252);
  // Immediate positions count from byte 250 of the main area, hence 252 - 250 = 2.
  EXPECT_EQ(immediate.offset, 2u);
  // Growing by far more than is free makes both areas new blocks.
  ASSERT_EQ(grow_program_area(200000, kMainProgramHandle), 1);
  ASSERT_EQ(grow_program_area(200000, handle), 1);
  EXPECT_EQ(*resolve_code_position(main_end), 0x34);
  EXPECT_EQ(*resolve_code_position(slot_end), 0xF2);
  EXPECT_EQ(resolve_code_position(immediate), g_main_program + 252);
  EXPECT_EQ(handle_of_address(g_main_program + 10), kMainProgramHandle);
  EXPECT_EQ(handle_of_address(slot->buffer + 10), handle);
  EXPECT_EQ(resolve_code_position(CodePosition{kNoProgram, 5}), nullptr);

  // Global escape code lives outside the program areas; its handle resolves through
  // g_global_escape_code and gives null while that pointer is unset.
  uint8_t condition[16] = {0x54, 0xF2};
  g_global_escape_code = condition;
  EXPECT_EQ(*resolve_code_position(CodePosition{kGlobalEscapeHandle, 1}), 0xF2);
  g_global_escape_code = nullptr;
  EXPECT_EQ(resolve_code_position(CodePosition{kGlobalEscapeHandle, 1}), nullptr);
}
