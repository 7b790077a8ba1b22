// The stand-alone test peer killed by its process id while a task still
// has its files open: every record it acknowledged (keyed and by index) is in its files, as a
// second peer on the same directory serves them to a new task.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/kbasic_task.h"
#include "support/peer_installation.h"
#include "support/remote_fixture.h"
#include "support/run_kbasic.h"
#include "support/shell_text.h"

namespace {

// `remote_peer --root DIR --level 1` as the README starts it, beside the
// test executable; it prints its port and serves until its input closes.
class StandalonePeer {
 public:
  explicit StandalonePeer(const std::string& root) {
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/remote_peer";
    std::string root_arg = root;
    const char* argv[] = {exe.c_str(), "--root", root_arg.c_str(), "--level", "1", nullptr};
    const kbtask::PipedChild c =
        kbtask::spawn_piped(exe.c_str(), const_cast<char* const*>(argv), environ, false);
    pid_ = c.pid;
    input_ = c.in;
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{c.out, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char chunk[64];
      const ssize_t n = read(c.out, chunk, sizeof chunk);
      if (n <= 0) break;
      line.append(chunk, static_cast<size_t>(n));
    }
    close(c.out);
    port_ = std::atoi(line.c_str());
  }
  ~StandalonePeer() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  void kill_now() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int port_ = 0;
};

const char kDevices[] = "DEV D1,1,0,2,0,0,0,R1:/srv\n";
const char kPrm[] = "PRM WAITLOCK=2,STACK=2048\n";

std::string map_line(int port) { return "R1:127.0.0.1:" + std::to_string(port); }

}  // namespace

TEST(RemoteDurability, KilledPeerKeepsEveryAcknowledgedRecord) {
  const std::string root = make_temp_dir();
  std::string dir;
  {
    StandalonePeer peer(root);
    ASSERT_GT(peer.port(), 0);
    dir = make_peer_installation(map_line(peer.port()), kPrm, kDevices);
    kbtask::Task t(dir);
    // The files stay open on the peer: the program waits for a line that
    // never comes, so nothing is closed before the kill.
    for (const char* line : {"10 DIRECT \"DUR\",6,400,20,1,0", "20 INDEXED \"IDX\",400,20,1,0",
                             "40 OPEN (1)\"DUR\"", "50 OPEN (2)\"IDX\"", "70 FOR I=100000 TO 100299",
                             "80 WRITE (1,KEY=STR(I))\"D\"+STR(I)", "90 WRITE (2,IND=I-100000)\"I\"+STR(I)",
                             "110 NEXT I", "120 PRINT \"WRITTEN\"", "130 INPUT X$"})
      t.type(line);
    t.type("RUN");
    ASSERT_TRUE(t.wait_for("WRITTEN", 60)) << t.output();
    peer.kill_now();
    t.kill_now();
  }
  StandalonePeer again(root);
  ASSERT_GT(again.port(), 0);
  shell_text::write_file(dir + "/SERVER.MAP", map_line(again.port()) + "\n");
  const KbasicRun r = run_kbasic(
      "10 OPEN (1)\"DUR\"\n20 OPEN (2)\"IDX\"\n40 FOR I=100000 TO 100299\n"
      "50 READ (1,KEY=STR(I))A$\n60 READ (2,IND=I-100000)B$\n"
      "80 IF A$<>\"D\"+STR(I) OR B$<>\"I\"+STR(I) THEN PRINT \"WRONG \",I\n"
      "90 NEXT I\n100 READ (1,END=120)A$\n110 PRINT \"EXTRA \",A$\n120 PRINT \"CHECKED\"\nRUN\n",
      {}, {}, dir, 120);
  EXPECT_NE(r.out.find("CHECKED"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.out.find("WRONG"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("EXTRA"), std::string::npos) << r.out;
  EXPECT_EQ(script_status(r.out), 0) << r.out;
}

// The peer's directory on a small tmpfs (the test skips where it may not
// mount one): the write the disk refuses gives the program error 15, and
// every write acknowledged before it is there for the next peer.
TEST(RemoteDurability, FullDiskRefusesTheWriteAndKeepsTheOnesBefore) {
  const std::string root = make_temp_dir();
  if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=256k") != 0) GTEST_SKIP() << "no tmpfs to mount";
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{root};
  RemoteSetup setup;
  setup.peer.root = root;
  long acknowledged = -1;
  {
    RemoteFixture f(setup);
    const KbasicRun r = f.run(
        "10 DIRECT \"FULL\",6,5000,200,1,0\n20 OPEN (1)\"FULL\"\n25 DIM R$(150,\"X\")\n30 FOR I=100000 TO 104999\n"
        "40 WRITE (1,KEY=STR(I),ERR=100)R$\n50 N=N+1\n60 NEXT I\n70 PRINT \"NEVER FULL\"\n80 STOP\n"
        "100 PRINT \"REFUSED \",ERR,\" AFTER \",N\nRUN\n");
    const size_t at = r.out.find("REFUSED ");
    ASSERT_NE(at, std::string::npos) << r.out << r.err;
    EXPECT_EQ(std::atol(r.out.c_str() + at + 8), 15) << r.out;
    acknowledged = std::atol(r.out.c_str() + r.out.find("AFTER ", at) + 6);
    ASSERT_GT(acknowledged, 0) << r.out;
  }
  RemoteFixture g(setup);
  const KbasicRun r = g.run("10 OPEN (1)\"FULL\"\n20 FOR I=100000 TO 100000+" + std::to_string(acknowledged - 1) +
                            "\n30 READ (1,KEY=STR(I),ERR=60)A$\n40 N=N+1\n50 GOTO 70\n60 PRINT \"LOST \",I\n"
                            "70 NEXT I\n80 PRINT \"FOUND \",N\nRUN\n");
  const size_t found = r.out.find("FOUND ");
  ASSERT_NE(found, std::string::npos) << r.out << r.err;
  EXPECT_EQ(std::atol(r.out.c_str() + found + 6), acknowledged) << r.out;
  EXPECT_EQ(r.out.find("LOST"), std::string::npos) << r.out;
}
