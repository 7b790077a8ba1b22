// MSORT and KISAM files driven through kbasic by a random mix of writes
// (new records and replacements), removes and keyed reads, compared after
// every read with a model (a std::multimap per sort, equal keys in the
// order they were filed), and walked afterwards by the independent pair
// checker: every record once per sort, in the model's order, no free
// number in use. A second process then reopens the pair, goes on with more
// of the mix and reads every sort through to its end, and the checker walks
// the pair again. KB_ISAM_MODEL_OPS sets the number of operations per
// process (default: a count CI runs in seconds).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/isam_structure_check.h"
#include "support/run_kbasic.h"
#include "tests/statements/test_file_create_support.h"

namespace {

// Records are 20 bytes: a unique 4-byte key, a 3-byte second key, and 13
// bytes whose first two are the third sort's key.
constexpr int kRecordLength = 20;

struct SortModel {
  int position = 0;  // from 0
  int length = 0;
  bool unique = false;
  bool descending = false;
  std::string name;  // what SRT= names it by
  int position2 = 0;  // a second segment, when length2 is not 0
  int length2 = 0;
};

struct Config {
  const char* label;
  const char* prm;  // extra PRM line, or ""
  std::string create;
  const char* index_name;
  const char* data_name;
  std::vector<SortModel> sorts;
  int second_key_values;  // how many different second keys the mix uses
};

const SortModel kPrimary{0, 4, true, false, "0"};

const Config kKisamSmallNodes{"kisam_small_nodes", "", "KISAM \"R7.IDX\",[1:4],[5:3],[8:2:\"D\"],1000,20,0,256",
                              "R7.IDX", "R7.dat", {kPrimary, {4, 3, false, false, "1"}, {7, 2, false, true, "2"}}, 12};
const Config kKisamTinyNodes{"kisam_128_byte_nodes", "", "KISAM \"T7.IDX\",[1:4],[5:3],1000,20,0,128", "T7.IDX",
                             "T7.dat", {kPrimary, {4, 3, false, false, "1"}}, 12};
const Config kKisamUniqueSecond{"kisam_unique_second", "", "KISAM \"U7.IDX\",[1:4],[5:3]:\"U\",1000,20", "U7.IDX",
                                "U7.dat", {kPrimary, {4, 3, true, false, "1"}}, 400};
const Config kKisamLargeNodes{"kisam_large_nodes", "", "KISAM \"L7.IDX\",[1:4],[5:3],1000,20,0,16384", "L7.IDX",
                              "L7.dat", {kPrimary, {4, 3, false, false, "1"}}, 30};
const Config kMsort{"msort", "", "MSORT \"R6.IDX\",[1:4],\"BYSEC\":[5:3],\"BYDESC\":[8:2:\"D\"],100000,20", "R6.IDX",
                    "R6.dat", {kPrimary, {4, 3, false, false, "BYSEC"}, {7, 2, false, true, "BYDESC"}}, 12};
// Compressed keys come through FILE: the description XFD( gives is made
// again with key flags bytes (duplicate 02, leading 04, trailing 08, zero
// padding 10) in front of each sort record.
std::string recreate_compressed(const std::string& create, const std::string& name, const char* flags[3],
                                const int sort_at[3]) {
  std::string s = create + "\nOPEN (1)\"" + name + "\"\nX$=XFD(1,5)\nCLOSE (1)\nERASE \"" + name +
                  "\"\nN=POS($00$=X$(21))+20\n";
  for (int i = 0; i < 3; ++i) {
    s += "X$=X$(1,N+" + std::to_string(sort_at[i] - 1) + ")+$" + flags[i] + "$+X$(N+" + std::to_string(sort_at[i] + 1) +
         ")\n";
  }
  return s + "FILE X$";
}
const char* kCompressionFlags[3] = {"0E", "1E", "06"};
const int kSortRecordsAt[3] = {45, 92, 139};  // after the NUL: byte 44, then 39 + 8 per one-part sort
const Config kMsortCompressed{"msort_compressed", "",
                              recreate_compressed("MSORT \"Z6.IDX\",[1:4],\"1\":[5:3],\"2\":[8:2],100000,20",
                                                  "Z6.IDX", kCompressionFlags, kSortRecordsAt),
                              "Z6.IDX", "Z6.dat", {kPrimary, {4, 3, false, false, "1"}, {7, 2, false, false, "2"}}, 12};
const Config kKisamCompressed{"kisam_compressed", "",
                              recreate_compressed("KISAM \"Z7.IDX\",[1:4],[5:3],[8:2],1000,20,0,256", "Z7.IDX",
                                                  kCompressionFlags, kSortRecordsAt),
                              "Z7.IDX", "Z7.dat", {kPrimary, {4, 3, false, false, "1"}, {7, 2, false, false, "2"}}, 12};

// Kind 191 names its sorts by number; variant 3 keeps variable-length
// records (all 20 bytes here) in per-size chains.
const Config kMsortCobol{"msort_cobol", "PRM COBOL\n", "MSORT \"R191.IDX\",[1:4],[5:3],100000,20",
                         "R191.IDX", "R191", {kPrimary, {4, 3, false, false, "1"}}, 12};
const Config kMsortCobolVariable{"msort_cobol_variable", "PRM COBOL\n",
                                 "MSORT \"V191.IDX\",[1:4],[5:3],[8:2],100000,20,0,-3", "V191.IDX", "V191",
                                 {kPrimary, {4, 3, false, false, "1"}, {7, 2, false, false, "2"}}, 12};

// The model: records by first key, and per sort the keys in reading order.
class Model {
 public:
  explicit Model(const std::vector<SortModel>& sorts) : sorts_(sorts) {
    for (const SortModel& s : sorts) {
      auto less = [desc = s.descending](const std::string& a, const std::string& b) { return desc ? b < a : a < b; };
      by_sort_.emplace_back(less);
    }
  }

  std::string key_of(size_t sort, const std::string& record) const {
    const SortModel& m = sorts_[sort];
    return record.substr(m.position, m.length) + record.substr(m.position2, m.length2);
  }

  bool has(const std::string& primary) const { return records_.count(primary) != 0; }
  const std::string& record(const std::string& primary) const { return records_.at(primary); }

  // A write by first key: a new record, or the replacement of the record
  // holding that key. False when another record holds a unique key.
  bool write(const std::string& rec) {
    const std::string primary = key_of(0, rec);
    for (size_t s = 1; s < sorts_.size(); ++s) {
      if (!sorts_[s].unique) continue;
      auto [lo, hi] = by_sort_[s].equal_range(key_of(s, rec));
      for (auto it = lo; it != hi; ++it)
        if (it->second != primary) return false;
    }
    auto old = records_.find(primary);
    for (size_t s = 0; s < sorts_.size(); ++s) {
      if (old != records_.end()) {
        if (key_of(s, old->second) == key_of(s, rec)) continue;
        erase(s, old->second, primary);
      }
      by_sort_[s].emplace(key_of(s, rec), primary);
    }
    records_[primary] = rec;
    return true;
  }

  bool remove(const std::string& primary) {
    auto it = records_.find(primary);
    if (it == records_.end()) return false;
    for (size_t s = 0; s < sorts_.size(); ++s) erase(s, it->second, primary);
    records_.erase(it);
    return true;
  }

  // Sort s in reading order: (key, record).
  std::vector<std::pair<std::string, std::string>> listing(size_t s) const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [key, primary] : by_sort_[s]) out.emplace_back(key, records_.at(primary));
    return out;
  }

  size_t size() const { return records_.size(); }

  // Takes over the order of equal keys that the file shows (a sort added
  // to a full file files equal keys by record number).
  void adopt_order(size_t s, const std::vector<std::pair<std::string, std::string>>& listing) {
    by_sort_[s].clear();
    for (const auto& [key, rec] : listing) by_sort_[s].emplace_hint(by_sort_[s].end(), key, key_of(0, rec));
  }

 private:
  using Less = std::function<bool(const std::string&, const std::string&)>;
  std::vector<SortModel> sorts_;
  std::map<std::string, std::string> records_;
  std::vector<std::multimap<std::string, std::string, Less>> by_sort_;

  void erase(size_t s, const std::string& rec, const std::string& primary) {
    auto [lo, hi] = by_sort_[s].equal_range(key_of(s, rec));
    for (auto it = lo; it != hi; ++it)
      if (it->second == primary) {
        by_sort_[s].erase(it);
        return;
      }
  }
};

std::string hex(const std::string& s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

int ops_per_process() {
  const char* env = std::getenv("KB_ISAM_MODEL_OPS");
  const int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : 1500;
}

std::string ipl(const Config& c) {
  return std::string("CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nPRM WAITLOCK=2,STACK=2048\n") + c.prm +
         "DEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,0,0,.\nIPL 0,255,\nEND\n";
}

// One operation of the mix and what the model says it must print.
struct Op {
  std::string line;
  int error = 0;         // the !ERROR= expected, 0 for none
  std::string printed;   // for reads: "=" and the record in hex
};

class Mix {
 public:
  Mix(const Config& c, Model& m, uint32_t seed) : c_(c), m_(m), rng_(seed) {}

  Op next() {
    const std::string primary = pick_primary();
    const unsigned roll = rng_() % 100;
    Op op;
    if (roll < 45) {
      const std::string rec = make_record(primary);
      op.line = "WRITE RECORD (1)\"" + rec + "\"";
      if (!m_.write(rec)) op.error = 11;
    } else if (roll < 65) {
      op.line = "REMOVE (1,KEY=\"" + primary + "\")";
      if (!m_.remove(primary)) op.error = 11;
    } else {
      op.line = "READ RECORD (1,KEY=\"" + primary + "\")R$; PRINT \"=\",HTA(R$)";
      if (m_.has(primary))
        op.printed = "=" + hex(m_.record(primary));
      else
        op.error = 11;
    }
    return op;
  }

 private:
  const Config& c_;
  Model& m_;
  std::mt19937 rng_;
  int serial_ = 0;

  std::string pick_primary() {
    static const char* letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const unsigned n = rng_() % 600;
    return std::string("K") + letters[n / 26 % 26] + letters[n % 26] + static_cast<char>('0' + n / 676 % 10);
  }

  std::string make_record(const std::string& primary) {
    const unsigned s = rng_() % static_cast<unsigned>(c_.second_key_values) % 1000;
    std::string second = std::to_string(s);
    second.insert(0, 3 - second.size(), '0');
    const std::string third = {static_cast<char>('A' + rng_() % 6), static_cast<char>('a' + rng_() % 3)};
    std::string payload = std::to_string(++serial_);
    payload.insert(0, 11 - payload.size(), '0');
    return primary + second + third + payload;
  }
};

// Types the operations at one kbasic; every result is checked against
// what the model expected.
void run_mix(const std::string& dir, const Config& c, const std::vector<Op>& ops, const std::string& before,
             const std::string& after, int process) {
  std::string input = before;
  for (size_t i = 0; i < ops.size(); ++i) input += "PRINT \"@" + std::to_string(i) + "\"; " + ops[i].line + "\n";
  input += "PRINT \"@end\"\n" + after;
  // Kept beside the pair, so that a failure can be typed again by hand.
  filetest::write_text(dir + "/mix_input" + std::to_string(process) + ".txt", input);
  const KbasicRun run = run_kbasic(input, {}, {}, dir, 600);
  ASSERT_EQ(run.status, script_status(run.out)) << c.label << " in " << dir << ": " << run.err;
  const std::vector<std::string> lines = printed_lines(run.out);
  size_t at = 0;
  while (at < lines.size() && lines[at] != "@0") ++at;
  ASSERT_LT(at, lines.size()) << c.label << ": the mix never started:\n" << run.out.substr(0, 2000);
  size_t failures = 0;
  for (size_t i = 0; i < ops.size() && failures < 10; ++i) {
    ASSERT_EQ(lines[at], "@" + std::to_string(i)) << c.label;
    ++at;
    int error = 0;
    std::string printed;
    while (at < lines.size() && lines[at][0] != '@') {
      if (lines[at].rfind("!ERROR=", 0) == 0)
        error = std::atoi(lines[at].c_str() + 7);
      else
        printed = lines[at];
      ++at;
    }
    if (error != ops[i].error || printed != ops[i].printed) {
      ++failures;
      ADD_FAILURE() << c.label << " op " << i << ": " << ops[i].line << "\nexpected error " << ops[i].error << " "
                    << ops[i].printed << "\ngot error " << error << " " << printed;
    }
  }
}

void expect_checked(const Config& c, const std::string& dir, Model& m, const char* when,
                    const std::vector<size_t>& adopt = {}) {
  const auto report = isamcheck::inspect_isam_pair(dir + "/" + c.index_name, dir + "/" + c.data_name);
  std::string problems;
  for (const std::string& p : report.problems) problems += p + "\n";
  EXPECT_TRUE(report.problems.empty()) << c.label << " " << when << ":\n" << problems;
  ASSERT_EQ(report.sorts.size(), c.sorts.size()) << c.label << " " << when;
  EXPECT_EQ(report.records_in_use, m.size()) << c.label << " " << when;
  for (size_t s = 0; s < c.sorts.size(); ++s) {
    auto got = isamcheck::sort_records(report, s);
    auto want = m.listing(s);
    if (std::find(adopt.begin(), adopt.end(), s) != adopt.end()) {
      // Equal keys may stand in any order here: compare as sets, then
      // take the file's order over.
      auto sorted_got = got;
      std::sort(sorted_got.begin(), sorted_got.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(sorted_got, want) << c.label << " " << when << " sort " << s;
      m.adopt_order(s, got);
      continue;
    }
    EXPECT_EQ(got.size(), want.size()) << c.label << " " << when << " sort " << s;
    for (size_t i = 0; i < got.size() && i < want.size(); ++i)
      if (got[i] != want[i]) {
        ADD_FAILURE() << c.label << " " << when << " sort " << s << " entry " << i << ": " << got[i].second << " where "
                      << want[i].second << " belongs";
        break;
      }
  }
}

// A program that reads every sort from its first record to its end.
std::string dump_program(const Config& c) {
  std::string p;
  int line = 9000;
  for (size_t s = 0; s < c.sorts.size(); ++s, line += 40) {
    const std::string next = std::to_string(line + 40);
    p += std::to_string(line) + " READ RECORD (1,SRT=\"" + c.sorts[s].name + "\",END=" + next + ")R$\n";
    p += std::to_string(line + 10) + " PRINT \"#" + std::to_string(s) + " \",HTA(R$)\n";
    p += std::to_string(line + 20) + " READ RECORD (1,END=" + next + ")R$; GOTO " + std::to_string(line + 10) + "\n";
  }
  p += std::to_string(line) + " PRINT \"#done\"; END\n";
  return p;
}

void run_config(const Config& c, uint32_t seed) {
  const int n = ops_per_process();
  {
    const std::string dir = make_temp_dir();
    filetest::write_text(dir + "/IPLINPUT.TXT", ipl(c));
    filetest::write_text(dir + "/TERMINAL", "");
    Model model(c.sorts);

    Mix first(c, model, seed++);
    std::vector<Op> ops;
    for (int i = 0; i < n; ++i) ops.push_back(first.next());
    run_mix(dir, c, ops, c.create + "\nOPEN (1)\"" + c.index_name + "\"\n", "CLOSE (1)\n", 1);
    if (::testing::Test::HasFatalFailure()) return;
    expect_checked(c, dir, model, "after the first process");

    // A new process reopens the pair and goes on; a third reads every sort.
    Mix second(c, model, seed++);
    ops.clear();
    for (int i = 0; i < n / 2; ++i) ops.push_back(second.next());
    run_mix(dir, c, ops, "OPEN (1)\"" + std::string(c.index_name) + "\"\n", "CLOSE (1)\n", 2);
    if (::testing::Test::HasFatalFailure()) return;
    expect_checked(c, dir, model, "after the second process");

    const std::string input = dump_program(c) + "OPEN (1)\"" + std::string(c.index_name) + "\"\nGOTO 9000\n";
    const KbasicRun run = run_kbasic(input, {}, {}, dir, 120);
    std::vector<std::vector<std::string>> read(c.sorts.size());
    bool done = false;
    for (const std::string& l : printed_lines(run.out)) {
      if (l == "#done") done = true;
      if (l.size() > 3 && l[0] == '#' && l[2] == ' ') read[static_cast<size_t>(l[1] - '0')].push_back(l.substr(3));
    }
    EXPECT_TRUE(done) << c.label << ": the reading program did not finish:\n" << run.out.substr(0, 3000);
    for (size_t s = 0; s < c.sorts.size(); ++s) {
      std::vector<std::string> want;
      for (const auto& [key, rec] : model.listing(s)) want.push_back(hex(rec));
      EXPECT_EQ(read[s], want) << c.label << " reading sort " << c.sorts[s].name << " through";
    }
  }
}

// Sorts added to a full pair (one of two segments), one removed, then more
// of the mix on the new layout, and INITFILE: the pair stays sound and
// every sort holds every record.
TEST(IsamCheckedModel, SortsAddedAndRemovedOnAFullPairStaySound) {
  const int n = ops_per_process();
  Config c = kKisamSmallNodes;
  c.label = "kisam_sort_maintenance";
  c.create = "KISAM \"S7.IDX\",[1:4],[5:3],1000,20,0,256";
  c.index_name = "S7.IDX";
  c.data_name = "S7.dat";
  c.sorts = {kPrimary, {4, 3, false, false, "1"}};
  const std::string dir = make_temp_dir();
  filetest::write_text(dir + "/IPLINPUT.TXT", ipl(c));
  filetest::write_text(dir + "/TERMINAL", "");
  Model before(c.sorts);
  Mix first(c, before, 77);
  std::vector<Op> ops;
  for (int i = 0; i < n; ++i) ops.push_back(first.next());
  run_mix(dir, c, ops, c.create + "\nOPEN (1)\"S7.IDX\"\n", "CLOSE (1)\n", 1);
  if (HasFatalFailure()) return;
  expect_checked(c, dir, before, "before ADDSORT");

  const auto typed = filetest::typed_errors(
      dir, {"ADDSORT \"S7.IDX\",[8:2:\"D\"],0", "ADDSORT \"S7.IDX\",[5:3]+[8:2],0", "REMSORT \"S7.IDX\",SRT=\"1\"",
            "REMSORT \"S7.IDX\",SRT=\"0\""});
  EXPECT_EQ(typed, (std::vector<int>{filetest::kOk, filetest::kOk, filetest::kOk, 50}));
  c.sorts = {kPrimary, {7, 2, false, true, "1"}, {4, 3, false, false, "2", 7, 2}};
  // The model again, with the sorts the pair has now.
  Model after(c.sorts);
  for (const auto& [key, rec] : before.listing(0)) after.write(rec);
  expect_checked(c, dir, after, "after ADDSORT and REMSORT", {1, 2});

  Mix second(c, after, 78);
  ops.clear();
  for (int i = 0; i < n / 2; ++i) ops.push_back(second.next());
  run_mix(dir, c, ops, "OPEN (1)\"S7.IDX\"\n", "CLOSE (1)\n", 2);
  if (HasFatalFailure()) return;
  expect_checked(c, dir, after, "after more of the mix");

  EXPECT_EQ(filetest::typed_errors(dir, {"INITFILE \"S7.IDX\""}), (std::vector<int>{filetest::kOk}));
  const auto emptied = isamcheck::inspect_isam_pair(dir + "/S7.IDX", dir + "/S7.dat");
  EXPECT_TRUE(emptied.problems.empty());
  EXPECT_EQ(emptied.sorts.size(), 3u);
  EXPECT_EQ(emptied.records_in_use, 0u);
}

// Writes, replacements and removes on a KISAM pair inside a transaction:
// ROLLBACK leaves the records as they were before TRANSACTION BEGIN, COMMIT
// as the model has them after the changes; the pair stays sound both ways.
TEST(IsamCheckedModel, TransactionsOnAKisamPairRollBackAndCommitSoundly) {
  Config c = kKisamSmallNodes;
  c.label = "kisam_transactions";
  c.create = "KISAM \"X7.IDX\",[1:4],[5:3],1000,20,0,256";
  c.index_name = "X7.IDX";
  c.data_name = "X7.dat";
  c.sorts = {kPrimary, {4, 3, false, false, "1"}};
  const std::string dir = make_temp_dir();
  filetest::write_text(dir + "/IPLINPUT.TXT", ipl(c));
  filetest::write_text(dir + "/TERMINAL", "");
  Model model(c.sorts);
  Mix mix(c, model, 91);
  std::vector<Op> ops;
  for (int i = 0; i < 600; ++i) ops.push_back(mix.next());
  run_mix(dir, c, ops, c.create + "\nOPEN (1)\"X7.IDX\"\n", "CLOSE (1)\n", 1);
  if (HasFatalFailure()) return;
  expect_checked(c, dir, model, "before the transactions", {1});

  // Each key at most once per transaction: a write, a replacement or a
  // remove of a record that exists.
  std::mt19937 rng(92);
  auto transaction = [&](Model& m) {
    std::vector<Op> t;
    std::vector<std::string> keys;
    for (const auto& [key, rec] : m.listing(0)) keys.push_back(key);
    for (int i = 0; i < 40; ++i) keys.push_back("N" + std::to_string(100 + i));
    std::shuffle(keys.begin(), keys.end(), rng);
    for (size_t i = 0; i < 120 && i < keys.size(); ++i) {
      const std::string& k = keys[i];
      Op op;
      if (m.has(k) && rng() % 2) {
        op.line = "REMOVE (1,KEY=\"" + k + "\")";
        m.remove(k);
      } else {
        const std::string rec = k + std::to_string(100 + rng() % 5) + "Zz" + std::string(11, static_cast<char>('a' + i % 26));
        op.line = "WRITE RECORD (1)\"" + rec + "\"";
        m.write(rec);
      }
      t.push_back(op);
    }
    return t;
  };
  Model discarded = model;
  run_mix(dir, c, transaction(discarded), "TRANSACTION BEGIN\nOPEN (1)\"X7.IDX\"\n", "ROLLBACK\nCLOSE (1)\n", 2);
  if (HasFatalFailure()) return;
  expect_checked(c, dir, model, "after ROLLBACK", {1});

  run_mix(dir, c, transaction(model), "TRANSACTION BEGIN\nOPEN (1)\"X7.IDX\"\n", "COMMIT\nCLOSE (1)\n", 3);
  if (HasFatalFailure()) return;
  expect_checked(c, dir, model, "after COMMIT", {1});
}

TEST(IsamCheckedModel, KisamWithSmallNodesAndThreeSorts) { run_config(kKisamSmallNodes, 2026); }
TEST(IsamCheckedModel, KisamWithAUniqueSecondSort) { run_config(kKisamUniqueSecond, 2027); }
TEST(IsamCheckedModel, KisamWithLargeNodes) { run_config(kKisamLargeNodes, 2028); }
TEST(IsamCheckedModel, MsortWithNamedAndDescendingSorts) { run_config(kMsort, 2029); }

// The smallest node KISAM accepts is smaller than the 184-byte header read
// at open.
TEST(IsamCheckedModel, KisamWith128ByteNodes) { run_config(kKisamTinyNodes, 2030); }

TEST(IsamCheckedModel, MsortUnderCobol) { run_config(kMsortCobol, 2031); }
TEST(IsamCheckedModel, MsortWithCompressedKeysFromFile) { run_config(kMsortCompressed, 2033); }
TEST(IsamCheckedModel, KisamWithCompressedKeysAndSmallNodes) { run_config(kKisamCompressed, 2034); }
TEST(IsamCheckedModel, MsortUnderCobolWithVariableLengthRecords) { run_config(kMsortCobolVariable, 2032); }

}  // namespace
