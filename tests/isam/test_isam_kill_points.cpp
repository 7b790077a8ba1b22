// A KISAM pair of three sorts under a task that writes new records,
// replaces records and removes them without pause, stopped at a thousand
// random points (an MSORT pair at fewer): the pair's files at each point
// are what a kill -9 there leaves (the task's writes go to the shared page
// cache; nothing is written after). Each copy, opened by kbasic, must read
// with every sort agreeing with the data file; so must the pair itself
// after real kills.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/statements/test_file_create_support.h"
#include "tests/support/isam_structure_check.h"
#include "tests/support/kbasic_task.h"
#include "tests/support/kbasic_task_dir.h"

namespace {

using kbtask::Task;

constexpr uint8_t kPendingMark = 64;  // the header byte an unfinished update leaves set

// Writes (new keys and replacements, whose second and third sort keys
// change) and removes, drawn from a fixed generator, for ever.
std::vector<std::string> writer_lines(int seed) {
  return {
      "10 OPEN (1)\"K.IDX\"; LET X=" + std::to_string(seed) + "; PRINT \"GO\"",
      "20 LET X=MOD(X*7919+17,65521); LET K$=STR(MOD(X,150):\"000000\")",
      "30 LET Y=MOD(X*31+7,65521); LET R$=K$+STR(MOD(Y,97):\"0000\")+STR(MOD(Y,13):\"00\")+\"abcdefgh\"",
      "40 IF MOD(Y,3)=0 THEN GOTO 60",
      "50 WRITE RECORD (1)R$; GOTO 20",
      "60 REMOVE (1,KEY=K$,ERR=20); GOTO 20",
      "RUN",
  };
}

// The same bytes: those up to the last non-zero one written, the zeros a
// file is grown ahead with left a hole of the same size.
void copy_file(const std::string& from, const std::string& to) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0) << from;
  struct stat st{};
  fstat(in, &st);
  std::vector<uint8_t> b(static_cast<size_t>(st.st_size));
  ASSERT_EQ(pread(in, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
  close(in);
  size_t used = b.size();
  while (used > 0 && b[used - 1] == 0) --used;
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0) << to;
  ASSERT_EQ(write(out, b.data(), used), static_cast<ssize_t>(used));
  ASSERT_EQ(ftruncate(out, st.st_size), 0);
  close(out);
}

std::string copy_name(int n) {
  char b[16];
  std::snprintf(b, sizeof b, "S%04d", n);
  return b;
}

// Opens each pair named by the program's first line in kbasic (which
// repairs what a dead task left) and walks every sort; one line per pair:
// "W <n> <records in sort 0> <sort 1> <sort 2>".
std::string walk_program(const std::string& first_line) {
  return first_line +
         "\n20 OPEN (1,ERR=90)F$; LET O$=\"\"\n"
         "30 FOR T=0 TO 2\n"
         "40 LET C=0; READ RECORD (1,SRT=STR(T),END=70,ERR=95)R$\n"
         "50 LET C=C+1; IF C>400 THEN GOTO 70\n"
         "60 READ RECORD (1,END=70,ERR=95)R$; GOTO 50\n"
         "70 LET O$=O$+\" \"+STR(C); NEXT T\n"
         "80 PRINT \"W \"+STR(S)+O$; CLOSE (1); NEXT S\n"
         "85 PRINT \"DONE\"; END\n"
         "90 PRINT \"OPEN FAILED \"+STR(ERR); END\n"
         "95 PRINT \"READ FAILED \"+STR(ERR); END\n"
         "RUN\n";
}

// Every sort of the pair reaches each record in use once under its own
// key, and kbasic's walk counted that many in each sort.
void expect_agreeing(const std::string& dir, const std::string& name, const std::string& walked) {
  const auto report = isamcheck::inspect_isam_pair(dir + "/" + name + ".IDX", dir + "/" + name + ".dat");
  std::string problems;
  for (const std::string& p : report.problems) problems += p + "\n";
  EXPECT_TRUE(report.problems.empty()) << name << ":\n" << problems;
  const std::string n = std::to_string(report.records_in_use);
  EXPECT_EQ(walked, n + " " + n + " " + n) << name;
}

// stops: points the writer is stopped at and its files copied; kills:
// real kills, each followed by an OPEN of the pair itself.
void agree_after_kills(const std::string& create, int stops, int kills) {
  const std::string dir = kbtask::task_dir(2);
  ASSERT_EQ(filetest::last_error(dir, {create}), filetest::kOk);
  std::mt19937 rng(20261217);
  int marked = 0;

  // Stops: the files as a kill at that point would leave them.
  {
    Task writer(dir);
    for (const std::string& l : writer_lines(1)) writer.type(l);
    ASSERT_TRUE(writer.wait_for("GO", 30)) << writer.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 1; i <= stops; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(20 + rng() % 400));
      ASSERT_EQ(kill(writer.pid(), SIGSTOP), 0);
      int st = 0;
      ASSERT_EQ(waitpid(writer.pid(), &st, WUNTRACED), writer.pid());
      ASSERT_TRUE(WIFSTOPPED(st)) << writer.output();
      copy_file(dir + "/K.IDX", dir + "/" + copy_name(i) + ".IDX");
      copy_file(dir + "/K.dat", dir + "/" + copy_name(i) + ".dat");
      kill(writer.pid(), SIGCONT);
      const int fd = open((dir + "/" + copy_name(i) + ".IDX").c_str(), O_RDONLY | O_CLOEXEC);
      uint8_t mark = 0;
      if (pread(fd, &mark, 1, kPendingMark) == 1 && mark != 0) ++marked;
      close(fd);
    }
    writer.kill_now();
  }
  // Most points fall between requests; enough fall inside an update.
  EXPECT_GT(marked, stops / 20) << marked;
  std::cout << create.substr(0, 5) << " stops inside an update: " << marked << " of " << stops << "\n";

  const KbasicRun walk = run_kbasic(walk_program("10 FOR S=1 TO " + std::to_string(stops) +
                                                 "; LET F$=\"S\"+STR(S:\"0000\")+\".IDX\""),
                                    {}, {}, dir, 120);
  ASSERT_NE(walk.out.find("DONE"), std::string::npos) << walk.out.substr(0, 2000);
  std::istringstream lines(walk.out);
  std::string line;
  std::set<int> seen;
  while (std::getline(lines, line)) {
    const size_t at = line.find("W ");
    if (at == std::string::npos) continue;
    std::istringstream f(line.substr(at + 2));
    int n = 0;
    f >> n;
    std::string counts;
    std::getline(f, counts);
    seen.insert(n);
    expect_agreeing(dir, copy_name(n), counts.empty() ? counts : counts.substr(1));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(stops));

  // Real kills of the writer, each followed by the next writer's OPEN.
  for (int k = 0; k < kills; ++k) {
    Task writer(dir);
    for (const std::string& l : writer_lines(100 + k)) writer.type(l);
    ASSERT_TRUE(writer.wait_for("GO", 30)) << writer.output();
    std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 20000));
    writer.kill_now();
    writer.finish();
    const KbasicRun one = run_kbasic(walk_program("10 FOR S=1 TO 1; LET F$=\"K.IDX\""), {}, {}, dir, 60);
    const size_t at = one.out.find("W 1 ");
    ASSERT_NE(at, std::string::npos) << one.out;
    expect_agreeing(dir, "K", one.out.substr(at + 4, one.out.find('\n', at) - at - 4));
  }
}

// The index file's size and where its header's highest node ends.
struct IndexEnd {
  uint64_t size = 0;
  uint64_t nodes_end = 0;
  bool zero_past_nodes = false;  // every byte past nodes_end is zero
};

IndexEnd index_end(const std::string& path, uint32_t node_size) {
  const std::vector<uint8_t> b = filetest::read_bytes(path);
  IndexEnd e;
  e.size = b.size();
  if (b.size() < 41) return e;
  e.nodes_end = ((uint64_t{b[37]} << 24) | (uint64_t{b[38]} << 16) | (uint64_t{b[39]} << 8) | b[40]) * node_size;
  e.zero_past_nodes = e.nodes_end <= b.size() && std::all_of(b.begin() + static_cast<std::ptrdiff_t>(e.nodes_end),
                                                             b.end(), [](uint8_t x) { return x == 0; });
  return e;
}

}  // namespace

// The index file of an open pair grows ahead of its nodes: past the
// header's highest node lie zero bytes, which a kill leaves behind. The
// next task reads every record, writes new nodes over that tail, and its
// CLOSE cuts the file back to the highest node: the pair at rest is as
// long as its header says and checks clean.
TEST(IsamKillPoints, AnIndexGrownAheadIsUsedAfterAKillAndEndsAtItsHighestNode) {
  constexpr uint32_t kNode = 256;
  const std::string dir = kbtask::task_dir(2);
  const std::string index = dir + "/G.IDX";
  ASSERT_EQ(filetest::last_error(dir, {"KISAM \"G.IDX\",[1:6],[7:2],0,20,0,256"}), filetest::kOk);
  {
    Task writer(dir);
    for (const char* l : {"10 OPEN (1)\"G.IDX\"; FOR I=1 TO 2000",
                                 "20 WRITE RECORD (1)STR(I:\"000000\")+STR(MOD(I,97):\"00\")+\"abcdefghijkl\"",
                                 "30 NEXT I; PRINT \"HELD\"; INPUT X$", "RUN"})
      writer.type(l);
    ASSERT_TRUE(writer.wait_for("HELD", 60)) << writer.output();
    const IndexEnd open = index_end(index, kNode);
    EXPECT_GT(open.nodes_end, 20u * kNode);
    EXPECT_GT(open.size, open.nodes_end);
    EXPECT_TRUE(open.zero_past_nodes);
    writer.kill_now();
    writer.finish();
  }
  const IndexEnd killed = index_end(index, kNode);
  EXPECT_GT(killed.size, killed.nodes_end);
  EXPECT_TRUE(killed.zero_past_nodes);

  const KbasicRun next = run_kbasic(
      "10 OPEN (1)\"G.IDX\"; LET C=0; READ RECORD (1,KEY=\"000001\")R$\n"
      "20 LET C=C+1; READ RECORD (1,END=30)R$; GOTO 20\n"
      "30 FOR I=2001 TO 4000; WRITE RECORD (1)STR(I:\"000000\")+STR(MOD(I,97):\"00\")+\"mnopqrstuvwx\"; NEXT I\n"
      "40 CLOSE (1); PRINT \"READ\",C\n"
      "RUN\n",
      {}, {}, dir, 60);
  EXPECT_NE(next.out.find("READ 2000"), std::string::npos) << next.out;
  const IndexEnd closed = index_end(index, kNode);
  EXPECT_GT(closed.nodes_end, killed.nodes_end);
  EXPECT_EQ(closed.size, closed.nodes_end);
  const auto report = isamcheck::inspect_isam_pair(index, dir + "/G.dat");
  std::string problems;
  for (const std::string& p : report.problems) problems += p + "\n";
  EXPECT_TRUE(report.problems.empty()) << problems;
  EXPECT_EQ(report.records_in_use, 4000u);
}

TEST(IsamKillPoints, EverySortAgreesWithTheDataFileAfterAnyKill) {
  for (const char* kind : {"KISAM", "MSORT"}) {
    SCOPED_TRACE(kind);
    // KISAM takes the thousand points; MSORT, the same engine, fewer.
    const bool kisam = std::string(kind) == "KISAM";
    agree_after_kills(std::string(kind) + " \"K.IDX\",[1:6],[7:4],[11:2:\"D\"],1000,20,0,256", kisam ? 1000 : 200,
                      kisam ? 15 : 4);
  }
}
