// kbasic headless with its console a window terminal (device kind 5) and the
// shipped TCONFIGW: standard output as typed, and the emulated screen the
// task left (KB_SCREEN_DUMP), one string per row.
#pragma once
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_kbasic.h"

namespace window_task {

struct Run {
  std::string out;
  std::vector<std::string> screen;
  int status = -1;
  // Screen row r, blank-padded to 80 columns.
  std::string row(size_t r) const {
    std::string s = r < screen.size() ? screen[r] : std::string();
    if (s.size() < 80) s.resize(80, ' ');
    return s;
  }
};

// `ipl` lines go before the device lines (PRM ...).
inline Run run(const std::string& input, const std::string& ipl = "") {
  const std::string dir = make_temp_dir();
  std::ofstream(dir + "/TERMINAL").flush();
  std::ofstream(dir + "/IPLINPUT.TXT") << "CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nPRM WAITLOCK=15,STACK=2048\n"
                                       << ipl << "DEV T0,5,0,0,0,0,0,CON\nDEV D0,1,0,,0,0,0,.\nIPL 0,255,\nEND\n";
  const std::string kbasic = KBASIC_PATH;
  std::filesystem::copy_file(kbasic.substr(0, kbasic.rfind('/')) + "/TCONFIGW", dir + "/TCONFIGW",
                             std::filesystem::copy_options::overwrite_existing);
  const std::string dump = dir + "/screen.txt";
  const KbasicRun k = run_kbasic(input, {}, {"KB_SCREEN_DUMP=" + dump}, dir);
  Run r;
  r.out = k.out;
  r.status = k.status;
  std::ifstream in(dump, std::ios::binary);
  for (std::string line; std::getline(in, line);) r.screen.push_back(line);
  std::filesystem::remove_all(dir);
  return r;
}

// Each statement typed, then a marker line; the error each one showed (0:
// none). `out` receives the whole output.
inline std::vector<int> typed_errors(const std::vector<std::string>& statements, std::string* out,
                                     bool window_terminal, const std::string& ipl = "") {
  std::string input;
  for (const std::string& s : statements) input += s + "\nPRINT \"--MARK--\"\n";
  *out = window_terminal ? run(input, ipl).out : run_kbasic(input).out;
  std::vector<int> errors;
  static const std::regex error_line("!ERROR=(-?[0-9]+)");
  size_t from = 0;
  for (size_t at = out->find("--MARK--"); at != std::string::npos; at = out->find("--MARK--", from)) {
    const std::string chunk = out->substr(from, at - from);
    std::smatch m;
    errors.push_back(std::regex_search(chunk, m, error_line) ? std::stoi(m[1]) : 0);
    from = at + 8;
  }
  return errors;
}

inline int script_status_of(const Run& r) { return r.out.find("!ERROR=") == std::string::npos ? 0 : 1; }

}  // namespace window_task
