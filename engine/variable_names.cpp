/*
 * Keeps variable names sorted beside their numbers, and reads and changes the bindings a program
 * image holds for the same numbers. Lookups by name bisect the entries, while searches by number
 * walk them, since the order says nothing about numbers. Name bytes are found by their distance
 * from the end of the name area, so an insertion shifts entries but no older name. Growing the
 * table can move its block, so entry pointers hold only until the next heap request. Stored
 * numbers may carry the keep mark, which has to be masked off before comparing.
 */
#include "engine/variable_names.h"

#include <cstring>
#include <vector>

#include "engine/binding_shape.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/fig_stack.h"
#include "engine/public_slots.h"
#include "engine/variable_heap.h"

int compare_names(const uint8_t* a, uint32_t na, const uint8_t* b, uint32_t nb) {
  uint32_t n = na < nb ? na : nb;
  for (uint32_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  if (na == nb) return 0;
  return na < nb ? -1 : 1;
}

uint32_t name_table_count() { return block_u32(g_name_table, kNameCount); }

uint8_t* name_table_entry(uint32_t index) {
  return block_at_offset(block_u32(g_name_table, kNameEntries)) + kNameEntrySize * index;
}

uint16_t name_entry_number(const uint8_t* entry) { return load_le16(entry); }
uint16_t name_entry_length(const uint8_t* entry) { return load_le16(entry + 2); }

const uint8_t* name_entry_text(const uint8_t* entry) {
  return block_at_offset(block_u32(g_name_table, kNameAreaEnd)) - load_le32(entry + 4);
}

int32_t find_variable_name(const uint8_t* name, uint32_t length, int mode) {
  int32_t lo = 0, hi = static_cast<int32_t>(name_table_count());
  // Entries below lo sort before the name and entries from hi on sort after it, so a failed search
  // ends with lo at the insertion position.
  while (lo < hi) {
    int32_t mid = lo + (hi - lo) / 2;
    const uint8_t* e = name_table_entry(static_cast<uint32_t>(mid));
    int c = compare_names(name_entry_text(e), name_entry_length(e), name, length);
    if (c == 0) {
      if (mode == 0) return name_entry_number(e) & ~kNameKeepMark;
      if (mode == 1) return mid;
      // The extra 1 keeps a hit at position 0 apart from an insertion there: position 0 gives -1
      // and position 3 gives -4.
      return -mid - 1;
    }
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return mode == 0 ? 0 : lo;
}

bool insert_variable_name(const uint8_t* name, uint32_t length, uint16_t number) {
  // The name may lie in the partition, which growing the table can move.
  std::vector<uint8_t> text(name, name + length);
  // The free room has to exceed the need, not just equal it: a name of 5 bytes needs 13 with its
  // entry, so 13 free bytes still make the table grow.
  if (length + kNameEntrySize >= block_u32(g_name_table, kNameFree)) {
    if (block_size(g_name_table) > kNameTableLimit) {
      raise_error(kErrMemory);
      return false;
    }
    g_valloc_op = kHeapResize;
    g_valloc_type = kBlockNameTable;
    g_valloc_var = 0;
    if (!heap_request()) return false;
  }
  int32_t pos = find_variable_name(text.data(), length, 1);
  // Read only after the resize, which may have put the table elsewhere.
  uint8_t* table = g_name_table;
  uint32_t count = block_u32(table, kNameCount);
  uint32_t lowest = block_u32(table, kNameLowest) - length;
  std::memcpy(block_at_offset(lowest), text.data(), length);
  uint8_t* at = name_table_entry(static_cast<uint32_t>(pos));
  std::memmove(at + kNameEntrySize, at, (count - static_cast<uint32_t>(pos)) * kNameEntrySize);
  put_le16(at, number);
  put_le16(at + 2, static_cast<uint16_t>(length));
  // With the area end at 1000 and the lowest byte at 980, a 5-byte name goes to 975 and gets
  // distance 25.
  put_le32(at + 4, block_u32(table, kNameAreaEnd) - lowest);
  set_block_u32(table, kNameLowest, lowest);
  set_block_u32(table, kNameCount, count + 1);
  set_block_u32(table, kNameFree, block_u32(table, kNameFree) - length - kNameEntrySize);
  return true;
}

// Removes entry `index`, closing up its name bytes.
void remove_name_entry(uint32_t index) {
  uint8_t* table = g_name_table;
  uint32_t count = block_u32(table, kNameCount);
  uint8_t* e = name_table_entry(index);
  uint32_t len = name_entry_length(e);
  uint32_t dist = load_le32(e + 4);
  uint8_t* lowest = block_at_offset(block_u32(table, kNameLowest));
  uint8_t* name = block_at_offset(block_u32(table, kNameAreaEnd)) - dist;
  std::memmove(lowest + len, lowest, static_cast<size_t>(name - lowest));
  std::memmove(e, e + kNameEntrySize, (count - index - 1) * kNameEntrySize);
  for (uint32_t i = 0; i + 1 < count; ++i) {
    uint8_t* x = name_table_entry(i);
    // Names with a larger distance lay below the removed one and have just moved up by len.
    // Distances 5, 12 and 20 become 5 and 13 when the 7-byte name at 12 goes.
    if (load_le32(x + 4) > dist) put_le32(x + 4, load_le32(x + 4) - len);
  }
  set_block_u32(table, kNameLowest, block_u32(table, kNameLowest) + len);
  set_block_u32(table, kNameCount, count - 1);
  set_block_u32(table, kNameFree, block_u32(table, kNameFree) + len + kNameEntrySize);
}

int remove_variable_name(uint16_t number, bool force_runtime) {
  int found = 0;
  if (force_runtime || !g_cur_call_level || at_outermost_level()) {
    uint32_t count = name_table_count();
    for (uint32_t i = 0; i < count; ++i) {
      if ((name_entry_number(name_table_entry(i)) & ~kNameKeepMark) == number) {
        remove_name_entry(i);
        found = 1;
        break;
      }
    }
  }
  // The binding is looked for even after a match in the runtime table, because both can hold the
  // number; a null image has no bindings.
  uint8_t* image = current_program_image();
  uint32_t bindings = binding_count(image);
  for (uint32_t i = 0; i < bindings; ++i) {
    if ((binding_number(image, i) & ~kNameKeepMark) == number) {
      set_binding_number(image, i, 0);
      found = 1;
      break;
    }
  }
  return found;
}

void set_runtime_binding(const uint8_t* name, uint32_t length, uint16_t number) {
  int32_t pos = find_variable_name(name, length, 2);
  if (pos >= 0) return;
  uint8_t* e = name_table_entry(static_cast<uint32_t>(-pos - 1));
  if (number != 0) {
    put_le16(e, number);
  } else {
    // Goes by number, so the current program's first binding with that number is cleared too;
    // forcing it reaches the table inside a CALLed program as well.
    remove_variable_name(name_entry_number(e) & ~kNameKeepMark, true);
  }
}

uint8_t* current_program_image() {
  return g_cur_call_level ? program_image(level_program(g_cur_call_level)) : nullptr;
}

uint32_t binding_count(const uint8_t* image) {
  if (!image) return 0;
  // The sum is formed in 64 bits so that a huge count cannot wrap round and pass the check.
  uint64_t table = image_u32(image, kHdrVarTableOffset);
  uint64_t count = image_u32(image, kHdrVarCount);
  uint64_t allocated = image_u32(image, kHdrAllocatedSize);
  // A table that would pass the image's end is not trusted at all.
  if (table == 0 || table + 4 * count > allocated) return 0;
  return static_cast<uint32_t>(count);
}

static const uint8_t* binding_at(const uint8_t* image, uint32_t index) {
  return image + image_u32(image, kHdrVarTableOffset) + 4 * index;
}

uint16_t binding_number(const uint8_t* image, uint32_t index) { return load_le16(binding_at(image, index)); }

void set_binding_number(uint8_t* image, uint32_t index, uint16_t number) {
  // bound_name reuses a kept entry while g_binding_shape is unchanged, so a rebinding has to be
  // announced here.
  binding_shape_changed();
  put_le16(image + image_u32(image, kHdrVarTableOffset) + 4 * index, number);
}

const uint8_t* binding_name(const uint8_t* image, uint32_t index, uint32_t* length) {
  uint32_t at = load_le16(binding_at(image, index) + 2);
  if (at >= image_u32(image, kHdrVarNamesSize)) {
    *length = 0;
    return nullptr;
  }
  uint64_t start = static_cast<uint64_t>(image_u32(image, kHdrVarNamesOffset)) + at;
  uint64_t allocated = image_u32(image, kHdrAllocatedSize);
  // start is checked first because the length byte is read from there. With 100 bytes allocated
  // and start 95, a name of 4 bytes just fits and one of 5 does not.
  if (start >= allocated || start + 1 + image[start] > allocated) {
    *length = 0;
    return nullptr;
  }
  const uint8_t* p = image + start;
  *length = p[0];
  return p + 1;
}

bool number_is_named(uint16_t number) {
  uint32_t count = name_table_count();
  for (uint32_t i = 0; i < count; ++i) {
    if ((name_entry_number(name_table_entry(i)) & ~kNameKeepMark) == number) return true;
  }
  uint8_t* image = current_program_image();
  uint32_t bindings = binding_count(image);
  for (uint32_t i = 0; i < bindings; ++i) {
    if ((binding_number(image, i) & ~kNameKeepMark) == number) return true;
  }
  return false;
}
