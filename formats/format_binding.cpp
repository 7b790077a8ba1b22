// Binding the format and data-name references of a program: its FORMAT
// statements include their formats, every format name gets its number in
// the program's cache, every data name its field number, length,
// precision, type and offset, and what cannot be bound goes to the error
// list ERRBUF shows (and the console report).
//
// The error list: entries of a big-endian line number, a big-endian error
// number, a name length and the name (FORMAT, or FORMAT.FIELD), ended by
// two zero bytes, or by 0xFF 0xFF when entries were dropped because the
// list would have reached 1999 bytes.
#include <cstring>
#include <string>
#include <vector>

#include "engine/big_endian.h"
#include "engine/console_output.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/program_image.h"
#include "formats/dictionary_file.h"
#include "formats/format_load.h"
#include "formats/format_services.h"
#include "formats/format_table.h"
#include "formats/stmt_format.h"
#include "functions/system_functions.h"

// Walks the stored code of a program image twice. The first pass includes the formats named by
// FORMAT statements and keeps their numbers in the program's format cache; the second uses those
// numbers to write field data into the data-name references in place. Names that cannot be bound
// are collected as entries, written to g_errbuf at the end and read back from there by the console
// report, so binding has to run before reporting. An image pointer set here beforehand takes the
// place of the current image.
uint8_t* g_binding_image = nullptr;

namespace {

constexpr uint32_t kErrorListLimit = 1999;

struct Entry {
  uint16_t line;
  uint16_t error;
  std::string name;
};

struct Binding {
  std::vector<Entry> entries;
  bool overflow = false;
  // Starts at 2 because the end mark takes two bytes even in an empty list.
  uint32_t size = 2;
  void add(uint16_t line, int32_t error, const std::string& name) {
    const uint32_t n = 5 + static_cast<uint32_t>(name.size() > 255 ? 255 : name.size());
    // A 9-character name needs 14 bytes, so it still fits at size 1984 (1998 in all) but is
    // dropped at 1985. A shorter name may be added after a drop, so the list can have gaps.
    if (size + n >= kErrorListLimit) {
      overflow = true;
      return;
    }
    size += n;
    entries.push_back({line, static_cast<uint16_t>(error), name.substr(0, 255)});
  }
};

// Calls f(line number, code, code length) for every line of the image.
template <typename F>
void for_each_line(uint8_t* image, F f) {
  const uint32_t used = hdr_u32(image, kHdrUsedSize);
  uint32_t at = hdr_u32(image, kHdrTextOffset);
  while (at + 3 <= used) {
    uint8_t* line = image + at;
    const uint32_t length = stored_line_length(line);
    const uint32_t head = stored_line_header(line);
    // A damaged length ends the walk. The minimum of head + 2 also makes every step move forward,
    // so a zero length cannot loop forever.
    if (length < head + 2 || at + length > used) return;
    const uint16_t number = stored_line_number(line);
    if (number == kLastLineNumber) return;
    f(number, line + head, length - head);
    at += length;
  }
}

// Calls f(position, at statement start) for every code in a line.
template <typename F>
void for_each_code(uint8_t* code, uint32_t length, F f) {
  uint32_t p = 2;
  bool at_start = true;
  while (p < length) {
    uint8_t* op = code + p;
    const uint32_t n = opcode_length(op, at_start);
    // Without a valid length the next code cannot be located, so the rest of the line goes
    // unvisited.
    if (n == 0 || p + n > length) return;
    f(op, at_start, n);
    const uint8_t b = op[0];
    // A skip, byte or 32-bit constant at a statement start leaves the following code at the start
    // too; elsewhere the same codes are plain operands.
    const bool skip_constant = at_start && (b == kCodeSkip || b == kCodeByte || b == kCodeInt32);
    at_start = b == kCodeStmtSep || skip_constant;
    p += n;
  }
}

// Drops the first character whatever it is: "%CUST" gives "CUST". A single character is kept.
std::string bare(const std::string& name) { return name.size() > 1 ? name.substr(1) : name; }

void name8_from(const std::string& with_sigil, uint8_t* out) {
  std::memset(out, ' ', kFormatNameBytes);
  const std::string b = bare(with_sigil);
  std::memcpy(out, b.data(), b.size() < kFormatNameBytes ? b.size() : kFormatNameBytes);
}

void set_view_of(const std::string& name) {
  g_view_percent = !name.empty() && name[0] == '%' ? 1 : 0;
  g_view_ampersand = 0;
}

// Pass 1: the format of a FORMAT statement's operand at `ref`.
void bind_format_statement(Binding& b, uint16_t line, const uint8_t* ref, bool* stop) {
  std::string name;
  const uint32_t name_index = load_be16(ref + 2);
  if (!program_format_name(name_index, &name) || name.size() < 2) throw_error(kErrChecksum);
  uint8_t* cache = program_format_cache(program_cache_index(name_index));
  if (cache == nullptr) throw_error(kErrChecksum);
  // Nonzero means an earlier FORMAT statement already included this format. A failed one leaves 0,
  // so a later statement naming it tries again.
  if (*cache != 0) return;
  set_view_of(name);
  uint8_t name8[kFormatNameBytes];
  name8_from(name, name8);
  std::vector<uint8_t> main;
  const int32_t err = dictionary_lookup('F', name8, &main);
  if (err != 0) {
    // A missing record is reported as an undefined format, other lookup errors under their own
    // number. An undefined dictionary also ends the first pass.
    const int32_t entry = err == kDictMissingRecord ? kErrUndefinedFormat : err;
    b.add(line, entry, bare(name));
    if (entry == kErrUndefinedDictionary) *stop = true;
    return;
  }
  try {
    FormatRecord* f = include_format(name8, find_format_by_name(name8, false) != nullptr, kInitBlank);
    *cache = f->number;
  } catch (const BasicError& e) {
    // Caught here so that one bad format does not end the binding of the others.
    b.add(line, e.number == kErrUndefinedDictionary ? kErrUndefinedDictionary : kErrFormatCorrupt, bare(name));
  }
  g_view_percent = g_view_ampersand = 0;
}

// Pass 2: a data name's field bytes.
void bind_data_name(Binding& b, uint16_t line, uint8_t* ref) {
  std::string name, field;
  const uint32_t name_index = load_be16(ref + 2);
  if (!program_format_name(name_index, &name) || !program_format_name(load_be16(ref + 6), &field))
    throw_error(kErrChecksum);
  uint8_t* cache = program_format_cache(program_cache_index(name_index));
  if (cache == nullptr) throw_error(kErrChecksum);
  // Clears what an earlier binding left, so an unresolved reference carries no stale field data.
  // The name indexes at 2-3 and 6-7 stay, which lets the program be bound again.
  ref[4] = ref[5] = 0;
  std::memset(ref + 8, 0, 4);
  FormatRecord* f = format_by_number(*cache);
  // No entry is added here; a format that failed to load was already listed at its FORMAT
  // statement.
  if (f == nullptr) return;
  const int n = find_format_field(f, reinterpret_cast<const uint8_t*>(field.data()), static_cast<uint32_t>(field.size()));
  const std::string full = bare(name) + field;
  if (n == 0) {
    b.add(line, kErrUndefinedDataName, full);
    return;
  }
  const uint8_t* d = format_field(f, static_cast<uint32_t>(n));
  // The mask ignores the low bit, so 0xAC and 0xAD both count as subscripted. The subscript must
  // agree with the field: each mismatch has its own error.
  const bool subscripted = (ref[0] & 0xFE) == 0xAC;
  if (subscripted && !field_occurs(d)) {
    b.add(line, kErrNoOccurrences, full);
    return;
  }
  if (!subscripted && field_occurs(d)) {
    b.add(line, kErrInvalidOccurrence, full);
    return;
  }
  put_bound_field(ref, f, static_cast<uint32_t>(n), 0);
}

void store_error_list(const Binding& b) {
  uint8_t* r = g_errbuf;
  uint32_t at = 0;
  for (const Entry& e : b.entries) {
    // Leaves room for the end mark as well as the entry.
    if (at + 5 + e.name.size() + 2 > kErrbufBytes) break;
    put_be16(r + at, e.line);
    put_be16(r + at + 2, e.error);
    r[at + 4] = static_cast<uint8_t>(e.name.size());
    std::memcpy(r + at + 5, e.name.data(), e.name.size());
    at += 5 + static_cast<uint32_t>(e.name.size());
  }
  r[at] = r[at + 1] = b.overflow ? 0xFF : 0;
  // The length includes the end mark: one entry named "ABC" gives 8 + 2 = 10, an empty list 2.
  g_errbuf_len = at + 2;
}

}  // namespace

// Returns 1 when anything was listed or dropped, otherwise 0. Without an image it returns 0 and
// leaves the error list untouched.
int bind_data_name_refs() {
  uint8_t* image = g_binding_image != nullptr ? g_binding_image : current_image();
  if (image == nullptr) return 0;
  struct ImageScope {
    uint8_t* saved = g_binding_image;
    explicit ImageScope(uint8_t* i) { g_binding_image = i; }
    // Runs on a thrown error too, so neither the image pointer nor the view flags outlast the
    // call.
    ~ImageScope() {
      g_binding_image = saved;
      g_view_percent = g_view_ampersand = 0;
    }
  } scope(image);
  // Must precede the first pass, which skips formats whose cache byte is set.
  clear_program_format_cache();
  Binding b;
  bool stop = false;
  // This pass covers the whole image first, so a data name may stand on an earlier line than its
  // FORMAT statement.
  for_each_line(image, [&](uint16_t line, uint8_t* code, uint32_t length) {
    bool in_format = false;
    for_each_code(code, length, [&](uint8_t* op, bool at_start, uint32_t) {
      if (stop) return;
      if (at_start) in_format = op[0] == kCodeExtendedStmt && op[1] == kStmtFormat;
      if (in_format && (op[0] & 0xFE) == kCodeFormatRef) {
        bind_format_statement(b, line, op, &stop);
        // Only the first format reference of a FORMAT statement is bound.
        in_format = false;
      }
    });
  });
  for_each_line(image, [&](uint16_t line, uint8_t* code, uint32_t length) {
    for_each_code(code, length, [&](uint8_t* op, bool, uint32_t) {
      if (op[0] >= kCodeDataNameRef && op[0] < kCodeFormatVarRef) bind_data_name(b, line, op);
    });
  });
  store_error_list(b);
  return b.entries.empty() && !b.overflow ? 0 : 1;
}

void report_data_name_refs() {
  if (g_errbuf_len <= 2) return;
  console_write_text("\033LFInvalid format/data name references:\033LF");
  uint32_t at = 0, count = 0;
  // No 16-bit line number equals -1, so the first entry always prints its heading.
  int32_t last_line = -1;
  while (at + 2 <= g_errbuf_len) {
    if (g_errbuf[at] == 0 && g_errbuf[at + 1] == 0) break;
    if (g_errbuf[at] == 0xFF && g_errbuf[at + 1] == 0xFF) {
      console_write_text("\033LF  *** Error buffer capacity exceeded ***\033LF");
      break;
    }
    if (at + 5 > g_errbuf_len) break;
    const uint16_t line = load_be16(g_errbuf + at);
    const uint16_t error = load_be16(g_errbuf + at + 2);
    const uint32_t n = g_errbuf[at + 4];
    // Only neighbouring entries share a heading. First-pass entries come before all second-pass
    // ones, so a line may be headed twice.
    if (line != last_line) {
      char number[8];
      std::snprintf(number, sizeof number, "%05u", line);
      console_write_text((std::string("\033LF    Statement number ") + number + "\033LF").c_str());
      last_line = line;
    }
    console_write_text(("        Error condition " + std::to_string(error) + " detected for " +
                        std::string(reinterpret_cast<const char*>(g_errbuf + at + 5), n) + "\033LF")
                           .c_str());
    ++count;
    at += 5 + n;
  }
  // Counts the entries printed, not those dropped for lack of space.
  console_write_text(("\033LFTotal number of errors detected:   " + std::to_string(count) + "\033LF").c_str());
}
