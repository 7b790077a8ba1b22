// PFP( and PFL(: a compiled statement put into, and listed back out of, a
// program image a string variable holds. The image is a program's name
// areas in the layout a program file carries them; PFP( merges the
// statement's own name tables into it and renumbers the statement's
// references to the image's entries, PFL( gives such code its own tables
// again so that the lister can show it.
#include <cstring>
#include <string>
#include <vector>

#include "engine/enter_lines.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/program_areas.h"
#include "engine/program_image.h"
#include "engine/program_text.h"
#include "engine/value_stack.h"
#include "engine/variables.h"
#include "functions/string_result.h"
#include "functions/system_functions.h"
#include "statements/statement_table.h"

namespace {

constexpr uint32_t kMaxImageBytes = 32714;
constexpr uint32_t kPfpMinimum = 15;  // the shortest CompiledLine: 3 code bytes, 12 table bytes
constexpr uint32_t kPflMinimum = 4;
// A code walk looks this far past an opcode's first byte.
constexpr uint32_t kCodeLookAhead = 16;

struct Failure {
  int32_t number;
};

[[noreturn]] void fail(int32_t number) { throw Failure{number}; }

// The operands: the image variable's reference (with its subscript cells
// below it) on top, the statement's string below them.
struct Operands {
  ValueCell* ref;
  uint32_t subscripts;
  ValueCell* argument;
};

Operands operands_of(ValueCell* top) {
  Operands o{nullptr, 0, top};
  if (top->kind() != kCellVarRef) return o;
  o.ref = top;
  const uint16_t flags = top->ref_flags();
  o.subscripts = (flags & kRefSubscriptMask) >> 7;
  const uint32_t positions = (flags & kRefSubstringMask) >> 5;
  o.argument = top + o.subscripts + positions + 1;
  // Only a whole string or a string element can hold an image.
  if ((flags & kRefString) == 0 || positions != 0 || top->var_number() == 0) o.ref = nullptr;
  return o;
}

std::string cell_text(const ValueCell& cell) {
  return std::string(reinterpret_cast<const char*>(cell_string(cell)), cell.str_length());
}

// The image variable's current value; the stack and the string area are
// left as they were.
std::string read_image(const Operands& o) {
  ValueCell* const top = g_eval_top;
  uint8_t* const strings = g_string_top;
  for (uint32_t i = o.subscripts; i > 0; --i) push_cell(o.ref[i]);
  const uint16_t flags = static_cast<uint16_t>(o.ref->ref_flags() & ~kRefTarget);
  ValueCell* value = fetch_variable_value(push_cell(make_var_ref_cell(flags, o.ref->var_number())));
  std::string bytes = value->is_string() ? cell_text(*value) : std::string();
  g_eval_top = top;
  g_string_top = strings;
  return bytes;
}

// Through LET, as an assignment would store it. The store may move the
// string area (the operands' cells follow), so its top is not put back.
void store_image(const Operands& o, const std::vector<uint8_t>& bytes) {
  ValueCell* const top = g_eval_top;
  for (uint32_t i = o.subscripts; i > 0; --i) push_cell(o.ref[i]);
  push_cell(make_var_ref_cell(o.ref->ref_flags(), o.ref->var_number()));
  if (string_area_free() < bytes.size()) fail(kErrMemory);
  ValueCell* value = push_string(bytes.data(), static_cast<uint32_t>(bytes.size()));
  const uint8_t saved_code = g_stmt_code;
  g_stmt_code = kStmtLet;
  stmt_let(value);
  g_stmt_code = saved_code;
  g_eval_top = top;
}

bool valid_first_code(const std::string& code) {
  const uint8_t b = static_cast<uint8_t>(code[2]);
  return b < 0x80 || b == kCodeExtendedStmt || b == kCodeErrorLine || (b >= 0xA0 && b <= 0xAF);
}

bool is_error_record(const std::string& code) { return static_cast<uint8_t>(code[2]) == kCodeErrorLine; }

// The code of a statement (its 16-bit line number, the code and 0xF2, or
// an error record).
void check_code(const std::string& code) {
  if (code.size() < 3 || !valid_first_code(code)) fail(kErrChecksum);
  if (!is_error_record(code) && static_cast<uint8_t>(code.back()) != kCodeLineEnd) fail(kErrChecksum);
}

// A CompiledLine taken apart, walked from its end: the four tables, then
// the code. 30 for any other shape.
struct CompiledParts {
  std::string code;
  std::vector<std::string> tables[4];
};

CompiledParts split_compiled(const std::string& s) {
  if (s.size() < kPfpMinimum) fail(kErrChecksum);
  CompiledParts parts;
  const uint8_t* d = reinterpret_cast<const uint8_t*>(s.data());
  uint32_t end = static_cast<uint32_t>(s.size());
  for (int t = kRefFormats; t >= kRefVariables; --t) {
    if (end < 3) fail(kErrChecksum);
    const uint32_t n = load_be16(d + end - 2);
    if (n == 0 || n + 2 > end) fail(kErrChecksum);
    const uint32_t start = end - 2 - n;
    uint32_t at = start;
    while (d[at] != 0) {
      if (at + 1 + d[at] >= end - 2) fail(kErrChecksum);
      parts.tables[t].emplace_back(reinterpret_cast<const char*>(d + at + 1), d[at]);
      at += 1 + d[at];
    }
    if (at + 1 != end - 2) fail(kErrChecksum);
    end = start;
  }
  if (end < 2 || load_be16(d + end - 2) + 2u != end) fail(kErrChecksum);
  parts.code.assign(s, 0, end - 2);
  check_code(parts.code);
  return parts;
}

ProgramNameAreas image_areas(const std::string& image) {
  ProgramNameAreas areas;
  if (image.empty() ||
      !read_file_name_areas(reinterpret_cast<const uint8_t*>(image.data()), static_cast<uint32_t>(image.size()), &areas))
    fail(kErrChecksum);
  return areas;
}

int32_t find_exact(const std::vector<std::string>& names, const std::string& name) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<int32_t>(i);
  return -1;
}

// The statement's names of one table found in, or added to, the image's
// section; the map gives each local number its image number.
std::vector<uint16_t> merge_names(const std::vector<std::string>& names, RefKind kind, ProgramNameAreas& a) {
  std::vector<uint16_t> map;
  for (const std::string& name : names) {
    std::vector<std::string>* section = kind == kRefVariables ? &a.variables
                                        : kind == kRefLabels  ? &a.labels
                                        : kind == kRefFunctions ? &a.functions
                                                                : &a.formats;
    int32_t at = find_exact(*section, name);
    if (at < 0) {
      if (kind == kRefVariables && a.variables.size() >= kMaxProgramVariables) fail(kErrTableOverflow);
      section->push_back(name);
      switch (kind) {
        case kRefVariables: a.bindings.push_back(0); break;
        case kRefLabels:
          a.has_labels = true;
          a.label_reserved.push_back({0, 0, 0xFF, 0xFF});
          a.label_lines.push_back(0);
          a.label_offsets.push_back(0);
          break;
        case kRefFunctions:
          a.has_functions = true;
          a.function_reserved.push_back({0xFF, 0xFF});
          a.function_lines.push_back(0);
          break;
        case kRefFormats:
          a.has_formats = true;
          if (!is_data_name(name)) a.format_table.push_back(0);
          break;
      }
      at = static_cast<int32_t>(section->size() - 1);
    }
    map.push_back(static_cast<uint16_t>(at + 1));
  }
  return map;
}

struct Renumbering {
  RefKind kind;
  const std::vector<uint16_t>* map;
  const ProgramNameAreas* areas;
  bool bad = false;
};

// The 1-based place of the format among the format names (not data names)
// of the image's section.
uint8_t format_ordinal(const ProgramNameAreas& a, uint16_t number) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < number && i < a.formats.size(); ++i)
    if (!is_data_name(a.formats[i])) ++n;
  return static_cast<uint8_t>(n);
}

void renumber_to_image(uint8_t* op, uint8_t* field, void* context) {
  Renumbering& r = *static_cast<Renumbering*>(context);
  const uint16_t mask = r.kind == kRefVariables ? kVarRefNumberMask : 0xFFFF;
  const uint16_t x = load_be16(field);
  const uint16_t local = static_cast<uint16_t>(x & mask);
  if (local == 0 && r.kind == kRefFormats) return;  // a format reference without a number
  if (local == 0 || local > r.map->size()) {
    r.bad = true;
    return;
  }
  const uint16_t number = (*r.map)[local - 1u];
  put_be16(field, static_cast<uint16_t>((x & ~mask) | (number & mask)));
  if (r.kind == kRefFormats && field == op + 2) op[1] = format_ordinal(*r.areas, number);
}

std::string put_into_image(const std::string& compiled, ProgramNameAreas& image, bool* changed) {
  CompiledParts parts = split_compiled(compiled);
  if (is_error_record(parts.code)) return parts.code;
  const uint32_t length = static_cast<uint32_t>(parts.code.size());
  std::vector<uint8_t> code(parts.code.begin(), parts.code.end());
  code.resize(length + kCodeLookAhead, 0);
  const std::vector<uint8_t> before = file_name_areas_bytes(image);
  for (RefKind kind : {kRefFormats, kRefFunctions, kRefLabels, kRefVariables}) {
    const std::vector<uint16_t> map = merge_names(parts.tables[kind], kind, image);
    Renumbering r{kind, &map, &image};
    visit_name_references(code.data(), length, kind, renumber_to_image, &r);
    if (r.bad) fail(kErrChecksum);
  }
  *changed = file_name_areas_bytes(image) != before;
  return std::string(code.begin(), code.begin() + length);
}

// The result string in place of the deepest operand.
ValueCell* leave_bytes(ValueCell* cell, const std::string& bytes) {
  uint8_t* at = cell->is_string() ? cell_string(*cell) : g_string_top;
  if (at < g_string_floor || at > g_string_top) at = g_string_top;
  if (static_cast<uint64_t>(g_string_end - at) < bytes.size()) {
    raise_error(kErrMemory);
    return leave_string(cell, at, 0);
  }
  std::memmove(at, bytes.data(), bytes.size());
  return leave_string(cell, at, static_cast<uint32_t>(bytes.size()));
}

ValueCell* image_function(ValueCell* top, bool put) {
  const Operands o = operands_of(top);
  std::string result;
  try {
    if (g_channel_number != 0) fail(kErrSyntax);  // not inside an I/O statement
    if (o.ref == nullptr || !o.argument->is_string()) fail(kErrChecksum);
    const std::string argument = cell_text(*o.argument);
    const std::string image = read_image(o);
    if (put) {
      // The statement is checked before the image.
      if (argument.size() >= kPfpMinimum && is_error_record(argument)) {
        result = split_compiled(argument).code;
      } else {
        split_compiled(argument);
        ProgramNameAreas areas = image_areas(image);
        bool changed = false;
        result = put_into_image(argument, areas, &changed);
        if (changed) {
          const std::vector<uint8_t> bytes = file_name_areas_bytes(areas);
          if (bytes.size() > kMaxImageBytes) fail(kErrStringSize);
          store_image(o, bytes);
        }
      }
    } else {
      if (argument.size() < kPflMinimum) fail(kErrChecksum);
      check_code(argument);
      const ProgramNameAreas areas = image_areas(image);
      ValueCell* const saved_top = g_eval_top;
      uint8_t* const saved_strings = g_string_top;
      ValueCell* listed = push_line_name_list(reinterpret_cast<const uint8_t*>(argument.data()),
                                              static_cast<uint32_t>(argument.size()), areas);
      result = cell_text(*listed);
      g_eval_top = saved_top;
      g_string_top = saved_strings;
    }
  } catch (const Failure& f) {
    raise_error(f.number);
    return leave_bytes(o.argument, std::string());
  }
  g_eval_top = o.argument;
  return leave_bytes(o.argument, result);
}

}  // namespace

ValueCell* fn_pfp(ValueCell* top) { return image_function(top, true); }

ValueCell* fn_pfl(ValueCell* top) { return image_function(top, false); }
