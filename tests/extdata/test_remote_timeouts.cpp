// DUMPIPLDEVS "STATS=Y" on an installation with a remote file server: the
// time-out table counts the reply waits that reached each resynchronisation
// level, per server-map entry.
#include <gtest/gtest.h>

#include <string>

#include "support/remote_fixture.h"

using remote_peer::Fault;

TEST(RemoteTimeoutDump, WithheldReplyCountsAtLevelOne) {
  RemoteFixture f;
  remote_peer::Script hold;
  hold.code = 7;
  hold.fault = Fault::kWithhold;
  f.peer().script(hold);
  const KbasicRun r = f.run(
      "10 OPEN (1,ERR=20)\"CUST\"\n"
      "20 DUMPIPLDEVS \"STATS=Y\"\n"
      "RUN\n",
      {}, 30);
  EXPECT_EQ(r.out.find("!ERROR"), std::string::npos) << r.out << r.err;
  // One wait went silent long enough for its first resynchronisation.
  std::string row = "R1:127.0.0.1" + std::string(8, ' ') + "   1";
  for (int i = 2; i <= 10; ++i) row += "    0";
  row += "     1   ";
  const char* const heading[] = {"*** TCP TIMEOUT INFORMATION", "                                            Level",
                                 "Server                 1    2    3    4    5    6    7    8    9   10 Total SP"};
  size_t at = 0;
  for (const char* line : heading) {
    at = r.out.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << r.out;
  }
  EXPECT_NE(r.out.find(row, at), std::string::npos) << "[" << row << "]\n" << r.out;
}
