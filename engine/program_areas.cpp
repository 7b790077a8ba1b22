/*
 * Converts a program's name areas between their stored bytes and the plain lists of
 * ProgramNameAreas. In an image, read_name_areas follows the header's offsets and write_name_areas
 * sets them again; the size a caller asks for and the bytes written both come from lay_out, so
 * they agree for the same lists and start. The program-file form has no header and no tables, so
 * its reader and writer go by section tags and sizes. To change names, a caller reads the lists,
 * edits them, asks for the size, makes the room and then writes.
 */
#include "engine/program_areas.h"

#include <cstring>

#include "engine/binding_shape.h"
#include "engine/main_loop.h"
#include "engine/program_image.h"

uint32_t edited_program_handle() {
  if (g_in_called_program && g_console_mode && g_cur_program != kNoProgram) return g_cur_program;
  return kMainProgramHandle;
}

int grow_edited_program_area(uint32_t n) { return grow_program_area(n, edited_program_handle()); }

namespace {

// Rounds up to a multiple of 4: 13 gives 16, and 16 stays 16.
uint32_t align4(uint32_t v) { return (v + 3u) & ~3u; }

// Entries {length, name, `reserve` bytes} ended by a zero byte, from `at`
// up to `end`. False when an entry runs past the end.
bool read_entries(const uint8_t* image, uint32_t at, uint32_t end, uint32_t reserve, std::vector<std::string>* names,
                  std::vector<std::vector<uint8_t>>* extra) {
  while (at < end) {
    const uint32_t n = image[at];
    // A zero length byte ends the list, so an empty name cannot be stored as an entry.
    if (n == 0) return true;
    // With a reserve of 4, a name of 3 characters at 100 fills bytes 100 to 107, so `end` must be
    // at least 108.
    if (at + 1 + n + reserve > end) return false;
    names->emplace_back(reinterpret_cast<const char*>(image + at + 1), n);
    extra->emplace_back(image + at + 1 + n, image + at + 1 + n + reserve);
    at += 1 + n + reserve;
  }
  return false;
}

// Starts at 1 for the closing zero byte, so an empty list still takes a byte. AB and C with a
// reserve of 4 take 1 + 7 + 6 = 14 bytes. The count must match what write_entries puts down.
uint32_t entries_size(const std::vector<std::string>& names, uint32_t reserve) {
  uint32_t size = 1;
  for (const std::string& n : names) size += 1 + static_cast<uint32_t>(n.size()) + reserve;
  return size;
}

// Returns the offset behind the closing zero. The callback gives the reserved bytes of entry i and
// is called only for a nonzero reserve, so lists without reserved bytes pass nullptr.
uint32_t write_entries(uint8_t* image, uint32_t at, const std::vector<std::string>& names, uint32_t reserve,
                       const uint8_t* (*extra)(const ProgramNameAreas&, size_t), const ProgramNameAreas& areas) {
  for (size_t i = 0; i < names.size(); ++i) {
    image[at] = static_cast<uint8_t>(names[i].size());
    std::memcpy(image + at + 1, names[i].data(), names[i].size());
    at += 1 + static_cast<uint32_t>(names[i].size());
    if (reserve) {
      std::memcpy(image + at, extra(areas, i), reserve);
      at += reserve;
    }
  }
  image[at++] = 0;
  return at;
}

const uint8_t* label_extra(const ProgramNameAreas& a, size_t i) { return a.label_reserved[i].data(); }
const uint8_t* function_extra(const ProgramNameAreas& a, size_t i) { return a.function_reserved[i].data(); }

// Layout of the areas from `start`: the offset of each part.
struct AreaLayout {
  uint32_t variables, labels, functions, formats, format_table, function_table, label_table, bindings, end;
};

// Moves `at` through the parts in stored order; a part that is absent does not advance it. With
// start 1000 and the single variable A, the names end at 1003, the bindings are aligned to 1004
// and the end is 1008.
AreaLayout lay_out(const ProgramNameAreas& a, uint32_t start) {
  AreaLayout l{};
  l.variables = start;
  uint32_t at = start + entries_size(a.variables, 0);
  l.labels = at;
  if (a.has_labels) at += 4 + entries_size(a.labels, kLabelNameReserve);
  l.functions = at;
  if (a.has_functions) at += 4 + entries_size(a.functions, kFunctionNameReserve);
  l.formats = at;
  if (a.has_formats) at += 5 + entries_size(a.formats, 0);
  l.format_table = at;
  if (a.has_formats) at += static_cast<uint32_t>(a.format_table.size());
  // The table offset is aligned even without functions, but `at` follows it only when there are
  // entries, so an empty table adds no padding.
  l.function_table = align4(at);
  if (!a.functions.empty()) at = l.function_table + 2 * static_cast<uint32_t>(a.functions.size());
  l.label_table = align4(at);
  if (!a.labels.empty()) at = l.label_table + kLabelTableEntrySize * static_cast<uint32_t>(a.labels.size());
  l.bindings = align4(at);
  if (!a.variables.empty()) at = l.bindings + kBindingEntrySize * static_cast<uint32_t>(a.variables.size());
  l.end = at;
  return l;
}

}  // namespace

uint32_t format_name_count(const ProgramNameAreas& areas) {
  // Data names share the area but own no byte in the format table: for #, .X and % the count is 2.
  uint32_t n = 0;
  for (const std::string& f : areas.formats)
    if (!is_data_name(f)) ++n;
  return n;
}

// The lists may be partly filled when this returns false, so the caller must not use them then.
bool read_name_areas(const uint8_t* image, ProgramNameAreas* a) {
  *a = ProgramNameAreas{};
  const uint32_t used = hdr_u32(image, kHdrUsedSize);
  const uint32_t var_at = hdr_u32(image, kHdrVarNamesOffset);
  // Without variable names there are no areas to read: the other areas' header fields are not
  // looked at and the lists stay empty.
  if (var_at == 0) return true;
  if (var_at >= used) return false;
  std::vector<std::vector<uint8_t>> extra;
  if (!read_entries(image, var_at, used, 0, &a->variables, &extra)) return false;
  const uint32_t var_count = hdr_u32(image, kHdrVarCount);
  const uint32_t var_table = hdr_u32(image, kHdrVarTableOffset);
  if (var_count != a->variables.size()) return false;
  if (var_count) {
    if (var_table == 0 || var_table + kBindingEntrySize * var_count > used) return false;
    // Bindings name their entries by offset; keep the names in binding order.
    std::vector<std::string> ordered;
    for (uint32_t i = 0; i < var_count; ++i) {
      const uint8_t* b = image + var_table + kBindingEntrySize * i;
      a->bindings.push_back(load_le16(b));
      // The second half of a binding counts from the start of the variable names, not from the
      // image start.
      const uint32_t name_at = var_at + load_le16(b + 2);
      if (name_at >= used || name_at + 1 + image[name_at] > used) return false;
      ordered.emplace_back(reinterpret_cast<const char*>(image + name_at + 1), image[name_at]);
    }
    // From here on variables[i] belongs to bindings[i], the pairing that write_name_areas needs.
    a->variables = ordered;
  }

  const uint32_t label_at = hdr_u32(image, kHdrLabelNamesOffset);
  // Offset and size must both be nonzero for the area to count as present. An area without names
  // still has its head and closing zero, a size of 5, so has_labels can be true with no labels.
  if (hdr_u32(image, kHdrLabelNamesSize) != 0 && label_at != 0) {
    a->has_labels = true;
    if (label_at + 4 > used) return false;
    extra.clear();
    if (!read_entries(image, label_at + 4, used, kLabelNameReserve, &a->labels, &extra)) return false;
    for (auto& e : extra) a->label_reserved.push_back({e[0], e[1], e[2], e[3]});
    const uint32_t table = hdr_u32(image, kHdrLabelTableOffset);
    if (a->labels.size() != hdr_u32(image, kHdrLabelCount)) return false;
    if (!a->labels.empty() && (table == 0 || table + kLabelTableEntrySize * a->labels.size() > used)) return false;
    for (size_t i = 0; i < a->labels.size(); ++i) {
      // Each entry is a line and then an offset from the text, 4 bytes each; label index 2 starts
      // at table + 16.
      a->label_lines.push_back(load_le32(image + table + kLabelTableEntrySize * i));
      a->label_offsets.push_back(load_le32(image + table + kLabelTableEntrySize * i + 4));
    }
  }

  const uint32_t fn_at = hdr_u32(image, kHdrFnNamesOffset);
  if (hdr_u32(image, kHdrFnNamesSize) != 0 && fn_at != 0) {
    a->has_functions = true;
    if (fn_at + 4 > used) return false;
    extra.clear();
    if (!read_entries(image, fn_at + 4, used, kFunctionNameReserve, &a->functions, &extra)) return false;
    for (auto& e : extra) a->function_reserved.push_back({e[0], e[1]});
    const uint32_t table = hdr_u32(image, kHdrFnTableOffset);
    if (a->functions.size() != hdr_u32(image, kHdrFnCount)) return false;
    if (!a->functions.empty() && (table == 0 || table + 2 * a->functions.size() > used)) return false;
    for (size_t i = 0; i < a->functions.size(); ++i) a->function_lines.push_back(load_le16(image + table + 2 * i));
  }

  const uint32_t fmt_at = hdr_u32(image, kHdrFmtNamesOffset);
  if (hdr_u32(image, kHdrFmtNamesSize) != 0 && fmt_at != 0) {
    a->has_formats = true;
    if (fmt_at + 5 > used) return false;
    extra.clear();
    if (!read_entries(image, fmt_at + 5, used, 0, &a->formats, &extra)) return false;
    const uint32_t table = hdr_u32(image, kHdrFmtTableOffset);
    const uint32_t size = hdr_u32(image, kHdrFmtTableSize);
    if (size != format_name_count(*a) || (size && (table == 0 || table + size > used))) return false;
    a->format_table.assign(image + table, image + table + size);
  }
  return true;
}

// Depends on `start` through the alignment: a single variable A takes 8 bytes from 1000 but 9 from
// 1003. The size therefore holds only for the offset that is then given to write_name_areas.
uint32_t name_areas_size(const ProgramNameAreas& areas, uint32_t start) { return lay_out(areas, start).end - start; }

// The parallel lists must have matching lengths: a binding for each variable, reserved bytes, line
// and offset for each label, reserved bytes and line for each function. They are indexed without a
// check.
void write_name_areas(uint8_t* image, const ProgramNameAreas& a, uint32_t start) {
  binding_shape_changed();
  const AreaLayout l = lay_out(a, start);
  // Clears the padding in front of the aligned tables too, so no old bytes stay in the gaps.
  std::memset(image + start, 0, l.end - start);
  std::vector<uint16_t> name_offsets;
  uint32_t at = start;
  for (const std::string& v : a.variables) {
    // For the names AB and C the offsets are 0 and 3, since each entry is its length byte and its
    // characters.
    name_offsets.push_back(static_cast<uint16_t>(at - start));
    at += 1 + static_cast<uint32_t>(v.size());
  }
  write_entries(image, start, a.variables, 0, nullptr, a);
  set_hdr_u32(image, kHdrVarNamesOffset, l.variables);
  set_hdr_u32(image, kHdrVarNamesSize, l.labels - l.variables);
  set_hdr_u32(image, kHdrVarCount, static_cast<uint32_t>(a.variables.size()));
  set_hdr_u32(image, kHdrVarTableOffset, a.variables.empty() ? 0 : l.bindings);
  for (size_t i = 0; i < a.variables.size(); ++i) {
    put_le16(image + l.bindings + kBindingEntrySize * i, a.bindings[i]);
    put_le16(image + l.bindings + kBindingEntrySize * i + 2, name_offsets[i]);
  }

  // Takes in the 4 head bytes and the closing zero: one label A gives 4 + 6 + 1 = 11.
  const uint32_t label_size = l.functions - l.labels;
  set_hdr_u32(image, kHdrLabelNamesOffset, a.has_labels ? l.labels : 0);
  set_hdr_u32(image, kHdrLabelNamesSize, a.has_labels ? label_size : 0);
  set_hdr_u32(image, kHdrLabelCount, static_cast<uint32_t>(a.labels.size()));
  set_hdr_u32(image, kHdrLabelTableOffset, a.labels.empty() ? 0 : l.label_table);
  uint32_t defined = 0;
  if (a.has_labels) {
    image[l.labels] = 0xFF;
    image[l.labels + 1] = kLabelAreaTag;
    put_be16(image + l.labels + 2, static_cast<uint16_t>(label_size));
    write_entries(image, l.labels + 4, a.labels, kLabelNameReserve, label_extra, a);
    for (size_t i = 0; i < a.labels.size(); ++i) {
      put_le32(image + l.label_table + kLabelTableEntrySize * i, a.label_lines[i]);
      put_le32(image + l.label_table + kLabelTableEntrySize * i + 4, a.label_offsets[i]);
      if (a.label_lines[i] != 0) ++defined;
    }
  }
  set_hdr_u32(image, kHdrDefinedLabels, defined);

  const uint32_t fn_size = l.formats - l.functions;
  set_hdr_u32(image, kHdrFnNamesOffset, a.has_functions ? l.functions : 0);
  set_hdr_u32(image, kHdrFnNamesSize, a.has_functions ? fn_size : 0);
  set_hdr_u32(image, kHdrFnCount, static_cast<uint32_t>(a.functions.size()));
  set_hdr_u32(image, kHdrFnTableOffset, a.functions.empty() ? 0 : l.function_table);
  defined = 0;
  if (a.has_functions) {
    image[l.functions] = 0xFF;
    image[l.functions + 1] = kFunctionAreaTag;
    put_be16(image + l.functions + 2, static_cast<uint16_t>(fn_size));
    write_entries(image, l.functions + 4, a.functions, kFunctionNameReserve, function_extra, a);
    for (size_t i = 0; i < a.functions.size(); ++i) {
      put_le16(image + l.function_table + 2 * i, a.function_lines[i]);
      if (a.function_lines[i] != 0) ++defined;
    }
  }
  set_hdr_u32(image, kHdrDefinedFns, defined);

  const uint32_t fmt_size = l.format_table - l.formats;
  set_hdr_u32(image, kHdrFmtNamesOffset, a.has_formats ? l.formats : 0);
  set_hdr_u32(image, kHdrFmtNamesSize, a.has_formats ? fmt_size : 0);
  set_hdr_u32(image, kHdrFmtCount, static_cast<uint32_t>(a.format_table.size()));
  set_hdr_u32(image, kHdrFmtTableOffset, a.has_formats && !a.format_table.empty() ? l.format_table : 0);
  set_hdr_u32(image, kHdrFmtTableSize, static_cast<uint32_t>(a.format_table.size()));
  if (a.has_formats) {
    image[l.formats] = 0xFF;
    image[l.formats + 1] = kFormatAreaTag;
    put_be16(image + l.formats + 2, static_cast<uint16_t>(fmt_size));
    image[l.formats + 4] = static_cast<uint8_t>(format_name_count(a));
    write_entries(image, l.formats + 5, a.formats, 0, nullptr, a);
    if (!a.format_table.empty()) std::memcpy(image + l.format_table, a.format_table.data(), a.format_table.size());
  }
  // The used size ends with the last part laid out, so bytes left over from longer areas no longer
  // belong to the program.
  set_hdr_u32(image, kHdrUsedSize, l.end);
}

namespace {

// Entries from `at` up to their zero byte; the offset behind it, or 0 when
// an entry runs past `end` or no zero byte comes.
uint32_t read_file_entries(const uint8_t* bytes, uint32_t at, uint32_t end, uint32_t reserve,
                           std::vector<std::string>* names, std::vector<std::vector<uint8_t>>* extra) {
  while (at < end) {
    const uint32_t n = bytes[at];
    // The caller needs the place behind the list, as no header tells where the next section
    // starts. A successful result is at least 1, which leaves 0 free for failure.
    if (n == 0) return at + 1;
    // Added in 64 bits so that an offset near the top of the 32-bit range cannot wrap and pass the
    // check.
    if (static_cast<uint64_t>(at) + 1 + n + reserve > end) return 0;
    names->emplace_back(reinterpret_cast<const char*>(bytes + at + 1), n);
    extra->emplace_back(bytes + at + 1 + n, bytes + at + 1 + n + reserve);
    at += 1 + n + reserve;
  }
  return 0;
}

void append_file_entries(std::vector<uint8_t>& out, const std::vector<std::string>& names, uint32_t reserve,
                         const uint8_t* (*extra)(const ProgramNameAreas&, size_t), const ProgramNameAreas& areas) {
  for (size_t i = 0; i < names.size(); ++i) {
    out.push_back(static_cast<uint8_t>(names[i].size()));
    out.insert(out.end(), names[i].begin(), names[i].end());
    if (reserve) out.insert(out.end(), extra(areas, i), extra(areas, i) + reserve);
  }
  out.push_back(0);
}

}  // namespace

bool read_file_name_areas(const uint8_t* bytes, uint32_t length, ProgramNameAreas* a) {
  *a = ProgramNameAreas{};
  std::vector<std::vector<uint8_t>> extra;
  uint32_t at = read_file_entries(bytes, 0, length, 0, &a->variables, &extra);
  if (at == 0) return false;
  a->bindings.assign(a->variables.size(), 0);
  const uint8_t tags[3] = {kLabelAreaTag, kFunctionAreaTag, kFormatAreaTag};
  for (uint8_t tag : tags) {
    if (at == length) break;
    if (static_cast<uint64_t>(at) + 4 > length || bytes[at] != 0xFF || bytes[at + 1] < tag) return false;
    if (bytes[at + 1] != tag) continue;  // this section is absent; a later one follows
    const uint64_t end = static_cast<uint64_t>(at) + load_be16(bytes + at + 2);
    const uint32_t head = tag == kFormatAreaTag ? 5 : 4;
    // The smallest section is its head and a closing zero: 5 bytes, or 6 for formats.
    if (end > length || end < static_cast<uint64_t>(at) + head + 1) return false;
    extra.clear();
    uint32_t behind = 0;
    if (tag == kLabelAreaTag) {
      behind = read_file_entries(bytes, at + head, static_cast<uint32_t>(end), kLabelNameReserve, &a->labels, &extra);
      for (auto& e : extra) a->label_reserved.push_back({e[0], e[1], e[2], e[3]});
      a->label_lines.assign(a->labels.size(), 0);
      a->label_offsets.assign(a->labels.size(), 0);
      a->has_labels = true;
    } else if (tag == kFunctionAreaTag) {
      behind = read_file_entries(bytes, at + head, static_cast<uint32_t>(end), kFunctionNameReserve, &a->functions,
                                 &extra);
      for (auto& e : extra) a->function_reserved.push_back({e[0], e[1]});
      a->function_lines.assign(a->functions.size(), 0);
      a->has_functions = true;
    } else {
      behind = read_file_entries(bytes, at + head, static_cast<uint32_t>(end), 0, &a->formats, &extra);
      // The names must be in the list before this, as the table's length is counted from them.
      a->format_table.assign(format_name_count(*a), 0);
      a->has_formats = true;
    }
    // The closing zero must be the section's last byte. A failed read gives 0, which cannot equal
    // `end` and is refused here as well.
    if (behind != end) return false;
    at = behind;
  }
  return at == length;
}

std::vector<uint8_t> file_name_areas_bytes(const ProgramNameAreas& a) {
  std::vector<uint8_t> out;
  append_file_entries(out, a.variables, 0, nullptr, a);
  // Fills in the head once the entries are behind it and the size is known. The head is found by
  // index because the vector may move its bytes as it grows.
  auto section = [&out](uint8_t tag, size_t head_at) {
    put_be16(out.data() + head_at + 2, static_cast<uint16_t>(out.size() - head_at));
    out[head_at + 1] = tag;
  };
  if (a.has_labels) {
    const size_t head = out.size();
    out.insert(out.end(), {0xFF, 0, 0, 0});
    append_file_entries(out, a.labels, kLabelNameReserve, label_extra, a);
    section(kLabelAreaTag, head);
  }
  if (a.has_functions) {
    const size_t head = out.size();
    out.insert(out.end(), {0xFF, 0, 0, 0});
    append_file_entries(out, a.functions, kFunctionNameReserve, function_extra, a);
    section(kFunctionAreaTag, head);
  }
  if (a.has_formats) {
    const size_t head = out.size();
    out.insert(out.end(), {0xFF, 0, 0, 0, static_cast<uint8_t>(format_name_count(a))});
    append_file_entries(out, a.formats, 0, nullptr, a);
    section(kFormatAreaTag, head);
  }
  return out;
}
