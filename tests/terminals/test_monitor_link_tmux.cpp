// An operator's monitor program at work on a task at a real terminal (a
// private tmux server): the monitor creates the task's block, the quit key
// attaches it, and from then on the monitor injects keys, sees the output
// in chunks, asks for escapes and goes away. Blocks the task must not trust
// are never attached, and a monitor that stops answering never holds the
// task for long.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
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
  // With `window_terminal` the console is a window terminal (kind 5, the
  // shipped TCONFIGW).
  void start(const std::string& prm = "", bool window_terminal = false) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    dir_ = "/tmp/" + socket_name();
    shell_output("mkdir -p " + dir_);
    if (window_terminal) {
      const std::string kbasic = KBASIC_PATH;
      shell_output("cp " + kbasic.substr(0, kbasic.rfind('/')) + "/TCONFIGW " + dir_);
    }
    if (!prm.empty() || window_terminal) {
      std::ofstream(dir_ + "/TERMINAL");
      std::ofstream(dir_ + "/IPLINPUT.TXT") << "CNF 1,1,1,32,,0,0,M,/\n"
                                               "PTN 1,4194304\n"
                                               "PRM STACK=2048\n"
                                            << prm << "\n"
                                            << (window_terminal ? "DEV T0,5" : "DEV T0,7")
                                            << ",0,0,0,0,0,CON\n"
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
    // The next case's task has the same task ID: while this one is still
    // ending, its companion socket is live and the next start shows a box.
    for (int i = 0; i < 1000 && pid_ > 0 && kill(pid_, 0) == 0; ++i) pause(10);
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

// One window snapshot as the monitor receives it.
struct Snapshot {
  std::string header;  // the 14 bytes, length included
  size_t length = 0;
  std::string record;  // 532 bytes
  std::string colours, attributes, characters, title;
  int32_t le32(size_t at) const {
    return static_cast<int32_t>(static_cast<uint8_t>(record[at]) | static_cast<uint8_t>(record[at + 1]) << 8 |
                                static_cast<uint8_t>(record[at + 2]) << 16 |
                                static_cast<uint32_t>(static_cast<uint8_t>(record[at + 3])) << 24);
  }
  int32_t columns() const { return le32(45); }
  std::string row(int32_t r) const { return characters.substr(static_cast<size_t>(r * columns()), static_cast<size_t>(columns())); }
};

std::string from_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Splits the type-2 bytes into snapshots by their own lengths and the cell
// count of their records.
std::vector<Snapshot> split_snapshots(const std::string& bytes) {
  std::vector<Snapshot> out;
  for (size_t at = 0; at + 14 + 532 <= bytes.size();) {
    Snapshot s;
    s.header = bytes.substr(at, 14);
    s.length = static_cast<uint8_t>(s.header[4]) << 8 | static_cast<uint8_t>(s.header[5]);
    s.record = bytes.substr(at + 14, 532);
    const size_t cells = static_cast<size_t>(s.le32(125));
    size_t p = at + 14 + 532;
    s.colours = bytes.substr(p, cells);
    s.attributes = bytes.substr(p + cells, cells);
    s.characters = bytes.substr(p + 2 * cells, cells);
    const size_t title = static_cast<size_t>(s.le32(196));
    s.title = bytes.substr(p + 3 * cells, title);
    out.push_back(s);
    if (s.length == 0) break;
    at += s.length;
  }
  return out;
}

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
  // A screen request: there are no text windows, so nothing is sent, not
  // even the end mark, and the request is taken.
  const size_t before = chunks().size();
  peer_.command("01");
  for (int i = 0; i < 100 && peer_.digits() != "00"; ++i) pause(20);
  EXPECT_EQ(peer_.digits(), "00");
  type("'PRINT 7*8' Enter");
  EXPECT_TRUE(wait_for(" 56")) << screen();
  const std::vector<Chunk> after = chunks();
  for (size_t i = before; i < after.size(); ++i) EXPECT_NE(after[i].type, 3u) << after[i].data;
  EXPECT_FALSE(peer_.task_detached());
}

TEST_F(MonitorLinkTmux, TheAttachingQuitPressTypesNothing) {
  // The press that attaches the block is no key of the INPUT it lands in:
  // the line typed after it is read as it stands (on a window terminal its
  // character used to be typed into the line, on the console it ended the
  // INPUT as Ctrl-B).
  for (bool window_terminal : {false, true}) {
    SCOPED_TRACE(window_terminal ? "window terminal" : "console");
    start("", window_terminal);
    type("'INPUT A$; PRINT \"GOT \",A$,\" CTL=\",CTL' Enter");
    ASSERT_TRUE(wait_for("CTL=\",CTL")) << screen();
    pause(500);
    attach();
    start_taking();
    type("abc Enter");
    EXPECT_TRUE(wait_for("GOT abc CTL= 0")) << screen();
    type("'PRINT 6*7' Enter");
    EXPECT_TRUE(wait_for(" 42")) << screen();
    EXPECT_EQ(screen().find("!ERROR"), std::string::npos) << screen();
    end_session();
  }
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

TEST_F(MonitorLinkTmux, ScreenRequestOnAWindowTerminalSendsEveryWindowBottomToTop) {
  start("", true);
  // A program draws the windows, so that no typed line is echoed into
  // them, and waits for a line while the monitor looks.
  type("'10 WINDOW CREATE (20,5,10,2)\"BORDER=CHAR *|TITLE=ABC|TITLEAT=CENTER\"' Enter");
  type("'20 PRINT \"HELLO\",' Enter");
  type("'30 WINDOW CREATE (12,4,40,10)\"TITLE=LG|NAME=W3\"' Enter");
  type("'40 PRINT $C1$,; INPUT X$' Enter RUN Enter");
  pause(500);
  // The monitor program asks for the screen once the task waits for keys.
  const std::string out = dir_ + "/monitor.txt";
  shell_output(std::string(MONITOR_TOOL_PATH) + " " + std::to_string(pid_) +
               " capacity=500 command=01 hex=1 seconds=4 >" + out + " 2>&1 &");
  pause(500);
  type("C-b");
  pause(4500);
  std::ifstream in(out);
  std::string windows, all;
  int end_marks = 0;
  bool end_after_windows = true;
  for (std::string line; std::getline(in, line);) {
    all += line + "\n";
    unsigned type = 0;
    size_t length = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%u %zu:", &type, &length), 2) << line;
    const std::string bytes = from_hex(line.substr(line.find(": ") + 2));
    ASSERT_EQ(bytes.size(), length);
    EXPECT_LE(length, 500u);
    if (type == 2) {
      windows += bytes;
      end_after_windows = end_after_windows && end_marks == 0;
    }
    if (type == 3) {
      EXPECT_EQ(bytes, "R");
      ++end_marks;
    }
  }
  EXPECT_EQ(end_marks, 1) << all;
  EXPECT_TRUE(end_after_windows) << all;
  const std::vector<Snapshot> snaps = split_snapshots(windows);
  ASSERT_EQ(snaps.size(), 3u) << all;
  size_t total = 0;
  for (const Snapshot& s : snaps) {
    total += s.length;
    EXPECT_EQ(s.header.substr(0, 4), "\x1B\x57\x49\x01");
    EXPECT_EQ(s.header.substr(6), std::string("\x02\x00\x20\x00\x00\x00\x00\x00", 8));
    EXPECT_EQ(s.length, 14 + 532 + 3 * static_cast<size_t>(s.le32(125)) + s.title.size());
  }
  EXPECT_EQ(total, windows.size());
  // Bottom to top: the main window, then the two in the order made.
  EXPECT_EQ(snaps[0].record.substr(180, 8), "0       ");
  EXPECT_EQ(snaps[0].columns(), 80);
  EXPECT_EQ(snaps[0].le32(49), 24);
  EXPECT_EQ(snaps[0].le32(125), 80 * 24);
  const Snapshot& starred = snaps[1];
  EXPECT_EQ(starred.columns(), 20);
  EXPECT_EQ(starred.le32(49), 5);
  EXPECT_EQ(starred.le32(37), 10);  // world column
  EXPECT_EQ(starred.le32(41), 2);   // world row
  EXPECT_EQ(starred.title, "ABC");
  EXPECT_EQ(starred.row(0).substr(0, 7), "*******");
  EXPECT_NE(starred.row(0).find("*ABC*"), std::string::npos) << starred.row(0);
  EXPECT_EQ(starred.row(1), "*HELLO" + std::string(13, ' ') + "*");
  EXPECT_EQ(starred.row(4), std::string(20, '*'));
  // A line-graphics border and a graphics code written inside: the
  // terminal's own line characters (TCONFIGW's 80-8F), marked graphics in
  // the attribute plane.
  const Snapshot& lines = snaps[2];
  EXPECT_EQ(lines.record.substr(180, 8), "W3      ");
  EXPECT_EQ(lines.title, "LG");
  for (size_t at : {size_t{0}, size_t{11}, size_t{13}}) {
    const auto c = static_cast<uint8_t>(lines.characters[at]);
    EXPECT_TRUE(c >= 0x80 && c <= 0x8F) << at << ": " << int{c};
    EXPECT_NE(lines.attributes[at] & 0x20, 0) << at;
  }
  EXPECT_EQ(lines.colours.size(), lines.attributes.size());
}
