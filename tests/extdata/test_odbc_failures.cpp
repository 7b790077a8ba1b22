// ODBC disks when things go wrong, as a user meets them: a server missing
// from SERVER.MAP, an undefined data source, no driver manager at all,
// RENAME, ERASE and INITFILE of tables, and outside input that must not
// change what a statement does. The diagnostics switches come from the
// settings store ("Window Flags" ODBCErrors).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/odbc_fixture.h"
#include "support/run_kbasic.h"
#include "support/shell_text.h"

namespace {

using Lines = std::vector<std::string>;

// Ends in a line feed so that further statements can be appended; they then find the table open on
// channel 1.
const char kOpenCustl[] = "OPEN (1,OPT=\"LINK\")\"CUSTL\"\n";

using shell_text::read_file;

}  // namespace

TEST(OdbcFailureStartup, AServerOrDataSourceThatIsNotThereStopsTheLineWithItsMessage) {
  // Each case breaks a different step of the lookup. In the first the device names S9 while the
  // map line defines SQ; in the second SQ is found, but its host names a data source that is not
  // defined.
  struct Case {
    std::string map_line, devices, message;
  } cases[] = {
      {"SQ:kmtest", "DEV D5,1,0,3,0,0,0,S9\n", "Error: Server S9, not found in SERVER.MAP!"},
      {"SQ:nosuchdsn", "DEV D5,1,0,3,0,0,0,SQ\n", "ODBC Error: Data source nosuchdsn, Not Defined!"},
  };
  for (const Case& c : cases) {
    OdbcSetup s;
  s.debug_sql = true;
    s.map_line = c.map_line;
    s.devices = c.devices;
    OdbcFixture f(s);
    const KbasicRun r = f.run("PRINT \"UP\"\n");
    EXPECT_TRUE(shows(r, c.message)) << c.message << "\n" << r.out << r.err;
    EXPECT_FALSE(shows(r, "UP\n")) << r.out;
  }
}

// A connection string in the host field: its password never shows.
TEST(OdbcFailureStartup, APasswordInTheHostFieldIsMaskedInTheMessage) {
  // The message must keep everything but the value as it was given: the case of the keyword, the
  // blank before the equals sign and the order of the parts. A value in braces runs to its single
  // closing brace, so in {ti;ger}};x} neither the semicolons nor the doubled brace end it, and the
  // whole of it becomes ****.
  struct Case {
    std::string host, shown;
  } cases[] = {
      {"DSN=kmtest;UID=scott;PWD=tiger", "DSN=kmtest;UID=scott;PWD=****, Not Defined!"},
      {"dsn=kmtest;pwd=tiger;UID=scott", "dsn=kmtest;pwd=****;UID=scott, Not Defined!"},
      {"DSN=kmtest;PWD={ti;ger}};x};UID=scott", "DSN=kmtest;PWD=****;UID=scott, Not Defined!"},
      {"DSN=kmtest;Pwd = tiger;UID=scott", "DSN=kmtest;Pwd =****;UID=scott, Not Defined!"},
      {"DSN=kmtest;UID=scott;Password=tiger", "DSN=kmtest;UID=scott;Password=****, Not Defined!"},
  };
  for (const Case& c : cases) {
    OdbcSetup s;
    s.map_line = "SQ:" + c.host;
    s.devices = "DEV D5,1,0,3,0,0,0,SQ\n";
    OdbcFixture f(s);
    const KbasicRun r = f.run("PRINT \"UP\"\n");
    EXPECT_TRUE(shows(r, "ODBC Error: Data source " + c.shown)) << c.host << "\n" << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("tiger"), std::string::npos) << r.out << r.err;
    // The braced password has a semicolon in its middle, so the search for the plain word above
    // would miss it.
    EXPECT_EQ((r.out + r.err).find("ti;ger"), std::string::npos) << r.out << r.err;
  }
}

TEST(OdbcFailureStartup, WithoutALoadableDriverManagerTheOdbcDiskFailsAndTheRestRuns) {
  OdbcFixture f(shown_setup());
  // A library of that name that is no library stands first on the path.
  const std::string lib = f.dir() + "/nolib";
  mkdir(lib.c_str(), 0700);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // kbasic starts.
  std::ofstream(lib + "/libodbc.so.2") << "not a library\n";
  // The lines carry no numbers and run as they are typed, so the failed OPEN does not keep the
  // native file from being opened after it.
  const KbasicRun r = f.run(
      "PRINT \"UP\"\n"
      "OPEN (1,OPT=\"LINK\",ERR=10)\"CUSTL\"\n"
      "OPEN (2)\"IPLINPUT.TXT\"; PRINT \"NATIVE\"\n",
      {"LD_LIBRARY_PATH=" + lib});
  EXPECT_TRUE(shows(r, "UP")) << r.out << r.err;
  EXPECT_TRUE(shows(r, "!ERROR=12")) << r.out;
  EXPECT_TRUE(shows(r, "NATIVE")) << r.out;
}

TEST(OdbcFailureFiles, RenameGivesOneFiftyEraseDropsAndAMissingTableGivesTwelve) {
  OdbcFixture f(shown_setup());
  // The handlers at 100 and 110 print the error and jump back to the next step, so the run goes
  // 10, 100, 20, 110, 30 to 60. RENAME has to fail for INITFILE and ERASE to find CUST under its
  // old name.
  const KbasicRun r = f.run(
      "10 RENAME \"D5:CUST\",\"D5:NEWC\",ERR=100\n"
      "20 ERASE \"D5:NOPE\",ERR=110\n"
      "30 INITFILE \"D5:CUST\"\n"
      "40 PRINT \"AFTER INIT\"\n"
      "50 ERASE \"D5:CUST\"\n"
      "60 PRINT \"ERASED\"; END\n"
      "100 PRINT \"RENAME \"+STR(ERR); GOTO 20\n"
      "110 PRINT \"ERASE \"+STR(ERR); GOTO 30\n"
      "RUN\n");
  EXPECT_TRUE(shows(r, "RENAME 150")) << r.out << r.err;
  EXPECT_TRUE(shows(r, "ERASE 12")) << r.out;
  EXPECT_TRUE(shows(r, "ERASED")) << r.out;
  const Lines p = OdbcFixture::shown(r);
  // INITFILE empties the table and keeps it, while ERASE removes it. The two searches do not check
  // the order of the statements.
  EXPECT_NE(std::find(p.begin(), p.end(), "DELETE FROM CUST"), p.end()) << ::testing::PrintToString(p);
  EXPECT_NE(std::find(p.begin(), p.end(), "DROP TABLE CUST"), p.end());
  EXPECT_EQ(f.sqlite("SELECT name FROM sqlite_master WHERE type='table'"), "");
}

TEST(OdbcFailureInput, KeysAndNamesFromOutsideNeverChangeAStatement) {
  OdbcSetup s;
  s.debug_sql = true;
  // A numeric key column: a key for it has to be read as a number, which "1 OR" is not.
  s.sql.push_back("CREATE TABLE NUMS (NO DOUBLE, NAME CHAR(10))");
  s.sql.push_back("INSERT INTO NUMS VALUES (1,'One       ')");
  s.dictionary +=
      "FORMAT NUMF\n"
      "FIELD NO LEN=4 PREC=1 KEY\n"
      "FIELD NAME LEN=10\n"
      "LINK NUML KIND=M DATA=D5:NUMS FORMAT=NUMF\n"
      "LINK NEARL KIND=M DATA=D5:C_ST FORMAT=CUST\n";
  OdbcFixture f(s);
  const KbasicRun r = f.run(
      "10 OPEN (1,OPT=\"LINK\")\"NUML\"\n"
      "20 READ RECORD (1,KEY=\"1 OR\",ERR=200)A$\n"
      "30 OPEN (2,OPT=\"LINK\")\"CUSTL\"\n"
      "40 READ RECORD (2,KEY=\"A'OR'1\",ERR=210)A$\n"
      "50 OPEN (3,OPT=\"LINK|DATA-FILE=D5:CUST;DROP TABLE X\",ERR=220)\"CUSTL\"\n"
      "60 OPEN (4,OPT=\"LINK\",ERR=230)\"NEARL\"\n"
      "70 READ RECORD (1,KEY=\"   1\")A$; PRINT \"ONE[\"+A$+\"]\"; END\n"
      "200 PRINT \"NUM \"+STR(ERR); GOTO 30\n"
      "210 PRINT \"QUOTE \"+STR(ERR); GOTO 50\n"
      "220 PRINT \"NAME \"+STR(ERR); GOTO 60\n"
      "230 PRINT \"NEAR \"+STR(ERR); GOTO 70\n"
      "RUN\n");
  EXPECT_TRUE(shows(r, "NUM 17")) << r.out << r.err;
  // Error 11, not 17: the key is a valid text of six characters that no record has, so it is
  // looked up and not found.
  EXPECT_TRUE(shows(r, "QUOTE 11")) << r.out;
  EXPECT_TRUE(shows(r, "NAME 17")) << r.out;
  // In a catalog search pattern the underscore stands for any one character, so C_ST would match
  // the existing CUST. Error 12 shows that the name is taken literally.
  EXPECT_TRUE(shows(r, "NEAR 12")) << r.out;
  // Channel 1 still serves a proper key after the refused one; the record is the four-character
  // number followed by the ten-character name.
  EXPECT_TRUE(shows(r, "ONE[   1One       ]")) << r.out;
  const Lines p = OdbcFixture::shown(r);
  for (const std::string& st : p) {
    EXPECT_EQ(st.find("1 OR"), std::string::npos) << st;
    EXPECT_EQ(st.find("DROP"), std::string::npos) << st;
  }
  // Each quote within the key is doubled, so A'OR'1 stays a single literal.
  EXPECT_NE(std::find(p.begin(), p.end(), "SELECT ID,NAME,AMT FROM CUST WHERE ID = 'A''OR''1'"), p.end())
      << ::testing::PrintToString(p);
}

TEST(OdbcFailureLog, LogSwitchAppendsTheStatementAndTheDiagnosticOfAFailureButNeverTheLogin) {
  OdbcSetup s;
  // The table lacks the column AMT that the link's SELECT asks for, so the open succeeds and the
  // read fails in the database.
  s.sql = {"CREATE TABLE CUST (ID CHAR(6), NAME CHAR(10))"};
  // The driver takes no login; the user and password only travel in the
  // connection string.
  s.devices = "DEV D5,1,0,3,0,0,0,SQ:bob/s3cret\n";
  OdbcFixture f(s);
  // The run gets this directory as its XDG_CONFIG_HOME, so the settings come from the file written
  // here. mkdir makes one level at a time, hence the parent first.
  const std::string cfg = f.dir() + "/cfg";
  const std::string maker = cfg + "/Kestrelmount Software";
  mkdir(cfg.c_str(), 0700);
  mkdir(maker.c_str(), 0700);
  std::ofstream(maker + "/KMX.INI") << "[Window Flags]\nODBCErrors=4\n";
  const KbasicRun r = f.run(std::string(kOpenCustl) + "READ RECORD (1,ERR=10)A$\nPRINT TCB(20)\n",
                            {"XDG_CONFIG_HOME=" + cfg});
  EXPECT_TRUE(shows(r, "!ERROR=150")) << r.out << r.err;
  const std::string log = read_file(f.dir() + "/odbcerr.log");
  // A read without a key on a fresh channel asks for the first record above a key of six blanks.
  EXPECT_NE(log.find("SELECT ID,NAME,AMT FROM CUST WHERE ID > '      ' ORDER BY ID"), std::string::npos) << log;
  EXPECT_NE(log.find("Program: "), std::string::npos) << log;
  EXPECT_NE(log.find("SQL State: "), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  EXPECT_FALSE(shows(r, "s3cret")) << r.out << r.err;
}

TEST(OdbcFailureFin, TheFileInformationRecordDescribesTheSorts) {
  OdbcFixture f(shown_setup());
  // The record is binary, so its length and the bytes at 1, 2, 3 and 45 are printed as numbers, in
  // that order.
  const KbasicRun r = f.run(std::string(kOpenCustl) + "X$=XFD(1,3); PRINT LEN(X$),ASC(X$(1,1)),ASC(X$(2,1)),ASC(X$(3,1)),ASC(X$(45,1))\n");
  EXPECT_TRUE(shows(r, " 92 6 131 1 6")) << r.out << r.err;
}

TEST(OdbcFailureRequests, RequestsATableCannotServeGiveTheirErrorAndChangeNothing) {
  OdbcFixture f(shown_setup());
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"READ RECORD (1,IND=0)A$", "!ERROR=17"},    // no record numbers on a table
      {"WRITE RECORD (1,IND=0)\"Z1\"", "!ERROR=17"},
      {"READ RECORD (1,SRT=\"7\")A$", "!ERROR=17"},  // no such sort
  };
  std::string input = kOpenCustl;
  // The "--" printed after each request divides the output into one section per request.
  for (const Case& c : cases) input += std::string(c.line) + "\nPRINT \"--\"\n";
  input += "READ RECORD (1)A$; PRINT \"[\"+A$(1,6)+\"]\"\n";
  const KbasicRun r = f.run(input);
  size_t at = 0;
  for (const Case& c : cases) {
    const size_t e = r.out.find(c.error, at);
    EXPECT_NE(e, std::string::npos) << c.line << "\n" << r.out;
    const size_t sep = r.out.find("--", at);
    // The error must stand in front of its own separator, so one from a later request cannot pass
    // for it. A missing error gives npos, which is never below the separator and fails here too.
    EXPECT_LT(e, sep) << c.line << "\n" << r.out;
    if (sep != std::string::npos) at = sep + 2;
  }
  // The refused requests have not moved the channel: the next plain read still gives the first
  // record.
  EXPECT_TRUE(shows(r, "[A1    ]")) << r.out;
  EXPECT_EQ(f.sqlite("SELECT COUNT(*) FROM CUST"), "2\n");
}
