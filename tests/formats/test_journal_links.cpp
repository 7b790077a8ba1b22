// The records dictionary-linked channels leave in the logs, read back by the
// independent log reader: a journal record of a LINK or DLINK channel's
// write names the link's format in its file part (and a DLINK channel's
// second file after "SORT-FILE="); an OP record of an OPEN LINK/DLINK and
// of a linked channel already open at LOG OPEN carries the open's letter
// and the format name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/journal_reader.h"
#include "tests/formats/format_session.h"
#include "tests/support/kbasic_task.h"

namespace {

using journalread::LogFile;
using journalread::LogRecord;
using journalread::problems_text;
using journalread::record_types;

// CUSTD keeps its records in CUST and the entries of its sort NAME in
// CUSTsk, in the format CUSTF.
const char* kJournalLinkText =
    "FORMAT CUSTF\n"
    "FIELD CNO LEN=4 KEY\n"
    "FIELD NAME LEN=10\n"
    "LINK CUSTD KIND=I DATA=CUST FORMAT=CUSTF\n"
    "KEYS 0 CNO; K1 NAME;\n"
    "KEYDEF 1 E1$(5,10)\n";

const std::string kFormat = "CUSTF   ";

// A dictionary directory whose task journals (PRM JOURNALING) into itself.
std::string journaling_dictionary_dir() {
  const std::string dir = fmttest::dictionary_dir(kJournalLinkText);
  filetest::write_text(dir + "/IPLINPUT.TXT",
                       "CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nPRM WAITLOCK=2,STACK=2048\nPRM JOURNALING,0," + dir +
                           ",0,0,0\nDEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,1,0,.\nIPL 0,255,\nEND\n");
  return dir;
}

const LogRecord* find(const LogFile& log, const std::string& type, uint16_t channel, const std::string& file) {
  for (const LogRecord& r : log.records)
    if (r.type == type && r.channel == channel && (r.type == "OP" ? r.names.at(0) : r.file.file_name) == file)
      return &r;
  return nullptr;
}

// A program that writes through a DLINK and a LINK channel, then opens
// the link again inside a transaction: the journal holds the writes, the
// transaction log the OP records of the channels open at its LOG OPEN and
// of the OPENs after it.
TEST(JournalLinkRecords, LinkedChannelsNameTheirFormatInEveryRecord) {
  const std::string dir = journaling_dictionary_dir();
  kbtask::Task t(dir);
  for (const char* line :
       {"10 OPEN (1,OPT=\"DLINK|CREATE\")\"CUSTD\"", "20 WRITE RECORD (1)\"0001Widget    \"",
        "30 OPEN (2,OPT=\"LINK\")\"CUSTD\"", "40 WRITE RECORD (2,KEY=\"0002\")\"0002Bolt      \"",
        "50 TRANSACTION BEGIN", "60 OPEN (3,OPT=\"DLINK\")\"CUSTD\"", "70 OPEN (4,OPT=\"LINK\")\"CUSTD\"",
        "80 OPEN (5,OPT=\"LINK|CREATE\")\"CUSTD\"", "90 STOP"})
    t.type(line);
  std::string out;
  ASSERT_TRUE(t.run("SAVE \"JLPROG\",2000"));
  ASSERT_TRUE(t.run("RUN", &out)) << t.output();
  EXPECT_EQ(out.find("!ERROR"), std::string::npos) << out;
  const LogFile tlog = journalread::read_log_file(dir + "/TPLOG.T0");
  t.type("RELEASE");
  EXPECT_EQ(t.finish(), 0);
  const LogFile log = journalread::read_log_file(dir + "/Journal");
  EXPECT_TRUE(log.problems.empty()) << problems_text(log);
  EXPECT_TRUE(tlog.problems.empty()) << problems_text(tlog);

  // The journal's image records: the data file's with the format name, the
  // open's letter and (DLINK) the second file; the second file's own
  // record is no linked channel's.
  struct Image {
    uint16_t channel;
    int line;
    std::string file, format;
    uint8_t mode;
    std::string sort_file, first_image;
    uint8_t key_length;
  } images[] = {{1, 20, "CUST", kFormat, 'd', "CUSTsk", "00010001Widget    ", 4},
                {1, 20, "CUSTsk", "", 0, "", "\x01Widget    0001", 15},
                {2, 40, "CUST", kFormat, 'L', "", "00020002Bolt      ", 4}};
  for (const Image& w : images) {
    SCOPED_TRACE(w.file + " of line " + std::to_string(w.line));
    const LogRecord* r = find(log, "IN", w.channel, w.file);
    ASSERT_NE(r, nullptr) << record_types(log);
    EXPECT_EQ(r->line, w.line);
    EXPECT_EQ(r->program, "JLPROG");
    EXPECT_EQ(r->requesting_channel, 0);
    EXPECT_EQ(r->locator_kind, 'T');
    EXPECT_FALSE(r->lock_option);
    EXPECT_EQ(r->key_length, w.key_length);
    EXPECT_EQ(r->first_image, w.first_image);
    EXPECT_FALSE(r->has_second_image);
    ASSERT_TRUE(r->file.present);
    EXPECT_EQ(r->file.format_name, w.format);
    EXPECT_EQ(r->file.mode, w.mode);
    EXPECT_EQ(r->file.record_length, 0);
    EXPECT_EQ(r->file.sort_file, w.sort_file);
  }
  // The DLINK record's file part and trailer, byte by byte.
  const LogRecord* dlink = find(log, "IN", 1, "CUST");
  ASSERT_NE(dlink, nullptr);
  const std::vector<uint8_t> bytes = filetest::read_bytes(dir + "/Journal");
  const std::string tail = kFormat + std::string("d\0\0CUST\0\x04SORT-FILE=CUSTsk\0\x10\0\x14JLPROG\x06", 36);
  ASSERT_LE(dlink->offset + dlink->length, bytes.size());
  EXPECT_EQ(std::string(bytes.begin() + static_cast<long>(dlink->offset + dlink->length - tail.size()),
                        bytes.begin() + static_cast<long>(dlink->offset + dlink->length)),
            tail);

  // The transaction log's OP records: channels 1 and 2 open at LOG OPEN
  // (their letters as the file part gives them), 3 to 5 opened after it
  // (their letters from the OPEN's options); each DLINK open names its
  // second file in an OP of its own.
  struct Open {
    uint16_t channel;
    std::string file;
    uint8_t letter;
    int line;
  } opens[] = {{1, "CUST", 'd', 50}, {2, "CUST", 'L', 50},   {3, "CUST", 'D', 60},
               {3, "CUSTsk", 'D', 60}, {4, "CUST", 'L', 70}, {5, "CUST", 'c', 80}};
  for (const Open& w : opens) {
    SCOPED_TRACE("channel " + std::to_string(w.channel) + " " + w.file);
    const LogRecord* r = find(tlog, "OP", w.channel, w.file);
    ASSERT_NE(r, nullptr) << record_types(tlog);
    EXPECT_EQ(r->line, w.line);
    EXPECT_EQ(r->program, "JLPROG");
    EXPECT_EQ(r->body, std::string(1, static_cast<char>(w.letter)) + std::string(2, '\0') + kFormat + w.file);
  }
}

}  // namespace
