#include "support/odbc_fixture.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/peer_installation.h"
#include "tools/dict_build/dict_text.h"

namespace {

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string command_output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string shell_quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

}  // namespace

std::string sqlite_odbc_driver() {
  const std::string listing = command_output("dpkg -L libsqliteodbc 2>/dev/null");
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line))
    if (line.size() > 19 && line.compare(line.size() - 19, 19, "/libsqlite3odbc.so") == 0) return line;
  std::istringstream again(listing);
  while (std::getline(again, line))
    if (line.find("libsqlite3odbc") != std::string::npos && line.find(".so") != std::string::npos) return line;
  return "";
}

OdbcFixture::OdbcFixture(OdbcSetup setup)
    : setup_(std::move(setup)), dir_(make_peer_installation(setup_.map_line, setup_.prm, setup_.devices)) {
  write_file(dir_ + "/odbcinst.ini", "[SQLite3]\nDriver=" + sqlite_odbc_driver() + "\n");
  write_file(dir_ + "/odbc.ini", "[kmtest]\nDriver=SQLite3\nDatabase=" + dir_ + "/t.db\nTracefile=" + dir_ +
                                     "/trace.log\n");
  for (const std::string& s : setup_.sql) sqlite(s);
  const KbasicRun r = run(dictbuild::basic_script(dictbuild::build_records(setup_.dictionary)));
  (void)r;
  prepared();
}

std::vector<std::string> OdbcFixture::environment() const {
  return {"ODBCSYSINI=" + dir_, "ODBCINI=" + dir_ + "/odbc.ini"};
}

KbasicRun OdbcFixture::run(const std::string& input, const std::vector<std::string>& env, int timeout_seconds) const {
  std::vector<std::string> all = environment();
  all.insert(all.end(), env.begin(), env.end());
  return run_kbasic(input, {}, all, dir_, timeout_seconds);
}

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
  return command_output("sqlite3 " + shell_quoted(dir_ + "/t.db") + " " + shell_quoted(query) + " 2>&1");
}
