// A file on the remote disk behaves as the same file on the local disk: the
// same lines typed against D0 and D1 print the same, the places a channel
// keeps, the records it holds and the errors it meets included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/remote_fixture.h"

namespace {

// A DIRECT file of keys AAA, CCC and EEE (written in that order unless the
// case writes its own) on the disk "@" stands for.
const std::string kThreeKeys =
    "DIRECT \"PAR@\",3,4,20,@,0\n"
    "OPEN (1)\"PAR@\"\n"
    "WRITE (1,KEY=\"AAA\")\"A\"\n"
    "WRITE (1,KEY=\"CCC\")\"C\"\n"
    "WRITE (1,KEY=\"EEE\")\"E\"\n"
    "CLOSE (1)\n"
    "OPEN (1)\"PAR@\"\n";

// An INDEXED file of records R0, R1 and R2.
const std::string kThreeIndexed =
    "INDEXED \"IDX@\",4,20,@,0\n"
    "OPEN (1)\"IDX@\"\n"
    "WRITE (1,IND=0)\"R0\"\n"
    "WRITE (1,IND=1)\"R1\"\n"
    "WRITE (1,IND=2)\"R2\"\n"
    "CLOSE (1)\n"
    "OPEN (1)\"IDX@\"\n";

const char kEndOfFile[] = "!ERROR=2  (End-of-File)";
const char kMissingKey[] = "!ERROR=11  (Missing or Duplicate key)";
const char kBusy[] = "!ERROR=0  (File or Record or Device Busy/Timeout Error)";

std::string on_disk(const std::string& lines, char disk) {
  std::string out = lines;
  for (char& c : out)
    if (c == '@') c = disk;
  return out;
}

struct ParityCase {
  const char* what;
  std::string lines;
  std::vector<std::string> printed;  // what the local disk prints
};

void expect_parity(const ParityCase& c) {
  SCOPED_TRACE(c.what);
  RemoteFixture f;
  const KbasicRun local = f.run(on_disk(c.lines, '0'));
  const KbasicRun remote = f.run(on_disk(c.lines, '1'));
  EXPECT_EQ(printed_lines(local.out), c.printed) << local.out << local.err;
  EXPECT_EQ(printed_lines(remote.out), printed_lines(local.out)) << remote.out << remote.err;
}

}  // namespace

TEST(RemoteLocalParity, DirectFilePlacesAndHeldRecords) {
  const ParityCase cases[] = {
      {"a READ after EXTRACT gives the held record again",
       kThreeKeys + "EXTRACT (1,KEY=\"CCC\")A$\nREAD (1)B$\nREAD (1)C$\nPRINT A$,B$,C$\n",
       {"CCE"}},
      {"after REMOVE the place is after the removed key",
       kThreeKeys + "READ (1,KEY=\"AAA\")A$\nREMOVE (1,KEY=\"EEE\")\nREAD (1)A$\n",
       {kEndOfFile}},
      {"PREAD right after OPEN has nothing before it",
       kThreeKeys + "PREAD (1)A$\n",
       {kEndOfFile}},
      {"IND=0 is the first record written",
       "DIRECT \"PAR@\",3,4,20,@,0\nOPEN (1)\"PAR@\"\nWRITE (1,KEY=\"CCC\")\"C\"\nWRITE (1,KEY=\"AAA\")\"A\"\n"
       "READ (1,IND=0)A$\nPRINT A$\n",
       {"C"}},
      {"a record another channel holds is busy for REMOVE and stays",
       kThreeKeys + "OPEN (2)\"PAR@\"\nEXTRACT (1,KEY=\"AAA\")A$\nREMOVE (2,KEY=\"AAA\")\n"
       "READ (1,KEY=\"AAA\")B$\nPRINT B$\n",
       {kBusy, "A"}},
  };
  for (const ParityCase& c : cases) expect_parity(c);
}

// IND( and the place of a channel around held records and IND=, on DIRECT
// and INDEXED files.
TEST(RemoteLocalParity, RecordIndexAndPlaceAroundHeldRecords) {
  const ParityCase cases[] = {
      {"IND( of a held DIRECT record is its number", kThreeKeys + "EXTRACT (1,KEY=\"CCC\")A$\nPRINT IND(1)\n", {" 1"}},
      {"IND( after IND= on a DIRECT file", kThreeKeys + "READ (1,IND=1)A$\nPRINT A$,IND(1)\n", {"C 2"}},
      {"an INDEXED record held is read again, then the next",
       kThreeIndexed + "EXTRACT (1,IND=1)A$\nREAD (1)A$\nPRINT A$\nREAD (1)A$\nPRINT A$\n",
       {"R1", "R2"}},
      {"IND( of a held INDEXED record", kThreeIndexed + "READ (1)A$\nEXTRACT (1)A$\nPRINT A$,IND(1)\n", {"R1 1"}},
      {"PEXTRACT then READ on an INDEXED file",
       kThreeIndexed + "READ (1)A$\nREAD (1)A$\nPEXTRACT (1)A$\nREAD (1)B$\nREAD (1)C$\nPRINT A$,B$,C$\n",
       {"R0R0R1"}},
  };
  for (const ParityCase& c : cases) expect_parity(c);
}

// The client's part of a held record on a remote channel: its key and a
// REMOVE of it without KEY=.
TEST(RemoteLocalParity, HeldRecordKeyAndRemoveOnTheClient) {
  const ParityCase cases[] = {
      {"KEY( after EXTRACT gives the held key", kThreeKeys + "EXTRACT (1,KEY=\"CCC\")A$\nPRINT KEY(1)\n", {"CCC"}},
      {"REMOVE without KEY= removes the held record",
       kThreeKeys + "EXTRACT (1,KEY=\"AAA\")A$\nREMOVE (1)\nREAD (1,KEY=\"CCC\")A$\nPRINT A$\nREAD (1,KEY=\"AAA\")A$\n",
       {"C", kMissingKey}},
      {"WRITE without KEY= rewrites the held record",
       kThreeKeys + "EXTRACT (1,KEY=\"AAA\")A$\nWRITE (1)\"Z\"\nREAD (1,KEY=\"AAA\")A$\nPRINT A$\n", {"Z"}},
  };
  for (const ParityCase& c : cases) expect_parity(c);
}
