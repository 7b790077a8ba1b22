/*
 * Finds where a numbered line lies in an image's text, using and updating the cache in the image
 * header. A lookup tries the front entry, then the other entries, then walks the lines by their
 * length fields. Cached offsets count from the text start, while results count from the image
 * start. An entry may stand for a number with no line of its own, so a hit reads the line's number
 * again to set g_call_failed. An edit must clear the cache, since moved lines leave its offsets
 * stale.
 */
#include "engine/line_lookup.h"

#include <cstring>

#include "engine/binding_shape.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/program_image.h"

namespace {

// A nonzero first byte is the line's length and the number follows it; a zero first byte means a
// two-byte length comes first, so the number starts at byte 3.
uint16_t line_number_at(const uint8_t* line) { return load_be16(line + (line[0] != 0 ? 1 : 3)); }

uint8_t* recent_entry(uint8_t* image, uint32_t i) {
  return image + kHdrRecentLines + i * kRecentLineEntrySize;
}

}  // namespace

void clear_recent_lines(uint8_t* image) {
  set_hdr_u32(image, kHdrRecentCount, 0);
  // The lines kept for jumps go with the cache.
  binding_shape_changed();
}

void remember_line_position(uint8_t* image, uint16_t n, uint32_t offset) {
  put_le16(recent_entry(image, 0), n);
  put_le32(recent_entry(image, 0) + 2, offset);
  set_hdr_u32(image, kHdrRecentCount, 1);
}

uint32_t find_line_in_program(uint16_t n, uint8_t* image) {
  const uint32_t text = hdr_u32(image, kHdrTextOffset);
  if (text < kHeaderSize) {  // no program laid out in the area
    raise_error(kErrChecksum);
    return 0;
  }
  uint32_t count = hdr_u32(image, kHdrRecentCount);
  if (count > kRecentLineCapacity) count = 0;  // a damaged header never indexes past the cache
  const uint32_t used = hdr_u32(image, kHdrUsedSize);
  // A loop's jump finds its line at the front of the cache: no reordering.
  if (count > 0 && load_le16(recent_entry(image, 0)) == n) {
    const uint32_t offset = load_le32(recent_entry(image, 0) + 2);
    if (text + offset + 3 <= used) {
      g_call_failed = line_number_at(image + text + offset) != n ? 1 : 0;
      return text + offset;
    }
  }

  // Scan the cache; remember the closest cached line below n.
  int32_t below = -1;
  uint16_t below_number = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* e = recent_entry(image, i);
    const uint16_t number = load_le16(e);
    const uint32_t offset = load_le32(e + 2);
    if (number == n && text + offset + 3 <= used) {
      if (i > 0) {
        uint8_t tmp[kRecentLineEntrySize];
        uint8_t* front = recent_entry(image, i - 1);
        std::memcpy(tmp, front, kRecentLineEntrySize);
        std::memcpy(front, e, kRecentLineEntrySize);
        std::memcpy(e, tmp, kRecentLineEntrySize);
      }
      g_call_failed = line_number_at(image + text + offset) != n ? 1 : 0;
      return text + offset;
    }
    if (number < n && (below < 0 || number > below_number) && text + offset + 3 <= used) {
      below = static_cast<int32_t>(offset);
      below_number = number;
    }
  }

  uint32_t at = text + (below < 0 ? 0u : static_cast<uint32_t>(below));
  for (;;) {
    if (at + 3 > used) break;
    const uint8_t* line = image + at;
    uint32_t length = line[0];
    if (length == 0) {
      length = load_be16(line + 1);
      if (length == 0) break;
    }
    const uint16_t number = line_number_at(line);
    if (number == 0 || length < 3) break;
    if (number >= n) {
      // A full cache loses its last entry to make room; otherwise the count grows by one.
      const uint32_t keep = count < kRecentLineCapacity ? count : kRecentLineCapacity - 1;
      std::memmove(recent_entry(image, 1), recent_entry(image, 0), keep * kRecentLineEntrySize);
      put_le16(recent_entry(image, 0), n);
      put_le32(recent_entry(image, 0) + 2, at - text);
      set_hdr_u32(image, kHdrRecentCount, keep + 1);
      g_call_failed = number != n ? 1 : 0;
      return at;
    }
    at += length;
  }
  raise_error(kErrChecksum);
  return 0;
}

uint32_t find_program_line_offset(uint16_t n) {
  uint8_t* image = current_image();
  if (!image) {
    raise_error(kErrChecksum);
    return 0;
  }
  return find_line_in_program(n, image);
}
