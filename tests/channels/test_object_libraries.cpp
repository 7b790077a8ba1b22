// Object libraries as an installation uses them: built by the tool from
// saved programs, opened with OPT="OLIB" or PRM OPENLIB, their members run
// by CALL, LOAD and RUN; damaged and random library files are refused.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "support/shell_text.h"
#include "tests/support/run_kbasic.h"

namespace {

using shell_text::write_file;

using shell_text::read_file;

int run_tool(const std::string& dir, const std::string& arguments) {
  const std::string command = "cd '" + dir + "' && '" OLIB_BUILD_PATH "' " + arguments + " 2>/dev/null";
  const int st = std::system(command.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A directory with the library MYLIB of the members SUB1 and SUB2; the
// program files themselves are gone, so only the library can supply them.
std::string library_dir() {
  const std::string dir = make_temp_dir();
  for (const char* program : {"10 ENTER X\n20 PRINT \"IN SUB1\",X\n30 EXIT\nSAVE \"SUB1\",2000\n",
                              "10 PRINT \"IN SUB2\"\n20 EXIT\nSAVE \"SUB2\",2000\n"}) {
    const KbasicRun saved = run_kbasic(program, {}, {}, dir);
    EXPECT_EQ(saved.status, 0) << saved.out;
  }
  EXPECT_EQ(run_tool(dir, "MYLIB SUB2 SUB1"), 0);
  std::remove((dir + "/SUB1").c_str());
  std::remove((dir + "/SUB2").c_str());
  return dir;
}

TEST(ObjectLibraryRuns, MembersRunFromTheLibraryAndSurviveBegin) {
  const std::string dir = library_dir();
  const KbasicRun r = run_kbasic(
      "OPEN (5,OPT=\"OLIB\")\"MYLIB\"\nCALL \"SUB1\",7\n"
      // The library stays open through BEGIN, and a second channel shares it.
      "BEGIN\nCALL \"SUB2\"\nOPEN (6,OPT=\"OLIB\")\"MYLIB\"\nCLOSE (5)\nCALL \"SUB1\",8\n"
      "LOAD \"SUB2\"\nLIST\nCLOSE (6)\nCALL \"SUB2\"\n",
      {}, {}, dir);
  const std::vector<std::string> lines = printed_lines(r.out);
  const std::vector<std::string> expected = {"IN SUB1 7", "IN SUB2", "IN SUB1 8", "00010 PRINT \"IN SUB2\"",
                                             "00020 EXIT"};
  ASSERT_GE(lines.size(), expected.size() + 1) << r.out;
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i].substr(0, expected[i].size()), expected[i]);
  // Once no channel holds the library its members are gone.
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("!ERROR=12"), std::string::npos) << r.out;
}

TEST(ObjectLibraryRuns, PrmOpenlibOpensTheLibraryAtStart) {
  const std::string dir = library_dir();
  write_file(dir + "/TERMINAL", "");
  write_file(dir + "/IPLINPUT.TXT",
             "CNF 1,1,1,32,,0,0,M,/\nPTN 1,200000\nPRM OPENLIB=MYLIB,5\n"
             "DEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,1,0,.\nIPL 0,255,\nEND\n");
  install_terminal_config(dir);
  const KbasicRun r = run_kbasic("CALL \"SUB2\"\nPRINT FID(5)\n", {}, {}, dir);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<std::string> lines = printed_lines(r.out);
  EXPECT_TRUE(has_line(lines, "IN SUB2")) << r.out;
  EXPECT_TRUE(has_line(lines, "MYLIB")) << r.out;
}

// Damaged libraries, made from a good one byte by byte: the header and the
// directory give 17 at OPEN, a member outside the file 19 at CALL.
TEST(ObjectLibraryRuns, DamagedLibrariesAreRefused) {
  const std::string dir = library_dir();
  const std::string good = read_file(dir + "/MYLIB");
  ASSERT_GT(good.size(), 60u);
  const size_t directory = (static_cast<uint8_t>(good[54]) << 24) | (static_cast<uint8_t>(good[55]) << 16) |
                           (static_cast<uint8_t>(good[56]) << 8) | static_cast<uint8_t>(good[57]);
  ASSERT_EQ(directory + 28, good.size());
  struct Case {
    const char* what;
    size_t at;
    std::string bytes;
    size_t cut;  // the file is cut to this length (0: kept)
    const char* error;
  } cases[] = {
      {"no TA mark", 50, "XA", 0, "!ERROR=17"},
      {"header kind", 35, "\x07", 0, "!ERROR=17"},
      {"directory past the end", 54, std::string("\0\0\xff\x00", 4), 0, "!ERROR=17"},
      {"directory size not of whole entries", 58, std::string("\0\x0f", 2), 0, "!ERROR=17"},
      {"cut inside the directory", 0, "", directory + 20, "!ERROR=17"},
      {"cut inside the header", 0, "", 40, "!ERROR=17"},
      // SUB1 sorts first: its entry's position points past the end.
      {"member past the end", directory + 8, std::string("\0\x7f\0\0", 4), 0, "!ERROR=19"},
      {"member of no bytes", directory + 12, std::string("\0\0", 2), 0, "!ERROR=19"},
  };
  for (const Case& c : cases) {
    std::string damaged = good;
    damaged.replace(c.at, c.bytes.size(), c.bytes);
    if (c.cut != 0) damaged.resize(c.cut);
    write_file(dir + "/BADLIB", damaged);
    const KbasicRun r = run_kbasic("OPEN (5,OPT=\"OLIB\")\"BADLIB\"\nCALL \"SUB1\",1\nPRINT \"ALIVE\"\n", {}, {}, dir);
    const std::vector<std::string> lines = printed_lines(r.out);
    ASSERT_FALSE(lines.empty()) << c.what;
    EXPECT_NE(lines[0].find(c.error), std::string::npos) << c.what << "\n" << r.out;
    EXPECT_EQ(lines.back(), "ALIVE") << c.what;
  }
}

// Random library files, some with a plausible header: whatever OPEN and
// CALL make of them, the task lives and reports errors.
TEST(ObjectLibraryRuns, RandomLibraryFilesNeverCrash) {
  const std::string dir = library_dir();
  std::mt19937 random(118);
  std::string script;
  for (int i = 0; i < 40; ++i) {
    std::string bytes(60 + random() % 400, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    if (i % 2 == 0) {
      bytes[35] = 0;
      bytes[50] = 'T';
      bytes[51] = 'A';
      // A directory somewhere inside the file, entries of random names.
      const uint32_t at = 60 + random() % (bytes.size() - 60);
      const uint32_t size = static_cast<uint32_t>((bytes.size() - at) / 14 * 14);
      bytes[54] = 0, bytes[55] = 0, bytes[56] = static_cast<char>(at >> 8), bytes[57] = static_cast<char>(at);
      bytes[58] = static_cast<char>(size >> 8), bytes[59] = static_cast<char>(size);
      if (size >= 14) bytes.replace(at, 8, "SUB1    ");
    }
    const std::string name = "R" + std::to_string(i);
    write_file(dir + "/" + name, bytes);
    script += "OPEN (7,OPT=\"OLIB\")\"" + name + "\"\nCALL \"SUB1\",1\nCLOSE (7)\n";
  }
  const KbasicRun r = run_kbasic(script + "PRINT \"ALIVE\"\n", {}, {}, dir);
  EXPECT_LT(r.status, 128) << r.err;
  const std::vector<std::string> lines = printed_lines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "ALIVE") << r.out;
}

// The I/O-trigger library "ZZIOT0": LOAD OPT="IOT" loads the members of one
// directory key, PUB(2) lists the loaded keys, DROP OPT="IOT" drops them,
// and a reload takes the dropped places again.
TEST(IoTriggerLibrary, LoadListDropAndReload) {
  const std::string dir = make_temp_dir();
  auto record = [](const std::string& key, const std::string& name, const std::string& kind) {
    std::string k = key + std::string(8 - key.size(), ' ') + name + std::string(14 - name.size(), ' ');
    return "WRITE RECORD (1,KEY=\"" + k + "\")\"" + k + "LINK1   F2      F3      " + kind + "\"\n";
  };
  const std::string make = "DIRECT \"ZZIOT0\",22,0,47\nOPEN (1)\"ZZIOT0\"\n" + record("K1", "DEV1", "D") +
                           record("K1", "PRN2", "X") + record("K1", "", "X") + record("K2", "OTHER", "X") +
                           record("K3", "DEV1", "D") + "CLOSE (1)\n";
  const KbasicRun r = run_kbasic(make +
                                     "LOAD \"K1\",OPT=\"IOT\"\nPRINT PUB(2)\nLOAD \"K2\",OPT=\"IOT\"\n"
                                     // K3 names a member already loaded: counted, nothing added.
                                     "LOAD \"K3\",OPT=\"IOT\"\nPRINT PUB(2)\n"
                                     "DROP \"K1\",OPT=\"IOT\"\nPRINT PUB(2)\nLOAD \"K1\",OPT=\"IOT\"\nPRINT PUB(2)\n"
                                     "LOAD \"K9\",OPT=\"IOT\"\nDROP \"K9\",OPT=\"IOT\"\nDROP \"LONGKEY12\",OPT=\"IOT\"\n"
                                     "LOAD \"LONGKEY12\",OPT=\"IOT\"\nLOAD \"K1\",OPT=\"XYZ\"\nPRINT \"END\"\n",
                                 {}, {}, dir);
  const std::vector<std::string> expected = {"K1",          "K1      K2", "K2",        "K1      K2", "!ERROR=13",
                                             "!ERROR=13",   "!ERROR=46", "!ERROR=46", "!ERROR=20", "END"};
  std::vector<std::string> lines = printed_lines(r.out);
  for (std::string& l : lines)
    while (!l.empty() && l.back() == ' ') l.pop_back();
  ASSERT_EQ(lines.size(), expected.size()) << r.out;
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i].substr(0, expected[i].size()), expected[i]) << i;
}

TEST(IoTriggerLibrary, ShortKeysOrRecordsAreRefused) {
  for (const char* shape : {"20,0,47", "22,0,40"}) {
    const std::string dir = make_temp_dir();
    const KbasicRun r = run_kbasic(std::string("DIRECT \"ZZIOT0\",") + shape + "\nLOAD \"K1\",OPT=\"IOT\"\n", {}, {}, dir);
    const std::vector<std::string> lines = printed_lines(r.out);
    ASSERT_FALSE(lines.empty()) << shape;
    EXPECT_NE(lines.back().find("!ERROR=17"), std::string::npos) << shape << r.out;
  }
  // No trigger library at all.
  const std::vector<std::string> none = printed_lines(run_kbasic("LOAD \"K1\",OPT=\"IOT\"\n").out);
  ASSERT_FALSE(none.empty());
  EXPECT_NE(none.back().find("!ERROR=12"), std::string::npos);
}

TEST(ObjectLibraryTool, RefusesWhatCannotBeAMember) {
  const std::string dir = make_temp_dir();
  write_file(dir + "/SHORT", "abc");
  write_file(dir + "/LONGNAME9", std::string(100, 'x'));
  write_file(dir + "/A", std::string(100, 'x'));
  EXPECT_NE(run_tool(dir, "LIB SHORT"), 0);
  EXPECT_NE(run_tool(dir, "LIB LONGNAME9"), 0);
  EXPECT_NE(run_tool(dir, "LIB A A"), 0);
  EXPECT_NE(run_tool(dir, "LIB NOSUCH"), 0);
  EXPECT_NE(run_tool(dir, "LIB"), 0);
}

}  // namespace
