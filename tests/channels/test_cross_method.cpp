// One random keyed program, every access method: the same operations (WRITE
// of new and existing keys, READ KEY=, READ and PREAD in key order, KEY(,
// EXTRACT and the WRITE of the record it holds, REMOVE; each statement with
// ERR= and its error number printed) run through kbasic, three interpreter
// runs on the same files per seed, on DIRECT files (classic and B-tree),
// key-only B-tree SORT files, KISAM and MSORT pairs, Btrieve DIRECT and MSORT
// files, a DIRECT file on the remote test peer and SQLite tables through
// unixODBC keyed by one column and by two.
//
// Every method's output is compared, operation by operation, with a model
// of a keyed channel; the DIRECT test checks that the model is what a native
// DIRECT file does, so every method is compared with DIRECT as well. Where a
// method answers otherwise on purpose, the difference is listed in
// kDifferences with its reason and the output is mapped through it before
// the comparison. One test per method, so a method that disagrees shows on
// its own.
//
// KB_CROSS_OPS sets the operations per interpreter run (default below).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/odbc_fixture.h"
#include "support/remote_fixture.h"
#include "support/run_kbasic.h"
#include "tests/statements/test_file_create_support.h"

namespace cross_method {

// ---- The operations -----------------------------------------------------------

// Keys are two 3-character columns, so that the two-column SQL table sees
// both vary; records are the key and 10 characters of data.
constexpr int kKeyLength = 6;
constexpr int kRecordLength = 16;
const char* const kFirstColumns[] = {"AAA", "BBB", "CCC", "DDD"};
constexpr int kSecondColumns = 10;

enum class Kind { kWrite, kReadKey, kRead, kPread, kKey, kExtract, kWriteHeld, kRemove };

struct Op {
  Kind kind;
  std::string key;     // kWrite, kReadKey, kExtract, kRemove
  std::string record;  // kWrite, kWriteHeld: the whole record, key first
};

std::string key_text(int first, int second) {
  const std::string n = std::to_string(1001 + second).substr(1);
  return kFirstColumns[first] + n;
}

// A mix of operations; the generator keeps the set of keys written so that
// it can pick existing and new keys, and gives an EXTRACT of an existing key
// the WRITE of the record it holds most of the time.
std::vector<Op> make_ops(uint32_t seed, int count, int run_length) {
  std::mt19937 rng(seed);
  std::set<std::string> keys;
  std::vector<Op> ops;
  int serial = 0;
  auto any_key = [&] {
    return key_text(static_cast<int>(rng() % 4), static_cast<int>(rng() % kSecondColumns));
  };
  auto existing = [&]() -> std::string {
    if (keys.empty()) return any_key();
    auto it = keys.begin();
    std::advance(it, static_cast<long>(rng() % keys.size()));
    return *it;
  };
  // One write in eight is short: the store fills the rest of the record.
  auto data = [&] {
    const std::string n = std::to_string(1000000000 + ++serial).substr(1);
    return rng() % 8 == 0 ? "S" + n.substr(5) : "D" + n;
  };
  while (static_cast<int>(ops.size()) < count) {
    const uint32_t r = rng() % 100;
    if (r < 24) {
      const std::string k = rng() % 10 < 6 ? any_key() : existing();
      keys.insert(k);
      ops.push_back({Kind::kWrite, k, k + data()});
    } else if (r < 36) {
      ops.push_back({Kind::kReadKey, rng() % 4 == 0 ? any_key() : existing(), ""});
    } else if (r < 52) {
      ops.push_back({Kind::kRead, "", ""});
    } else if (r < 60) {
      ops.push_back({Kind::kPread, "", ""});
    } else if (r < 68) {
      ops.push_back({Kind::kKey, "", ""});
    } else if (r < 82) {
      const bool present = !keys.empty() && rng() % 8 != 0;
      const std::string k = present ? existing() : any_key();
      ops.push_back({Kind::kExtract, k, ""});
      // The WRITE of the held record never starts a run: the hold ends with
      // the interpreter.
      const bool run_ends = static_cast<int>(ops.size()) % run_length == 0;
      if (keys.count(k) != 0 && rng() % 5 != 0 && !run_ends) ops.push_back({Kind::kWriteHeld, k, k + data()});
    } else {
      const std::string k = rng() % 10 < 7 ? existing() : any_key();
      keys.erase(k);
      ops.push_back({Kind::kRemove, k, ""});
    }
  }
  ops.resize(static_cast<size_t>(count));
  return ops;
}

// ---- The model of a keyed channel ---------------------------------------------

// Where the access methods' own rules give the channel another place than a
// native file does (kDifferences says which method follows which).
struct Rules {
  // A REMOVE of a key that is not there leaves the channel where it was
  // (native files move it to the key's place first).
  bool missing_remove_keeps_place = false;
  // A read that ran off an end leaves the cursor there, at the key it stood
  // on: the read the other way delivers that record (native files keep the
  // channel on the last record read and step past it).
  bool end_keeps_cursor_at_key = false;
  // KEY( moves the cursor onto the key it returns: READ delivers that
  // record and PREAD the one before it (a native file keeps its place and
  // remembers the key for the next READ only).
  bool key_function_moves_cursor = false;
};

// What each operation prints: "=" and the record or key, "=" alone for a
// statement that prints nothing, "!" and the error number.
class Model {
 public:
  explicit Model(Rules rules = {}) : rules_(rules) {}

  void open() {
    mode_ = Mode::kUnpositioned;
    held_.reset();
  }

  std::string apply(const Op& op) {
    switch (op.kind) {
      case Kind::kWrite:
        held_.reset();
        records_[op.key] = filled(op.record);
        place(op.key, Mode::kOn);
        return "=";
      case Kind::kWriteHeld: {
        const std::string k = *held_;
        held_.reset();
        records_[k] = filled(op.record);
        place(k, Mode::kOn);
        return "=";
      }
      case Kind::kReadKey:
      case Kind::kExtract: {
        held_.reset();
        auto it = records_.find(op.key);
        if (it == records_.end()) {
          place(op.key, Mode::kBefore);
          return "!11";
        }
        place(op.key, Mode::kOn);
        if (op.kind == Kind::kExtract) held_ = op.key;
        return "=" + it->second;
      }
      case Kind::kRead:
      case Kind::kPread: {
        if (held_) {
          // The held record is read again, and the channel keeps its place.
          const std::string k = *held_;
          held_.reset();
          return "=" + records_.at(k);
        }
        const auto k = op.kind == Kind::kRead ? next() : previous();
        if (!k) {
          if (rules_.end_keeps_cursor_at_key && mode_ == Mode::kOn)
            mode_ = op.kind == Kind::kRead ? Mode::kPastEnd : Mode::kBeforeStart;
          return "!2";
        }
        place(*k, Mode::kOn);
        return "=" + records_.at(*k);
      }
      case Kind::kKey: {
        if (held_) return "=" + *held_;
        const auto k = next();
        if (rules_.key_function_moves_cursor) {
          if (k)
            place(*k, Mode::kBefore);
          else if (rules_.end_keeps_cursor_at_key && mode_ == Mode::kOn)
            mode_ = Mode::kPastEnd;
        }
        return k ? "=" + *k : "!2";
      }
      case Kind::kRemove: {
        held_.reset();
        const bool found = records_.erase(op.key) != 0;
        if (found || !rules_.missing_remove_keeps_place) place(op.key, Mode::kBefore);
        return found ? "=" : "!11";
      }
    }
    return "?";
  }

  const std::map<std::string, std::string>& records() const { return records_; }

 private:
  // kOn: the channel stands on the key; kBefore: on the place of a key that
  // is not in the file, so the next READ takes the first key above it;
  // kPastEnd and kBeforeStart: a read ran off that end from the key, and
  // the read the other way takes the key itself.
  enum class Mode { kUnpositioned, kOn, kBefore, kPastEnd, kBeforeStart };

  // A short record is filled up with zero bytes, as native files store it.
  static std::string filled(const std::string& record) {
    std::string r = record;
    r.resize(kRecordLength, '\0');
    return r;
  }

  void place(const std::string& key, Mode mode) {
    key_ = key;
    mode_ = mode;
  }

  std::optional<std::string> next() const {
    auto it = mode_ == Mode::kUnpositioned                    ? records_.begin()
              : mode_ == Mode::kOn || mode_ == Mode::kPastEnd ? records_.upper_bound(key_)
                                                              : records_.lower_bound(key_);
    if (it == records_.end()) return std::nullopt;
    return it->first;
  }

  std::optional<std::string> previous() const {
    if (mode_ == Mode::kUnpositioned) return std::nullopt;
    auto it = mode_ == Mode::kPastEnd ? records_.upper_bound(key_) : records_.lower_bound(key_);
    if (it == records_.begin()) return std::nullopt;
    return std::prev(it)->first;
  }

  Rules rules_;
  std::map<std::string, std::string> records_;
  std::string key_;
  Mode mode_ = Mode::kUnpositioned;
  std::optional<std::string> held_;
};

// ---- The methods ----------------------------------------------------------------

// How a method's statements name the record's key: by KEY= (DIRECT, SORT) or
// from the record itself (MSORT, KISAM, tables).
enum class Keying { kKeyOption, kInRecord };

struct Method {
  const char* name;
  Keying keying;
  bool keys_only;           // a SORT file: the key is the record
  std::string create;       // the statement that makes the file (first run)
  std::string open;         // the OPEN of channel 1
};

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The BASIC lines of one operation at line number n: the statement with ERR=
// to n+5, which prints the error number; a read prints what it read.
std::string render(const Method& m, const Op& op, int n) {
  const std::string err = "ERR=" + std::to_string(n + 5);
  const std::string tag = std::to_string(n);
  const std::string key_opt = m.keying == Keying::kKeyOption ? ",KEY=" + quoted(op.key) : "";
  std::string stmt;
  std::string after = "PRINT \"" + tag + "=\"";
  switch (op.kind) {
    case Kind::kWrite:
      stmt = m.keys_only ? "WRITE (1,KEY=" + quoted(op.key) + "," + err + ")"
                         : "WRITE RECORD (1" + key_opt + "," + err + ")" + quoted(op.record);
      break;
    case Kind::kWriteHeld:
      stmt = m.keys_only ? "WRITE (1," + err + ")" : "WRITE RECORD (1," + err + ")" + quoted(op.record);
      break;
    case Kind::kReadKey:
    case Kind::kExtract:
    case Kind::kRead:
    case Kind::kPread: {
      const bool keyed = op.kind == Kind::kReadKey || op.kind == Kind::kExtract;
      const char* verb = op.kind == Kind::kExtract ? "EXTRACT" : op.kind == Kind::kPread ? "PREAD" : "READ";
      stmt = std::string(verb) + " RECORD (1," + (keyed ? "KEY=" + quoted(op.key) + "," : "") + err + ")R$";
      after += ",R$";
      break;
    }
    case Kind::kKey:
      stmt = "K$=KEY(1," + err + ")";
      after += ",K$";
      break;
    case Kind::kRemove:
      stmt = "REMOVE (1,KEY=" + quoted(op.key) + "," + err + ")";
      break;
  }
  return std::to_string(n) + " " + stmt + "; " + after + "; GOTO " + std::to_string(n + 10) + "\n" +
         std::to_string(n + 5) + " PRINT \"" + tag + "!\",ERR\n";
}

// The program of one interpreter run: ops [from, to) of the seed.
std::string program(const Method& m, const std::vector<Op>& ops, size_t from, size_t to, bool first_run) {
  std::string p = "10 BEGIN\n";
  if (first_run) p += "20 " + m.create + "\n";
  p += "30 " + m.open + "\n";
  int n = 100;
  for (size_t i = from; i < to; ++i, n += 10) p += render(m, ops[i], n);
  p += std::to_string(n) + " CLOSE (1); PRINT \"RUN-END\"\n";
  return p + "RUN\nRELEASE\n";
}

// What a run printed: one entry per operation ("=..." or "!n").
std::vector<std::string> outcomes(const std::string& out, size_t count, std::string* problem) {
  std::map<int, std::string> by_line;
  bool ended = false;
  for (const std::string& line : printed_lines(out)) {
    if (line == "RUN-END") ended = true;
    size_t i = 0;
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
    if (i == 0 || i >= line.size() || (line[i] != '=' && line[i] != '!')) continue;
    std::string rest = line.substr(i);
    if (rest[0] == '!') {
      size_t j = 1;
      while (j < rest.size() && rest[j] == ' ') ++j;
      rest = "!" + rest.substr(j);
    }
    by_line[std::atoi(line.c_str())] = rest;
  }
  if (!ended) *problem = "the run did not reach its end";
  std::vector<std::string> r;
  for (size_t k = 0; k < count; ++k) {
    auto it = by_line.find(100 + static_cast<int>(k) * 10);
    r.push_back(it == by_line.end() ? "<nothing printed>" : it->second);
  }
  return r;
}

// ---- Differences made on purpose ----------------------------------------------

// What a method answers otherwise than a native DIRECT file, because its own
// rules say so: the methods it holds for, what differs and why. `rules` are
// taken on by the model for those methods; `map` turns the model's answer
// into the method's.
struct Difference {
  std::vector<const char*> methods;
  const char* what;
  const char* reason;
  Rules rules;
  std::function<std::string(const Op&, const std::string& want)> map;
};

const std::vector<Difference>& differences() {
  static const std::vector<Difference> kDifferences = {
      {{"btree_keys_only", "sort_classic"},
       "a read gives the key alone",
       "a SORT file holds keys only: its record is its key (without trailing zero bytes), and WRITE takes no data",
       {},
       [](const Op& op, const std::string& want) {
         return op.kind != Kind::kKey && want.size() > 1 && want[0] == '=' ? want.substr(0, 1 + kKeyLength) : want;
       }},
      {{"kisam", "msort", "btrieve_direct", "btrieve_msort", "odbc_one_column", "odbc_two_columns"},
       "a REMOVE of a missing key leaves the channel's place",
       "MSORT and KISAM look the key up exactly and move the cursor only onto a record they remove, a Btrieve "
       "get-equal that fails keeps the position, an SQL table's exact read that finds no row moves no cursor; a "
       "native file takes the key into its key area before the search",
       {.missing_remove_keeps_place = true},
       {}},
      {{"kisam", "msort", "btrieve_direct", "btrieve_msort", "odbc_one_column", "odbc_two_columns"},
       "after a read ran off an end, the read the other way gives the record the channel stood on",
       "the ISAM engine's cursor, the Btrieve position and an SQL channel's end marks stay at that end: a PREAD "
       "past the last record reads the last one, a READ before the first the first; a native file keeps its "
       "place on the last record read and steps past it",
       {.end_keeps_cursor_at_key = true},
       {}},
      {{"kisam", "msort"},
       "KEY( moves the cursor onto the key it returns",
       "the ISAM engine steps its cursor to the entry KEY( reports, and the next read in either direction goes "
       "from there",
       {.key_function_moves_cursor = true},
       {}},
      {{"btrieve_direct", "btrieve_msort"},
       "error numbers of the record manager",
       "Btrieve statuses reach BASIC through the Btrieve access method's own map; for the operations of this mix "
       "(missing key, end of file) it gives the native numbers, so nothing is mapped",
       {},
       {}},
      {{"odbc_one_column", "odbc_two_columns"},
       "a short record comes back filled with blanks, not zero bytes",
       "a row holds character columns of their full width: what a record leaves out of a column is blank",
       {},
       [](const Op& op, const std::string& want) {
         std::string w = want;
         if (op.kind != Kind::kKey && !w.empty() && w[0] == '=')
           for (char& c : w)
             if (c == '\0') c = ' ';
         return w;
       }},
      {{"odbc_one_column", "odbc_two_columns"},
       "IND= gives 17; numbers come back in their value form",
       "an SQL table has no record numbers, and a numeric field travels as its value text; the mix uses no IND= "
       "and has character fields only, so nothing is mapped",
       {},
       {}},
  };
  return kDifferences;
}

bool names(const Difference& d, const char* method) {
  for (const char* m : d.methods)
    if (std::string(m) == method) return true;
  return false;
}

Rules rules_of(const char* method) {
  Rules r;
  for (const Difference& d : differences()) {
    if (!names(d, method)) continue;
    r.missing_remove_keeps_place |= d.rules.missing_remove_keeps_place;
    r.end_keeps_cursor_at_key |= d.rules.end_keeps_cursor_at_key;
    r.key_function_moves_cursor |= d.rules.key_function_moves_cursor;
  }
  return r;
}

// The model's answer as the method gives it by its own rules.
std::string as_method_gives(const char* method, const Op& op, std::string want) {
  for (const Difference& d : differences())
    if (d.map && names(d, method)) want = d.map(op, want);
  return want;
}

// Zero bytes shown as "."; the report stays text.
std::string shown(std::string s) {
  for (char& c : s)
    if (c == '\0') c = '.';
  return s;
}

std::string describe(const Op& op) {
  switch (op.kind) {
    case Kind::kWrite: return "WRITE " + op.record;
    case Kind::kWriteHeld: return "WRITE (held) " + op.record;
    case Kind::kReadKey: return "READ KEY=" + op.key;
    case Kind::kExtract: return "EXTRACT KEY=" + op.key;
    case Kind::kRead: return "READ";
    case Kind::kPread: return "PREAD";
    case Kind::kKey: return "KEY(";
    case Kind::kRemove: return "REMOVE KEY=" + op.key;
  }
  return "?";
}

int ops_per_run() {
  const char* env = std::getenv("KB_CROSS_OPS");
  const int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : 1150;
}

const uint32_t kSeeds[] = {51, 5108, 6106};
constexpr int kRuns = 3;

// Runs a program in the method's installation; `fresh` starts a new one.
using Runner = std::function<KbasicRun(const std::string& program, uint32_t seed)>;
// After the last run of a seed: what the method's store holds, compared
// with the model's records (empty: nothing to compare).
using Contents = std::function<std::string(uint32_t seed, const std::map<std::string, std::string>& model)>;

// Runs every seed's program on the method and reports each disagreement with
// the model: the first few in full, then their count.
void check_method(const Method& m, const Runner& run, const Contents& contents = {}) {
  const int per_run = ops_per_run();
  size_t checked = 0, disagreeing_seeds = 0;
  std::ostringstream report, problems;
  for (const uint32_t seed : kSeeds) {
    const std::vector<Op> ops = make_ops(seed, per_run * kRuns, per_run);
    Model model(rules_of(m.name));
    std::vector<std::string> history;
    bool disagreed = false;
    for (int r = 0; r < kRuns; ++r) {
      const size_t from = static_cast<size_t>(r * per_run), to = from + static_cast<size_t>(per_run);
      const KbasicRun k = run(program(m, ops, from, to, r == 0), seed);
      std::string problem;
      const std::vector<std::string> got = outcomes(k.out, to - from, &problem);
      if (!problem.empty()) {
        problems << m.name << " seed " << seed << " run " << r + 1 << ": " << problem << "\n"
                 << k.out.substr(k.out.size() > 2000 ? k.out.size() - 2000 : 0) << "\n";
      }
      model.open();
      for (size_t i = from; i < to; ++i) {
        // The model goes on to the end, so that the records it holds can be
        // compared with the store's; after a disagreement the channel's
        // place may differ, and the outputs of the seed are not compared.
        const std::string want = as_method_gives(m.name, ops[i], model.apply(ops[i]));
        if (disagreed) continue;
        const std::string& g = got[i - from];
        ++checked;
        history.push_back(describe(ops[i]) + " -> " + shown(g));
        if (g == want) continue;
        disagreed = true;
        ++disagreeing_seeds;
        report << "seed " << seed << " run " << r + 1 << " op " << i << ": " << describe(ops[i]) << "\n  got  "
               << shown(g) << "\n  want " << shown(want) << "\n  the operations before it:\n";
        const size_t back = history.size() > 8 ? history.size() - 8 : 0;
        for (size_t h = back; h + 1 < history.size(); ++h) report << "    " << history[h] << "\n";
      }
    }
    if (contents) {
      const std::string c = contents(seed, model.records());
      if (!c.empty()) problems << m.name << " seed " << seed << ": " << c << "\n";
    }
  }
  EXPECT_EQ(disagreeing_seeds, 0u) << m.name << ": " << checked << " operations compared\n" << report.str();
  EXPECT_TRUE(problems.str().empty()) << problems.str();
  if (disagreeing_seeds == 0) {
    EXPECT_EQ(checked, static_cast<size_t>(per_run * kRuns) * std::size(kSeeds));
  }
}

// ---- Installations ----------------------------------------------------------------

std::string native_ipl(const std::string& prm) {
  return "CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nPRM WAITLOCK=2,STACK=2048\n" + prm +
         "DEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,0,0,.\nIPL 0,255,\nEND\n";
}

// A local installation per seed, kept for the seed's three runs.
Runner local_runner(const std::string& prm = "") {
  auto dirs = std::make_shared<std::map<uint32_t, std::string>>();
  return [dirs, prm](const std::string& p, uint32_t seed) {
    auto it = dirs->find(seed);
    if (it == dirs->end()) {
      const std::string dir = filetest::session_dir();
      filetest::write_text(dir + "/IPLINPUT.TXT", native_ipl(prm));
      it = dirs->emplace(seed, dir).first;
    }
    return run_kbasic(p, {}, {}, it->second, 120);
  };
}

const Method kDirect{"direct", Keying::kKeyOption, false, "DIRECT \"XF\",6,500,16", "OPEN (1)\"XF\""};
const Method kBtree5{"btree_records", Keying::kKeyOption, false, "DIRECT \"XF\",6,0,16", "OPEN (1)\"XF\""};
const Method kBtree6{"btree_keys_only", Keying::kKeyOption, true, "SORT \"XF\",6,0", "OPEN (1)\"XF\""};
const Method kSortClassic{"sort_classic", Keying::kKeyOption, true, "SORT \"XF\",6,500", "OPEN (1)\"XF\""};
const Method kKisam{"kisam", Keying::kInRecord, false, "KISAM \"XF.IDX\",[1:6],500,16", "OPEN (1)\"XF.IDX\""};
const Method kMsort{"msort", Keying::kInRecord, false, "MSORT \"XF.IDX\",[1:6],500,16", "OPEN (1)\"XF.IDX\""};
const Method kBtrieveDirect{"btrieve_direct", Keying::kKeyOption, false, "DIRECT \"XF\",6,500,16", "OPEN (1)\"XF\""};
const Method kBtrieveMsort{"btrieve_msort", Keying::kInRecord, false, "MSORT \"XF\",[1:6],500,16", "OPEN (1)\"XF\""};
const Method kRemote{"remote_direct", Keying::kKeyOption, false, "DIRECT \"XF\",6,500,16,1,0", "OPEN (1)\"XF\""};
const Method kOdbcOne{"odbc_one_column", Keying::kInRecord, false, "REM the table is made by the first OPEN",
                      "OPEN (1,OPT=\"LINK|CREATE\")\"XONEL\""};
const Method kOdbcTwo{"odbc_two_columns", Keying::kInRecord, false, "REM the table is made by the first OPEN",
                      "OPEN (1,OPT=\"LINK|CREATE\")\"XTWOL\""};

Runner remote_runner() {
  auto fixtures = std::make_shared<std::map<uint32_t, std::unique_ptr<RemoteFixture>>>();
  return [fixtures](const std::string& p, uint32_t seed) {
    auto& f = (*fixtures)[seed];
    if (!f) f = std::make_unique<RemoteFixture>();
    return f->run(p, {}, 120);
  };
}

OdbcSetup odbc_setup() {
  OdbcSetup s;
  s.sql = {};
  s.dictionary =
      "FORMAT XONE\n"
      "FIELD ID LEN=6 KEY\n"
      "FIELD DATA LEN=10\n"
      "LINK XONEL KIND=M DATA=D5:XONE FORMAT=XONE\n"
      "FORMAT XTWO\n"
      "FIELD K1 LEN=3 KEY\n"
      "FIELD K2 LEN=3 KEY\n"
      "FIELD DATA LEN=10\n"
      "LINK XTWOL KIND=M DATA=D5:XTWO FORMAT=XTWO\n";
  return s;
}

struct OdbcRuns {
  std::map<uint32_t, std::unique_ptr<OdbcFixture>> fixtures;
};

Runner odbc_runner(const std::shared_ptr<OdbcRuns>& runs) {
  return [runs](const std::string& p, uint32_t seed) {
    auto& f = runs->fixtures[seed];
    if (!f) f = std::make_unique<OdbcFixture>(odbc_setup());
    return f->run(p, {}, 120);
  };
}

// The table's rows as the sqlite3 tool reads them, field by field, against
// the records the model holds.
Contents odbc_contents(const std::shared_ptr<OdbcRuns>& runs, const std::string& table, const std::string& columns,
                       const std::vector<size_t>& widths) {
  return [runs, table, columns, widths](uint32_t seed, const std::map<std::string, std::string>& model) {
    auto& f = runs->fixtures[seed];
    if (!f) return std::string("no installation");
    std::string want;
    for (const auto& [key, stored] : model) {
      // Blanks where a short record left a column out (see kDifferences).
      std::string rec = stored;
      for (char& c : rec)
        if (c == '\0') c = ' ';
      size_t at = 0;
      for (size_t i = 0; i < widths.size(); ++i) {
        want += (i ? "|" : "") + rec.substr(at, widths[i]);
        at += widths[i];
      }
      want += "\n";
    }
    const std::string got = f->sqlite("SELECT " + columns + " FROM " + table + " ORDER BY " +
                                      columns.substr(0, columns.rfind(',')));
    if (got == want) return std::string();
    return "the table " + table + " holds\n" + got + "where the records written are\n" + want;
  };
}

}  // namespace cross_method

using namespace cross_method;

TEST(CrossMethod, DirectIsTheModel) { check_method(kDirect, local_runner()); }
TEST(CrossMethod, BtreeRecordFiles) { check_method(kBtree5, local_runner()); }
TEST(CrossMethod, BtreeKeyOnlyFiles) { check_method(kBtree6, local_runner()); }
TEST(CrossMethod, ClassicKeyOnlyFiles) { check_method(kSortClassic, local_runner()); }
TEST(CrossMethod, KisamPairs) { check_method(kKisam, local_runner()); }
TEST(CrossMethod, MsortPairs) { check_method(kMsort, local_runner()); }
TEST(CrossMethod, BtrieveDirectFiles) { check_method(kBtrieveDirect, local_runner("PRM BTRIEVE\n")); }
TEST(CrossMethod, BtrieveMsortFiles) { check_method(kBtrieveMsort, local_runner("PRM BTRIEVE\n")); }
TEST(CrossMethod, RemoteDiskOfTheTestPeer) { check_method(kRemote, remote_runner()); }

TEST(CrossMethod, SqliteTableKeyedByOneColumn) {
  auto runs = std::make_shared<OdbcRuns>();
  check_method(kOdbcOne, odbc_runner(runs), odbc_contents(runs, "XONE", "ID,DATA", {6, 10}));
}

TEST(CrossMethod, SqliteTableKeyedByTwoColumns) {
  auto runs = std::make_shared<OdbcRuns>();
  check_method(kOdbcTwo, odbc_runner(runs), odbc_contents(runs, "XTWO", "K1,K2,DATA", {3, 3, 10}));
}
