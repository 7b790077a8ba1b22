// What the next task makes of the transaction log a task left: a log
// damaged between the runs makes its TRANSACTION BEGIN fail with 65 and
// keeps the log and the files as they are; an intact one, rewound and used
// again, gives back exactly the last transaction's changes, also when the
// log grew in steps and holds zeros behind its records, or the kill came
// while a record was being stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/big_endian.h"
#include "tests/statements/test_file_create_support.h"
#include "tests/support/kbasic_task.h"
#include "tests/support/kbasic_task_dir.h"

namespace {

using kbtask::has;
using kbtask::Task;

// The position of the n-th record of the type in a transaction log, or 0.
size_t record_at(const std::vector<uint8_t>& log, const char* type, int n = 1) {
  size_t at = 80;
  while (at + 8 <= log.size()) {
    const uint32_t len = load_be32(log.data() + at);
    if (len == 0xFFFFFFFFu || len < 21) return 0;
    if (log[at + 6] == type[0] && log[at + 7] == type[1] && --n == 0) return at;
    at += len;
  }
  return 0;
}

// Where the log's records end: the position of its end marker.
size_t records_end(const std::vector<uint8_t>& log) {
  size_t at = 80;
  while (at + 4 <= log.size()) {
    const uint32_t len = load_be32(log.data() + at);
    if (len == 0xFFFFFFFFu || len < 21) return at;
    at += len;
  }
  return at;
}

// Whether the log's records end in the end marker, with nothing behind it
// but the zeros of the step its file last grew by.
bool ends_in_marker(const std::vector<uint8_t>& log) {
  size_t filled = log.size();
  while (filled > 80 && log[filled - 1] == 0) --filled;
  return filled >= 84 && load_be32(log.data() + filled - 4) == 0xFFFFFFFFu;
}

// Types the lines in a task of dir; the task is then killed, its
// transaction left unfinished.
void run_then_kill(const std::string& dir, const std::vector<std::string>& lines) {
  EXPECT_EQ(kbtask::run_and_kill(dir, lines), "");
}

// What the lines print, one task of dir running them.
std::vector<std::string> run_lines_to_release(const std::string& dir, const std::vector<std::string>& lines) {
  Task t(dir);
  std::vector<std::string> outs;
  for (const std::string& line : lines) {
    std::string out;
    EXPECT_TRUE(t.run(line, &out)) << line;
    outs.push_back(out);
  }
  t.type("RELEASE");
  t.finish();
  return outs;
}

const char* const kSetUp[] = {"DIRECT \"D\",4,100,10", "OPEN (1)\"D\"", "WRITE (1,KEY=\"K\")\"X0\"", "CLOSE (1)"};

}  // namespace

TEST(TransactionLogDamage, ADamagedLogGives65AndLeavesLogAndFile) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  auto put32 = [](std::vector<uint8_t>& l, size_t at, uint32_t v) {
    ASSERT_NE(at, 0u);
    put_be32(l.data() + at, v);
  };
  const Case cases[] = {
      // Behind a TB's length made a marker it would be a rewind cut short.
      {"the WR's length made an end marker", [&](auto& l) { put32(l, record_at(l, "WR"), 0xFFFFFFFFu); }},
      {"the TB's type made ZZ",
       [](auto& l) {
         const size_t at = record_at(l, "TB");
         ASSERT_NE(at, 0u);
         l[at + 6] = l[at + 7] = 'Z';
       }},
      {"the WR's type made ZZ",
       [](auto& l) {
         const size_t at = record_at(l, "WR");
         ASSERT_NE(at, 0u);
         l[at + 6] = l[at + 7] = 'Z';
       }},
      {"the TB's length too short for a record", [&](auto& l) { put32(l, record_at(l, "TB"), 5); }},
      {"the TB's length past the file's end", [&](auto& l) { put32(l, record_at(l, "TB"), 0x00FFFFFFu); }},
      {"the WR's length one byte long",
       [&](auto& l) {
         const size_t at = record_at(l, "WR");
         put32(l, at, load_be32(l.data() + at) + 1);
       }},
      {"the WR's program-name length past its record",
       [](auto& l) {
         const size_t at = record_at(l, "WR");
         ASSERT_NE(at, 0u);
         l[at + load_be32(l.data() + at) - 1] = 60;
       }},
      // The log grew ahead of its records: only zeros may follow them.
      {"a byte in the zeros behind the end marker",
       [](auto& l) {
         ASSERT_GT(l.size(), records_end(l) + 8);
         l.back() = 1;
       }},
      {"the WR's marker zeroed, a byte in the zeros behind it",
       [](auto& l) {
         const size_t end = records_end(l);
         ASSERT_GT(l.size(), end + 8);
         std::fill(l.begin() + static_cast<long>(end), l.begin() + static_cast<long>(end) + 4, 0);
         l.back() = 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = kbtask::task_dir(0);
    std::vector<std::string> lines(std::begin(kSetUp), std::end(kSetUp));
    for (const char* l : {"TRANSACTION BEGIN", "OPEN (1)\"D\"", "WRITE (1,KEY=\"K\")\"X1\""}) lines.push_back(l);
    run_then_kill(dir, lines);
    std::vector<uint8_t> log = filetest::read_bytes(dir + "/TPLOG.T0");
    c.damage(log);
    filetest::write_text(dir + "/TPLOG.T0", std::string(log.begin(), log.end()));
    const std::vector<std::string> outs =
        run_lines_to_release(dir, {"TRANSACTION BEGIN", "OPEN (1)\"D\"", "READ (1,KEY=\"K\")X$", "PRINT \"[\"+X$+\"]\""});
    EXPECT_TRUE(has(outs[0], "!ERROR=65  (Transaction \"IN PROGRESS\" File Exists)")) << outs[0];
    EXPECT_TRUE(has(outs[3], "[X1]")) << outs[3];
    EXPECT_EQ(filetest::read_bytes(dir + "/TPLOG.T0"), log);
  }
}

TEST(TransactionLogDamage, ARewindStoppedByAKillEndsTheLogAtItsMarker) {
  // A COMMIT's rewind stores its marker over the TB's length first, then
  // zeros over the records, the TB's channel and type last: a task killed
  // in it leaves the marker with the rest of the TB behind it, and some of
  // the zeros. The transaction is committed from the marker on: the next
  // task finds nothing to undo.
  struct Case {
    const char* what;
    bool some_zeros;
  };
  for (const Case& c : {Case{"killed after the marker", false}, Case{"killed in the zeros", true}}) {
    SCOPED_TRACE(c.what);
    const std::string dir = kbtask::task_dir(0);
    std::vector<uint8_t> in_commit;
    {
      Task t(dir);
      for (const std::string& l : std::vector<std::string>{
               "DIRECT \"G\",4,2000,100", "10 TRANSACTION BEGIN", "20 OPEN (1)\"G\"", "30 FOR I=1 TO 300",
               "40 WRITE (1,KEY=STR(I:\"0000\"))STR(I)+\"0123456789\"", "50 NEXT I", "60 PRINT \"WRITTEN\"",
               "70 INPUT X$", "80 COMMIT", "90 PRINT \"ENDED\"", "100 INPUT X$"})
        ASSERT_TRUE(t.run(l)) << l;
      t.type("RUN");
      ASSERT_TRUE(t.wait_for("WRITTEN", 60)) << t.output();
      in_commit = filetest::read_bytes(dir + "/TPLOG.T0");
      t.type("GO");
      ASSERT_TRUE(t.wait_for("ENDED", 60)) << t.output();
      t.kill_now();
      EXPECT_NE(t.finish(), 0);
    }
    const size_t tb = record_at(in_commit, "TB");
    const size_t end = records_end(in_commit);
    ASSERT_NE(tb, 0u);
    ASSERT_NE(record_at(in_commit, "IN"), 0u);
    put_be32(in_commit.data() + tb, 0xFFFFFFFFu);
    if (c.some_zeros)
      std::fill(in_commit.begin() + static_cast<long>(tb + 8), in_commit.begin() + static_cast<long>((tb + end) / 2), 0);
    filetest::write_text(dir + "/TPLOG.T0", std::string(in_commit.begin(), in_commit.end()));
    const std::vector<std::string> outs = run_lines_to_release(
        dir, {"TRANSACTION BEGIN", "OPEN (1)\"G\"", "READ (1,KEY=\"0300\")A$", "PRINT \"[\"+A$+\"]\"", "ROLLBACK"});
    EXPECT_FALSE(has(outs[0], "!ERROR")) << outs[0];
    EXPECT_TRUE(has(outs[3], "[3000123456789]")) << outs[3];
  }
}

TEST(TransactionLogDamage, ADamagedOlderRecordLeavesTheNewerChangesInPlace) {
  // The newest change is undone first: a damaged image in an older record
  // must be found before that, or the files are left half undone.
  const std::string dir = kbtask::task_dir(0);
  std::vector<std::string> lines(std::begin(kSetUp), std::end(kSetUp));
  for (const char* l : {"TRANSACTION BEGIN", "OPEN (1)\"D\"", "WRITE (1,KEY=\"K\")\"X1\"", "WRITE (1,KEY=\"J\")\"J1\""})
    lines.push_back(l);
  run_then_kill(dir, lines);
  std::vector<uint8_t> log = filetest::read_bytes(dir + "/TPLOG.T0");
  const size_t at = record_at(log, "WR");
  ASSERT_NE(at, 0u);
  ASSERT_NE(record_at(log, "IN"), 0u);
  // The WR's image length, just behind its locator, made longer than its body.
  put_be16(log.data() + at + 18 + 7, 0x4000);
  filetest::write_text(dir + "/TPLOG.T0", std::string(log.begin(), log.end()));
  const std::vector<std::string> outs = run_lines_to_release(
      dir, {"TRANSACTION BEGIN", "OPEN (1)\"D\"", "READ (1,KEY=\"K\")A$", "READ (1,KEY=\"J\")B$",
            "PRINT \"[\"+A$+\"/\"+B$+\"]\""});
  EXPECT_TRUE(has(outs[0], "!ERROR=65  (Transaction \"IN PROGRESS\" File Exists)")) << outs[0];
  EXPECT_TRUE(has(outs[4], "[X1/J1]")) << outs[4];
  EXPECT_EQ(filetest::read_bytes(dir + "/TPLOG.T0"), log);
}

TEST(TransactionLogDamage, AnIntactLogRewoundAndUsedAgainUndoesOnlyItsLastTransaction) {
  // A long transaction committed, then a short one killed: what the long
  // one left behind the short one's records is gone from the log, and the
  // short one's changes are undone. The OPEN inside the first transaction
  // names "E" for the second: its OP record survives the rewind, and the
  // committed write before it is not taken for an unfinished one.
  const std::string dir = kbtask::task_dir(0);
  std::vector<std::string> lines(std::begin(kSetUp), std::end(kSetUp));
  for (const char* l : {"DIRECT \"E\",4,100,10", "TRANSACTION BEGIN", "OPEN (1)\"D\"", "WRITE (1,KEY=\"K\")\"C1\"",
                        "OPEN (2)\"E\"", "WRITE (1,KEY=\"K2\")\"CTWOXX\"",
                        "WRITE (1,KEY=\"K3\")\"CTHREE\"", "WRITE (2,KEY=\"K\")\"E1\"", "COMMIT",
                        "TRANSACTION BEGIN", "WRITE (2,KEY=\"K\")\"E2\"", "WRITE (1,KEY=\"K\")\"U1\""})
    lines.push_back(l);
  run_then_kill(dir, lines);
  const std::vector<uint8_t> log = filetest::read_bytes(dir + "/TPLOG.T0");
  EXPECT_TRUE(ends_in_marker(log));
  EXPECT_EQ(record_at(log, "TB", 2), 0u);  // one TB: the first transaction's went with its rewind
  const std::vector<std::string> outs = run_lines_to_release(
      dir, {"TRANSACTION BEGIN", "OPEN (1)\"D\"", "OPEN (2)\"E\"", "READ (1,KEY=\"K\")A$", "READ (1,KEY=\"K3\")B$",
            "READ (2,KEY=\"K\")C$", "PRINT \"[\"+A$+\"/\"+B$+\"/\"+C$+\"]\"", "ROLLBACK"});
  EXPECT_FALSE(has(outs[0], "!ERROR")) << outs[0];
  EXPECT_TRUE(has(outs[6], "[C1/CTHREE/E1]")) << outs[6];
}

TEST(TransactionLogDamage, ACommittedWriteBeforeAnOpenInItsTransactionStays) {
  const std::string dir = kbtask::task_dir(0);
  std::vector<std::string> lines(std::begin(kSetUp), std::end(kSetUp));
  for (const char* l : {"DIRECT \"E\",4,100,10", "TRANSACTION BEGIN", "OPEN (1)\"D\"", "WRITE (1,KEY=\"K\")\"C1\"",
                        "OPEN (2)\"E\"", "COMMIT"})
    lines.push_back(l);
  run_lines_to_release(dir, lines);
  const std::vector<std::string> outs =
      run_lines_to_release(dir, {"TRANSACTION BEGIN", "OPEN (1)\"D\"", "READ (1,KEY=\"K\")A$", "PRINT \"[\"+A$+\"]\""});
  EXPECT_FALSE(has(outs[0], "!ERROR")) << outs[0];
  EXPECT_TRUE(has(outs[3], "[C1]")) << outs[3];
}

TEST(TransactionLogDamage, AnyChangeThatDoesNotFitItsFileGives65AndTouchesNoFile) {
  // Two files changed in the transaction: the damage is in the older
  // change (or in the older file's OPEN), so that undoing the newer one
  // first would already have changed a file.
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  // Offsets inside the first WR (file A's change): its body starts at 18
  // with the 7-byte locator, then the first image's length and its key.
  constexpr size_t kBody = 18, kImage = kBody + 7;
  auto first_wr = [](std::vector<uint8_t>& l) {
    const size_t at = record_at(l, "WR");
    EXPECT_NE(at, 0u);
    return at;
  };
  const Case cases[] = {
      {"the key's length byte zeroed (an empty key)", [&](auto& l) { l[first_wr(l) + kBody + 6] = 0; }},
      {"the key's last byte zeroed", [&](auto& l) { l[first_wr(l) + kImage + 2 + 1] = 0; }},
      {"the locator's kind not one a change has", [&](auto& l) { l[first_wr(l) + kBody] = 'X'; }},
      {"the before-image one byte shorter than its body",
       [&](auto& l) {
         const size_t at = first_wr(l);
         const size_t second = at + kImage + load_be16(l.data() + at + kImage);
         put_be16(l.data() + second, static_cast<uint16_t>(load_be16(l.data() + second) - 1));
       }},
      {"the record's length past the log's end",
       [&](auto& l) {
         const size_t at = first_wr(l);
         put_be32(l.data() + at, static_cast<uint32_t>(l.size()));
       }},
      {"the older file's OPEN naming a file that is missing",
       [](auto& l) {
         const size_t at = record_at(l, "OP", 1);
         ASSERT_NE(at, 0u);
         const std::string text(l.begin() + static_cast<long>(at), l.end());
         const size_t name = text.find("FILEA");
         ASSERT_NE(name, std::string::npos);
         l[at + name + 4] = 'Q';
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = kbtask::task_dir(0);
    run_then_kill(dir, {"DIRECT \"FILEA\",4,100,10", "DIRECT \"FILEB\",4,100,10", "OPEN (1)\"FILEA\"",
                       "OPEN (2)\"FILEB\"", "WRITE (1,KEY=\"KA\")\"A0\"", "WRITE (2,KEY=\"KB\")\"B0\"", "CLOSE (1)",
                       "CLOSE (2)", "TRANSACTION BEGIN", "OPEN (1)\"FILEA\"", "OPEN (2)\"FILEB\"",
                       "WRITE (1,KEY=\"KA\")\"A1\"", "WRITE (2,KEY=\"KB\")\"B1\""});
    std::vector<uint8_t> log = filetest::read_bytes(dir + "/TPLOG.T0");
    c.damage(log);
    filetest::write_text(dir + "/TPLOG.T0", std::string(log.begin(), log.end()));
    const std::vector<uint8_t> a = filetest::read_bytes(dir + "/FILEA");
    const std::vector<uint8_t> b = filetest::read_bytes(dir + "/FILEB");
    const std::vector<std::string> outs = run_lines_to_release(dir, {"TRANSACTION BEGIN"});
    EXPECT_TRUE(has(outs[0], "!ERROR=65  (Transaction \"IN PROGRESS\" File Exists)")) << outs[0];
    EXPECT_EQ(filetest::read_bytes(dir + "/FILEA"), a);
    EXPECT_EQ(filetest::read_bytes(dir + "/FILEB"), b);
    EXPECT_EQ(filetest::read_bytes(dir + "/TPLOG.T0"), log);
  }
}

TEST(TransactionLogDamage, ALongTransactionKilledInItsGrownLogIsUndoneWhole) {
  // Enough changes for the log to grow by more than one step: the kill
  // leaves it longer than its records, zeros behind the marker.
  const std::string dir = kbtask::task_dir(0);
  {
    Task t(dir);
    for (const char* l : kSetUp) ASSERT_TRUE(t.run(l)) << l;
    // The program waits at its INPUT inside the transaction.
    for (const char* l : {"DIRECT \"G\",4,2000,100", "10 LET F$=\"0123456789\"; LET F$=F$+F$+F$+F$+F$+F$+F$+F$+F$",
                          "20 TRANSACTION BEGIN", "30 OPEN (1)\"D\"", "40 WRITE (1,KEY=\"K\")\"X1\"",
                          "50 OPEN (2)\"G\"", "60 FOR I=1 TO 1500", "70 WRITE (2,KEY=STR(I:\"0000\"))STR(I)+F$",
                          "80 NEXT I", "90 PRINT \"WRITTEN\"", "100 INPUT X$"})
      ASSERT_TRUE(t.run(l)) << l;
    t.type("RUN");
    ASSERT_TRUE(t.wait_for("WRITTEN", 60)) << t.output();
    t.kill_now();
    EXPECT_NE(t.finish(), 0);
  }
  const std::vector<uint8_t> log = filetest::read_bytes(dir + "/TPLOG.T0");
  const size_t end = records_end(log);
  EXPECT_GT(end, 128u << 10);
  EXPECT_GT(log.size(), end + 4);
  EXPECT_TRUE(ends_in_marker(log));
  const std::vector<std::string> outs = run_lines_to_release(
      dir, {"TRANSACTION BEGIN", "OPEN (1)\"D\"", "READ (1,KEY=\"K\")A$", "PRINT \"[\"+A$+\"]\"",
            "OPEN (2)\"G\"", "READ (2,KEY=\"0001\")B$", "READ (2,KEY=\"1500\")B$", "ROLLBACK"});
  EXPECT_FALSE(has(outs[0], "!ERROR")) << outs[0];
  EXPECT_TRUE(has(outs[3], "[X0]")) << outs[3];
  EXPECT_TRUE(has(outs[5], "!ERROR=11")) << outs[5];
  EXPECT_TRUE(has(outs[6], "!ERROR=11")) << outs[6];
}

TEST(TransactionLogDamage, AKillWhileARecordIsStoredCountsItAsNeverWritten) {
  // The log as a kill leaves it at each point of storing the last record
  // (the insert of J): its length goes over the old marker first, then the
  // rest, its own marker last. The change it logs comes after all of that,
  // so the file is as before the insert; the change before it is undone.
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&, size_t at, size_t end)> state;
  };
  auto zero = [](std::vector<uint8_t>& l, size_t from, size_t to) {
    std::fill(l.begin() + static_cast<long>(from), l.begin() + static_cast<long>(to), 0);
  };
  const Case cases[] = {
      {"nothing stored: the old marker, zeros behind it",
       [&](auto& l, size_t at, size_t end) {
         zero(l, at, end + 4);
         put_be32(l.data() + at, 0xFFFFFFFFu);
       }},
      {"its length alone", [&](auto& l, size_t at, size_t end) { zero(l, at + 4, end + 4); }},
      {"its length and half its bytes", [&](auto& l, size_t at, size_t end) { zero(l, (at + end) / 2, end + 4); }},
      {"all of it but its marker", [&](auto& l, size_t, size_t end) { zero(l, end, end + 4); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = kbtask::task_dir(0);
    std::vector<uint8_t> before_insert;
    {
      Task t(dir);
      std::vector<std::string> lines(std::begin(kSetUp), std::end(kSetUp));
      for (const char* l : {"TRANSACTION BEGIN", "OPEN (1)\"D\"", "WRITE (1,KEY=\"K\")\"X1\""}) lines.push_back(l);
      for (const std::string& line : lines) ASSERT_TRUE(t.run(line)) << line;
      before_insert = filetest::read_bytes(dir + "/D");
      std::string out;
      ASSERT_TRUE(t.run("WRITE (1,KEY=\"J\")\"J1\"", &out));
      ASSERT_FALSE(has(out, "!ERROR")) << out;
      t.kill_now();
      EXPECT_NE(t.finish(), 0);
    }
    std::vector<uint8_t> log = filetest::read_bytes(dir + "/TPLOG.T0");
    const size_t at = record_at(log, "IN"), end = records_end(log);
    ASSERT_NE(at, 0u);
    ASSERT_GE(log.size(), end + 4);
    c.state(log, at, end);
    filetest::write_text(dir + "/TPLOG.T0", std::string(log.begin(), log.end()));
    filetest::write_text(dir + "/D", std::string(before_insert.begin(), before_insert.end()));
    const std::vector<std::string> outs = run_lines_to_release(
        dir, {"TRANSACTION BEGIN", "OPEN (1)\"D\"", "READ (1,KEY=\"K\")A$", "PRINT \"[\"+A$+\"]\"",
              "READ (1,KEY=\"J\")B$", "ROLLBACK"});
    EXPECT_FALSE(has(outs[0], "!ERROR")) << outs[0];
    EXPECT_TRUE(has(outs[3], "[X0]")) << outs[3];
    EXPECT_TRUE(has(outs[4], "!ERROR=11")) << outs[4];
  }
}

TEST(TransactionLogDamage, CommitAndRollbackRewindTheLogForTheNextTransaction) {
  // A transaction's end leaves the log as its next one wants it: the OP
  // record of the OPEN inside it written back, its marker, and only zeros
  // over the records that were, the file keeping its size; a transaction
  // too long to be zeroed again is cut away. LOG CLOSE then cuts the log
  // to its records. Either way a task that opens the log after this one
  // was killed finds nothing to undo. The program waits at its INPUTs for
  // the log to be looked at.
  struct Case {
    std::string end;
    int writes;
    bool kept;
  };
  for (const Case& c : {Case{"COMMIT", 600, true}, Case{"ROLLBACK", 600, true}, Case{"COMMIT", 3000, false},
                        Case{"ROLLBACK", 3000, false}}) {
    SCOPED_TRACE(c.end + " after " + std::to_string(c.writes));
    const std::string dir = kbtask::task_dir(0);
    {
      Task t(dir);
      for (const std::string& l :
           std::vector<std::string>{"DIRECT \"G\",4,4000,100",
                                    "10 LET F$=\"0123456789\"; LET F$=F$+F$+F$+F$+F$+F$+F$+F$+F$",
                                    "20 TRANSACTION BEGIN", "30 OPEN (1)\"G\"",
                                    "40 FOR I=1 TO " + std::to_string(c.writes),
                                    "50 WRITE (1,KEY=STR(I:\"0000\"))STR(I)+F$", "60 NEXT I", "70 PRINT \"WRITTEN\"",
                                    "80 INPUT X$", "90 " + c.end, "100 PRINT \"ENDED\"", "110 INPUT X$",
                                    "120 LOG CLOSE", "130 PRINT \"CLOSED\"", "140 INPUT X$"})
        ASSERT_TRUE(t.run(l)) << l;
      t.type("RUN");
      ASSERT_TRUE(t.wait_for("WRITTEN", 60)) << t.output();
      const std::vector<uint8_t> grown = filetest::read_bytes(dir + "/TPLOG.T0");
      ASSERT_GT(grown.size(), records_end(grown) + 4);
      t.type("GO");
      ASSERT_TRUE(t.wait_for("ENDED", 60)) << t.output();
      const std::vector<uint8_t> log = filetest::read_bytes(dir + "/TPLOG.T0");
      EXPECT_NE(record_at(log, "OP"), 0u);
      EXPECT_EQ(record_at(log, "IN"), 0u);
      const size_t end = records_end(log);
      ASSERT_GE(log.size(), end + 4);
      EXPECT_EQ(load_be32(log.data() + end), 0xFFFFFFFFu);
      if (c.kept)
        EXPECT_EQ(log.size(), grown.size());
      else
        EXPECT_EQ(log.size(), end + 4);
      EXPECT_TRUE(std::all_of(log.begin() + static_cast<long>(end + 4), log.end(), [](uint8_t b) { return b == 0; }));
      EXPECT_FALSE(has(t.output(), "!ERROR")) << t.output();
      // LOG CLOSE cuts the kept zeros away.
      t.type("GO");
      ASSERT_TRUE(t.wait_for("CLOSED", 60)) << t.output();
      const std::vector<uint8_t> closed = filetest::read_bytes(dir + "/TPLOG.T0");
      EXPECT_NE(record_at(closed, "LC"), 0u);
      EXPECT_EQ(closed.size(), records_end(closed) + 4);
      EXPECT_EQ(load_be32(closed.data() + closed.size() - 4), 0xFFFFFFFFu);
      t.kill_now();
      EXPECT_NE(t.finish(), 0);
    }
    const std::vector<std::string> outs = run_lines_to_release(
        dir, {"TRANSACTION BEGIN", "OPEN (1)\"G\"", "READ (1,KEY=\"0001\")A$", "PRINT \"[\"+A$(1,5)+\"]\"", "ROLLBACK"});
    EXPECT_FALSE(has(outs[0], "!ERROR")) << outs[0];
    if (c.end == "COMMIT")
      EXPECT_TRUE(has(outs[3], "[10123]")) << outs[3];
    else
      EXPECT_TRUE(has(outs[2], "!ERROR=11")) << outs[2];
  }
}
