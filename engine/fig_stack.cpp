/*
 * Keeps the control stack as one allocated block in which frames lie end to end and link downwards
 * by offsets from its base. init_fig_stack must succeed first: it places a CALL level frame at
 * offset 0, to which later pushes link. Pushing and popping move the top and free pointers
 * together, while the level routines also move the current CALL level. That level bounds the
 * search for frames, which keeps a called program away from its caller's loops.
 */
#include "engine/fig_stack.h"

#include "engine/tracked_memory.h"

uint8_t* g_fig_base = nullptr;
uint8_t* g_fig_end = nullptr;
uint8_t* g_fig_top = nullptr;
uint8_t* g_fig_free = nullptr;
uint8_t* g_cur_call_level = nullptr;

// Handle of the main program area (public_slots.h); kept numeric here so the
// stack does not depend on the program store.
static constexpr uint32_t kMainHandle = 1;

uint32_t fig_frame_size(uint32_t kind) {
  switch (kind) {
    case kFigFor: return 48;
    case kFigIoListReturn: return 14;
    case kFigGosub: return 30;
    case kFigEscapeReturn: return 16;
    case 4:
    case 5: return 16;
    case kFigCallLevel: return 32;
    case kFigWhile: return 36;
    default: return kind;
  }
}

static uint8_t* frame_at(uint32_t offset) {
  return offset == kFigNoLink ? nullptr : g_fig_base + offset;
}

bool init_fig_stack(uint32_t bytes) {
  free_fig_stack();
  g_fig_base = static_cast<uint8_t*>(mem_alloc(bytes));
  if (!g_fig_base) return false;
  g_fig_end = g_fig_base + bytes;
  uint8_t* level = g_fig_base;
  uint32_t size = fig_frame_size(kFigCallLevel);
  for (uint32_t i = 0; i < size; ++i) level[i] = 0;
  set_fig_u32(level, kFigKindField, kFigCallLevel);
  set_fig_u32(level, kFigLinkField, kFigNoLink);
  set_fig_u32(level, kLevelParent, kFigNoLink);
  set_fig_u32(level, kLevelChild, 0);
  set_fig_u16(level, kLevelFirstNumber, kFirstUserVariable);
  set_fig_u32(level, kLevelNextNumber, kFirstUserVariable);
  set_fig_u32(level, kLevelFreeHead, 0);
  set_fig_u32(level, kLevelProgram, kMainHandle);
  g_fig_top = level;
  g_fig_free = level + size;
  g_cur_call_level = level;
  return true;
}

void free_fig_stack() {
  if (g_fig_base) mem_free(g_fig_base);
  g_fig_base = g_fig_end = g_fig_top = g_fig_free = g_cur_call_level = nullptr;
}

uint8_t* push_fig_frame(uint32_t kind) {
  uint32_t size = fig_frame_size(kind);
  // Checked before anything is written, so a null result leaves the stack as it was. With 8192
  // bytes, 8160 remain after the 32-byte outermost level, room for exactly 170 FOR frames of 48
  // bytes.
  if (size < 8 || static_cast<uint32_t>(g_fig_end - g_fig_free) < size) return nullptr;
  uint8_t* frame = g_fig_free;
  for (uint32_t i = 0; i < size; ++i) frame[i] = 0;
  set_fig_u32(frame, kFigKindField, kind);
  set_fig_u32(frame, kFigLinkField, fig_offset(g_fig_top));
  g_fig_top = frame;
  g_fig_free = frame + size;
  return frame;
}

// The frame need not be the top one: those above it lie at higher addresses and go with it. The
// current CALL level pointer is not touched, so level frames are popped through pop_call_level.
void pop_fig_frame(uint8_t* frame) {
  g_fig_free = frame;
  g_fig_top = frame_at(fig_u32(frame, kFigLinkField));
}

void pop_fig_frames_above(uint8_t* frame) {
  g_fig_top = frame;
  g_fig_free = frame + fig_frame_size(fig_kind(frame));
}

uint8_t* fig_frame_below(const uint8_t* frame) { return frame_at(fig_u32(frame, kFigLinkField)); }

uint8_t* find_fig_frame(uint32_t kind) {
  for (uint8_t* f = g_fig_top; f && f != g_cur_call_level; f = fig_frame_below(f)) {
    if (fig_kind(f) == kind) return f;
  }
  return nullptr;
}

uint8_t* push_call_level(uint32_t program_handle) {
  uint8_t* parent = g_cur_call_level;
  uint8_t* level = push_fig_frame(kFigCallLevel);
  if (!level) return nullptr;
  // Both number fields start here: if the parent's next number is 15, the new level gets 15 as its
  // first and its next number.
  uint32_t next = level_next_number(parent);
  set_fig_u32(level, kLevelParent, fig_offset(parent));
  set_fig_u32(level, kLevelChild, 0);
  set_fig_u16(level, kLevelFirstNumber, static_cast<uint16_t>(next));
  set_fig_u32(level, kLevelNextNumber, next);
  set_fig_u32(level, kLevelFreeHead, 0);
  set_fig_u32(level, kLevelProgram, program_handle);
  set_fig_u32(parent, kLevelChild, fig_offset(level));
  g_cur_call_level = level;
  return level;
}

void pop_call_level() {
  uint8_t* level = g_cur_call_level;
  uint8_t* parent = level_parent(level);
  if (!parent) return;
  // The level's link names the frame that was on top at the CALL, not the parent level, so the
  // caller's open FOR, GOSUB and WHILE frames are still there afterwards.
  pop_fig_frame(level);
  set_fig_u32(parent, kLevelChild, 0);
  g_cur_call_level = parent;
}

bool at_outermost_level() { return g_cur_call_level == g_fig_base; }

uint8_t* level_parent(const uint8_t* level) { return frame_at(fig_u32(level, kLevelParent)); }

uint8_t* level_child(const uint8_t* level) {
  uint32_t off = fig_u32(level, kLevelChild);
  return off == 0 ? nullptr : g_fig_base + off;
}
