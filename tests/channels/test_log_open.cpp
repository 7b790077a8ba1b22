// LOG OPEN as a user meets it: the log's name is found as OPEN finds
// names (the PREFIX list included), what cannot be a log is refused and
// left as it was, a refused or failed LOG OPEN leaves the log closed for
// the next one, and the task's Master.Log slot names the log's file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/statements/test_file_create_support.h"
#include "tests/support/kbasic_task.h"
#include "tests/support/kbasic_task_dir.h"

namespace {

using kbtask::has;
using kbtask::Task;

// prefix_search: the disk D0 is a PREFIX device.
std::string log_dir(bool prefix_search) {
  const std::string dir = make_temp_dir();
  filetest::write_text(dir + "/IPLINPUT.TXT",
                       std::string("CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nPRM WAITLOCK=0,STACK=2048\n"
                                   "DEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,") +
                           (prefix_search ? "1" : "0") + ",0,.\nIPL 0,255,\nEND\n");
  filetest::write_text(dir + "/TERMINAL", "");
  return dir;
}

std::string run_line(Task& t, const std::string& line) {
  std::string out;
  EXPECT_TRUE(t.run(line, &out)) << line << "\n" << t.output();
  return out;
}

void expect_clean(Task& t, const std::string& line) {
  const std::string out = run_line(t, line);
  EXPECT_FALSE(has(out, "!ERROR")) << line << "\n" << out;
}

// Task 0's slot: the 194 bytes at 80.
std::string slot_of_task0(const std::string& dir) {
  const std::vector<uint8_t> master = filetest::read_bytes(dir + "/Master.Log");
  if (master.size() < 80 + 194) return {};
  return std::string(master.begin() + 80, master.begin() + 80 + 194);
}

std::string zero_trimmed(const std::string& s) { return s.substr(0, s.find('\0')); }

}  // namespace

TEST(LogOpen, ARelativeNameIsFoundThroughThePrefixListAndCarriesTransactions) {
  const std::string dir = log_dir(true);
  ASSERT_EQ(mkdir((dir + "/SUB").c_str(), 0755), 0);
  filetest::write_text(dir + "/SUB/L2", "");
  Task t(dir);
  expect_clean(t, "DIRECT \"D\",4,100,10");
  expect_clean(t, "OPEN (1)\"D\"");
  expect_clean(t, "WRITE (1,KEY=\"K\")\"X0\"");
  expect_clean(t, "CLOSE (1)");
  // Not in the disk's own directory: the open's error, and the log stays
  // closed for the next LOG OPEN.
  EXPECT_TRUE(has(run_line(t, "LOG OPEN \"L2\",\"REWIND\""), "!ERROR=12  (Undefined or Duplicate File ID)"));
  EXPECT_TRUE(has(run_line(t, "COMMIT"), "!ERROR=60"));
  EXPECT_FALSE(filetest::exists(dir + "/L2"));
  expect_clean(t, "SET PREFIX \"SUB\"");
  expect_clean(t, "LOG OPEN \"L2\",\"REWIND\"");
  const std::vector<uint8_t> log = filetest::read_bytes(dir + "/SUB/L2");
  ASSERT_GE(log.size(), 88u);
  EXPECT_EQ(log[8], 'M');
  EXPECT_EQ(log[9], 'r');
  EXPECT_EQ(std::string(log.begin() + 86, log.begin() + 88), "LO");
  // The slot names the file by its path, which any task can open.
  EXPECT_EQ(zero_trimmed(slot_of_task0(dir)), dir + "/SUB/L2");

  expect_clean(t, "TRANSACTION BEGIN");
  expect_clean(t, "OPEN (1)\"D\"");
  expect_clean(t, "WRITE (1,KEY=\"K\")\"X1\"");
  expect_clean(t, "ROLLBACK");
  expect_clean(t, "READ (1,KEY=\"K\")A$");
  EXPECT_TRUE(has(run_line(t, "PRINT A$"), "X0"));
  expect_clean(t, "TRANSACTION BEGIN");
  expect_clean(t, "WRITE (1,KEY=\"K\")\"X2\"");
  expect_clean(t, "COMMIT");
  expect_clean(t, "READ (1,KEY=\"K\")A$");
  EXPECT_TRUE(has(run_line(t, "PRINT A$"), "X2"));
  expect_clean(t, "LOG CLOSE");
  EXPECT_EQ(slot_of_task0(dir)[0], '\0');
  // The log's channel is gone with it: the log opens again.
  expect_clean(t, "LOG OPEN \"L2\",\"REWIND\"");
  expect_clean(t, "LOG CLOSE");
}

// Each refusal leaves the file as it was, the log closed and Master.Log
// free, so that a LOG OPEN of a proper file works straight after.
TEST(LogOpen, WhatCannotBeALogIsRefusedAndLeftAlone) {
  const std::string dir = log_dir(false);
  ASSERT_EQ(mkdir((dir + "/SUBD").c_str(), 0755), 0);
  filetest::write_text(dir + "/P1", "program data\n");
  filetest::write_text(dir + "/L1", "");
  Task t(dir);
  expect_clean(t, "DIRECT \"D\",4,100,10");
  expect_clean(t, "OPEN (1,OPT=\"TEXT\")\"P1\"");
  const std::vector<uint8_t> direct = filetest::read_bytes(dir + "/D");
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"LOG OPEN \"P1\",\"REWIND\"", "!ERROR=13  (File/Device Access)"},    // open on channel 1
      {"LOG OPEN \"./P1\",\"REWIND\"", "!ERROR=0 "},                        // the same file, held
      {"LOG OPEN \"T0\",\"REWIND\"", "!ERROR=13  (File/Device Access)"},    // a device
      {"LOG OPEN \"D0\",\"REWIND\"", "!ERROR=13  (File/Device Access)"},    // a disk by its name
      {"LOG OPEN \"D\",\"REWIND\"", "!ERROR=17  (Invalid Parameter)"},      // a keyed file
      {"LOG OPEN \"SUBD\",\"REWIND\"", "!ERROR=17  (Invalid Parameter)"},   // a directory
      {"LOG OPEN \"/dev/null\",\"REWIND\"", "!ERROR=17  (Invalid Parameter)"},  // not a plain file
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(has(run_line(t, c.line), c.error)) << c.line;
    EXPECT_TRUE(has(run_line(t, "COMMIT"), "!ERROR=60")) << c.line;
  }
  EXPECT_EQ(filetest::read_bytes(dir + "/D"), direct);
  const std::vector<uint8_t> p1 = filetest::read_bytes(dir + "/P1");
  EXPECT_EQ(std::string(p1.begin(), p1.end()), "program data\n");
  expect_clean(t, "READ (1)A$");
  EXPECT_TRUE(has(run_line(t, "PRINT A$"), "program data"));
  expect_clean(t, "LOG OPEN \"L1\",\"REWIND\"");
  EXPECT_EQ(zero_trimmed(slot_of_task0(dir)), dir + "/L1");
  expect_clean(t, "LOG CLOSE");
}

// A file a program has opened and closed is no open file: LOG OPEN takes
// it (the descriptor kept for reuse is opened afresh).
TEST(LogOpen, AFileOnceOpenedAndClosedBecomesTheLog) {
  const std::string dir = log_dir(false);
  filetest::write_text(dir + "/L1", "old text\n");
  Task t(dir);
  expect_clean(t, "OPEN (2)\"L1\"");
  expect_clean(t, "CLOSE (2)");
  expect_clean(t, "LOG OPEN \"L1\",\"REWIND\"");
  const std::vector<uint8_t> log = filetest::read_bytes(dir + "/L1");
  ASSERT_GE(log.size(), 10u);
  EXPECT_EQ(log[8], 'M');
  EXPECT_EQ(log[9], 'r');
  expect_clean(t, "TRANSACTION BEGIN");
  expect_clean(t, "COMMIT");
  expect_clean(t, "LOG CLOSE");
}

// The log is the task's own: a second task's LOG OPEN of it fails on its
// lock and leaves it whole.
TEST(LogOpen, AnotherTasksLogIsNotTaken) {
  const std::string dir = log_dir(false);
  filetest::write_text(dir + "/L1", "");
  Task a(dir);
  expect_clean(a, "LOG OPEN \"L1\",\"REWIND\"");
  expect_clean(a, "TRANSACTION BEGIN");
  const std::vector<uint8_t> before = filetest::read_bytes(dir + "/L1");
  {
    Task b(dir);
    EXPECT_TRUE(has(run_line(b, "LOG OPEN \"L1\",\"REWIND\""), "!ERROR=0 "));
    EXPECT_TRUE(has(run_line(b, "COMMIT"), "!ERROR=60"));
  }
  EXPECT_EQ(filetest::read_bytes(dir + "/L1"), before);
  expect_clean(a, "COMMIT");
  expect_clean(a, "LOG CLOSE");
}

// LOG CLOSE frees the slot by its first byte, which is what marks a slot
// free; a log opened later writes its whole slot, so no part of an
// earlier, longer name is left behind its own.
TEST(LogOpen, ASlotWrittenAfterALongerNameHoldsOnlyTheNewName) {
  const std::string dir = log_dir(false);
  filetest::write_text(dir + "/A_RATHER_LONG_LOG_NAME", "");
  filetest::write_text(dir + "/L1", "");
  Task t(dir);
  expect_clean(t, "LOG OPEN \"A_RATHER_LONG_LOG_NAME\",\"REWIND\"");
  expect_clean(t, "LOG CLOSE");
  EXPECT_EQ(slot_of_task0(dir)[0], '\0');
  expect_clean(t, "LOG OPEN \"L1\",\"REWIND\"");
  const std::string name = dir + "/L1";
  const std::string slot = slot_of_task0(dir);
  EXPECT_EQ(slot, name + std::string(194 - name.size(), '\0'));
  expect_clean(t, "LOG CLOSE");
}
