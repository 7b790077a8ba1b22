// Runs the real top level in a child process with programs held in memory,
// types `input` at its console and returns what the console showed. The
// child ends when the console input runs out. For tests of CALL, which has
// no program files to load from yet.
#pragma once
#include <string>
#include <vector>

struct ResidentProgram {
  std::string name;
  std::vector<std::string> lines;
};

std::string run_with_programs(const std::vector<ResidentProgram>& programs, const std::string& input);
