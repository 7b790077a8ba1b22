// Real kbasic processes against the files they leave behind: a task killed
// at many points while it writes keys, keyed files cut short, a file-size
// limit and a full disk, and the modes new files get.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/channels/btree_checker.h"
#include "tests/statements/test_file_create_support.h"

namespace {

using filetest::session_dir;

// The highest "W<n>" line printed: the last WRITE that completed.
int last_written(const std::string& out) {
  int last = 0;
  size_t at = 0;
  while ((at = out.find("W", at)) != std::string::npos) {
    const size_t end = out.find('\n', at);
    if (end == std::string::npos) break;
    const std::string digits = out.substr(at + 1, end - at - 1);
    if (!digits.empty() && digits.find_first_not_of("0123456789\r") == std::string::npos)
      last = std::max(last, std::atoi(digits.c_str()));
    at = end;
  }
  return last;
}

// Starts program (argv[0] first) with its input and output on pipes.
pid_t start_piped(const std::vector<std::string>& argv, const std::string& dir, int* in, int* out) {
  int i[2], o[2];
  if (pipe2(i, O_CLOEXEC) != 0 || pipe2(o, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(i[0], 0);
    dup2(o[1], 1);
    dup2(o[1], 2);
    if (chdir(dir.c_str()) != 0) _exit(127);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(i[0]);
  close(o[1]);
  *in = i[1];
  *out = o[0];
  return pid;
}

// Starts kbasic in dir with the text typed at it, lets it run for the given
// time, or until it has printed the line "W<stop_after>" when that is not 0,
// and kills it; what it printed until then.
std::string run_and_kill(const std::string& dir, const std::string& input, int milliseconds, int stop_after = 0) {
  int in = -1, out = -1;
  const pid_t pid = start_piped({KBASIC_PATH}, dir, &in, &out);
  if (pid <= 0) return "";
  signal(SIGPIPE, SIG_IGN);
  if (write(in, input.data(), input.size()) < 0) {
  }
  std::string seen;
  size_t whole = 0;  // where the first line not yet looked at starts
  int printed = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = read(out, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
    if (stop_after > 0) {
      // Only the lines that came whole since the last look.
      const size_t end = seen.rfind('\n');
      if (end != std::string::npos && end + 1 > whole) {
        printed = std::max(printed, last_written(seen.substr(whole, end + 1 - whole)));
        whole = end + 1;
      }
      if (printed >= stop_after) break;
    }
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  // What was printed before the kill is in the pipe still.
  for (;;) {
    const ssize_t n = read(out, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  close(in);
  close(out);
  return seen;
}

std::string writer(int from, int to) {
  return "10 OPEN (1)\"KEYS\"\n"
         "20 FOR I=" + std::to_string(from) + " TO " + std::to_string(to) + "\n"
         "30 LET K$=STR(I+100000)\n"
         "40 WRITE (1,KEY=K$)K$,I\n"
         "50 PRINT \"W\",STR(I)\n"
         "60 NEXT I\n"
         "RUN\n";
}

// Reads keys 1..n back and checks each record; prints the count of keys
// missing or wrong, and how many keys the file holds.
std::string verifier(int n) {
  // A FOR loop runs its body once even when the limit is below the start:
  // with nothing written yet there is nothing to read back.
  return "10 OPEN (1)\"KEYS\"\n"
         "20 LET B=0\n" +
         std::string(n == 0 ? "25 GOTO 100\n" : "") +
         "30 FOR I=1 TO " + std::to_string(n) + "\n"
         "40 LET K$=STR(I+100000)\n"
         "50 READ (1,KEY=K$,ERR=90)A$,N\n"
         "60 IF A$<>K$ OR N<>I THEN LET B=B+1\n"
         "70 NEXT I\n"
         "80 GOTO 100\n"
         "90 LET B=B+1; GOTO 70\n"
         "100 LET C=0\n"
         "110 READ (1,KEY=\"\",ERR=120)A$\n"
         "115 LET C=C+1\n"
         "120 READ (1,END=140)A$\n"
         "130 LET C=C+1; GOTO 120\n"
         "140 PRINT \"BAD=\",STR(B),\" KEYS=\",STR(C)\n"
         "RUN\n";
}

TEST(FileCrashSafety, KilledWritersLoseNoCompletedKey) {
  const std::string dir = session_dir();
  ASSERT_EQ(filetest::last_error(dir, {"DIRECT \"KEYS\",6,20000,20"}), filetest::kOk);
  std::mt19937 random(14);
  int done = 0;
  int rounds = 0;
  while (done < 20000 && rounds < 40) {
    ++rounds;
    // The kills must fall at many points. Most rounds are cut after a count
    // of writes, not a time: a start and a write take too little time for
    // a window of milliseconds to leave many rounds. Every third round is
    // cut a few milliseconds in, in the start, the OPEN or the first writes.
    const bool early = rounds % 3 == 0;
    const int ms = early ? 1 + static_cast<int>(random() % 15) : 10000;
    const int stop_after = early ? 0 : std::min(20000, done + 1 + static_cast<int>(random() % 2000));
    const std::string out = run_and_kill(dir, writer(done + 1, 20000), ms, stop_after);
    const int last = last_written(out);
    ASSERT_GE(last == 0 ? done : last, done) << out.substr(0, 400);
    if (last > 0) done = last;
    const KbasicRun check = run_kbasic(verifier(done), {}, {}, dir, 120);
    const size_t at = check.out.find("BAD=");
    ASSERT_NE(at, std::string::npos) << "round " << rounds << "\n" << check.out;
    const std::string line = check.out.substr(at, check.out.find('\n', at) - at);
    EXPECT_EQ(line.rfind("BAD=0 KEYS=", 0), 0u) << "round " << rounds << " after " << done << ": " << line;
    // The key whose WRITE was cut short may be there too, no other.
    const int keys = std::atoi(line.c_str() + line.find("KEYS=") + 5);
    EXPECT_TRUE(keys == done || keys == done + 1) << line << " written " << done;
    if (keys == done + 1) ++done;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GE(rounds, 5);
}

// Reads what fd gives until text has come or the time is up; false at the
// end of the input or the time.
bool read_until(int fd, std::string& seen, const std::string& text, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char buf[4096];
  while (seen.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Where the first byte of path is mapped in process pid; 0 when it is not.
uintptr_t mapped_at(pid_t pid, const std::string& path) {
  const std::vector<uint8_t> bytes = filetest::read_bytes("/proc/" + std::to_string(pid) + "/maps");
  std::istringstream maps(std::string(bytes.begin(), bytes.end()));
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream f(line);
    std::string range, perms, offset, device, inode, name;
    f >> range >> perms >> offset >> device >> inode >> name;
    if (name == path && std::stoull(offset, nullptr, 16) == 0) return std::stoull(range, nullptr, 16);
  }
  return 0;
}

// What a writer killed at a store into its map printed, and what the
// debugger that killed it printed.
struct WatchedKill {
  bool waiting = false;   // the writer reached its "WAITING"
  bool attached = false;  // the debugger set its watch
  std::string seen, debugged;
};

// Runs program (it prints "WAITING" and reads a line before the stores that
// matter) in dir, then has a debugger kill the writer the moment the
// aligned word at offset `at` of its map of the file `mapped` changes (to
// zero, when to_zero). at_for may choose the offset once the writer waits,
// from the file as it is then.
WatchedKill kill_at_watched_word(const std::string& dir, const std::string& program, const std::string& mapped,
                                 const std::function<uint32_t()>& at_for, bool to_zero) {
  WatchedKill k;
  int in = -1, out = -1;
  const pid_t writer = start_piped({KBASIC_PATH}, dir, &in, &out);
  if (writer <= 0) return k;
  k.waiting = write(in, program.data(), program.size()) == static_cast<ssize_t>(program.size()) &&
              read_until(out, k.seen, "WAITING", 60);
  const uintptr_t base = k.waiting ? mapped_at(writer, mapped) : 0;
  if (base != 0) {
    char word[32];
    std::snprintf(word, sizeof word, "*(unsigned int*)%#lx", static_cast<unsigned long>(base + (at_for() & ~3u)));
    const std::string watch = std::string("watch -l ") + word + (to_zero ? std::string(" if ") + word + " == 0" : "");
    int gdb_in = -1, gdb_out = -1;
    const pid_t gdb = start_piped({"gdb", "-nx", "-batch", "--readnever", "-p", std::to_string(writer), "-ex",
                                   "handle all nostop noprint pass", "-ex", watch, "-ex", "continue", "-ex", "kill"},
                                  dir, &gdb_in, &gdb_out);
    k.attached = gdb > 0 && read_until(gdb_out, k.debugged, "Hardware watchpoint 1", 60);
    // The writer goes on only once the watch is set.
    if (k.attached && write(in, "X\n", 2) == 2) read_until(gdb_out, k.debugged, "killed", 60);
    if (gdb > 0) {
      kill(gdb, SIGKILL);
      waitpid(gdb, nullptr, 0);
      close(gdb_in);
      close(gdb_out);
    }
  }
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  read_until(out, k.seen, "never printed", 1);
  close(in);
  close(out);
  if (k.waiting && base == 0) k.waiting = false;
  return k;
}

// A mapped file takes its writes as copies into memory, which a kill can
// stop anywhere (a copy may go byte by byte, from either end). A debugger
// kills the writer the moment a chosen word of the file changes (to zero,
// when asked), while it writes keys in order: in the WRITE of a new slot,
// or of one a REMOVE freed, and in the split that takes the last entry out
// of a full index block. The file opens and holds every key written before.
TEST(FileCrashSafety, KillAsAWordOfTheIndexChangesLeavesASoundFile) {
  if (std::system("gdb --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "gdb is not installed";
  // DIRECT "KEYS",6,100,20: blocks of 512 bytes, the header block first,
  // entries of 10 bytes behind 5 bytes of counts and links, 50 a block.
  // Keys in order fill the root, split it into blocks 2 and 3, and fill
  // block 3, whose last entry moves up when key 77 comes.
  constexpr uint32_t kHeader = 512;
  constexpr uint32_t kLastKeyOfBlock3 = 4 * 512 + 5 + 49 * 10 + 1;  // four of its six bytes
  struct Case {
    const char* what;
    uint32_t at;      // the watched word, aligned
    bool to_zero;     // only a change to zero counts
    bool reuse;       // key 3 is removed first: the next WRITE takes its slot
  } cases[] = {
      {"slots given out", kHeader + 8, false, false},
      {"keys", kHeader + 36, false, false},
      {"free chain of records", kHeader + 12, false, true},
      {"keys, into a freed slot", kHeader + 36, false, true},
      {"last entry of a full block, as it moves up", kLastKeyOfBlock3, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = std::filesystem::canonical(session_dir()).string();
    ASSERT_EQ(filetest::last_error(dir, {"DIRECT \"KEYS\",6,100,20"}), filetest::kOk);
    const std::string program =
        "10 OPEN (1)\"KEYS\"; FOR I=1 TO 5; WRITE (1,KEY=STR(I+100000))STR(I+100000),I; NEXT I\n" +
        std::string(c.reuse ? "20 REMOVE (1,KEY=\"100003\")\n" : "") +
        "30 PRINT \"WAIT\",\"ING\"; INPUT X$\n"
        "40 FOR I=6 TO 99; WRITE (1,KEY=STR(I+100000))STR(I+100000),I; PRINT \"W\",STR(I); NEXT I\n"
        "RUN\n";
    const WatchedKill k = kill_at_watched_word(dir, program, dir + "/KEYS", [&] { return c.at; }, c.to_zero);
    const std::string& seen = k.seen;
    ASSERT_TRUE(k.waiting) << seen;
    if (!k.attached || k.debugged.find("Could not insert") != std::string::npos)
      GTEST_SKIP() << "gdb cannot watch the writer here: " << k.debugged;
    ASSERT_NE(k.debugged.find("hit Hardware watchpoint"), std::string::npos) << k.debugged;
    // Every key in order, each with its own record ("!" marks a wrong one).
    const int done = std::max(5, last_written(seen));
    std::string keys;
    for (int i = 1; i <= done; ++i)
      if (!(c.reuse && i == 3)) keys += "," + std::to_string(100000 + i);
    const auto typed = filetest::type_lines(
        dir, {"10 OPEN (1)\"KEYS\"; LET C$=\"\"", "20 READ (1,KEY=\"\",ERR=30)A$,N",
              "30 READ (1,END=50)A$,N; LET C$=C$+\",\"+A$; IF A$<>STR(N+100000) THEN LET C$=C$+\"!\"",
              "40 GOTO 30", "50 PRINT C$", "RUN", "OPEN (1)\"KEYS\"; WRITE (1,KEY=\"Z\")\"Z\",0",
              "CLOSE (1); OPEN (1)\"KEYS\"; READ (1,KEY=\"Z\")A$; PRINT A$"});
    ASSERT_EQ(typed.size(), 8u);
    ASSERT_EQ(typed[5].printed.size(), 1u) << typed[5].error;
    // The key whose WRITE was cut short may be there too, no other.
    const std::string& found = typed[5].printed[0];
    const std::string with_next = keys + "," + std::to_string(100001 + done);
    EXPECT_TRUE(found == keys || found == with_next) << found << "\nwritten: " << keys;
    EXPECT_EQ(typed[6].error, filetest::kOk);
    EXPECT_EQ(typed[7].printed, std::vector<std::string>{"Z"});
  }
}

// COMMIT rewinds the transaction log in its map: the marker over the
// length of the transaction's TB first, then zeros over its records
// behind the TB's channel and type. A debugger kills the task at the
// marker, in the zeros and at their end: the transaction is committed
// from the marker on, and the next task's TRANSACTION BEGIN finds the log
// sound, with nothing to undo.
TEST(FileCrashSafety, KillInTheRewindOfTheTransactionLogKeepsTheCommit) {
  if (std::system("gdb --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "gdb is not installed";
  // The watched words: the one that holds the TB's first byte, and aligned
  // words that lie wholly in the records behind the TB's type and are not
  // zero yet, the first from the middle on and the last.
  const auto nonzero_word = [](const std::vector<uint8_t>& log, uint32_t from, uint32_t to, bool last) {
    uint32_t found = 0;
    for (uint32_t w = (from + 3) & ~3u; w + 4 <= to; w += 4) {
      if (log[w] == 0 && log[w + 1] == 0 && log[w + 2] == 0 && log[w + 3] == 0) continue;
      found = w;
      if (!last) break;
    }
    return found;
  };
  struct Case {
    const char* what;
    std::function<uint32_t(const std::vector<uint8_t>&, uint32_t tb, uint32_t end)> at;
    bool to_zero;
  } cases[] = {
      {"the marker", [](const std::vector<uint8_t>&, uint32_t tb, uint32_t) { return tb; }, false},
      {"the zeros",
       [&](const std::vector<uint8_t>& log, uint32_t tb, uint32_t end) {
         return nonzero_word(log, (tb + end) / 2, end, false);
       },
       true},
      {"the zeros' end",
       [&](const std::vector<uint8_t>& log, uint32_t tb, uint32_t end) { return nonzero_word(log, tb + 8, end, true); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = std::filesystem::canonical(session_dir()).string();
    ASSERT_EQ(filetest::last_error(dir, {"DIRECT \"G\",4,1000,50"}), filetest::kOk);
    const std::string program =
        "10 TRANSACTION BEGIN; OPEN (1)\"G\"; FOR I=1 TO 300; WRITE (1,KEY=STR(I:\"0000\"))STR(I)+\"0123456789\"; "
        "NEXT I\n"
        "20 PRINT \"WAIT\",\"ING\"; INPUT X$\n"
        "30 COMMIT\n"
        "40 PRINT \"COMMITTED\"\n"
        "RUN\n";
    uint32_t tb = 0, end = 0;
    const auto watched = [&] {
      // The log's records as they stand before the COMMIT.
      const std::vector<uint8_t> log = filetest::read_bytes(dir + "/TPLOG.T0");
      tb = end = 0;
      for (uint32_t at = 80; at + 8 <= log.size();) {
        const uint32_t n = (uint32_t{log[at]} << 24) | (uint32_t{log[at + 1]} << 16) | (uint32_t{log[at + 2]} << 8) |
                           log[at + 3];
        if (n < 21 || n == 0xFFFFFFFFu) break;
        if (log[at + 6] == 'T' && log[at + 7] == 'B') tb = at;
        at += n;
        end = at;
      }
      return tb == 0 ? 0 : c.at(log, tb, end);
    };
    const WatchedKill k = kill_at_watched_word(dir, program, dir + "/TPLOG.T0", watched, c.to_zero);
    ASSERT_TRUE(k.waiting) << k.seen;
    if (!k.attached || k.debugged.find("Could not insert") != std::string::npos)
      GTEST_SKIP() << "gdb cannot watch the writer here: " << k.debugged;
    ASSERT_NE(tb, 0u);
    ASSERT_GT(end, tb + 300 * 20);
    ASSERT_NE(k.debugged.find("hit Hardware watchpoint"), std::string::npos) << k.debugged;
    EXPECT_EQ(k.seen.find("COMMITTED"), std::string::npos) << k.seen;
    const KbasicRun check = run_kbasic(
        "10 TRANSACTION BEGIN\n20 OPEN (1)\"G\"\n30 LET C=0\n"
        "40 READ (1,KEY=STR(C+1:\"0000\"),ERR=60)A$\n50 LET C=C+1; IF C<300 THEN GOTO 40\n"
        "60 PRINT \"FOUND \"+STR(C)\n70 ROLLBACK\nRUN\n",
        {}, {}, dir, 60);
    EXPECT_EQ(check.out.find("!ERROR"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("FOUND 300"), std::string::npos) << check.out;
  }
}

// Bytes cut off the end of a keyed file are corruption: error 7 for the
// records that were in them, never an empty record.
TEST(FileCrashSafety, KeyedFileCutShortGivesCorruption) {
  const std::string dir = session_dir();
  const KbasicRun made = run_kbasic(
      "DIRECT \"CUT\",4,50,100\n"
      "10 OPEN (1)\"CUT\"; FOR I=1 TO 20; WRITE (1,KEY=STR(I+10))STR(I); NEXT I; CLOSE (1)\n"
      "RUN\n",
      {}, {}, dir);
  ASSERT_EQ(made.out.find("ERROR"), std::string::npos) << made.out;
  const std::string path = dir + "/CUT";
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  ASSERT_EQ(truncate(path.c_str(), st.st_size - 250), 0);
  const auto typed = filetest::type_lines(dir, {"OPEN (1)\"CUT\"", "READ (1,KEY=\"11\")A$; PRINT A$",
                                                "READ (1,KEY=\"30\")A$; PRINT A$", "READ (1,KEY=\"29\")A$; PRINT A$"});
  ASSERT_EQ(typed.size(), 4u);
  EXPECT_EQ(typed[1].printed, std::vector<std::string>{"1"});
  EXPECT_EQ(typed[2].error, 7);
  EXPECT_EQ(typed[3].error, 7);
  // Cut into the index: the open or the first read through it says so.
  ASSERT_EQ(truncate(path.c_str(), 512 * 2 + 100), 0);
  const auto cut = filetest::type_lines(dir, {"OPEN (1)\"CUT\"; READ (1,KEY=\"11\")A$; PRINT A$"});
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].error, 7);
}

// Another program cuts a keyed file short while a task has it open (and
// mapped): the task's requests on the lost bytes end with error 7 and the
// task lives on; nothing it writes afterwards lands in the file.
TEST(FileCrashSafety, FileCutShortUnderAnOpenChannelGivesCorruption) {
  const std::string dir = session_dir();
  std::vector<std::string> lines = {
      "DIRECT \"CUT\",10,1000,20", "DIRECT \"BT\",10,0,20",
      "10 OPEN (1)\"CUT\"; OPEN (2)\"BT\"; FOR I=1 TO 300; WRITE (1,KEY=STR(I:\"0000\"))STR(I); "
      "WRITE (2,KEY=STR(I:\"0000\"))STR(I); NEXT I",
      "RUN", "OPEN (1)\"CUT\"; OPEN (2)\"BT\"",
      "READ (1,KEY=\"0200\")A$; READ (2,KEY=\"0200\")B$; PRINT A$+\"/\"+B$",
      "SYSTEM \"truncate -s 1100 CUT; truncate -s 800 BT\""};
  for (const char* request : {"READ (1,KEY=\"0250\")A$", "READ (2,KEY=\"0250\")A$", "WRITE (1,KEY=\"0999\")\"X\"",
                              "WRITE (2,KEY=\"0999\")\"X\"", "READ (1,KEY=\"0001\")A$", "READ (2,KEY=\"0001\")A$"})
    lines.push_back(request);
  lines.push_back("PRINT \"ALIVE\"");
  std::string raw;
  const auto typed = filetest::type_lines(dir, lines, &raw);
  ASSERT_EQ(typed.size(), lines.size()) << raw;
  for (size_t i = 0; i < 7; ++i) ASSERT_EQ(typed[i].error, filetest::kOk) << lines[i] << "\n" << raw;
  EXPECT_EQ(typed[5].printed, std::vector<std::string>{"200/200"});
  for (size_t i = 7; i < 13; ++i) EXPECT_EQ(typed[i].error, 7) << lines[i] << "\n" << raw;
  EXPECT_EQ(typed[13].printed, std::vector<std::string>{"ALIVE"});
  struct stat st{};
  ASSERT_EQ(stat((dir + "/CUT").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1100);
  ASSERT_EQ(stat((dir + "/BT").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 800);
}

// A slot within the capacity that no WRITE was ever given lies past the end
// of a sound file: reading it by index is no corruption.
TEST(FileCrashSafety, UnusedSlotOfASoundFileIsNoCorruption) {
  const std::string dir = session_dir();
  const auto typed = filetest::type_lines(
      dir, {"DIRECT \"H\",8,10,30", "OPEN (1)\"H\"",
            "WRITE (1,KEY=\"A\")\"x\"; WRITE (1,KEY=\"B\")\"y\"; WRITE (1,KEY=\"C\")\"z\"",
            "READ (1,IND=2)A$; PRINT A$", "READ (1,IND=3)A$; PRINT \"ok\"", "READ (1,IND=9)A$; PRINT \"ok\"",
            "READ (1,IND=10)A$; PRINT \"ok\""});
  ASSERT_EQ(typed.size(), 7u);
  EXPECT_EQ(typed[3].printed, std::vector<std::string>{"z"});
  EXPECT_EQ(typed[4].printed, std::vector<std::string>{"ok"});
  EXPECT_EQ(typed[5].printed, std::vector<std::string>{"ok"});
  EXPECT_EQ(typed[6].error, 2);
}

// A WRITE killed after the header counted its key and gave out its slot,
// before the key reached the index: the next OPEN finds the count one too
// high and the slot used by no key, and the file goes on sound.
TEST(FileCrashSafety, KeyCountedButNeverIndexedIsRepairedAtOpen) {
  const std::string dir = session_dir();
  ASSERT_EQ(filetest::last_error(dir, {"DIRECT \"HALF\",8,10,30", "OPEN (1)\"HALF\"",
                                      "WRITE (1,KEY=\"A\")\"x\"; WRITE (1,KEY=\"B\")\"y\"; CLOSE (1)"}),
            filetest::kOk);
  const std::string path = dir + "/HALF";
  const int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // The header block is the second of 512 bytes: slots given out at 8, keys
  // at 36, the clean mark at 40. The killed WRITE's record had landed.
  const uint8_t counts[4] = {0, 0, 0, 3};
  const uint8_t not_clean = 0;
  const char record[30] = "lost";
  EXPECT_EQ(pwrite(fd, counts, 4, 512 + 8), 4);
  EXPECT_EQ(pwrite(fd, counts, 4, 512 + 36), 4);
  EXPECT_EQ(pwrite(fd, &not_clean, 1, 512 + 40), 1);
  struct stat st{};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(pwrite(fd, record, sizeof record, st.st_size), static_cast<ssize_t>(sizeof record));
  close(fd);
  std::string raw;
  const auto typed = filetest::type_lines(
      dir, {"OPEN (1)\"HALF\"; READ (1,KEY=\"A\")A$; READ (1)B$; PRINT A$,B$", "READ (1)C$",
            "WRITE (1,KEY=\"C\")\"z\"", "CLOSE (1); OPEN (1)\"HALF\"; READ (1,KEY=\"C\")C$; PRINT C$", "READ (1,IND=2)D$; PRINT D$"},
      &raw);
  ASSERT_EQ(typed.size(), 5u) << raw;
  EXPECT_EQ(typed[0].printed, std::vector<std::string>{"xy"}) << raw;
  EXPECT_EQ(typed[1].error, 2);
  // The slot nobody used is the next one handed out.
  EXPECT_EQ(typed[2].error, filetest::kOk) << raw;
  EXPECT_EQ(typed[3].printed, std::vector<std::string>{"z"}) << raw;
  EXPECT_EQ(typed[4].printed, std::vector<std::string>{"z"}) << raw;
}

// With a file-size limit the WRITE that passes it ends with error 15
// through ERR=, the task lives on, and no part of that record reads back.
TEST(FileCrashSafety, FileSizeLimitIsADiskFullError) {
  const std::string dir = session_dir();
  const std::string program =
      "INDEXED \"BIG\",2000,100\n"
      "DIRECT \"BIGK\",6,2000,100\n"
      "10 OPEN (1)\"BIG\"; OPEN (2)\"BIGK\"; LET F$=\"0123456789\"+\"0123456789\"+\"0123456789\"\n"
      "15 LET F$=F$+F$+F$\n"
      "20 FOR I=0 TO 1999\n"
      "30 WRITE (1,IND=I,ERR=60)STR(I+1000)+F$\n"
      "40 NEXT I\n"
      "50 STOP\n"
      "60 PRINT \"INDEXED ERR=\",STR(ERR),\" AT \",STR(I); LET M=I\n"
      "70 FOR J=1 TO 1999\n"
      "80 WRITE (2,KEY=STR(J+100000),ERR=110)STR(J)+\"Y\"+F$\n"
      "90 NEXT J\n"
      "100 STOP\n"
      "110 PRINT \"KEYED ERR=\",STR(ERR),\" AT \",STR(J)\n"
      "120 READ (1,IND=M,ERR=140)A$\n"
      "130 PRINT \"LEN=\",STR(LEN(A$))\n"
      "140 PRINT \"ALIVE\"\n"
      "RUN\n";
  struct rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  small.rlim_cur = 100000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const KbasicRun run = run_kbasic(program, {}, {}, dir, 60);
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(run.status, script_status(run.out)) << run.out;
  EXPECT_NE(run.out.find("INDEXED ERR=15 AT "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("KEYED ERR=15 AT "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("LEN=0"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("ALIVE"), std::string::npos) << run.out;
  struct stat st{};
  ASSERT_EQ(stat((dir + "/BIG").c_str(), &st), 0);
  EXPECT_EQ((st.st_size - 26) % 100, 0) << st.st_size;
  // Without the limit the keyed file takes the next key in the slot the
  // failed WRITE gave back, and every key written reads.
  const auto after = filetest::type_lines(
      dir, {"OPEN (2)\"BIGK\"; WRITE (2,KEY=\"ZZZ\")\"LAST\"; READ (2,KEY=\"ZZZ\")A$; PRINT A$",
            "READ (2,KEY=\"100001\")A$; PRINT A$(1,2)"});
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].printed, std::vector<std::string>{"LAST"});
  EXPECT_EQ(after[1].printed, std::vector<std::string>{"1Y"});
}

TEST(FileCrashSafety, NewFilesTakeTheUsersMask) {
  const std::string dir = session_dir();
  const mode_t old = umask(027);
  const auto typed = filetest::type_lines(dir, {"SERIAL \"M1\",10,0", "INDEXED \"M2\",10,10"});
  umask(002);
  const auto wide = filetest::type_lines(dir, {"DIRECT \"M3\",4,10,10"});
  umask(old);
  struct stat st{};
  ASSERT_EQ(stat((dir + "/M1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(stat((dir + "/M2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(stat((dir + "/M3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
}

// A keyed file written in bulk grows ahead of its writes; at CLOSE it gives
// back what no write reached, so that it ends where its counters say its
// contents end, and grows by its writes again when opened anew.
TEST(FileCrashSafety, BulkWrittenKeyedFilesEndAtTheirContents) {
  const std::string dir = session_dir();
  const std::string program =
      "DIRECT \"GC\",10,4000,100\n"
      "DIRECT \"GB\",10,0,100\n"
      "10 OPEN (1)\"GC\"; OPEN (2)\"GB\"\n"
      "20 FOR I=1 TO 3000\n"
      "30 WRITE (1,KEY=STR(I+100000))STR(I); WRITE (2,KEY=STR(I+100000))STR(I)\n"
      "40 NEXT I\n"
      "50 CLOSE (1); CLOSE (2)\n"
      "60 OPEN (1)\"GC\"; OPEN (2)\"GB\"; READ (1,KEY=\"102999\")A$; READ (2,KEY=\"103000\")B$\n"
      "70 PRINT \"READ \",A$,\" \",B$\n"
      "80 WRITE (1,KEY=\"Z\")\"LAST\"; WRITE (2,KEY=\"Z\")\"LAST\"; CLOSE (1); CLOSE (2)\n"
      "RUN\n";
  const KbasicRun run = run_kbasic(program, {}, {}, dir, 60);
  EXPECT_NE(run.out.find("READ 2999 3000"), std::string::npos) << run.out;
  // The classic file ends at its last record: index blocks behind the
  // header block, then the records.
  const std::vector<uint8_t> c = filetest::read_bytes(dir + "/GC");
  ASSERT_GT(c.size(), 1024u);
  EXPECT_EQ(btreecheck::be(c, 512 + 8, 4), 3001u);
  EXPECT_EQ(c.size(), 512 + 512 * btreecheck::be(c, 512 + 32, 4) + 3001 * 100);
  // The B-tree file ends at the end of file its header area records.
  const std::vector<uint8_t> b = filetest::read_bytes(dir + "/GB");
  const btreecheck::Header h = btreecheck::header_of(b);
  EXPECT_EQ(h.in_use, 3001u);
  EXPECT_EQ(b.size(), h.end);
  const btreecheck::Result r = btreecheck::check(b);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.records.size(), 3001u);
}

}  // namespace

// CLOSE goes to the disk only for a file the channel wrote: a file that was
// only read needs no sync (run under strace, which counts the calls).
TEST(FileCrashSafety, OnlyAWrittenFileIsSyncedAtClose) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const std::string dir = session_dir();
  ASSERT_TRUE(filetest::type_lines(dir, {"DIRECT \"SYNCED\",6,20,20", "OPEN (1)\"SYNCED\"",
                                         "WRITE (1,KEY=\"K\")\"X\"", "CLOSE (1)"})
                  .size() == 4);
  const auto syncs = [&](const std::string& lines) {
    filetest::write_text(dir + "/typed.txt", lines);
    // LeakSanitizer cannot run under a tracer: the sanitized build would
    // fail at exit for that alone.
    const std::string cmd = "cd '" + dir +
                            "' && ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" "
                            "strace -f -e trace=fdatasync,fsync -o calls.txt " KBASIC_PATH
                            " < typed.txt > /dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return -1;
    const std::vector<uint8_t> bytes = filetest::read_bytes(dir + "/calls.txt");
    const std::string calls(bytes.begin(), bytes.end());
    int n = 0;
    for (size_t at = calls.find("sync("); at != std::string::npos; at = calls.find("sync(", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(syncs("OPEN (1)\"SYNCED\"\nREAD (1,KEY=\"K\")A$\nCLOSE (1)\nOPEN (1)\"SYNCED\"\nCLOSE (1)\n"), 0);
  EXPECT_EQ(syncs("OPEN (1)\"SYNCED\"\nWRITE (1,KEY=\"K\")\"Y\"\nCLOSE (1)\n"), 1);
  std::filesystem::remove_all(dir);
}

// A file the user may not open, or only read, is an access error (13),
// never busy (0): only another task's lock is busy. Run as another user,
// since permissions do not stop root.
TEST(FileCrashSafety, PermissionFailuresAreAccessErrors) {
  if (geteuid() != 0 || std::system("setpriv --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs root and setpriv to run kbasic as another user";
  const std::string dir = session_dir();
  ASSERT_EQ(filetest::type_lines(dir, {"INDEXED \"SHUT\",10,10", "INDEXED \"READABLE\",10,10"}).size(), 2u);
  chmod(dir.c_str(), 0777);
  chmod((dir + "/TERMINAL").c_str(), 0666);
  chmod((dir + "/SHUT").c_str(), 0);
  chmod((dir + "/READABLE").c_str(), 0444);
  filetest::write_text(dir + "/typed.txt",
                       "OPEN (1)\"SHUT\"\nOPEN (2)\"READABLE\"\nREAD (2,IND=0)A$\nPRINT \"READ-OK\"\n"
                       "WRITE (2,IND=0)\"X\"\n");
  const std::string cmd = "cd '" + dir + "' && setpriv --reuid=65534 --regid=65534 --clear-groups " KBASIC_PATH
                          " < typed.txt > out.txt 2>&1";
  // The refused opens reach the console: the script ends with status 1.
  ASSERT_EQ(std::system(cmd.c_str()), 256);
  const std::vector<uint8_t> bytes = filetest::read_bytes(dir + "/out.txt");
  const std::string out(bytes.begin(), bytes.end());
  const size_t first = out.find("!ERROR=13 ");
  ASSERT_NE(first, std::string::npos) << out;
  const size_t read_ok = out.find("READ-OK");
  ASSERT_NE(read_ok, std::string::npos) << out;
  EXPECT_LT(first, read_ok) << out;                                          // the OPEN of SHUT
  EXPECT_NE(out.find("!ERROR=13 ", read_ok), std::string::npos) << out;     // the WRITE
  EXPECT_EQ(out.find("!ERROR=0 "), std::string::npos) << out;
  std::filesystem::remove_all(dir);
}

// A cut inside a page does not fault: the rest of that page reads as zeros.
// A record read from there is no record (it was written, and is lost): the
// read gives error 7, never an empty record, on classic and B-tree files.
TEST(FileCrashSafety, FileCutInsideAPageUnderAnOpenChannelGivesCorruption) {
  for (const char* size : {"100000", "150000", "200001"}) {
    const std::string dir = session_dir();
    const std::vector<std::string> lines = {
        "DIRECT \"CUT\",10,3000,50",
        "DIRECT \"BT\",10,0,50",
        "10 OPEN (1)\"CUT\"; OPEN (2)\"BT\"; FOR I=1 TO 3000; K$=STR(I:\"0000000000\"); "
        "WRITE (1,KEY=K$)\"REC\"+K$; WRITE (2,KEY=K$)\"REC\"+K$; NEXT I",
        "RUN",
        "OPEN (1)\"CUT\"; OPEN (2)\"BT\"; READ (1,KEY=\"0000000001\")A$; READ (2,KEY=\"0000000001\")A$",
        std::string("SYSTEM \"truncate -s ") + size + " CUT; truncate -s " + size + " BT\"",
        "20 C=1",
        "30 READ (C,END=60,ERR=70)A$; B$=A$+\"   \"; IF B$(1,3)=\"REC\" THEN GOTO 30",
        "40 PRINT \"EMPTY\",C; GOTO 80",
        "60 PRINT \"END\",C; GOTO 80",
        "70 PRINT \"ERR\",C,ERR",
        "80 C=C+1; IF C<3 THEN GOTO 30",
        "GOTO 20"};
    std::string raw;
    const auto typed = filetest::type_lines(dir, lines, &raw);
    ASSERT_EQ(typed.size(), lines.size()) << raw;
    for (size_t i = 0; i < 6; ++i) ASSERT_EQ(typed[i].error, filetest::kOk) << lines[i] << "\n" << raw;
    EXPECT_EQ(typed.back().printed, (std::vector<std::string>{"ERR 1 7", "ERR 2 7"})) << size << "\n" << raw;
  }
}

// A damaged link in the index of a keyed file (three bytes of a block
// changed) sent a read in key order back to keys it had passed, for ever:
// each step must move past the key it leaves, or the read gives error 7.
TEST(FileCrashSafety, ADamagedIndexEndsAReadInKeyOrderWithCorruption) {
  const std::string dir = session_dir();
  const KbasicRun made = run_kbasic(
      "DIRECT \"F\",8,2000,20\n"
      "10 OPEN (1)\"F\"; FOR I=1 TO 2000; WRITE (1,KEY=STR(I:\"00000000\"))\"x\"; NEXT I; CLOSE (1)\n"
      "RUN\n",
      {}, {}, dir);
  ASSERT_EQ(made.out.find("ERROR"), std::string::npos) << made.out;
  const std::vector<uint8_t> sound = filetest::read_bytes(dir + "/F");
  struct Walk {
    const char* start;  // how the walk is placed
    const char* step;
  };
  for (const size_t at : {size_t{24200}, size_t{20000}}) {
    for (const Walk& w : {Walk{"", "READ"}, Walk{"READ (1,KEY=\"00002000\")R$", "PREAD"}}) {
      SCOPED_TRACE(std::to_string(at) + " " + w.step);
      std::vector<uint8_t> damaged = sound;
      damaged[at] = 1;
      damaged[at + 1] = damaged[at + 2] = 0;
      filetest::write_text(dir + "/F", std::string(damaged.begin(), damaged.end()));
      const KbasicRun walk = run_kbasic(std::string("10 OPEN (1)\"F\"; N=0; ") + (*w.start ? w.start : "REM") +
                                            "\n20 " + w.step +
                                            " RECORD (1,END=90,ERR=80)R$; N=N+1; IF N<=2001 THEN GOTO 20\n"
                                            "30 PRINT \"ENDLESS\"; STOP\n80 PRINT \"ERR \"+STR(ERR); STOP\n"
                                            "90 PRINT \"END\"\nRUN\n",
                                        {}, {}, dir, 30);
      EXPECT_NE(walk.out.find("ERR 7"), std::string::npos) << walk.out;
    }
  }
}
