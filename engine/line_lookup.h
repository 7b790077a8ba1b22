// Finding a program line by its number. The text has no index, so each image
// keeps a small cache of recently found lines in its header: a hit moves one
// place towards the front, a scan's result goes in at the front, and a miss
// scans from the highest cached line below the number asked for.
#pragma once
#include <cstdint>

#include "engine/big_endian.h"
#include "engine/errors.h"
#include "engine/program_image.h"

// Offset from the image start of the first line whose number is not below
// n. g_call_failed becomes 1 when that line's number is not n, else 0.
// Reaching the end of the text raises 30; with deferral armed it returns 0.
uint32_t find_line_in_program(uint16_t n, uint8_t* image);

// The same, inline for the jump of a loop: its line is the front entry of
// the cache, taken with the checks find_line_in_program makes of it;
// anything else goes the whole way.
inline uint32_t find_line_at_cache_front(uint16_t n, uint8_t* image) {
  const uint8_t* front = image + kHdrRecentLines;
  if (load_le16(front) == n && hdr_u32(image, kHdrRecentCount) - 1u < kRecentLineCapacity) {
    const uint32_t text = hdr_u32(image, kHdrTextOffset);
    const uint32_t at = text + load_le32(front + 2);
    if (text >= kHeaderSize && at + 3 <= hdr_u32(image, kHdrUsedSize)) {
      const uint8_t* line = image + at;
      g_call_failed = load_be16(line + (line[0] != 0 ? 1 : 3)) != n ? 1 : 0;
      return at;
    }
  }
  return find_line_in_program(n, image);
}

// The same on the current program (g_cur_program). It does the work of the
// lookup routine named find_program_line, a name the main loop's line
// adapter holds until it reaches lines through the image.
uint32_t find_program_line_offset(uint16_t n);

// Empties the image's recent-line cache (after every change of its text).
void clear_recent_lines(uint8_t* image);
// After an edit (which clears the cache): the line just stored is the one
// cached, so that entering lines in ascending order finds each place from
// the line before it instead of from the start of the text.
void remember_line_position(uint8_t* image, uint16_t n, uint32_t offset);
