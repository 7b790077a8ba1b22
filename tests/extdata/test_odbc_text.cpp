// ODBC text tables on SQLite as a user meets them: OPEN with LINK and TEXT
// opens the link's text file "D5:CUST.TXT", the text table CUST_TXT of the
// data source; its records are the text's lines, one string-array element
// each. The statements the driver prepared are read back from its trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/odbc_fixture.h"
#include "support/run_kbasic.h"

namespace {

using Lines = std::vector<std::string>;

OdbcSetup text_setup(bool with_table) {
  OdbcSetup s;
  s.debug_sql = true;
  s.dictionary =
      "FORMAT CUST\n"
      "FIELD ID LEN=6 KEY\n"
      "FIELD NAME LEN=10\n"
      "FIELD AMT LEN=8 PREC=3\n"
      "LINK CUSTL KIND=M DATA=D5:CUST FORMAT=CUST TEXTFILE=D5:CUST.TXT\n"
      "LINK BAREL KIND=M DATA=D5:CUST FORMAT=CUST\n";
  if (with_table) {
    s.sql.push_back(
        "CREATE TABLE CUST_TXT (KEY_FIELD CHAR(6), CREATE_DATE TIMESTAMP, CHANGE_DATE TIMESTAMP, TEXT_WIDTH DOUBLE, "
        "TEXT_FIELD TEXT)");
    s.sql.push_back("INSERT INTO CUST_TXT VALUES ('B1    ','2024-01-02 03:04:05','2024-01-02 03:04:05',5,'first'||"
                    "char(10)||'second')");
  }
  return s;
}

const char kOpenTextCustl[] = "OPEN (2,OPT=\"LINK|TEXT\")\"CUSTL\"\n";
const char kSelectText[] = "SELECT KEY_FIELD,CREATE_DATE,CHANGE_DATE,TEXT_WIDTH,TEXT_FIELD FROM CUST_TXT";

}  // namespace

TEST(OdbcSqliteText, ReadsGiveTheLinesAndWritesInsertAndUpdateTheText) {
  OdbcFixture f(text_setup(true));
  const KbasicRun r = f.run(std::string(kOpenTextCustl) +
                            "DIM B$[1]; READ (2,KEY=\"B1\")B$[ALL]; PRINT \"R[\"+B$[0]+\"|\"+B$[1]+\"]\"\n"
                            "DIM A$[2]; A$[0]=\"one\"; A$[1]=\"O'Neil's\"; A$[2]=\"three\"\n"
                            "WRITE (2,KEY=\"A1\")A$[ALL]\n"
                            "READ (2,KEY=\"A1\")X$,Y$,Z$; PRINT \"N[\"+X$+\"|\"+Y$+\"|\"+Z$+\"]\"\n"
                            "EXTRACT (2,KEY=\"A1\")X$; WRITE (2)\"changed\"\n"
                            "PRINT \"K[\"+HTA(KEY(2))+\"]\"\n"
                            "READ (2,KEY=\"A2\",ERR=10)X$\n"
                            "REMOVE (2,KEY=\"B1\")\n");
  EXPECT_TRUE(shows(r, "R[first|second]")) << r.out << r.err;
  EXPECT_TRUE(shows(r, "N[one|O'Neil's|three]")) << r.out;
  // KEY( answers the next key behind FF; A2 is between A1 and B1.
  EXPECT_TRUE(shows(r, "K[FF423120202020]")) << r.out;
  EXPECT_TRUE(shows(r, "!ERROR=11")) << r.out;
  EXPECT_EQ(r.out.find("!ERROR=", r.out.find("!ERROR=11") + 1), std::string::npos) << r.out;
  const Lines p = OdbcFixture::shown(r);
  EXPECT_EQ(p.front(), std::string(kSelectText) + " WHERE KEY_FIELD = 'B1    '") << ::testing::PrintToString(p);
  // The text goes as one value, its lines ended by line feeds (the
  // statement is shown up to the first); the width keeps its blanks.
  const auto insert = std::find_if(p.begin(), p.end(), [](const std::string& s) { return s.rfind("INSERT", 0) == 0; });
  ASSERT_NE(insert, p.end()) << ::testing::PrintToString(p);
  EXPECT_EQ(insert->rfind("INSERT INTO CUST_TXT VALUES ('A1    ','", 0), 0u) << *insert;
  EXPECT_NE(insert->find("',  8,'one"), std::string::npos) << *insert;
  // The update keeps the key and the creation date (the write of A1
  // first tried one, which changed no row, then inserted).
  EXPECT_LT(std::find_if(p.begin(), p.end(), [](const std::string& s) { return s.rfind("UPDATE", 0) == 0; }), insert);
  const auto update = std::find_if(p.rbegin(), p.rend(), [](const std::string& s) { return s.rfind("UPDATE", 0) == 0; });
  ASSERT_NE(update, p.rend());
  EXPECT_EQ(update->rfind("UPDATE CUST_TXT SET CHANGE_DATE='", 0), 0u) << *update;
  EXPECT_NE(update->find("',TEXT_WIDTH=  7,TEXT_FIELD='changed' WHERE KEY_FIELD='A1    '"), std::string::npos) << *update;
  EXPECT_EQ(f.sqlite("SELECT KEY_FIELD,TEXT_WIDTH,TEXT_FIELD FROM CUST_TXT ORDER BY KEY_FIELD"), "A1    |7.0|changed\n");
}

TEST(OdbcSqliteText, AnArrayLongerThanTheTextTakesEveryLineAndKeepsItsOtherElements) {
  OdbcFixture f(text_setup(true));
  const KbasicRun r = f.run(std::string(kOpenTextCustl) +
                            "DIM B$[3]; B$[2]=\"old\"; READ (2,KEY=\"B1\")B$[ALL]\n"
                            "PRINT \"R[\"+B$[0]+\"|\"+B$[1]+\"|\"+B$[2]+\"|\"+B$[3]+\"]\"\n");
  EXPECT_TRUE(shows(r, "R[first|second|old|]")) << r.out << r.err;
  EXPECT_FALSE(shows(r, "!ERROR=")) << r.out;
}

TEST(OdbcSqliteText, CreateMakesTheTextTableAndATextNeedingASecondBatchIsRefusedBeforeWriting) {
  OdbcFixture f(text_setup(false));
  const KbasicRun r = f.run(
      "OPEN (2,OPT=\"LINK|TEXT\",ERR=10)\"CUSTL\"\n"
      "OPEN (3,OPT=\"LINK|TEXT\",ERR=10)\"BAREL\"\n"
      "OPEN (2,OPT=\"LINK|TEXT|CREATE\")\"CUSTL\"\n"
      "WRITE (2,KEY=\"C1\")\"kept\"\n"
      "DIM A$[1]; A$[0]=DIM(32000,\"X\"); A$[1]=DIM(32000,\"Y\")\n"
      "WRITE (2,KEY=\"C1\",ERR=10)A$[ALL]\n"
      "WRITE (2,ERR=10)\"no key\"\n"
      "PRINT \"DONE\"\n");
  EXPECT_TRUE(shows(r, "DONE")) << r.out << r.err;
  // No text table yet, and a link without a text file: 12 both.
  const size_t first = r.out.find("!ERROR=12");
  ASSERT_NE(first, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("!ERROR=12", first + 1), std::string::npos) << r.out;
  EXPECT_TRUE(shows(r, "!ERROR=150")) << r.out;
  EXPECT_TRUE(shows(r, "!ERROR=11")) << r.out;
  const Lines p = OdbcFixture::shown(r);
  ASSERT_GE(p.size(), 2u);
  EXPECT_TRUE(p[0].rfind("CREATE TABLE CUST_TXT (KEY_FIELD CHAR(6), CREATE_DATE ", 0) == 0) << p[0];
  EXPECT_EQ(p[1], "CREATE UNIQUE INDEX U_CUST_TXT ON CUST_TXT ( KEY_FIELD )");
  // The refused text asked nothing at all: the last statements are C1's.
  EXPECT_TRUE(p.back().rfind("INSERT INTO CUST_TXT VALUES ('C1    '", 0) == 0) << ::testing::PrintToString(p);
  EXPECT_EQ(f.sqlite("SELECT KEY_FIELD,TEXT_FIELD FROM CUST_TXT"), "C1    |kept\n");
}

TEST(OdbcSqliteText, ARenameIsRefusedAndLeavesTheTableAndItsCompanion) {
  OdbcFixture f(text_setup(true));
  const KbasicRun r = f.run("RENAME \"CUSTL\",\"CUST2\",OPT=\"LINK\"\n");
  EXPECT_TRUE(shows(r, "!ERROR=150")) << r.out << r.err;
  for (const std::string& s : OdbcFixture::shown(r)) EXPECT_EQ(s.find("ALTER"), std::string::npos) << s;
  EXPECT_EQ(f.sqlite("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"), "CUST\nCUST_TXT\n");
}

TEST(OdbcSqliteText, AnArrayShorterThanTheTextGrowsByOneElementPerLineUpToElement65000) {
  OdbcSetup s = text_setup(true);
  s.sql.push_back("INSERT INTO CUST_TXT VALUES ('C1    ','2024-01-02 03:04:05','2024-01-02 03:04:05',5,'one'||"
                  "char(10)||'two'||char(10)||'three')");
  OdbcFixture f(s);
  const KbasicRun r = f.run(std::string(kOpenTextCustl) +
                            "DIM D$[1]; READ (2,KEY=\"C1\")D$[ALL]; PRINT \"G[\"+D$[0]+\"|\"+D$[1]+\"|\"+D$[2]+\"]\"\n"
                            "DIM H$[64998:64999]; READ (2,KEY=\"C1\")H$[ALL]; PRINT \"H[\"+H$[65000]+\"]\"\n"
                            "PRINT \"E1\"; DIM E$[1,0]; READ (2,KEY=\"C1\")E$[ALL]\n"
                            "PRINT \"E2\"; DIM F$[64999:65000]; READ (2,KEY=\"C1\")F$[ALL]\n"
                            "PRINT \"END\"\n");
  EXPECT_TRUE(shows(r, "G[one|two|three]")) << r.out << r.err;
  EXPECT_TRUE(shows(r, "H[three]")) << r.out;
  // Two dimensions cannot grow, nor past element 65000: the read fails
  // rather than drop the lines left over.
  const size_t e1 = r.out.find("E1"), e2 = r.out.find("E2"), end = r.out.find("END");
  ASSERT_NE(e1, std::string::npos) << r.out;
  ASSERT_NE(e2, std::string::npos) << r.out;
  ASSERT_NE(end, std::string::npos) << r.out;
  EXPECT_NE(r.out.substr(e1, e2 - e1).find("!ERROR=13"), std::string::npos) << r.out;
  EXPECT_NE(r.out.substr(e2, end - e2).find("!ERROR=13"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("!ERROR="), r.out.find("!ERROR=13")) << r.out;
}
