/*
 * Turns a typed line into stored program code and keeps whatever points into the program text true
 * while that text moves. The prefix parser brings the text into a fixed form; enter_program_line
 * then deletes the line, appends to it or compiles it, and store_compiled_line merges the compiled
 * record's names into the program and puts the code in place. Names must be merged before the code
 * is copied, since merging replaces line-local numbers by program-wide ones. Text is moved by
 * splicing, after which label offsets and FIG frames are corrected by the same distance. Image
 * pointers are fetched again after an area may have grown.
 */
#include "engine/enter_lines.h"

#include <cstring>
#include <string>
#include <vector>

#include "engine/compile_statement.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/fig_stack.h"
#include "engine/internal_code.h"
#include "engine/line_lookup.h"
#include "engine/lister.h"
#include "engine/main_loop.h"
#include "engine/program_areas.h"
#include "engine/program_image.h"
#include "engine/value_stack.h"
#include "engine/variable_heap.h"
#include "engine/variable_names.h"

uint8_t g_prm_upper = 0;
uint8_t g_execute_text = 0;
uint8_t g_building_program = 0;
// Called after a splice that changed the length, with the program handle, the image offset of the
// change and the signed distance; null when nobody listens.
void (*g_program_text_changed)(uint32_t, uint32_t, int32_t) = nullptr;

// Walks one line's code opcode by opcode, from behind the two-byte line number, and hands the
// visitor each matching reference with the address of its number field. The walk needs to know
// whether it stands at a statement start, because opcode_length depends on it. An unknown opcode,
// or one that overruns the line, ends the walk without an error.
void visit_name_references(uint8_t* code, uint32_t length, RefKind kind, NameRefVisitor visit, void* context) {
  uint32_t p = 2;
  bool at_start = true;
  while (p < length) {
    uint8_t* op = code + p;
    // A label statement takes six bytes: two for the statement, a head end, the reference opcode
    // and its two-byte number. at_start stays true behind it.
    if (at_start && op[0] == kCodeExtendedStmt && op[1] == kStmtLabel && p + 6 <= length) {
      if (kind == kRefLabels && op[3] == kCodeLabelRef) visit(op + 3, op + 4, context);
      p += 6;
      continue;  // a statement may follow the label directly
    }
    const uint32_t n = opcode_length(op, at_start);
    if (n == 0 || p + n > length) return;
    const uint8_t b = op[0];
    switch (kind) {
      case kRefVariables:
        // The number follows the variable opcode directly. 0xAE and 0xAF can stand in front of
        // such an opcode and are stepped over together with it, so the inner reference has to be
        // reported here, with its number one byte further on.
        if (b >= 0xC8 && b <= 0xCF) visit(op, op + 1, context);
        if ((b == 0xAE || b == 0xAF) && p + 4 <= length && op[1] >= 0xC8 && op[1] <= 0xCF)
          visit(op + 1, op + 2, context);
        break;
      case kRefLabels:
        if (b == kCodeLabelRef) visit(op, op + 1, context);
        break;
      case kRefFunctions:
        if (b == kCodeExtendedExpr && op[1] == kXUserFnByName) visit(op, op + 2, context);
        break;
      case kRefFormats:
        // The number sits two bytes in, and the opcodes from 0xAA to 0xAD carry a second one at
        // offset 6, so one opcode can lead to two visits.
        if (b >= 0xA8 && b <= 0xAD) visit(op, op + 2, context);
        if (b >= 0xAA && b <= 0xAD) visit(op, op + 6, context);
        break;
    }
    // A statement's skip constants (IF, ELSE) leave the next statement start.
    const bool skip_constant = at_start && (b == kCodeSkip || b == kCodeByte || b == kCodeInt32);
    at_start = b == kCodeStmtSep || skip_constant;
    p += n;
  }
}

namespace {

constexpr uint32_t kMaxCodeLength = 32760;
constexpr uint32_t kPreparedPrefix = 9;  // three zero bytes, five digits, a separator

// The label defined by the line being entered (program-wide number, 0 none):
// its offset is known only once the line has its place.
uint32_t s_defined_label = 0;

// A stored line starts with its full length, header included: one byte when it is not zero, else a
// zero and two bytes, high byte first. A line of 300 bytes starts 00 01 2C.
uint32_t line_length_at(const uint8_t* line) { return line[0] != 0 ? line[0] : load_be16(line + 1); }

// Offset of the byte after the text's end marker, where the name areas start.
uint32_t areas_start(const uint8_t* image) {
  // A zero header field means that no name areas have been laid out; they would then begin right
  // behind the three-byte end marker.
  const uint32_t at = hdr_u32(image, kHdrVarNamesOffset);
  return at != 0 ? at : text_end_marker(image) + 3;
}

void update_record_length(uint8_t* image) {
  const uint32_t record = hdr_u32(image, kHdrRecordOffset);
  if (record == 0) return;
  put_be24(image + record, hdr_u32(image, kHdrUsedSize) - record);
}

// Lays the name areas out again behind the text, growing the area first.
bool store_name_areas(uint32_t handle, const ProgramNameAreas& areas, uint32_t start) {
  // The size limit counts from the text start, not from the image start. Both checks come before
  // the first write, so a refused change leaves the old areas in place.
  uint8_t* image = program_image(handle);
  const uint32_t size = name_areas_size(areas, start);
  const uint32_t used = hdr_u32(image, kHdrUsedSize);
  const uint32_t text = hdr_u32(image, kHdrTextOffset);
  if (static_cast<uint64_t>(start) + size - text >= kProgramTextLimit) {
    raise_error(kErrMemory);
    return false;
  }
  if (start + size > used && !grow_program_area(start + size - used, handle)) {
    raise_error(kErrMemory);
    return false;
  }
  image = program_image(handle);
  write_name_areas(image, areas, start);
  update_record_length(image);
  return true;
}

bool load_areas(const uint8_t* image, ProgramNameAreas* areas) {
  if (read_name_areas(image, areas)) return true;
  raise_error(kErrChecksum);  // the image's name areas are damaged
  return false;
}

// Replaces `remove` bytes at `pos` by `insert` bytes from src (zeros when
// null) and lays the name areas out again behind the moved text. The record
// and text offsets move when the change lies in front of them.
bool splice_image(uint32_t handle, uint32_t pos, uint32_t remove, const uint8_t* src, uint32_t insert,
                  bool moves_record, bool moves_text) {
  // The name areas are read into memory first, because the move covers just the bytes up to the
  // end of the text and may run over them. Limit and growth are also settled before any byte
  // moves. Callers correct label offsets and FIG frames themselves afterwards, since the right
  // rule depends on whether one line or the whole text moved.
  uint8_t* image = program_image(handle);
  ProgramNameAreas areas;
  if (!load_areas(image, &areas)) return false;
  const uint32_t tail = areas_start(image);
  const uint32_t new_tail = tail - remove + insert;
  const uint32_t size = name_areas_size(areas, new_tail);
  const uint32_t used = hdr_u32(image, kHdrUsedSize);
  const uint32_t text = hdr_u32(image, kHdrTextOffset);
  if (static_cast<uint64_t>(new_tail) + size - text >= kProgramTextLimit) {
    raise_error(kErrMemory);
    return false;
  }
  if (new_tail + size > used && !grow_program_area(new_tail + size - used, handle)) {
    raise_error(kErrMemory);
    return false;
  }
  image = program_image(handle);
  std::memmove(image + pos + insert, image + pos + remove, tail - pos - remove);
  if (src)
    std::memcpy(image + pos, src, insert);
  else
    std::memset(image + pos, 0, insert);
  const int32_t delta = static_cast<int32_t>(insert) - static_cast<int32_t>(remove);
  // delta may be negative; added to an unsigned offset it wraps round to the correct lower value.
  if (moves_record) set_hdr_u32(image, kHdrRecordOffset, hdr_u32(image, kHdrRecordOffset) + delta);
  if (moves_text) set_hdr_u32(image, kHdrTextOffset, hdr_u32(image, kHdrTextOffset) + delta);
  write_name_areas(image, areas, new_tail);
  update_record_length(image);
  // Remembered line positions may now be wrong, so they are dropped even when the length stayed
  // the same.
  clear_recent_lines(image);
  if (delta != 0 && g_program_text_changed) g_program_text_changed(handle, pos, delta);
  return true;
}

// Moves the saved text positions of the FIG frames of the program: with
// from_position 0 the positions in lines above n, else every position at or
// behind that image offset (the whole text moved, the immediate line not).
void adjust_fig_frames(uint32_t handle, uint32_t n, int32_t d, uint32_t from_position) {
  // A frame names no program; it belongs to the one given by the nearest call-level frame before
  // it, so the walk has to start at the base and carry that handle along. Frames of other programs
  // are stepped over.
  if (!g_fig_base || d == 0) return;
  uint32_t program = kNoProgram;
  auto moves = [&](uint8_t* f, uint32_t line_field, uint32_t field) {
    return from_position != 0 ? fig_u32(f, field) >= from_position : fig_u32(f, line_field) > n;
  };
  auto shift = [&](uint8_t* f, uint32_t line_field, uint32_t field) {
    if (moves(f, line_field, field)) set_fig_u32(f, field, fig_u32(f, field) + d);
  };
  for (uint8_t* f = g_fig_base; f + 8 <= g_fig_free;) {
    const uint32_t kind = fig_kind(f);
    const uint32_t size = fig_frame_size(kind);
    // Frames are stepped over by size, so a size under 8 or one past the free end stops the walk
    // rather than looping or reading beyond the stack.
    if (size < 8 || f + size > g_fig_free) break;
    if (kind == kFigCallLevel) {
      program = level_program(f);
    } else if (program == handle) {
      if (kind == kFigFor) {
        shift(f, kForLoopLine, kForLoopPos);
        shift(f, kForLoopLine, kForLineOffset);
      } else if (kind == kFigGosub) {
        shift(f, kGosubLine, kGosubReturnPos);
        shift(f, kGosubLine, kGosubLineOffset);
      } else if (kind == kFigWhile) {
        shift(f, kWhileBodyLine, kWhileBodyPos);
        shift(f, kWhileBodyLine, kWhileLineOffset);
        shift(f, kWhileLine, kWhileCondPos);
      }
    }
    f += size;
  }
}

// True when a running FOR, GOSUB or WHILE of the program stands on line n.
bool frame_on_line(uint32_t handle, uint32_t n) {
  // Entering and deleting ask this first: such a frame keeps a position inside the line, and
  // shifting by line number leaves line n itself alone.
  if (!g_fig_base) return false;
  uint32_t program = kNoProgram;
  for (uint8_t* f = g_fig_base; f + 8 <= g_fig_free;) {
    const uint32_t kind = fig_kind(f);
    const uint32_t size = fig_frame_size(kind);
    if (size < 8 || f + size > g_fig_free) break;
    if (kind == kFigCallLevel) {
      program = level_program(f);
    } else if (program == handle) {
      if (kind == kFigFor && (fig_u32(f, kForLine) == n || fig_u32(f, kForLoopLine) == n)) return true;
      if (kind == kFigGosub && fig_u32(f, kGosubLine) == n) return true;
      if (kind == kFigWhile && (fig_u32(f, kWhileLine) == n || fig_u32(f, kWhileBodyLine) == n)) return true;
    }
    f += size;
  }
  return false;
}

// ---- The compiled line in the cell ------------------------------------------

// Takes the last name table off the record; false when it is malformed.
bool take_name_table(ValueCell* cell, std::vector<std::string>* names) {
  // A table is a run of length-prefixed names, a zero byte and then its own size in two bytes,
  // high byte first. A name may not reach the zero byte's place at len - 3. Shortening the string
  // at the end makes the table before this one the last, so the tables must come off in reverse
  // order.
  const uint8_t* s = cell_string(*cell);
  const uint32_t len = cell->str_length();
  if (len < 3) return false;
  const uint32_t tlen = load_be16(s + len - 2);
  if (tlen == 0 || tlen + 2 > len) return false;
  const uint32_t start = len - 2 - tlen;
  for (uint32_t p = start; p < len - 2;) {
    const uint32_t n = s[p];
    if (n == 0) break;
    if (p + 1 + n > len - 3) return false;
    names->emplace_back(reinterpret_cast<const char*>(s + p + 1), n);
    p += 1 + n;
  }
  cell->set_str_length(static_cast<uint16_t>(start));
  return true;
}

// The code length of the record with `tables` name tables still behind it.
uint32_t record_code_length(const ValueCell* cell, int tables) {
  // Steps back over the tables by their trailing sizes to the code length, which must match the
  // bytes in front of it exactly. With 10 code bytes and four empty tables of 3 bytes each, the
  // record has 24 bytes: 24 - 12 - 2 = 10. Any mismatch gives 0, which callers treat as no usable
  // code.
  const uint8_t* s = cell_string(*cell);
  uint32_t end = cell->str_length();
  for (int t = 0; t < tables; ++t) {
    if (end < 2) return 0;
    const uint32_t n = load_be16(s + end - 2);
    if (n + 2 > end) return 0;
    end -= 2 + n;
  }
  if (end < 2) return 0;
  const uint32_t code = load_be16(s + end - 2);
  return code + 2 == end ? code : 0;
}

bool is_error_code(const uint8_t* code, uint32_t length) { return length >= 3 && code[2] == kCodeErrorLine; }

// Offset in the code of the first statement after a leading label statement.
uint32_t first_statement(const uint8_t* code, uint32_t length) {
  // With a label, bytes 2 to 7 are the label statement, so the code proper begins at 8; otherwise
  // it begins right behind the line number.
  if (length >= 8 && code[2] == kCodeExtendedStmt && code[3] == kStmtLabel) return 8;
  return 2;
}

// Local numbers count from 1, so number 1 takes the first map entry. Zero and numbers past the map
// come back unchanged.
uint16_t mapped(const std::vector<uint16_t>& map, uint16_t local) {
  return local >= 1 && local <= map.size() ? map[local - 1u] : local;
}

struct RenumberMap {
  RefKind kind;
  const std::vector<uint16_t>* map;
};

void renumber_field(uint8_t*, uint8_t* field, void* context) {
  const RenumberMap& r = *static_cast<const RenumberMap*>(context);
  const uint16_t x = load_be16(field);
  if (r.kind != kRefVariables) {
    // A format reference without a number (0) stays without one.
    if (x != 0 || r.kind != kRefFormats) put_be16(field, mapped(*r.map, x));
    return;
  }
  // A variable reference keeps other bits beside its number; they are carried over as they were
  // and only the masked part is replaced.
  const uint16_t global = mapped(*r.map, x & kVarRefNumberMask);
  put_be16(field, static_cast<uint16_t>((x & ~kVarRefNumberMask) | (global & kVarRefNumberMask)));
}

// Replaces the line-local numbers of one kind of reference in the code.
void renumber_references(uint8_t* code, uint32_t length, RefKind kind, const std::vector<uint16_t>& map) {
  RenumberMap r{kind, &map};
  visit_name_references(code, length, kind, renumber_field, &r);
}

int32_t find_name(const std::vector<std::string>& names, const std::string& name) {
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& e = names[i];
    if (compare_names(reinterpret_cast<const uint8_t*>(e.data()), static_cast<uint32_t>(e.size()),
                      reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size())) == 0)
      return static_cast<int32_t>(i);
  }
  return -1;
}

// One end byte, the area's head, and per name a length byte, the characters and a fixed reserve.
// Callers add the new name's share to this before comparing with the limit.
uint32_t area_bytes(const std::vector<std::string>& names, uint32_t head, uint32_t reserve) {
  uint32_t size = head + 1;
  for (const std::string& n : names) size += 1 + static_cast<uint32_t>(n.size()) + reserve;
  return size;
}

// Common start of a merge: the table comes off the record; for an error line
// that is all.
struct MergeStart {
  bool ok = false;
  bool error_line = false;
  std::vector<std::string> names;
};

// tables_left is the number of tables still on the record once this one is off, so the four merges
// pass 3, 2, 1 and 0. A wrong value would make the backward walk land in the wrong place.
MergeStart begin_merge(ValueCell* cell, int tables_left) {
  MergeStart m;
  if (!take_name_table(cell, &m.names)) {
    raise_error(kErrChecksum);
    return m;
  }
  const uint32_t code = record_code_length(cell, tables_left);
  m.error_line = code == 0 || is_error_code(cell_string(*cell), code);
  m.ok = true;
  return m;
}

// New names go only into the main program area.
bool may_add_names() {
  // Names already present in another program may still be used there; what is refused is adding
  // one, unless a program is being built.
  if (g_cur_program == kMainProgramHandle || g_building_program) return true;
  raise_error(kErrPublicProgram);
  return false;
}

uint8_t* hdr_flag(uint32_t field) { return current_image() + field; }

// The DEF FN entries of the program-file record.
uint32_t record_entry_count(const uint8_t* image) {
  return image[hdr_u32(image, kHdrRecordOffset) + kRecordCountField];
}
uint8_t* record_entry(uint8_t* image, uint32_t i) {
  return image + hdr_u32(image, kHdrRecordOffset) + kRecordFixedSize + kRecordEntrySize * i;
}

// The letter code of a one-letter DEF FN on the line's first statement, or -1.
int one_letter_def(const uint8_t* code, uint32_t length) {
  const uint32_t p = first_statement(code, length);
  if (p + 4 <= length && code[p] == kStmtDef && code[p + 1] == kCodeNoExec && code[p + 2] == kCodeUserFnLetter)
    return code[p + 3];
  return -1;
}

// The record lies between the immediate line and the program text. A new entry goes at its end,
// either by sliding the record down into free room or, when the immediate line leaves less than
// one entry free, by pushing the text up.
void add_record_entry(uint32_t handle, uint8_t fn_code, uint16_t line) {
  uint8_t* image = program_image(handle);
  const uint32_t record = hdr_u32(image, kHdrRecordOffset);
  const uint32_t count = record_entry_count(image);
  const uint32_t record_bytes = kRecordFixedSize + kRecordEntrySize * count;
  const uint32_t immediate_end =
      image[kHdrImmediateFlag] ? kImmediateAreaOffset + line_length_at(image + kImmediateAreaOffset) : kImmediateAreaOffset;
  uint8_t entry[3] = {fn_code, static_cast<uint8_t>(line >> 8), static_cast<uint8_t>(line)};
  if (record >= immediate_end + kRecordEntrySize) {
    // Room below the record: it moves down and the text stays where it is.
    std::memmove(image + record - kRecordEntrySize, image + record, record_bytes);
    set_hdr_u32(image, kHdrRecordOffset, record - kRecordEntrySize);
    // After the slide, the last three bytes of the record's old place are free, and the entry goes
    // there.
    std::memcpy(image + record - kRecordEntrySize + record_bytes, entry, 3);
  } else {
    if (!splice_image(handle, record + record_bytes, 0, entry, 3, false, true)) return;
    // The whole text moved by 3, so frames are corrected by position: what lies below the
    // insertion, such as a place in the immediate line, keeps its offset.
    adjust_fig_frames(handle, 0, 3, record + record_bytes);
    image = program_image(handle);
  }
  image[hdr_u32(image, kHdrRecordOffset) + kRecordCountField] = static_cast<uint8_t>(count + 1);
  update_record_length(image);
}

void remove_record_entry(uint32_t handle, uint16_t line) {
  uint8_t* image = program_image(handle);
  const uint32_t count = record_entry_count(image);
  for (uint32_t i = 0; i < count; ++i) {
    if (load_be16(record_entry(image, i) + 1) != line) continue;
    // The record moves up over the entry; the text stays.
    const uint32_t record = hdr_u32(image, kHdrRecordOffset);
    const uint32_t entry_at = kRecordFixedSize + kRecordEntrySize * i;
    // Closes the gap from below: the bytes in front of the entry move up over it, so the entries
    // behind it and the text stay put. The room gained lies below the record, where
    // add_record_entry can use it again.
    std::memmove(image + record + kRecordEntrySize, image + record, entry_at);
    set_hdr_u32(image, kHdrRecordOffset, record + kRecordEntrySize);
    image[record + kRecordEntrySize + kRecordCountField] = static_cast<uint8_t>(count - 1);
    update_record_length(image);
    return;
  }
}

// Places the bytes as the cell's text (in place when the cell's string is the
// newest in the string area). 33 when the string area is full.
bool replace_cell_text(ValueCell* cell, const std::vector<uint8_t>& bytes) {
  uint8_t* old = cell_string(*cell);
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  if (n > 65000) {
    raise_error(kErrStringSize);
    return false;
  }
  // The newest string ends at the string top, so it can grow or shrink where it is and the top
  // follows. Any other string has a neighbour behind it, and the new text is written at the top
  // instead, with the old bytes left unused.
  if (old + cell->str_length() == g_string_top && old >= g_string_floor) {
    if (old + n > g_string_end) {
      raise_error(kErrMemory);
      return false;
    }
    std::memmove(old, bytes.data(), n);
    g_string_top = old + n;
  } else {
    if (string_area_free() < n) {
      raise_error(kErrMemory);
      return false;
    }
    std::memcpy(g_string_top, bytes.data(), n);
    cell->set_str_offset(partition_offset(g_string_top));
    g_string_top += n;
  }
  cell->set_str_length(static_cast<uint16_t>(n));
  return true;
}

// The text of stored line n as the lister shows it (without the line
// number), through the program's name tables.
bool listed_line_text(uint32_t at, std::vector<uint8_t>* out) {
  // Stored code carries program-wide numbers, so the record built for the lister gets the
  // program's complete name tables instead of the line's own. They have to follow in the order
  // variables, labels, functions, formats, each closed by a zero byte and its size.
  uint8_t* image = current_image();
  ProgramNameAreas areas;
  if (!load_areas(image, &areas)) return false;
  const uint8_t* line = image + at;
  const uint32_t header = line[0] != 0 ? 1 : 3;
  const uint32_t code = line_length_at(line) - header;
  std::vector<uint8_t> rec(line + header, line + header + code);
  rec.push_back(static_cast<uint8_t>(code >> 8));
  rec.push_back(static_cast<uint8_t>(code));
  auto table = [&rec](const std::vector<std::string>& names) {
    const size_t start = rec.size();
    for (const std::string& s : names) {
      rec.push_back(static_cast<uint8_t>(s.size()));
      rec.insert(rec.end(), s.begin(), s.end());
    }
    rec.push_back(0);
    const uint32_t n = static_cast<uint32_t>(rec.size() - start);
    rec.push_back(static_cast<uint8_t>(n >> 8));
    rec.push_back(static_cast<uint8_t>(n));
  };
  table(areas.variables);
  table(areas.labels);
  table(areas.functions);
  table(areas.formats);
  ValueCell* saved_top = g_eval_top;
  uint8_t* saved_strings = g_string_top;
  ValueCell* cell = push_string(rec.data(), static_cast<uint32_t>(rec.size()));
  ValueCell* listed = list_compiled_line(cell);
  const uint8_t* text = cell_string(*listed);
  uint32_t len = listed->str_length();
  // The listing starts with the prepared line-number prefix.
  uint32_t skip = 0;
  while (skip < len && text[skip] == 0) ++skip;
  while (skip < len && text[skip] >= '0' && text[skip] <= '9') ++skip;
  if (skip < len && text[skip] == ' ') ++skip;
  out->assign(text + skip, text + len);
  // Everything pushed for the listing is given back here; the text has already been copied to
  // *out, so nothing still refers to it.
  g_eval_top = saved_top;
  g_string_top = saved_strings;
  return true;
}

}  // namespace

// ---- Preparing ------------------------------------------------------------------

uint32_t parse_line_number_prefix(ValueCell* cell) {
  // Rewrites the cell as three zero bytes, five digits, a separator and the rest of the text, and
  // returns the number. "10 PRINT" becomes the zeros, "00010", a blank and "PRINT", and 10 is
  // returned. Text without a number gets "00000" and returns 0, which is also the return after an
  // error.
  const uint8_t* s = cell_string(*cell);
  const uint32_t len = cell->str_length();
  if (len == 0) {
    raise_error(kErrLineNumber);
    return 0;
  }
  uint32_t i = 0;
  while (i < len && s[i] == ' ') ++i;
  uint32_t value = 0;
  bool digits = false;
  while (i < len) {
    const uint8_t c = s[i];
    if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      digits = true;
      // Tested after each digit, so the value cannot overflow however long the digit string is.
      if (value > 65534) {
        raise_error(kErrLineNumber);
        return 0;
      }
      ++i;
    } else if (c == ' ' && digits) {
      ++i;
    } else if (c == 0 && digits) {
      raise_error(kErrLineNumber);
      return 0;
    } else {
      break;
    }
  }
  std::vector<uint8_t> out(3, 0);
  char digits_text[6];
  for (int k = 4; k >= 0; --k) {
    digits_text[k] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.insert(out.end(), digits_text, digits_text + 5);
  // The colon stays as the ninth byte, which is how enter_program_line recognises that text is to
  // be appended to the line.
  if (i < len && s[i] == ':') {
    out.push_back(':');
    if (!g_execute_text) out.push_back(' ');
    ++i;
  } else {
    out.push_back(' ');
  }
  const size_t rest = out.size();
  out.insert(out.end(), s + i, s + len);
  if (g_prm_upper) {
    bool quoted = false;
    // Letters between double quotes keep their case; a quote without a partner protects the rest
    // of the line.
    for (size_t k = rest; k < out.size(); ++k) {
      if (out[k] == '"') quoted = !quoted;
      if (!quoted && out[k] >= 'a' && out[k] <= 'z') out[k] = static_cast<uint8_t>(out[k] - 'a' + 'A');
    }
  }
  // value was divided down to 0 while the digits were written, so the number is read back from
  // them.
  uint32_t parsed = 0;
  for (int k = 3; k < 8; ++k) parsed = parsed * 10 + (out[k] - '0');
  if (!replace_cell_text(cell, out)) return 0;
  return parsed;
}

// ---- Labels and functions -----------------------------------------------------

void shift_label_offsets(uint32_t n, int32_t d) {
  // Called with a negative d after a line is taken out and a positive one after it goes in. Labels
  // in later lines move by d. A label defined in line n itself goes with the deleted line, unless
  // the change flag says that the new version of the line has just defined it. The flag covers one
  // call and is cleared at the end.
  uint8_t* image = current_image();
  const uint32_t table = hdr_u32(image, kHdrLabelTableOffset);
  const uint32_t count = hdr_u32(image, kHdrLabelCount);
  uint32_t defined = hdr_u32(image, kHdrDefinedLabels);
  if (table != 0) {
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t* e = image + table + kLabelTableEntrySize * i;
      const uint32_t line = load_le32(e);
      if (line > n) {
        put_le32(e + 4, load_le32(e + 4) + d);
      } else if (line == n && line != 0 && d < 0 && image[kHdrLabelChangeFlag] == 0) {
        put_le32(e, 0);
        put_le32(e + 4, 0);
        if (defined) --defined;
      }
    }
  }
  set_hdr_u32(image, kHdrDefinedLabels, defined);
  image[kHdrLabelChangeFlag] = 0;
}

// Function entries hold just a line number, so nothing needs shifting. As with labels, the flag
// set while merging protects a definition that the replacement line has just made.
void clear_function_definition(uint32_t n) {
  uint8_t* image = current_image();
  const uint32_t table = hdr_u32(image, kHdrFnTableOffset);
  const uint32_t count = hdr_u32(image, kHdrFnCount);
  uint32_t defined = hdr_u32(image, kHdrDefinedFns);
  if (table != 0 && image[kHdrFnChangeFlag] == 0) {
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t* e = image + table + 2 * i;
      if (load_le16(e) == n && n != 0) {
        put_le16(e, 0);
        if (defined) --defined;
      }
    }
  }
  set_hdr_u32(image, kHdrDefinedFns, defined);
  image[kHdrFnChangeFlag] = 0;
}

// The tables are laid out aligned every time the areas are written; these
// lay them out again where something moved them by hand.
void align_function_table() { align_binding_table(); }
void align_label_table() { align_binding_table(); }
void align_binding_table() {
  uint8_t* image = current_image();
  ProgramNameAreas areas;
  if (!load_areas(image, &areas)) return;
  store_name_areas(g_cur_program, areas, areas_start(image));
}

// ---- Merging the name tables ----------------------------------------------------

bool merge_line_format_names(ValueCell* cell) {
  // Formats are the last table on the record and so come off first. The map turns the line's
  // numbers into program-wide ones: if the line's second name is the program's fifth, map[1] is 5.
  // The code is renumbered after the names are stored, so a refused name leaves it untouched.
  MergeStart m = begin_merge(cell, 3);
  if (!m.ok) return false;
  if (m.error_line || m.names.empty()) return true;
  uint8_t* image = current_image();
  ProgramNameAreas areas;
  if (!load_areas(image, &areas)) return false;
  std::vector<uint16_t> map;
  bool changed = false;
  for (const std::string& name : m.names) {
    int32_t at = find_name(areas.formats, name);
    if (at < 0) {
      if (!may_add_names()) return false;
      // Data names share the list and the numbering with the formats but have their own limit, and
      // they get no slot in format_table.
      uint32_t data_names = 0;
      for (const std::string& f : areas.formats) data_names += is_data_name(f) ? 1 : 0;
      const bool data = is_data_name(name);
      if (area_bytes(areas.formats, 5, 0) + 1 + name.size() > kNameAreaLimit ||
          (data ? data_names >= kMaxProgramDataNames : format_name_count(areas) >= kMaxProgramFormats)) {
        raise_error(kErrTableOverflow);
        return false;
      }
      areas.has_formats = true;
      areas.formats.push_back(name);
      if (!data) areas.format_table.push_back(0);
      at = static_cast<int32_t>(areas.formats.size() - 1);
      changed = true;
    }
    map.push_back(static_cast<uint16_t>(at + 1));
  }
  if (changed && !store_name_areas(g_cur_program, areas, areas_start(image))) return false;
  renumber_references(cell_string(*cell), record_code_length(cell, 3), kRefFormats, map);
  return true;
}

bool merge_line_function_names(ValueCell* cell) {
  MergeStart m = begin_merge(cell, 2);
  if (!m.ok) return false;
  if (m.error_line) return true;
  uint8_t* code = cell_string(*cell);
  const uint32_t length = record_code_length(cell, 2);
  const uint32_t n = load_be16(code);
  const uint32_t p = first_statement(code, length);
  const bool defines = p + 6 <= length && code[p] == kStmtDef && code[p + 1] == kCodeNoExec &&
                       code[p + 2] == kCodeExtendedExpr && code[p + 3] == kXUserFnByName;
  if (m.names.empty()) return true;
  uint8_t* image = current_image();
  ProgramNameAreas areas;
  if (!load_areas(image, &areas)) return false;
  std::vector<uint16_t> map;
  for (const std::string& name : m.names) {
    int32_t at = find_name(areas.functions, name);
    if (at < 0) {
      if (!may_add_names()) return false;
      if (area_bytes(areas.functions, 4, kFunctionNameReserve) + 1 + name.size() + kFunctionNameReserve >
          kNameAreaLimit) {
        raise_error(kErrTableOverflow);
        return false;
      }
      areas.has_functions = true;
      areas.functions.push_back(name);
      areas.function_reserved.push_back({0, 0});
      areas.function_lines.push_back(0);
      at = static_cast<int32_t>(areas.functions.size() - 1);
    }
    map.push_back(static_cast<uint16_t>(at + 1));
  }
  if (defines) {
    const uint16_t global = mapped(map, load_be16(code + p + 4));
    // A DEF needs a line to be found in again, so the immediate line cannot define a function.
    if (n == 0) {
      raise_error(kErrStatementUsage);
      return false;
    }
    uint16_t& line = areas.function_lines[global - 1u];
    // A second definition on another line is refused, while the same line may define its function
    // again, which is the normal case when it is replaced.
    if (line != 0 && line != n) {
      raise_error(kErrFunctionName);
      return false;
    }
    line = static_cast<uint16_t>(n);
  }
  // Stored even when no name was added, because the definition line may have changed.
  if (!store_name_areas(g_cur_program, areas, areas_start(image))) return false;
  if (defines) *hdr_flag(kHdrFnChangeFlag) = 1;
  renumber_references(cell_string(*cell), length, kRefFunctions, map);
  return true;
}

bool merge_line_labels(ValueCell* cell) {
  // Cleared first, so that an earlier entry which failed between merging and placing cannot lend
  // its label to this line.
  s_defined_label = 0;
  MergeStart m = begin_merge(cell, 1);
  if (!m.ok) return false;
  if (m.error_line || m.names.empty()) return true;
  uint8_t* code = cell_string(*cell);
  const uint32_t length = record_code_length(cell, 1);
  const uint32_t n = load_be16(code);
  uint8_t* image = current_image();
  ProgramNameAreas areas;
  if (!load_areas(image, &areas)) return false;
  std::vector<uint16_t> map;
  for (const std::string& name : m.names) {
    int32_t at = find_name(areas.labels, name);
    if (at < 0) {
      if (!may_add_names()) return false;
      if (area_bytes(areas.labels, 4, kLabelNameReserve) + 1 + name.size() + kLabelNameReserve > kNameAreaLimit) {
        raise_error(kErrTableOverflow);
        return false;
      }
      areas.has_labels = true;
      areas.labels.push_back(name);
      areas.label_reserved.push_back({0, 0, 0, 0});
      areas.label_lines.push_back(0);
      areas.label_offsets.push_back(0);
      at = static_cast<int32_t>(areas.labels.size() - 1);
    }
    map.push_back(static_cast<uint16_t>(at + 1));
  }
  const bool defines = n != 0 && first_statement(code, length) == 8 && code[4] == kCodeHeadEnd &&
                       code[5] == kCodeLabelRef;
  if (defines) {
    const uint16_t global = mapped(map, load_be16(code + 6));
    const uint32_t i = global - 1u;
    if (areas.label_lines[i] != 0 && areas.label_lines[i] != n) {
      raise_error(kErrLineNumber);
      return false;
    }
    // Other labels bound to line n come from the version being replaced. They must be released
    // here, because the change flag set below stops shift_label_offsets from doing it when the old
    // line is taken out.
    for (size_t k = 0; k < areas.labels.size(); ++k) {
      if (k != i && areas.label_lines[k] == n) {
        areas.label_lines[k] = 0;
        areas.label_offsets[k] = 0;
      }
    }
    // The offset stays open until store_compiled_line knows where the line lies and finds this
    // label through s_defined_label.
    areas.label_lines[i] = n;
    s_defined_label = global;
  }
  if (!store_name_areas(g_cur_program, areas, areas_start(image))) return false;
  if (defines) *hdr_flag(kHdrLabelChangeFlag) = 1;
  renumber_references(cell_string(*cell), length, kRefLabels, map);
  return true;
}

bool merge_line_variable_names(ValueCell* cell) {
  MergeStart m = begin_merge(cell, 0);
  if (!m.ok) return false;
  const uint32_t length = record_code_length(cell, 0);
  cell->set_str_length(static_cast<uint16_t>(length));  // only the code is left
  if (m.error_line || m.names.empty()) return true;
  uint8_t* image = current_image();
  ProgramNameAreas areas;
  if (!load_areas(image, &areas)) return false;
  std::vector<uint16_t> map;
  bool changed = false;
  for (const std::string& name : m.names) {
    int32_t at = find_name(areas.variables, name);
    if (at < 0) {
      if (!may_add_names()) return false;
      if (areas.variables.size() >= kMaxProgramVariables ||
          area_bytes(areas.variables, 0, 0) + 1 + name.size() > kNameAreaLimit) {
        raise_error(kErrTableOverflow);
        return false;
      }
      uint16_t number = 0;
      // A name new to the main program is bound to the number find_variable_name gives for it; in
      // other programs, or without a name table, the binding starts at 0.
      if (g_name_table && g_cur_program == kMainProgramHandle)
        number = static_cast<uint16_t>(find_variable_name(reinterpret_cast<const uint8_t*>(name.data()),
                                                          static_cast<uint32_t>(name.size()), 0));
      areas.variables.push_back(name);
      areas.bindings.push_back(number);
      at = static_cast<int32_t>(areas.variables.size() - 1);
      changed = true;
    }
    map.push_back(static_cast<uint16_t>(at + 1));
  }
  if (changed && !store_name_areas(g_cur_program, areas, areas_start(image))) return false;
  renumber_references(cell_string(*cell), length, kRefVariables, map);
  return true;
}

// ---- Deleting and entering ----------------------------------------------------------

uint32_t delete_program_line_offset(uint16_t n) {
  // Returns the image offset where line n was or would belong, which is where store_compiled_line
  // puts the new version. A missing line is not an error: the offset found is returned and nothing
  // changes.
  const uint32_t handle = g_cur_program;
  uint8_t* image = current_image();
  uint32_t at;
  {
    // The search may raise for a missing line; deferring here turns that into a plain 0 instead of
    // an error for the user.
    DeferredErrors deferred;
    at = find_line_in_program(n, image);
    if (deferred.stored() != DeferredErrors::kNone) at = 0;
  }
  if (at == 0) return text_end_marker(image);  // past the last line: that is where it belongs
  if (g_call_failed) return at;
  if (frame_on_line(handle, n)) {
    raise_error(kErrReturn);
    return at;
  }
  const uint32_t size = line_length_at(image + at);
  if (!splice_image(handle, at, size, nullptr, 0, false, false)) return at;
  const int32_t d = -static_cast<int32_t>(size);
  // Must follow the splice, which writes the label and function tables back from the copy it read
  // beforehand; corrections made earlier would be made in the old layout.
  shift_label_offsets(n, d);
  clear_function_definition(n);
  image = current_image();
  if (load_le16(image + kHdrEscapeWhenLine) == n) put_le16(image + kHdrEscapeWhenLine, 0);
  // The running program's condition must not be looked for in another line.
  if (handle == g_cur_program && g_escape_when_line == n) g_escape_when_line = 0;
  adjust_fig_frames(handle, n, d, 0);
  remove_record_entry(handle, n);
  // A program stopped inside the line goes on at its start (or, the line
  // gone, at the line after it): the position it kept inside the old text
  // means nothing in the new one.
  if (g_continue_pending && handle == g_cur_program && g_next_line == n && g_next_offset > 0) g_next_offset = 0;
  return at;
}

namespace {

// The current area must hold a program before a line goes in; the main
// area that holds none yet starts as the stub. False after an error.
bool area_ready_for_lines(uint32_t handle) {
  if (!current_image()) {
    raise_error(kErrMemory);
    return false;
  }
  if (hdr_u32(current_image(), kHdrTextOffset) < kHeaderSize) {
    if (handle != kMainProgramHandle) {
      raise_error(kErrChecksum);
      return false;
    }
    make_stub_program();
  }
  return true;
}

}  // namespace

// Returns 1 when the line was deleted or stored and 0 after an error or for a line that did not
// compile. The text is expected in the form built by parse_line_number_prefix; missing zero bytes
// are added, but fewer than five digits raise an error.
int enter_program_line(ValueCell* cell, uint32_t n) {
  if (!area_ready_for_lines(g_cur_program)) return 0;
  // The prepared form: three zero bytes, five digits, a separator.
  {
    const uint8_t* s = cell_string(*cell);
    uint32_t len = cell->str_length();
    while (len > 0 && s[len - 1] == ' ') --len;
    std::vector<uint8_t> text(s, s + len);
    if (text.size() < 3 || text[0] != 0 || text[1] != 0 || text[2] != 0) text.insert(text.begin(), 3, 0);
    if (text.size() < 8) {
      raise_error(kErrLineNumber);
      return 0;
    }
    // A bare number deletes its line, and with n = 0 nothing happens. Trailing blanks were cut
    // before, so "10" followed by blanks also ends up here.
    if (text.size() <= 8 || (text.size() == 9 && text[8] == ' ')) {
      if (n != 0) delete_program_line_offset(static_cast<uint16_t>(n));
      return 1;
    }
    if (text[8] == ':' && n != 0) {
      // Appending to line n: its listing, then what was typed after the colon.
      uint8_t* image = current_image();
      uint32_t at;
      {
        DeferredErrors deferred;
        at = find_line_in_program(static_cast<uint16_t>(n), image);
        if (deferred.stored() != DeferredErrors::kNone) at = 0;
      }
      if (at == 0 || g_call_failed) {
        raise_error(kErrLineNumber);
        return 0;
      }
      std::vector<uint8_t> listing;
      if (!listed_line_text(at, &listing)) return 0;
      // The typed part begins behind the colon and at most one blank. It follows the listing with
      // nothing put in between, and the blank separator in the joined text makes it an ordinary
      // line that is compiled as a whole.
      size_t typed = 9;
      if (typed < text.size() && text[typed] == ' ') ++typed;
      std::vector<uint8_t> joined(text.begin(), text.begin() + 8);
      joined.push_back(' ');
      joined.insert(joined.end(), listing.begin(), listing.end());
      joined.insert(joined.end(), text.begin() + static_cast<long>(typed), text.end());
      text = joined;
    }
    if (!replace_cell_text(cell, text)) return 0;
  }
  return store_compiled_line(compile_statement(cell), n);
}

// Places a compiled record: n = 0 goes to the immediate area, any other number into the text. An
// error line is stored as well, so that it can be listed and corrected, yet the return is 0. The
// frame test comes before the merges, so a line in use is refused before any name is added.
int store_compiled_line(ValueCell* cell, uint32_t n) {
  const uint32_t handle = g_cur_program;
  if (!area_ready_for_lines(handle)) return 0;
  if (n != 0 && frame_on_line(handle, n)) {
    raise_error(kErrReturn);
    return 0;
  }
  const uint32_t code_length = record_code_length(cell, 4);
  if (code_length == 0) {
    raise_error(kErrChecksum);
    return 0;
  }
  const bool error_line = is_error_code(cell_string(*cell), code_length);
  if (code_length > kMaxCodeLength) {
    // A line that did not even compile reports why; a compiled one that is
    // too long is 19.
    const int32_t e = error_line && code_length > 3 ? static_cast<int8_t>(cell_string(*cell)[3]) : 19;
    raise_error(e == 0 ? kErrZero : e);
    return 0;
  }
  // Each merge strips the last table off the record, so this order is fixed by the record's
  // layout, and after the fourth the cell holds nothing but code. The && chain stops at the first
  // failure, whose error has been raised already.
  if (!merge_line_format_names(cell) || !merge_line_function_names(cell) || !merge_line_labels(cell) ||
      !merge_line_variable_names(cell))
    return 0;

  std::vector<uint8_t> code(cell_string(*cell), cell_string(*cell) + code_length);
  const uint32_t first = first_statement(code.data(), code_length);
  const int letter = error_line ? -1 : one_letter_def(code.data(), code_length);

  if (n == 0) {
    if (!error_line && first < code.size() && code[first] == kStmtDef) {
      raise_error(kErrStatementUsage);
      return 0;
    }
    // An immediate remark does nothing when run, so its text is dropped and a line end put right
    // behind the opcode.
    if (!error_line && first + 1 < code.size() && code[first] == kStmtRem) {
      code[first + 1] = kCodeLineEnd;
      code.resize(first + 2);
    }
  }
  const uint32_t size = stored_line_size(static_cast<uint32_t>(code.size()));
  std::vector<uint8_t> line;
  if (size <= 255) {
    line.push_back(static_cast<uint8_t>(size));
  } else {
    line.push_back(0);
    line.push_back(static_cast<uint8_t>(size >> 8));
    line.push_back(static_cast<uint8_t>(size));
  }
  line.insert(line.end(), code.begin(), code.end());

  if (n == 0) {
    uint8_t* image = current_image();
    const uint32_t record = hdr_u32(image, kHdrRecordOffset);
    const uint32_t space = record - kImmediateAreaOffset;
    // The immediate line has to fit below the record. If it does not, zero bytes are inserted in
    // front of the record, moving record and text up together; frame positions from there on
    // follow by the same distance.
    if (size > space) {
      // A CALLed program stopped at the console keeps its buffer.
      if (handle != kMainProgramHandle && g_in_called_program && g_console_mode) {
        raise_error(kErrMemory);
        return 0;
      }
      const uint32_t diff = size - space;
      if (!splice_image(handle, record, 0, nullptr, diff, true, true)) return 0;
      adjust_fig_frames(handle, 0, static_cast<int32_t>(diff), record);
      image = current_image();
    }
    std::memcpy(image + kImmediateAreaOffset, line.data(), line.size());
    image[kHdrImmediateFlag] = 1;
    set_hdr_u32(image, kHdrStatementToRun, kImmediateAreaOffset);
    return error_line ? 0 : 1;
  }

  // Checked before the old line is taken out, so a refused DEF leaves the program as it was. An
  // entry this line already owns will be freed by the deletion, which is why a full record still
  // accepts a replacement.
  if (letter >= 0) {
    uint8_t* image = current_image();
    const uint32_t count = record_entry_count(image);
    bool here = false;
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* e = record_entry(image, i);
      const uint16_t at_line = load_be16(e + 1);
      if (e[0] == letter && at_line != n) {
        raise_error(kErrFunctionName);
        return 0;
      }
      if (at_line == n) here = true;
    }
    if (!here && count >= kMaxRecordEntries) {
      raise_error(kErrFunctionName);
      return 0;
    }
  }

  // Replacing is deleting plus inserting at the same offset. Later labels and frames therefore
  // move twice: a 40-byte line replaced by one of 50 shifts them by -40 and then by +50.
  const uint32_t at = delete_program_line_offset(static_cast<uint16_t>(n));
  if (!splice_image(handle, at, 0, line.data(), size, false, false)) return 0;
  shift_label_offsets(n, static_cast<int32_t>(size));
  uint8_t* image = current_image();
  // When there was no old line, the deletion returned before clear_function_definition could reset
  // the flag, and left set it would protect a definition in some later deletion.
  image[kHdrFnChangeFlag] = 0;
  if (load_le16(image + kHdrEscapeWhenLine) == n) put_le16(image + kHdrEscapeWhenLine, 0);
  if (g_escape_when_line == n) g_escape_when_line = 0;
  adjust_fig_frames(handle, n, static_cast<int32_t>(size), 0);
  if (s_defined_label != 0) {
    const uint32_t table = hdr_u32(image, kHdrLabelTableOffset);
    // Label numbers count from 1 and the offset is the second word of the entry. It is stored
    // relative to the text start, like the position remembered below.
    put_le32(image + table + kLabelTableEntrySize * (s_defined_label - 1) + 4, at - hdr_u32(image, kHdrTextOffset));
    s_defined_label = 0;
  }
  // Offsets from the text start stay true when the record grows into it.
  const uint32_t stored_at = at - hdr_u32(image, kHdrTextOffset);
  if (letter >= 0 && !error_line) add_record_entry(handle, static_cast<uint8_t>(letter), static_cast<uint16_t>(n));
  image = current_image();
  // Comes after the last splice, since splicing clears the remembered positions.
  remember_line_position(image, static_cast<uint16_t>(n), stored_at);
  return error_line ? 0 : 1;
}
