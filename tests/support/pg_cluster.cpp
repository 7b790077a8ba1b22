/*
 * Creates and starts a PostgreSQL server once per process through its command-line tools, and
 * hands the same object to later callers. Statements are checked by reading the server's log from
 * the position of the previous read.
 */
#include "support/pg_cluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "support/run_kbasic.h"
#include "support/shell_text.h"

namespace {

using shell_text::command_output;


// A command as the cluster's owner: as root through setpriv.
std::string as_owner(const std::string& command) {
  // PostgreSQL refuses to run as root, hence the change of user; quoting keeps the whole command
  // one argument of sh -c.
  if (geteuid() != 0) return command;
  return "setpriv --reuid=postgres --regid=postgres --init-groups sh -c " + shell_text::quoted(command);
}

// Binds to port 0 and reads back what the system chose. The socket is closed again because the
// server has to bind the port itself; 0 means failure.
int free_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

// Destroyed at normal process exit, which stops the server.
std::unique_ptr<PgCluster> s_cluster;
bool s_tried = false;

}  // namespace

PgCluster* PgCluster::shared() {
  if (!s_tried) {
    // Set before the attempt, so a failed start is not repeated and later calls return null at
    // once.
    s_tried = true;
    s_cluster.reset(new PgCluster());
    if (!s_cluster->start()) s_cluster.reset();
  }
  return s_cluster.get();
}

bool PgCluster::start() {
  std::string bindir = command_output("pg_config --bindir 2>/dev/null");
  while (!bindir.empty() && (bindir.back() == '\n' || bindir.back() == ' ')) bindir.pop_back();
  if (bindir.empty() || access((bindir + "/initdb").c_str(), X_OK) != 0 || access((bindir + "/pg_ctl").c_str(), X_OK) != 0)
    return false;
  bindir_ = bindir;
  dir_ = make_temp_dir();
  // A directory made as root would not be writable for the user postgres, under whom initdb runs.
  if (geteuid() == 0 && std::system(("chown postgres:postgres " + shell_text::quoted(dir_)).c_str()) != 0) return false;
  chmod(dir_.c_str(), 0700);
  int rc = 0;
  command_output(as_owner(bindir_ + "/initdb -D " + dir_ + "/data -A trust -U postgres --no-sync -E UTF8 --locale=C") +
                     " >/dev/null 2>&1",
                 &rc);
  if (rc != 0) return false;
  port_ = free_port();
  const std::string options = "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) +
                              " -c unix_socket_directories=" + dir_ + " -c fsync=off -c log_statement=all";
  // The -w option waits for the server to be ready, up to 30 seconds, so psql can connect
  // afterwards.
  command_output(as_owner(bindir_ + "/pg_ctl -D " + dir_ + "/data -w -t 30 -l " + dir_ + "/log -o \"" + options +
                          "\" start") +
                     " >/dev/null 2>&1",
                 &rc);
  if (rc != 0) return false;
  running_ = true;
  // Skips what the log holds from the start-up, so the first caller gets its own statements.
  statements();
  return true;
}

PgCluster::~PgCluster() {
  if (running_) command_output(as_owner(bindir_ + "/pg_ctl -D " + dir_ + "/data -m fast -w stop") + " >/dev/null 2>&1");
}

std::string PgCluster::psql(const std::string& statement) const {
  return command_output(bindir_ + "/psql -h 127.0.0.1 -p " + std::to_string(port_) +
                        " -U postgres -d postgres -A -t -F '|' -q -c " + shell_text::quoted(statement) + " 2>&1");
}

// Reads two forms of log line. "LOG:  statement: BEGIN" gives BEGIN after the 17 characters of the
// prefix; "LOG:  execute S_1: SELECT 1" gives SELECT 1, since the name up to the colon is dropped.
// Continuation lines of a statement match neither form and are skipped.
std::vector<std::string> PgCluster::statements() {
  const std::string log = shell_text::read_file(dir_ + "/log");
  std::vector<std::string> out;
  std::istringstream lines(log.substr(log_seen_ < log.size() ? log_seen_ : log.size()));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t statement = line.find("LOG:  statement: ");
    if (statement != std::string::npos) {
      out.push_back(line.substr(statement + 17));
      continue;
    }
    const size_t execute = line.find("LOG:  execute ");
    // Stays npos when there was no execute prefix, so one test below covers both misses.
    const size_t colon = execute == std::string::npos ? execute : line.find(": ", execute + 14);
    if (colon != std::string::npos) out.push_back(line.substr(colon + 2));
  }
  log_seen_ = log.size();
  return out;
}
