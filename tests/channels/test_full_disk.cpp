// A full disk as a task meets it: a small tmpfs mounted for the test (the
// test skips where it may not mount one). KISAM and MSORT writes and SAVE
// give error 15 as native files do, nothing written before is lost, and a
// data file near the full disk stops asking for room ahead once refused; a
// transaction log that cannot grow fails its COMMIT with 15, and the task
// goes on.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/big_endian.h"
#include "tests/statements/test_file_create_support.h"

namespace {

// A directory on a tmpfs of the given size, with a configuration; unmounted
// when the test ends.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& size) : dir_(make_temp_dir()) {
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    if (mounted_) {
      filetest::write_text(dir_ + "/IPLINPUT.TXT", filetest::ipl_text());
      filetest::write_text(dir_ + "/TERMINAL", "");
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// Writes records of 200 bytes until one fails; prints the error and the
// record it failed at, then how many read back in key order.
std::string fill_program(const std::string& create, const std::string& name) {
  return create + "\n"
         "10 OPEN (1)\"" + name + "\"; LET F$=\"0123456789\"; LET F$=F$+F$+F$+F$+F$; LET F$=F$+F$+F$+F$\n"
         "20 FOR I=1 TO 99999\n"
         "30 WRITE RECORD (1,ERR=60)STR(I:\"000000\")+F$(1,194)\n"
         "40 NEXT I\n"
         "50 STOP\n"
         "60 PRINT \"ERR=\"+STR(ERR)+\" AT \"+STR(I)\n"
         "70 CLOSE (1); OPEN (1)\"" + name + "\"; LET N=0\n"
         "80 READ RECORD (1,END=100)R$\n"
         "90 IF R$(1,6)=STR(N+1:\"000000\") THEN LET N=N+1; GOTO 80\n"
         "95 PRINT \"OUT OF ORDER \",R$(1,6)\n"
         "100 PRINT \"READ \"+STR(N); CLOSE (1)\n"
         "RUN\n";
}

}  // namespace

TEST(FullDiskErrors, IsamWritesGive15AndKeepWhatWasWritten) {
  for (const char* kind : {"KISAM", "MSORT"}) {
    SCOPED_TRACE(kind);
    SmallDisk disk("3m");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string create = std::string(kind) + " \"FULL.IDX\",[1:6],0,200";
    filetest::write_text(disk.dir() + "/typed.txt", fill_program(create, "FULL.IDX"));
    // Under strace when it is there: the calls for room ahead are counted.
    const bool traced = std::system("strace -V >/dev/null 2>&1") == 0;
    const std::string cmd = "cd '" + disk.dir() + "' && ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" " +
                            (traced ? "strace -f -e trace=fallocate -o /tmp/kb-fallocate-" +
                                          std::to_string(getpid()) + ".txt "
                                    : std::string()) +
                            KBASIC_PATH " < typed.txt > out.txt 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::vector<uint8_t> out_bytes = filetest::read_bytes(disk.dir() + "/out.txt");
    const std::string out(out_bytes.begin(), out_bytes.end());
    const size_t at = out.find("ERR=15 AT ");
    ASSERT_NE(at, std::string::npos) << out;
    const int failed_at = std::atoi(out.c_str() + at + 10);
    EXPECT_GT(failed_at, 100) << out;
    EXPECT_NE(out.find("READ " + std::to_string(failed_at - 1)), std::string::npos) << out;
    EXPECT_EQ(out.find("OUT OF ORDER"), std::string::npos) << out;
    if (traced) {
      const std::string trace_path = "/tmp/kb-fallocate-" + std::to_string(getpid()) + ".txt";
      const std::vector<uint8_t> t = filetest::read_bytes(trace_path);
      std::remove(trace_path.c_str());
      // Refused steps ahead: a megabyte asked for and ENOSPC answered.
      int refused_steps = 0;
      const std::string calls(t.begin(), t.end());
      for (size_t p = calls.find("fallocate("); p != std::string::npos; p = calls.find("fallocate(", p + 1)) {
        const size_t end = calls.find('\n', p);
        const std::string call = calls.substr(p, end - p);
        const size_t close = call.find(") =");
        const size_t comma = call.rfind(", ", close);
        if (close == std::string::npos || comma == std::string::npos) continue;
        const long long length = std::atoll(call.c_str() + comma + 2);
        if (length >= (1 << 20) && call.find("ENOSPC") != std::string::npos) ++refused_steps;
      }
      // One for each file of the pair at most, not one per write.
      EXPECT_LE(refused_steps, 2) << calls.substr(0, 3000);
    }
  }
}

// SAVE of a program that does not fit: error 15, the old file whole, no
// temporary file left.
TEST(FullDiskErrors, SaveGives15AndKeepsTheOldFile) {
  SmallDisk disk("256k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string& dir = disk.dir();
  const KbasicRun small = run_kbasic("10 PRINT \"SMALL\"\nSAVE \"T1\",500\n", {}, {}, dir, 60);
  const std::vector<uint8_t> old = filetest::read_bytes(dir + "/T1");
  ASSERT_FALSE(old.empty()) << small.out;
  // Fill the disk but for a few blocks.
  ASSERT_EQ(std::system(("cd '" + dir + "' && dd if=/dev/zero of=FILLER bs=4k count=1000 2>/dev/null; true").c_str()),
            0);
  std::string big;
  for (int n = 10; n <= 1500; n += 10) big += std::to_string(n) + " PRINT \"" + std::string(100, 'Y') + "\"\n";
  const KbasicRun r = run_kbasic(big + "SAVE \"T1\"\nPRINT \"GOES ON\"\n", {}, {}, dir, 60);
  EXPECT_NE(r.out.find("!ERROR=15"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("GOES ON"), std::string::npos) << r.out;
  EXPECT_EQ(filetest::read_bytes(dir + "/T1"), old);
  EXPECT_NE(std::system(("ls '" + dir + "' | grep -q '^T1\\.~'").c_str()), 0) << "a temporary file is left";
}

// The transaction log alone on the small disk: the write whose
// before-image the log cannot take fails with 15, so does the COMMIT of
// its transaction, and the ROLLBACK the program then asks for undoes it
// without an error of its own (the log has no room for its TR record,
// which nothing needs). The task goes on to its normal end with its log
// cut to its records.
TEST(FullDiskErrors, ATransactionLogThatCannotGrowFailsTheWriteAndItsCommitWith15) {
  SmallDisk logs("256k");
  if (!logs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string dir = make_temp_dir();
  filetest::write_text(dir + "/IPLINPUT.TXT",
                       "CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nPRM WAITLOCK=0,STACK=2048,TPLOGPATH=" + logs.dir() +
                           "\nDEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,0,0,.\nIPL 0,255,\nEND\n");
  filetest::write_text(dir + "/TERMINAL", "");
  const KbasicRun r = run_kbasic(
      "DIRECT \"F\",6,5000,100\n"
      "10 LET F$=\"0123456789\"; LET F$=F$+F$+F$+F$+F$+F$+F$+F$+F$\n"
      "20 TRANSACTION BEGIN\n"
      "30 OPEN (1)\"F\"\n"
      "40 FOR I=1 TO 3000\n"
      "50 WRITE (1,KEY=STR(I:\"000000\"),ERR=80)F$\n"
      "60 NEXT I\n"
      "70 PRINT \"NEVER FULL\"; STOP\n"
      "80 PRINT \"WRITE ERR=\"+STR(ERR)+\" AT \"+STR(I)\n"
      "90 COMMIT ERR=110\n"
      "100 PRINT \"COMMITTED\"; STOP\n"
      "110 PRINT \"COMMIT ERR=\"+STR(ERR)\n"
      "120 ROLLBACK ERR=150\n"
      "130 READ (1,KEY=\"000001\",ERR=140)A$; PRINT \"STILL THERE\"; STOP\n"
      "140 PRINT \"ROLLED BACK \"+STR(ERR); STOP\n"
      "150 PRINT \"ROLLBACK ERR=\"+STR(ERR)\n"
      "RUN\n"
      "PRINT \"GOES ON\"\n"
      "RELEASE\n",
      {}, {}, dir, 120);
  EXPECT_EQ(r.status, 0) << r.out;
  const size_t at = r.out.find("WRITE ERR=15 AT ");
  ASSERT_NE(at, std::string::npos) << r.out;
  // Past the log's first steps: the map took the records until the disk
  // refused a step.
  EXPECT_GT(std::atoi(r.out.c_str() + at + 16), 1000) << r.out;
  EXPECT_NE(r.out.find("COMMIT ERR=15"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ROLLED BACK 11"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("!ERROR"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("GOES ON"), std::string::npos) << r.out;
  const std::vector<uint8_t> log = filetest::read_bytes(logs.dir() + "/TPLOG.T0");
  // No record of the transaction is left to be undone again.
  for (size_t at = 80; at + 8 <= log.size();) {
    const uint32_t n = load_be32(log.data() + at);
    if (n == 0xFFFFFFFFu || n < 21) break;
    EXPECT_FALSE(log[at + 6] == 'T' && log[at + 7] == 'B') << "a TB at " << at;
    at += n;
  }
  ASSERT_GE(log.size(), 84u);
  EXPECT_EQ(load_be32(log.data() + log.size() - 4), 0xFFFFFFFFu);
}

// A DIRECT file written in transactions: the holes of its key area get
// their blocks when its map first stores there, as written zeros for a
// file synced at every COMMIT. On a disk too small for them the write
// still gives 15 with every COMMIT before it kept, and the disk holds as
// many records as when the file is written outside a transaction: zeros
// that did not all fit are not left taking the room. The logs go to a
// disk of their own.
TEST(FullDiskErrors, TransactionWritesOfADirectFileGive15AndKeepTheirCommits) {
  const auto fill = [](bool transactions) {
    SmallDisk disk("3m");
    if (!disk.mounted()) return std::pair<int, int>{-1, -1};
    filetest::write_text(disk.dir() + "/IPLINPUT.TXT",
                         "CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nPRM WAITLOCK=0,STACK=2048,TPLOGPATH=" +
                             make_temp_dir() + "\nDEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,0,0,.\nIPL 0,255,\nEND\n");
    const std::string tx = transactions ? "1" : "0";
    const KbasicRun r = run_kbasic(
        "DIRECT \"F\",10,200000,100\n"
        "10 LET T=" + tx + "; IF T THEN TRANSACTION BEGIN\n"
        "15 OPEN (1)\"F\"; IF T THEN COMMIT\n"
        "20 LET F$=\"0123456789\"; LET F$=F$+F$+F$+F$+F$\n"
        "30 FOR I=1 TO 99999\n"
        "40 IF T AND MOD(I-1,10)=0 THEN TRANSACTION BEGIN\n"
        "50 WRITE (1,KEY=STR(I:\"000000\"),ERR=90)F$\n"
        "60 IF T AND MOD(I,10)=0 THEN COMMIT\n"
        "70 NEXT I\n"
        "80 STOP\n"
        "90 PRINT \"ERR=\"+STR(ERR)+\" AT \"+STR(I)\n"
        "100 IF T THEN ROLLBACK\n"
        "110 CLOSE (1); OPEN (1)\"F\"; LET N=0\n"
        "120 READ (1,END=140)R$\n"
        "130 LET N=N+1; GOTO 120\n"
        "140 PRINT \"READ \"+STR(N)\n"
        "RUN\n",
        {}, {}, disk.dir(), 120);
    const size_t at = r.out.find("ERR=15 AT ");
    const size_t read = r.out.find("READ ");
    EXPECT_NE(at, std::string::npos) << r.out;
    EXPECT_NE(read, std::string::npos) << r.out;
    if (at == std::string::npos || read == std::string::npos) return std::pair<int, int>{0, 0};
    return std::pair<int, int>{std::atoi(r.out.c_str() + at + 10), std::atoi(r.out.c_str() + read + 5)};
  };
  const auto [plain_at, plain_read] = fill(false);
  if (plain_at < 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_EQ(plain_read, plain_at - 1);
  const auto [at, read] = fill(true);
  ASSERT_GT(at, 100);
  // The transaction the failed write was in is rolled back.
  EXPECT_EQ(read, (at - 1) / 10 * 10);
  // Some 40 records a page: the zeros left would take thousands.
  EXPECT_GT(at, plain_at - 40);
}
