// A private PostgreSQL cluster for the tests of one process: made with
// initdb in a temporary directory on first use, listening on 127.0.0.1 at a
// port of its own, every statement logged, stopped when the process ends.
// Run as root, each of its commands runs as the user postgres.
#pragma once
#include <string>
#include <vector>

class PgCluster {
 public:
  // The process's cluster, started on the first call; null when the
  // PostgreSQL server binaries are missing or it would not start.
  static PgCluster* shared();
  ~PgCluster();
  int port() const { return port_; }
  // The output of psql for one statement (tab-separated rows, no header).
  std::string psql(const std::string& statement) const;
  // The statements the server ran since the last call, in order.
  std::vector<std::string> statements();

 private:
  PgCluster() = default;
  bool start();
  std::string dir_, bindir_;
  int port_ = 0;
  size_t log_seen_ = 0;
  bool running_ = false;
};

// The skip message of the tests that need the cluster.
inline constexpr char kPgMissing[] = "PostgreSQL server not available: FOR UPDATE tests skipped";
