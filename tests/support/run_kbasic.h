// Runs the kbasic binary headless: the given text on standard input, standard
// output and the exit status captured. The way scripted users drive it.
#pragma once
#include <string>
#include <vector>

struct KbasicRun {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
};

// args: extra command-line arguments; env: extra "NAME=value" entries;
// cwd: working directory (empty: a fresh temporary directory).
KbasicRun run_kbasic(const std::string& input, const std::vector<std::string>& args = {},
                     const std::vector<std::string>& env = {}, const std::string& cwd = "",
                     int timeout_seconds = 60);

// The lines a run printed, less the banner, READY and blank lines (a
// trailing CR dropped).
std::vector<std::string> printed_lines(const std::string& out);

// A fresh empty directory under the system temporary folder.
std::string make_temp_dir();
