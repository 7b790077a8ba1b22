// ODBC disks on SQLite as a user meets them: a linked channel on the table
// CUST of the data source kmtest (disk D5), read both ways, by key and by
// KEY(, written, removed, created; the statements the driver prepared are
// read back from its trace file.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "support/journal_reader.h"
#include "support/odbc_fixture.h"
#include "support/run_kbasic.h"
#include "support/shell_text.h"

namespace {

using Lines = std::vector<std::string>;

// The text carries no BASIC line number and ends in a newline, so it runs at once as the script's
// first statement. Tests put it before either further direct statements or a numbered program
// ended by RUN.
const char kOpen[] = "OPEN (1,OPT=\"LINK\")\"CUSTL\"\n";
// The part that the full-row SELECTs on CUST have in common. Each expected statement adds its own
// WHERE and ORDER BY, so a changed column list is mended here for those, while the UPDATE, INSERT
// and DELETE texts are spelled out in the tests.
const char kSelect[] = "SELECT ID,NAME,AMT FROM CUST";

}  // namespace

// Two READs take A1 and A2, a third runs off the end with error 2, and PREAD then steps back from
// the end onto A2 again. The error must not stop the script, or the PREAD after it would not
// print.
TEST(OdbcSqliteReads, ReadsWalkTheCursorBothWays) {
  OdbcFixture f(shown_setup());
  const KbasicRun r = f.run(std::string(kOpen) +
                            "READ RECORD (1)A$; PRINT \"1[\"+A$+\"]\"\n"
                            "READ RECORD (1)A$; PRINT \"2[\"+A$(1,6)+\"]\"\n"
                            "READ RECORD (1,ERR=10)A$\n"
                            "PREAD RECORD (1)A$; PRINT \"P[\"+A$(1,6)+\"]\"\n");
  // A record is its fields side by side at fixed width: 6 for ID, 10 for NAME and 8 for AMT, 24 in
  // all. The amount stands right-aligned with two decimals, so 1.5 reads as four blanks and 1.50.
  EXPECT_TRUE(shows(r, "1[A1    Alpha         1.50]")) << r.out << r.err;
  EXPECT_TRUE(shows(r, "2[A2    ]")) << r.out;
  EXPECT_TRUE(shows(r, "!ERROR=2") || shows(r, "ERROR=2")) << r.out;
  EXPECT_TRUE(shows(r, "P[A2    ]")) << r.out;
  // Four requests make three statements. The first two READs share one cursor, opened after a
  // blank key. When it runs dry, the third READ asks once more for rows after A2 before it reports
  // the end. From the end, PREAD needs no bound: descending order alone gives the last row first.
  EXPECT_EQ(OdbcFixture::shown(r), (Lines{std::string(kSelect) + " WHERE ID > '      ' ORDER BY ID",
                                 std::string(kSelect) + " WHERE ID > 'A2    ' ORDER BY ID",
                                 std::string(kSelect) + " ORDER BY ID DESC"}));
}

// KEY( has to look ahead to name the next key, here A2. The row it fetched is kept for the READ
// that follows, and both come off the cursor the first READ opened. That is why three requests
// leave one statement in the trace; a second SELECT would mean the row was fetched twice.
TEST(OdbcSqliteReads, KeyFunctionFetchesTheNextRowAndTheReadTakesItWithoutAStatement) {
  OdbcFixture f(shown_setup());
  const KbasicRun r = f.run(std::string(kOpen) +
                            "READ RECORD (1)A$\n"
                            "PRINT \"K[\"+KEY(1)+\"]\"\n"
                            "READ RECORD (1)A$; PRINT \"R[\"+A$(1,6)+\"]\"\n");
  EXPECT_EQ(script_status(r.out), 0) << r.out << r.err;
  EXPECT_TRUE(shows(r, "K[A2    ]")) << r.out;
  EXPECT_TRUE(shows(r, "R[A2    ]")) << r.out;
  EXPECT_EQ(OdbcFixture::shown(r), (Lines{std::string(kSelect) + " WHERE ID > '      ' ORDER BY ID"}));
}

// A keyed READ asks by equality, so it opens no walk. A key that is not found still sets the
// position: A1X sorts between A1 and A2, and the next READ asks for rows after A1X, not after the
// last row read, and so lands on A2.
TEST(OdbcSqliteReads, ReadByKeyFindsTheRowAndAMissingKeyGivesElevenThenTheRowAfterIt) {
  OdbcFixture f(shown_setup());
  const KbasicRun r = f.run(std::string(kOpen) +
                            "READ RECORD (1,KEY=\"A2    \")A$; PRINT \"K[\"+A$(1,6)+\"]\"\n"
                            "READ RECORD (1,KEY=\"A1X   \",ERR=10)A$\n"
                            "READ RECORD (1)A$; PRINT \"N[\"+A$(1,6)+\"]\"\n");
  EXPECT_TRUE(shows(r, "K[A2    ]")) << r.out << r.err;
  EXPECT_TRUE(shows(r, "ERROR=11")) << r.out;
  EXPECT_TRUE(shows(r, "N[A2    ]")) << r.out;
  EXPECT_EQ(OdbcFixture::shown(r), (Lines{std::string(kSelect) + " WHERE ID = 'A2    '",
                                 std::string(kSelect) + " WHERE ID = 'A1X   '",
                                 std::string(kSelect) + " WHERE ID > 'A1X   ' ORDER BY ID"}));
}

// Four writes' worth of cases in one session: a new key, a row held by EXTRACT, and a key that
// exists under DOM=. The order matters to the exact statement list below, which has no room for an
// extra question between them.
TEST(OdbcSqliteWrites, WriteInsertsWithApostrophesDoubledAndUpdatesAnExistingRow) {
  OdbcFixture f(shown_setup());
  const KbasicRun r = f.run(std::string(kOpen) +
                            "WRITE RECORD (1)\"A3    O'Neil        7.25\"\n"
                            "EXTRACT RECORD (1,KEY=\"A1    \")A$\n"
                            "WRITE RECORD (1)\"A1    Changed      -3.00\"\n"
                            "10 WRITE RECORD (1,DOM=30)\"A2    Never         0.00\"\n"
                            "20 PRINT \"NO DOM\"; END\n"
                            "30 PRINT \"DOM\"\n"
                            "RUN\n");
  EXPECT_EQ(script_status(r.out), 0) << r.out << r.err;
  EXPECT_TRUE(shows(r, "DOM")) << r.out;
  EXPECT_FALSE(shows(r, "NO DOM")) << r.out;
  const Lines p = OdbcFixture::shown(r);
  // A write is one UPDATE by key, the key out of its SET list; the INSERT
  // follows only where it changed no row (SQLite counts the rows found, so
  // nothing is asked between). DOM= asks first and inserts nothing.
  EXPECT_EQ(p, (Lines{"UPDATE CUST SET NAME='O''Neil    ',AMT=    7.25 WHERE ID='A3    '",
                      "INSERT INTO CUST VALUES ('A3    ','O''Neil    ',    7.25)",
                      std::string(kSelect) + " WHERE ID = 'A1    '",
                      "UPDATE CUST SET NAME='Changed   ',AMT=   -3.00 WHERE ID='A1    '",
                      "SELECT ID FROM CUST WHERE ID = 'A2    ' ORDER BY ID"}));
  // The table is read by another program, past the channel. The doubled apostrophe is stored as a
  // single one, amounts are stored as numbers rather than padded text, and A2 keeps Beta because
  // the DOM= write touched nothing.
  EXPECT_EQ(f.sqlite("SELECT ID,NAME,AMT FROM CUST ORDER BY ID"),
            "A1    |Changed   |-3.0\nA2    |Beta      |20.0\nA3    |O'Neil    |7.25\n");
}

// 12X cannot be turned into a number for AMT, so the write ends in error 17. The trace must hold
// no INSERT, and the count must still be the two rows of the setup, which together show that A4
// got in by no route.
TEST(OdbcSqliteWrites, ANumericFieldThatIsNoNumberGivesSeventeenAndNoInsert) {
  OdbcFixture f(shown_setup());
  const KbasicRun r = f.run(std::string(kOpen) + "WRITE RECORD (1,ERR=10)\"A4    Bad          12X\"\nPRINT \"OK\"\n");
  EXPECT_TRUE(shows(r, "ERROR=17")) << r.out << r.err;
  for (const std::string& s : OdbcFixture::shown(r)) EXPECT_EQ(s.find("INSERT"), std::string::npos) << s;
  EXPECT_EQ(f.sqlite("SELECT COUNT(*) FROM CUST"), "2\n");
}

// The statement list is compared whole, so it also proves that LOCK, UNLOCK and CLOSE send nothing
// of their own. The second run repeats the REMOVE with a key that no row has: the same single
// DELETE goes out, and error 11 follows without a SELECT to look for the row.
TEST(OdbcSqliteWrites, RemoveDeletesByKeyAndLockAndUnlockPrepareNothing) {
  OdbcFixture f(shown_setup());
  const KbasicRun r = f.run(std::string(kOpen) +
                            "LOCK (1)\n"
                            "UNLOCK (1)\n"
                            "REMOVE (1,KEY=\"A1    \")\n"
                            "CLOSE (1)\n");
  EXPECT_FALSE(shows(r, "ERROR=")) << r.out << r.err;
  // One DELETE by key: nothing is asked first.
  EXPECT_EQ(OdbcFixture::shown(r), (Lines{"DELETE FROM CUST WHERE ID='A1    '"}));
  EXPECT_EQ(f.sqlite("SELECT ID FROM CUST"), "A2    \n");
  // A key that names no row deletes none and gives 11.
  const KbasicRun missing = f.run(std::string(kOpen) + "REMOVE (1,KEY=\"A9    \")\n");
  EXPECT_TRUE(shows(missing, "ERROR=11")) << missing.out << missing.err;
  EXPECT_EQ(OdbcFixture::shown(missing), (Lines{"DELETE FROM CUST WHERE ID='A9    '"}));
  EXPECT_EQ(f.sqlite("SELECT ID FROM CUST"), "A2    \n");
}

TEST(OdbcSqliteCreate, OpenWithCreateMakesTheTableAndItsUniqueIndex) {
  OdbcSetup s;
  s.debug_sql = true;
  // The data source holds a table, but not CUST. The first OPEN therefore gives error 12, and the
  // second, with CREATE, has to make the table from the format before the WRITE can succeed.
  s.sql = {"CREATE TABLE OTHER (X INT)"};
  OdbcFixture f(s);
  const KbasicRun r = f.run(
      "OPEN (1,OPT=\"LINK\",ERR=10)\"CUSTL\"\n"
      "OPEN (1,OPT=\"LINK|CREATE\")\"CUSTL\"\n"
      "WRITE RECORD (1)\"B1    Made          2.00\"\n"
      "READ RECORD (1,KEY=\"B1    \")A$; PRINT \"[\"+A$+\"]\"\n");
  EXPECT_TRUE(shows(r, "ERROR=12")) << r.out << r.err;
  EXPECT_TRUE(shows(r, "[B1    Made          2.00]")) << r.out << r.err;
  const Lines p = OdbcFixture::shown(r);
  // The fatal form is needed here, since the two lines below index the list and must not run on a
  // shorter one. The table has to come before its index; statements after these two are left
  // unchecked.
  ASSERT_GE(p.size(), 2u);
  EXPECT_EQ(p[0], "CREATE TABLE CUST (ID CHAR(6),NAME CHAR(10),AMT double)");
  EXPECT_EQ(p[1], "CREATE UNIQUE INDEX U_CUST ON CUST (ID)");
}

// With a key of ONO and LN, the rows after 0001/02 cannot be found by comparing each column alone.
// The READ first looks for a higher LN within ONO 0001, finds none, then drops to the first part
// and asks for ONO above 0001, which gives 0002/01, Nice.
TEST(OdbcSqliteSorts, ATwoPartKeyRetriesOnOnePartAndASecondarySortWalksItsOwnOrder) {
  OdbcSetup s;
  s.debug_sql = true;
  // No SQL is run beforehand: the table and both indexes must come from the OPEN with CREATE. The
  // KEYS line of the dictionary is what yields the second, non-unique index on CITY.
  s.sql = {};
  s.dictionary =
      "FORMAT ORD\n"
      "FIELD ONO LEN=4 KEY\n"
      "FIELD LN LEN=2 KEY\n"
      "FIELD CITY LEN=8\n"
      "FIELD QTY LEN=4 TYPE=3 PREC=1\n"
      "LINK ORDL KIND=M DATA=D5:ORD FORMAT=ORD\n"
      "KEYS 1 CITY;\n";
  OdbcFixture f(s);
  // SRT="1" turns the channel to the order of CITY, which is Lyon, Nice, Paris, whatever order the
  // rows were written in. The plain READ after it stays in that order, and KEY( then gives the
  // city of the row to come, Paris, instead of its ONO and LN.
  const KbasicRun r = f.run(
      "OPEN (1,OPT=\"LINK|CREATE\")\"ORDL\"\n"
      "WRITE (1)\"0001\",\"01\",\"Paris\",5\n"
      "WRITE (1)\"0001\",\"02\",\"Lyon\",7\n"
      "WRITE (1)\"0002\",\"01\",\"Nice\",-9\n"
      "READ (1,KEY=\"000102\")O$,L$,C$,Q\n"
      "READ (1)O$,L$,C$,Q; PRINT \"N[\"+O$+L$+C$+\"]\",Q\n"
      "READ (1,SRT=\"1\")O$,L$,C$,Q; PRINT \"S[\"+C$+\"]\",Q\n"
      "READ (1)O$,L$,C$,Q; PRINT \"T[\"+C$+\"]\",Q\n"
      "PRINT \"K[\"+KEY(1)+\"]\"\n");
  EXPECT_EQ(script_status(r.out), 0) << r.out << r.err;
  EXPECT_TRUE(shows(r, "N[000201Nice    ] -9")) << r.out;
  EXPECT_TRUE(shows(r, "S[Lyon    ] 7")) << r.out;
  EXPECT_TRUE(shows(r, "T[Nice    ] -9")) << r.out;
  EXPECT_TRUE(shows(r, "K[Paris   ]")) << r.out;
  const Lines p = OdbcFixture::shown(r);
  const char* kWant[] = {
      "CREATE TABLE ORD (ONO CHAR(4),LN CHAR(2),CITY CHAR(8),QTY double)",
      "CREATE UNIQUE INDEX U_ORD ON ORD (ONO,LN)",
      "CREATE INDEX I_ORD_1 ON ORD (CITY)",
      "SELECT ONO,LN,CITY,QTY FROM ORD WHERE ONO = '0001' AND LN > '02' ORDER BY ONO,LN",
      "SELECT ONO,LN,CITY,QTY FROM ORD WHERE ONO > '0001' ORDER BY ONO,LN",
      "SELECT ONO,LN,CITY,QTY FROM ORD ORDER BY CITY",
  };
  // Each statement is looked for anywhere in the trace. The writes and other reads leave
  // statements between them, so neither their order nor the full list is fixed by this test.
  for (const char* w : kWant) EXPECT_NE(std::find(p.begin(), p.end(), w), p.end()) << w << "\n" << ::testing::PrintToString(p);
  EXPECT_EQ(f.sqlite("SELECT ONO,LN,QTY FROM ORD ORDER BY ONO,LN"), "0001|01|5.0\n0001|02|7.0\n0002|01|-9.0\n");
}

// A1 appears twice because the READ after an EXTRACT takes the held row again and lets it go; only
// the READ after that moves to A2. The EXTRACT beyond A2 finds no row, and the channel must remain
// fit for the WRITE that follows.
TEST(OdbcSqliteReads, ExtractKeepsItsRowAndALockedReadPastTheEndGivesEndOfFile) {
  OdbcFixture f(shown_setup());
  const KbasicRun r = f.run(std::string(kOpen) +
                            "EXTRACT RECORD (1)A$; PRINT \"1[\"+A$(1,6)+\"]\"\n"
                            "READ RECORD (1)A$; PRINT \"2[\"+A$(1,6)+\"]\"\n"
                            "READ RECORD (1)A$; PRINT \"3[\"+A$(1,6)+\"]\"\n"
                            "EXTRACT RECORD (1)A$\n"
                            "PRINT \"--\"\n"
                            "WRITE RECORD (1)\"A2    Held          4.00\"\n");
  // The held row is read again by the next read, which releases it.
  EXPECT_TRUE(shows(r, "1[A1    ]\n2[A1    ]\n3[A2    ]")) << r.out << r.err;
  // The marker printed after the EXTRACT ties the error to that statement: an end of file reported
  // later, by the WRITE, would stand behind the dashes and fail the comparison.
  const size_t eof = r.out.find("!ERROR=2 ");
  EXPECT_NE(eof, std::string::npos) << r.out;
  EXPECT_LT(eof, r.out.find("--")) << r.out;
  EXPECT_EQ(f.sqlite("SELECT NAME FROM CUST WHERE ID='A2    '"), "Held      \n");
}

TEST(OdbcSqliteWrites, AStatementPastTheDataSourceLimitIsTriedAndOnePastTheBufferIsRefused) {
  OdbcSetup s;
  s.debug_sql = true;
  s.sql = {};
  std::string d;
  // The values alone come to 70 times 250, or 17,500 characters, for WIDEA and 125 times 250, or
  // 31,250, for WIDEB. Names, quotes and commas are added to that, so the two formats give
  // statements of clearly different length.
  for (const auto& [name, fields] : {std::pair<std::string, int>{"WIDEA", 70}, {"WIDEB", 125}}) {
    d += "FORMAT " + name + "\nFIELD K LEN=4 KEY\n";
    for (int i = 1; i <= fields; ++i) d += "FIELD F" + std::to_string(i) + " LEN=250\n";
    d += "LINK " + name + "L KIND=M DATA=D5:" + name + " FORMAT=" + name + "\n";
  }
  s.dictionary = d;
  OdbcFixture f(s);
  const KbasicRun r = f.run(
      "10 OPEN (1,OPT=\"LINK|CREATE\")\"WIDEAL\"\n"
      "20 WRITE RECORD (1)\"K001\"+\"x\"\n"
      "30 OPEN (2,OPT=\"LINK|CREATE\",ERR=100)\"WIDEBL\"\n"
      "40 WRITE RECORD (2,ERR=110)\"K001\"+\"y\"\n"
      "50 PRINT \"WROTE\"; END\n"
      "100 PRINT \"CREATE\"+STR(ERR); GOTO 40\n"
      "110 PRINT \"REFUSED\"+STR(ERR); END\n"
      "RUN\n");
  EXPECT_TRUE(shows(r, "SQL Error: Generated SQL Statement Too Long!")) << r.out << r.err;
  EXPECT_TRUE(shows(r, "REFUSED150")) << r.out << r.err;
  // WIDEA has its row, so its long INSERT did reach the database. For WIDEB the write must stop
  // with error 150 before any INSERT shows in the trace.
  EXPECT_EQ(f.sqlite("SELECT K FROM WIDEA"), "K001\n");
  for (const std::string& st : OdbcFixture::shown(r)) EXPECT_EQ(st.find("INSERT INTO WIDEB"), std::string::npos);
}

namespace {

// A table of dates: its columns after ID and its rows; the format's link
// is the format's name with "L" behind it.
OdbcSetup dated_table(const std::string& table, const std::string& columns, const std::vector<std::string>& rows,
                      const std::string& format, const std::string& fields) {
  // Each row is pasted between the parentheses of VALUES as it stands, so the caller supplies the
  // quotes, the commas and the ID. The field lines must end in a newline, because the LINK line is
  // joined directly behind them.
  OdbcSetup s;
  s.debug_sql = true;
  s.sql.push_back("CREATE TABLE " + table + " (ID CHAR(6), " + columns + ")");
  for (const std::string& row : rows) s.sql.push_back("INSERT INTO " + table + " VALUES (" + row + ")");
  // The format is appended to the dictionary the setup starts with, where other tests replace it,
  // so whatever is defined there stays available.
  s.dictionary += "FORMAT " + format + "\nFIELD ID LEN=6 KEY\n" + fields + "LINK " + format + "L KIND=M DATA=D5:" + table +
                  " FORMAT=" + format + "\n";
  return s;
}

}  // namespace

TEST(OdbcSqliteDates, BinaryDatesReadAsTheirDayAndTimeAndWriteBackAsDateLiterals) {
  // A day-count date (4 bytes) and a date-and-time (6 bytes).
  OdbcFixture f(dated_table("DT", "DUE DATE, AT TIMESTAMP",
                            {"'B1    ','2024-03-01','2024-03-01 10:20:30'", "'B0    ',NULL,NULL"}, "DFMT",
                            "FIELD DUE LEN=4 DATE=5\nFIELD AT LEN=6 DATE=5\n"));
  // B0 is read into A$ and not into #DFMT, which therefore still holds B1 when B2 is built from
  // it. Only ID and DUE are set for B2, so AT is B1's. B3 sets both dates to zero, and both
  // columns come out empty.
  const KbasicRun r = f.run(
      "FORMATINCLUDE #DFMT\n"
      "OPEN (1,OPT=\"LINK\")\"DFMTL\"\n"
      "READ RECORD (1,KEY=\"B1    \")A$; LET #DFMT=A$\n"
      "PRINT \"R[\"+FMT(\"#DFMT.DUE\")+\"|\"+FMT(\"#DFMT.AT\")+\"]\"\n"
      "READ RECORD (1,KEY=\"B0    \")A$; PRINT \"B[\"+A$+\"]\"\n"
      "LET #DFMT.ID=\"B2    \",#DFMT.DUE=DTN(\"12312005\",\"MMDDYYYY\")\n"
      "WRITE RECORD (1)#DFMT\n"
      "LET #DFMT.ID=\"B3    \",#DFMT.DUE=0,#DFMT.AT=0\n"
      "WRITE RECORD (1)#DFMT\n");
  EXPECT_EQ(script_status(r.out), 0) << r.out << r.err;
  // FMT gives month, day and two-digit year, so 2024-03-01 is 030124; the date-and-time field adds
  // hours, minutes and seconds, 102030 for 10:20:30.
  EXPECT_TRUE(shows(r, "R[030124|030124102030]")) << r.out << r.err;
  // No date comes back as a blank field, not as a converted zero day.
  EXPECT_TRUE(shows(r, "B[B0              ]")) << r.out;
  // B2 keeps the time read from B1: the day and the time travel back whole.
  EXPECT_EQ(f.sqlite("SELECT ID,DUE,AT FROM DT WHERE ID >= 'B2' ORDER BY ID"),
            "B2    |2005-12-31|2024-03-01 10:20:30\nB3    ||\n");
}

TEST(OdbcSqliteDates, CenturyAndPackedDatesKeepTheirCenturyBothWays) {
  // A century-and-year date (kind 6, 6 bytes) and a packed date (kind 7,
  // 3 bytes), each on both sides of 2000.
  OdbcFixture f(dated_table("CD", "BORN DATE, DUE DATE",
                            {"'C1    ','1950-07-04','2005-12-31'", "'C2    ','2049-02-03','1989-11-30'", "'C3    ',NULL,NULL"},
                            "CFMT", "FIELD BORN LEN=6 DATE=6\nFIELD DUE LEN=3 DATE=7\n"));
  // C4 goes in through the value form with all four year digits. C6 is made differently: A$(7) is
  // everything behind the six-character ID, so C2's dates are copied as stored bytes, without
  // passing through the value form.
  const KbasicRun r = f.run(
      "FORMATINCLUDE #CFMT\n"
      "OPEN (1,OPT=\"LINK\")\"CFMTL\"\n"
      "READ (1,KEY=\"C1    \")#CFMT; PRINT \"1[\"+#CFMT.BORN+\"|\"+#CFMT.DUE+\"]\"\n"
      "READ (1,KEY=\"C2    \")#CFMT; PRINT \"2[\"+#CFMT.BORN+\"|\"+#CFMT.DUE+\"]\"\n"
      "READ RECORD (1,KEY=\"C3    \")A$; PRINT \"3[\"+A$+\"]\"\n"
      "LET #CFMT.ID=\"C4    \",#CFMT.BORN=\"01021949\",#CFMT.DUE=\"03042050\"\n"
      "WRITE (1)#CFMT\n"
      "LET #CFMT.ID=\"C5    \",#CFMT.BORN=\"\",#CFMT.DUE=\"\"\n"
      "WRITE (1)#CFMT\n"
      "READ (1,KEY=\"C4    \")#CFMT; PRINT \"4[\"+#CFMT.BORN+\"|\"+#CFMT.DUE+\"]\"\n"
      // The same date as a key: written with its century, found again.
      "READ RECORD (1,KEY=\"C2    \")A$\n"
      "WRITE RECORD (1)\"C6    \"+A$(7)\n");
  EXPECT_EQ(script_status(r.out), 0) << r.out << r.err;
  // The value form keeps two digits for the 1900s and four after them.
  EXPECT_TRUE(shows(r, "1[070450|12312005]")) << r.out << r.err;
  EXPECT_TRUE(shows(r, "2[02032049|113089]")) << r.out;
  // A record here has 6 + 6 + 3 = 15 characters, and the two NULL dates fill the last nine with
  // blanks.
  EXPECT_TRUE(shows(r, "3[C3             ]")) << r.out;
  // 1949 was written as four digits and comes back as 49, while 2050 keeps all four. The table
  // itself holds the full year for both.
  EXPECT_TRUE(shows(r, "4[010249|03042050]")) << r.out;
  EXPECT_EQ(f.sqlite("SELECT ID,BORN,DUE FROM CD WHERE ID >= 'C4' ORDER BY ID"),
            "C4    |1949-01-02|2050-03-04\nC5    ||\nC6    |2049-02-03|1989-11-30\n");
}

namespace {

// The installation's IPL with journaling into the directory J.
void journal_into_j(const OdbcFixture& f) {
  // The fixture must already have written its IPL file, and this must run before the session that
  // is to be journaled. Both search texts have to be present: a failed find gives npos, on which
  // insert and replace throw std::out_of_range.
  const std::string ipl = f.dir() + "/IPLINPUT.TXT";
  std::string text = shell_text::read_file(ipl);
  text.insert(text.find("DEV "), "PRM JOURNALING,0,J,0,0,0\n");
  // The journal lies under D0, the prefix directory.
  const std::string d0 = "DEV D0,1,0,,0,0,0,.";
  text.replace(text.find(d0), d0.size(), "DEV D0,1,0,,0,1,0,.");
  shell_text::write_file(ipl, text);
  // mkdir fails if J is there already, so this can be used once for each fixture directory.
  ASSERT_EQ(mkdir((f.dir() + "/J").c_str(), 0755), 0);
}

}  // namespace

// The first transaction changes A1, adds A3 and asks for A2 to be removed, then is rolled back;
// the second changes A1 and commits. The channel opened inside the first is used again in the
// second, so the ROLLBACK must leave it open.
TEST(OdbcSqliteJournal, RollbackPutsTheRowsBackAndTheJournalHoldsEachChangeWithItsBeforeImage) {
  OdbcFixture f(shown_setup());
  journal_into_j(f);
  const KbasicRun r = f.run(
      "TRANSACTION BEGIN\n" + std::string(kOpen) +
      "WRITE RECORD (1)\"A1    Changed       9.00\"\n"
      "WRITE RECORD (1)\"A3    New           3.00\"\n"
      "REMOVE (1,KEY=\"A2    \")\n"
      "ROLLBACK\n"
      "TRANSACTION BEGIN\n"
      "WRITE RECORD (1)\"A1    Kept          8.00\"\n"
      "COMMIT\n");
  EXPECT_EQ(script_status(r.out), 0) << r.out << r.err;
  EXPECT_TRUE(shows(r, "READY")) << r.out << r.err;
  // A1 carries the committed change, A2 is still there and A3 is gone.
  EXPECT_EQ(f.sqlite("SELECT ID,NAME,AMT FROM CUST ORDER BY ID"), "A1    |Kept      |8.0\nA2    |Beta      |20.0\n");
  const journalread::LogFile log = journalread::read_log_file(f.dir() + "/J/Journal");
  EXPECT_TRUE(log.problems.empty()) << journalread::problems_text(log);
  std::vector<std::string> changes;
  for (const journalread::LogRecord& rec : log.records) {
    // Other record types in the journal are passed over, so the list compared below holds inserts,
    // writes and removals in the order they were logged.
    if (rec.type != "IN" && rec.type != "WR" && rec.type != "RM") continue;
    EXPECT_EQ(rec.locator_kind, 'T') << rec.type;
    // The key and the record written, then the record replaced.
    const std::string key = rec.first_image.substr(0, rec.key_length);
    // The first image begins with the key, key_length characters of it, and the record follows.
    // For A1 that splits into the six-character key and the 24-character record; a removal has
    // nothing after its key, hence the two bars at the end.
    changes.push_back(rec.type + " " + key + "|" + rec.first_image.substr(rec.key_length) + "|" + rec.second_image);
  }
  const std::vector<std::string> expected = {
      "WR A1    |A1    Changed       9.00|A1    Alpha         1.50",
      "IN A3    |A3    New           3.00|",
      // The transaction's changes undone, newest first; the REMOVE waited
      // for a COMMIT that never came.
      "RM A3    ||",
      "WR A1    |A1    Alpha         1.50|A1    Changed       9.00",
      "WR A1    |A1    Kept          8.00|A1    Alpha         1.50",
  };
  EXPECT_EQ(changes, expected) << journalread::record_types(log);
}

// Error 0 is the busy answer, and it is met twice. Channel 1 first holds A1 by EXTRACT, until its
// READ of another key lets the row go. Later it holds A1 by having written it, and that lasts
// until the COMMIT, after which channel 2 gets the row with its new contents.
TEST(OdbcSqliteLocks, ARowHeldOrChangedInATransactionIsKeptFromTheTasksOtherChannels) {
  OdbcFixture f(shown_setup());
  const KbasicRun r = f.run(
      "5 TRANSACTION BEGIN\n"
      "10 OPEN (1,OPT=\"LINK\")\"CUSTL\"\n"
      "20 OPEN (2,OPT=\"LINK\")\"CUSTL\"\n"
      "30 EXTRACT RECORD (1,KEY=\"A1    \")A$\n"
      "40 EXTRACT RECORD (2,KEY=\"A1    \",ERR=50)A$; PRINT \"TAKEN\"\n"
      "50 PRINT \"1:\"+STR(ERR)\n"
      "60 READ RECORD (1,KEY=\"A2    \")A$\n"
      "70 EXTRACT RECORD (2,KEY=\"A1    \")A$; PRINT \"2:\"+A$(1,6)\n"
      "80 READ RECORD (2)A$\n"
      "100 WRITE RECORD (1)\"A1    Changed       9.00\"\n"
      "110 WRITE RECORD (2,ERR=120)\"A1    Other         1.00\"; PRINT \"WROTE\"\n"
      "120 PRINT \"3:\"+STR(ERR)\n"
      "130 COMMIT\n"
      "140 EXTRACT RECORD (2,KEY=\"A1    \")A$; PRINT \"4:\"+A$\n"
      "RUN\n");
  EXPECT_TRUE(shows(r, "1:0\n2:A1    \n3:0\n4:A1    Changed       9.00")) << r.out << r.err;
  EXPECT_FALSE(shows(r, "TAKEN") || shows(r, "WROTE")) << r.out;
  EXPECT_EQ(f.sqlite("SELECT NAME FROM CUST WHERE ID='A1    '"), "Changed   \n");
}

// No transaction is open here, and the second channel asks by READ, not EXTRACT; the held row is
// refused all the same. The hold covers that one row, as A2 can be read meanwhile. Channel 1's
// next READ takes A1 again and releases it, and channel 2 can then read it.
TEST(OdbcSqliteLocks, APlainReadOfARowAnotherChannelHoldsIsBusyUntilItIsLetGo) {
  OdbcFixture f(shown_setup());
  const KbasicRun r = f.run(
      "10 OPEN (1,OPT=\"LINK\")\"CUSTL\"\n"
      "20 OPEN (2,OPT=\"LINK\")\"CUSTL\"\n"
      "30 EXTRACT RECORD (1,KEY=\"A1    \")A$\n"
      "40 READ RECORD (2,KEY=\"A1    \",ERR=50)A$; PRINT \"READ\"\n"
      "50 PRINT \"1:\"+STR(ERR)\n"
      "60 READ RECORD (2,KEY=\"A2    \")A$; PRINT \"2:\"+A$(1,6)\n"
      "70 READ RECORD (1)A$\n"
      "80 READ RECORD (2,KEY=\"A1    \")A$; PRINT \"3:\"+A$(1,6)\n"
      "RUN\n");
  EXPECT_TRUE(shows(r, "1:0\n2:A2    \n3:A1    ")) << r.out << r.err;
  // The newline belongs to the search text: without it, the READY that a session prints would
  // match too.
  EXPECT_FALSE(shows(r, "READ\n")) << r.out;
}
