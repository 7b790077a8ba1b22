// Transactions as a user runs them: TRANSACTION BEGIN, COMMIT, ROLLBACK,
// LOG OPEN and LOG CLOSE on a DIRECT file, their errors, the default
// transaction log and the task's Master.Log slot, PRM NOTRANS, the record
// locks a transaction holds against a second task, and what COMMIT puts on
// disk.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/big_endian.h"
#include "tests/statements/test_file_create_support.h"
#include "tests/support/kbasic_task.h"
#include "tests/support/kbasic_task_dir.h"

namespace {

using kbtask::has;
using kbtask::Task;

using kbtask::run_lines;

std::string dir_with_prm(const std::string& prm) {
  const std::string dir = make_temp_dir();
  filetest::write_text(dir + "/IPLINPUT.TXT", "CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nPRM WAITLOCK=0,STACK=2048" + prm +
                                                  "\nDEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,0,0,.\nIPL 0,255,\nEND\n");
  filetest::write_text(dir + "/TERMINAL", "");
  return dir;
}

struct Step {
  const char* line;
  const char* expected;  // a part of what the line prints; "" nothing in particular
  bool error_free;       // the line must print no error
};

void run_steps(const std::string& dir, const std::vector<Step>& steps) {
  std::vector<std::string> lines;
  for (const Step& s : steps) lines.push_back(s.line);
  const std::vector<std::string> outs = run_lines(dir, lines);
  for (size_t i = 0; i < steps.size(); ++i) {
    if (*steps[i].expected) {
      EXPECT_TRUE(has(outs[i], steps[i].expected)) << steps[i].line << "\n" << outs[i];
    }
    if (steps[i].error_free) {
      EXPECT_FALSE(has(outs[i], "!ERROR")) << steps[i].line << "\n" << outs[i];
    }
  }
}

// The keyed file kinds, each with the WRITE (RECORD) of a record whose
// first two bytes are the key letter and a second letter (%c twice) and
// the read verb that gives those bytes.
struct KeyedKind {
  const char* create;
  const char* write;
  const char* read;
};
const KeyedKind kKeyedKinds[] = {
    {"DIRECT \"D\",4,100,10", "WRITE (1,KEY=\"%c\")\"%c0\"", "READ"},
    {"DIRECT \"D\",4,0,10", "WRITE (1,KEY=\"%c\")\"%c0\"", "READ"},
    {"KISAM \"D\",[1:1],100,10", "WRITE RECORD (1)\"%c0%c0000000\"", "READ RECORD"},
    {"MSORT \"D\",[1:1],\"BYB\":[2:9],100,10", "WRITE RECORD (1)\"%c0%c0000000\"", "READ RECORD"},
};

// Makes file "D" of the kind with a record for each key letter ("K0" for
// K), then begins a transaction, opens it on channels 1 and 2 and runs the
// lines, none of which may fail.
void begin_on_records(Task& t, const KeyedKind& k, const std::string& letters, const std::vector<std::string>& then) {
  std::vector<std::string> lines = {k.create, "OPEN (1)\"D\""};
  for (char c : letters) {
    char buf[80];
    std::snprintf(buf, sizeof buf, k.write, c, c);
    lines.push_back(buf);
  }
  for (const char* l : {"CLOSE (1)", "TRANSACTION BEGIN", "OPEN (1)\"D\"", "OPEN (2)\"D\""}) lines.push_back(l);
  lines.insert(lines.end(), then.begin(), then.end());
  std::string out;
  for (const std::string& line : lines) {
    ASSERT_TRUE(t.run(line, &out));
    EXPECT_FALSE(has(out, "!ERROR")) << line << "\n" << out;
  }
}

// Runs each line in the task: it prints the part given, or no error when
// the part is empty.
void run_checked(Task& t, const std::vector<std::pair<std::string, std::string>>& steps) {
  std::string out;
  for (const auto& [line, expected] : steps) {
    ASSERT_TRUE(t.run(line, &out));
    if (expected.empty())
      EXPECT_FALSE(has(out, "!ERROR")) << line << "\n" << out;
    else
      EXPECT_TRUE(has(out, expected)) << line << "\n" << out;
  }
}

// Makes file "D" and loads a program that writes keys 1 to 300 in a
// transaction, prints "HELD" and waits at INPUT X; the lines given follow.
void load_writer(Task& a, const std::vector<std::string>& then) {
  ASSERT_TRUE(a.run("DIRECT \"D\",6,1000,10"));
  std::vector<std::string> lines = {"10 TRANSACTION BEGIN", "20 OPEN (1)\"D\"", "30 FOR I=1 TO 300",
                                    "40 WRITE (1,KEY=STR(I))\"A\"+STR(I)", "50 NEXT I", "60 PRINT \"HELD\"",
                                    "70 INPUT X"};
  lines.insert(lines.end(), then.begin(), then.end());
  for (const std::string& line : lines) ASSERT_TRUE(a.run(line));
}

}  // namespace

TEST(Transactions, RollbackRestoresCommitKeepsAndTheErrorsOfTheStatements) {
  const std::string dir = dir_with_prm("");
  filetest::write_text(dir + "/L1", "");
  run_steps(dir, {
                     {"DIRECT \"D\",4,100,10", "", true},
                     {"OPEN (1)\"D\"", "", true},
                     {"WRITE (1,KEY=\"K\")\"X0\"", "", true},
                     {"TRANSACTION BEGIN", "", true},
                     // Opened before the log: not for transaction changes.
                     {"WRITE (1,KEY=\"K\")\"X1\"",
                      "!ERROR=64  (Channel Not Opened For Transaction Modifications)", false},
                     // The refused REMOVE gives the channel back: the error
                     // line is not written to the file, nor refused in turn.
                     {"REMOVE (1,KEY=\"K\")",
                      "!ERROR=64  (Channel Not Opened For Transaction Modifications)", false},
                     {"PRINT \"ALIVE\"", "ALIVE", true},
                     {"TRANSACTION BEGIN", "!ERROR=61  (Transaction in Progress)", false},
                     {"ROLLBACK", "", true},
                     {"CLOSE (1)", "", true},
                     {"TRANSACTION BEGIN", "", true},
                     {"OPEN (1)\"D\"", "", true},
                     {"WRITE (1,KEY=\"K\")\"X1\"", "", true},
                     {"WRITE (1,KEY=\"K\")\"X2\"", "", true},
                     {"ROLLBACK", "", true},
                     {"READ (1,KEY=\"K\")A$", "", true},
                     {"PRINT A$", "X0", true},
                     {"TRANSACTION BEGIN", "", true},
                     {"WRITE (1,KEY=\"K\")\"X1\"", "", true},
                     {"WRITE (1,KEY=\"N\")\"NEW\"", "", true},
                     {"WRITE (1,KEY=\"K\")\"X2\"", "", true},
                     {"COMMIT", "", true},
                     {"READ (1,KEY=\"K\")A$", "", true},
                     {"PRINT A$", "X2", true},
                     {"COMMIT", "!ERROR=62  (Transaction Not Started)", false},
                     {"ROLLBACK", "!ERROR=62  (Transaction Not Started)", false},
                     {"LOG CLOSE", "", true},
                     {"COMMIT", "!ERROR=60  (Transaction Log File Not Open)", false},
                     {"ROLLBACK", "!ERROR=60  (Transaction Log File Not Open)", false},
                     {"LOG OPEN \"L1\",\"REWIND\"", "", true},
                     {"COMMIT", "!ERROR=62  (Transaction Not Started)", false},
                     {"LOG OPEN \"L1\",\"REWIND\"", "!ERROR=63  (Transaction Log Already Opened)", false},
                     {"LOG CLOSE", "", true},
                     {"LOG OPEN \"L1\",\"XYZ\"", "!ERROR=17  (Invalid Parameter)", false},
                     {"LOG OPEN \"L1\",\"WRITE-THRU\"", "", true},
                     {"COMMIT", "!ERROR=60", false},
                 });
}

TEST(Transactions, AnInsertRolledBackIsGoneAndRefusedOperationsLeaveTheFiles) {
  const std::string dir = dir_with_prm("");
  filetest::write_text(dir + "/L1", "");
  run_steps(dir, {
                     {"DIRECT \"D\",4,100,10", "", true},
                     {"DIRECT \"E\",4,100,10", "", true},
                     {"SERIAL \"S\",100,0", "", true},
                     {"LOG OPEN \"L1\",\"REWIND\"", "", true},
                     {"OPEN (1)\"D\"", "", true},
                     {"OPEN (2)\"S\"", "", true},
                     {"LOCK (2)", "", true},
                     {"TRANSACTION BEGIN", "", true},
                     {"WRITE (1,KEY=\"NEW\")\"N1\"", "", true},
                     // SERIAL files are neither refused nor logged.
                     {"WRITE (2)\"SER\"", "", true},
                     {"LOG CLOSE", "!ERROR=61  (Transaction in Progress)", false},
                     {"ERASE \"E\"", "!ERROR=61  (Transaction in Progress)", false},
                     {"DIRECT \"F\",4,100,10", "!ERROR=61", false},
                     {"ROLLBACK", "", true},
                     {"READ (1,KEY=\"NEW\",DOM=9999)A$", "!ERROR=11", false},
                     {"TRANSACTION BEGIN", "", true},
                     {"WRITE (1,KEY=\"NEW\")\"N2\"", "", true},
                     {"LOG CLOSE", "!ERROR=61  (Transaction in Progress)", false},
                     {"COMMIT", "", true},
                     {"LOG CLOSE", "", true},
                     {"READ (1,KEY=\"NEW\")A$", "", true},
                     {"PRINT A$", "N2", true},
                 });
  EXPECT_TRUE(filetest::exists(dir + "/E"));
  EXPECT_FALSE(filetest::exists(dir + "/F"));
}

TEST(Transactions, TheDefaultLogAndItsMasterLogSlot) {
  const std::string dir = dir_with_prm("");
  Task t(dir);
  std::string out;
  ASSERT_TRUE(t.run("TRANSACTION BEGIN", &out));
  EXPECT_FALSE(has(out, "!ERROR")) << out;
  ASSERT_TRUE(t.run("PRINT \"<\"+FID(0)+\">\"", &out));
  const std::vector<uint8_t> log = filetest::read_bytes(dir + "/TPLOG.T0");
  ASSERT_GE(log.size(), 80u + 21u);
  EXPECT_EQ(log[8], 'M');
  EXPECT_EQ(log[9], 'r');
  EXPECT_EQ(load_be32(log.data() + 4), 0x00010001u);
  EXPECT_EQ(log[84], 0xFF);  // LO under channel 65532
  EXPECT_EQ(log[85], 0xFC);
  EXPECT_EQ(std::string(log.begin() + 86, log.begin() + 88), "LO");
  std::vector<uint8_t> master = filetest::read_bytes(dir + "/Master.Log");
  ASSERT_GE(master.size(), 80u + 194u);
  EXPECT_EQ(master[8], 'M');
  EXPECT_EQ(master[9], 'm');
  // Task T0 is task number 0: its slot is the first.
  const std::string slot(reinterpret_cast<const char*>(master.data() + 80));
  EXPECT_NE(slot.find("TPLOG.T0"), std::string::npos) << slot;
  // A second task, T1, takes the slot 194 bytes further on.
  {
    Task second(dir);
    ASSERT_TRUE(second.run("TRANSACTION BEGIN", &out));
    EXPECT_FALSE(has(out, "!ERROR")) << out;
    master = filetest::read_bytes(dir + "/Master.Log");
    ASSERT_GE(master.size(), 80u + 2 * 194u);
    const std::string slot1(reinterpret_cast<const char*>(master.data() + 80 + 194));
    EXPECT_NE(slot1.find("TPLOG.T1"), std::string::npos) << slot1;
    EXPECT_TRUE(filetest::exists(dir + "/TPLOG.T1"));
    ASSERT_TRUE(second.run("COMMIT", &out));
    ASSERT_TRUE(second.run("LOG CLOSE", &out));
    master = filetest::read_bytes(dir + "/Master.Log");
    EXPECT_EQ(master[80 + 194], 0);
    EXPECT_NE(master[80], 0);  // the first task's slot stays
  }
  ASSERT_TRUE(t.run("COMMIT", &out));
  ASSERT_TRUE(t.run("LOG CLOSE", &out));
  EXPECT_FALSE(has(out, "!ERROR")) << out;
  master = filetest::read_bytes(dir + "/Master.Log");
  ASSERT_GE(master.size(), 81u);
  EXPECT_EQ(master[80], 0);
}

TEST(Transactions, TheDefaultLogGoesIntoTplogpathWithOrWithoutItsSlash) {
  for (const std::string path : {"tl", "tl/"}) {
    const std::string dir = dir_with_prm(",TPLOGPATH=" + path);
    std::filesystem::create_directory(dir + "/tl");
    Task t(dir);
    std::string out;
    ASSERT_TRUE(t.run("TRANSACTION BEGIN", &out));
    EXPECT_FALSE(has(out, "!ERROR")) << out;
    EXPECT_TRUE(filetest::exists(dir + "/tl/TPLOG.T0")) << path;
    const std::vector<uint8_t> master = filetest::read_bytes(dir + "/Master.Log");
    ASSERT_GE(master.size(), 80u + 194u);
    const std::string slot(reinterpret_cast<const char*>(master.data() + 80));
    EXPECT_NE(slot.find("tl/TPLOG.T0"), std::string::npos) << slot;
    ASSERT_TRUE(t.run("COMMIT", &out));
  }
}

TEST(Transactions, TheDefaultLogOfADeepWorkingDirectoryIsNamedFromThere) {
  // Its full path is longer than the 64 characters of a plain OPEN name.
  const std::string top = dir_with_prm("");
  const std::string dir = top + "/" + std::string(70, 'd');
  std::filesystem::create_directory(dir);
  for (const char* f : {"/IPLINPUT.TXT", "/TERMINAL"}) std::filesystem::copy_file(top + f, dir + f);
  run_steps(dir, {{"DIRECT \"D\",4,100,10", "", true},
                  {"TRANSACTION BEGIN", "", true},
                  {"OPEN (1)\"D\"", "", true},
                  {"WRITE (1,KEY=\"K\")\"X1\"", "", true},
                  {"ROLLBACK", "", true},
                  {"READ (1,KEY=\"K\")A$", "!ERROR=11", false}});
  EXPECT_TRUE(filetest::exists(dir + "/TPLOG.T0"));
}

// A TPLOGPATH= outside the working directory whose log name is too long
// to open: the error, and no empty log made for nothing.
TEST(Transactions, ADefaultLogThatCannotBeOpenedIsNotLeftBehind) {
  const std::string deep = make_temp_dir() + "/" + std::string(70, 'p');
  std::filesystem::create_directory(deep);
  const std::string dir = dir_with_prm(",TPLOGPATH=" + deep);
  run_steps(dir, {{"TRANSACTION BEGIN", "!ERROR=10", false}, {"COMMIT", "!ERROR=60", false}});
  EXPECT_FALSE(filetest::exists(deep + "/TPLOG.T0"));
  // One that was there already stays.
  filetest::write_text(deep + "/TPLOG.T0", "");
  run_steps(dir, {{"TRANSACTION BEGIN", "!ERROR=10", false}});
  EXPECT_TRUE(filetest::exists(deep + "/TPLOG.T0"));
}

TEST(Transactions, MasterLogWithAForeignHeaderRefusesTheLog) {
  const std::string dir = dir_with_prm("");
  filetest::write_text(dir + "/L1", "");
  filetest::write_text(dir + "/Master.Log", std::string(100, 'x'));
  run_steps(dir, {{"LOG OPEN \"L1\",\"REWIND\"", "!ERROR=7", false}, {"COMMIT", "!ERROR=60", false}});
}

TEST(Transactions, UnderNotransEveryStatementDoesNothing) {
  const std::string dir = dir_with_prm(",NOTRANS");
  run_steps(dir, {
                     {"DIRECT \"D\",4,100,10", "", true},
                     {"OPEN (1)\"D\"", "", true},
                     {"WRITE (1,KEY=\"K\")\"X0\"", "", true},
                     {"TRANSACTION BEGIN", "", true},
                     {"WRITE (1,KEY=\"K\")\"X1\"", "", true},
                     {"TRANSACTION BEGIN", "", true},
                     {"ROLLBACK", "", true},
                     {"COMMIT", "", true},
                     {"LOG OPEN \"L1\",\"XYZ\"", "", true},
                     {"LOG CLOSE", "", true},
                     {"READ (1,KEY=\"K\")A$", "", true},
                     {"PRINT A$", "X1", true},
                 });
  EXPECT_FALSE(filetest::exists(dir + "/TPLOG.T0"));
}

TEST(TransactionTasks, AHeldBackRemoveKeepsTheRecordLockedUntilCommit) {
  const std::string dir = dir_with_prm("");
  Task a(dir);
  std::string out;
  ASSERT_TRUE(a.run("DIRECT \"D\",4,100,10"));
  ASSERT_TRUE(a.run("TRANSACTION BEGIN"));
  ASSERT_TRUE(a.run("OPEN (1)\"D\""));
  ASSERT_TRUE(a.run("WRITE (1,KEY=\"K\")\"X0\""));
  ASSERT_TRUE(a.run("WRITE (1,KEY=\"L\")\"Y0\""));
  ASSERT_TRUE(a.run("COMMIT", &out));
  EXPECT_FALSE(has(out, "!ERROR")) << out;

  ASSERT_TRUE(a.run("TRANSACTION BEGIN"));
  ASSERT_TRUE(a.run("REMOVE (1,KEY=\"K\")", &out));
  EXPECT_FALSE(has(out, "!ERROR")) << out;
  Task b(dir);
  ASSERT_TRUE(b.run("OPEN (1)\"D\""));
  ASSERT_TRUE(b.run("READ (1,KEY=\"K\")A$", &out));
  EXPECT_TRUE(has(out, "!ERROR=0 ")) << out;
  // A record the transaction did not touch reads.
  ASSERT_TRUE(b.run("READ (1,KEY=\"L\")A$", &out));
  EXPECT_FALSE(has(out, "!ERROR")) << out;
  ASSERT_TRUE(a.run("COMMIT", &out));
  EXPECT_FALSE(has(out, "!ERROR")) << out;
  ASSERT_TRUE(b.run("READ (1,KEY=\"K\")A$", &out));
  EXPECT_TRUE(has(out, "!ERROR=11")) << out;

  // REMOVE then WRITE of the key before COMMIT leaves it; ROLLBACK after a
  // REMOVE leaves it too.
  ASSERT_TRUE(a.run("TRANSACTION BEGIN"));
  ASSERT_TRUE(a.run("REMOVE (1,KEY=\"L\")"));
  ASSERT_TRUE(a.run("WRITE (1,KEY=\"L\")\"Y1\""));
  ASSERT_TRUE(a.run("COMMIT", &out));
  EXPECT_FALSE(has(out, "!ERROR")) << out;
  ASSERT_TRUE(b.run("READ (1,KEY=\"L\")A$", &out));
  ASSERT_TRUE(b.run("PRINT A$", &out));
  EXPECT_TRUE(has(out, "Y1")) << out;
  ASSERT_TRUE(a.run("TRANSACTION BEGIN"));
  ASSERT_TRUE(a.run("REMOVE (1,KEY=\"L\")"));
  ASSERT_TRUE(a.run("ROLLBACK", &out));
  EXPECT_FALSE(has(out, "!ERROR")) << out;
  ASSERT_TRUE(b.run("READ (1,KEY=\"L\")A$", &out));
  EXPECT_FALSE(has(out, "!ERROR")) << out;
  // A key that does not exist fails at once.
  ASSERT_TRUE(a.run("TRANSACTION BEGIN"));
  ASSERT_TRUE(a.run("REMOVE (1,KEY=\"NONE\")", &out));
  EXPECT_TRUE(has(out, "!ERROR=11")) << out;
  ASSERT_TRUE(a.run("ROLLBACK"));
}

// Many removes held back at once, each answered for its own key alone: a
// write brings back the key it names and no other (not a key it begins
// with, nor one that begins with it), a key removed again after its write
// is held again, and COMMIT performs exactly the removes still held, while
// ROLLBACK gives every record back.
TEST(TransactionTasks, HeldBackRemovesAreAnsweredKeyByKey) {
  for (const char* end : {"COMMIT", "ROLLBACK"}) {
    SCOPED_TRACE(end);
    const std::string dir = dir_with_prm("");
    Task a(dir);
    run_checked(a, {{"DIRECT \"D\",4,100,10", ""}, {"OPEN (1)\"D\"", ""}});
    for (const char* key : {"A", "AB", "ABC", "B", "C", "D"})
      run_checked(a, {{std::string("WRITE (1,KEY=\"") + key + "\")\"" + key + "0\"", ""}});
    run_checked(a, {{"CLOSE (1)", ""},
                    {"TRANSACTION BEGIN", ""},
                    {"OPEN (1)\"D\"", ""},
                    {"REMOVE (1,KEY=\"A\")", ""},
                    {"REMOVE (1,KEY=\"AB\")", ""},
                    {"REMOVE (1,KEY=\"B\")", ""},
                    {"REMOVE (1,KEY=\"C\")", ""},
                    {"REMOVE (1,KEY=\"D\")", ""},
                    {"WRITE (1,KEY=\"AB\")\"AB1\"", ""},
                    {"WRITE (1,KEY=\"B\")\"B1\"", ""},
                    {"WRITE (1,KEY=\"ABC\")\"ABC1\"", ""},
                    {"WRITE (1,KEY=\"E\")\"E1\"", ""},
                    {"REMOVE (1,KEY=\"C\")", "!ERROR=11"},
                    {"WRITE (1,KEY=\"D\")\"D1\"", ""},
                    {"REMOVE (1,KEY=\"D\")", ""}});
    // Each key with the field its read gives, or none for error 11.
    using Fields = std::vector<std::pair<std::string, std::string>>;
    const auto expect_fields = [](Task& t, const Fields& fields) {
      for (const auto& [key, field] : fields) {
        SCOPED_TRACE(key);
        std::string out;
        ASSERT_TRUE(t.run("READ (1,KEY=\"" + key + "\")X$", &out));
        if (field.empty()) {
          EXPECT_TRUE(has(out, "!ERROR=11")) << out;
          continue;
        }
        EXPECT_FALSE(has(out, "!ERROR")) << out;
        ASSERT_TRUE(t.run("PRINT X$", &out));
        EXPECT_TRUE(has(out, field)) << out;
      }
    };
    const Fields changed = {{"A", ""}, {"AB", "AB1"}, {"ABC", "ABC1"}, {"B", "B1"}, {"C", ""}, {"D", ""}, {"E", "E1"}};
    const Fields unchanged = {{"A", "A0"}, {"AB", "AB0"}, {"ABC", "ABC0"}, {"B", "B0"},
                              {"C", "C0"}, {"D", "D0"}, {"E", ""}};
    expect_fields(a, changed);
    run_checked(a, {{end, ""}});
    Task b(dir);
    run_checked(b, {{"OPEN (1)\"D\"", ""}});
    expect_fields(b, std::string(end) == "COMMIT" ? changed : unchanged);
  }
}

TEST(TransactionTasks, AWriteInATransactionHoldsItsRecordUntilItEnds) {
  const std::string dir = dir_with_prm("");
  Task a(dir);
  std::string out;
  ASSERT_TRUE(a.run("DIRECT \"D\",4,100,10"));
  ASSERT_TRUE(a.run("TRANSACTION BEGIN"));
  ASSERT_TRUE(a.run("OPEN (1)\"D\""));
  ASSERT_TRUE(a.run("WRITE (1,KEY=\"K\")\"X1\""));
  Task b(dir);
  ASSERT_TRUE(b.run("OPEN (1)\"D\""));
  ASSERT_TRUE(b.run("READ (1,KEY=\"K\")A$", &out));
  EXPECT_TRUE(has(out, "!ERROR=0 ")) << out;
  ASSERT_TRUE(a.run("ROLLBACK", &out));
  EXPECT_FALSE(has(out, "!ERROR")) << out;
  ASSERT_TRUE(b.run("READ (1,KEY=\"K\")A$", &out));
  EXPECT_TRUE(has(out, "!ERROR=11")) << out;
}

// A transaction that holds many records (more than one batch of lock
// entries) holds every one of them against another task until COMMIT, and
// ROLLBACK of a second such transaction gives every record back as it was.
TEST(TransactionTasks, ATransactionHoldsEveryOneOfManyRecords) {
  const std::string dir = dir_with_prm("");
  Task a(dir);
  std::string out;
  // The program holds its transaction open while it waits for its first
  // INPUT, and the file (with whatever locks are left) for its second.
  load_writer(a, {"80 IF X=1 THEN COMMIT", "90 IF X=2 THEN ROLLBACK", "100 PRINT \"OVER\"", "110 INPUT X",
                  "120 END"});
  Task b(dir);
  ASSERT_TRUE(b.run("OPEN (1)\"D\""));
  // Its own channel: the end of the program closes it.
  for (const char* line : {"10 N=0; OPEN (2)\"D\"", "20 FOR I=1 TO 300", "30 READ (2,KEY=STR(I),ERR=50)A$",
                           "40 IF A$=\"A\"+STR(I) THEN N=N+1", "50 NEXT I", "60 PRINT \"SAME\"+STR(N)"})
    ASSERT_TRUE(b.run(line));
  a.type("RUN");
  ASSERT_TRUE(a.wait_for("HELD", 60)) << a.output();
  for (const int k : {1, 2, 31, 32, 33, 64, 65, 97, 150, 299, 300}) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(b.run("READ (1,KEY=\"" + std::to_string(k) + "\")A$", &out));
    EXPECT_TRUE(has(out, "!ERROR=0 ")) << out;
  }
  a.type("1");
  ASSERT_TRUE(a.wait_for("OVER", 60)) << a.output();
  ASSERT_TRUE(b.run("RUN", &out));
  EXPECT_TRUE(has(out, "SAME300")) << out;
  ASSERT_TRUE(a.run("0"));

  ASSERT_TRUE(a.run("40 WRITE (1,KEY=STR(I))\"B\"+STR(I)"));
  a.type("RUN");
  ASSERT_TRUE(a.wait_for("HELD", 60)) << a.output();
  a.type("2");
  ASSERT_TRUE(a.wait_for("OVER", 60)) << a.output();
  ASSERT_TRUE(b.run("RUN", &out));
  EXPECT_TRUE(has(out, "SAME300")) << out;
  ASSERT_TRUE(a.run("0"));
}

// A task alone on its file takes the records of its transaction without a
// lock call each; they must hold against a task that opens the file later:
// one that comes while the writer waits at its INPUT, and writes made after
// it came.
TEST(TransactionTasks, RecordsWrittenAloneHoldAgainstATaskThatOpensLater) {
  const std::string dir = dir_with_prm("");
  Task a(dir);
  std::string out;
  load_writer(a, {"80 FOR I=301 TO 310", "90 WRITE (1,KEY=STR(I))\"A\"+STR(I)", "100 NEXT I",
                  "110 PRINT \"MORE\"", "120 INPUT X", "130 COMMIT", "140 PRINT \"OVER\"", "150 INPUT X",
                  "160 END"});
  a.type("RUN");
  ASSERT_TRUE(a.wait_for("HELD", 60)) << a.output();
  Task b(dir);
  ASSERT_TRUE(b.run("OPEN (1)\"D\""));
  auto expect_held = [&](const std::vector<int>& keys, bool held) {
    for (const int k : keys) {
      SCOPED_TRACE(k);
      ASSERT_TRUE(b.run("READ (1,KEY=\"" + std::to_string(k) + "\")A$", &out));
      EXPECT_EQ(has(out, "!ERROR=0 "), held) << out;
    }
  };
  expect_held({1, 2, 150, 299, 300}, true);
  a.type("1");
  ASSERT_TRUE(a.wait_for("MORE", 60)) << a.output();
  expect_held({1, 300, 301, 305, 310}, true);
  a.type("1");
  ASSERT_TRUE(a.wait_for("OVER", 60)) << a.output();
  expect_held({1, 150, 301, 310}, false);
  ASSERT_TRUE(a.run("0"));
}

// COMMIT gives back the records of its transaction in one go; a record
// the task holds on another channel of the file, outside the transaction,
// stays held, the committed ones are free, for a task that opens later.
TEST(TransactionTasks, CommitKeepsARecordHeldOutsideTheTransaction) {
  const std::string dir = dir_with_prm("");
  Task a(dir);
  std::string out;
  ASSERT_TRUE(a.run("DIRECT \"D\",6,1000,10"));
  for (const char* line : {"10 OPEN (2)\"D\"", "20 WRITE (2,KEY=\"X\")\"X0\"", "30 TRANSACTION BEGIN",
                           "40 OPEN (1)\"D\"", "50 EXTRACT (2,KEY=\"X\")A$", "60 FOR I=1 TO 50",
                           "70 WRITE (1,KEY=STR(I))\"A\"+STR(I)", "80 NEXT I", "90 COMMIT", "100 PRINT \"OVER\"",
                           "110 INPUT X", "120 END"})
    ASSERT_TRUE(a.run(line));
  a.type("RUN");
  ASSERT_TRUE(a.wait_for("OVER", 60)) << a.output();
  Task b(dir);
  ASSERT_TRUE(b.run("OPEN (1)\"D\""));
  ASSERT_TRUE(b.run("READ (1,KEY=\"X\")A$", &out));
  EXPECT_TRUE(has(out, "!ERROR=0 ")) << out;
  for (const int k : {1, 25, 50}) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(b.run("READ (1,KEY=\"" + std::to_string(k) + "\")A$", &out));
    EXPECT_FALSE(has(out, "!ERROR")) << out;
  }
  ASSERT_TRUE(a.run("0"));
  ASSERT_TRUE(b.run("READ (1,KEY=\"X\")A$", &out));
  EXPECT_FALSE(has(out, "!ERROR")) << out;
}

TEST(Transactions, ALogLeftInsideATransactionThatCannotBeUndoneIsKept) {
  // A log header, then the records a task would have left.
  auto log_with = [](char kind, const std::vector<std::string>& records) {
    std::string f(80, '\0');
    f[4] = 0, f[5] = 1, f[6] = 0, f[7] = 1;
    f[8] = 'M';
    f[9] = kind;
    for (const std::string& body_and_type : records) {
      const std::string type = body_and_type.substr(0, 2), body = body_and_type.substr(2);
      std::string r(18, '\0');
      const uint32_t n = static_cast<uint32_t>(18 + body.size() + 3);
      r[0] = static_cast<char>(n >> 24), r[1] = static_cast<char>(n >> 16), r[2] = static_cast<char>(n >> 8);
      r[3] = static_cast<char>(n);
      r[5] = 1;  // channel 1
      r[6] = type[0], r[7] = type[1];
      f += r + body + std::string(3, '\0');
    }
    return f + std::string(4, '\xFF');
  };
  const std::string wr = std::string("WRT") + std::string(5, '\0') + '\1' + std::string("\0\5KX1", 5) +
                         std::string("\0\4X0", 4);
  struct Case {
    const char* what;
    std::string log;
  } cases[] = {
      {"a change on a file no OP names", log_with('r', {"TB", wr})},
      {"an OP naming a file that is gone", log_with('r', {std::string("OP\0\0\0GONE", 9), "TB", wr})},
      {"a header of another kind", log_with('x', {"TB"})},
  };
  for (const Case& c : cases) {
    const std::string dir = dir_with_prm("");
    filetest::write_text(dir + "/L1", c.log);
    run_steps(dir, {{"LOG OPEN \"L1\",\"REWIND\"", "!ERROR=65  (Transaction \"IN PROGRESS\" File Exists)", false},
                    {"COMMIT", "!ERROR=60", false}});
    const std::vector<uint8_t> after = filetest::read_bytes(dir + "/L1");
    EXPECT_EQ(std::string(after.begin(), after.end()), c.log) << c.what;
  }
}

TEST(Transactions, KisamChangesRollBackAndCommit) {
  const std::string dir = dir_with_prm("");
  run_steps(dir, {
                     {"KISAM \"T1.IDX\",[1:2],100,10", "", true},
                     {"TRANSACTION BEGIN", "", true},
                     {"OPEN (1)\"T1.IDX\"", "", true},
                     {"WRITE RECORD (1)\"B1aaaaaaaa\"", "", true},
                     {"WRITE RECORD (1)\"B2bbbbbbbb\"", "", true},
                     {"COMMIT", "", true},
                     {"TRANSACTION BEGIN", "", true},
                     {"WRITE RECORD (1)\"B1XXXXXXXX\"", "", true},
                     {"WRITE RECORD (1)\"B3cccccccc\"", "", true},
                     {"REMOVE (1,KEY=\"B2\")", "", true},
                     {"ROLLBACK", "", true},
                     {"READ RECORD (1,KEY=\"B1\")R$", "", true},
                     {"PRINT R$", "B1aaaaaaaa", true},
                     {"READ RECORD (1,KEY=\"B2\")R$", "", true},
                     {"READ RECORD (1,KEY=\"B3\")R$", "!ERROR=11", false},
                     {"TRANSACTION BEGIN", "", true},
                     {"REMOVE (1,KEY=\"B2\")", "", true},
                     {"WRITE RECORD (1)\"B1YYYYYYYY\"", "", true},
                     {"COMMIT", "", true},
                     {"READ RECORD (1,KEY=\"B2\")R$", "!ERROR=11", false},
                     {"READ RECORD (1,KEY=\"B1\")R$", "", true},
                     {"PRINT R$", "B1YYYYYYYY", true},
                 });
}

TEST(Transactions, RollbackLeavesAnEncryptAndSlotsNameTheLogsPath) {
  const std::string dir = dir_with_prm("");
  const std::vector<std::string> outs =
      run_lines(dir, {"10 PRINT 1", "100 PRINT 2", "SAVE \"P1\",2000", "DELETE 1,65534", "TRANSACTION BEGIN",
                      "ENCRYPT \"P1\",\"P3\",PWD=\"KEY1\"", "ROLLBACK", "LOG CLOSE", "LOG OPEN \"L1\",\"REWIND\""});
  for (size_t i = 5; i < 8; ++i) EXPECT_FALSE(has(outs[i], "!ERROR")) << i << outs[i];
  // ENCRYPT is no record change: nothing puts the copy back.
  const std::vector<uint8_t> p1 = filetest::read_bytes(dir + "/P1"), p3 = filetest::read_bytes(dir + "/P3");
  EXPECT_FALSE(p3.empty());
  EXPECT_NE(p1, p3);
  // The default log's slot names it under the start directory; LOG OPEN's
  // by the path of the file the name was found as.
  EXPECT_TRUE(has(outs[8], "!ERROR=12")) << outs[8];  // "L1" does not exist yet
  filetest::write_text(dir + "/L1", "");
  Task t(dir);
  ASSERT_TRUE(t.run("TRANSACTION BEGIN"));
  std::vector<uint8_t> master = filetest::read_bytes(dir + "/Master.Log");
  ASSERT_GE(master.size(), 80u + 194u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(master.data() + 80)), dir + "/TPLOG.T0");
  ASSERT_TRUE(t.run("ROLLBACK"));
  ASSERT_TRUE(t.run("LOG CLOSE"));
  std::string out;
  ASSERT_TRUE(t.run("LOG OPEN \"L1\",\"REWIND\"", &out));
  EXPECT_FALSE(has(out, "!ERROR")) << out;
  master = filetest::read_bytes(dir + "/Master.Log");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(master.data() + 80)), dir + "/L1");
}

TEST(TransactionTasks, ARemovedRecordIsGoneForItsTransactionAndHeldForOthers) {
  for (const KeyedKind& k : kKeyedKinds) {
    SCOPED_TRACE(k.create);
    const std::string dir = dir_with_prm("");
    Task a(dir);
    std::string out;
    begin_on_records(a, k, "JKL", {"REMOVE (1,KEY=\"K\")"});
    const std::string read = k.read;
    // By key it is missing; in key order it is passed over, for READ and
    // EXTRACT alike, on the removing channel and on another of the task.
    for (const char* ch : {"1", "2"}) {
      SCOPED_TRACE(std::string("channel ") + ch);
      ASSERT_TRUE(a.run(read + " (" + ch + ",KEY=\"K\")A$", &out));
      EXPECT_TRUE(has(out, "!ERROR=11")) << out;
      ASSERT_TRUE(a.run(std::string("EXTRACT") + (read == "READ" ? "" : " RECORD") + " (" + ch + ",KEY=\"K\")A$", &out));
      EXPECT_TRUE(has(out, "!ERROR=11")) << out;
      ASSERT_TRUE(a.run(read + " (" + ch + ",KEY=\"J\")A$", &out));
      ASSERT_TRUE(a.run(read + " (" + ch + ")B$", &out));
      EXPECT_FALSE(has(out, "!ERROR")) << out;
      ASSERT_TRUE(a.run("PRINT A$(1,2),\"/\",B$(1,2)", &out));
      EXPECT_TRUE(has(out, "J0/L0")) << out;
    }
    // Removing it again finds nothing.
    for (const char* ch : {"1", "2"}) {
      ASSERT_TRUE(a.run(std::string("REMOVE (") + ch + ",KEY=\"K\")", &out));
      EXPECT_TRUE(has(out, "!ERROR=11")) << ch << out;
    }
    // Another task still finds it held.
    Task b(dir);
    ASSERT_TRUE(b.run("OPEN (1)\"D\"", &out));
    EXPECT_FALSE(has(out, "!ERROR")) << out;
    ASSERT_TRUE(b.run(read + " (1,KEY=\"K\")A$", &out));
    EXPECT_TRUE(has(out, "!ERROR=0 ")) << out;
    // ROLLBACK gives it back to both.
    ASSERT_TRUE(a.run("ROLLBACK", &out));
    EXPECT_FALSE(has(out, "!ERROR")) << out;
    for (const char* ch : {"1", "2"}) {
      ASSERT_TRUE(a.run(read + " (" + ch + ",KEY=\"K\")A$", &out));
      ASSERT_TRUE(a.run("PRINT A$(1,2)", &out));
      EXPECT_TRUE(has(out, "K0")) << out;
    }
    ASSERT_TRUE(b.run(read + " (1,KEY=\"K\")A$", &out));
    EXPECT_FALSE(has(out, "!ERROR")) << out;
    // Written again after its REMOVE, it is back for the transaction and
    // stays at COMMIT.
    char again[80];
    std::snprintf(again, sizeof again, k.write, 'K', 'X');
    for (const std::string& line : {std::string("TRANSACTION BEGIN"), std::string("REMOVE (1,KEY=\"K\")"),
                                    std::string(again)}) {
      ASSERT_TRUE(a.run(line, &out));
      EXPECT_FALSE(has(out, "!ERROR")) << line << "\n" << out;
    }
    // DIRECT: the field "X0"; ISAM: the record "K0X0000000".
    const std::string pr = read == "READ" ? "PRINT A$" : "PRINT A$(1,4)";
    const char* want = read == "READ" ? "X0" : "K0X0";
    ASSERT_TRUE(a.run(read + " (1,KEY=\"K\")A$", &out));
    EXPECT_FALSE(has(out, "!ERROR")) << out;
    ASSERT_TRUE(a.run(pr, &out));
    EXPECT_TRUE(has(out, want)) << out;
    // The writing channel holds it until COMMIT, as any record the
    // transaction wrote: the task's other channel finds it busy.
    ASSERT_TRUE(a.run(read + " (2,KEY=\"K\")A$", &out));
    EXPECT_TRUE(has(out, "!ERROR=0 ")) << out;
    ASSERT_TRUE(a.run("COMMIT", &out));
    EXPECT_FALSE(has(out, "!ERROR")) << out;
    ASSERT_TRUE(b.run(read + " (1,KEY=\"K\")A$", &out));
    ASSERT_TRUE(b.run(pr, &out));
    EXPECT_TRUE(has(out, want)) << out;
  }
}

// REMOVE names its record by the key of the first sort, whatever sort is
// current: inside a transaction it is held back until COMMIT under the
// second sort too, its record locked against other tasks, and ROLLBACK or
// the recovery after a kill brings the record back. Under the second sort
// (the third byte) "K" is the key of another record, J, and "L" of none.
TEST(TransactionTasks, ARemoveUnderTheSecondSortIsHeldBackByTheFirstSortsKey) {
  enum class End { kRollback, kKill, kCommit };
  const struct Case {
    const char* create;
    End end;
  } cases[] = {
      {"MSORT \"D\",[1:1],[3:1],100,10", End::kRollback},
      {"MSORT \"D\",[1:1],[3:1],100,10", End::kKill},
      {"MSORT \"D\",[1:1],[3:1],100,10", End::kCommit},
      {"KISAM \"D\",[1:1],[3:1],100,10", End::kRollback},
      {"KISAM \"D\",[1:1],[3:1],100,10", End::kKill},
      {"KISAM \"D\",[1:1],[3:1],100,10", End::kCommit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.create) + " end " + std::to_string(static_cast<int>(c.end)));
    const std::string dir = dir_with_prm("");
    Task a(dir);
    run_checked(a, {{c.create, ""},
                    {"OPEN (1)\"D\"", ""},
                    {"WRITE RECORD (1)\"J0K\"", ""},
                    {"WRITE RECORD (1)\"K0x\"", ""},
                    {"WRITE RECORD (1)\"L0w\"", ""},
                    {"WRITE RECORD (1)\"M0v\"", ""},
                    {"WRITE RECORD (1)\"N0y\"", ""},
                    {"CLOSE (1)", ""},
                    {"TRANSACTION BEGIN", ""},
                    {"OPEN (1)\"D\"", ""},
                    {"READ RECORD (1,SRT=\"1\")A$", ""},
                    {"REMOVE (1,KEY=\"K\")", ""},
                    {"REMOVE (1,KEY=\"L\")", ""},
                    // The sort stays and the cursor goes on from L's place
                    // in it (w), passing over K (x).
                    {"READ RECORD (1)A$", ""},
                    {"PRINT A$(1,3)", "N0y"},
                    {"READ RECORD (1,SRT=\"0\",KEY=\"K\")A$", "!ERROR=11"},
                    {"READ RECORD (1,KEY=\"L\")A$", "!ERROR=11"},
                    {"READ RECORD (1,KEY=\"J\")A$", ""}});
    Task b(dir);
    run_checked(b, {{"OPEN (1)\"D\"", ""},
                    {"READ RECORD (1,KEY=\"K\")A$", "!ERROR=0 "},
                    {"READ RECORD (1,KEY=\"L\")A$", "!ERROR=0 "},
                    {"READ RECORD (1,KEY=\"J\")A$", ""},
                    {"CLOSE (1)", ""}});
    Task* after = &a;
    std::unique_ptr<Task> next;
    if (c.end == End::kKill) {
      a.kill_now();
      EXPECT_NE(a.finish(), 0);
      // The next task of the same ID recovers at its TRANSACTION BEGIN.
      next = std::make_unique<Task>(dir);
      after = next.get();
      run_checked(*after, {{"TRANSACTION BEGIN", ""}, {"OPEN (1)\"D\"", ""}});
    } else {
      run_checked(a, {{c.end == End::kCommit ? "COMMIT" : "ROLLBACK", ""}});
    }
    std::vector<std::pair<std::string, std::string>> finally = {{"READ RECORD (1,SRT=\"0\",KEY=\"J\")A$", ""},
                                                                  {"PRINT A$(1,3)", "J0K"}};
    if (c.end == End::kCommit) {
      finally.insert(finally.end(), {{"READ RECORD (1,KEY=\"K\")A$", "!ERROR=11"},
                                     {"READ RECORD (1,KEY=\"L\")A$", "!ERROR=11"}});
    } else {
      finally.insert(finally.end(), {{"READ RECORD (1,KEY=\"K\")A$", ""},
                                     {"PRINT A$(1,3)", "K0x"},
                                     {"READ RECORD (1,KEY=\"L\")A$", ""},
                                     {"PRINT A$(1,3)", "L0w"}});
    }
    run_checked(*after, finally);
    ASSERT_TRUE(b.run("OPEN (1)\"D\""));
    run_checked(b, finally);
  }
}

// The key functions pass over the records the transaction removed, as reads
// in key order do, on every channel of the task and every keyed file kind;
// another task still sees every key, and after ROLLBACK so does the task.
TEST(TransactionTasks, KeyFunctionsPassOverTheRecordsTheTransactionRemoved) {
  for (const KeyedKind& k : kKeyedKinds) {
    SCOPED_TRACE(k.create);
    const std::string dir = dir_with_prm("");
    Task a(dir);
    std::string out;
    // H, K and N go: the first, one in the middle and the last.
    begin_on_records(a, k, "HJKLMN", {"REMOVE (1,KEY=\"H\")", "REMOVE (2,KEY=\"K\")", "REMOVE (1,KEY=\"N\")"});
    const std::string read = k.read;
    for (const char* ch : {"1", "2"}) {
      SCOPED_TRACE(std::string("channel ") + ch);
      const std::string c = ch;
      const std::vector<std::pair<std::string, std::string>> steps = {
          {read + " (" + c + ",KEY=\"J\")A$", ""},
          {"PRINT \"<\"+KEY(" + c + ")+\">\"", "<L>"},
          // The key KEY( answered is the one the next READ reads.
          {read + " (" + c + ")A$", ""},
          {"PRINT A$(1,2)", "L0"},
          {read + " (" + c + ",KEY=\"L\")A$", ""},
          {"PRINT \"<\"+PKY(" + c + ")+\">\"", "<J>"},
          {"PRINT \"<\"+FKY(" + c + ")+\"><\"+LKY(" + c + ")+\">\"", "<J><M>"},
          {read + " (" + c + ",KEY=\"M\")A$", ""},
          {"PRINT KEY(" + c + ")", "!ERROR=2 "},
      };
      run_checked(a, steps);
    }
    Task b(dir);
    const std::vector<std::pair<std::string, std::string>> others = {
        {"OPEN (1)\"D\"", ""},
        {"PRINT \"<\"+FKY(1)+\"><\"+LKY(1)+\">\"", "<H><N>"},
        {read + " (1,KEY=\"J\")A$", ""},
        {"PRINT \"<\"+KEY(1)+\">\"", "<K>"},
    };
    run_checked(b, others);
    ASSERT_TRUE(a.run("ROLLBACK", &out));
    ASSERT_TRUE(a.run(read + " (1,KEY=\"J\")A$", &out));
    ASSERT_TRUE(a.run("PRINT \"<\"+KEY(1)+\"><\"+FKY(1)+\"><\"+LKY(1)+\">\"", &out));
    EXPECT_TRUE(has(out, "<K><H><N>")) << out;
  }
}

namespace {

// Sets an environment variable for the tasks started while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// While it lives, the tasks started log their syncs to the file log
// (tests/support/sync_log_library.c).
struct SyncsLogged {
  explicit SyncsLogged(const std::string& log)
      : preload("LD_PRELOAD", KB_SYNC_LOG_LIBRARY),
        sink("KB_SYNC_LOG", log),
        // The sanitizers' run-time asks to come first in the list of libraries.
        order("ASAN_OPTIONS", std::string(std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "") +
                                  ":verify_asan_link_order=0") {}
  const ScopedEnv preload, sink, order;
};

// The file names (without their directories) of the lines of a sync log.
std::vector<std::string> synced_names(const std::string& log) {
  std::vector<std::string> names;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) names.push_back(std::filesystem::path(line).filename().string());
  return names;
}

// A field of /proc/PID/io ("write_bytes"), or -1.
long long process_io(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  for (std::string name; in >> name;) {
    long long v = 0;
    in >> v;
    if (name == field + ":") return v;
  }
  return -1;
}

}  // namespace

// COMMIT puts every file the transaction changed on disk once, both files
// of an ISAM pair among them, and only then the log, whose rewind is the
// commit: a commit never reaches the disk ahead of its changes, nor a
// rollback's rewind ahead of its undo.
TEST(Transactions, CommitSyncsEveryFileItChangedOnceAndTheLogLast) {
  const std::string dir = dir_with_prm("");
  const std::string log = dir + "/syncs.txt";
  const SyncsLogged logged(log);
  Task t(dir);
  run_checked(t, {{"DIRECT \"D\",10,100,20", ""},
                  {"KISAM \"K.IDX\",[1:10],100,20", ""},
                  {"DIRECT \"E\",10,100,20", ""},
                  {"TRANSACTION BEGIN", ""},
                  {"OPEN (1)\"D\"", ""},
                  {"OPEN (2)\"K.IDX\"", ""},
                  {"OPEN (3)\"E\"", ""},
                  {"WRITE RECORD (2)\"B000000000Y\"", ""},
                  {"COMMIT", ""}});
  struct Case {
    std::vector<std::string> changes;
    std::vector<std::string> synced;  // before the log, in any order
  } cases[] = {
      {{"WRITE (1,KEY=\"A\")\"X\"", "WRITE (1,KEY=\"B\")\"Y\"", "WRITE RECORD (2)\"A000000000Y\""},
       {"D", "K.IDX", "K.dat"}},
      // A REMOVE is held back until COMMIT: its files are synced all the same.
      {{"REMOVE (2,KEY=\"B000000000\")"}, {"K.IDX", "K.dat"}},
      {{"WRITE (3,KEY=\"A\")\"X\"", "WRITE (1,KEY=\"A\")\"Z\"", "WRITE (3,KEY=\"B\")\"X\""}, {"D", "E"}},
  };
  // A ROLLBACK puts the files it undid on disk before its rewind in the
  // same way; a REMOVE it drops was never performed.
  for (const std::string end : {"COMMIT", "ROLLBACK"})
  for (const Case& c : cases) {
    if (end == "ROLLBACK" && c.changes.front().rfind("REMOVE", 0) == 0) continue;
    SCOPED_TRACE(end + " " + c.changes.front());
    std::vector<std::pair<std::string, std::string>> steps = {{"TRANSACTION BEGIN", ""}};
    for (const std::string& line : c.changes) steps.emplace_back(line, "");
    run_checked(t, steps);
    std::filesystem::remove(log);
    run_checked(t, {{end, ""}});
    const std::vector<std::string> names = synced_names(log);
    size_t log_at = names.size();
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i].rfind("TPLOG.", 0) == 0) log_at = i;
    ASSERT_LT(log_at, names.size()) << "the log was not synced";
    for (const std::string& file : c.synced) {
      const auto first = std::find(names.begin(), names.end(), file);
      ASSERT_TRUE(first != names.end()) << file << " was not synced";
      EXPECT_LT(static_cast<size_t>(first - names.begin()), log_at) << file << " was synced after the log";
      EXPECT_EQ(std::count(names.begin(), names.end(), file), 1) << file;
    }
    for (const std::string& name : names) {
      const bool expected = name.rfind("TPLOG.", 0) == 0 ||
                            std::find(c.synced.begin(), c.synced.end(), name) != c.synced.end();
      EXPECT_TRUE(expected) << name << " was synced but not changed";
    }
  }
}

// The undo of a transaction a kill cut short puts each file it changed on
// disk once, with all its changes, and only then the log that would undo
// them again: overwrites, new keys and removes on two files, the files
// back as they were, each synced once before the log.
TEST(TransactionTasks, TheUndoAfterAKillSyncsEachFileOnceBeforeTheLog) {
  const std::string dir = dir_with_prm("");
  {
    Task a(dir);
    run_checked(a, {{"DIRECT \"D\",6,1000,10", ""},
                    {"DIRECT \"E\",6,1000,10", ""},
                    {"10 OPEN (1)\"D\"", ""},
                    {"20 OPEN (2)\"E\"", ""},
                    {"30 FOR I=1 TO 100", ""},
                    {"40 WRITE (1,KEY=STR(I))\"D\"+STR(I)", ""},
                    {"50 WRITE (2,KEY=STR(I))\"E\"+STR(I)", ""},
                    {"60 NEXT I", ""},
                    {"70 CLOSE (1); CLOSE (2)", ""},
                    {"RUN", ""},
                    {"DELETE 10,70", ""},
                    {"10 TRANSACTION BEGIN", ""},
                    {"20 OPEN (1)\"D\"", ""},
                    {"30 OPEN (2)\"E\"", ""},
                    {"40 FOR I=1 TO 200", ""},
                    {"50 WRITE (1+MOD(I,2),KEY=STR(I))\"X\"+STR(I)", ""},
                    {"60 IF MOD(I,3)=0 THEN REMOVE (1+MOD(I,2),KEY=STR(I))", ""},
                    {"70 NEXT I", ""},
                    {"72 FOR I=5 TO 100 STEP 5", ""},
                    {"74 REMOVE (2-MOD(I,2),KEY=STR(I))", ""},
                    {"76 NEXT I", ""},
                    {"80 PRINT \"HELD\"", ""},
                    {"90 INPUT X", ""}});
    a.type("RUN");
    ASSERT_TRUE(a.wait_for("HELD", 60));
    a.kill_now();
    EXPECT_NE(a.finish(), 0);
  }
  const std::string log = dir + "/syncs.txt";
  const SyncsLogged logged(log);
  Task b(dir);
  run_checked(b, {{"TRANSACTION BEGIN", ""}, {"OPEN (1)\"D\"", ""}, {"OPEN (2)\"E\"", ""}});
  const std::vector<std::string> names = synced_names(log);
  const auto first_log = std::find_if(names.begin(), names.end(),
                                      [](const std::string& n) { return n.rfind("TPLOG.", 0) == 0; });
  ASSERT_TRUE(first_log != names.end()) << "the log was not synced";
  for (const std::string file : {"D", "E"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), file), 1) << file;
    EXPECT_TRUE(std::find(names.begin(), first_log, file) != first_log) << file << " was not synced before the log";
  }
  // Every record as before the transaction, and none of its new keys.
  run_checked(b, {{"10 LET W$=\"\"", ""},
                  {"20 FOR I=1 TO 200", ""},
                  {"30 FOR C=1 TO 2", ""},
                  {"40 LET A$=\"-\"", ""},
                  {"50 READ (C,KEY=STR(I),ERR=60)A$", ""},
                  {"60 IF A$<>\"-\" THEN LET W$=W$+A$+\";\"", ""},
                  {"70 NEXT C", ""},
                  {"80 NEXT I", ""},
                  {"90 PRINT \"[\"+W$+\"]\"", ""}});
  std::string expected;
  for (int i = 1; i <= 100; ++i) expected += "D" + std::to_string(i) + ";E" + std::to_string(i) + ";";
  std::string out;
  ASSERT_TRUE(b.run("RUN", &out, 60));
  EXPECT_TRUE(has(out, "[" + expected + "]")) << out;
}

namespace {

// How each COMMIT of a sync log put the file name on disk, one entry per
// sync of the transaction log "TPLOG.T0": "synced" (its own sync),
// "written" (written and waited for, made durable by the log's flush) or
// "" (not at all).
std::vector<std::string> commits_of(const std::string& log, const std::string& name) {
  std::vector<std::string> commits(1);
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const bool written = line.rfind("written ", 0) == 0;
    const std::string file = std::filesystem::path(written ? line.substr(8) : line).filename().string();
    if (file == "TPLOG.T0")
      commits.emplace_back();
    else if (file == name)
      commits.back() = written ? "written" : "synced";
  }
  commits.pop_back();
  return commits;
}

// The volumes that keep a file's blocks where they are when it is written
// again: there a file's later COMMITs may leave it to the log's flush.
bool keeps_blocks_in_place(const std::string& dir) {
  struct statfs fs{};
  return ::statfs(dir.c_str(), &fs) == 0 && (fs.f_type == 0xEF53 || fs.f_type == 0x58465342);
}

}  // namespace

// A COMMIT writes a file that only changed bytes an earlier COMMIT's sync
// left on disk without a sync of its own, the log's sync right after it
// flushing both: the file's size is the same and all its blocks were
// allocated and written. A file that grew, one with a hole, and one on
// another volume than the log get their own sync, before the log's.
TEST(Transactions, CommitLeavesAFileThatOnlyChangedItsBytesToTheLogsFlush) {
  const std::string probe = make_temp_dir();
  if (!keeps_blocks_in_place(probe)) GTEST_SKIP() << "the temporary folder is on no ext4 or XFS volume";
  // The log apart: in a folder of its own on the memory volume.
  char apart_template[] = "/dev/shm/kb-log-XXXXXX";
  const char* made = ::mkdtemp(apart_template);
  const std::string apart = made != nullptr ? made : "";
  struct RemovedAtEnd {
    std::string dir;
    ~RemovedAtEnd() {
      if (!dir.empty()) std::filesystem::remove_all(dir);
    }
  } const removed{apart};
  struct stat shm{}, tmp{};
  const bool shm_apart = !apart.empty() && ::stat(apart.c_str(), &shm) == 0 && ::stat(probe.c_str(), &tmp) == 0 &&
                         shm.st_dev != tmp.st_dev;
  struct Case {
    const char* what;
    std::string prm;
    bool hole;    // a hole punched into the file's zeros before the third COMMIT
    int fourth;   // the fourth COMMIT's records
    bool reopen;  // the file closed and opened again before the fourth
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // The first COMMIT and the fourth grow the file. The sync after a
      // growth finds blocks given while it ran, and the next one is the
      // file's own sync once more.
      {"plain", "", false, 30000, false, {"", "synced", "synced", "written", "synced", "synced", "written"}},
      // Until the fourth COMMIT's records fill the hole.
      {"a hole", "", true, 30000, false, {"", "synced", "synced", "synced", "synced", "synced", "written"}},
      {"the log apart", ",TPLOGPATH=" + apart, false, 30000, false,
       {"", "synced", "synced", "synced", "synced", "synced", "synced"}},
      // CLOSE gives back the zeros the file grew by: opened again it
      // grows with its records, each COMMIT a change of its size.
      {"closed and opened again", "", false, 10, true, {"", "synced", "synced", "written", "synced", "synced", "synced"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.prm.empty() && !shm_apart) continue;
    const std::string dir = dir_with_prm(c.prm);
    const std::string log = dir + "/syncs.txt";
    const SyncsLogged logged(log);
    Task t(dir);
    // COMMITs of 3,000, 10, 10, the fourth's, 10 and 10 new records, the
    // program waiting between the second and the third.
    run_checked(t, {{"DIRECT \"D\",10,0,100", ""},
                    {"10 TRANSACTION BEGIN", ""},
                    {"20 OPEN (1)\"D\"", ""},
                    {"30 COMMIT", ""},
                    {"40 FOR C=1 TO 6", ""},
                    {"50 TRANSACTION BEGIN", ""},
                    {"60 LET W=10; IF C=1 THEN LET W=3000 ELSE IF C=4 THEN LET W=" + std::to_string(c.fourth), ""},
                    {"70 FOR I=1 TO W", ""},
                    {"80 WRITE (1,KEY=STR(C*100000+I))\"RECORD\",I", ""},
                    {"90 NEXT I", ""},
                    {"100 COMMIT", ""},
                    {"110 IF C=2 THEN PRINT \"WAITING\"; INPUT X$", ""},
                    {"112 IF C<>3 OR " + std::string(c.reopen ? "0" : "1") + " THEN GOTO 120", ""},
                    {"114 CLOSE (1)", ""},
                    {"116 OPEN (1)\"D\"", ""},
                    {"120 NEXT C", ""},
                    {"130 READ (1,KEY=\"400007\")A$,N; PRINT \"[\"+A$+STR(N)+\"]\"", ""}});
    t.type("RUN");
    ASSERT_TRUE(t.wait_for("WAITING", 60)) << t.output();
    if (c.hole) {
      // A page of the zeros the file grew by, past its records, no longer
      // in blocks of the file: the fourth COMMIT's records fill it.
      const int fd = ::open((dir + "/D").c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      const off_t size = ::lseek(fd, 0, SEEK_END);
      ASSERT_GT(size, 1 << 20);
      const off_t at = (size - 65536) / 4096 * 4096;
      const std::vector<uint8_t> page = filetest::read_bytes(dir + "/D");
      ASSERT_TRUE(std::all_of(page.begin() + at, page.begin() + at + 4096, [](uint8_t b) { return b == 0; }));
      ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, 4096), 0);
      EXPECT_EQ(::lseek(fd, 0, SEEK_HOLE), at);
      ::close(fd);
    }
    t.type("GO");
    ASSERT_TRUE(t.wait_for("[RECORD7]", 120)) << t.output();
    EXPECT_FALSE(has(t.output(), "!ERROR")) << t.output();
    t.type("RELEASE");
    EXPECT_EQ(t.finish(), 0);
    EXPECT_EQ(commits_of(log, "D"), c.expected);
  }
}

// A disk that cannot write a file left to the log's flush fails the
// COMMIT with the disk's error, as a failed sync does.
TEST(Transactions, ACommitWhoseFileCannotBeWrittenFails) {
  const std::string dir = dir_with_prm("");
  if (!keeps_blocks_in_place(dir)) GTEST_SKIP() << "the temporary folder is on no ext4 or XFS volume";
  const SyncsLogged logged(dir + "/syncs.txt");
  const ScopedEnv fails("KB_SYNC_RANGE_FAILS", "1");
  Task t(dir);
  run_checked(t, {{"DIRECT \"D\",10,0,100", ""},
                  {"10 TRANSACTION BEGIN", ""},
                  {"20 OPEN (1)\"D\"", ""},
                  {"30 FOR C=1 TO 3", ""},
                  {"40 IF C>1 THEN TRANSACTION BEGIN", ""},
                  {"45 LET W=3000; IF C>1 THEN LET W=10", ""},
                  {"50 FOR I=1 TO W", ""},
                  {"60 WRITE (1,KEY=STR(C*100000+I))\"RECORD\",I", ""},
                  {"70 NEXT I", ""},
                  {"80 COMMIT ERR=110", ""},
                  {"90 NEXT C", ""},
                  {"100 PRINT \"ALL COMMITTED\"; STOP", ""},
                  {"110 PRINT \"COMMIT ERR=\"+STR(ERR)+\" AT \"+STR(C)", ""}});
  std::string out;
  ASSERT_TRUE(t.run("RUN", &out, 120));
  EXPECT_TRUE(has(out, "COMMIT ERR=")) << out;
  EXPECT_TRUE(has(out, " AT 3")) << out;
  EXPECT_FALSE(has(out, "ALL COMMITTED")) << out;
  EXPECT_EQ(commits_of(dir + "/syncs.txt", "D"), (std::vector<std::string>{"synced", "synced", ""}));
}

// A transaction's COMMIT writes to the disk about what it changed: the
// file's pages go back whole at every sync, and large pages in the map of
// a growing file would make each COMMIT write megabytes for a few records.
namespace {

// The bytes of the file in blocks the file system holds as unwritten
// (given ahead, to be converted at their first sync); -1 when it cannot
// say.
long long unwritten_bytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  constexpr unsigned kExtents = 256;
  std::vector<uint8_t> buffer(sizeof(fiemap) + kExtents * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(buffer.data());
  long long unwritten = 0;
  for (uint64_t at = 0;;) {
    std::fill(buffer.begin(), buffer.end(), 0);
    map->fm_start = at;
    map->fm_length = ~0ULL - at;
    map->fm_extent_count = kExtents;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
      unwritten = -1;
      break;
    }
    if (map->fm_mapped_extents == 0) break;
    const fiemap_extent* e = map->fm_extents;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i)
      if (e[i].fe_flags & FIEMAP_EXTENT_UNWRITTEN) unwritten += static_cast<long long>(e[i].fe_length);
    const fiemap_extent& last = e[map->fm_mapped_extents - 1];
    if (last.fe_flags & FIEMAP_EXTENT_LAST) break;
    at = last.fe_logical + last.fe_length;
  }
  ::close(fd);
  return unwritten;
}

}  // namespace

// A file synced at every COMMIT gets its holes as written zeros (a sync
// after a store into unwritten blocks also commits their conversion); one
// written outside transactions keeps the blocks given ahead. Either reads
// the same.
TEST(Transactions, TheHolesOfAFileWrittenInTransactionsBecomeWrittenBlocks) {
  long long unwritten[2] = {};
  for (const bool transactions : {false, true}) {
    SCOPED_TRACE(transactions);
    const std::string dir = dir_with_prm("");
    Task t(dir);
    const std::string begin = transactions ? "TRANSACTION BEGIN" : "REM";
    const std::string commit = transactions ? "COMMIT" : "REM";
    // Records far past the key area leave it a hole until the keys come.
    run_checked(t, {{"DIRECT \"D\",10,100000,100", ""},
                    {"10 " + begin, ""},
                    {"20 OPEN (1)\"D\"", ""},
                    {"30 FOR I=1 TO 1000", ""},
                    {"40 WRITE (1,KEY=STR(1000000000+I))\"RECORD\",I", ""},
                    {"50 IF MOD(I,100)=0 THEN " + commit + "; " + begin, ""},
                    {"60 NEXT I", ""},
                    {"70 " + commit, ""},
                    {"80 READ (1,KEY=\"1000000500\")A$,N; PRINT A$,N", ""}});
    std::string out;
    ASSERT_TRUE(t.run("RUN", &out, 120));
    EXPECT_TRUE(has(out, "RECORD 500")) << out;
    unwritten[transactions] = unwritten_bytes(dir + "/D");
  }
  if (unwritten[0] <= 0) GTEST_SKIP() << "the file system shows no blocks given ahead";
  EXPECT_EQ(unwritten[1], 0);
}

TEST(Transactions, CommitsWriteToTheDiskAboutWhatTheyChanged) {
  const std::string dir = dir_with_prm("");
  Task t(dir);
  // 10,000 records of 2,000 bytes, 20 MB, committed every 100.
  run_checked(t, {{"DIRECT \"D\",10,20000,2000", ""},
                  {"10 TRANSACTION BEGIN", ""},
                  {"20 OPEN (1)\"D\"", ""},
                  {"30 COMMIT", ""},
                  {"40 FOR I=1 TO 10000", ""},
                  {"50 IF MOD(I-1,100)=0 THEN TRANSACTION BEGIN", ""},
                  {"60 WRITE (1,KEY=STR(1000000000+I))\"RECORD\",I", ""},
                  {"70 IF MOD(I,100)=0 THEN COMMIT", ""},
                  {"80 NEXT I", ""}});
  const long long before = process_io(t.pid(), "write_bytes");
  if (before < 0) GTEST_SKIP() << "no I/O accounting in /proc";
  std::string out;
  ASSERT_TRUE(t.run("RUN", &out, 120));
  EXPECT_FALSE(has(out, "!ERROR")) << out;
  const long long written = process_io(t.pid(), "write_bytes") - before;
  // The records, the steps the file grew by and the log come to about 45
  // MB; large pages made it over 200.
  EXPECT_LT(written, 100LL << 20) << written;
}
