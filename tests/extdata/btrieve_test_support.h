// Shared by the Btrieve file tests: an installation with PRM BTRIEVE (the
// console and disk D0 in its directory), a program typed into a task line
// by line without running it, and the engine's bytes of a record manager
// file out of its checked pages and back.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "btrv/btrv_pages.h"
#include "engine/big_endian.h"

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

// The engine's bytes of a file in checked pages (its pages taken as they
// stand, checks unread).
inline std::vector<uint8_t> engine_bytes(const std::vector<uint8_t>& file) {
  std::vector<uint8_t> out;
  for (size_t at = kBtrvFileHeader; at + kBtrvPageBytes <= file.size(); at += kBtrvPageBytes) {
    const uint32_t used = load_be16(file.data() + at + 4);
    out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(at + kBtrvPageHead),
               file.begin() + static_cast<std::ptrdiff_t>(at + kBtrvPageHead + std::min(used, kBtrvPageData)));
  }
  return out;
}

// The file in checked pages of the engine's bytes, under the header of
// like (a file of the manager).
inline std::vector<uint8_t> paged_bytes(const std::vector<uint8_t>& engine, const std::vector<uint8_t>& like) {
  std::vector<uint8_t> out(like.begin(), like.begin() + kBtrvFileHeader);
  for (size_t at = 0, n = 0; at < engine.size(); at += kBtrvPageData, ++n) {
    uint8_t page[kBtrvPageBytes] = {};
    const uint32_t used = static_cast<uint32_t>(std::min<size_t>(kBtrvPageData, engine.size() - at));
    std::memcpy(page + kBtrvPageHead, engine.data() + at, used);
    put_be16(page + 4, static_cast<uint16_t>(used));
    put_be32(page, btrv_page_check(load_be16(like.data()), static_cast<uint32_t>(n), page));
    out.insert(out.end(), page, page + kBtrvPageBytes);
  }
  return out;
}

}  // namespace btrvtest
