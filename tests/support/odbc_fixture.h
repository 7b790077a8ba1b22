// An installation whose disk D5 is an ODBC data source: a SQLite database
// "t.db" in the installation directory behind the data source "kmtest"
// (odbcinst.ini and odbc.ini written there, ODBCSYSINI and ODBCINI pointing
// at them), SERVER.MAP naming it as SQ, the DEV line for D5 and a data
// dictionary whose link CUSTL names the table as "D5:CUST". The driver's
// trace file "trace.log" lists every statement it prepared.
#pragma once
#include <string>
#include <vector>

#include "support/run_kbasic.h"

struct OdbcSetup {
  // Statements run on t.db before kbasic starts (through the sqlite3 tool).
  std::vector<std::string> sql = {"CREATE TABLE CUST (ID CHAR(6), NAME CHAR(10), AMT DOUBLE)",
                                  "INSERT INTO CUST VALUES ('A1    ','Alpha     ',1.5)",
                                  "INSERT INTO CUST VALUES ('A2    ','Beta      ',20)"};
  std::string dictionary =
      "FORMAT CUST\n"
      "FIELD ID LEN=6 KEY\n"
      "FIELD NAME LEN=10\n"
      "FIELD AMT LEN=8 PREC=3\n"
      "LINK CUSTL KIND=M DATA=D5:CUST FORMAT=CUST\n";
  std::string map_line = "SQ:kmtest";
  std::string devices = "DEV D5,1,0,3,0,0,0,SQ\n";
  std::string prm = "PRM WAITLOCK=9\n";
  // Non-zero: the data source is the PostgreSQL cluster listening there
  // (the statements of `sql` then run through psql).
  int postgres_port = 0;
  // More lines of the data source's entry in odbc.ini.
  std::string dsn_options;
  // The driver manager traces every call into "dm.log".
  bool manager_trace = false;
  // The "Debug SQL" switch on: each statement is shown, values written in,
  // on kbasic's error output (see shown()).
  bool debug_sql = false;
};

// The default setup with the "Debug SQL" switch on.
inline OdbcSetup shown_setup() {
  OdbcSetup s;
  s.debug_sql = true;
  return s;
}

class OdbcFixture {
 public:
  explicit OdbcFixture(OdbcSetup setup = {});
  const std::string& dir() const { return dir_; }
  // kbasic in the directory with the data source's environment (and any
  // further "NAME=value" entries).
  KbasicRun run(const std::string& input, const std::vector<std::string>& env = {}, int timeout_seconds = 60) const;
  // The statements the driver prepared since the last call, in order.
  std::vector<std::string> prepared();
  // The statements a run showed in its "Debug SQL" boxes, in order.
  static std::vector<std::string> shown(const KbasicRun& r);
  // The output of the sqlite3 tool for a query on t.db.
  std::string sqlite(const std::string& query) const;
  // The output of the sqlite3 tool reading a script on t.db.
  std::string sqlite_script(const std::string& script) const;
  // The output of psql for a statement on the PostgreSQL data source.
  std::string psql(const std::string& statement) const;
  std::vector<std::string> environment() const;
  // How often a text stands in the driver manager's trace (manager_trace).
  size_t manager_trace_count(const std::string& text) const;

 private:
  OdbcSetup setup_;
  std::string dir_;
  size_t trace_seen_ = 0;
};

// The shared object of an ODBC driver of a package ("" when missing).
std::string odbc_driver_library(const std::string& package, const std::string& file);
