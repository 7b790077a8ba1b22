// Helpers for the compiler tests: a partition for the value stack and the
// string area, and hex renderings of compiled lines.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/big_endian.h"
#include "engine/compile_statement.h"
#include "engine/value_stack.h"

struct CompilerRegions {
  CompilerRegions() { init_value_regions(1u << 20); }
  ~CompilerRegions() { free_value_regions(); }
};

inline std::string hex_bytes(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
    s += b;
  }
  return s;
}

// The code part of a CompiledLine (line number through 0xF2), or the whole
// record when it is an error record.
inline std::vector<uint8_t> compiled_code(const std::vector<uint8_t>& rec) {
  if (rec.size() >= 3 && rec[2] == 0xF3) return rec;
  // Walk from the end: four tables, then the code length.
  size_t end = rec.size();
  for (int t = 0; t < 4; ++t) {
    if (end < 2) return {};
    uint16_t len = load_be16(rec.data() + end - 2);
    if (end < 2u + len) return {};
    end -= 2u + len;
  }
  if (end < 2) return {};
  uint16_t code_len = load_be16(rec.data() + end - 2);
  if (code_len + 2u != end) return {};
  return std::vector<uint8_t>(rec.begin(), rec.begin() + code_len);
}

inline std::string code_hex(uint16_t line, const std::string& text) {
  std::vector<uint8_t> code = compiled_code(compile_line_text(line, text));
  return hex_bytes(code.data(), code.size());
}

// The name table number t (0 variables, 1 labels, 2 functions, 3 formats)
// as a list of names.
inline std::vector<std::string> name_table(const std::vector<uint8_t>& rec, int t) {
  size_t end = rec.size();
  std::vector<std::pair<size_t, size_t>> spans(4);
  for (int i = 3; i >= 0; --i) {
    uint16_t len = load_be16(rec.data() + end - 2);
    spans[i] = {end - 2 - len, len};
    end -= 2u + len;
  }
  std::vector<std::string> names;
  size_t p = spans[t].first;
  while (rec[p] != 0) {
    names.emplace_back(reinterpret_cast<const char*>(rec.data() + p + 1), rec[p]);
    p += 1 + rec[p];
  }
  return names;
}
