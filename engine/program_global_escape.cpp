// The GLOBAL ESCAPE WHEN condition follows the program that runs: its code
// was compiled against one program's variable names, and every switch of
// program binds its references to the names of the new one. A name the new
// program lacks reads as zero (or empty) in the condition.
#include <cstring>

#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/program_areas.h"
#include "engine/program_image.h"
#include "engine/tracked_memory.h"
#include "engine/variable_names.h"

uint8_t* g_global_escape_bound = nullptr;
uint32_t g_global_escape_program = kNoProgram;
char* g_global_escape_text = nullptr;
uint32_t g_global_escape_text_len = 0;
uint8_t g_global_escape_armed = 0;

namespace {

uint32_t code_length(const uint8_t* buffer) {
  // Two zero bytes, the statement code, then the code up to its end code.
  const uint8_t* p = buffer + kGlobalEscapeConditionAt;
  bool at_start = false;
  for (;;) {
    const uint8_t b = *p;
    if (b == kCodeStmtSep || b == kCodeLineEnd || b == kCodeHeadEnd) return static_cast<uint32_t>(p + 1 - buffer);
    const uint32_t n = opcode_length(p, at_start);
    if (n == 0) return static_cast<uint32_t>(p + 1 - buffer);
    p += n;
  }
}

}  // namespace

void recompile_global_escape_when() {
  if (g_global_escape_code == nullptr || g_global_escape_bound == nullptr) return;
  const uint32_t length = code_length(g_global_escape_code);
  std::memcpy(g_global_escape_bound, g_global_escape_code, length);
  const uint8_t* from = program_image(g_global_escape_program);
  const uint8_t* to = program_image(g_cur_program);
  uint8_t* p = g_global_escape_bound + kGlobalEscapeConditionAt;
  bool at_start = false;
  while (p < g_global_escape_bound + length) {
    if (*p >= kCodeVarRef && *p <= 0xCF) {
      const uint16_t word = load_be16(p + 1);
      const uint16_t index = word & kVarRefNumberMask;
      uint16_t bound = 0;
      uint32_t name_length = 0;
      const uint8_t* name =
          index != 0 && index <= binding_count(from) ? binding_name(from, index - 1u, &name_length) : nullptr;
      const uint32_t count = binding_count(to);
      for (uint32_t i = 0; name != nullptr && i < count && bound == 0; ++i) {
        uint32_t len = 0;
        const uint8_t* other = binding_name(to, i, &len);
        if (other != nullptr && len == name_length && std::memcmp(other, name, len) == 0)
          bound = static_cast<uint16_t>(i + 1);
      }
      put_be16(p + 1, static_cast<uint16_t>((word & ~kVarRefNumberMask) | bound));
    }
    const uint32_t n = opcode_length(p, at_start);
    if (n == 0) break;
    p += n;
  }
}

void free_global_escape_when() {
  if (g_global_escape_code != nullptr) mem_free(g_global_escape_code);
  if (g_global_escape_bound != nullptr) mem_free(g_global_escape_bound);
  if (g_global_escape_text != nullptr) mem_free(g_global_escape_text);
  g_global_escape_code = nullptr;
  g_global_escape_bound = nullptr;
  g_global_escape_text = nullptr;
  g_global_escape_text_len = 0;
  g_global_escape_armed = 0;
  g_global_escape_program = kNoProgram;
}
