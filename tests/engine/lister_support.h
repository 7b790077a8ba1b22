// Helpers for the lister tests: assemble a compiled line by hand and list it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/big_endian.h"
#include "engine/lister.h"
#include "engine/value_stack.h"

struct LineNames {
  std::vector<std::string> vars, labels, fns, formats;
};

inline void append_table(std::vector<uint8_t>& rec, const std::vector<std::string>& names) {
  size_t start = rec.size();
  for (const auto& n : names) {
    rec.push_back(static_cast<uint8_t>(n.size()));
    rec.insert(rec.end(), n.begin(), n.end());
  }
  rec.push_back(0);
  uint16_t len = static_cast<uint16_t>(rec.size() - start);
  rec.push_back(static_cast<uint8_t>(len >> 8));
  rec.push_back(static_cast<uint8_t>(len));
}

// The compiled line: line number, body, 0xF2, code length, four tables.
inline std::vector<uint8_t> compiled_line(uint16_t line, const std::vector<uint8_t>& body,
                                          const LineNames& names = {}) {
  std::vector<uint8_t> rec = {static_cast<uint8_t>(line >> 8), static_cast<uint8_t>(line)};
  rec.insert(rec.end(), body.begin(), body.end());
  rec.push_back(0xF2);
  uint16_t len = static_cast<uint16_t>(rec.size());
  rec.push_back(static_cast<uint8_t>(len >> 8));
  rec.push_back(static_cast<uint8_t>(len));
  append_table(rec, names.vars);
  append_table(rec, names.labels);
  append_table(rec, names.fns);
  append_table(rec, names.formats);
  return rec;
}

struct Listing {
  uint8_t header[3] = {0, 0, 0};
  std::string text;
};

// Lists a record through a string cell; the caller owns the value regions.
inline Listing list_record(const std::vector<uint8_t>& rec) {
  ValueCell* cell = push_string(rec.data(), static_cast<uint32_t>(rec.size()));
  list_compiled_line(cell);
  Listing out;
  const uint8_t* p = cell_string(*cell);
  uint32_t n = cell->str_length();
  for (uint32_t i = 0; i < 3 && i < n; ++i) out.header[i] = p[i];
  if (n > 3) out.text.assign(reinterpret_cast<const char*>(p + 3), n - 3);
  reset_value_regions();
  return out;
}
