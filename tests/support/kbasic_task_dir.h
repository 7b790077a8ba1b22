// Shared by the two-task tests: a directory of its own with a console and
// disk D0 configuration and a given WAITLOCK, and a substring check on what
// a task printed.
#pragma once
#include <string>

#include "tests/statements/test_file_create_support.h"

namespace kbtask {

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline std::string task_dir(int waitlock) {
  const std::string dir = make_temp_dir();
  filetest::write_text(dir + "/IPLINPUT.TXT",
                       "CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nPRM WAITLOCK=" + std::to_string(waitlock) +
                           ",STACK=2048\nDEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,0,0,.\nIPL 0,255,\nEND\n");
  filetest::write_text(dir + "/TERMINAL", "");
  install_terminal_config(dir);
  return dir;
}

}  // namespace kbtask
