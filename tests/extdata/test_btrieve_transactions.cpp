// Btrieve files in transactions and the journal, as on native files: a
// record written or removed inside a transaction stays locked against
// other tasks until COMMIT or ROLLBACK, ROLLBACK undoes Btrieve WRITEs and
// REMOVEs from their before-images, a record the transaction removed is
// gone for the task's own reads, and the journal records the changes of
// DIRECT and MSORT files with the record's key.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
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

std::string btrieve_tx_dir(const std::string& extra_prm = "") {
  const std::string dir = filetest::session_dir();
  filetest::write_text(dir + "/IPLINPUT.TXT", "CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nPRM WAITLOCK=0,STACK=2048\n"
                                              "PRM BTRIEVE\n" +
                                                  extra_prm +
                                                  "DEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,1,0,.\nIPL 0,255,\nEND\n");
  return dir;
}

using Steps = std::vector<std::pair<std::string, std::string>>;

// Runs each line in the task: it prints the part given, or no error when
// the part is empty.
void run_checked(Task& t, const Steps& steps) {
  std::string out;
  for (const auto& [line, expected] : steps) {
    ASSERT_TRUE(t.run(line, &out, 60)) << line;
    if (expected.empty())
      EXPECT_FALSE(has(out, "!ERROR")) << line << "\n" << out;
    else
      EXPECT_TRUE(has(out, expected)) << line << "\n" << out;
  }
}

// The steps that make a DIRECT file "D" of the records K, L and M and open
// it on channel 1 inside a transaction, then the steps given.
Steps in_transaction_on_klm(const Steps& then) {
  Steps steps = {{"DIRECT \"D\",4,20,10", ""},
                 {"OPEN (1)\"D\"", ""},
                 {"WRITE (1,KEY=\"K\")\"K0\"", ""},
                 {"WRITE (1,KEY=\"L\")\"L0\"", ""},
                 {"WRITE (1,KEY=\"M\")\"M0\"", ""},
                 {"CLOSE (1)", ""},
                 {"TRANSACTION BEGIN", ""},
                 {"OPEN (1)\"D\"", ""}};
  steps.insert(steps.end(), then.begin(), then.end());
  return steps;
}

// The record types and bodies of a journal from offset 80.
std::vector<std::pair<std::string, std::string>> journal_records(const std::string& path) {
  const std::vector<uint8_t> f = filetest::read_bytes(path);
  std::vector<std::pair<std::string, std::string>> out;
  uint32_t at = 80;
  while (at + 21 <= f.size()) {
    const uint32_t n = load_be32(f.data() + at);
    if (n == 0xFFFFFFFFu || n < 21 || at + n > f.size()) break;
    const uint8_t k = f[at + n - 1];
    out.emplace_back(std::string(reinterpret_cast<const char*>(f.data() + at + 6), 2),
                     std::string(f.begin() + at + 18, f.begin() + at + n - 3 - k));
    at += n;
  }
  return out;
}

// Another task finds a record a transaction holds busy (at once, with PRM
// WAITLOCK=0, as a native file's busy record), and reads at once what it
// does not hold.
TEST(BtrieveTransactionTasks, ChangedRecordsStayHeldUntilTheTransactionEnds) {
  const std::string dir = btrieve_tx_dir();
  Task a(dir), b(dir);
  run_checked(a, in_transaction_on_klm({
                  {"WRITE (1,KEY=\"K\")\"K1\"", ""},
                  {"REMOVE (1,KEY=\"L\")", ""},
                  // Gone for the transaction's own reads, by key and in
                  // key order.
                  {"READ (1,KEY=\"L\")A$", "!ERROR=11"},
                  {"READ (1,KEY=\"K\")A$", ""},
                  {"READ (1)A$", ""},
                  {"PRINT A$", "M0"},
                  // LOCK and UNLOCK open the file again: the records stay held.
                  {"LOCK (1)", ""},
                  {"UNLOCK (1)", ""}}));
  run_checked(b, {{"OPEN (1)\"D\"", ""}});
  std::string out;
  for (const char* held : {"READ (1,KEY=\"K\")A$", "READ (1,KEY=\"L\")A$"}) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(b.run(held, &out, 60));
    EXPECT_TRUE(has(out, "!ERROR=0 ")) << held << "\n" << out;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8)) << held;
  }
  run_checked(b, {{"READ (1,KEY=\"M\")A$", ""}});
  run_checked(a, {{"COMMIT", ""}});
  run_checked(b, {{"READ (1,KEY=\"K\")A$", ""}, {"PRINT A$", "K1"}, {"READ (1,KEY=\"L\")A$", "!ERROR=11"}});

  // ROLLBACK puts back what the transaction changed and lets the records
  // go: the other task reads them at once.
  run_checked(a, {{"TRANSACTION BEGIN", ""},
                  {"EXTRACT (1,KEY=\"K\")A$", ""},
                  {"WRITE (1)\"K2\"", ""},
                  {"WRITE (1,KEY=\"N\")\"N2\"", ""},
                  {"REMOVE (1,KEY=\"M\")", ""},
                  {"ROLLBACK", ""}});
  const auto start = std::chrono::steady_clock::now();
  run_checked(b, {{"READ (1,KEY=\"K\")A$", ""},
                  {"PRINT A$", "K1"},
                  {"READ (1,KEY=\"M\")A$", ""},
                  {"PRINT A$", "M0"},
                  {"READ (1,KEY=\"N\")A$", "!ERROR=11"},
                  {"EXTRACT (1,KEY=\"K\")A$", ""},
                  {"WRITE (1)\"K3\"", ""}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A record the transaction removed is gone for every channel of the task,
// at once: the channel that removed it holds the manager's lock on it,
// which another channel's reads must not wait for.
TEST(BtrieveTransactionTasks, ARemovedRecordIsGoneForTheTasksOtherChannels) {
  const std::string dir = btrieve_tx_dir();
  Task a(dir);
  run_checked(a, in_transaction_on_klm({
                  {"OPEN (2)\"D\"", ""},
                  {"REMOVE (1,KEY=\"L\")", ""}}));
  const auto start = std::chrono::steady_clock::now();
  run_checked(a, {{"READ (2,KEY=\"L\")A$", "!ERROR=11"},
                  {"EXTRACT (2,KEY=\"L\")A$", "!ERROR=11"},
                  {"READ (2,KEY=\"K\")A$", ""},
                  {"READ (2)A$", ""},
                  {"PRINT A$", "M0"},
                  // A record it did not remove is read and locked as usual.
                  {"EXTRACT (2,KEY=\"K\")A$", ""},
                  {"WRITE (2)\"K1\"", ""}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  run_checked(a, {{"ROLLBACK", ""}, {"READ (2,KEY=\"L\")A$", ""}, {"PRINT A$", "L0"}});
}

// The same undo on an MSORT file, whose before-images the record manager
// reads by the first sort, and the journal's records of both file types
// carry the record's key.
TEST(BtrieveJournal, RollbackUndoesMsortChangesAndTheJournalHoldsTheirKeys) {
  const std::string dir = btrieve_tx_dir("PRM JOURNALING,0,J,0,0,0\n");
  ASSERT_EQ(mkdir((dir + "/J").c_str(), 0755), 0);
  {
    Task a(dir);
    run_checked(a, {{"MSORT \"M\",[1:2],\"BYNAME\":[3:8],100,20", ""},
                  {"DIRECT \"D\",4,20,10", ""},
                  {"OPEN (1)\"M\"", ""},
                  {"OPEN (2)\"D\"", ""},
                  {"WRITE (1)\"01SMITH   X\"", ""},
                  {"WRITE (1)\"02JONES   X\"", ""},
                  {"WRITE (2,KEY=\"K\")\"K0\"", ""},
                  {"CLOSE (1)", ""},
                  {"CLOSE (2)", ""},
                  {"TRANSACTION BEGIN", ""},
                  {"OPEN (1)\"M\"", ""},
                  {"OPEN (2)\"D\"", ""},
                  {"WRITE (1)\"01SMITH   Y\"", ""},
                  {"WRITE (1)\"03ADAMS   Y\"", ""},
                  {"REMOVE (1,KEY=\"02\")", ""},
                  {"WRITE (2,KEY=\"K\")\"K1\"", ""},
                  {"ROLLBACK", ""},
                  {"READ (1,KEY=\"01\")A$", ""},
                  {"PRINT A$", "01SMITH   X"},
                  {"READ (1,KEY=\"02\")A$", ""},
                  {"READ (1,KEY=\"03\")A$", "!ERROR=11"},
                  {"READ (2,KEY=\"K\")A$", ""},
                  {"PRINT A$", "K0"},
                  {"REMOVE (1,KEY=\"02\")", ""}});
  }
  std::vector<std::string> changes;
  for (const auto& [type, body] : journal_records(dir + "/J/Journal")) {
    if (type != "IN" && type != "WR" && type != "RM") continue;
    // Locator kind 'T' with the key's length in byte 6, then the key.
    ASSERT_GE(body.size(), 9u) << type;
    EXPECT_EQ(body[0], 'T') << type;
    const size_t key_length = static_cast<uint8_t>(body[6]);
    ASSERT_GE(body.size(), 9 + key_length) << type;
    changes.push_back(type + " " + body.substr(9, key_length));
  }
  const std::vector<std::string> expected = {
      "IN 01", "IN 02", "IN K",
      // The transaction's changes, then their undoing newest first.
      "WR 01", "IN 03", "WR K", "WR K", "RM 03", "WR 01",
      // Outside the transaction.
      "RM 02"};
  EXPECT_EQ(changes, expected);
}

}  // namespace
