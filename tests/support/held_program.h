#pragma once

#include <string>
#include <vector>

struct PublicProgramSlot;

// Makes a resident program in a public-program slot from numbered text
// lines ("10 PRINT 1"), as a loaded program file would.
PublicProgramSlot* hold_program_in_memory(const std::string& name, const std::vector<std::string>& lines);
