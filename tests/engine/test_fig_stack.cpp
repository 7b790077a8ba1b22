/*
 * Exercises the stack of control frames (FOR, GOSUB, WHILE, call levels) and the memory areas that
 * hold program images. Frames are laid end to end from g_fig_base; g_fig_top marks the newest one,
 * g_fig_free the first unused byte and g_cur_call_level the running program's level. The area
 * tests write the used size straight into the image header to create a shortage, then call
 * grow_program_area and check the header against the size kept outside it. All of this is global
 * state, so a test that needs storage sets it up first and the fixture frees it afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "engine/fig_stack.h"
#include "engine/public_slots.h"
#include "engine/tracked_memory.h"

namespace {

class FigStackTest : public ::testing::Test {
 protected:
  // Runs after each test, even one cut short by an ASSERT. Some tests set up only the stack, only
  // the areas or neither, so both calls must cope with having nothing to free.
  void TearDown() override {
    free_program_areas();
    free_fig_stack();
  }
};

// Other tests compute addresses from these sizes, such as base + 32 after the outermost level or
// loop + 48 after a FOR frame.
TEST_F(FigStackTest, FrameSizesAreByteExact) {
  const struct {
    uint32_t kind, size;
  } sizes[] = {{kFigFor, 48}, {kFigIoListReturn, 14}, {kFigGosub, 30}, {kFigEscapeReturn, 16}, {4, 16},
               {5, 16},       {kFigCallLevel, 32},   {kFigWhile, 36}, {40, 40}};
  for (const auto& s : sizes) EXPECT_EQ(fig_frame_size(s.kind), s.size) << "kind " << s.kind;
}

// Initialising already places one call level, so an empty stack has its top at the base and its
// free pointer 32 bytes higher. The null links below and to the parent are what ends a walk down
// the stack.
TEST_F(FigStackTest, OutermostLevelSitsAtTheBase) {
  ASSERT_TRUE(init_fig_stack(kFigDefaultSize));
  EXPECT_EQ(g_fig_top, g_fig_base);
  EXPECT_EQ(g_cur_call_level, g_fig_base);
  EXPECT_EQ(g_fig_free, g_fig_base + 32);
  EXPECT_EQ(g_fig_end, g_fig_base + kFigDefaultSize);
  EXPECT_EQ(fig_kind(g_fig_base), kFigCallLevel);
  EXPECT_EQ(level_first_number(g_fig_base), 9);
  EXPECT_EQ(level_next_number(g_fig_base), 9u);
  EXPECT_EQ(level_free_head(g_fig_base), 0u);
  EXPECT_EQ(level_program(g_fig_base), kMainProgramHandle);
  EXPECT_EQ(fig_frame_below(g_fig_base), nullptr);
  EXPECT_EQ(level_parent(g_fig_base), nullptr);
  EXPECT_TRUE(at_outermost_level());
}

// The outermost level takes 32 bytes and each GOSUB 30, so 67 frames end at byte 32 + 67 * 30 =
// 2042. A 68th would need 2072, so kFigMinSize has to lie between the two.
TEST_F(FigStackTest, SixtySevenGosubFramesFitInTheSmallestStack) {
  ASSERT_TRUE(init_fig_stack(kFigMinSize));
  for (int i = 0; i < 67; ++i) {
    uint8_t* f = push_fig_frame(kFigGosub);
    ASSERT_NE(f, nullptr) << "frame " << i + 1;
    // Numbers each frame so that the pop loop can prove the order.
    set_fig_u32(f, kGosubLine, static_cast<uint32_t>(i));
  }
  // Saved because a refused push must leave both pointers untouched.
  uint8_t* top = g_fig_top;
  uint8_t* free_before = g_fig_free;
  EXPECT_EQ(push_fig_frame(kFigGosub), nullptr);  // the caller raises 34
  EXPECT_EQ(g_fig_top, top);
  EXPECT_EQ(g_fig_free, free_before);
  // Popping walks back through the links in order.
  for (int i = 66; i >= 0; --i) {
    ASSERT_EQ(fig_kind(g_fig_top), kFigGosub);
    EXPECT_EQ(fig_u32(g_fig_top, kGosubLine), static_cast<uint32_t>(i));
    pop_fig_frame(g_fig_top);
  }
  EXPECT_EQ(g_fig_top, g_fig_base);
  EXPECT_EQ(g_fig_free, g_fig_base + 32);
}

// Each kind is pushed once, so the searches must also reach frames buried under others. The two
// cuts differ: pop_fig_frame removes the given frame too, while pop_fig_frames_above keeps it.
TEST_F(FigStackTest, FindsAndPopsFramesByKind) {
  ASSERT_TRUE(init_fig_stack(kFigDefaultSize));
  uint8_t* loop = push_fig_frame(kFigFor);
  // A marker that must survive the pops above this frame.
  set_fig_u16(loop, kForVariable, 12);
  uint8_t* sub = push_fig_frame(kFigGosub);
  uint8_t* wh = push_fig_frame(kFigWhile);
  EXPECT_EQ(find_fig_frame(kFigWhile), wh);
  EXPECT_EQ(find_fig_frame(kFigGosub), sub);
  EXPECT_EQ(find_fig_frame(kFigFor), loop);
  EXPECT_EQ(find_fig_frame(kFigEscapeReturn), nullptr);
  // RETURN-style pop: the GOSUB and everything above it goes.
  pop_fig_frame(sub);
  EXPECT_EQ(g_fig_top, loop);
  EXPECT_EQ(g_fig_free, loop + 48);
  EXPECT_EQ(fig_u16(loop, kForVariable), 12);
  // A NEXT-style cut keeps the FOR on top.
  push_fig_frame(kFigIoListReturn);
  pop_fig_frames_above(loop);
  EXPECT_EQ(g_fig_top, loop);
  EXPECT_EQ(g_fig_free, loop + 48);
}

// A search stops at the current call level, so the GOSUB pushed before the call cannot be found
// from inside the called program.
TEST_F(FigStackTest, CallLevelsNestAndPopEverythingAboveThem) {
  ASSERT_TRUE(init_fig_stack(kFigDefaultSize));
  // The new level must continue from its caller's next number, so 20 here becomes its first and
  // next number.
  set_level_next_number(g_fig_base, 20);
  push_fig_frame(kFigGosub);
  uint8_t* outer = g_cur_call_level;
  uint8_t* level = push_call_level(7);
  ASSERT_NE(level, nullptr);
  EXPECT_EQ(g_cur_call_level, level);
  EXPECT_FALSE(at_outermost_level());
  EXPECT_EQ(level_parent(level), outer);
  EXPECT_EQ(level_child(outer), level);
  EXPECT_EQ(level_first_number(level), 20);
  EXPECT_EQ(level_next_number(level), 20u);
  EXPECT_EQ(level_program(level), 7u);
  // Frames of the called program are not visible to searches from outside
  // it, and go with its level.
  EXPECT_EQ(find_fig_frame(kFigGosub), nullptr);
  push_fig_frame(kFigFor);
  push_fig_frame(kFigWhile);
  // Read before the pop, while the level's links are still valid; it is the caller's GOSUB frame.
  uint8_t* below_level = fig_frame_below(level);
  pop_call_level();
  EXPECT_EQ(g_cur_call_level, outer);
  EXPECT_EQ(level_child(outer), nullptr);
  EXPECT_EQ(g_fig_top, below_level);
  EXPECT_EQ(fig_kind(g_fig_top), kFigGosub);
  EXPECT_EQ(g_fig_free, level);
  pop_call_level();  // the outermost level stays
  EXPECT_EQ(g_cur_call_level, g_fig_base);
}

TEST_F(FigStackTest, FullStackRefusesACallLevel) {
  ASSERT_TRUE(init_fig_stack(kFigMinSize));
  while (static_cast<uint32_t>(g_fig_end - g_fig_free) >= 32) push_fig_frame(kFigCallLevel);
  // Taken after the fill, when fewer than the 32 bytes a level needs are left, so the last check
  // sees only the effect of the refused call.
  uint8_t* level = g_cur_call_level;
  EXPECT_EQ(push_call_level(1), nullptr);
  EXPECT_EQ(g_cur_call_level, level);
}

// --- Program areas and public slots ---------------------------------------

TEST_F(FigStackTest, GrowingAnAreaWithoutFreeRoomAddsOneStep) {
  ASSERT_TRUE(init_main_program_area(16384));
  // Used equals allocated, so even one more byte forces the area to grow.
  set_image_u32(g_main_program, kHdrUsedSize, 16384);
  set_image_u32(g_main_program, kHdrRecentCount, 5);
  std::memcpy(g_main_program + 300, "LINE", 4);
  // Static because the hook is a lambda without captures, which can still reach a static local. It
  // is reset below since the value would outlive a repeated run.
  static int moves = 0;
  moves = 0;
  g_program_area_moved = [](uint32_t handle, uint8_t*, uint8_t*) {
    EXPECT_EQ(handle, kMainProgramHandle);
    ++moves;
  };
  // Growth is the shortfall rounded down to 256, plus 256: a shortfall of 1 gives 0 + 256.
  EXPECT_EQ(grow_program_area(1, kMainProgramHandle), 1);
  g_program_area_moved = nullptr;
  EXPECT_EQ(image_u32(g_main_program, kHdrAllocatedSize), 16384u + 256);
  EXPECT_EQ(g_main_area_size, 16384u + 256);
  EXPECT_EQ(image_u32(g_main_program, kHdrRecentCount), 0u);
  EXPECT_EQ(std::memcmp(g_main_program + 300, "LINE", 4), 0);
  EXPECT_EQ(moves, 1);
  // Room to spare: nothing changes.
  set_image_u32(g_main_program, kHdrUsedSize, 16000);
  // 16640 - 16000 leaves 640 bytes, so 100 fit. The 1340 asked for below fall 700 short.
  EXPECT_EQ(grow_program_area(100, kMainProgramHandle), 1);
  EXPECT_EQ(g_main_area_size, 16384u + 256);
  // A shortfall of 700 bytes grows by 512 + 256.
  EXPECT_EQ(grow_program_area(1340, kMainProgramHandle), 1);
  EXPECT_EQ(g_main_area_size, 16384u + 256 + 768);
}

// A program typed line by line grows its area a step at a time; the area
// keeps its 256-byte steps but is moved (copied) only now and then.
TEST_F(FigStackTest, GrowingStepByStepRarelyMovesTheArea) {
  ASSERT_TRUE(init_main_program_area(4096));
  static int moves = 0;
  moves = 0;
  g_program_area_moved = [](uint32_t, uint8_t*, uint8_t*) { ++moves; };
  std::memcpy(g_main_program + 400, "KEEP", 4);
  for (uint32_t step = 1; step <= 4000; ++step) {
    // Marks the area full before each request, so each 10 bytes cost exactly one step. After 4000
    // steps the size is 4096 + 1024000 = 1028096, still well under the limit.
    set_image_u32(g_main_program, kHdrUsedSize, image_u32(g_main_program, kHdrAllocatedSize));
    ASSERT_EQ(grow_program_area(10, kMainProgramHandle), 1);
    ASSERT_EQ(g_main_area_size, 4096u + 256 * step);
  }
  g_program_area_moved = nullptr;
  // With 4000 growths and fewer than 30 moves, nearly all growth must happen in place.
  EXPECT_LT(moves, 30);
  EXPECT_EQ(std::memcmp(g_main_program + 400, "KEEP", 4), 0);
}

// The limit is tested against the current size, not the size after growing. An area exactly at the
// limit may take one more step; past it, the call returns 0 and changes nothing.
TEST_F(FigStackTest, AreasAboveFiveMegabytesStopGrowing) {
  ASSERT_TRUE(init_main_program_area(kProgramAreaLimit));
  set_image_u32(g_main_program, kHdrUsedSize, kProgramAreaLimit);
  EXPECT_EQ(grow_program_area(10, kMainProgramHandle), 1);  // 5 MiB may still pass the limit once
  EXPECT_EQ(g_main_area_size, kProgramAreaLimit + 256);
  set_image_u32(g_main_program, kHdrUsedSize, kProgramAreaLimit + 256);
  EXPECT_EQ(grow_program_area(10, kMainProgramHandle), 0);
  EXPECT_EQ(g_main_area_size, kProgramAreaLimit + 256);
}

TEST_F(FigStackTest, ShrinkingKeepsTheMinimumAndTheContents) {
  ASSERT_TRUE(init_main_program_area(4096));
  set_image_u32(g_main_program, kHdrUsedSize, 4096);
  // A shortfall of 2000 gives 1792 + 256 = 2048.
  ASSERT_EQ(grow_program_area(2000, kMainProgramHandle), 1);
  EXPECT_EQ(g_main_area_size, 4096u + 2048);
  set_image_u32(g_main_program, kHdrUsedSize, 1000);
  std::memcpy(g_main_program + 500, "KEEP", 4);
  // Shrinking rounds down to whole steps, so 300 gives back 256.
  shrink_program_area(300);  // one whole step
  EXPECT_EQ(g_main_area_size, 4096u + 2048 - 256);
  shrink_program_area(100000);  // never below the minimum
  EXPECT_EQ(g_main_area_size, 4096u);
  EXPECT_EQ(image_u32(g_main_program, kHdrAllocatedSize), 4096u);
  EXPECT_EQ(std::memcmp(g_main_program + 500, "KEEP", 4), 0);
  shrink_program_area(4096);
  EXPECT_EQ(g_main_area_size, 4096u);
}

TEST_F(FigStackTest, PublicSlotsAllocateReleaseAndRunOut) {
  ASSERT_TRUE(init_public_slots(5));
  PublicProgramSlot* slots[5];
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(allocate_public_slot(1000, &slots[i]), 0);
    // (1000 + 370) rounded down to 256, plus 256.
    EXPECT_EQ(slots[i]->buffer_size, 1536u);
    EXPECT_EQ(image_u32(slots[i]->buffer, kHdrAllocatedSize), 1536u);
    // A new slot goes to the head of the in-use list.
    EXPECT_EQ(g_public_programs_used, slots[i]);
    EXPECT_EQ(program_image(slot_handle(slots[i])), slots[i]->buffer);
  }
  PublicProgramSlot* none = nullptr;
  EXPECT_EQ(allocate_public_slot(10, &none), 16);
  EXPECT_EQ(none, nullptr);
  // The third of five sits in the middle of the list, so its neighbours must be joined again; the
  // walk below checks that four remain.
  release_public_slot(slots[2]);
  EXPECT_EQ(slots[2]->buffer, nullptr);
  EXPECT_EQ(slots[2]->kind, 0u);
  int used = 0;
  for (PublicProgramSlot* s = g_public_programs_used; s; s = s->next_used) {
    EXPECT_NE(s, slots[2]);
    ++used;
  }
  EXPECT_EQ(used, 4);
  // A slot outside the in-use list only loses its buffer.
  PublicProgramSlot* loose = &g_public_programs[2];
  loose->kind = 2;
  // Comes from mem_alloc because the release below hands the buffer back.
  loose->buffer = static_cast<uint8_t*>(mem_alloc(256));
  release_public_slot(loose);
  EXPECT_EQ(loose->buffer, nullptr);
  EXPECT_EQ(loose->kind, 2u);
  // Kind 0 marks the slot as free again, so the next allocation can pick it, the only one left. A
  // request for 0 bytes still gets 256 + 256 = 512, from 370 rounded down plus one step.
  loose->kind = 0;
  PublicProgramSlot* again = nullptr;
  ASSERT_EQ(allocate_public_slot(0, &again), 0);
  EXPECT_EQ(again, slots[2]);
  EXPECT_EQ(again->buffer_size, 512u);
}

TEST_F(FigStackTest, GrowingAPublicProgramUpdatesItsSlot) {
  ASSERT_TRUE(init_public_slots(5));
  PublicProgramSlot* slot = nullptr;
  ASSERT_EQ(allocate_public_slot(100, &slot), 0);
  // The handle is kept across the growth because the buffer may move; it must resolve to the new
  // address afterwards.
  uint32_t handle = slot_handle(slot);
  set_image_u32(slot->buffer, kHdrUsedSize, slot->buffer_size);
  // The slot starts at 512 bytes and is full, so a shortfall of 300 adds 256 + 256 and makes 1024.
  ASSERT_EQ(grow_program_area(300, handle), 1);
  EXPECT_EQ(slot->buffer_size, 512u + 512);
  EXPECT_EQ(program_image(handle), slot->buffer);
  EXPECT_EQ(image_u32(slot->buffer, kHdrAllocatedSize), 1024u);
}

}  // namespace
