// Program areas and the public-program slots. Program images live in tracked
// memory blocks that move when they grow, so frames and other records name a
// program by a 32-bit handle (resolved by program_image) plus offsets inside
// the image, never by a raw address.
#pragma once
#include <cstdint>

#include "engine/big_endian.h"

// ProgramHeader fields the areas need (little-endian words).
constexpr uint32_t kHdrUsedSize = 0;
constexpr uint32_t kHdrAllocatedSize = 4;
constexpr uint32_t kHdrVarNamesOffset = 24;
constexpr uint32_t kHdrVarNamesSize = 28;
constexpr uint32_t kHdrVarTableOffset = 32;
constexpr uint32_t kHdrVarCount = 36;
constexpr uint32_t kHdrRecentCount = 100;
// Bytes cleared at the head of a new public-program buffer.
constexpr uint32_t kProgramHeaderClear = 370;
// Past this size an area that is already larger no longer grows.
constexpr uint32_t kProgramAreaLimit = 0x500000;

struct PublicProgramSlot {
  uint32_t kind;          // 0 free, 1 loaded for a CALL, others resident
  uint32_t active_calls;  // active CALLs of the program
  PublicProgramSlot* next_used;
  uint8_t* buffer;        // the program image
  uint32_t buffer_size;
  uint8_t name_length;
  uint8_t name[64];
};

extern PublicProgramSlot* g_public_programs;
extern uint32_t g_public_program_count;
extern PublicProgramSlot* g_public_programs_used;

extern uint8_t* g_main_program;
extern uint32_t g_main_area_size;  // what PSZ reports
extern uint32_t g_main_area_min;   // the IPL line's program-area size

// Handles: 0 names no program, 1 the main program area, 2 + i slot i.
constexpr uint32_t kNoProgram = 0;
constexpr uint32_t kMainProgramHandle = 1;
uint8_t* program_image(uint32_t handle);
uint32_t slot_handle(const PublicProgramSlot* slot);

// Called after a program area moved, so that positions held as raw
// addresses elsewhere (the code pointer) can follow. May be null.
extern void (*g_program_area_moved)(uint32_t handle, uint8_t* old_image, uint8_t* new_image);

// Allocates the main program area of `bytes` (its minimum size); false when
// memory is refused. The header records the allocated size.
bool init_main_program_area(uint32_t bytes);
// Allocates the table of `count` public-program slots; false when refused.
bool init_public_slots(uint32_t count);
void free_program_areas();

// Makes room for n more bytes in the area of the given program: 1 when there
// is room (or it was made), 0 when it cannot grow.
int grow_program_area(uint32_t n, uint32_t handle);
// Gives back whole 256-byte steps of n from the main area, not below its
// minimum.
void shrink_program_area(uint32_t n);

// 0 with *slot linked in use and given a cleared buffer, or 16 when no slot
// is free, 33 when the buffer cannot be had.
int allocate_public_slot(uint32_t program_size, PublicProgramSlot** slot);
void release_public_slot(PublicProgramSlot* slot);

inline uint32_t image_u32(const uint8_t* image, uint32_t field) { return load_le32(image + field); }
inline void set_image_u32(uint8_t* image, uint32_t field, uint32_t v) { put_le32(image + field, v); }
