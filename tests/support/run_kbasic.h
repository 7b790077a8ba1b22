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

// The checks most tests make on what a run printed: part anywhere in text,
// text on either of a run's streams, a printed line holding text.
inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
inline bool shows(const KbasicRun& r, const std::string& text) { return contains(r.out + r.err, text); }
inline bool has_line(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& l : lines)
    if (contains(l, text)) return true;
  return false;
}

// A fresh empty directory under the system temporary folder.
std::string make_temp_dir();

// The exit status a headless run ends with when nothing sets one: 1 when an
// error reached the console unhandled (its "!ERROR=" line shows), else 0.
int script_status(const std::string& out);

// Puts a copy of the terminal configuration the build ships ("TCONFIG8"
// beside kbasic) into dir, as an installation with its own IPLINPUT.TXT
// has one on its disk.
void install_terminal_config(const std::string& dir);
