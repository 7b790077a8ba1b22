#include "engine/step_markers.h"

#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/top_level.h"

// Start-up always ends with positions resumed by pointer; the trace
// statements switch it off while they watch every statement.
uint8_t g_resume_by_pointer = 1;
uint8_t g_step_markers_set = 0;

void choose_resume_by_pointer() {
  if (g_trace_mode[kTraceActive] == 0) g_resume_by_pointer = 1;
}

void remove_step_markers() {
  for (const uint8_t* line = find_program_line(0); !is_program_end(line); line = program_line_after(line)) {
    if (stored_line_number(line) == 65535) break;
    const uint8_t* end = line + stored_line_length(line);
    uint8_t* p = const_cast<uint8_t*>(line) + stored_line_header(line) + 2;
    bool at_start = true;
    while (p < end) {
      // The marker stands where NEXT stood: at a statement start, a code of
      // its own that the stepping rule reads as one byte.
      if (*p == kCodeFastNext) *p = kStmtNext;
      const uint32_t n = opcode_length(p, at_start);
      if (n == 0) break;
      at_start = *p == kCodeStmtSep;
      p += n;
    }
  }
  g_step_markers_set = 0;
}
