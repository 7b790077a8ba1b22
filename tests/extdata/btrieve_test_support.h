// Shared by the Btrieve file tests that run kbasic: an installation with
// PRM BTRIEVE (the console and disk D0 in its directory), and a program
// typed into a task line by line without running it.
#pragma once
#include <string>

#include "tests/statements/test_file_create_support.h"
#include "tests/support/kbasic_task.h"

namespace btrvtest {

inline std::string btrieve_ipl(const std::string& prm = "PRM BTRIEVE\n") {
  return "CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nPRM WAITLOCK=2,STACK=2048\n" + prm +
         "DEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,0,0,.\nIPL 0,255,\nEND\n";
}

inline std::string btrieve_dir() {
  const std::string dir = filetest::session_dir();
  filetest::write_text(dir + "/IPLINPUT.TXT", btrieve_ipl());
  return dir;
}

inline void type_program(kbtask::Task& t, const std::string& program) {
  std::string line;
  for (char c : program) {
    if (c != '\n') {
      line += c;
      continue;
    }
    t.type(line);
    line.clear();
  }
}

}  // namespace btrvtest
