// Readable terminal-model text to model data. The configuration builder and
// the built-in default model both go through here, so the two cannot drift
// apart in layout. The built-in model is assembled by the compiler (every
// routine here is constexpr): at run time it cost every start a quarter of
// a million instructions.
#include <array>
#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include "terminals/terminal_model.h"

// The terminal window's own byte grammar: ESC 1 row column addresses the
// cursor, ESC 3 n clears, ESC 4 / ESC 5 insert and delete lines, ESC 9 mask
// value changes attribute bits, ESC G switches line graphics, ESC [ h / l
// the column mode (a NUL ends the column-mode sequence, so the text after it
// is printed again). Keys are the bytes the terminal window sends; Ctrl-C
// is the interrupt character. The same model, readable, is the STANDARD
// model of the shipped configuration file.
extern constexpr char kBuiltinModelText[] =
    "ROWS 24\n"
    "COLUMNS 80\n"
    "FLAGS 8000\n"
    "INTERRUPT 03\n"
    "ERASE 08\n"
    "PAD 00\n"
    "ATTRIBUTE 20\n"
    "IGNORE 00 03\n"
    "CURSOR 2 3 1B 31 00 00\n"
    "KEY -1 9C\n"
    "KEY -2 9B\n"
    "KEY -3 9A\n"
    "KEY -4 99\n"
    "KEY -6 9E\n"
    "KEY -7 9D\n"
    "KEY -14 9F\n"
    "KEY -16 97\n"
    "KEY -17 96\n"
    "KEY -15 82\n"
    "KEY -5 02\nKEY -8 0F\nKEY -9 04\nKEY -10 05\nKEY -12 14\nKEY -13 98\n"
    "KEY 1 81 41\nKEY 2 81 42\nKEY 3 81 43\nKEY 4 81 44\nKEY 5 81 45\nKEY 6 81 46\n"
    "KEY 7 81 47\nKEY 8 81 48\nKEY 9 81 49\nKEY 10 81 4A\nKEY 11 81 4B\nKEY 12 81 4C\n"
    "KEY 13 81 4D\nKEY 14 81 4E\nKEY 15 81 4F\nKEY 16 81 50\nKEY 17 81 51\nKEY 18 81 52\n"
    "KEY 19 81 53\nKEY 20 81 54\nKEY 21 81 55\nKEY 22 81 56\nKEY 23 81 57\nKEY 24 81 58\n"
    "MNEMONIC CS F0 EA : 1B 33 00\n"
    "MNEMONIC FF F0 EA : 1B 33 00\n"
    "MNEMONIC CH EA : 1B 32 05\n"
    "MNEMONIC CL F1 : 1B 33 01\n"
    "MNEMONIC CE : 1B 33 02\n"
    "MNEMONIC CF F5 EA : 1B 33 03 1B 32 05\n"
    "MNEMONIC LF E0 : 0D 0A\n"
    "MNEMONIC CR E0 : 0D 0A\n"
    "MNEMONIC BS E3 : 08\n"
    "MNEMONIC VT E2 : 1B 32 01\n"
    "MNEMONIC RB : 07\n"
    "MNEMONIC CN : 1B 37 01\n"
    "MNEMONIC CO : 1B 37 00\n"
    "MNEMONIC LI F3 E8 : 1B 34\n"
    "MNEMONIC LD F2 E8 : 1B 35\n"
    "MNEMONIC IC : 1B 33 04\n"
    "MNEMONIC DC : 1B 33 06\n"
    "MNEMONIC BR : 1B 39 04 04\n"
    "MNEMONIC ER : 1B 39 04 00\n"
    "MNEMONIC BU : 1B 39 01 01\n"
    "MNEMONIC EU : 1B 39 01 00\n"
    "MNEMONIC BB : 1B 39 02 02\n"
    "MNEMONIC BD : 1B 39 08 08\n"
    "MNEMONIC BF : 1B 39 05 05\n"
    "MNEMONIC BV : 1B 39 06 06\n"
    "MNEMONIC EB : 1B 39 1F 00\n"
    "MNEMONIC SB C4 : 1B 39 08 08\n"
    "MNEMONIC SF D4 : 1B 39 08 00\n"
    "MNEMONIC BG : 1B 47 01\n"
    "MNEMONIC EG : 1B 47 00\n"
    "MNEMONIC G0 : 1B 47 01 C0 1B 47 00\nMNEMONIC G1 : 1B 47 01 C1 1B 47 00\n"
    "MNEMONIC G2 : 1B 47 01 C2 1B 47 00\nMNEMONIC G3 : 1B 47 01 C3 1B 47 00\n"
    "MNEMONIC G4 : 1B 47 01 C4 1B 47 00\nMNEMONIC G5 : 1B 47 01 C5 1B 47 00\n"
    "MNEMONIC G6 : 1B 47 01 C6 1B 47 00\nMNEMONIC G7 : 1B 47 01 C7 1B 47 00\n"
    "MNEMONIC G8 : 1B 47 01 C8 1B 47 00\nMNEMONIC G9 : 1B 47 01 C9 1B 47 00\n"
    "MNEMONIC GA : 1B 47 01 CA 1B 47 00\nMNEMONIC GB : 1B 47 01 CB 1B 47 00\n"
    "MNEMONIC GC : 1B 47 01 CC 1B 47 00\nMNEMONIC GD : 1B 47 01 CD 1B 47 00\n"
    "MNEMONIC GE : 1B 47 01 CE 1B 47 00\nMNEMONIC GF : 1B 47 01 CF 1B 47 00\n"
    "MNEMONIC NS : 1B 5B 6C 00\n"
    "MNEMONIC WS : 1B 5B 68 00\n"
    "MNEMONIC ES : 1B\n";

namespace {

// The blanks between words: those of the C locale.
constexpr bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// The token as strtol reads it in the C locale, up to a NUL as strtol
// sees it: a sign, in base 16 a "0x" before a digit, digits; out of range
// saturates. False when strtol would stop short of the end (nothing before
// a NUL reads as 0, as strtol's end then points at the NUL).
constexpr bool whole_number(std::string_view token, int base, long& out) {
  token = token.substr(0, token.find('\0'));
  out = 0;
  if (token.empty()) return true;
  size_t i = 0;
  bool negative = false;
  if (token[i] == '+' || token[i] == '-') negative = token[i++] == '-';
  if (base == 16 && i + 2 < token.size() && token[i] == '0' && (token[i + 1] == 'x' || token[i + 1] == 'X') &&
      digit_value(token[i + 2]) < 16)
    i += 2;
  if (i == token.size()) return false;
  unsigned long magnitude = 0;
  bool overflow = false;
  for (; i < token.size(); ++i) {
    const int d = digit_value(token[i]);
    if (d >= base) return false;
    if (magnitude > (ULONG_MAX - static_cast<unsigned long>(d)) / static_cast<unsigned long>(base)) overflow = true;
    else magnitude = magnitude * static_cast<unsigned long>(base) + static_cast<unsigned long>(d);
  }
  const unsigned long limit = negative ? static_cast<unsigned long>(LONG_MAX) + 1 : static_cast<unsigned long>(LONG_MAX);
  if (overflow || magnitude > limit) magnitude = limit;
  out = negative ? (magnitude == limit ? LONG_MIN : -static_cast<long>(magnitude)) : static_cast<long>(magnitude);
  return true;
}

constexpr bool hex_byte(const std::string& token, uint8_t& out) {
  long v = 0;
  if (token.empty() || token.size() > 2 || !whole_number(token, 16, v) || v < 0 || v > 255) return false;
  out = static_cast<uint8_t>(v);
  return true;
}

constexpr bool number(const std::string& token, long lo, long hi, long& out) {
  long v = 0;
  if (!whole_number(token, 10, v) || v < lo || v > hi) return false;
  out = v;
  return true;
}

constexpr void store_be16(std::vector<uint8_t>& model, size_t at, uint16_t v) {
  model[at] = static_cast<uint8_t>(v >> 8);
  model[at + 1] = static_cast<uint8_t>(v);
}

constexpr void append_table(std::vector<uint8_t>& model, size_t word, const std::vector<uint8_t>& table,
                            bool counted) {
  store_be16(model, word, static_cast<uint16_t>(model.size()));
  if (counted) {
    model.push_back(static_cast<uint8_t>(table.size() >> 8));
    model.push_back(static_cast<uint8_t>(table.size()));
  }
  model.insert(model.end(), table.begin(), table.end());
}

// A fault's text; run time only (a built-in model has none).
std::string fault_text(int line_number, const char* why) { return "line " + std::to_string(line_number) + ": " + why; }

constexpr bool assemble(std::string_view text, std::vector<uint8_t>& model, std::string& error) {
  model.assign(28, 0);
  store_be16(model, kModelFirstFkeyOffset, 0xFFFF);
  std::vector<uint8_t> cursor{2, 0, 0}, ignored{0}, keys, mnemonics;
  // Split by hand: string streams cost a locale set-up each, and the
  // built-in model is assembled at every start.
  std::vector<std::string> t;
  int line_number = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    ++line_number;
    const size_t hash = text.substr(pos, end - pos).find('#');
    const size_t stop = hash == std::string_view::npos ? end : pos + hash;
    t.clear();
    for (size_t i = pos; i < stop;) {
      while (i < stop && is_blank(text[i])) ++i;
      const size_t first = i;
      while (i < stop && !is_blank(text[i])) ++i;
      if (i > first) t.emplace_back(text.substr(first, i - first));
    }
    pos = end + 1;
    if (t.empty()) continue;
    auto fail = [&](const char* why) {
      error = fault_text(line_number, why);
      return false;
    };
    auto bytes_from = [&](size_t first, size_t last, std::vector<uint8_t>& out) {
      for (size_t i = first; i < last; ++i) {
        uint8_t b;
        if (!hex_byte(t[i], b)) return false;
        out.push_back(b);
      }
      return true;
    };
    const std::string& k = t[0];
    long v = 0;
    uint8_t b = 0;
    if (k == "ROWS" || k == "COLUMNS") {
      if (t.size() != 2 || !number(t[1], 0, 255, v)) return fail("a number 0-255 expected");
      model[k == "ROWS" ? kModelRows : kModelColumns] = static_cast<uint8_t>(v);
    } else if (k == "FLAGS") {
      long f = -1;
      if (t.size() != 2 || !whole_number(t[1], 16, f) || f < 0 || f > 0xFFFF) return fail("four hex digits expected");
      store_be16(model, kModelFlags, static_cast<uint16_t>(f));
    } else if (k == "INTERRUPT" || k == "ERASE" || k == "PAD" || k == "ATTRIBUTE") {
      if (t.size() != 2 || !hex_byte(t[1], b)) return fail("one hex byte expected");
      const size_t at = k == "INTERRUPT" ? kModelInterruptChar
                        : k == "ERASE"   ? kModelEraseChar
                        : k == "PAD"     ? kModelPadChar
                                         : kModelAttributeChar;
      model[at] = b;
    } else if (k == "IGNORE") {
      ignored.assign(1, 0);
      if (!bytes_from(1, t.size(), ignored) || ignored.size() > 256) return fail("hex bytes expected");
      ignored[0] = static_cast<uint8_t>(ignored.size() - 1);
    } else if (k == "CURSOR") {
      long row = 0, column = 0;
      if (t.size() < 3 || !number(t[1], 0, 255, row) || !number(t[2], 0, 255, column))
        return fail("row and column positions expected");
      std::vector<uint8_t> bytes;
      if (!bytes_from(3, t.size(), bytes) || bytes.size() > 253) return fail("hex bytes expected");
      if (static_cast<size_t>(row) >= bytes.size() || static_cast<size_t>(column) >= bytes.size())
        return fail("positions must lie inside the template");
      cursor = {static_cast<uint8_t>(bytes.size() + 2), static_cast<uint8_t>(row), static_cast<uint8_t>(column)};
      cursor.insert(cursor.end(), bytes.begin(), bytes.end());
    } else if (k == "KEY") {
      std::vector<uint8_t> bytes;
      if (t.size() < 3 || !number(t[1], -32768, 32767, v) || !bytes_from(2, t.size(), bytes) ||
          bytes.size() > 252)
        return fail("a key code and its hex bytes expected");
      keys.push_back(static_cast<uint8_t>(bytes.size() + 3));
      keys.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
      keys.push_back(static_cast<uint8_t>(v & 0xFF));
      keys.insert(keys.end(), bytes.begin(), bytes.end());
    } else if (k == "MNEMONIC") {
      if (t.size() < 3 || t[1].size() != 2) return fail("a two-letter code expected");
      size_t colon = 2;
      while (colon < t.size() && t[colon] != ":") ++colon;
      std::vector<uint8_t> extra, sequence;
      if (!bytes_from(2, colon, extra)) return fail("extra bytes must be hex");
      if (colon < t.size() && !bytes_from(colon + 1, t.size(), sequence)) return fail("sequence bytes must be hex");
      const size_t length = 3 + 1 + extra.size() + sequence.size();
      if (length > 255) return fail("entry too long");
      mnemonics.push_back(static_cast<uint8_t>(length));
      mnemonics.push_back(static_cast<uint8_t>(t[1][0]));
      mnemonics.push_back(static_cast<uint8_t>(t[1][1]));
      mnemonics.push_back(static_cast<uint8_t>(extra.size() + 1));
      mnemonics.insert(mnemonics.end(), extra.begin(), extra.end());
      mnemonics.insert(mnemonics.end(), sequence.begin(), sequence.end());
    } else {
      return fail("unknown keyword");
    }
  }
  append_table(model, kModelCursorTemplate, cursor, false);
  append_table(model, kModelIgnoredChars, ignored, false);
  append_table(model, kModelKeyTable, keys, true);
  append_table(model, kModelMnemonicTable, mnemonics, true);
  if (model.size() > 65000) {
    error = "model too long";
    return false;
  }
  if (model.size() < kModelMinimumBlock) model.resize(kModelMinimumBlock, 0);
  return true;
}

constexpr size_t kBuiltinModelSize = [] {
  std::vector<uint8_t> m;
  std::string error;
  return assemble(kBuiltinModelText, m, error) ? m.size() : 0;
}();
static_assert(kBuiltinModelSize >= kModelMinimumBlock, "the built-in model text must assemble");

constexpr std::array<uint8_t, kBuiltinModelSize> kBuiltinModel = [] {
  std::vector<uint8_t> m;
  std::string error;
  assemble(kBuiltinModelText, m, error);
  std::array<uint8_t, kBuiltinModelSize> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = m[i];
  return bytes;
}();

}  // namespace

bool assemble_model_text(const std::string& text, std::vector<uint8_t>& model, std::string& error) {
  return assemble(text, model, error);
}

std::vector<uint8_t> builtin_model_bytes() { return std::vector<uint8_t>(kBuiltinModel.begin(), kBuiltinModel.end()); }
