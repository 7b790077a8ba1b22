// ODBC disks as programs use them: kbasic reads a 20-column SQLite table
// through the data source "kmbench" (disk D5, the SQLite ODBC driver):
// 100,000 sequential READs, 10,000 READ KEY= in a scattered order and
// 10,000 WRITEs of existing rows. Each figure is the CPU time (user and
// system) of a whole run of kbasic less that of a program that only opens
// the channel; the driver's own work is counted, the machine's other load
// is not. The data source runs SQLite with synchronous off (SyncPragma),
// as the peers do. The peers (direct ODBC
// prepared and bound once, and the SQLite C API) are in bench/peers and run
// by bench/run_odbc_peers.sh.
//
// Environment: BENCH_ODBC_DIR, a directory to prepare and use (default: a
// temporary one); KB_MALLOC_COUNT_LIB, a malloc-counting preload library
// (bench/peers/malloc_count.c): the allocations per row are then reported;
// BENCH_ODBC_PG_PORT, a PostgreSQL server on 127.0.0.1 (user postgres, no
// password) whose database postgres takes the table instead, through
// psqlODBC; ODBC_BENCH_WALL, wall-clock seconds in place of CPU time (the
// server's work is then counted); BENCH_ODBC_KBASIC, the kbasic to time
// (default: the one of this build).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "odbc_bench_table.h"
#include "support/shell_text.h"
#include "tools/dict_build/dict_text.h"

namespace {

using shell_text::read_file;
using shell_text::write_file;

std::string shell(const std::string& cmd) { return shell_text::command_output(cmd); }

std::string dictionary() {
  std::string d = "FORMAT T20\nFIELD ID LEN=8 KEY\n";
  for (int i = 1; i <= 19; ++i) {
    char b[40];
    std::snprintf(b, sizeof b, "FIELD C%02d LEN=10\n", i);
    d += b;
  }
  return d + "LINK T20L KIND=M DATA=D5:T20 FORMAT=T20\n";
}

std::string g_dir;

std::string kbasic() {
  const char* given = std::getenv("BENCH_ODBC_KBASIC");
  return given != nullptr && *given != 0 ? given : KBASIC_PATH;
}

std::string environment() { return "ODBCSYSINI='" + g_dir + "' ODBCINI='" + g_dir + "/odbc.ini' "; }

const std::string& prepared() {
  if (!g_dir.empty()) return g_dir;
  const char* given = std::getenv("BENCH_ODBC_DIR");
  if (given != nullptr && *given != 0) {
    g_dir = given;
  } else {
    char tmpl[] = "/tmp/kbodbc.XXXXXX";
    g_dir = mkdtemp(tmpl);
  }
  const char* pg_port = std::getenv("BENCH_ODBC_PG_PORT");
  const bool pg = pg_port != nullptr && *pg_port != 0;
  if (pg) {
    const std::string driver = shell("dpkg -L odbc-postgresql | grep '/psqlodbcw.so$' | tr -d '\\n'");
    write_file(g_dir + "/odbcinst.ini", "[PostgreSQL]\nDriver=" + driver + "\n");
    write_file(g_dir + "/odbc.ini", std::string("[kmbench]\nDriver=PostgreSQL\nServername=127.0.0.1\nPort=") + pg_port +
                                        "\nDatabase=postgres\nUsername=postgres\n");
  } else {
    const std::string driver = shell("dpkg -L libsqliteodbc | grep '/libsqlite3odbc.so$' | tr -d '\\n'");
    write_file(g_dir + "/odbcinst.ini", "[SQLite3]\nDriver=" + driver + "\n");
    write_file(g_dir + "/odbc.ini", "[kmbench]\nDriver=SQLite3\nDatabase=" + g_dir + "/t.db\nSyncPragma=OFF\n");
  }
  write_file(g_dir + "/SERVER.MAP", "SQ:kmbench\n");
  write_file(g_dir + "/IPLINPUT.TXT",
             "CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nPRM WAITLOCK=10,STACK=2048\nDEV T0,7,0,0,0,0,0,CON\n"
             "DEV D0,1,0,,0,0,0,.\nDEV D5,1,0,3,0,0,0,SQ\nIPL 0,255,\nEND\n");
  write_file(g_dir + "/TERMINAL", "");
  if (pg) {
    write_file(g_dir + "/make.sql", ODBC_BENCH_MAKE_PG_SQL);
    if (std::system((std::string("psql -q -h 127.0.0.1 -U postgres -d postgres -p ") + pg_port + " -f '" + g_dir +
                     "/make.sql' >/dev/null")
                        .c_str()) != 0)
      std::perror("psql");
  } else {
    std::remove((g_dir + "/t.db").c_str());
    write_file(g_dir + "/make.sql", ODBC_BENCH_MAKE_SQL);
    if (std::system(("sqlite3 '" + g_dir + "/t.db' < '" + g_dir + "/make.sql'").c_str()) != 0) std::perror("sqlite3");
  }
  write_file(g_dir + "/dict.txt", dictbuild::basic_script(dictbuild::build_records(dictionary())));
  const std::string cmd = "cd '" + g_dir + "' && " + environment() + "'" + kbasic() + "' < dict.txt > dict.out 2>&1";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "dictionary failed in %s\n", g_dir.c_str());
  return g_dir;
}

std::string program(const std::string& body) {
  return "10 OPEN (1,OPT=\"LINK\")\"T20L\"\n" + body + "\n9000 PRINT \"DONE\"\n9010 END\nRUN\n";
}

// User and system seconds of the ended child processes.
double children_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of one kbasic run of the program (and the allocations counted).
double run(const std::string& name, const std::string& body, long* allocations) {
  const std::string& dir = prepared();
  write_file(dir + "/" + name + ".txt", program(body));
  const char* counter = std::getenv("KB_MALLOC_COUNT_LIB");
  std::string pre;
  if (counter != nullptr && *counter != 0) pre = "KB_MALLOC_COUNT_OUT='" + dir + "/" + name + ".count' LD_PRELOAD='" + counter + "' ";
  const std::string cmd = "cd '" + dir + "' && " + environment() + pre + "'" + kbasic() + "' < " + name + ".txt > " +
                          name + ".out 2>&1";
  const bool wall = std::getenv("ODBC_BENCH_WALL") != nullptr;
  const auto w0 = std::chrono::steady_clock::now();
  const double t0 = children_cpu_seconds();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "%s failed\n", name.c_str());
  const double s = wall ? std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count()
                        : children_cpu_seconds() - t0;
  if (read_file(dir + "/" + name + ".out").find("DONE") == std::string::npos)
    std::fprintf(stderr, "%s did not finish: see %s/%s.out\n", name.c_str(), dir.c_str(), name.c_str());
  if (allocations != nullptr) *allocations = std::atol(read_file(dir + "/" + name + ".count").c_str());
  return s;
}

const std::string kKeyOf = "J=MOD(I*7919+13,100000); K$=STR(10000000+J); K$=\"K\"+K$(2,7)";

void measure(benchmark::State& state, const std::string& name, const std::string& body, int rows) {
  for (auto _ : state) {
    long base_alloc = 0, alloc = 0;
    const double base = run("empty", "20 REM", &base_alloc);
    const double s = run(name, body, &alloc) - base;
    state.SetIterationTime(s > 0 ? s : 1e-9);
    state.counters["rows_per_s"] = rows / (s > 0 ? s : 1e-9);
    state.counters["us_per_row"] = s * 1e6 / rows;
    if (alloc != 0) state.counters["allocs_per_row"] = static_cast<double>(alloc - base_alloc) / rows;
  }
}

void BM_SequentialRead(benchmark::State& state) {
  measure(state, "seq", "20 FOR I=1 TO " + std::to_string(ODBC_BENCH_ROWS) + "\n30 READ RECORD (1)A$\n40 NEXT I",
          ODBC_BENCH_ROWS);
}

void BM_RandomReadKey(benchmark::State& state) {
  measure(state, "key",
          "20 FOR I=0 TO " + std::to_string(ODBC_BENCH_KEYED - 1) + "\n30 " + kKeyOf +
              "\n40 READ RECORD (1,KEY=K$)A$\n50 NEXT I",
          ODBC_BENCH_KEYED);
}

void BM_RandomWrite(benchmark::State& state) {
  measure(state, "write",
          "20 FOR I=0 TO " + std::to_string(ODBC_BENCH_KEYED - 1) + "\n30 " + kKeyOf +
              "\n40 WRITE RECORD (1)K$+\"written   \"\n50 NEXT I",
          ODBC_BENCH_KEYED);
}

}  // namespace

BENCHMARK(BM_SequentialRead)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomReadKey)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomWrite)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
