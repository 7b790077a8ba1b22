/*
 * Turns program files, held as byte vectors, into program images in memory and back. Loading
 * starts in check_program_file, which validates the bytes, undoes the protection in place and
 * fills a CheckedProgram; install_program_file then copies the text into an image and rebuilds the
 * name areas behind it. Files in the older format are listed to text by relist_program_lines and
 * entered again line by line. Saving begins with build_program_file, which copies the text out,
 * drops unreferenced names and appends the name sections; protect_program_file can then encipher
 * part of that body. References hold 1-based numbers into the name tables, so dropping a name
 * means rewriting the lines too.
 */
#include "statements/program_file.h"

#include <sys/random.h>

#include <cstring>
#include <string>

#include "engine/big_endian.h"
#include "engine/console_output.h"
#include "engine/enter_lines.h"
#include "engine/program_text.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/program_image.h"
#include "engine/variable_names.h"
#include "functions/program_cipher.h"
#include "platform/ini_file.h"
#include "startup/install_paths.h"

uint8_t g_program_protection[kProtectionBytes] = {};

namespace {

// opcode_length looks at most this far past an opcode's first byte; the
// checked bytes carry that much zero padding so that no look leaves them.
constexpr uint32_t kLookAhead = 16;
// Behind each label name lie its 16-bit line number and 16-bit text offset, as label_section_bytes
// writes them. The loader takes only the line number.
constexpr uint32_t kLabelReserve = 4;
// Line number, 0xF3, error number, 16-bit position and at least one
// character of text: what the lister needs to show an error line.
constexpr uint32_t kErrorLineMinimum = 7;
// A function name is followed by its 16-bit line number alone.
constexpr uint32_t kFunctionReserve = 2;
constexpr char kDefaultProgramKey[] = "KMX87PGM";

// Upper bounds for the 1-based name numbers in the lines: with 5 labels, 5 is the last valid label
// number. The formats count includes the data names, which share that table.
struct NameCounts {
  uint32_t variables, labels, functions, formats;
};

// A code in these ranges makes check_line_code refuse the line, and with it the whole file.
bool old_reference(uint8_t b) { return (b >= 0xC0 && b <= 0xC7) || (b >= 0xD0 && b <= 0xDF); }
bool variable_reference(uint8_t b) { return b >= 0xC8 && b <= 0xCF; }
// A 13-bit number: the low five bits of the second byte above the whole third byte. The bytes C8
// 21 05 give 0x105, variable 261; the upper three bits of 0x21 play no part.
uint32_t variable_number(const uint8_t* ref) { return (uint32_t{ref[1]} & 0x1Fu) << 8 | ref[2]; }

// One line's code (number, code, 0xF2): every code, skip and constant stays
// inside it, every name number lies within its table, and every skip and
// condition jump lands on a code of the line (the run follows them without
// a look at where they lead).
bool check_line_code(const uint8_t* code, uint32_t length, const NameCounts& c) {
  // A line that did not compile is kept as typed: behind 0xF3, its error
  // number and position comes text, not code, and no 0xF2 ends it.
  if (length >= kErrorLineMinimum && code[2] == kCodeErrorLine) return true;
  // The shortest line is three bytes: the 16-bit number and the end code. The walk therefore
  // starts at offset 2.
  if (length < 3 || code[length - 1] != kCodeLineEnd) return false;
  uint32_t p = 2;
  bool at_start = true;
  // Jumps may lead forward to codes not walked yet, so targets are only collected here and
  // compared with the code starts once the line has been walked.
  std::vector<bool> starts(length + 1, false);
  std::vector<uint64_t> targets;
  while (p < length) {
    starts[p] = true;
    const uint8_t* op = code + p;
    // A label definition is a fixed six bytes and is stepped over without opcode_length. The
    // continue leaves at_start true, so the code behind it is still read as the start of a
    // statement.
    if (at_start && op[0] == kCodeExtendedStmt && op[1] == kStmtLabel && p + 6 <= length) {
      if (op[3] == kCodeLabelRef) {
        const uint32_t n = load_be16(op + 4);
        if (n == 0 || n > c.labels) return false;
      }
      p += 6;
      continue;
    }
    const uint32_t n = opcode_length(op, at_start);
    // The line end, or text to it (REM, TABLE): no code lies behind.
    if (n == 0) break;
    // A code must end before the closing 0xF2. In a line of length 10 a code at offset 7 may take
    // 2 bytes; with 3 it would swallow the end code at offset 9.
    if (static_cast<uint64_t>(p) + n > length - 1) return false;
    const uint8_t b = op[0];
    // A comparison followed by a jump word: the jump leaves from behind it.
    if (b >= 0x53 && b <= 0x59 && n == 3) targets.push_back(uint64_t{p} + 3 + (load_be16(op + 1) & kJumpDistanceMask));
    // These two conditions have a two-byte opcode, so the jump word sits at offset 2 and the
    // distance counts from p + 4. At p = 6 a distance of 5 leads to offset 15.
    if (b == kCodeExtendedExpr && (op[1] == kXLike || op[1] == kXTruth) && n == 4)
      targets.push_back(uint64_t{p} + 4 + (load_be16(op + 2) & kJumpDistanceMask));
    if (old_reference(b)) return false;
    if (variable_reference(b)) {
      const uint32_t v = variable_number(op);
      if (v == 0 || v > c.variables) return false;
    }
    // These codes are prefixes: the variable reference starts one byte further on and must be a
    // valid one.
    if (b == 0xAE || b == 0xAF) {
      if (!variable_reference(op[1])) return false;
      const uint32_t v = variable_number(op + 1);
      if (v == 0 || v > c.variables) return false;
    }
    if (b == kCodeLabelRef) {
      const uint32_t v = load_be16(op + 1);
      if (v == 0 || v > c.labels) return false;
    }
    if (b == kCodeExtendedExpr && op[1] == kXUserFnByName) {
      const uint32_t v = load_be16(op + 2);
      if (v == 0 || v > c.functions) return false;
    }
    // Unlike the other kinds, format number 0 is accepted here. The codes 0xAA to 0xAD carry a
    // second number at offset 6, held to the same bound.
    if (b >= 0xA8 && b <= 0xAD && load_be16(op + 2) > c.formats) return false;
    if (b >= 0xAA && b <= 0xAD && load_be16(op + 6) > c.formats) return false;
    // The distance is a byte constant or the low 16 bits of a 32-bit one, counted from behind the
    // constant. A skip at p = 2 with byte value 4 leads to 2 + 3 + 4 = 9. Any other operand is
    // refused.
    if (b == kCodeSkip) {
      uint64_t target;
      if (op[1] == kCodeByte)
        target = uint64_t{p} + 3 + op[2];
      else if (op[1] == kCodeInt32)
        target = uint64_t{p} + 6 + (load_be32(op + 2) & 0xFFFFu);
      else
        return false;
      if (target >= length) return false;
      targets.push_back(target);
    }
    // A skip at the start of a statement, and the constant behind it, do not end that start: the
    // code that follows must still be measured as a statement. The walk in build_program_file
    // keeps the same rule.
    const bool skip_constant = at_start && (b == kCodeSkip || b == kCodeByte || b == kCodeInt32);
    at_start = b == kCodeStmtSep || skip_constant;
    p += n;
  }
  // Only offsets the walk reached count as code starts. A jump into the middle of a code, or into
  // the text behind a REM, therefore fails the line.
  for (const uint64_t t : targets)
    if (t >= length || !starts[t]) return false;
  return true;
}

// Entries {length >= 1, name, reserve bytes} from `at`, ended by a zero
// byte that must be the area's last byte.
bool read_area_entries(const uint8_t* d, uint32_t at, uint32_t end, uint32_t reserve, std::vector<std::string>* names,
                       std::vector<uint32_t>* values) {
  // An area without entries is a single zero byte. Running up to the end without meeting a zero
  // byte is an error, even when the last entry fits exactly.
  while (at < end) {
    const uint32_t n = d[at];
    if (n == 0) return at + 1 == end;
    // The sum is made in 64 bits so that it cannot wrap. A three-letter name with a reserve of 4
    // takes 1 + 3 + 4 = 8 bytes.
    if (uint64_t{at} + 1 + n + reserve > end) return false;
    names->emplace_back(reinterpret_cast<const char*>(d + at + 1), n);
    // Of the reserve only the first 16 bits are handed on, which for labels and functions is the
    // line number.
    if (values != nullptr) values->push_back(reserve >= 2 ? load_be16(d + at + 1 + n) : 0);
    at += 1 + n + reserve;
  }
  return false;
}

// Covers bytes 1 to 12 of the protection block: the eight key bytes, the stretch's offset and its
// length. The mark in byte 0 and the sum in bytes 13 and 14 stay readable. The same call serves
// both ways: protect_program_file applies it last, check_program_file undoes it first.
void scramble_block(uint8_t* block) {
  uint8_t key[8];
  installation_key_block(key);
  derive_cipher_block(key, key);
  apply_cipher_pad(key, block + 1, 12, 0);
}

// Sums the plain bytes of the stretch and the eight key bytes, modulo 65536. It must be taken
// before the pad goes on and after it comes off, or the two sums differ.
uint16_t stretch_sum(const uint8_t* stretch, uint32_t length, const uint8_t* check) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < length; ++i) sum += stretch[i];
  for (uint32_t i = 0; i < 8; ++i) sum += check[i];
  return static_cast<uint16_t>(sum);
}

}  // namespace

// The setting is read on the first call and kept for the life of the process, so a later change to
// the ini file has no effect until a restart. Shorter text is filled up with zero bytes, longer
// text cut to eight.
void installation_key_block(uint8_t* out) {
  static uint8_t key[8];
  static bool read = false;
  if (!read) {
    const std::string text = ini_read_string(g_product_ini_path, "KMX", "program_key", kDefaultProgramKey);
    std::memset(key, 0, sizeof key);
    std::memcpy(key, text.data(), text.size() < 8 ? text.size() : 8);
    read = true;
  }
  std::memcpy(out, key, 8);
}

// Eight zero bytes in the option count as no password given, and random bytes then take their
// place. Without a password two calls therefore give different blocks, so a caller needing the
// same key twice must keep the first result.
void password_key_block(uint8_t* out) {
  std::memcpy(out, g_opt_pwd, 8);
  bool empty = true;
  for (uint32_t i = 0; i < 8; ++i) empty = empty && out[i] == 0;
  if (!empty) return;
  uint32_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted. The loop goes on behind what
  // it has and tries a failed call again.
  while (got < 8) {
    const ssize_t n = getrandom(out + got, 8 - got, 0);
    if (n > 0) got += static_cast<uint32_t>(n);
  }
}

// Such a file begins directly with the program record, so its first byte is the high byte of the
// record's length and carries neither mark. An empty file does not count as one.
bool is_old_format_program(const std::vector<uint8_t>& bytes) {
  return !bytes.empty() && (bytes[0] & (kExtendedMark | kProtectedMark)) == 0;
}

// Converts by way of source text: each line is listed, and the text is then entered as if typed at
// the console. The program in memory is cleared only after the last line was found and every line
// could be listed; an error before that leaves it as it was.
int32_t relist_program_lines(const std::vector<uint8_t>& bytes) {
  // Layout: the program record (24-bit length of the program from the
  // record on, 8-character name, n), n 3-byte entries, then the lines
  // {length, number, code .. 0xF2} (or {0, 16-bit length, number, ...}),
  // the last one line 65535.
  const uint64_t size = bytes.size();
  if (size < kRecordFixedSize + 3) return kErrProgramFormat;
  const uint64_t length = load_be24(bytes.data());
  const uint64_t text = kRecordFixedSize + uint64_t{kRecordEntrySize} * bytes[kRecordCountField];
  if (length > size || text + 3 > length) return kErrProgramFormat;
  // The lines as text first: nothing is changed when one of them is bad.
  std::vector<std::string> lines;
  bool ended = false;
  for (uint64_t at = text; at + 3 <= length;) {
    const uint8_t* line = bytes.data() + at;
    const uint32_t line_length = stored_line_length(line);
    const uint32_t header = stored_line_header(line);
    // A line needs its length header, the two-byte number and at least one code byte.
    if (line_length < header + 3 || at + line_length > length) return kErrProgramFormat;
    const uint16_t number = static_cast<uint16_t>(stored_line_number(line));
    if (number == kLastLineNumber) {
      ended = true;
      break;
    }
    const std::vector<uint8_t> code(line + header, line + line_length);
    if (number == 0 || code.back() != kCodeLineEnd) return kErrProgramFormat;
    try {
      uint8_t digits[5];
      format_five_digits(number, digits);
      lines.push_back(std::string(reinterpret_cast<const char*>(digits), 5) + " " +
                      list_program_code(code, kMainProgramHandle, false));
    } catch (const BasicError&) {
      return kErrProgramFormat;  // code the lister cannot read
    }
    at += line_length;
  }
  if (!ended) return kErrProgramFormat;
  clear_program_text();
  for (const std::string& l : lines) enter_console_line(l);
  return 0;
}

// Works on the caller's bytes: a protected stretch is deciphered in place while its block stays as
// stored, so the same vector cannot be checked again. A null key skips the password comparison. On
// an error `out` may be partly filled and must not be used.
int32_t check_program_file(std::vector<uint8_t>& bytes, const uint8_t* key, bool from_string, CheckedProgram* out) {
  *out = CheckedProgram{};
  const uint64_t size = bytes.size();
  // The padding can move the vector's storage, so `d` is taken only afterwards. Error returns go
  // through `fail`, which restores the size; the successful end does so itself.
  bytes.resize(bytes.size() + kLookAhead, 0);
  uint8_t* d = bytes.data();
  auto fail = [&](int32_t e) {
    bytes.resize(size);
    return e;
  };
  // Only the extended format carries names; the older one is not read.
  if (size < kSaveHeaderBytes + kRecordFixedSize || d[0] != kExtendedMark) return fail(kErrProgramFormat);
  const uint32_t var_count = load_be16(d + 2);
  const uint64_t names_offset = load_be32(d + 4);
  const uint8_t flags = d[8];
  const uint32_t var_length = load_be16(d + 10);
  // Each variable entry takes at least a length byte and one character, hence the lower bound:
  // three variables need 6 bytes or more. An area length of 0 is wrong even without variables, as
  // the closing zero byte counts.
  if (var_count > kMaxProgramVariables || names_offset < kRecordFixedSize || names_offset > kProgramTextLimit ||
      var_length < 2 * var_count || var_length > kNameAreaLimit || var_length == 0)
    return fail(kErrProgramFormat);
  uint64_t record = kSaveHeaderBytes;
  // A protection block, if there is one, lies between the header and the record and moves the
  // record back by its size. It is unscrambled in the copy only.
  if (d[record] == kProtectedMark) {
    if (from_string) return fail(kErrProgramFormat);
    if (size < record + kProtectionBytes + kRecordFixedSize) return fail(kErrProgramFormat);
    out->is_protected = true;
    std::memcpy(out->protection, d + record, kProtectionBytes);
    scramble_block(out->protection);
    record += kProtectionBytes;
  }
  // The derived form of the key is compared with the eight key bytes of the block. Giving a key
  // for a file that is not protected is an error as well.
  if (key != nullptr) {
    if (!out->is_protected) return fail(kErrEncryption);
    uint8_t check[8];
    derive_cipher_block(key, check);
    if (std::memcmp(check, out->protection + 1, 8) != 0) return fail(kErrEncryption);
  }
  // The record's length and the names offset both count from the record, not from the start of the
  // file. Bytes behind `end` are tolerated and ignored.
  const uint64_t program_length = load_be24(d + record);
  const uint64_t end = record + program_length;
  const uint32_t entries = d[record + kRecordCountField];
  const uint64_t text = record + kRecordFixedSize + kRecordEntrySize * entries;
  const uint64_t names = record + names_offset;
  if (end > size || program_length > kProgramTextLimit || names + var_length > end || text + 8 > names)
    return fail(kErrProgramFormat);
  out->record = static_cast<uint32_t>(record);
  out->names = static_cast<uint32_t>(names);
  out->end = static_cast<uint32_t>(end);
  out->entries = entries;

  // The stretch must lie wholly between the first line and the name areas. The sum over the
  // deciphered bytes then shows whether the result is intact, before any line is looked at.
  if (out->is_protected) {
    const uint64_t at = record + load_be16(out->protection + 9);
    const uint32_t length = load_be16(out->protection + 11);
    if (at < text || at + length > names || length > kMaxProtectedStretch) return fail(kErrProgramFormat);
    apply_cipher_pad(out->protection + 1, d + at, length, 0);
    if (stretch_sum(d + at, length, out->protection + 1) != load_be16(out->protection + 13))
      return fail(kErrProgramFormat);
  }

  // The name areas first: the lines are checked against their counts.
  ProgramNameAreas& a = out->areas;
  if (!read_area_entries(d, static_cast<uint32_t>(names), static_cast<uint32_t>(names + var_length), 0,
                         &a.variables, nullptr) ||
      a.variables.size() != var_count)
    return fail(kErrProgramFormat);
  a.bindings.assign(var_count, 0);
  uint64_t at = names + var_length;
  std::vector<uint32_t> label_values, function_values;
  // The optional sections follow the variables in this fixed order, each announced by its flag
  // bit: flags 0xA0 mean labels and then formats. The format section's head is one byte longer,
  // for its count of format names.
  struct Section {
    uint8_t flag, tag;
    uint32_t head, reserve;
    bool* present;
    std::vector<std::string>* names;
    std::vector<uint32_t>* values;
  } sections[] = {
      {0x80, kLabelAreaTag, 4, kLabelReserve, &a.has_labels, &a.labels, &label_values},
      {0x40, kFunctionAreaTag, 4, kFunctionReserve, &a.has_functions, &a.functions, &function_values},
      {0x20, kFormatAreaTag, 5, 0, &a.has_formats, &a.formats, nullptr},
  };
  for (Section& s : sections) {
    if (!(flags & s.flag)) continue;
    if (at + s.head + 1 > end || d[at] != 0xFF || d[at + 1] != s.tag) return fail(kErrProgramFormat);
    // A section's size counts from its 0xFF byte through its closing zero, so it leads straight to
    // the next section. No gap is allowed between sections or behind the last.
    const uint64_t section_end = at + load_be16(d + at + 2);
    if (section_end > end || section_end < at + s.head + 1) return fail(kErrProgramFormat);
    if (!read_area_entries(d, static_cast<uint32_t>(at + s.head), static_cast<uint32_t>(section_end), s.reserve,
                           s.names, s.values))
      return fail(kErrProgramFormat);
    *s.present = true;
    at = section_end;
  }
  if (at != end) return fail(kErrProgramFormat);
  if (a.has_formats) {
    // Data names share the table but are not counted: three entries with one data name among them
    // need a count byte of 2. The format table gets one byte for each format name only.
    uint32_t format_names = 0;
    for (const std::string& f : a.formats)
      if (!is_data_name(f)) ++format_names;
    // The count byte sits behind the area's head.
    uint64_t fmt_at = names + var_length;
    if (a.has_labels) fmt_at += load_be16(d + fmt_at + 2);
    if (a.has_functions) fmt_at += load_be16(d + fmt_at + 2);
    if (d[fmt_at + 4] != format_names || format_names > kMaxProgramFormats) return fail(kErrProgramFormat);
    a.format_table.assign(format_names, 0);
  }

  // The lines, ascending, ending with 65535 and the end marker.
  const NameCounts counts{var_count, static_cast<uint32_t>(a.labels.size()),
                          static_cast<uint32_t>(a.functions.size()), static_cast<uint32_t>(a.formats.size())};
  // Line numbers with their offsets from the first line. The loop below lets numbers only rise,
  // which the binary search in offset_of relies on.
  std::vector<std::pair<uint16_t, uint32_t>> lines;
  uint64_t pos = text;
  uint32_t previous = 0;
  for (;;) {
    if (pos + 3 > names) return fail(kErrProgramFormat);
    // A first byte of 0 means that a 16-bit length follows: 0, 0x01, 0x2C starts a line of 300
    // bytes, its three header bytes included.
    const uint32_t header = d[pos] != 0 ? 1 : 3;
    const uint32_t length = header == 1 ? d[pos] : load_be16(d + pos + 1);
    if (length < header + 3 || pos + length > names) return fail(kErrProgramFormat);
    const uint32_t number = load_be16(d + pos + header);
    // As `previous` starts at 0, this refuses line number 0 along with repeated and falling
    // numbers.
    if (number <= previous) return fail(kErrProgramFormat);
    if (!check_line_code(d + pos + header, length - header, counts)) return fail(kErrProgramFormat);
    lines.emplace_back(static_cast<uint16_t>(number), static_cast<uint32_t>(pos - text));
    previous = number;
    pos += length;
    if (number == kLastLineNumber) break;
  }
  if (pos + 3 != names || d[pos] != 3 || d[pos + 1] != 0 || d[pos + 2] != 0) return fail(kErrProgramFormat);

  // Label and function positions come from the file but must name lines
  // that exist; a label whose line is gone stays undefined.
  auto offset_of = [&](uint32_t number, uint32_t* offset) {
    // Finds the first line not below the number; the test behind the loop then requires an exact
    // match.
    size_t lo = 0, hi = lines.size();
    while (lo < hi) {
      const size_t mid = (lo + hi) / 2;
      if (lines[mid].first < number)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo == lines.size() || lines[lo].first != number) return false;
    *offset = lines[lo].second;
    return true;
  };
  for (uint32_t line : label_values) {
    uint32_t offset = 0;
    const bool found = line != 0 && offset_of(line, &offset);
    a.label_lines.push_back(found ? line : 0);
    a.label_offsets.push_back(found ? offset : 0);
    a.label_reserved.push_back({0, 0, 0, 0});
  }
  for (uint32_t line : function_values) {
    uint32_t offset = 0;
    a.function_lines.push_back(line != 0 && offset_of(line, &offset) ? static_cast<uint16_t>(line) : 0);
    a.function_reserved.push_back({0, 0});
  }
  bytes.resize(size);
  return 0;
}

// The room the image needs from its record on: record and text, the rebuilt name areas and 16
// bytes to spare.
uint32_t installed_program_size(const CheckedProgram& p) {
  return (p.names - p.record) + name_areas_size(p.areas, p.names - p.record) + 16;
}

// Needs the vector that check_program_file accepted, since the offsets in `p` point into it, and
// an image with installed_program_size bytes free from `record_at`. Without `bind`, the variables
// keep binding 0.
void install_program_file(uint8_t* image, uint32_t record_at, const std::vector<uint8_t>& bytes,
                          const CheckedProgram& p, uint8_t protection, bool bind) {
  const uint32_t allocated = hdr_u32(image, kHdrAllocatedSize);
  const uint8_t immediate = image[kHdrImmediateFlag];
  const uint32_t to_run = hdr_u32(image, kHdrStatementToRun);
  // Clearing the header drops what belonged to the previous program. Allocated size, immediate
  // flag and statement to run describe the image and its use, not the file, and are carried
  // across.
  std::memset(image, 0, kHeaderSize);
  set_hdr_u32(image, kHdrAllocatedSize, allocated);
  image[kHdrImmediateFlag] = immediate;
  set_hdr_u32(image, kHdrStatementToRun, to_run);
  const uint32_t text_bytes = p.names - p.record;
  std::memcpy(image + record_at, bytes.data() + p.record, text_bytes);
  set_hdr_u32(image, kHdrRecordOffset, record_at);
  set_hdr_u32(image, kHdrTextOffset, record_at + kRecordFixedSize + kRecordEntrySize * p.entries);
  ProgramNameAreas areas = p.areas;
  if (bind) {
    for (size_t i = 0; i < areas.variables.size(); ++i) {
      const std::string& n = areas.variables[i];
      const int32_t number =
          find_variable_name(reinterpret_cast<const uint8_t*>(n.data()), static_cast<uint32_t>(n.size()), 0);
      // A name that is not found leaves the variable with binding 0.
      areas.bindings[i] = static_cast<uint16_t>(number > 0 ? number : 0);
    }
  }
  write_name_areas(image, areas, record_at + text_bytes);
  // The record's length from the file no longer fits once the name areas are rebuilt. It is set
  // from the used size, which is up to date only after write_name_areas.
  put_be24(image + record_at, hdr_u32(image, kHdrUsedSize) - record_at);
  image[kHdrProtection] = protection;
}

namespace {

// A section: its tag and size head, the entries, the closing zero byte.
template <typename F>
std::vector<uint8_t> name_section(uint8_t tag, const std::vector<std::string>& names, F value_bytes) {
  std::vector<uint8_t> out = {0xFF, tag, 0, 0};
  for (size_t i = 0; i < names.size(); ++i) {
    out.push_back(static_cast<uint8_t>(names[i].size()));
    out.insert(out.end(), names[i].begin(), names[i].end());
    value_bytes(i, out);
  }
  out.push_back(0);
  // The size is filled in once it is known. One label AB gives 4 head bytes, 1 + 2 + 4 for the
  // entry and the closing zero: 12.
  put_be16(out.data() + 2, static_cast<uint16_t>(out.size()));
  return out;
}

}  // namespace

// ---- Name-table compaction of a program file ------------------------------
// A name of the label, user-function or format/data-name tables that no line
// of the file refers to any more (a label's own definition counts) is left
// out of the saved file; the references to the names behind it are
// renumbered, so that every line still names what it named.

namespace {

// The map serves two passes: in the first, 1 marks a referenced name; compact_name_kind then
// replaces the marks by new numbers, and with `rewrite` set the second pass stores them in the
// lines.
struct NameMarks {
  std::vector<uint16_t> map;  // 1-based: the new number, 0 unreferenced
  bool rewrite = false;
};

void mark_or_renumber(uint8_t*, uint8_t* field, void* context) {
  NameMarks& m = *static_cast<NameMarks*>(context);
  const uint16_t n = load_be16(field);
  // Number 0 and numbers beyond the table name nothing here and stay as they are.
  if (n == 0 || n >= m.map.size()) return;
  if (m.rewrite) {
    put_be16(field, m.map[n]);
  } else {
    m.map[n] = 1;
  }
}

void visit_file_lines(std::vector<uint8_t>& body, uint32_t text_at, RefKind kind, NameMarks& marks) {
  uint32_t at = text_at;
  while (at + 3 <= body.size()) {
    uint8_t* line = body.data() + at;
    const uint32_t length = stored_line_length(line);
    // A length that cannot be right ends the walk, so that it neither stands still nor leaves the
    // body.
    if (length < 3 || at + length > body.size()) break;
    const uint32_t header = stored_line_header(line);
    visit_name_references(line + header, length - header, kind, mark_or_renumber, &marks);
    if (stored_line_number(line) == kLastLineNumber) break;
    at += length;
  }
}

// The kept positions (0-based) of the `count` names of the kind, their
// references in the file renumbered.
std::vector<size_t> compact_name_kind(std::vector<uint8_t>& body, uint32_t text_at, RefKind kind, size_t count) {
  // Of four names with 1, 3 and 4 referenced, positions 0, 2 and 3 are kept, and references to 3
  // and 4 become 2 and 3. Numbering waits until all lines are seen, as a reference may stand
  // anywhere.
  NameMarks marks;
  marks.map.assign(count + 1, 0);
  visit_file_lines(body, text_at, kind, marks);
  std::vector<size_t> kept;
  for (size_t n = 1; n <= count; ++n) {
    if (marks.map[n] == 0) continue;
    kept.push_back(n - 1);
    marks.map[n] = static_cast<uint16_t>(kept.size());
  }
  // With nothing dropped the numbers are already right and the second pass is spared.
  if (kept.size() == count) return kept;
  marks.rewrite = true;
  visit_file_lines(body, text_at, kind, marks);
  return kept;
}

// Applied with one `kept` list to each of the parallel vectors of a name kind, so that their
// indexes go on matching. A vector shorter than the name table just yields fewer entries.
template <typename T>
void keep_only(std::vector<T>& v, const std::vector<size_t>& kept) {
  std::vector<T> out;
  out.reserve(kept.size());
  for (size_t i : kept)
    if (i < v.size()) out.push_back(std::move(v[i]));
  v = std::move(out);
}

}  // namespace

// Renumbering overwrites two-byte fields in place and moves no line, so the label offsets that are
// kept stay correct.
void save_compact_labels(std::vector<uint8_t>& body, uint32_t text_at, ProgramNameAreas& areas) {
  if (areas.labels.empty()) return;
  const std::vector<size_t> kept = compact_name_kind(body, text_at, kRefLabels, areas.labels.size());
  keep_only(areas.labels, kept);
  keep_only(areas.label_reserved, kept);
  keep_only(areas.label_lines, kept);
  keep_only(areas.label_offsets, kept);
}

void save_compact_functions(std::vector<uint8_t>& body, uint32_t text_at, ProgramNameAreas& areas) {
  if (areas.functions.empty()) return;
  const std::vector<size_t> kept = compact_name_kind(body, text_at, kRefFunctions, areas.functions.size());
  keep_only(areas.functions, kept);
  keep_only(areas.function_reserved, kept);
  keep_only(areas.function_lines, kept);
}

void save_compact_data_names(std::vector<uint8_t>& body, uint32_t text_at, ProgramNameAreas& areas) {
  if (areas.formats.empty()) return;
  // Compared before any name is dropped, because the count changes with keep_only. A table that
  // does not match the names is left untouched.
  const bool tabled = areas.format_table.size() == format_name_count(areas);
  std::vector<size_t> kept = compact_name_kind(body, text_at, kRefFormats, areas.formats.size());
  // The format table holds one byte per format name (data names have none).
  std::vector<uint8_t> table;
  size_t format_index = 0;
  size_t next_kept = 0;
  // Two indexes run side by side: `i` over all names, `format_index` over format names alone. With
  // a format, a data name and a format, the third name owns table byte 1, not 2. The index also
  // advances for dropped formats.
  for (size_t i = 0; i < areas.formats.size(); ++i) {
    const bool is_format = !is_data_name(areas.formats[i]);
    const bool keep = next_kept < kept.size() && kept[next_kept] == i;
    if (keep) ++next_kept;
    if (is_format) {
      if (keep && tabled && format_index < areas.format_table.size()) table.push_back(areas.format_table[format_index]);
      ++format_index;
    }
  }
  keep_only(areas.formats, kept);
  if (tabled) areas.format_table = std::move(table);
}

std::vector<uint8_t> label_section_bytes(const ProgramNameAreas& areas) {
  return name_section(kLabelAreaTag, areas.labels, [&](size_t i, std::vector<uint8_t>& out) {
    // The fields hold 16 bits, so a larger value is stored as 0. For the offset that loses
    // nothing, since loading works it out from the line number.
    const uint32_t line = areas.label_lines[i] <= 0xFFFF ? areas.label_lines[i] : 0;
    const uint32_t offset = areas.label_offsets[i] <= 0xFFFF ? areas.label_offsets[i] : 0;
    uint8_t v[4];
    put_be16(v, static_cast<uint16_t>(line));
    put_be16(v + 2, static_cast<uint16_t>(offset));
    out.insert(out.end(), v, v + 4);
  });
}

std::vector<uint8_t> function_section_bytes(const ProgramNameAreas& areas) {
  return name_section(kFunctionAreaTag, areas.functions, [&](size_t i, std::vector<uint8_t>& out) {
    uint8_t v[2];
    put_be16(v, areas.function_lines[i]);
    out.insert(out.end(), v, v + 2);
  });
}

// Works on a copy and leaves the image unchanged. Raises the checksum error when the image's name
// areas cannot be read. The body returned starts at the record; the values beside it are what
// check_program_file later expects in the file header.
SavedProgram build_program_file(const uint8_t* image, const uint8_t* file_id) {
  SavedProgram saved;
  ProgramNameAreas areas;
  if (!read_name_areas(image, &areas)) throw_error(kErrChecksum);
  const uint32_t record = hdr_u32(image, kHdrRecordOffset);
  const uint32_t text = hdr_u32(image, kHdrTextOffset);
  const uint32_t marker = text_end_marker(image);
  std::vector<uint8_t>& body = saved.body;
  // The copy ends with the three-byte end marker, so the name areas can be appended directly
  // behind it.
  body.assign(image + record, image + marker + 3);
  std::memcpy(body.data() + kRecordNameField, file_id, 8);

  // Variables no line refers to are dropped; the others are numbered in
  // their order and every reference follows.
  std::vector<uint16_t> renumbered(areas.variables.size() + 1, 0);
  // Called twice over the same lines: first to mark the variables in use, then to store their new
  // numbers. `renumbered` holds the marks and later the numbers. Its steps must match
  // check_line_code, or operands would be taken for codes.
  auto walk = [&](bool rewrite) {
    uint32_t at = text - record;
    while (at + 3 <= body.size()) {
      uint8_t* line = body.data() + at;
      const uint32_t length = stored_line_length(line);
      if (length < 3) break;
      const uint32_t header = stored_line_header(line);
      uint8_t* code = line + header;
      const uint32_t code_length = length - header;
      uint32_t p = 2;
      bool at_start = true;
      while (p < code_length) {
        uint8_t* op = code + p;
        if (at_start && op[0] == kCodeExtendedStmt && op[1] == kStmtLabel && p + 6 <= code_length) {
          p += 6;
          continue;
        }
        const uint32_t n = opcode_length(op, at_start);
        if (n == 0 || p + n > code_length) break;
        uint8_t* ref = variable_reference(op[0]) ? op : (op[0] == 0xAE || op[0] == 0xAF) ? op + 1 : nullptr;
        if (ref != nullptr && variable_reference(ref[0])) {
          const uint32_t v = variable_number(ref);
          if (v >= 1 && v < renumbered.size()) {
            if (!rewrite) {
              renumbered[v] = 1;
            } else {
              // Bits outside the number mask belong to the reference, not to the number, and are
              // put back unchanged.
              const uint16_t x = load_be16(ref + 1);
              put_be16(ref + 1, static_cast<uint16_t>((x & ~kVarRefNumberMask) | renumbered[v]));
            }
          }
        }
        const bool skip_constant = at_start && (op[0] == kCodeSkip || op[0] == kCodeByte || op[0] == kCodeInt32);
        at_start = op[0] == kCodeStmtSep || skip_constant;
        p += n;
      }
      if (stored_line_number(line) == kLastLineNumber) break;
      at += length;
    }
  };
  walk(false);
  std::vector<std::string> kept;
  // With A, B and C of which B is unused, C goes from number 3 to 2.
  for (size_t v = 1; v < renumbered.size(); ++v) {
    if (renumbered[v] == 0) continue;
    kept.push_back(areas.variables[v - 1]);
    renumbered[v] = static_cast<uint16_t>(kept.size());
  }
  walk(true);
  // These run while the body still ends with the text and before any section is written, so that
  // the sections list only the names kept.
  save_compact_labels(body, text - record, areas);
  save_compact_functions(body, text - record, areas);
  save_compact_data_names(body, text - record, areas);

  const uint32_t names_offset = static_cast<uint32_t>(body.size());
  for (const std::string& v : kept) {
    body.push_back(static_cast<uint8_t>(v.size()));
    body.insert(body.end(), v.begin(), v.end());
  }
  body.push_back(0);
  // Includes the closing zero byte, so the length is 1 when no variable is left.
  const uint32_t var_length = static_cast<uint32_t>(body.size()) - names_offset;
  auto open_area = [&](uint8_t tag, uint32_t head) {
    const size_t at = body.size();
    body.push_back(0xFF);
    body.push_back(tag);
    body.push_back(0);
    body.push_back(0);
    if (head == 5) body.push_back(static_cast<uint8_t>(format_name_count(areas)));
    return at;
  };
  auto close_area = [&](size_t at) {
    body.push_back(0);
    put_be16(body.data() + at + 2, static_cast<uint16_t>(body.size() - at));
  };
  // The high byte holds the bits that check_program_file tests as 0x80, 0x40 and 0x20. A section
  // whose names were all dropped is still written, empty, because its flag comes from the image.
  uint16_t flags = 0;
  if (areas.has_labels) {
    flags |= 0x8000;
    const std::vector<uint8_t> section = label_section_bytes(areas);
    body.insert(body.end(), section.begin(), section.end());
  }
  if (areas.has_functions) {
    flags |= 0x4000;
    const std::vector<uint8_t> section = function_section_bytes(areas);
    body.insert(body.end(), section.begin(), section.end());
  }
  if (areas.has_formats) {
    flags |= 0x2000;
    const size_t at = open_area(kFormatAreaTag, 5);
    for (const std::string& n : areas.formats) {
      body.push_back(static_cast<uint8_t>(n.size()));
      body.insert(body.end(), n.begin(), n.end());
    }
    close_area(at);
  }
  // Set last, as the length covers the name sections too.
  put_be24(body.data(), static_cast<uint32_t>(body.size()));
  saved.values.first = static_cast<uint16_t>(kept.size());
  saved.values.names_offset = names_offset;
  saved.values.flags = flags;
  saved.values.second = static_cast<uint16_t>(var_length);
  saved.values.protection = nullptr;
  return saved;
}

// Enciphers from the first line numbered kFirstProtectedLine or higher and describes the stretch
// in `block`. Fails before changing anything when there is no such line or its offset does not fit
// 16 bits. `saved` keeps a pointer to `block`, which must therefore live until the program is
// written.
int32_t protect_program_file(SavedProgram& saved, const uint8_t* working_block, uint8_t* block) {
  std::vector<uint8_t>& body = saved.body;
  const uint32_t text = kRecordFixedSize + kRecordEntrySize * body[kRecordCountField];
  uint32_t at = text;
  uint32_t stretch = 0;
  while (at + 3 <= saved.values.names_offset) {
    const uint8_t* line = body.data() + at;
    const uint32_t number = stored_line_number(line);
    // Tested before the range check, because 65535 would otherwise pass for a line to protect.
    if (number == kLastLineNumber) return kErrEncryption;
    if (number >= kFirstProtectedLine) {
      stretch = at;
      break;
    }
    at += stored_line_length(line);
  }
  if (stretch == 0 || stretch > 0xFFFF) return kErrEncryption;
  // The three-byte end marker stays outside the stretch. With a names offset of 200 and a stretch
  // from 60, the end is 197 and the length 137, unless the limit that loading also enforces is
  // smaller.
  const uint32_t end = saved.values.names_offset - 3;
  const uint32_t length = end - stretch < kMaxProtectedStretch ? end - stretch : kMaxProtectedStretch;
  std::memset(block, 0, kProtectionBytes);
  block[0] = kProtectedMark;
  std::memcpy(block + 1, working_block, 8);
  put_be16(block + 9, static_cast<uint16_t>(stretch));
  put_be16(block + 11, static_cast<uint16_t>(length));
  // The order matters from here on: the sum needs the plain text, the pad needs the plain key
  // bytes in the block, and only then may the block itself be scrambled.
  put_be16(block + 13, stretch_sum(body.data() + stretch, length, block + 1));
  apply_cipher_pad(block + 1, body.data() + stretch, length, 0);
  scramble_block(block);
  saved.values.protection = block;
  return 0;
}
