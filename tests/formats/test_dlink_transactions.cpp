// DLINK channels inside a transaction: the sort file (kind "I") and the
// text file (kinds "M" and "T") change with the data file, so ROLLBACK
// takes their entries back with the records and COMMIT completes the
// removes held back on them too.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "tests/formats/format_session.h"
#include "tests/support/kbasic_task.h"

namespace {

using dictbuild::hex;
using filetest::kOk;

// Key 1 is the name, key 2 the city; CNO is the data file's key.
const char* kTransactionLinkText =
    "FORMAT CUST\n"
    "FIELD CNO LEN=4 KEY\n"
    "FIELD NAME LEN=10\n"
    "FIELD CITY LEN=8\n"
    "LINK CUSTD KIND=I DATA=CUST FORMAT=CUST\n"
    "KEYS 0 CNO; K1 NAME; K2 CITY;\n"
    "KEYDEF 1 E1$(5,10)\n"
    "KEYDEF 2 E1$(15,8)\n"
    "FORMAT YCUST Y\n"
    "FIELD CNO LEN=4 KEY\n"
    "FIELD NAME LEN=10\n"
    "LINK YCUSTM KIND=M DATA=YCUSTM FORMAT=YCUST\n"
    "KEYS 1 NAME;\n"
    "LINK YCUSTT KIND=T DATA=YCUSTT FORMAT=YCUST\n"
    "KEYS 1 NAME;\n";

std::string pad_to(const std::string& s, size_t n) {
  std::string r = s.substr(0, n);
  r.resize(n, ' ');
  return r;
}

// The sort file's entries of the records (by key) and of the own entries
// given, worked out from the key definitions above, as the listing prints
// them (KEY( drops the trailing zeros of the 15-byte key).
std::vector<std::string> sort_entries(const std::map<std::string, std::pair<std::string, std::string>>& records,
                                      const std::vector<std::string>& own) {
  std::vector<std::string> keys;
  for (const auto& [cno, r] : records) {
    keys.push_back(std::string(1, '\x01') + pad_to(r.first, 10) + cno);
    keys.push_back(std::string(1, '\x02') + pad_to(r.second, 8) + cno);
  }
  for (const std::string& o : own) keys.push_back("\xFF" + o);
  for (std::string& k : keys) k.resize(15, '\0');
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> out;
  for (std::string k : keys) {
    while (!k.empty() && k.back() == '\0') k.pop_back();
    out.push_back(hex(k));
  }
  return out;
}

std::vector<std::string> printed_after(const std::vector<filetest::Typed>& typed, size_t from) {
  std::vector<std::string> out;
  for (size_t i = from; i < typed.size(); ++i) out.insert(out.end(), typed[i].printed.begin(), typed[i].printed.end());
  return out;
}

// Runs the lines (none may fail), then lists the keys of `file`.
std::vector<std::string> listing_after(const std::string& dir, std::vector<std::string> lines,
                                       const std::string& file) {
  const size_t from = lines.size();
  for (const std::string& l : fmttest::keyed_file_listing(file)) lines.push_back(l);
  std::string raw;
  const auto got = filetest::type_lines(dir, lines, &raw);
  EXPECT_EQ(got.size(), lines.size()) << raw;
  for (size_t i = 0; i < got.size() && i < from; ++i) EXPECT_EQ(got[i].error, kOk) << lines[i] << "\n" << raw;
  return printed_after(got, from);
}

const std::vector<std::string> kThreeCustomers = {
    "OPEN (1,OPT=\"DLINK|CREATE\")\"CUSTD\"",
    "WRITE RECORD (1)\"0001Widget    Berlin  \"",
    "WRITE RECORD (1)\"0002Bolt      Aachen  \"",
    "WRITE RECORD (1)\"0003Anvil     Berlin  \"",
    "CLOSE (1)",
};

// A rewrite that changes key 2, a new record and a remove, in one
// transaction.
const std::vector<std::string> kChanges = {
    "TRANSACTION BEGIN",
    "OPEN (1,OPT=\"DLINK\")\"CUSTD\"",
    "WRITE RECORD (1)\"0002Bolt      Zell    \"",
    "WRITE RECORD (1)\"0004Nut       Aachen  \"",
    "REMOVE (1,KEY=\"0001\")",
};

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b,
                                const std::vector<std::string>& c = {}) {
  a.insert(a.end(), b.begin(), b.end());
  a.insert(a.end(), c.begin(), c.end());
  return a;
}

TEST(DlinkTransactions, TheSortFileStandsOrFallsWithTheRecords) {
  const std::map<std::string, std::pair<std::string, std::string>> before = {
      {"0001", {"Widget", "Berlin"}}, {"0002", {"Bolt", "Aachen"}}, {"0003", {"Anvil", "Berlin"}}};
  const std::map<std::string, std::pair<std::string, std::string>> after = {
      {"0002", {"Bolt", "Zell"}}, {"0003", {"Anvil", "Berlin"}}, {"0004", {"Nut", "Aachen"}}};
  {
    const std::string dir = fmttest::dictionary_dir(kTransactionLinkText);
    EXPECT_EQ(listing_after(dir, joined(kThreeCustomers, kChanges, {"ROLLBACK", "CLOSE (1)"}), "CUSTsk"),
              sort_entries(before, {}));
  }
  {
    const std::string dir = fmttest::dictionary_dir(kTransactionLinkText);
    EXPECT_EQ(listing_after(dir, joined(kThreeCustomers, kChanges, {"COMMIT", "CLOSE (1)"}), "CUSTsk"),
              sort_entries(after, {}));
    // The entries a committed transaction wrote are free for the next.
    EXPECT_EQ(listing_after(dir,
                            {"TRANSACTION BEGIN", "OPEN (1,OPT=\"DLINK\")\"CUSTD\"",
                             "WRITE RECORD (1)\"0004Nut       Berlin  \"", "COMMIT", "CLOSE (1)"},
                            "CUSTsk"),
              sort_entries({{"0002", {"Bolt", "Zell"}}, {"0003", {"Anvil", "Berlin"}}, {"0004", {"Nut", "Berlin"}}},
                           {}));
  }
}

// A record's own entries go with it; inside a transaction the removes are
// held back, and the REMOVE must still come to an end (it went on finding
// the entry it had just removed, writing to the log without end).
TEST(DlinkTransactions, ARecordWithOwnEntriesIsRemovedInATransaction) {
  const std::string dir = fmttest::dictionary_dir(kTransactionLinkText);
  const std::vector<std::string> setup = {
      "OPEN (1,OPT=\"DLINK|CREATE\")\"CUSTD\"",   "WRITE RECORD (1)\"0001Widget    Berlin  \"",
      "WRITE RECORD (1)\"0002Bolt      Aachen  \"", "WRITE (1,KEY=$FF$+\"0001\"+\"A\")",
      "WRITE (1,KEY=$FF$+\"0001\"+\"B\")",          "WRITE (1,KEY=$FF$+\"0002\"+\"A\")",
      "CLOSE (1)"};
  const std::vector<std::string> remove = {"TRANSACTION BEGIN", "OPEN (1,OPT=\"DLINK\")\"CUSTD\"",
                                           "REMOVE (1,KEY=\"0001\")"};
  std::string input;
  for (const std::string& l : joined(setup, remove, {"ROLLBACK", "CLOSE (1)"})) input += l + "\n";
  for (const std::string& l : joined(remove, {"COMMIT", "CLOSE (1)", "PRINT \"done\""})) input += l + "\n";
  const KbasicRun run = run_kbasic(input, {}, {}, dir, 10);
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out.find("!ERROR"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("done"), std::string::npos) << run.out;
  EXPECT_EQ(listing_after(dir, {"PRINT 1"}, "CUSTsk"),
            sort_entries({{"0002", {"Bolt", "Aachen"}}}, {"0002A"}));
}

// A task killed inside a transaction on a DLINK channel: the next LOG OPEN
// (here the one TRANSACTION BEGIN makes) undoes its changes in the data
// file and in the sort file, each on its own file (they were all tried on
// the sort file, the last one the channel's open named, and the data file
// kept them).
TEST(DlinkTransactions, AKilledTasksChangesAreUndoneInBothFiles) {
  const std::string dir = fmttest::dictionary_dir(kTransactionLinkText);
  const std::vector<std::string> records = {"5 OPEN (2)\"CUST\"",
                                            "10 READ RECORD (2,END=20)Y$; PRINT Y$(1,22); GOTO 10",
                                            "20 CLOSE (2); END", "RUN"};
  const std::vector<std::string> entries = sort_entries(
      {{"0001", {"Widget", "Berlin"}}, {"0002", {"Bolt", "Aachen"}}, {"0003", {"Anvil", "Berlin"}}}, {"0001A"});
  const std::vector<std::string> data = {"0001Widget    Berlin  ", "0002Bolt      Aachen  ",
                                         "0003Anvil     Berlin  "};
  ASSERT_EQ(listing_after(dir, joined(kThreeCustomers, {"OPEN (1,OPT=\"DLINK\")\"CUSTD\"",
                                                        "WRITE (1,KEY=$FF$+\"0001\"+\"A\")", "CLOSE (1)"}),
                          "CUSTsk"),
            entries);
  {
    kbtask::Task t(dir);
    for (const std::string& line : joined(kChanges, {"WRITE (1,KEY=$FF$+\"0004\"+\"A\")"})) {
      std::string out;
      ASSERT_TRUE(t.run(line, &out)) << line;
      EXPECT_EQ(out.find("!ERROR"), std::string::npos) << line << "\n" << out;
    }
    t.kill_now();
    EXPECT_NE(t.finish(), 0);
  }
  EXPECT_EQ(listing_after(dir, {"TRANSACTION BEGIN", "ROLLBACK", "LOG CLOSE"}, "CUSTsk"), entries);
  std::string raw;
  const auto got = filetest::type_lines(dir, records, &raw);
  EXPECT_EQ(printed_after(got, 0), data) << raw;
}

// A COMMIT cut short by a kill has performed some of the removes it held
// back: the recovery writes back the records and the sort-file entries
// that are gone (the entries stayed lost). The removes are made here by
// hand, on the files themselves, after the task was killed before COMMIT.
TEST(DlinkTransactions, RemovesOfAnInterruptedCommitComeBackInBothFiles) {
  const std::string dir = fmttest::dictionary_dir(kTransactionLinkText);
  const std::vector<std::string> entries =
      sort_entries({{"0001", {"Widget", "Berlin"}}, {"0002", {"Bolt", "Aachen"}}}, {});
  ASSERT_EQ(listing_after(dir,
                          {"OPEN (1,OPT=\"DLINK|CREATE\")\"CUSTD\"", "WRITE RECORD (1)\"0001Widget    Berlin  \"",
                           "WRITE RECORD (1)\"0002Bolt      Aachen  \"", "CLOSE (1)"},
                          "CUSTsk"),
            entries);
  {
    kbtask::Task t(dir);
    for (const std::string& line :
         {std::string("TRANSACTION BEGIN"), std::string("OPEN (1,OPT=\"DLINK\")\"CUSTD\""),
          std::string("REMOVE (1,KEY=\"0001\")")}) {
      std::string out;
      ASSERT_TRUE(t.run(line, &out)) << line;
      EXPECT_EQ(out.find("!ERROR"), std::string::npos) << line << "\n" << out;
    }
    t.kill_now();
    EXPECT_NE(t.finish(), 0);
  }
  // What the COMMIT would have removed, gone from both files.
  ASSERT_EQ(listing_after(dir,
                          {"OPEN (1)\"CUST\"", "REMOVE (1,KEY=\"0001\")", "OPEN (2)\"CUSTsk\"",
                           "REMOVE (2,KEY=$01$+\"Widget    0001\")", "REMOVE (2,KEY=$02$+\"Berlin  0001\")",
                           "CLOSE (1)", "CLOSE (2)"},
                          "CUSTsk"),
            sort_entries({{"0002", {"Bolt", "Aachen"}}}, {}));
  EXPECT_EQ(listing_after(dir, {"TRANSACTION BEGIN", "ROLLBACK", "LOG CLOSE"}, "CUSTsk"), entries);
  std::string raw;
  const auto got = filetest::type_lines(
      dir, {"OPEN (2)\"CUST\"", "READ RECORD (2,KEY=\"0001\")Y$", "PRINT Y$(1,22)"}, &raw);
  EXPECT_EQ(printed_after(got, 0), std::vector<std::string>{"0001Widget    Berlin  "}) << raw;
}

// The text file of an MSORT or KISAM link: its entries written in a
// transaction go with ROLLBACK, a record removed takes its entries with it
// at COMMIT.
TEST(DlinkTransactions, TheTextFileStandsOrFallsWithTheRecords) {
  for (const char* kind : {"M", "T"}) {
    SCOPED_TRACE(kind);
    const std::string dir = fmttest::dictionary_dir(kTransactionLinkText);
    const std::string link = std::string("YCUST") + kind;
    const std::string open = "OPEN (1,OPT=\"DLINK\")\"" + link + "\"";
    const std::vector<std::string> setup = {"OPEN (1,OPT=\"DLINK|CREATE\")\"" + link + "\"",
                                            "WRITE RECORD (1)\"0001Widget    \"",
                                            "WRITE RECORD (1,KEY=$FF$+\"0001\"+\"001\")\"line one\"",
                                            "WRITE RECORD (1,KEY=$FF$+\"0001\"+\"002\")\"line two\"", "CLOSE (1)"};
    const std::vector<std::string> entries = {hex("\xFF" "0001001"), hex("\xFF" "0001002")};
    EXPECT_EQ(listing_after(dir,
                            joined(setup,
                                   {"TRANSACTION BEGIN", open, "WRITE RECORD (1,KEY=$FF$+\"0001\"+\"003\")\"line 3\"",
                                    "REMOVE (1,KEY=$FF$+\"0001\"+\"001\")", "ROLLBACK", "CLOSE (1)"}),
                            link + ".TXT"),
              entries);
    EXPECT_EQ(listing_after(dir, {"TRANSACTION BEGIN", open, "REMOVE (1,KEY=\"0001\")", "ROLLBACK", "CLOSE (1)"},
                            link + ".TXT"),
              entries);
    EXPECT_EQ(listing_after(dir, {"TRANSACTION BEGIN", open, "REMOVE (1,KEY=\"0001\")", "COMMIT", "CLOSE (1)"},
                            link + ".TXT"),
              std::vector<std::string>{});
  }
}

}  // namespace
