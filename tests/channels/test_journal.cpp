// The journal as an installation with PRM JOURNALING sees it: the header
// and opening records a task writes, the run number of a second start, the
// stop marker, the switch to numbered files at the size limit, the error
// log when records cannot be written, and the records of file changes.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/big_endian.h"
#include "support/journal_reader.h"
#include "tests/statements/test_file_create_support.h"
#include "tests/support/kbasic_task.h"
#include "tests/support/kbasic_task_dir.h"

namespace {

using kbtask::has;
using kbtask::Task;

// A directory whose PREFIX disk is the directory itself and whose journal
// lives in its subdirectory J.
std::string journal_dir(const std::string& journaling = "0,J,0,0,0") {
  const std::string dir = make_temp_dir();
  filetest::write_text(dir + "/IPLINPUT.TXT", "CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nPRM WAITLOCK=0,STACK=2048\n"
                                              "PRM JOURNALING," + journaling +
                                                  "\nDEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,1,0,.\nIPL 0,255,\nEND\n");
  filetest::write_text(dir + "/TERMINAL", "");
  mkdir((dir + "/J").c_str(), 0755);
  return dir;
}

struct Record {
  uint32_t at;
  uint16_t channel;
  std::string type;
  std::vector<uint8_t> body;  // body and file part, without the trailer
  uint16_t line;
  std::string program;
};

// The records of a journal or transaction log from offset 80.
std::vector<Record> records_of(const std::vector<uint8_t>& f) {
  std::vector<Record> out;
  uint32_t at = 80;
  while (at + 21 <= f.size()) {
    const uint32_t n = load_be32(f.data() + at);
    if (n == 0xFFFFFFFFu || n < 21 || at + n > f.size()) break;
    Record r;
    r.at = at;
    r.channel = load_be16(f.data() + at + 4);
    r.type.assign(reinterpret_cast<const char*>(f.data() + at + 6), 2);
    const uint8_t k = f[at + n - 1];
    r.body.assign(f.begin() + at + 18, f.begin() + at + n - 3 - k);
    r.line = load_be16(f.data() + at + n - 3 - k);
    r.program.assign(reinterpret_cast<const char*>(f.data() + at + n - 1 - k), k);
    out.push_back(r);
    at += n;
  }
  return out;
}

std::string types_of(const std::vector<Record>& rs) {
  std::string t;
  for (const Record& r : rs) t += r.type + " ";
  return t;
}

// The journal of the directory holds whole records to its end, of which
// this many are inserts: none was written over another.
void expect_whole_records_with_inserts(const std::string& dir, size_t inserts) {
  const std::vector<uint8_t> j = filetest::read_bytes(dir + "/J/Journal");
  const std::vector<Record> rs = records_of(j);
  uint32_t end = 80;
  size_t found = 0;
  for (const Record& r : rs) {
    end = r.at + load_be32(j.data() + r.at);
    if (r.type == "IN") ++found;
  }
  EXPECT_EQ(end, j.size());
  EXPECT_EQ(found, inserts) << types_of(rs);
}

std::vector<uint8_t> journal_header(uint32_t run, uint16_t megabytes) {
  std::vector<uint8_t> h(80, 0);
  put_be32(h.data(), run);
  put_be32(h.data() + 4, 0x00010001);
  h[8] = 'M';
  h[9] = 'a';
  std::memcpy(h.data() + 16, "MS-WINNT", 8);
  put_be16(h.data() + 52, megabytes);
  std::memset(h.data() + 59, 0xFF, 21);
  return h;
}

void append_record(std::vector<uint8_t>& f, const char* type, const std::string& body) {
  const uint32_t n = 18 + static_cast<uint32_t>(body.size()) + 3;
  const size_t at = f.size();
  f.resize(at + n, 0);
  put_be32(f.data() + at, n);
  put_be16(f.data() + at + 4, 65533);
  f[at + 6] = static_cast<uint8_t>(type[0]);
  f[at + 7] = static_cast<uint8_t>(type[1]);
  std::memcpy(f.data() + at + 18, body.data(), body.size());
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  filetest::write_text(path, std::string(bytes.begin(), bytes.end()));
}

// Runs kbasic on the input under a file-size limit; its output.
std::string run_with_file_limit(const std::string& dir, const std::string& input, rlim_t limit) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return "";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(in[1]);
    close(out[0]);
    if (chdir(dir.c_str()) != 0) _exit(127);
    struct rlimit r{limit, limit};
    setrlimit(RLIMIT_FSIZE, &r);
    signal(SIGXFSZ, SIG_IGN);
    unsetenv("TERM");
    execl(KBASIC_PATH, KBASIC_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (write(in[1], input.data(), input.size()) < 0) {
  }
  close(in[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  waitpid(pid, nullptr, 0);
  return text;
}

}  // namespace

TEST(Journal, TheHeaderAndOpeningRecordsAndASecondStart) {
  const std::string dir = journal_dir();
  {
    Task t(dir);
    ASSERT_TRUE(t.run("PRINT 1"));
    EXPECT_EQ(t.finish(), 0);
  }
  std::vector<uint8_t> j = filetest::read_bytes(dir + "/J/Journal");
  ASSERT_GE(j.size(), 84u + 4u);
  const uint8_t start[] = {0, 0, 0, 0, 0, 1, 0, 1, 0x4D, 0x61};
  EXPECT_EQ(std::memcmp(j.data(), start, sizeof start), 0);
  EXPECT_EQ(std::string(j.begin() + 16, j.begin() + 24), "MS-WINNT");
  EXPECT_EQ(j[24], 0);
  char host[64] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(j.data() + 32)), std::string(host).substr(0, 14));
  EXPECT_EQ(std::string(j.begin() + 48, j.begin() + 50), "T0");
  for (int i = 59; i < 80; ++i) EXPECT_EQ(j[i], 0xFF) << i;
  EXPECT_EQ(j[84], 0xFF);
  EXPECT_EQ(j[85], 0xFD);
  EXPECT_EQ(std::string(j.begin() + 86, j.begin() + 88), "LO");
  std::vector<Record> rs = records_of(j);
  ASSERT_GE(rs.size(), 2u);
  EXPECT_EQ(rs[1].type, "TB");
  EXPECT_EQ(rs.back().type, "LC");
  EXPECT_EQ(rs[rs.size() - 2].type, "TC");
  // The LO body: a fresh journal header and the journal's name.
  ASSERT_GE(rs[0].body.size(), 80u);
  EXPECT_EQ(rs[0].body[9], 'a');
  EXPECT_EQ(std::string(rs[0].body.begin() + 80, rs[0].body.end()), "J/Journal");

  {
    Task t(dir);
    ASSERT_TRUE(t.run("PRINT 1"));
    EXPECT_EQ(t.finish(), 0);
  }
  j = filetest::read_bytes(dir + "/J/Journal");
  EXPECT_EQ(load_be32(j.data()), 1u);
  rs = records_of(j);
  EXPECT_EQ(types_of(rs), "LO TB TC LC LO TB TC LC ");
  // Records carry the run number of their start.
  EXPECT_EQ(load_be32(j.data() + rs[4].at + 14), 1u);
}

TEST(Journal, AStopMarkerKeepsJournalingOff) {
  const std::string dir = journal_dir();
  filetest::write_text(dir + "/J/Journal.stop", "");
  Task t(dir);
  std::string out;
  ASSERT_TRUE(t.run("DIRECT \"D\",4,100,10", &out));
  EXPECT_FALSE(has(t.output(), "!ERROR")) << t.output();
  EXPECT_EQ(t.finish(), 0);
  EXPECT_FALSE(filetest::exists(dir + "/J/Journal"));
}

TEST(Journal, FileChangesLeaveTheirRecords) {
  const std::string dir = journal_dir();
  {
    Task t(dir);
    for (const char* line : {"DIRECT \"D\",4,100,10", "OPEN (1)\"D\"", "WRITE (1,KEY=\"K\")\"X0\"",
                             "WRITE (1,KEY=\"K\")\"X0\"", "WRITE (1,KEY=\"K\")\"X1\"", "REMOVE (1,KEY=\"K\")",
                             "CLOSE (1)", "RENAME \"D\",\"E\"", "ERASE \"E\""}) {
      std::string out;
      ASSERT_TRUE(t.run(line, &out));
      EXPECT_FALSE(has(out, "!ERROR")) << line << out;
    }
    EXPECT_EQ(t.finish(), 0);
  }
  const std::vector<Record> rs = records_of(filetest::read_bytes(dir + "/J/Journal"));
  // The unchanged write makes no record.
  EXPECT_EQ(types_of(rs), "LO TB CD IN WR RM RN ER TC LC ");
  ASSERT_EQ(rs.size(), 10u);
  const Record& in = rs[3];
  EXPECT_EQ(in.channel, 1);
  // Locator 'T' with key length 1, the first image key and record, then
  // the file part: mode 0, record length 0, "D" and its length.
  ASSERT_GE(in.body.size(), 7u + 2u + 4u + 6u);
  EXPECT_EQ(in.body[0], 'T');
  EXPECT_EQ(in.body[6], 1);
  EXPECT_EQ(load_be16(in.body.data() + 7), 2 + 1 + 3);
  EXPECT_EQ(std::string(in.body.begin() + 9, in.body.begin() + 12), "KX0");
  const std::vector<uint8_t> tail(in.body.end() - 6, in.body.end());
  EXPECT_EQ(tail, (std::vector<uint8_t>{0, 0, 0, 'D', 0, 1}));
  // WR carries the new and the old image.
  const Record& wr = rs[4];
  const std::string wr_text(wr.body.begin(), wr.body.end());
  EXPECT_NE(wr_text.find("KX1"), std::string::npos);
  EXPECT_NE(wr_text.find("X0"), std::string::npos);
  const std::string rn(rs[6].body.begin(), rs[6].body.end());
  EXPECT_EQ(rn, std::string("D\0E", 3));
}

TEST(Journal, SwitchingAtTheSizeLimit) {
  struct Case {
    uint32_t previous;
    const char* moved;
    const char* next;
    bool compressed;
  } cases[] = {{41, "Journal.000042", "Journal.000043", false},
               {999999, "Journal.000001", "Journal.000002", false},
               {41, "Journal.000042", "Journal.000043", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moved + std::string(c.compressed ? " compressed" : ""));
    const std::string dir = journal_dir(c.compressed ? "1,J,1,0,0" : "0,J,1,0,0");
    std::vector<uint8_t> j = journal_header(7, 1);
    // The journal's own header holds the compression every task uses.
    j[54] = c.compressed ? 1 : 0;
    const std::string previous = "J/Journal." + std::to_string(c.previous);
    // A compressed body: one literal item (bit 15 and its length).
    std::string literal(2, '\0');
    literal[0] = static_cast<char>(0x80 | (previous.size() >> 8));
    literal[1] = static_cast<char>(previous.size() & 0xFF);
    append_record(j, "CF", c.compressed ? literal + previous : previous);
    j.resize(1048576 + 100, 0);
    write_bytes(dir + "/J/Journal", j);
    {
      Task t(dir);
      ASSERT_TRUE(t.run("PRINT 1"));
      EXPECT_EQ(t.finish(), 0);
    }
    ASSERT_TRUE(filetest::exists(dir + "/J/" + c.moved)) << c.moved;
    const std::vector<uint8_t> moved = filetest::read_bytes(dir + "/J/" + c.moved);
    ASSERT_GT(moved.size(), 1048576u);
    // The moved file ends with CA naming the file after it.
    const std::string whole(moved.begin(), moved.end());
    const size_t type_at = whole.rfind("CA");
    ASSERT_GT(type_at, 80u + 6u);
    const size_t start = type_at - 6;
    ASSERT_EQ(start + load_be32(moved.data() + start), moved.size());
    std::string ca = whole.substr(start + 18, moved.size() - 3 - moved.back() - (start + 18));
    if (c.compressed) {
      ASSERT_TRUE(journalread::expand_compressed(std::string(ca), &ca));
    }
    EXPECT_EQ(ca, std::string("J/") + c.next);
    const std::vector<uint8_t> now = filetest::read_bytes(dir + "/J/Journal");
    const std::vector<Record> rs = records_of(now);
    ASSERT_FALSE(rs.empty());
    EXPECT_EQ(rs[0].type, "CF");
    std::string cf(rs[0].body.begin(), rs[0].body.end());
    if (c.compressed) {
      ASSERT_TRUE(journalread::expand_compressed(std::string(cf), &cf));
    }
    EXPECT_EQ(cf, std::string("J/") + c.moved);
    EXPECT_EQ(load_be32(now.data()), 8u);  // the run number goes on
    EXPECT_EQ(now[9], 'a');
    EXPECT_FALSE(filetest::exists(dir + "/J/Journal.tmp"));
  }
}

TEST(Journal, AJournalThatDoesNotBeginWithLoOrCfIsNeverSwitched) {
  const std::string dir = journal_dir("0,J,1,0,0");
  std::vector<uint8_t> j = journal_header(0, 1);
  append_record(j, "TB", "");
  j.resize(1048576 + 100, 0);
  write_bytes(dir + "/J/Journal", j);
  Task t(dir);
  ASSERT_TRUE(t.run("PRINT 1"));
  EXPECT_EQ(t.finish(), 0);
  EXPECT_FALSE(filetest::exists(dir + "/J/Journal.000001"));
}

TEST(Journal, RecordsThatCannotBeWrittenGoToTheErrorLog) {
  const std::string dir = journal_dir();
  // A journal already past the process's file-size limit: every append
  // fails, the header rewrite at its start does not.
  std::vector<uint8_t> j = journal_header(0, 0);
  j.resize(200000, 0);
  write_bytes(dir + "/J/Journal", j);
  const std::string out = run_with_file_limit(dir, "PRINT \"ok\"\nRELEASE\n", 100000);
  EXPECT_TRUE(has(out, "ok")) << out;
  const std::vector<uint8_t> bytes = filetest::read_bytes(dir + "/J/Journal.errlog");
  const std::string log(bytes.begin(), bytes.end());
  const std::string sep = "\n==============================\n";
  // LO, TB, TC and LC were lost: one entry each, appended in turn.
  size_t entries = 0;
  for (size_t at = log.find(sep); at != std::string::npos; at = log.find(sep, at + 1)) ++entries;
  EXPECT_EQ(entries, 4u) << log;
  const size_t first_end = log.find(sep);
  ASSERT_NE(first_end, std::string::npos);
  const std::string entry = log.substr(0, first_end + sep.size());
  std::vector<std::string> lines;
  for (size_t p = 0, q; (q = entry.find('\n', p)) != std::string::npos; p = q + 1) lines.push_back(entry.substr(p, q - p));
  ASSERT_EQ(lines.size(), 8u) << entry;
  EXPECT_EQ(lines[0].size(), 24u) << lines[0];  // asctime: "Wed Dec 16 10:00:00 2026"
  EXPECT_EQ(lines[1], "Log entry type is LO");
  EXPECT_EQ(lines[2], "Channel is 65533");
  EXPECT_EQ(lines[3].rfind("Kestrelmount error is ", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4], "Operating system error is 27");  // EFBIG
  EXPECT_EQ(lines[5], "Debug position is 20");
  EXPECT_EQ(lines[6].rfind("Basic made on ", 0), 0u);
  EXPECT_EQ(lines[6].size(), 14u + 8u);
  EXPECT_EQ(lines[7], "==============================");
  // The second run adds its entries behind the first run's.
  run_with_file_limit(dir, "RELEASE\n", 100000);
  const std::vector<uint8_t> again = filetest::read_bytes(dir + "/J/Journal.errlog");
  EXPECT_EQ(std::string(again.begin(), again.begin() + static_cast<long>(log.size())), log);
  EXPECT_GT(again.size(), log.size());
}

TEST(Journal, ARecordCutShortByTheSizeLimitIsNotLeftInTheJournal) {
  const std::string dir = journal_dir();
  const std::string program =
      "DIRECT \"D\",4,1000,8\nOPEN (1)\"D\"\n10 FOR I=1 TO 1000\n20 WRITE (1,KEY=STR(I))\"V\"+STR(I)\n"
      "30 NEXT I\nRUN\nRELEASE\n";
  for (int run = 0; run < 2; ++run) {
    run_with_file_limit(dir, run == 0 ? program : "PRINT 1\nRELEASE\n", 32768);
    const std::vector<uint8_t> j = filetest::read_bytes(dir + "/J/Journal");
    ASSERT_LE(j.size(), 32768u);
    const std::vector<Record> rs = records_of(j);
    ASSERT_FALSE(rs.empty());
    // Whole records up to the file's end: a reader never loses its way.
    const Record& last = rs.back();
    EXPECT_EQ(last.at + load_be32(j.data() + last.at), j.size()) << "run " << run << ": " << types_of(rs);
  }
}

// When the error log cannot take an entry either (past the size limit
// too, or not a file that can be opened), the spare marker becomes the
// stop marker, so that a full disk still stops journaling.
TEST(Journal, AnEntryTheErrorLogCannotTakeTurnsTheSpareMarkerIntoTheStopMarker) {
  enum class Blocked { kPastTheLimit, kNotAFile };
  for (const Blocked how : {Blocked::kPastTheLimit, Blocked::kNotAFile}) {
    SCOPED_TRACE(how == Blocked::kPastTheLimit ? "error log past the limit" : "error log a directory");
    const std::string dir = journal_dir();
    std::vector<uint8_t> j = journal_header(0, 0);
    j.resize(200000, 0);
    write_bytes(dir + "/J/Journal", j);
    if (how == Blocked::kPastTheLimit)
      filetest::write_text(dir + "/J/Journal.errlog", std::string(150000, 'x'));
    else
      mkdir((dir + "/J/Journal.errlog").c_str(), 0755);
    filetest::write_text(dir + "/J/Journal.stopx", "");
    const std::string out = run_with_file_limit(dir, "PRINT \"ok\"\nRELEASE\n", 100000);
    EXPECT_TRUE(has(out, "ok")) << out;
    EXPECT_TRUE(filetest::exists(dir + "/J/Journal.stop"));
    EXPECT_FALSE(filetest::exists(dir + "/J/Journal.stopx"));
    if (how == Blocked::kPastTheLimit) {
      EXPECT_EQ(filetest::read_bytes(dir + "/J/Journal.errlog").size(), 150000u);
    }
    // With the marker in place the next start journals nothing and says
    // nothing.
    const std::vector<uint8_t> before = filetest::read_bytes(dir + "/J/Journal");
    const std::string next = run_with_file_limit(dir, "PRINT \"again\"\nRELEASE\n", 100000);
    EXPECT_TRUE(has(next, "again")) << next;
    EXPECT_EQ(next.find("ERROR"), std::string::npos) << next;
    EXPECT_EQ(filetest::read_bytes(dir + "/J/Journal"), before);
    rmdir((dir + "/J/Journal.errlog").c_str());
  }
}

TEST(Journal, TwoTasksInterleaveWholeRecords) {
  const std::string dir = journal_dir();
  Task a(dir);
  Task b(dir);
  ASSERT_TRUE(a.run("DIRECT \"DA\",4,300,10"));
  ASSERT_TRUE(b.run("DIRECT \"DB\",4,300,10"));
  ASSERT_TRUE(a.run("OPEN (1)\"DA\""));
  ASSERT_TRUE(b.run("OPEN (1)\"DB\""));
  for (Task* t : {&a, &b}) {
    ASSERT_TRUE(t->run("10 FOR I=1 TO 200"));
    ASSERT_TRUE(t->run("20 WRITE (1,KEY=STR(I))STR(I*7)"));
    ASSERT_TRUE(t->run("30 NEXT I"));
  }
  a.type("RUN");
  b.type("RUN");
  EXPECT_EQ(a.finish(), 0);
  EXPECT_EQ(b.finish(), 0);
  expect_whole_records_with_inserts(dir, 400);
}

// A task alone on the journal keeps its append lock and the journal's end
// between records; a second task starting while the first writes, and the
// first going on after the second wrote, must still find the true end: no
// record is written over another's.
TEST(Journal, ATaskStartingWhileAnotherWritesAloneLosesNoRecord) {
  const std::string dir = journal_dir();
  Task a(dir);
  ASSERT_TRUE(a.run("DIRECT \"DA\",4,5000,10"));
  for (const char* line : {"5 OPEN (1)\"DA\"", "10 FOR I=1 TO 1500", "20 WRITE (1,KEY=STR(I))STR(I*7)", "30 NEXT I",
                           "40 PRINT \"WROTE\""})
    ASSERT_TRUE(a.run(line));
  a.type("RUN");
  Task b(dir);
  ASSERT_TRUE(b.run("DIRECT \"DB\",4,300,10"));
  ASSERT_TRUE(b.run("OPEN (1)\"DB\""));
  for (const char* line : {"10 FOR I=1 TO 200", "20 WRITE (1,KEY=STR(I))STR(I*7)", "30 NEXT I"})
    ASSERT_TRUE(b.run(line));
  ASSERT_TRUE(b.run("RUN"));
  ASSERT_TRUE(a.wait_for("WROTE", 60)) << a.output();
  ASSERT_TRUE(b.run("END"));
  EXPECT_EQ(b.finish(), 0);
  // Alone again: the first task keeps the lock once more, past the end the
  // second one left.
  ASSERT_TRUE(a.run("20 WRITE (1,KEY=STR(I+1500))STR(I*7)"));
  std::string out;
  ASSERT_TRUE(a.run("RUN", &out, 60));
  EXPECT_TRUE(has(out, "WROTE")) << out;
  EXPECT_EQ(a.finish(), 0);
  expect_whole_records_with_inserts(dir, 3200);
}

TEST(Journal, ATransactionRolledBackIsJournaledAsItsUndo) {
  const std::string dir = journal_dir();
  {
    Task t(dir);
    for (const char* line : {"DIRECT \"D\",4,100,10", "TRANSACTION BEGIN", "OPEN (1)\"D\"", "WRITE (1,KEY=\"K\")\"X1\"",
                             "WRITE (1,KEY=\"K\")\"X2\"", "ROLLBACK", "READ (1,KEY=\"K\",DOM=99)A$"}) {
      ASSERT_TRUE(t.run(line));
    }
    t.type("RELEASE");
    EXPECT_EQ(t.finish(), script_status(t.output()));
  }
  const std::vector<Record> rs = records_of(filetest::read_bytes(dir + "/J/Journal"));
  // The two changes, then their undoing newest first: X2 back to X1, then
  // the insert removed.
  EXPECT_EQ(types_of(rs), "LO TB CD IN WR WR RM TC LC ");
}

TEST(Journal, TheJournalAndTheLogsFollowTheUsersMaskAsDataFilesDo) {
  // A group-shared installation (mask 002): every file a task makes is
  // group-writable, so that a second user's task can journal and log too.
  const std::string dir = journal_dir();
  const mode_t old_mask = umask(002);
  {
    Task t(dir);
    ASSERT_TRUE(t.run("DIRECT \"D\",4,100,10"));
    ASSERT_TRUE(t.run("TRANSACTION BEGIN"));
    ASSERT_TRUE(t.run("COMMIT"));
    t.type("RELEASE");
    t.finish();
  }
  umask(old_mask);
  for (const char* name : {"D", "J/Journal", "Master.Log", "TPLOG.T0"}) {
    struct stat st{};
    ASSERT_EQ(stat((dir + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0664u) << name;
  }
}
