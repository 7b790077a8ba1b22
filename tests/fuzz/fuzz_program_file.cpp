// libFuzzer target: arbitrary bytes as the data part of a program file (what
// follows the native header). The loader's check must refuse them with 19
// (or 18) or accept a program whose every line lists without leaving its
// bounds; an accepted program is also installed in a public slot as CALL
// would, and its name areas read back. Running what loads is done by the
// corpus replay (test_program_file_fuzz.cpp), through kbasic itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/program_areas.h"
#include "engine/program_image.h"
#include "engine/program_text.h"
#include "engine/public_slots.h"
#include "statements/program_file.h"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    ensure_interpreter_memory();
    return true;
  }();
  (void)ready;
  if (size > (1u << 20)) return 0;
  std::vector<uint8_t> bytes(data, data + size);
  CheckedProgram program;
  const int32_t error = check_program_file(bytes, nullptr, false, &program);
  if (error != 0) {
    if (error != 18 && error != 19) std::abort();
    return 0;
  }
  PublicProgramSlot* slot = nullptr;
  if (allocate_public_slot(installed_program_size(program) + kStubTextOffset, &slot) != 0) return 0;
  install_program_file(slot->buffer, kStubTextOffset - kRecordFixedSize, bytes, program, 0, false);
  ProgramNameAreas areas;
  if (!read_name_areas(slot->buffer, &areas)) std::abort();
  const uint32_t saved = g_cur_program;
  g_cur_program = slot_handle(slot);
  for (const uint8_t* line = find_program_line(1); !is_program_end(line); line = program_line_after(line)) {
    try {
      (void)listed_line(line);
    } catch (...) {
      // A BASIC error while listing is an answer, not a finding.
    }
    if (stored_line_number(line) == kLastLineNumber) break;
  }
  g_cur_program = saved;
  release_public_slot(slot);
  return 0;
}
