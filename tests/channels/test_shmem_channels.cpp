// Shared-memory channels through kbasic: two tasks see one block whose
// first opener's size bounds every transfer, the block lives while a task
// holds it and starts from zeros once all have ended (also when they were
// killed), refused options are error -1, OPEN/CLOSE cycles keep one
// descriptor of the block, a block cut by another process is an error and
// not a signal, and only the user's own private blocks are attached.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/kbasic_task.h"
#include "tests/support/kbasic_task_dir.h"
#include "tests/support/run_kbasic.h"

namespace {

using kbtask::has;
using kbtask::Task;

// A block name of this test process, so that parallel runs keep apart;
// the block a killed task leaves behind is removed when the test ends.
std::string os_name(const std::string& name) { return "/kbasic." + std::to_string(geteuid()) + "." + name; }

class BlockName {
 public:
  explicit BlockName(const std::string& suffix) : name_("T" + std::to_string(getpid()) + suffix) {}
  ~BlockName() { shm_unlink(os_name(name_).c_str()); }
  BlockName(const BlockName&) = delete;
  BlockName& operator=(const BlockName&) = delete;
  operator const std::string&() const { return name_; }

 private:
  std::string name_;
};

bool block_exists(const std::string& name) {
  const int fd = shm_open(os_name(name).c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

using kbtask::printed;

// A field of /proc/<pid>/status in kB, or -1.
long status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// The descriptors the process holds on the block.
int descriptors_of(pid_t pid, const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code ec2;
    const std::string target = std::filesystem::read_symlink(e.path(), ec2).string();
    if (!ec2 && target.find(os_name(name)) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace

TEST(ShmemTwoTasks, OneBlockBoundedByItsRealSizeUntilBothEnded) {
  const BlockName block("M1");
  const std::string& name = block;
  const std::string dir = kbtask::task_dir(2);
  {
    Task a(dir);
    ASSERT_TRUE(a.run("OPEN (1,OPT=\"SHMEM\",BLK=100)\"" + name + "\""));
    EXPECT_FALSE(has(printed(a, "WRITE RECORD (1)\"HELLO\""), "!ERROR")) << a.output();

    Task b(dir);
    ASSERT_TRUE(b.run("OPEN (1,OPT=\"SHMEM\",BLK=200)\"" + name + "\""));
    EXPECT_TRUE(has(printed(b, "READ RECORD (1,IND=0,SIZ=5)A$; PRINT \"[\",A$,\"]\""), "[HELLO]")) << b.output();
    // The block is A's 100 bytes, whatever B asked for.
    EXPECT_TRUE(has(printed(b, "READ RECORD (1,IND=96,SIZ=10)A$"), "!ERROR=2 ")) << b.output();
    EXPECT_TRUE(has(printed(b, "WRITE RECORD (1,IND=98)\"XYZ\""), "!ERROR=32 ")) << b.output();
    EXPECT_TRUE(has(printed(b, "WRITE RECORD (1,IND=100)\"X\""), "!ERROR=2 ")) << b.output();
    EXPECT_FALSE(has(printed(b, "WRITE RECORD (1,IND=97)\"XYZ\""), "!ERROR")) << b.output();
    EXPECT_TRUE(has(printed(a, "READ RECORD (1,IND=97,SIZ=3)A$; PRINT \"[\",A$,\"]\""), "[XYZ]")) << a.output();

    // Closing and opening again in B sees the same bytes.
    ASSERT_TRUE(b.run("CLOSE (1)"));
    ASSERT_TRUE(b.run("OPEN (1,OPT=\"SHMEM\")\"" + name + "\""));
    EXPECT_TRUE(has(printed(b, "READ RECORD (1,SIZ=5)A$; PRINT \"[\",A$,\"]\""), "[HELLO]")) << b.output();
    // Both are killed: neither removes the block on its way out.
  }
  Task c(dir);
  ASSERT_TRUE(c.run("OPEN (1,OPT=\"SHMEM\",BLK=50)\"" + name + "\""));
  EXPECT_TRUE(has(printed(c, "READ RECORD (1,IND=0,SIZ=5)A$; PRINT HTA(A$)"), "0000000000")) << c.output();
  // A new block of the size C asked for.
  EXPECT_TRUE(has(printed(c, "READ RECORD (1,IND=48,SIZ=5)A$"), "!ERROR=2 ")) << c.output();
}

TEST(ShmemTwoTasks, TheLastTaskToEndRemovesTheBlock) {
  const BlockName block("M2");
  const std::string& name = block;
  const std::string dir = kbtask::task_dir(2);
  const std::string writer = "OPEN (1,OPT=\"SHMEM\",BLK=64)\"" + name + "\"\nWRITE RECORD (1,IND=10)\"KEPT\"\nRELEASE\n";
  {
    Task holder(dir);
    ASSERT_TRUE(holder.run("OPEN (1,OPT=\"SHMEM\",BLK=64)\"" + name + "\""));
    const KbasicRun r = run_kbasic(writer, {}, {}, dir);
    EXPECT_EQ(r.status, 0) << r.out;
    // The writer ended; the holder keeps the block and sees its write.
    EXPECT_TRUE(block_exists(name));
    EXPECT_TRUE(has(printed(holder, "READ RECORD (1,IND=10,SIZ=4)A$; PRINT \"[\",A$,\"]\""), "[KEPT]"))
        << holder.output();
    holder.type("RELEASE");
    EXPECT_EQ(holder.finish(), 0);
  }
  EXPECT_FALSE(block_exists(name));
}

TEST(ShmemChannelRequests, SizesOptionsAndNames) {
  const BlockName block("M3");
  const std::string& name = block;
  const std::string long_name(31, 'N');
  const KbasicRun r = run_kbasic(
      "10 OPEN (1,OPT=\"SHMEM\")\"" + name + "\"\n"
      "20 READ RECORD (1)A$; PRINT \"WHOLE \",LEN(A$)\n"
      "25 WRITE RECORD (1,IND=0)\"ABCDE\"; READ RECORD (1,IND=0,SIZ=2)A$\n"
      "30 READ RECORD (1,IND=64950,SIZ=100,ERR=40)A$\n"
      "40 PRINT \"PAST \",ERR; READ RECORD (1,SIZ=3,ERR=50)A$; PRINT \"ON \",A$\n"
      "50 WRITE RECORD (1,IND=0,TIM=1,ERR=60)\"X\"\n"
      "60 PRINT \"TIM \",ERR; WRITE (1,OPT=\"LOCK\",ERR=70)\"X\"\n"
      "70 PRINT \"LOCK \",ERR; WRITE RECORD (1,OPT=\"APPEND\",ERR=80)\"X\"\n"
      "80 PRINT \"APPEND \",ERR; WRITE RECORD (1,IND=0,OPT=\"SIGNAL=1\",ERR=90)\"SIG\"\n"
      "90 PRINT \"SIGNAL \",ERR; READ RECORD (1,IND=0,SIZ=3)A$; PRINT \"[\",A$,\"]\"\n"
      "100 ERASE \"" + name + "\",OPT=\"SHMEM\"; PRINT \"ERASED\"\n"
      "110 ERASE \"" + long_name + "\",OPT=\"SHMEM\",ERR=120\n"
      "120 PRINT \"ERASE \",ERR; CLOSE (1)\n"
      "130 OPEN (1,OPT=\"SHMEM\",ERR=140)\"" + long_name + "\"\n"
      "140 PRINT \"OPEN \",ERR\n"
      "RUN\n");
  const std::vector<std::string> lines = printed_lines(r.out);
  const std::vector<std::string> expected = {
      // Without SIZ= a read takes 65000 bytes: the whole default block.
      "WHOLE  65000",
      // A read past the end fails and leaves the position where it was.
      "PAST  2", "ON CDE",
      "TIM  -1", "LOCK  -1", "APPEND  -1",
      // SIGNAL= is refused after the data was written all the same.
      "SIGNAL  -1", "[SIG]",
      "ERASED", "ERASE  46", "OPEN  46"};
  EXPECT_EQ(lines, expected) << r.out;
}

TEST(ShmemChannelRequests, OpenCloseCyclesKeepOneView) {
  const BlockName block("M4");
  const std::string& name = block;
  Task t(kbtask::task_dir(2));
  const std::string cycle = "; OPEN (1,OPT=\"SHMEM\",BLK=1000000)\"" + name + "\"; CLOSE (1); NEXT I";
  ASSERT_TRUE(t.run("10 FOR I=1 TO 1000" + cycle));
  ASSERT_TRUE(t.run("RUN"));
  const long before = status_kb(t.pid(), "VmSize");
  ASSERT_TRUE(t.run("10 FOR I=1 TO 100000" + cycle));
  std::string out;
  ASSERT_TRUE(t.run("RUN", &out, 120));
  EXPECT_FALSE(has(out, "!ERROR")) << out;
  EXPECT_TRUE(has(printed(t, "PRINT I"), "100001")) << t.output();
  const long after = status_kb(t.pid(), "VmSize");
  ASSERT_GT(before, 0);
  // A mapping per OPEN would add a megabyte a cycle, 100 GB in all; the task's
  // own threads may meanwhile have reserved a malloc arena (64 MB) each.
  EXPECT_LT(after - before, 256 * 1024) << before << " kB, then " << after << " kB";
  EXPECT_EQ(descriptors_of(t.pid(), name), 1);
}

TEST(ShmemCutBlock, ABlockCutToNothingIsAnErrorNotASignal) {
  const BlockName block("C1");
  const std::string& name = block;
  Task t(kbtask::task_dir(2));
  ASSERT_TRUE(t.run("10 OPEN (1,OPT=\"SHMEM\",BLK=4096)\"" + name + "\"; PRINT \"LOOPING\""));
  ASSERT_TRUE(t.run("20 WRITE RECORD (1,IND=0,ERR=100)\"DATA\"; READ RECORD (1,IND=0,SIZ=4,ERR=100)A$"));
  ASSERT_TRUE(t.run("30 WAIT 0.01; GOTO 20"));
  ASSERT_TRUE(t.run("100 PRINT \"CUT\"; WRITE RECORD (1,IND=0,ERR=110)\"DATA\""));
  ASSERT_TRUE(t.run("110 PRINT \"W \",ERR; WRITE RECORD (1,ERR=120)\"DATA\""));
  ASSERT_TRUE(t.run("120 PRINT \"S \",ERR; READ RECORD (1,IND=0,SIZ=4,ERR=130)A$"));
  ASSERT_TRUE(t.run("130 PRINT \"R \",ERR"));
  t.type("RUN");
  ASSERT_TRUE(t.wait_for("LOOPING", 30)) << t.output();
  ASSERT_EQ(truncate(("/dev/shm" + os_name(name)).c_str(), 0), 0);
  ASSERT_TRUE(t.wait_for("R ", 30)) << t.output();
  // Past the end of what the block holds now: end of file by IND=, too
  // large a record without it.
  const std::string out = printed(t, "PRINT \"ALIVE\"");
  EXPECT_TRUE(has(out, "ALIVE")) << t.output();
  EXPECT_TRUE(has(t.output(), "W  2")) << t.output();
  EXPECT_TRUE(has(t.output(), "S  32")) << t.output();
  EXPECT_TRUE(has(t.output(), "R  2")) << t.output();
  t.type("RELEASE");
  EXPECT_EQ(t.finish(), 0) << t.output();
}

TEST(ShmemOwnBlocks, CreatedPrivateAndOnlyOwnPrivateBlocksAttached) {
  const BlockName mine("P1");
  Task t(kbtask::task_dir(2));
  ASSERT_TRUE(t.run("OPEN (1,OPT=\"SHMEM\",BLK=64)\"" + std::string(mine) + "\""));
  struct stat st {};
  ASSERT_EQ(stat(("/dev/shm" + os_name(mine)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());

  // Blocks planted under the names the task would use, holding bytes the
  // task must never see: one others may write, and (as root) one of
  // another user.
  struct Planted {
    std::string suffix;
    mode_t mode;
    bool other_owner;
  };
  const std::vector<Planted> planted = {{"P2", 0666, false}, {"P3", 0640, false}, {"P4", 0600, true}};
  for (const Planted& p : planted) {
    if (p.other_owner && geteuid() != 0) continue;
    const BlockName name(p.suffix);
    const int fd = shm_open(os_name(name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, p.mode), 0);
    ASSERT_EQ(ftruncate(fd, 64), 0);
    ASSERT_EQ(pwrite(fd, "PLANTED", 7, 0), 7);
    if (p.other_owner) {
      ASSERT_EQ(fchown(fd, 65534, 65534), 0);
    }
    close(fd);
    ASSERT_TRUE(t.run("10 OPEN (2,OPT=\"SHMEM\",BLK=64,ERR=30)\"" + std::string(name) + "\""));
    ASSERT_TRUE(t.run("20 READ RECORD (2,SIZ=7)A$; PRINT \"READ \",A$; CLOSE (2); END"));
    ASSERT_TRUE(t.run("30 PRINT \"REFUSED \",ERR"));
    const std::string out = printed(t, "RUN");
    EXPECT_TRUE(has(out, "REFUSED  13")) << p.suffix << ": " << out;
    EXPECT_FALSE(has(out, "PLANTED")) << p.suffix << ": " << out;
    // The planted block is left as it was.
    EXPECT_TRUE(block_exists(name));
  }
  t.type("RELEASE");
  EXPECT_EQ(t.finish(), 0) << t.output();
}
