// An operator's monitor program at work on a task at a real terminal (a
// private tmux server): the monitor creates the task's block, the quit key
// attaches it, and from then on the monitor injects keys, sees the output
// in chunks, asks for escapes and goes away. Blocks the task must not trust
// are never attached, and a monitor that stops answering never holds the
// task for long.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/tmux_session.h"
#include "tools/monitor_tool/monitor_peer.h"

namespace {

using monitor_peer::Chunk;
using monitor_peer::Peer;
using monitor_peer::Shape;

class MonitorLinkTmux : public ::testing::Test, protected TmuxServer {
 protected:
  MonitorLinkTmux() : TmuxServer("kbmon") {}
  // Starts kbasic in the pane (it is the pane's process); `prm` adds a PRM
  // line to its configuration.
  void start(const std::string& prm = "") {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    dir_ = "/tmp/" + socket_name();
    shell_output("mkdir -p " + dir_);
    if (!prm.empty()) {
      std::ofstream(dir_ + "/TERMINAL");
      std::ofstream(dir_ + "/IPLINPUT.TXT") << "CNF 1,1,1,32,,0,0,M,/\n"
                                               "PTN 1,4194304\n"
                                               "PRM STACK=2048\n"
                                            << prm
                                            << "\n"
                                               "DEV T0,7,0,0,0,0,0,CON\n"
                                               "DEV D0,1,0,,0,0,0,.\n"
                                               "IPL 0,255,\n"
                                               "END\n";
    }
    tmux("new-session -d -x 80 -y 24 -s t \"cd " + dir_ + " && exec " KBASIC_PATH "\"");
    ASSERT_TRUE(wait_for("READY")) << screen();
    pid_ = std::stoi(tmux("display -p -t t '#{pane_pid}'"));
  }
  void TearDown() override {
    stop_taking();
    if (dir_.empty()) return;
    kill_server();
    shell_output("rm -rf " + dir_);
  }
  // Ends the pane's task so that the next case starts a fresh one.
  void end_session() {
    stop_taking();
    chunks_.clear();
    peer_.remove();
    tmux("kill-session -t t");
    shell_output("rm -rf " + dir_);
  }
  void type(const std::string& keys) { tmux("send-keys -t t " + keys); }
  static void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  // Creates the block and presses the quit key.
  void attach(const Shape& shape = {}) {
    ASSERT_TRUE(peer_.create(pid_, shape));
    type("C-b");
    pause(500);
  }
  // Takes chunks as they come, on a thread of its own.
  void start_taking() {
    taking_ = true;
    taker_ = std::thread([this] {
      while (taking_) {
        Chunk c;
        if (peer_.take(&c)) {
          std::lock_guard<std::mutex> lock(mutex_);
          chunks_.push_back(c);
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
  }
  void stop_taking() {
    taking_ = false;
    if (taker_.joinable()) taker_.join();
  }
  std::vector<Chunk> chunks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return chunks_;
  }
  std::string output_copy() {
    std::string all;
    for (const Chunk& c : chunks())
      if (c.type == 1) all += c.data;
    return all;
  }
  // Waits until the output copied so far holds `text`.
  bool copy_holds(const std::string& text, int seconds = 10) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (output_copy().find(text) != std::string::npos) return true;
      pause(50);
    }
    return false;
  }
  bool detached_within(int ms) {
    for (int i = 0; i < ms / 10; ++i) {
      if (peer_.task_detached()) return true;
      pause(10);
    }
    return false;
  }

  std::string dir_;
  int pid_ = 0;
  Peer peer_;
  std::atomic<bool> taking_{false};
  std::thread taker_;
  std::mutex mutex_;
  std::vector<Chunk> chunks_;
};

}  // namespace

TEST_F(MonitorLinkTmux, AttachedByTheQuitKeyInjectsKeysAndCopiesOutputInChunks) {
  start();
  attach({8, 83, 0600, 0});
  start_taking();
  // This press attached the block: no quit question, and the console reads
  // on (the task used to end here).
  type("'PRINT \"ABCDEFGHIJKLMNOPQRST\"' Enter");
  ASSERT_TRUE(wait_for("ABCDEFGHIJKLMNOPQRST", 2)) << screen();
  EXPECT_EQ(screen().find("(Y/N)"), std::string::npos) << screen();
  ASSERT_TRUE(copy_holds("ABCDEFGHIJKLMNOPQRST")) << output_copy();
  for (const Chunk& c : chunks()) {
    EXPECT_GE(c.data.size(), 1u);
    EXPECT_LE(c.data.size(), 8u);
  }
  // F5 from the ring ends a waiting INPUT.
  type("'INPUT A$; PRINT \"CTL=\",CTL' Enter");
  pause(500);
  ASSERT_TRUE(peer_.inject(std::string("\0\x05", 2)));
  EXPECT_TRUE(wait_for("CTL= 5")) << screen();
  // Plain keys from the ring are typed as they stand.
  ASSERT_TRUE(peer_.inject("PRINT 6*7\r"));
  EXPECT_TRUE(wait_for(" 42")) << screen();
  // A screen request: there are no text windows, so the screen is its end
  // mark "R" alone, sent as type 3.
  peer_.command("01");
  bool end_mark = false;
  for (int i = 0; i < 100 && !end_mark; ++i, pause(20))
    for (const Chunk& c : chunks()) end_mark = end_mark || (c.type == 3 && c.data == "R");
  EXPECT_TRUE(end_mark);
  EXPECT_EQ(peer_.digits(), "00");
  EXPECT_FALSE(peer_.task_detached());
}

TEST_F(MonitorLinkTmux, MonitorClosingDuringAChunkWaitDetachesAndTheTaskGoesOn) {
  start();
  attach();
  // Nobody takes the chunk of this output: the task waits for it until
  // the monitor writes "99".
  type("'PRINT \"LEFT BEHIND\"' Enter");
  pause(300);
  ASSERT_NE(peer_.get16(120), 0) << "the echo's chunk waits";
  EXPECT_FALSE(peer_.task_detached());
  peer_.command("99");
  EXPECT_TRUE(detached_within(1000));
  EXPECT_TRUE(wait_for("LEFT BEHIND", 2)) << screen();
  // Detached: the quit key is a plain quit press again (the block is
  // still there, and "99" would be seen by the next attach).
  type("'PRINT \"STILL HERE\"' Enter");
  EXPECT_TRUE(wait_for("STILL HERE", 2)) << screen();
}

TEST_F(MonitorLinkTmux, AMonitorThatStopsTakingChunksFreesTheTaskWithinFiveSeconds) {
  start();
  attach();
  const auto t0 = std::chrono::steady_clock::now();
  type("'PRINT \"NOT TAKEN\"' Enter");
  ASSERT_TRUE(detached_within(7000));
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(waited, std::chrono::milliseconds(6500));
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  EXPECT_TRUE(wait_for("NOT TAKEN", 2)) << screen();
}

TEST_F(MonitorLinkTmux, EscapeRequestStopsTheProgramPastItsSetescRoutine) {
  const struct {
    const char* prm;
    bool error_127;
  } cases[] = {{"", true}, {"PRM OFF-ERR127", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prm);
    start(c.prm);
    attach();
    start_taking();
    type("'10 SETESC 100' Enter '20 N=N+1; GOTO 20' Enter '100 PRINT \"IN SETESC\"; RETURN' Enter RUN Enter");
    ASSERT_TRUE(wait_for(">RUN")) << screen();
    pause(300);
    peer_.command("10");
    EXPECT_TRUE(wait_for("READY", 2)) << screen();
    EXPECT_EQ(peer_.digits(), "00");
    type("'PRINT \"ERR=\",ERR' Enter");
    EXPECT_TRUE(wait_for(c.error_127 ? "ERR= 127" : "ERR= 0")) << screen();
    EXPECT_EQ(screen().find("\nIN SETESC"), std::string::npos) << screen();
    EXPECT_FALSE(peer_.task_detached());
    end_session();
  }
}

TEST_F(MonitorLinkTmux, UntrustedBlocksAreNeverAttached) {
  // Each press stays a plain quit press: the running program is asked
  // whether to quit.
  const struct {
    const char* what;
    Shape shape;
    bool other_uid;
  } cases[] = {
      {"mode 0644", {64, 83, 0644, 0}, false},
      {"ring size 200", {64, 200, 0600, 0}, false},
      {"capacity beyond its size", {64, 83, 0600, 150}, false},
      {"another uid", {64, 83, 0600, 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.other_uid && geteuid() != 0) continue;  // only root can give a block away
    start();
    ASSERT_TRUE(peer_.create(pid_, c.shape));
    if (c.other_uid) {
      ASSERT_EQ(chown(("/dev/shm" + monitor_peer::block_name(pid_)).c_str(), 65534, static_cast<gid_t>(-1)), 0);
    }
    type("'20 GOTO 20' Enter RUN Enter");
    pause(300);
    type("C-b");
    EXPECT_TRUE(wait_for("(Y/N)")) << screen();
    type("n");
    end_session();
  }
}

TEST_F(MonitorLinkTmux, AFuzzedBlockNeverCrashesOrHoldsTheTask) {
  start();
  attach();
  type("'10 PRINT I; I=I+1; GOTO 10' Enter RUN Enter");
  pause(300);
  // Random bytes anywhere past the signature, counters and ring included,
  // while chunks are taken now and then. No 'Y': a quit question the
  // digits "11" raise must not be answered yes.
  std::mt19937 rng(36);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < end) {
    const size_t at = 7 + rng() % (peer_.size() - 7);
    uint8_t v = static_cast<uint8_t>(rng());
    if (v == 'Y' || v == 'y') v = 'n';
    // Counters get small values often, so that some pass the checks.
    if (rng() % 2 == 0) v = static_cast<uint8_t>(v % 90);
    peer_.set(at, v);
    Chunk c;
    if (rng() % 4 == 0) peer_.take(&c);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  peer_.command("99");
  pause(300);
  peer_.remove();
  type("C-c");
  pause(1000);
  if (screen().find("(Y/N)") != std::string::npos) type("n");
  type("Enter 'PRINT \"ALI\"+\"VE\"' Enter");
  EXPECT_TRUE(wait_for("ALIVE")) << screen();
}
