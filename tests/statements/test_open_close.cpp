// OPEN, CLOSE, LOCK and UNLOCK typed at a headless kbasic, on a native file
// in the task's disk directory; LOCK is seen by a second kbasic process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/run_kbasic.h"
#include "support/shell_text.h"

namespace {

// The tests compare these strings with whole output lines, so the number, the two blanks and the
// text in parentheses must match exactly.
const std::string kNotFound = "!ERROR=12  (Undefined or Duplicate File ID)";
const std::string kUsage = "!ERROR=14  (File/Device Usage)";
const std::string kRange = "!ERROR=41  (Integer Range)";
const std::string kBusy = "!ERROR=0  (File or Record or Device Busy/Timeout Error)";

using shell_text::write_file;

using shell_text::read_file;

// An INDEXED file of ten 100-byte records that holds its header only.
void make_indexed_file(const std::string& path, const std::string& id) {
  std::string bytes = id;
  // The name field is 8 bytes: "CUST" gets four trailing blanks, and a longer id would be cut to
  // its first 8 characters. With the 18 bytes below, the header is 26 bytes long.
  bytes.resize(8, ' ');
  // The 100 is the record size and the 10 the record count, so both must change together with the
  // description above.
  const unsigned char rest[18] = {0, 0, 0, 100, 0, 0, 0, 10, 2, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  bytes.append(reinterpret_cast<const char*>(rest), sizeof rest);
  write_file(path, bytes);
}

// A directory with its own configuration: the console, disk D0 on the
// directory itself, and a lock wait of one second.
std::string make_task_dir() {
  const std::string dir = make_temp_dir();
  write_file(dir + "/TERMINAL", "");
  write_file(dir + "/IPLINPUT.TXT",
             "CNF 1,1,1,32,,0,0,M,/\n"
             "PTN 1,4194304\n"
             "PRM WAITLOCK=1,STACK=2048\n"
             "DEV T0,7,0,0,0,0,0,CON\n"
             "DEV D0,1,0,,0,0,0,.\n"
             "IPL 0,255,\n"
             "END\n");
  install_terminal_config(dir);
  make_indexed_file(dir + "/CUST", "CUST");
  return dir;
}

TEST(OpenClose, OpenCloseAndTheirErrorsAtTheConsole) {
  const std::string dir = make_temp_dir();  // the built-in configuration
  make_indexed_file(dir + "/CUST", "CUST");
  // The eight expected lines follow the script in order: the missing file gives 12, the second
  // OPEN of channel 1 gives 14, and channel 32765 gives 41 for CLOSE and for OPEN alike. OPEN on
  // channel 0 gives 14, while CLOSE (0) works. Statements that succeed print nothing, so the
  // second channel on CUST and the repeated CLOSE (1) leave no line.
  const KbasicRun r = run_kbasic(
      "OPEN (1)\"NOFILE\"\n"
      "OPEN (1)\"CUST\"\n"
      "PRINT \"OPENED\"\n"
      "OPEN (1)\"CUST\"\n"
      "OPEN (2)\"CUST\"\n"
      "CLOSE (1)\n"
      "CLOSE (1)\n"
      "CLOSE (2)\n"
      "OPEN (1)\"CUST\"\n"
      "PRINT \"AGAIN\"\n"
      "CLOSE (32765)\n"
      "OPEN (32765)\"CUST\"\n"
      "OPEN (0)\"CUST\"\n"
      "CLOSE (0)\n"  // every channel
      "OPEN (1)\"CUST\"\n"
      "PRINT \"ALL CLOSED\"\n",
      {}, {}, dir);
  // The expected status is worked out from the printed output instead of being fixed at 0, because
  // this session shows errors on purpose.
  EXPECT_EQ(r.status, script_status(r.out));
  EXPECT_EQ(printed_lines(r.out),
            (std::vector<std::string>{kNotFound, "OPENED", kUsage, "AGAIN", kRange, kRange, kUsage, "ALL CLOSED"}))
      << r.out;
}

TEST(OpenClose, ErrBranchTakesAFailedOpen) {
  const std::string dir = make_temp_dir();
  make_indexed_file(dir + "/CUST", "CUST");
  const KbasicRun r = run_kbasic(
      "10 OPEN (1,ERR=40)\"NOFILE\"\n"
      "20 PRINT \"NOT TRAPPED\"\n"
      "30 END\n"
      "40 OPEN (1,ERR=60)\"CUST\"\n"
      "50 PRINT \"OPENED\"; CLOSE (1,ERR=60); PRINT \"CLOSED\"; END\n"
      "60 PRINT \"WRONG\"\n"
      "RUN\n",
      {}, {}, dir);
  EXPECT_EQ(printed_lines(r.out), (std::vector<std::string>{"OPENED", "CLOSED"})) << r.out;
}

TEST(OpenClose, OptionErrorsLeaveTheChannelClosed) {
  const std::string dir = make_temp_dir();
  make_indexed_file(dir + "/CUST", "CUST");
  // Every OPEN uses channel 1. If one of the four refused ones left it open, the last would give
  // error 14 and not reach "OPENED" without an extra line.
  const KbasicRun r = run_kbasic(
      "OPEN (1,OPT=\"DDE|TEXT\")\"CUST\"\n"
      "OPEN (1,OPT=\"ABC\")\"CUST\"\n"
      "OPEN (1,OPT=\"EXCLUSIVE\")\"CUST\"\n"
      "OPEN (1,OPT=\"DISK=D7\")\"CUST\"\n"
      "OPEN (1,OPT=\"DISK=D0\")\"CUST\"\n"
      "PRINT \"OPENED\"\n",
      {}, {}, dir);
  EXPECT_EQ(printed_lines(r.out), (std::vector<std::string>{"!ERROR=17  (Invalid Parameter)",
                                                           "!ERROR=20  (Statement Structure (Syntax))",
                                                           "!ERROR=-1  (Directive or Function not available in this version of BASIC)",
                                                           "!ERROR=17  (Invalid Parameter)", "OPENED"}))
      << r.out;
}

TEST(OpenClose, TextOpensAndSpecialChannelNames) {
  const std::string dir = make_temp_dir();
  write_file(dir + "/NOTES", "first line\r\nsecond line\r\n");
  // T0 with TEXT gives 17. The socket names fail for a missing port (20), for 70000, which is
  // above the highest port number 65535 (40), and for the letter in "8a" (20). The shared memory
  // name has 31 characters and gives 46. "AGAIN" needs channel 1 to be free after its CLOSE.
  const KbasicRun r = run_kbasic(
      "OPEN (1,OPT=\"TEXT\")\"NOTES\"\n"
      "PRINT \"TEXT OPEN\"\n"
      "CLOSE (1)\n"
      "OPEN (2,OPT=\"TEXT\")\"T0\"\n"
      "OPEN (3,OPT=\"SOCKET\")\"localhost\"\n"
      "OPEN (3,OPT=\"SOCKET\")\"localhost:70000\"\n"
      "OPEN (3,OPT=\"SOCKET\")\"localhost:8a\"\n"
      "OPEN (3,OPT=\"SHMEM\")\"ABCDEFGHIJABCDEFGHIJABCDEFGHIJX\"\n"
      "OPEN (1,OPT=\"TEXT\")\"NOTES\"\n"
      "PRINT \"AGAIN\"\n",
      {}, {}, dir);
  EXPECT_EQ(printed_lines(r.out),
            (std::vector<std::string>{"TEXT OPEN", "!ERROR=17  (Invalid Parameter)",
                                      "!ERROR=20  (Statement Structure (Syntax))", "!ERROR=40  (Numeric Value Overflow)",
                                      "!ERROR=20  (Statement Structure (Syntax))", "!ERROR=46  (String Size)", "AGAIN"}))
      << r.out;
}

TEST(OpenClose, LockAndUnlockOnOneTask) {
  const std::string dir = make_task_dir();
  // The five errors come from the second LOCK (1), UNLOCK (2) on a channel that holds no lock,
  // LOCK (3) on the terminal, LOCK (4) on a channel never opened, and the second UNLOCK (1). The
  // final LOCK (2) succeeds because channel 1 has given the file up.
  const KbasicRun r = run_kbasic(
      "OPEN (1)\"CUST\"\n"
      "OPEN (2)\"CUST\"\n"
      "OPEN (3)\"T0\"\n"
      "LOCK (1)\n"
      "LOCK (1)\n"
      "UNLOCK (2)\n"
      "LOCK (3)\n"
      "LOCK (4)\n"
      "UNLOCK (1)\n"
      "UNLOCK (1)\n"
      "LOCK (2)\n"
      "PRINT \"DONE\"\n",
      {}, {}, dir);
  EXPECT_EQ(printed_lines(r.out), (std::vector<std::string>{kUsage, kUsage, kBusy, kUsage, kUsage, "DONE"}))
      << r.out;
}

// A kbasic that keeps running while the test types into it.
class LiveTask {
 public:
  // Starts kbasic with its input on a pipe and both output streams in live.out, which wait_for()
  // and output() read back. If the pipe cannot be made, pid_ and in_ keep -1 and finish() has
  // nothing to do.
  explicit LiveTask(const std::string& dir) : out_path_(dir + "/live.out") {
    int in[2];
    if (pipe(in) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The file is opened before chdir, so that a relative directory name still resolves from the
      // parent's working directory.
      const int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in[0], 0);
      dup2(out, 1);
      dup2(out, 2);
      // The child must drop its copy of the write end; otherwise its input would never reach
      // end-of-file and finish() would wait forever.
      close(in[1]);
      if (chdir(dir.c_str()) != 0) _exit(127);
      execl(KBASIC_PATH, KBASIC_PATH, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    in_ = in[1];
  }
  ~LiveTask() { finish(); }

  // A failed ASSERT leaves only this function, and the calling test goes on to its next statement.
  void type(const std::string& text) { ASSERT_EQ(write(in_, text.data(), text.size()), ssize_t(text.size())); }
  bool wait_for(const std::string& text) {
    // 200 rounds of 50 ms give about ten seconds. Each round searches the whole output from its
    // start, so a marker must not have been printed earlier in the same session.
    for (int i = 0; i < 200; ++i) {
      if (read_file(out_path_).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string output() const { return read_file(out_path_); }
  // Closing the pipe gives kbasic end-of-file, which must come before waitpid or both processes
  // would wait for each other. Resetting both members to -1 lets the destructor call this again
  // after a test has done so.
  void finish() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

 private:
  std::string out_path_;
  pid_t pid_ = -1;
  int in_ = -1;
};

TEST(OpenClose, LockIsSeenByAnotherTask) {
  const std::string dir = make_task_dir();
  LiveTask holder(dir);
  holder.type("OPEN (1)\"CUST\"\nLOCK (1)\nPRINT \"HELD\"\n");
  // Statements run in the order typed, so "HELD" on the output means that LOCK is done before the
  // second process starts.
  ASSERT_TRUE(holder.wait_for("HELD")) << holder.output();

  const auto start = std::chrono::steady_clock::now();
  const KbasicRun refused = run_kbasic("OPEN (1)\"CUST\"\nLOCK (1)\nPRINT \"AFTER\"\n", {}, {}, dir);
  const auto waited = std::chrono::steady_clock::now() - start;
  const std::vector<std::string> lines = printed_lines(refused.out);
  ASSERT_FALSE(lines.empty()) << refused.out;
  EXPECT_EQ(lines.back(), "AFTER");
  // Error 0 may stand anywhere among the lines; the test does not fix whether OPEN or LOCK reports
  // it.
  EXPECT_NE(std::find(lines.begin(), lines.end(), kBusy), lines.end()) << refused.out;
  // The configured lock wait is one second, so ten leaves room for a slow machine and still
  // catches a wait without end.
  EXPECT_LT(waited, std::chrono::seconds(10));

  // LOCK needs the file to itself: the holder lets it go entirely.
  holder.type("UNLOCK (1)\nCLOSE (1)\nPRINT \"FREE\"\n");
  ASSERT_TRUE(holder.wait_for("FREE")) << holder.output();
  // The holder is still running here, so success shows that its UNLOCK and CLOSE freed the file,
  // not the end of its process.
  const KbasicRun taken = run_kbasic("OPEN (1)\"CUST\"\nLOCK (1)\nPRINT \"LOCKED\"\n", {}, {}, dir);
  EXPECT_EQ(printed_lines(taken.out), (std::vector<std::string>{"LOCKED"})) << taken.out;
  holder.finish();
}

}  // namespace
