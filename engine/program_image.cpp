/*
 * Turns handles into addresses and back, finds the end of the stored lines, and lays out the stub
 * program that a cleared area holds. Code that must survive a move keeps a handle and an offset,
 * which resolve_code_position adds to the base that code_base finds at that moment;
 * make_code_position and handle_of_address go the other way. make_stub_program secures the room
 * first and then has lay_out_stub_image write the stub.
 */
#include "engine/program_image.h"

#include <cstring>

#include "engine/binding_shape.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"

uint8_t* g_global_escape_code = nullptr;
uint32_t g_cur_program = kMainProgramHandle;
uint8_t g_program_name[65] = {};
uint8_t g_program_name_len = 0;

uint8_t* code_base(uint32_t handle) {
  if (handle == kGlobalEscapeHandle) return g_global_escape_code;
  if (handle & kImmediateFlag) {
    // The flag is cleared first, since the program's own handle names the image; offset 3 under a
    // flagged handle is then image byte 253.
    uint8_t* image = program_image(handle & ~kImmediateFlag);
    return image ? image + kImmediateAreaOffset : nullptr;
  }
  return program_image(handle);
}

uint8_t* resolve_code_position(CodePosition pos) {
  uint8_t* base = code_base(pos.handle);
  return base ? base + pos.offset : nullptr;
}

CodePosition make_code_position(uint32_t handle, const uint8_t* at) {
  const uint8_t* base = code_base(handle);
  if (!base || !at) return CodePosition{kNoProgram, 0};
  return CodePosition{handle, static_cast<uint32_t>(at - base)};
}

uint8_t* current_image() { return program_image(g_cur_program); }

uint32_t handle_of_address(const uint8_t* at) {
  if (!at) return kNoProgram;
  auto inside = [at](const uint8_t* image) {
    // The allocated size is the limit, so an address behind the used bytes still belongs to its
    // area.
    return image && at >= image && at < image + hdr_u32(image, kHdrAllocatedSize);
  };
  if (inside(g_main_program)) return kMainProgramHandle;
  for (uint32_t i = 0; i < g_public_program_count; ++i)
    if (inside(g_public_programs[i].buffer)) return i + 2;
  if (g_global_escape_code && at >= g_global_escape_code && at < g_global_escape_code + 0x10000)
    return kGlobalEscapeHandle;
  return kNoProgram;
}

uint32_t text_start(const uint8_t* image) { return hdr_u32(image, kHdrTextOffset); }

uint32_t text_end_marker(const uint8_t* image) {
  uint32_t at = text_start(image);
  const uint32_t used = hdr_u32(image, kHdrUsedSize);
  while (at + 3 <= used) {
    const uint8_t* line = image + at;
    // A nonzero first byte is the length itself; a zero one is followed by a 16-bit length, which
    // moves the line number from byte 1 to byte 3.
    const uint32_t length = line[0] != 0 ? line[0] : load_be16(line + 1);
    if (length < 3 || load_be16(line + (line[0] != 0 ? 1 : 3)) == 0) return at;
    at += length;
  }
  return at;
}

void lay_out_stub_image(uint8_t* image, uint32_t allocated, const uint8_t* name, uint32_t name_len) {
  binding_shape_changed();
  std::memset(image, 0, kStubTextOffset);
  set_hdr_u32(image, kHdrAllocatedSize, allocated);
  uint32_t at = kStubTextOffset;
  if (name_len > 0) {
    // Seven bytes surround the name: the length, the line number, three bytes before the name and
    // the end code. A name of 5 characters gives a line of 12.
    image[at] = static_cast<uint8_t>(name_len + 7);
    put_be16(image + at + 1, 1);
    image[at + 3] = 0x04;  // RUN
    image[at + 4] = 0xE3;
    image[at + 5] = static_cast<uint8_t>(name_len);
    std::memcpy(image + at + 6, name, name_len);
    image[at + 6 + name_len] = 0xF2;
    at += name_len + 7;
  }
  static constexpr uint8_t kEndLine[5] = {5, 0xFF, 0xFF, 0x34, 0xF2};
  std::memcpy(image + at, kEndLine, sizeof kEndLine);
  at += 5;
  image[at++] = 3;
  image[at++] = 0;
  image[at++] = 0;
  const uint32_t names = at;
  image[at++] = 0;  // the empty variable-name area
  const uint32_t used = at;
  const uint32_t record = kStubTextOffset - kRecordFixedSize;
  image[record] = 0;
  image[record + 1] = 0;
  image[record + 2] = static_cast<uint8_t>(used - record);
  std::memset(image + record + kRecordNameField, ' ', 8);
  image[record + kRecordCountField] = 0;
  set_hdr_u32(image, kHdrUsedSize, used);
  set_hdr_u32(image, kHdrRecordOffset, record);
  set_hdr_u32(image, kHdrTextOffset, kStubTextOffset);
  set_hdr_u32(image, kHdrVarNamesOffset, names);
  set_hdr_u32(image, kHdrVarNamesSize, 1);
}

void make_stub_program() {
  // The 9 bytes are the END line (5), the end marker (3) and the empty variable-name area (1).
  const uint32_t need = kStubTextOffset + 9u + (g_program_name_len ? g_program_name_len + 7u : 0u);
  if (!g_main_program) {
    raise_error(kErrMemory);
    return;
  }
  const uint32_t allocated = hdr_u32(g_main_program, kHdrAllocatedSize);
  if (allocated < need) {
    // The old program is given up before growing, so `need` counts from an empty area.
    set_hdr_u32(g_main_program, kHdrUsedSize, 0);
    if (!grow_program_area(need, kMainProgramHandle)) {
      raise_error(kErrMemory);
      return;
    }
  }
  lay_out_stub_image(g_main_program, hdr_u32(g_main_program, kHdrAllocatedSize), g_program_name,
                     g_program_name_len);
}
