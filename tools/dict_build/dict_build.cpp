// dict_build: reads a dictionary text (see dict_text.h) and writes the
// typed lines that make the "QDDBD" file, for kbasic to run in the
// directory of a disk device:  dict_build orders.txt | kbasic
#include <fstream>
#include <iostream>
#include <sstream>

#include "tools/dict_build/dict_text.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: dict_build text-file [dictionary-name]\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "dict_build: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  try {
    std::cout << dictbuild::basic_script(dictbuild::build_records(text.str()), argc == 3 ? argv[2] : "QDDBD");
  } catch (const std::exception& e) {
    std::cerr << "dict_build: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
