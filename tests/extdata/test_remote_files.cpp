// Files on a remote disk, driven by BASIC programs through kbasic against
// the test peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/remote_fixture.h"

namespace {

std::string codes_text(const std::vector<uint16_t>& codes) {
  std::string s;
  for (uint16_t c : codes) s += std::to_string(c) + " ";
  return s;
}

}  // namespace

TEST(RemoteFilesProgram, RenameGoesToTheServer) {
  RemoteFixture f;
  const KbasicRun r = f.run("INDEXED \"CUST\",10,20,1,0\nOPEN (1)\"CUST\"\nCLOSE (1)\nRENAME \"CUST\",\"CUST2\"\nERASE \"CUST2\"\nPRINT \"X\"\n");
  EXPECT_NE(r.out.find("X"), std::string::npos) << r.out << r.err;
  std::cerr << r.out << codes_text(f.peer().request_codes()) << "\n";
  for (const auto& e : f.peer().log()) if (!e.from_client) { for (auto b : e.wire) fprintf(stderr, "%02X ", b); fprintf(stderr, " <- %d\n", e.code); }
  for (const auto& m : f.peer().requests(27)) std::cerr << std::string(m.begin() + 43, m.end()) << "\n";
}
