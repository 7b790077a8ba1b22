// Random IPL configuration files for the start-up fuzzer: a valid
// configuration taken apart and mutated (numbers out of range, lines
// dropped, swapped or doubled, the END line missing, lines over 150
// characters, $NAME references, INCLUDE lines that name missing files or
// each other, stray bytes and line ends).
#pragma once
#include <string>
#include <vector>

#include "fuzz_runner.h"

namespace ipl_gen {

// The special values sit on range edges, such as 4294967295 and 4294967296 around the unsigned
// 32-bit limit, or are no plain number at all. The empty one leaves two commas side by side.
inline std::string field_number(FuzzRng& r) {
  static const char* const special[] = {"0",          "1",         "4294967295", "4294967296",
                                        "99999999999999999999999", "-1", "", "65535", "2147483648",
                                        "4194304",    "64000",     "4999",       "255", "256", "X7", "1 2"};
  return r.chance(30) ? r.pick(special) : std::to_string(1 + r.below(100000));
}

// Returns 0 to max - 1 bytes. Line ends are kept, so what the callers hold as one line can reach
// the file as several.
inline std::string random_bytes(FuzzRng& r, uint32_t max) {
  std::string s;
  for (uint32_t n = r.below(max); n > 0; --n) {
    const uint32_t k = r.below(100);
    s += static_cast<char>(k < 85 ? 32 + r.below(95) : (k < 92 ? r.below(32) : 128 + r.below(128)));
  }
  return s;
}

inline std::string prm_line(FuzzRng& r) {
  static const char* const options[] = {"WAITLOCK=", "STACK=", "PUBLICS=", "BASE-YEAR=", "WINDOWCOUNT=",
                                        "SOCKETPOLLRATE=", "DEBUG=", "SEP=", "CMASK=", "QUIT=",
                                        "NOROUND", "IF47", "SHORTVAR", "LONGVAR", "UPPER", "NOBANNER",
                                        "VAR-NOTSET-ERR", "ERRMASK", "JOURNALING", "FULL_COMPARE", "EDIT=",
                                        "LOADTRIGGER=", "OPENLIB=", "UNKNOWN=", "MONITOR,"};
  std::string s = "PRM ";
  for (uint32_t n = 1 + r.below(4); n > 0; --n) {
    std::string o = r.pick(options);
    // A trailing equals sign marks the options that take a value; the others are written bare. No
    // entry is empty, which back() relies on.
    if (o.back() == '=') o += r.chance(85) ? field_number(r) : random_bytes(r, 12);
    s += o;
    if (n > 1) s += ",";
  }
  return s;
}

inline std::string dev_line(FuzzRng& r) {
  static const char* const names[] = {"T0", "T1", "D0", "D1", "LP", "P0", "TT", "", "T0T0T0"};
  static const char* const paths[] = {"CON", ".", "/nonexistent/dir", "", "..", "NUL", "COM1"};
  std::string s = "DEV " + std::string(r.pick(names)) + "," + field_number(r);
  // With the number already written this makes six fields between name and path, the same layout
  // as the DEV T0 line in config_lines.
  for (int i = 0; i < 5; ++i) s += "," + field_number(r);
  return s + "," + r.pick(paths);
}

// The lines of one configuration file (without line ends).
inline std::vector<std::string> config_lines(FuzzRng& r) {
  // The starting point before mutation. The braces evaluate their entries from left to right, so
  // the random draws keep a fixed order.
  std::vector<std::string> lines = {"* fuzzed configuration",
                                    "CNF 1,1,1," + (r.chance(70) ? std::string("20") : field_number(r)) + ",,0," +
                                        std::to_string(r.below(5)) + ",M,/",
                                    "PTN 1," + (r.chance(60) ? std::string("20000") : field_number(r)),
                                    r.chance(50) ? prm_line(r) : "* no PRM line",
                                    "DEV T0,7,0,0,0,0,0,CON",
                                    "DEV D0,1,0,,0,0,0,.",
                                    "IPL 0," + field_number(r) + ",",
                                    "END"};
  // Makes zero to three changes, each working on the result of the one before; with zero the
  // starting lines go out as they are.
  for (uint32_t n = r.below(4); n > 0; --n) {
    const size_t at = r.below(static_cast<uint32_t>(lines.size()));
    switch (r.below(11)) {
      case 0: lines.erase(lines.begin() + static_cast<long>(at)); break;
      case 1: std::swap(lines[at], lines[r.below(static_cast<uint32_t>(lines.size()))]); break;
      case 2: lines.insert(lines.begin() + static_cast<long>(at), lines[at]); break;
      case 3: lines.insert(lines.begin() + static_cast<long>(at), random_bytes(r, 60)); break;
      case 4: lines[at] += random_bytes(r, 200); break;  // often past 150 characters
      case 5: lines.insert(lines.begin() + static_cast<long>(at), prm_line(r)); break;
      case 6: lines.insert(lines.begin() + static_cast<long>(at), dev_line(r)); break;
      case 7: {
        static const char* const refs[] = {"$SIZE", "$HOME", "$$X", "$", "$UNSET_NAME", "$PATH$PATH$PATH"};
        // The + 1 allows the position after the last character, which also makes an empty line a
        // valid target.
        lines[at].insert(r.below(static_cast<uint32_t>(lines[at].size() + 1)), r.pick(refs));
        break;
      }
      case 8: {
        // INC1.TXT and INC2.TXT are the names by which the two texts from files() include each
        // other.
        static const char* const inc[] = {"INCLUDE INC1.TXT", "INCLUDE INC2.TXT", "INCLUDE FUZZIPL.TXT",
                                          "INCLUDE MISSING.TXT", "INCLUDE ", "INCLUDE /"};
        lines.insert(lines.begin() + static_cast<long>(at), r.pick(inc));
        break;
      }
      case 9:
        // Drops END only while it is still the last line; after a swap or an insertion at the end
        // it stays.
        if (!lines.empty() && lines.back() == "END") lines.pop_back();
        break;
      default:
        // An empty line has no byte to overwrite, hence the test. The new byte can be anything,
        // including zero or a line end.
        if (!lines[at].empty()) lines[at][r.below(static_cast<uint32_t>(lines[at].size()))] = static_cast<char>(r.below(256));
        break;
    }
    // Keeps the next index valid: below(0) returns 0, and an empty list has no element 0.
    if (lines.empty()) lines.push_back("END");
  }
  return lines;
}

// Joins lines with a random choice of line ends, sometimes with a ^Z.
inline std::string join(FuzzRng& r, const std::vector<std::string>& lines) {
  static const char* const ends[] = {"\n", "\r\n", "\r", "\n\n"};
  // One line end is chosen for the whole file, but about one line in twenty draws its own, so a
  // file can mix styles. The double line feed adds blank lines.
  const char* end = r.pick(ends);
  std::string s;
  for (const std::string& l : lines) {
    s += l;
    s += r.chance(5) ? r.pick(ends) : end;
  }
  // The ^Z can land anywhere from the first byte to the very end, and the text behind it stays in
  // the file.
  if (r.chance(5)) s.insert(r.below(static_cast<uint32_t>(s.size() + 1)), 1, '\x1a');
  return s;
}

// The text of a main configuration and of the two files that include each other.
struct IplFiles {
  std::string main, inc1, inc2;
};

inline IplFiles files(FuzzRng& r) {
  IplFiles f;
  f.main = join(r, config_lines(r));
  // This text includes INC2.TXT and the next one INC1.TXT, so following either leads round in a
  // circle. The main text enters it only if a mutation added such an INCLUDE line.
  std::vector<std::string> a = {prm_line(r), dev_line(r), "INCLUDE INC2.TXT"};
  if (r.chance(50)) a.push_back("END");
  f.inc1 = join(r, a);
  // There is no END here, and the last entry can have up to 159 bytes, past the 150-character
  // limit.
  std::vector<std::string> b = {dev_line(r), "INCLUDE INC1.TXT", random_bytes(r, 160)};
  f.inc2 = join(r, b);
  return f;
}

}  // namespace ipl_gen
