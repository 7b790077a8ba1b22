/*
 * Builds a resident program by entering numbered text lines one by one through the engine's own
 * line entry. The slot first gets its name and an empty stub image, then stands as the current
 * program while the lines go in. The previous program state comes back on return and on a throw
 * alike.
 */
#include "support/held_program.h"

#include <cstring>

#include "engine/enter_lines.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "engine/program_image.h"
#include "engine/public_slots.h"
#include "engine/value_stack.h"

namespace {
constexpr uint32_t kHeldProgramBytes = 2048;
}  // namespace

PublicProgramSlot* hold_program_in_memory(const std::string& name, const std::vector<std::string>& lines) {
  ensure_interpreter_memory();
  PublicProgramSlot* slot = nullptr;
  if (const int err = allocate_public_slot(kHeldProgramBytes, &slot)) throw_error(err);
  slot->kind = 2;
  slot->name_length = static_cast<uint8_t>(name.size() < 64 ? name.size() : 64);
  std::memcpy(slot->name, name.data(), slot->name_length);
  lay_out_stub_image(slot->buffer, slot->buffer_size, nullptr, 0);
  uint8_t* record = slot->buffer + hdr_u32(slot->buffer, kHdrRecordOffset) + kRecordNameField;
  // The image's name field holds eight bytes, padded with blanks, while the slot itself keeps up
  // to 64.
  for (uint32_t i = 0; i < 8; ++i) record[i] = i < slot->name_length ? slot->name[i] : ' ';
  const uint32_t saved_program = g_cur_program;
  const uint8_t saved_building = g_building_program;
  // enter_program_line is given no program, so these globals must be set before the first line.
  g_cur_program = slot_handle(slot);
  g_building_program = 1;
  try {
    for (const std::string& line : lines) {
      ScratchStrings scratch;
      ValueCell* cell = push_string(reinterpret_cast<const uint8_t*>(line.data()), static_cast<uint32_t>(line.size()));
      const uint32_t n = parse_line_number_prefix(cell);
      if (n == 0) throw_error(kErrLineNumber);
      enter_program_line(cell, n);
    }
  } catch (...) {
    g_cur_program = saved_program;
    g_building_program = saved_building;
    throw;
  }
  g_cur_program = saved_program;
  g_building_program = saved_building;
  return slot;
}
