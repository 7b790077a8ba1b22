/*
 * Keeps the memory blocks of the main program and of the public-program slots, and turns handles
 * into their current addresses. Growing or shrinking may move an image to a new block, so a
 * pointer from program_image holds only until the next such call. After a move the new address is
 * recorded first and the g_program_area_moved hook runs second. An area's size stands both in its
 * image header and in a global or slot field, and the two are updated together.
 */
#include "engine/public_slots.h"

#include <cstring>
#include <new>

#include "engine/binding_shape.h"
#include "engine/tracked_memory.h"

PublicProgramSlot* g_public_programs = nullptr;
uint32_t g_public_program_count = 0;
// Head of a list linked through next_used, newest slot first.
PublicProgramSlot* g_public_programs_used = nullptr;
uint8_t* g_main_program = nullptr;
uint32_t g_main_area_size = 0;
uint32_t g_main_area_min = 0;
void (*g_program_area_moved)(uint32_t, uint8_t*, uint8_t*) = nullptr;

// Null for handle 0, for a handle past the table and for a slot without a buffer.
uint8_t* program_image(uint32_t handle) {
  if (handle == kMainProgramHandle) return g_main_program;
  if (handle >= 2 && handle - 2 < g_public_program_count) return g_public_programs[handle - 2].buffer;
  return nullptr;
}

// Inverse of program_image's indexing: the slot at index 3 has handle 5. The pointer must point
// into the current table.
uint32_t slot_handle(const PublicProgramSlot* slot) {
  return static_cast<uint32_t>(slot - g_public_programs) + 2;
}

bool init_main_program_area(uint32_t bytes) {
  binding_shape_changed();
  if (g_main_program) mem_free(g_main_program);
  g_main_program = static_cast<uint8_t*>(mem_alloc(bytes));
  if (!g_main_program) return false;
  g_main_area_size = g_main_area_min = bytes;
  set_image_u32(g_main_program, kHdrAllocatedSize, bytes);
  return true;
}

bool init_public_slots(uint32_t count) {
  binding_shape_changed();
  if (g_public_programs) mem_free(g_public_programs);
  g_public_programs_used = nullptr;
  // Zeroed before the allocation, so that after a refusal program_image finds no slot to index.
  g_public_program_count = 0;
  void* mem = mem_alloc(sizeof(PublicProgramSlot) * count);
  if (!mem) {
    g_public_programs = nullptr;
    return false;
  }
  // The trailing () zeroes the slots, giving the kind 0 and null buffer that allocate_public_slot
  // looks for.
  g_public_programs = new (mem) PublicProgramSlot[count]();
  g_public_program_count = count;
  return true;
}

void free_program_areas() {
  binding_shape_changed();
  // The buffers go first, since only the table holds their addresses.
  for (uint32_t i = 0; i < g_public_program_count; ++i) {
    if (g_public_programs[i].buffer) mem_free(g_public_programs[i].buffer);
  }
  if (g_public_programs) mem_free(g_public_programs);
  if (g_main_program) mem_free(g_main_program);
  g_public_programs = nullptr;
  g_public_programs_used = nullptr;
  g_public_program_count = 0;
  g_main_program = nullptr;
  g_main_area_size = g_main_area_min = 0;
}

// Replaces an area by a new block of new_size holding its first `keep`
// bytes. Null when memory is refused (the old block then stays).
static uint8_t* reallocate_area(uint8_t* old, uint32_t new_size, uint32_t keep) {
  auto* fresh = static_cast<uint8_t*>(mem_alloc(new_size));
  if (!fresh) return nullptr;
  std::memcpy(fresh, old, keep < new_size ? keep : new_size);
  mem_free(old);
  return fresh;
}

static void record_area(uint32_t handle, uint8_t* image, uint32_t size) {
  binding_shape_changed();
  if (handle == kMainProgramHandle) {
    g_main_program = image;
    g_main_area_size = size;
  } else {
    PublicProgramSlot& slot = g_public_programs[handle - 2];
    slot.buffer = image;
    slot.buffer_size = size;
  }
}

// Room must exceed n strictly, so at least one byte stays free after n are added.
int grow_program_area(uint32_t n, uint32_t handle) {
  uint8_t* image = program_image(handle);
  if (!image) return 0;
  uint32_t used = image_u32(image, kHdrUsedSize);
  uint32_t allocated = image_u32(image, kHdrAllocatedSize);
  uint32_t free_room = allocated > used ? allocated - used : 0;
  if (free_room > n) return 1;
  // With 1024 allocated, 1000 used and n = 100, 24 bytes are free and 76 are missing; growth is
  // 256 and the new size 1280. An exact fit also adds 256.
  uint32_t growth = ((n - free_room) & ~255u) + 256;
  uint64_t new_size = static_cast<uint64_t>(allocated) + growth;
  // An area still at or below the limit may pass it in one growth; the next one is refused.
  if (new_size > kProgramAreaLimit && allocated > kProgramAreaLimit) return 0;
  if (new_size > 0xFFFFFFFFu) return 0;
  // The area's size grows in 256-byte steps, but its block is taken with
  // room to spare, so that a program entered line by line is not copied
  // once per step (which made entering lines quadratic).
  uint8_t* fresh = image;
  if (mem_block_size(image) < new_size) {
    const uint64_t spare = new_size + new_size / 2;
    fresh = spare <= 0xFFFFFFFFu ? reallocate_area(image, static_cast<uint32_t>(spare), allocated) : nullptr;
    // Without memory for the half-again block, the exact size is tried before giving up.
    if (!fresh) fresh = reallocate_area(image, static_cast<uint32_t>(new_size), allocated);
    if (!fresh) return 0;
  }
  set_image_u32(fresh, kHdrAllocatedSize, static_cast<uint32_t>(new_size));
  set_image_u32(fresh, kHdrRecentCount, 0);
  record_area(handle, fresh, static_cast<uint32_t>(new_size));
  // The old block is already freed here, so the hook may use its address only to work out offsets.
  if (fresh != image && g_program_area_moved) g_program_area_moved(handle, image, fresh);
  return 1;
}

void shrink_program_area(uint32_t n) {
  if (!g_main_program || g_main_area_size <= g_main_area_min) return;
  // Rounded down: n = 700 gives back 512 bytes, and n below 256 nothing.
  uint32_t steps = n & ~255u;
  if (steps == 0) return;
  uint32_t room = g_main_area_size - g_main_area_min;
  if (steps > room) steps = room;
  uint32_t new_size = g_main_area_size - steps;
  uint32_t used = image_u32(g_main_program, kHdrUsedSize);
  if (used > new_size) return;  // the caller's n overstated the free room
  uint8_t* old = g_main_program;
  uint8_t* fresh = reallocate_area(old, new_size, used);
  // The smaller block is taken before the old one is freed; when refused, the area simply keeps
  // its size.
  if (!fresh) return;
  set_image_u32(fresh, kHdrAllocatedSize, new_size);
  record_area(kMainProgramHandle, fresh, new_size);
  if (fresh != old && g_program_area_moved) g_program_area_moved(kMainProgramHandle, old, fresh);
}

int allocate_public_slot(uint32_t program_size, PublicProgramSlot** slot) {
  *slot = nullptr;
  PublicProgramSlot* found = nullptr;
  for (uint32_t i = 0; i < g_public_program_count; ++i) {
    if (g_public_programs[i].kind == 0 && !g_public_programs[i].buffer) {
      found = &g_public_programs[i];
      break;
    }
  }
  if (!found) return 16;
  // For a program_size of 1000, 1370 rounds down to 1280 and the size becomes 1536, always above
  // program plus header.
  uint64_t size = ((static_cast<uint64_t>(program_size) + kProgramHeaderClear) & ~255ull) + 256;
  if (size > 0xFFFFFFFFu) return 33;
  auto* buffer = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(size)));
  if (!buffer) return 33;
  std::memset(buffer, 0, kProgramHeaderClear);
  set_image_u32(buffer, kHdrAllocatedSize, static_cast<uint32_t>(size));
  // The slot changes only from here on, so results 16 and 33 leave the table and the list
  // untouched.
  binding_shape_changed();
  found->kind = 1;
  found->active_calls = 0;
  found->buffer = buffer;
  found->buffer_size = static_cast<uint32_t>(size);
  found->next_used = g_public_programs_used;
  g_public_programs_used = found;
  *slot = found;
  return 0;
}

void release_public_slot(PublicProgramSlot* slot) {
  binding_shape_changed();
  if (slot->buffer) mem_free(slot->buffer);
  slot->buffer = nullptr;
  slot->buffer_size = 0;
  // A slot that is not in use keeps whatever else it records.
  for (PublicProgramSlot** link = &g_public_programs_used; *link; link = &(*link)->next_used) {
    if (*link != slot) continue;
    *link = slot->next_used;
    slot->next_used = nullptr;
    slot->kind = 0;
    slot->active_calls = 0;
    slot->name_length = 0;
    return;
  }
}
