// Where an ODBC channel stands after each request, as a user meets it on
// SQLite: KEY( of a held record, the read after a REMOVE and after a
// WRITE (one-part and two-part keys), a REMOVE by a short key, keys with
// control bytes, VARCHAR columns of tables made by other programs, and a
// table another program made with an unquoted name on PostgreSQL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/odbc_fixture.h"
#include "support/pg_cluster.h"
#include "support/run_kbasic.h"

namespace {

OdbcSetup keys_setup() {
  OdbcSetup s;
  s.sql = {"CREATE TABLE CUST (ID CHAR(6), NAME CHAR(10), AMT DOUBLE)"};
  for (const char* k : {"AAA", "CCC", "EEE"})
    s.sql.push_back(std::string("INSERT INTO CUST VALUES ('") + k + "   ','" + k + "       ',1)");
  return s;
}

}  // namespace

TEST(OdbcPositions, TheChannelGoesOnFromTheKeyHeldWrittenOrRemovedAsANativeFileDoes) {
  OdbcFixture f(keys_setup());
  const KbasicRun r = f.run(
      "10 OPEN (1,OPT=\"LINK\")\"CUSTL\"\n"
      // KEY( of a held record: its own key.
      "20 EXTRACT RECORD (1,KEY=\"CCC   \")A$; PRINT \"1[\"+KEY(1)+\"]\"\n"
      // After REMOVE, on after the key removed: nothing follows EEE.
      "30 READ RECORD (1,KEY=\"AAA   \")A$; REMOVE (1,KEY=\"EEE   \")\n"
      "40 READ RECORD (1,END=50)A$; PRINT \"2[\"+A$(1,6)+\"]\"; GOTO 60\n"
      "50 PRINT \"2[EOF]\"\n"
      // After WRITE, on from the key written: READ, PREAD and KEY(.
      "60 READ RECORD (1,KEY=\"AAA   \")A$; WRITE RECORD (1)\"BBB   \"\n"
      "70 READ RECORD (1)A$; PRINT \"3[\"+A$(1,6)+\"]\"\n"
      "80 READ RECORD (1,KEY=\"CCC   \")A$; WRITE RECORD (1)\"BBC   \"\n"
      "90 PREAD RECORD (1)A$; PRINT \"4[\"+A$(1,6)+\"]\"\n"
      "100 READ RECORD (1,KEY=\"AAA   \")A$; WRITE RECORD (1)\"BBD   \"; PRINT \"5[\"+KEY(1)+\"]\"\n"
      // A short key names no row, for REMOVE as for READ.
      "110 READ RECORD (1,KEY=\"CCC\",ERR=120)A$\n"
      "120 PRINT \"6:\"+STR(ERR)\n"
      "130 REMOVE (1,KEY=\"CCC\",ERR=140)\n"
      "140 PRINT \"7:\"+STR(ERR)\n"
      "RUN\n");
  EXPECT_TRUE(shows(r, "1[CCC   ]\n2[EOF]\n3[CCC   ]\n4[BBB   ]\n5[CCC   ]")) << r.out << r.err;
  EXPECT_TRUE(shows(r, "6:11\n7:11")) << r.out;
  EXPECT_EQ(f.sqlite("SELECT ID FROM CUST ORDER BY ID"), "AAA   \nBBB   \nBBC   \nBBD   \nCCC   \n");
}

TEST(OdbcPositions, OnATwoPartKeyAWriteNeitherMixesRowsNorSkipsOne) {
  OdbcSetup s;
  s.sql = {"CREATE TABLE ORD (ONO CHAR(4), LN CHAR(2), CITY CHAR(8))"};
  for (const char* k : {"'0001','01'", "'0001','02'", "'0002','01'", "'0002','02'", "'0003','01'"})
    s.sql.push_back(std::string("INSERT INTO ORD VALUES (") + k + ",'x       ')");
  s.dictionary =
      "FORMAT ORD\n"
      "FIELD ONO LEN=4 KEY\n"
      "FIELD LN LEN=2 KEY\n"
      "FIELD CITY LEN=8\n"
      "LINK ORDL KIND=M DATA=D5:ORD FORMAT=ORD\n";
  OdbcFixture f(s);
  // Each WRITE lies between the row read before it and the next one; the
  // walk after it goes on from the key written, every row once.
  const KbasicRun r = f.run(
      "10 OPEN (1,OPT=\"LINK\")\"ORDL\"\n"
      "20 READ RECORD (1)A$; PRINT A$(1,6)\n"
      "30 WRITE RECORD (1)\"000203y\"\n"
      "40 READ RECORD (1)A$; PRINT A$(1,6)\n"
      "50 WRITE RECORD (1)\"000103y\"\n"
      "60 READ RECORD (1,END=90)A$; PRINT A$(1,6); GOTO 60\n"
      "90 PRINT \"END\"\n"
      "RUN\n");
  EXPECT_TRUE(shows(r, "000101\n000301\n000201\n000202\n000203\n000301\nEND")) << r.out << r.err;
}

TEST(OdbcPositions, AKeyWithControlBytesIsFoundByThatKeyOrItsWriteFails) {
  OdbcFixture f(keys_setup());
  const KbasicRun r = f.run(
      "10 OPEN (1,OPT=\"LINK\")\"CUSTL\"\n"
      "20 FOR B=0 TO 31\n"
      "30 K$=\"K\"+CHR(B)+\"    \"\n"
      "40 WRITE RECORD (1,ERR=80)K$+\"ctl\"\n"
      "50 READ RECORD (1,KEY=K$,ERR=70)A$\n"
      "60 IF A$(1,6)=K$ THEN GOTO 90\n"
      "70 PRINT \"LOST\",B; GOTO 90\n"
      "80 PRINT \"REFUSED\",B,ERR\n"
      "90 NEXT B\n"
      "100 PRINT \"DONE\"\n"
      "RUN\n");
  EXPECT_TRUE(shows(r, "DONE")) << r.out << r.err;
  EXPECT_FALSE(shows(r, "LOST")) << r.out;
  // Only the NUL byte, which a driver may take for the text's end, is
  // refused (error 17); every other control byte is kept as it is.
  EXPECT_TRUE(shows(r, "REFUSED 0 17\nDONE")) << r.out;
  EXPECT_EQ(f.sqlite("SELECT COUNT(*) FROM CUST WHERE ID LIKE 'K%'"), "31\n");
  // A blank key is another row's, never that of a key with a control byte.
  EXPECT_EQ(f.sqlite("SELECT COUNT(*) FROM CUST WHERE ID = 'K     '"), "0\n");
}

namespace {

// A table another program made: VARCHAR columns holding values without
// trailing blanks, its name unquoted (lower case on PostgreSQL).
OdbcSetup varchar_setup(int postgres_port) {
  OdbcSetup s;
  s.postgres_port = postgres_port;
  s.sql.clear();
  if (postgres_port != 0) s.sql.push_back("DROP TABLE IF EXISTS items");
  s.sql.push_back("CREATE TABLE items (itemno varchar(8), descr varchar(20), qty integer)");
  s.sql.push_back("INSERT INTO items VALUES ('NUT-M06','Nut',5)");
  s.sql.push_back("INSERT INTO items VALUES ('NUT-M08','Big nut',2)");
  s.dictionary =
      "FORMAT ITEMS\n"
      "FIELD ITEMNO LEN=8 KEY\n"
      "FIELD DESCR LEN=20\n"
      "FIELD QTY LEN=4 PREC=1\n"
      "LINK ITEMSL KIND=M DATA=D5:ITEMS FORMAT=ITEMS\n";
  return s;
}

void check_varchar(OdbcFixture& f, bool postgres) {
  const KbasicRun r = f.run(
      "10 OPEN (1,OPT=\"LINK\")\"ITEMSL\"\n"
      "20 READ RECORD (1,KEY=\"NUT-M06 \")A$; PRINT \"1[\"+A$+\"]\"\n"
      "30 EXTRACT RECORD (1,KEY=\"NUT-M06 \")A$; WRITE RECORD (1)A$\n"
      "40 WRITE RECORD (1)\"NUT-M10 Small nut              7\"\n"
      "50 READ RECORD (1,KEY=\"NUT-M08 \")A$; READ RECORD (1)A$; PRINT \"2[\"+A$+\"]\"\n"
      // A key shorter than the field is its text, as a value is: READ,
      // EXTRACT (the row held under the key padded, so that the WRITE
      // changes it) and REMOVE find the row by it.
      "60 READ RECORD (1,KEY=\"NUT-M06\")A$; PRINT \"3[\"+A$+\"]\"\n"
      "70 EXTRACT RECORD (1,KEY=\"NUT-M08\")A$; PRINT \"4[\"+KEY(1)+\"]\"\n"
      "80 WRITE RECORD (1)A$(1,8)+\"Bigger nut             3\"\n"
      "90 REMOVE (1,KEY=\"NUT-M10\")\n"
      // Only that text: never a longer value it begins.
      "100 READ RECORD (1,KEY=\"NUT-M1\",ERR=110)A$; PRINT \"FOUND \"+A$\n"
      "110 PRINT \"5:\"+STR(ERR)\n"
      "120 EXTRACT RECORD (1,KEY=\"NUT\",ERR=130)A$; PRINT \"FOUND \"+A$\n"
      "130 PRINT \"6:\"+STR(ERR)\n"
      "140 REMOVE (1,KEY=\"NUT-M0\",ERR=150)\n"
      "150 PRINT \"7:\"+STR(ERR)\n"
      // The read after a missing key goes on from it (from the EXTRACT's).
      "160 READ RECORD (1)A$; PRINT \"8[\"+A$(1,8)+\"]\"\n"
      "RUN\n");
  EXPECT_TRUE(shows(r, "1[NUT-M06 Nut                    5]")) << r.out << r.err;
  EXPECT_TRUE(shows(r, "2[NUT-M10 Small nut              7]")) << r.out << r.err;
  EXPECT_TRUE(shows(r, "3[NUT-M06 Nut                    5]\n4[NUT-M08 ]\n5:11\n6:11\n7:11\n8[NUT-M06 ]"))
      << r.out << r.err;
  EXPECT_FALSE(shows(r, "FOUND")) << r.out;
  // What every other user of the table sees: no padding.
  const std::string q = "SELECT itemno || '/' || descr || '/' || qty FROM items ORDER BY itemno";
  EXPECT_EQ(postgres ? f.psql(q) : f.sqlite(q), "NUT-M06/Nut/5\nNUT-M08/Bigger nut/3\n");
}

}  // namespace

TEST(OdbcPositions, VarcharColumnsTakeValuesAndKeysWithoutTheFieldsBlanksOnSqlite) {
  OdbcFixture f(varchar_setup(0));
  check_varchar(f, false);
}

TEST(OdbcPositions, VarcharColumnsAndAnUnquotedTableNameOnPostgres) {
  PgCluster* pg = PgCluster::shared();
  if (pg == nullptr) GTEST_SKIP() << kPgMissing;
  OdbcFixture f(varchar_setup(pg->port()));
  check_varchar(f, true);
}
