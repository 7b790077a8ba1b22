// The logs a kbasic program leaves, read back by the independent log
// reader: the journal of a program that creates, writes, rewrites,
// removes, renames and erases native files (every record whole, its
// images, file part and trailer naming program and line; an unchanged
// write leaves no record), two tasks journaling into one journal at once
// (their records interleave whole), and the transaction log and
// Master.Log slot of a task inside a transaction.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/journal_reader.h"
#include "tests/statements/test_file_create_support.h"
#include "tests/support/kbasic_task.h"

namespace {

using journalread::LogFile;
using journalread::LogRecord;
using journalread::problems_text;
using journalread::record_types;

// A configuration whose disk is a PREFIX device, journaling into dir.
std::string log_journal_dir(const std::string& extra_prm = "", int compression = 0) {
  const std::string dir = make_temp_dir();
  filetest::write_text(dir + "/IPLINPUT.TXT", "CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nPRM WAITLOCK=2,STACK=2048\n" +
                                                  extra_prm + "PRM JOURNALING," + std::to_string(compression) + "," + dir +
                                                  ",0,0,0\nDEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,1,0,.\nIPL 0,255,\nEND\n");
  filetest::write_text(dir + "/TERMINAL", "");
  return dir;
}

const LogRecord* by_line(const LogFile& log, const std::string& type, int line) {
  for (const LogRecord& r : log.records)
    if (r.type == type && r.line == line) return &r;
  return nullptr;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void check_program_file_work(int compression) {
  const std::string dir = log_journal_dir("", compression);
  const KbasicRun run = run_kbasic(
      "10 DIRECT \"D\",4,100,20\n"
      "20 OPEN (1)\"D\"\n"
      "30 WRITE RECORD (1,KEY=\"K1\")\"X0\"\n"
      "40 WRITE RECORD (1,KEY=\"K1\")\"X1\"\n"
      "50 WRITE RECORD (1,KEY=\"K1\")\"X1\"\n"
      "60 WRITE RECORD (1,KEY=\"K2\")\"Y0\"\n"
      "70 REMOVE (1,KEY=\"K2\")\n"
      "80 CLOSE (1)\n"
      "90 RENAME \"D\",\"E\"\n"
      "100 ERASE \"E\"\n"
      "110 INDEXED \"I\",10,20\n"
      "120 OPEN (2)\"I\"\n"
      "130 WRITE RECORD (2,IND=3)\"Z3\"\n"
      "140 CLOSE (2)\n"
      "150 END\n"
      "SAVE \"JPROG\",2000\n"
      "RUN \"JPROG\"\n"
      "PRINT \"ran\"\n",
      {}, {}, dir, 60);
  ASSERT_NE(run.out.find("ran"), std::string::npos) << run.out << run.err;
  ASSERT_EQ(run.out.find("!ERROR"), std::string::npos) << run.out;

  const std::vector<uint8_t> bytes = filetest::read_bytes(dir + "/Journal");
  ASSERT_GE(bytes.size(), 94u);
  EXPECT_EQ(filetest::hex(bytes, 0, 10), "00000000000100014D61");
  EXPECT_EQ(filetest::hex(bytes, 84, 4), "FFFD4C4F");  // channel 65533, "LO"

  const LogFile log = journalread::read_log_file(dir + "/Journal");
  EXPECT_TRUE(log.problems.empty()) << problems_text(log);
  EXPECT_FALSE(log.last_cut_short);
  EXPECT_EQ(log.header.kind, 'a');
  EXPECT_EQ(log.header.system, "MS-WINNT");
  EXPECT_EQ(log.header.compression, compression);
  ASSERT_GE(log.records.size(), 2u) << record_types(log);
  EXPECT_EQ(log.records[0].type, "LO");
  EXPECT_EQ(log.records[0].inner_header.kind, 'a');
  EXPECT_TRUE(ends_with(log.records[0].names.at(0), "Journal")) << log.records[0].names.at(0);

  // The records of the program's lines, in the order they ran.
  struct Want {
    const char* type;
    int line;
  } wants[] = {{"CD", 10}, {"IN", 30}, {"WR", 40}, {"IN", 60}, {"RM", 70}, {"RN", 90}, {"ER", 100}, {"CI", 110}, {"WR", 130}};
  size_t from = 0;
  for (const Want& w : wants) {
    size_t i = from;
    while (i < log.records.size() && !(log.records[i].type == w.type && log.records[i].line == w.line)) ++i;
    ASSERT_LT(i, log.records.size()) << w.type << " of line " << w.line << " missing from " << record_types(log);
    EXPECT_EQ(log.records[i].program, "JPROG") << w.type;
    EXPECT_EQ(log.records[i].run, 0u) << w.type;
    from = i + 1;
  }
  EXPECT_EQ(by_line(log, "WR", 50), nullptr) << "an unchanged write was journaled";
  EXPECT_EQ(by_line(log, "IN", 50), nullptr) << "an unchanged write was journaled";
  EXPECT_TRUE(ends_with(record_types(log), "TC LC ")) << record_types(log);

  const LogRecord* in = by_line(log, "IN", 30);
  EXPECT_EQ(in->locator_kind, 'T');
  EXPECT_EQ(in->key_length, 2);
  EXPECT_EQ(in->first_image, "K1X0");
  EXPECT_FALSE(in->has_second_image);
  EXPECT_TRUE(in->file.present);
  EXPECT_TRUE(ends_with(in->file.file_name, "D")) << in->file.file_name;

  const LogRecord* wr = by_line(log, "WR", 40);
  EXPECT_EQ(wr->first_image, "K1X1");
  EXPECT_TRUE(wr->has_second_image);
  EXPECT_EQ(wr->second_image, "X0");  // the record as it stood, without its key

  const LogRecord* rm = by_line(log, "RM", 70);
  EXPECT_EQ(rm->first_image, "K2");
  EXPECT_EQ(rm->second_image, "Y0");

  const LogRecord* rn = by_line(log, "RN", 90);
  ASSERT_EQ(rn->names.size(), 2u);
  EXPECT_TRUE(ends_with(rn->names[0], "D")) << rn->names[0];
  EXPECT_TRUE(ends_with(rn->names[1], "E")) << rn->names[1];
  EXPECT_TRUE(ends_with(by_line(log, "ER", 100)->names.at(0), "E"));
  const LogRecord* cd = by_line(log, "CD", 10);
  EXPECT_EQ(cd->numbers, (std::vector<uint64_t>{4, 100, 20}));
  const LogRecord* indexed = by_line(log, "WR", 130);
  EXPECT_EQ(indexed->locator_kind, 'V');
  EXPECT_EQ(indexed->record_index, 3u);
  EXPECT_EQ(indexed->first_image, "Z3");
}

// Compressed or not, the journal reads back the same.
TEST(JournalLogs, AProgramsFileWorkReadsBackRecordByRecord) {
  for (const int compression : {0, 1}) {
    SCOPED_TRACE(compression);
    check_program_file_work(compression);
  }
}

// The journal of a program's work on a KISAM pair: CT, IN, WR, RM with the
// first sort's key and both images, AS with the sort definition, RS, RN, ER.
TEST(JournalLogs, KisamFileWorkIsJournaledWithKeysImagesAndSortDefinitions) {
  const std::string dir = log_journal_dir();
  const KbasicRun run = run_kbasic(
      "10 KISAM \"X.IDX\",[1:2],100,10\n"
      "20 OPEN (1)\"X.IDX\"\n"
      "30 WRITE RECORD (1)\"K1X0\"\n"
      "40 WRITE RECORD (1)\"K1X1\"\n"
      "50 REMOVE (1,KEY=\"K1\")\n"
      "60 CLOSE (1)\n"
      "70 ADDSORT \"X.IDX\",[3:2],0\n"
      "80 REMSORT \"X.IDX\",SRT=\"1\"\n"
      "90 RENAME \"X.IDX\",\"Y.IDX\"\n"
      "100 ERASE \"Y.IDX\"\n"
      "110 END\n"
      "SAVE \"KPROG\",2000\n"
      "RUN \"KPROG\"\n"
      "PRINT \"ran\"\n",
      {}, {}, dir, 60);
  ASSERT_NE(run.out.find("ran"), std::string::npos) << run.out << run.err;
  ASSERT_EQ(run.out.find("!ERROR"), std::string::npos) << run.out;
  const LogFile log = journalread::read_log_file(dir + "/Journal");
  EXPECT_TRUE(log.problems.empty()) << problems_text(log);

  const LogRecord* ct = by_line(log, "CT", 10);
  ASSERT_NE(ct, nullptr) << record_types(log);
  EXPECT_TRUE(ends_with(ct->names.at(0), "X.IDX"));
  EXPECT_EQ(ct->numbers, (std::vector<uint64_t>{100, 1024, 10}));
  ASSERT_EQ(ct->sorts.size(), 1u);
  EXPECT_EQ(ct->sorts[0].uniqueness, 'U');
  ASSERT_EQ(ct->sorts[0].segments.size(), 1u);
  // Position from 0, length, type, field: [1:2].
  EXPECT_EQ(ct->sorts[0].segments[0], std::string("\0\0\0\2\0\0\0\0", 8));

  const LogRecord* in = by_line(log, "IN", 30);
  ASSERT_NE(in, nullptr) << record_types(log);
  EXPECT_EQ(in->key_length, 2);
  EXPECT_EQ(in->first_image, "K1K1X0");
  const LogRecord* wr = by_line(log, "WR", 40);
  ASSERT_NE(wr, nullptr) << record_types(log);
  EXPECT_EQ(wr->first_image, "K1K1X1");
  EXPECT_EQ(wr->second_image, "K1X0");
  const LogRecord* rm = by_line(log, "RM", 50);
  ASSERT_NE(rm, nullptr) << record_types(log);
  EXPECT_EQ(rm->first_image, "K1");
  EXPECT_EQ(rm->second_image, "K1X1");

  const LogRecord* as = by_line(log, "AS", 70);
  ASSERT_NE(as, nullptr) << record_types(log);
  ASSERT_EQ(as->sorts.size(), 1u);
  EXPECT_EQ(as->sorts[0].uniqueness, 'D');
  ASSERT_EQ(as->sorts[0].segments.size(), 1u);
  EXPECT_EQ(as->sorts[0].segments[0], std::string("\0\2\0\2\0\0\0\0", 8));
  const LogRecord* rs = by_line(log, "RS", 80);
  ASSERT_NE(rs, nullptr) << record_types(log);
  EXPECT_EQ(rs->sort_name[0], '1');
  EXPECT_NE(by_line(log, "RN", 90), nullptr) << record_types(log);
  EXPECT_NE(by_line(log, "ER", 100), nullptr) << record_types(log);
}

// TEXT and PROGRAM channels: a TEXT write is journaled at the byte
// position it starts at, with the bytes it covered as the second image; a
// PROGRAM file through a record size gets WR records too. Only the
// PROGRAM statement's own file gets CP, not the one SAVE creates.
TEST(JournalLogs, TextAndProgramFileWritesAreJournaledWhereTheyLand) {
  const std::string dir = log_journal_dir();
  const KbasicRun run = run_kbasic(
      "10 TEXT \"T1\"\n"
      "20 OPEN (1,OPT=\"TEXT\")\"T1\"\n"
      "30 WRITE (1)\"LINE1\"\n"
      "40 WRITE (1)\"LINE2\"\n"
      "50 WRITE (1,IND=0)\"NEW1\"\n"
      "60 WRITE (1)\"AB\"\n"
      "70 CLOSE (1)\n"
      "80 PROGRAM \"Q\",3000\n"
      "90 OPEN (3,ISZ=10)\"Q\"\n"
      "100 WRITE (3,IND=3)\"XYZ\"\n"
      "110 CLOSE (3)\n"
      "120 END\n"
      "SAVE \"TPROG\",2000\n"
      "RUN \"TPROG\"\n"
      "PRINT \"ran\"\n",
      {}, {}, dir, 60);
  ASSERT_NE(run.out.find("ran"), std::string::npos) << run.out << run.err;
  ASSERT_EQ(run.out.find("!ERROR"), std::string::npos) << run.out;
  EXPECT_EQ(filetest::read_bytes(dir + "/T1"), (std::vector<uint8_t>{'N', 'E', 'W', '1', '\r', '\n', 'A', 'B', '\r', '\n', 'E', '2', '\r', '\n'}));
  const LogFile log = journalread::read_log_file(dir + "/Journal");
  EXPECT_TRUE(log.problems.empty()) << problems_text(log);

  struct Want {
    int line;
    char kind;
    uint64_t at;
    std::string first, second;
  } wants[] = {{30, 'U', 0, "LINE1\r\n", ""},
               {40, 'U', 7, "LINE2\r\n", ""},
               {50, 'V', 0, "NEW1\r\n", "LINE1\r"},
               {60, 'U', 6, "AB\r\n", "\nLIN"}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.line);
    const LogRecord* r = by_line(log, "WR", w.line);
    ASSERT_NE(r, nullptr) << record_types(log);
    EXPECT_EQ(r->locator_kind, w.kind);
    EXPECT_EQ(r->record_index, w.at);
    EXPECT_EQ(r->first_image, w.first);
    EXPECT_EQ(r->second_image, w.second);
    EXPECT_EQ(r->file.mode, 'T');
    EXPECT_TRUE(ends_with(r->file.file_name, "T1")) << r->file.file_name;
  }
  const LogRecord* program = by_line(log, "WR", 100);
  ASSERT_NE(program, nullptr) << record_types(log);
  EXPECT_EQ(program->locator_kind, 'V');
  EXPECT_EQ(program->record_index, 3u);
  EXPECT_EQ(program->first_image.substr(0, 3), "XYZ");
  EXPECT_EQ(program->file.mode, 'I');
  EXPECT_EQ(program->file.record_length, 10);

  ASSERT_NE(by_line(log, "CX", 10), nullptr) << record_types(log);
  ASSERT_NE(by_line(log, "CP", 80), nullptr) << record_types(log);
  int cp = 0;
  for (const LogRecord& r : log.records) cp += r.type == "CP";
  EXPECT_EQ(cp, 1) << "SAVE's file got a CP record: " << record_types(log);
}

// Two tasks journaling at once into one journal: every record whole, each
// task's writes all there.
TEST(JournalLogs, TwoTasksJournalingIntoOneJournalInterleaveWholeRecords) {
  const std::string dir = log_journal_dir();
  constexpr int kWrites = 400;
  auto program = [](const std::string& file) {
    return "10 DIRECT \"" + file + "\",4,1000,20\n20 OPEN (1)\"" + file +
           "\"\n30 FOR I=1 TO " + std::to_string(kWrites) +
           "\n40 WRITE RECORD (1,KEY=STR(I))\"" + file + "\"+STR(I)\n50 NEXT I\n60 CLOSE (1)\n70 END\n";
  };
  kbtask::Task a(dir), b(dir);
  // Both programs typed first, then started together.
  auto type_program = [](kbtask::Task& t, const std::string& text) {
    size_t from = 0;
    while (from < text.size()) {
      const size_t nl = text.find('\n', from);
      t.type(text.substr(from, nl - from));
      from = nl + 1;
    }
  };
  type_program(a, program("FA"));
  type_program(b, program("FB"));
  ASSERT_TRUE(a.run("PRINT \"typed\""));
  ASSERT_TRUE(b.run("PRINT \"typed\""));
  a.type("RUN");
  b.type("RUN");
  ASSERT_TRUE(a.run("PRINT \"done\"", nullptr, 120));
  ASSERT_TRUE(b.run("PRINT \"done\"", nullptr, 120));
  a.type("RELEASE");
  b.type("RELEASE");
  EXPECT_EQ(a.finish(), 0);
  EXPECT_EQ(b.finish(), 0);

  const LogFile log = journalread::read_log_file(dir + "/Journal");
  EXPECT_TRUE(log.problems.empty()) << problems_text(log);
  EXPECT_FALSE(log.last_cut_short);
  int lo = 0, fa = 0, fb = 0, switches = 0;
  char last = 0;
  for (const LogRecord& r : log.records) {
    if (r.type == "LO") ++lo;
    if (r.type != "IN" && r.type != "WR") continue;
    const char who = ends_with(r.file.file_name, "FA") ? 'A' : ends_with(r.file.file_name, "FB") ? 'B' : '?';
    EXPECT_NE(who, '?') << r.file.file_name;
    (who == 'A' ? fa : fb) += 1;
    if (last && who != last) ++switches;
    last = who;
  }
  EXPECT_EQ(lo, 2);
  EXPECT_EQ(fa, kWrites);
  EXPECT_EQ(fb, kWrites);
  RecordProperty("task_switches_in_journal", switches);
}

// Inside a transaction: the task's transaction log holds the before-images
// of its writes, and Master.Log names the log in the task's slot.
TEST(JournalLogs, TransactionLogHoldsBeforeImagesAndMasterLogItsName) {
  const std::string dir = make_temp_dir();
  filetest::write_text(dir + "/IPLINPUT.TXT", filetest::ipl_text());
  filetest::write_text(dir + "/TERMINAL", "");
  kbtask::Task t(dir);
  ASSERT_TRUE(t.run("DIRECT \"D\",4,100,10"));
  ASSERT_TRUE(t.run("TRANSACTION BEGIN"));
  ASSERT_TRUE(t.run("OPEN (1)\"D\""));
  ASSERT_TRUE(t.run("WRITE RECORD (1,KEY=\"K\")\"X1\""));
  std::string out;
  ASSERT_TRUE(t.run("WRITE RECORD (1,KEY=\"K\")\"X2\"", &out));
  EXPECT_EQ(out.find("!ERROR"), std::string::npos) << out;

  const LogFile log = journalread::read_log_file(dir + "/TPLOG.T0");
  EXPECT_TRUE(log.problems.empty()) << problems_text(log);
  EXPECT_EQ(log.header.kind, 'r');
  std::vector<const LogRecord*> images;
  for (const LogRecord& r : log.records)
    if (r.type == "WR" || r.type == "IN") images.push_back(&r);
  ASSERT_EQ(images.size(), 2u) << record_types(log);
  EXPECT_EQ(images[0]->type, "IN");
  EXPECT_EQ(images[0]->first_image, "KX1");
  EXPECT_EQ(images[1]->type, "WR");
  EXPECT_EQ(images[1]->first_image, "KX2");
  EXPECT_EQ(images[1]->second_image, "X1");  // the record as it stood, without its key
  EXPECT_FALSE(images[1]->file.present);
  EXPECT_NE(record_types(log).find("TB"), std::string::npos) << record_types(log);

  const auto master = journalread::read_master_log_file(dir + "/Master.Log");
  EXPECT_TRUE(master.problems.empty());
  ASSERT_EQ(master.slots.size(), 1u);
  EXPECT_TRUE(ends_with(master.slots[0].second, "TPLOG.T0")) << master.slots[0].second;

  ASSERT_TRUE(t.run("COMMIT"));
  ASSERT_TRUE(t.run("LOG CLOSE"));
  EXPECT_TRUE(journalread::read_master_log_file(dir + "/Master.Log").slots.empty());
}

// ENCRYPT is one change: one EN record naming source and copy, whether the
// copy goes to a new file, onto its source or happens inside a transaction
// (where it also enters the transaction log); its own creation of the
// copy and the erase of a copy it could not finish leave no records.
TEST(JournalLogs, EncryptIsJournaledOnceAsItsEnRecord) {
  const std::string dir = log_journal_dir();
  kbtask::Task t(dir);
  for (const char* line : {"10 PRINT 1", "100 PRINT 2", "SAVE \"P1\",2000", "DELETE 1,65534",
                           "ENCRYPT \"P1\",\"P2\",PWD=\"KEY1\"", "ENCRYPT \"P2\",\"P2\",PWD=\"KEY1\"",
                           "TRANSACTION BEGIN", "ENCRYPT \"P1\",\"P3\",PWD=\"KEY1\""}) {
    std::string out;
    ASSERT_TRUE(t.run(line, &out));
    EXPECT_EQ(out.find("!ERROR"), std::string::npos) << line << "\n" << out;
  }
  const LogFile tlog = journalread::read_log_file(dir + "/TPLOG.T0");
  EXPECT_TRUE(tlog.problems.empty()) << problems_text(tlog);
  EXPECT_TRUE(ends_with(record_types(tlog), "TB EN ")) << record_types(tlog);
  ASSERT_TRUE(t.run("COMMIT"));
  // A copy that cannot be finished (its temporary file is in the way):
  // the copy ENCRYPT created goes again.
  filetest::write_text(dir + "/*ENT0", "in the way");
  std::string out;
  ASSERT_TRUE(t.run("ENCRYPT \"P1\",\"P9\",PWD=\"KEY1\"", &out));
  EXPECT_NE(out.find("!ERROR"), std::string::npos) << out;
  t.type("RELEASE");
  EXPECT_EQ(t.finish(), 1);  // the error reached the console
  EXPECT_TRUE(filetest::read_bytes(dir + "/P9").empty());
  EXPECT_FALSE(filetest::read_bytes(dir + "/P3").empty());

  const LogFile log = journalread::read_log_file(dir + "/Journal");
  EXPECT_TRUE(log.problems.empty()) << problems_text(log);
  std::vector<const LogRecord*> en;
  for (const LogRecord& r : log.records) {
    EXPECT_TRUE(r.type != "CP" && r.type != "ER" && r.type != "RN") << record_types(log);
    if (r.type == "EN") en.push_back(&r);
  }
  const std::pair<const char*, const char*> names[] = {{"P1", "P2"}, {"P2", "P2"}, {"P1", "P3"}};
  ASSERT_EQ(en.size(), 3u) << record_types(log);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(en[i]->names.size(), 2u);
    EXPECT_EQ(en[i]->names[0], names[i].first);
    EXPECT_EQ(en[i]->names[1], names[i].second);
    EXPECT_EQ(en[i]->channel, 65534);
  }
  // The 8-byte id of the source, as its native header holds it.
  EXPECT_EQ(en[0]->body.substr(en[0]->body.size() - 8), "P1      ");
}

TEST(JournalLogs, OptLockWritesAndFixupCarryTheirFields) {
  const std::string dir = log_journal_dir();
  kbtask::Task t(dir);
  for (const char* line : {"INDEXED \"I\",10,20", "OPEN (1)\"I\"", "WRITE (1,IND=7,OPT=\"LOCK\")\"e\"", "CLOSE (1)",
                           "10 PRINT 1", "SAVE \"P1\",2000", "FIXUP \"P1\""}) {
    std::string out;
    ASSERT_TRUE(t.run(line, &out));
    EXPECT_EQ(out.find("!ERROR"), std::string::npos) << line << "\n" << out;
  }
  t.type("RELEASE");
  EXPECT_EQ(t.finish(), 0);
  const LogFile log = journalread::read_log_file(dir + "/Journal");
  EXPECT_TRUE(log.problems.empty()) << problems_text(log);
  const LogRecord* wr = nullptr;
  const LogRecord* fx = nullptr;
  for (const LogRecord& r : log.records) {
    if (r.type == "WR" && r.channel == 1) wr = &r;
    if (r.type == "FX") fx = &r;
  }
  // The locator 0xD6: by index with the LOCK text and its zero byte.
  ASSERT_NE(wr, nullptr) << record_types(log);
  EXPECT_EQ(static_cast<uint8_t>(wr->body[0]), 0xD6);
  EXPECT_EQ(wr->body.substr(7, 5), std::string("LOCK\0", 5));
  EXPECT_TRUE(wr->lock_option);
  EXPECT_EQ(wr->option_text, "LOCK");
  EXPECT_EQ(wr->locator_kind, 'V');
  EXPECT_EQ(wr->record_index, 7u);
  EXPECT_EQ(wr->first_image.substr(0, 1), "e");
  EXPECT_TRUE(ends_with(wr->file.file_name, "I")) << wr->file.file_name;
  // FIXUP's FX names the fixed file.
  ASSERT_NE(fx, nullptr) << record_types(log);
  ASSERT_EQ(fx->names.size(), 1u);
  EXPECT_TRUE(ends_with(fx->names[0], "P1")) << fx->names[0];
}

}  // namespace
