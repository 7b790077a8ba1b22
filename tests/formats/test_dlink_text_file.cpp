// A DLINK channel on a kind "M" (MSORT) or "T" (KISAM) link whose format
// has its "Y" flag opens the link's text file with the data file: a
// direct file that holds the records' own entries, keyed by 0xFF, the
// record's key and what the program adds, each with a body of its own.
#include <gtest/gtest.h>

#include "tests/formats/format_session.h"

namespace {

using dictbuild::hex;
using filetest::kOk;

// The "Y" format's key is 4 bytes longer than CNO and its records are at
// least 64 bytes, in the text file as in the data file.
const char* kLinkText =
    "FORMAT YCUST Y\n"
    "FIELD CNO LEN=4 KEY\n"
    "FIELD NAME LEN=10\n"
    "LINK YCUSTM KIND=M DATA=YCUSTM FORMAT=YCUST\n"
    "KEYS 1 NAME;\n"
    "LINK YCUSTT KIND=T DATA=YCUSTT FORMAT=YCUST\n"
    "KEYS 1 NAME;\n"
    // Without the "Y" flag there is no text file.
    "FORMAT PLAIN\n"
    "FIELD CNO LEN=4 KEY\n"
    "FIELD NAME LEN=10\n"
    "LINK PLAINM KIND=M DATA=PLAINM FORMAT=PLAIN\n"
    "KEYS 1 NAME;\n";

TEST(DlinkTextFile, OpensWithTheChannelAndKeepsTheRecordsOwnEntries) {
  for (const char* kind : {"M", "T"}) {
    SCOPED_TRACE(kind);
    const std::string dir = fmttest::dictionary_dir(kLinkText);
    const std::string link = std::string("YCUST") + kind;
    const std::string text = link + ".TXT";
    const std::string open = "OPEN (1,OPT=\"DLINK\")\"" + link + "\"";
    // XFD(1,4) from the file name on: the data file's name, then a 0 byte
    // and the text file's name, then the channel's empty text.
    const std::string names = hex(std::string(1, '\x06') + link + '\0' + '\x0A' + text + '\0');
    fmttest::Line lines[] = {
        {open, 12, {}},
        {"PRINT FID(1)", 14, {}},
        {"OPEN (1,OPT=\"DLINK|CREATE\")\"" + link + "\"", kOk, {}},
        {"X$=XFD(1,4); PRINT HTA(X$(80))", kOk, {names}},
        {"WRITE RECORD (1)\"0001Widget    \"", kOk, {}},
        {"WRITE RECORD (1)\"0002Bolt      \"", kOk, {}},
        {"WRITE RECORD (1,KEY=$FF$+\"0001\"+\"001\")\"first line\"", kOk, {}},
        {"WRITE RECORD (1,KEY=$FF$+\"0001\"+\"002\")\"second line\"", kOk, {}},
        {"WRITE RECORD (1,KEY=$FF$+\"0002\"+\"001\")\"bolt line\"", kOk, {}},
        {"READ RECORD (1,KEY=$FF$+\"0001\"+\"002\")X$; PRINT X$(1,11)", kOk, {"second line"}},
        {"READ RECORD (1,KEY=$FF$+\"0001\"+\"003\")X$", 11, {}},
        {"EXTRACT RECORD (1,KEY=$FF$+\"0001\"+\"001\")X$", 17, {}},
        // The text file's key is 8 bytes: 0xFF, CNO and three more.
        {"WRITE RECORD (1,KEY=$FF$+\"0001\"+\"0011\")\"x\"", 46, {}},
        {"REMOVE (1,KEY=$FF$+\"0001\"+\"0011\")", 46, {}},
        // The data file's own requests are not the text file's.
        {"READ RECORD (1,KEY=\"0001\",SRT=\"0\")X$; PRINT X$(1,10)", kOk, {"0001Widget"}},
        // An entry goes by itself, and a record takes its entries with it.
        {"REMOVE (1,KEY=$FF$+\"0001\"+\"002\")", kOk, {}},
        {"READ RECORD (1,KEY=$FF$+\"0001\"+\"002\")X$", 11, {}},
        {"REMOVE (1,KEY=\"0002\")", kOk, {}},
        {"READ RECORD (1,KEY=$FF$+\"0002\"+\"001\")X$", 11, {}},
        // The text file is held while the channel is open, not after.
        {"ERASE \"" + text + "\"", 0, {}},
        {"CLOSE (1)", kOk, {}},
        {open, kOk, {}},
        {"READ RECORD (1,KEY=$FF$+\"0001\"+\"001\")X$; PRINT X$(1,10)", kOk, {"first line"}},
        {"CLOSE (1)", kOk, {}},
        // Its entries are the direct file's records.
        {"OPEN (2)\"" + text + "\"; K$=KEY(2); READ RECORD (2)X$; PRINT HTA(K$),X$(1,10); CLOSE (2)", kOk,
         {hex("\xFF" "0001001") + "first line"}},
        {"ERASE \"" + text + "\"", kOk, {}},
    };
    fmttest::expect_lines(dir, lines);
  }
}

// SRT="255" reads the records through their own entries, in the order of
// the entries, and leaves the file's own sorts as they were.
TEST(DlinkTextFile, Sort255ReadsTheRecordsThroughTheirOwnEntries) {
  for (const char* kind : {"M", "T"}) {
    SCOPED_TRACE(kind);
    const std::string dir = fmttest::dictionary_dir(kLinkText);
    const std::string link = std::string("YCUST") + kind;
    fmttest::Line lines[] = {
        {"OPEN (1,OPT=\"DLINK|CREATE\")\"" + link + "\"", kOk, {}},
        {"WRITE RECORD (1)\"0001Widget    \"", kOk, {}},
        {"WRITE RECORD (1)\"0002Bolt      \"", kOk, {}},
        {"WRITE RECORD (1)\"0003Anvil     \"", kOk, {}},
        {"WRITE RECORD (1,KEY=$FF$+\"0003\"+\"001\")\"anvil\"", kOk, {}},
        {"WRITE RECORD (1,KEY=$FF$+\"0001\"+\"002\")\"second\"", kOk, {}},
        {"WRITE RECORD (1,KEY=$FF$+\"0001\"+\"001\")\"first\"", kOk, {}},
        {"READ RECORD (1,SRT=\"1\")X$; PRINT X$(1,4)", kOk, {"0003"}},
        {"READ RECORD (1,SRT=\"255\")X$; PRINT X$(1,4)", kOk, {"0001"}},
        {"READ RECORD (1)X$; PRINT X$(1,4)", kOk, {"0001"}},
        {"READ RECORD (1)X$; PRINT X$(1,4)", kOk, {"0003"}},
        {"READ RECORD (1)X$", 2, {}},
        // Back in a sort of the file's, it starts afresh.
        {"READ RECORD (1,SRT=\"1\")X$; PRINT X$(1,4)", kOk, {"0003"}},
        {"READ RECORD (1)X$; PRINT X$(1,4)", kOk, {"0002"}},
        {"READ RECORD (1,KEY=$FF$+\"0003\"+\"001\",SRT=\"255\")X$; PRINT X$(5,5)", kOk, {"Anvil"}},
        {"READ RECORD (1,KEY=$FF$+\"0002\"+\"001\",SRT=\"255\")X$", 11, {}},
        {"READ RECORD (1,KEY=\"0003\",SRT=\"255\")X$", 17, {}},
        {"READ RECORD (1,SRT=\"0\")X$; PRINT X$(1,4)", kOk, {"0001"}},
        {"CLOSE (1)", kOk, {}},
        // A link without a text file has no such sort.
        {"OPEN (1,OPT=\"DLINK|CREATE\")\"PLAINM\"", kOk, {}},
        {"X$=XFD(1,4); PRINT HTA(X$(80))", kOk, {hex(std::string("\x06PLAINM") + '\0' + '\0' + '\0')}},
        {"READ RECORD (1,SRT=\"255\")X$", 17, {}},
        {"READ RECORD (1,KEY=$FF$+\"0001\")X$", 46, {}},
        {"CLOSE (1)", kOk, {}},
    };
    fmttest::expect_lines(dir, lines);
  }
}

// In the records' own entries the key functions give the entries' keys:
// KEY( the one the next READ takes (it gave a key of another sort, or end
// of file), FKY( and LKY( the first and last.
TEST(DlinkTextFile, KeyFunctionsInSort255GiveTheEntriesKeys) {
  for (const char* kind : {"M", "T"}) {
    SCOPED_TRACE(kind);
    const std::string dir = fmttest::dictionary_dir(kLinkText);
    const std::string link = std::string("YCUST") + kind;
    const std::string e1 = hex("\xFF" "0001001"), e2 = hex("\xFF" "0002001");
    fmttest::Line lines[] = {
        {"OPEN (1,OPT=\"DLINK|CREATE\")\"" + link + "\"", kOk, {}},
        {"WRITE RECORD (1)\"0001Widget    \"", kOk, {}},
        {"WRITE RECORD (1)\"0002Bolt      \"", kOk, {}},
        {"WRITE RECORD (1,KEY=$FF$+\"0002\"+\"001\")\"bolt\"", kOk, {}},
        {"WRITE RECORD (1,KEY=$FF$+\"0001\"+\"001\")\"widget\"", kOk, {}},
        {"READ RECORD (1,SRT=\"255\")X$; PRINT X$(1,4),HTA(KEY(1))", kOk, {"0001" + e2}},
        {"PRINT HTA(FKY(1)),HTA(LKY(1))", kOk, {e1 + e2}},
        {"READ RECORD (1)X$; PRINT X$(1,4)", kOk, {"0002"}},
        {"PRINT HTA(KEY(1))", 2, {}},
        // KEY( with SRT="255" starts the sort, as READ with it does.
        {"READ RECORD (1,SRT=\"1\")X$; PRINT X$(1,4)", kOk, {"0002"}},
        {"PRINT HTA(KEY(1,SRT=\"255\"))", kOk, {e1}},
        {"READ RECORD (1)X$; PRINT X$(1,4)", kOk, {"0001"}},
        {"CLOSE (1)", kOk, {}},
    };
    fmttest::expect_lines(dir, lines);
  }
}

// A text file that is missing, is not a keyed file or (with CHECK) does
// not agree with the link stops the OPEN: the channel stays closed and
// the data file is not held.
TEST(DlinkTextFile, AFileThatCannotServeStopsTheOpen) {
  const std::string dir = fmttest::dictionary_dir(kLinkText);
  fmttest::Line lines[] = {
      {"OPEN (1,OPT=\"DLINK|CREATE\")\"YCUSTM\"; CLOSE (1)", kOk, {}},
      {"ERASE \"YCUSTM.TXT\"", kOk, {}},
      {"OPEN (1,OPT=\"DLINK\")\"YCUSTM\"", 12, {}},
      {"PRINT FID(1)", 14, {}},
      {"SYSTEM \"printf 'not a file of records' >YCUSTM.TXT\"", kOk, {}},
      {"OPEN (1,OPT=\"DLINK\")\"YCUSTM\"", 17, {}},
      {"PRINT FID(1)", 14, {}},
      // A direct file of another key length.
      {"DIRECT \"OTHER\",4,10,64", kOk, {}},
      {"OPEN (1,OPT=\"DLINK|TEXT-FILE=OTHER|CHECK\")\"YCUSTM\"", 17, {}},
      {"ERASE \"YCUSTM\"", kOk, {}},
      // One made by CREATE agrees.
      {"OPEN (1,OPT=\"DLINK|TEXT-FILE=NEWTXT|CREATE\")\"YCUSTM\"; CLOSE (1)", kOk, {}},
      {"OPEN (1,OPT=\"DLINK|TEXT-FILE=NEWTXT|CHECK\")\"YCUSTM\"", kOk, {}},
      {"X$=XFD(1,4); PRINT X$(7,1),X$(89,6)", kOk, {"TNEWTXT"}},
      {"CLOSE (1)", kOk, {}},
  };
  fmttest::expect_lines(dir, lines);
}

}  // namespace
