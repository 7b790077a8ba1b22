// A read in key order goes on from the key it read last, whatever another
// channel did to the index meanwhile: keys written just above it, keys
// written below it in the same block (the place it remembers no longer
// holds its key), the key itself removed. Classic and B-tree files, over
// many blocks, so that reads step both inside a leaf and across leaves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/statements/test_file_create_support.h"

using filetest::kOk;

TEST(KeyOrderReads, EveryKeyComesOnceInOrderWhileAnotherChannelChangesTheIndex) {
  struct Case {
    const char* name;
    const char* create;
  };
  const std::vector<Case> cases = {
      {"classic", "DIRECT \"KO\",10,2000,12"},
      {"btree", "DIRECT \"KO\",10,0,12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = filetest::session_dir();
    // Even keys 100000-100398 first. While channel 1 reads, channel 2
    // writes the odd key above each even key read, a key just below it
    // ("...Z" sorts between the key before and the key read), and removes
    // every seventh key read. The reads must give 100000-100399, each once,
    // in order; the keys below never come.
    const std::vector<std::string> lines = {
        c.create,
        "10 OPEN (1)\"KO\"; OPEN (2)\"KO\"",
        "20 FOR I=0 TO 199; K$=STR(100000+2*I); WRITE (2,KEY=K$)K$; NEXT I",
        "30 LET N=0; LET B=0; LET P=99999",
        "40 READ (1,END=120)A$",
        "50 LET V=NUM(A$); LET N=N+1",
        "60 IF V<>P+1 THEN LET B=B+1",
        "70 LET P=V",
        "80 IF MOD(V,2)<>0 THEN GOTO 110",
        "90 K$=STR(V+1); WRITE (2,KEY=K$)K$",
        "100 IF V>100000 THEN K$=STR(V-1)+\"Z\"; WRITE (2,KEY=K$)K$",
        "110 IF MOD(N,7)=0 THEN REMOVE (2,KEY=A$)",
        "115 GOTO 40",
        "120 PRINT STR(N)+\" \"+STR(B)+\" \"+STR(P)",
        "RUN",
    };
    std::string raw;
    const auto typed = filetest::type_lines(dir, lines, &raw);
    ASSERT_FALSE(typed.empty());
    for (const filetest::Typed& t : typed) EXPECT_EQ(t.error, kOk) << raw;
    EXPECT_EQ(typed.back().printed, std::vector<std::string>{"400 0 100399"}) << raw;
  }
}
