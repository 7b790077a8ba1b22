/*
 * Writes the configuration files of an ODBC data source into a fresh directory, fills its
 * database, and loads the dictionary with a first kbasic run, all in the constructor. Later runs
 * get the same environment variables, and what the driver or its manager did is read back from
 * text files in that directory. The order of the setup counts: the tables are there before kbasic
 * starts, and the trace position moves past the setup's own statements last.
 */
#include "support/odbc_fixture.h"

#include <sys/stat.h>

#include <sstream>

#include "support/peer_installation.h"
#include "support/shell_text.h"
#include "tools/dict_build/dict_text.h"

using shell_text::command_output;
using shell_text::read_file;
using shell_text::write_file;

// Picks the path that ends in "/" plus the file name, so "/usr/lib/xlibfoo.so" does not match
// "libfoo.so". The size test comes first to keep the unsigned subtraction from wrapping on short
// lines.
std::string odbc_driver_library(const std::string& package, const std::string& file) {
  std::istringstream lines(command_output("dpkg -L " + package + " 2>/dev/null"));
  std::string line;
  while (std::getline(lines, line))
    if (line.size() > file.size() && line.compare(line.size() - file.size() - 1, file.size() + 1, "/" + file) == 0)
      return line;
  return "";
}

// The directory is made from fields of setup_, which works because setup_ is declared, and so
// initialised, before dir_.
OdbcFixture::OdbcFixture(OdbcSetup setup)
    : setup_(std::move(setup)), dir_(make_peer_installation(setup_.map_line, setup_.prm, setup_.devices)) {
  const std::string trace = setup_.manager_trace ? "[ODBC]\nTrace=Yes\nTraceFile=" + dir_ + "/dm.log\n" : "";
  write_file(dir_ + "/odbcinst.ini", trace + "[SQLite3]\nDriver=" + odbc_driver_library("libsqliteodbc", "libsqlite3odbc.so") +
                                         "\n[PostgreSQL]\nDriver=" +
                                         odbc_driver_library("odbc-postgresql", "psqlodbcw.so") + "\n");
  // Both branches name the data source kmtest, so the same SERVER.MAP line serves either database.
  if (setup_.postgres_port != 0) {
    write_file(dir_ + "/odbc.ini", "[kmtest]\nDriver=PostgreSQL\nServername=127.0.0.1\nPort=" +
                                       std::to_string(setup_.postgres_port) +
                                       "\nDatabase=postgres\nUsername=postgres\n" + setup_.dsn_options);
    for (const std::string& s : setup_.sql) psql(s);
  } else {
    write_file(dir_ + "/odbc.ini", "[kmtest]\nDriver=SQLite3\nDatabase=" + dir_ + "/t.db\nTracefile=" + dir_ +
                                       "/trace.log\n" + setup_.dsn_options);
    for (const std::string& s : setup_.sql) sqlite(s);
  }
  if (setup_.debug_sql) {
    // mkdir creates no parents, so the two levels are made one after the other.
    mkdir((dir_ + "/cfg").c_str(), 0700);
    mkdir((dir_ + "/cfg/Kestrelmount Software").c_str(), 0700);
    write_file(dir_ + "/cfg/Kestrelmount Software/KMX.INI", "[Window Flags]\nODBCErrors=2\n");
  }
  const KbasicRun r = run(dictbuild::basic_script(dictbuild::build_records(setup_.dictionary)));
  (void)r;
  // Called for its side effect: it moves trace_seen_ to the end of the trace, so a test's first
  // call does not return the statements of the dictionary run.
  prepared();
}

// Counts matches that do not overlap: "aa" stands twice in "aaaa". The text must not be empty,
// since the search advances by its length.
size_t OdbcFixture::manager_trace_count(const std::string& text) const {
  const std::string trace = read_file(dir_ + "/dm.log");
  size_t n = 0;
  for (size_t at = trace.find(text); at != std::string::npos; at = trace.find(text, at + text.size())) ++n;
  return n;
}

std::vector<std::string> OdbcFixture::environment() const {
  std::vector<std::string> env = {"ODBCSYSINI=" + dir_, "ODBCINI=" + dir_ + "/odbc.ini"};
  if (setup_.debug_sql) env.push_back("XDG_CONFIG_HOME=" + dir_ + "/cfg");
  return env;
}

std::vector<std::string> OdbcFixture::shown(const KbasicRun& r) {
  std::vector<std::string> out;
  std::istringstream lines(r.err);
  std::string line;
  const std::string mark = "Debug SQL: ";
  while (std::getline(lines, line))
    if (line.rfind(mark, 0) == 0) out.push_back(line.substr(mark.size()));
  return out;
}

KbasicRun OdbcFixture::run(const std::string& input, const std::vector<std::string>& env, int timeout_seconds) const {
  std::vector<std::string> all = environment();
  all.insert(all.end(), env.begin(), env.end());
  return run_kbasic(input, {}, all, dir_, timeout_seconds);
}

// A statement runs from the marker to the end of its line, or to the end of the trace when no
// newline follows; further lines of a longer statement are not returned.
std::vector<std::string> OdbcFixture::prepared() {
  const std::string trace = read_file(dir_ + "/trace.log");
  std::vector<std::string> out;
  const std::string mark = "-- sqlite3_prepare_v2: ";
  size_t at = trace_seen_;
  while ((at = trace.find(mark, at)) != std::string::npos) {
    at += mark.size();
    const size_t end = trace.find('\n', at);
    out.push_back(trace.substr(at, end == std::string::npos ? std::string::npos : end - at));
  }
  trace_seen_ = trace.size();
  return out;
}

std::string OdbcFixture::sqlite(const std::string& query) const {
  return command_output("sqlite3 " + shell_text::quoted(dir_ + "/t.db") + " " + shell_text::quoted(query) + " 2>&1");
}

std::string OdbcFixture::sqlite_script(const std::string& script) const {
  const std::string file = dir_ + "/script.sql";
  write_file(file, script);
  return command_output("sqlite3 " + shell_text::quoted(dir_ + "/t.db") + " < " + shell_text::quoted(file) + " 2>&1");
}

// The options leave bare rows with "|" between columns, such as 1|abc; error messages come back in
// the same string.
std::string OdbcFixture::psql(const std::string& statement) const {
  return command_output("psql -h 127.0.0.1 -p " + std::to_string(setup_.postgres_port) +
                        " -U postgres -d postgres -A -t -F '|' -q -c " + shell_text::quoted(statement) + " 2>&1");
}
