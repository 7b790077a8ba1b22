// Shared by the end-to-end tests of the file statements and functions: a
// headless kbasic in a directory of its own, statements typed one per line
// with the error (or nothing) each one ended with, and file bytes.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_kbasic.h"

namespace filetest {

// What one typed line did: the error it ended with (kOk: none; error 0 is
// a busy file or record) and the lines it printed.
constexpr int kOk = -99999;
struct Typed {
  int error = kOk;
  std::vector<std::string> printed;
};

inline const char* kMark = "<<done>>";

// The configuration with the console and disk D0 in the working directory,
// plus the DEV lines given (e.g. "DEV D1,1,0,,0,0,0,/some/dir\n").
inline std::string ipl_text(const std::string& extra_devices = "") {
  return "CNF 1,1,1,32,,0,0,M,/\n"
         "PTN 1,4194304\n"
         "PRM WAITLOCK=2,STACK=2048\n"
         "DEV T0,7,0,0,0,0,0,CON\n"
         "DEV D0,1,0,,0,0,0,.\n" +
         extra_devices +
         "IPL 0,255,\n"
         "END\n";
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string& path) { return std::ifstream(path).good(); }

// A fresh directory with the configuration in it.
inline std::string session_dir(const std::string& extra_devices = "") {
  const std::string dir = make_temp_dir();
  write_text(dir + "/IPLINPUT.TXT", ipl_text(extra_devices));
  write_text(dir + "/TERMINAL", "");  // the task lock file a configuration needs
  install_terminal_config(dir);
  return dir;
}

// Types the lines at one kbasic in dir; one result per line.
inline std::vector<Typed> type_lines(const std::string& dir, const std::vector<std::string>& lines,
                                     std::string* raw = nullptr) {
  std::string input;
  for (const auto& l : lines) input += l + "\nPRINT \"" + kMark + "\"\n";
  const KbasicRun run = run_kbasic(input, {}, {}, dir, 60);
  if (raw) *raw = run.out;
  std::vector<Typed> out;
  Typed cur;
  for (const std::string& line : printed_lines(run.out)) {
    if (line == kMark) {
      out.push_back(cur);
      cur = Typed{};
      continue;
    }
    const size_t at = line.find("!ERROR=");
    if (at != std::string::npos) {
      cur.error = std::atoi(line.c_str() + at + 7);
      continue;
    }
    cur.printed.push_back(line);
  }
  // A session may end at its last line (a failed channel statement there
  // ends the input): what that line did still counts.
  if (cur.error != kOk || !cur.printed.empty()) out.push_back(cur);
  return out;
}

// The error each line ended with.
inline std::vector<int> typed_errors(const std::string& dir, const std::vector<std::string>& lines) {
  std::vector<int> errors;
  for (const Typed& t : type_lines(dir, lines)) errors.push_back(t.error);
  return errors;
}

// Runs the lines in one session: every line but the last must end without
// an error; the result is how the last one ended.
inline int last_error(const std::string& dir, const std::vector<std::string>& lines) {
  std::string raw;
  const auto typed = type_lines(dir, lines, &raw);
  EXPECT_EQ(typed.size(), lines.size()) << raw;
  if (typed.size() != lines.size()) return -100000;
  for (size_t i = 0; i + 1 < typed.size(); ++i) EXPECT_EQ(typed[i].error, kOk) << lines[i] << "\n" << raw;
  return typed.back().error;
}

inline std::string hex(const std::vector<uint8_t>& bytes, size_t from, size_t count) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (size_t i = from; i < from + count && i < bytes.size(); ++i) {
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

}  // namespace filetest
