// Byte strings as the wire tests build them: a text's bytes, and two byte
// strings one after the other.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

inline std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

inline std::vector<uint8_t> joined(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
