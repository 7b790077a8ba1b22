// Random writes, rewrites, removes and keyed reads on ISAM pairs of all
// three kinds (kind 191 with fixed and variable-length records, and with
// compressed keys), small and large nodes, unique, duplicate and descending typed
// sorts, checked against a model of one ordered map per sort: every sort
// walks in the model's order, also after the pair is opened again. The
// operation count is KB_ISAM_RANDOM_OPS (default 100000 over all runs).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "channels/channel_layer.h"
#include "channels/file_descriptor.h"
#include "engine/big_endian.h"
#include "isam/isam_engine.h"
#include "statements/stmt_file_create.h"
#include "tests/support/run_kbasic.h"

namespace {

// Drives the ISAM engine through its own functions, applies the same changes to an in-memory model
// and compares the two. A run creates a pair, adds two further sorts, performs seeded random
// operations, then closes and reopens the files for a last comparison. The model stores the record
// numbers the engine gave out, so comparing walks by record number also checks the order among
// equal keys. A record has a six-digit number at 0, a town at 6, a big-endian int16 level at 10
// and filler from 12. The current descriptor, current file and record mode are globals, set before
// the calls that depend on them.
constexpr uint16_t kRecord = 40;

// Owns the two descriptors of one index and data file. While the pair is open g_cur_fdt points
// into this object, so it must stay in place until close_files.
struct Pair {
  FileDescriptor fdt{};
  std::string index, data;

  explicit Pair(const std::string& dir) : index(dir + "/R.IDX"), data(dir + "/R.dat") {
    clear_file_descriptor(fdt);
  }
  void open_files(bool create) {
    // O_EXCL makes creation fail if a file is already there, so a run cannot start on old
    // contents.
    const int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0);
    fdt.fd = open(index.c_str(), flags, 0666);
    fdt.fd2 = open(data.c_str(), flags, 0666);
    ASSERT_GE(fdt.fd, 0);
    ASSERT_GE(fdt.fd2, 0);
    g_cur_fdt = &fdt;
  }
  void close_files() {
    // The engine closes first, while both descriptors are still open.
    isam_close();
    close(fdt.fd);
    close(fdt.fd2);
    fdt.fd = fdt.fd2 = -1;
  }
};

// Describes a sort with a single key part, so the key length is that part's length.
IsamKeyDescription part_sort(uint16_t position, uint16_t length, uint16_t type, bool duplicates, const char* name) {
  IsamKeyDescription d{};
  d.flags = duplicates ? kIsamDuplicates : 0;
  d.part_count = 1;
  d.parts[0] = IsamKeyPart{position, length, type, 0};
  d.key_length = static_cast<int16_t>(length);
  std::snprintf(d.name, sizeof d.name, "%s", name);
  return d;
}

// The model: records by number, and per sort the order its walk must give.
struct RandomModel {
  std::map<uint32_t, std::string> records;  // record number -> bytes
  // A multimap puts a new entry behind those with an equal key, which models duplicates kept in
  // write order.
  std::multimap<std::string, uint32_t> by_town;               // [6:4] duplicates, in write order
  // [10:2] int16, duplicates: descending, kind 191 (no descending parts) ascending.
  std::multimap<int16_t, uint32_t, std::function<bool(int16_t, int16_t)>> by_level;
  explicit RandomModel(bool descending)
      : by_level([descending](int16_t a, int16_t b) { return descending ? a > b : a < b; }) {}
  std::map<std::string, uint32_t> by_number;                  // [0:6] unique

  static std::string town(const std::string& r) { return r.substr(6, 4); }
  static int16_t level(const std::string& r) {
    return static_cast<int16_t>(load_be16(reinterpret_cast<const uint8_t*>(r.data()) + 10));
  }
  void add(uint32_t n, const std::string& r) {
    records[n] = r;
    by_number[r.substr(0, 6)] = n;
    by_town.emplace(town(r), n);
    by_level.emplace(level(r), n);
  }
  // Erasing by key would drop all duplicates, so this goes through the entries equal to k until
  // the record number matches and removes that one.
  template <typename M, typename K>
  static void erase_one(M& m, const K& k, uint32_t n) {
    for (auto it = m.lower_bound(k); it != m.end() && it->first == k; ++it)
      if (it->second == n) {
        m.erase(it);
        return;
      }
  }
  void remove(uint32_t n) {
    // A copy, because the keys are still needed to find the entries in the sorts. The record must
    // exist: operator[] would otherwise add an empty one.
    const std::string r = records[n];
    by_number.erase(r.substr(0, 6));
    erase_one(by_town, town(r), n);
    erase_one(by_level, level(r), n);
    records.erase(n);
  }
  // For a record that keeps its number and its unique key, so by_number stays as it is. A sort
  // whose key is unchanged keeps the entry's place among its duplicates; a changed key puts it
  // behind the others of the new value. Going from ROME to OSLO, it becomes the last OSLO.
  void rewrite(uint32_t n, const std::string& r) {
    const std::string old = records[n];
    records[n] = r;
    if (town(old) != town(r)) {
      erase_one(by_town, town(old), n);
      by_town.emplace(town(r), n);
    }
    if (level(old) != level(r)) {
      erase_one(by_level, level(old), n);
      by_level.emplace(level(r), n);
    }
  }
};

std::vector<uint32_t> walk(IsamOpenFile& f, int sort) {
  std::vector<uint32_t> out;
  EXPECT_EQ(isam_select_index(f, sort), 0);
  // Clears the position an earlier walk or operation left in the cursor.
  f.cursor = IsamCursor{};
  for (uint32_t n = isam_step(f, IsamStep::kFirst, nullptr); n != 0; n = isam_step(f, IsamStep::kNext, nullptr))
    out.push_back(n);
  // Record number 0 ends the loop on failure as well as at the end, so the error number tells the
  // two apart.
  EXPECT_TRUE(g_isam_errno == kIsamEEndFile || g_isam_errno == 0) << g_isam_errno;
  return out;
}

template <typename M>
std::vector<uint32_t> order_of(const M& m) {
  std::vector<uint32_t> out;
  for (const auto& [k, n] : m) out.push_back(n);
  return out;
}

// Sort numbers follow creation order: BYNUMBER from isam_build, then BYTOWN and BYLEVEL from
// isam_add_index.
void check_against(IsamOpenFile& f, const RandomModel& m, const std::string& when) {
  ASSERT_EQ(walk(f, 0), order_of(m.by_number)) << when;
  ASSERT_EQ(walk(f, 1), order_of(m.by_town)) << when;
  ASSERT_EQ(walk(f, 2), order_of(m.by_level)) << when;
  // isam_record_count takes no file argument, so the current file is set for it.
  g_cur_isam_file = &f;
  ASSERT_EQ(isam_record_count(), static_cast<int64_t>(m.records.size())) << when;
}

uint32_t record_of(IsamOpenFile& f, const std::string& number) {
  IsamEntry e{};
  const int32_t r = isam_tree_seek_forward(f, f.keys[0], reinterpret_cast<const uint8_t*>(number.data()), 0,
                                           IsamSerialBound::kLow, false, &e);
  // The seek may stop at a different key when the number is absent, so the entry found is
  // compared. 0 stands for not found, as no record has that number.
  if (r != 1 || std::memcmp(e.key, number.data(), 6) != 0) return 0;
  return e.record;
}

// record_mode: kind 191's layout variant (3: variable-length records of
// 12 to 40 bytes, which move to a new slot when their size changes);
// compression: the key compression flags every sort is given.
void run_random(uint8_t kind, uint32_t node_size, int32_t record_mode, uint16_t compression, uint64_t seed,
                long ops) {
  const std::string dir = make_temp_dir();
  Pair p(dir);
  p.open_files(true);
  // Set just around the build; the later isam_open runs with the global back at 0.
  g_isam_record_mode = record_mode;
  const bool compat = kind == kIsamKindCompat;
  const bool variable = compat && record_mode >= 2;
  auto sort = [&](uint16_t position, uint16_t length, uint16_t type, bool duplicates, const char* name) {
    IsamKeyDescription d = part_sort(position, length, type, duplicates, name);
    d.flags |= compression;
    return d;
  };
  ASSERT_EQ(isam_build(kRecord, sort(0, 6, kIsamTypeChar, false, "BYNUMBER"), 0, node_size, 2, kind, 12), 0)
      << g_isam_errno;
  g_isam_record_mode = 0;
  IsamOpenFile* f = g_cur_isam_file;
  ASSERT_EQ(isam_add_index(*f, sort(6, 4, kIsamTypeChar, true, "BYTOWN")), 0) << g_isam_errno;
  const uint16_t level_type = compat ? kIsamTypeInt16 : kIsamTypeInt16 | kIsamDescending;
  ASSERT_EQ(isam_add_index(*f, sort(10, 2, level_type, true, "BYLEVEL")), 0) << g_isam_errno;

  std::mt19937_64 rng(seed);
  // The model's direction has to match level_type above: descending except for the compat kind.
  RandomModel m(!compat);
  uint32_t length = kRecord;
  // Builds a random record for the given number and, as a side effect, sets length for the engine
  // call that follows.
  auto make = [&](const std::string& number) {
    std::string r(kRecord, ' ');
    std::memcpy(r.data(), number.data(), 6);
    // Short names end in pad bytes, which trailing compression drops.
    static const char* towns[] = {"ROME", "OSLO", "LIMA", "BERN", "KIEV", "BONN", "DOHA", "LODZ", "UR  ", "A   "};
    std::memcpy(r.data() + 6, towns[rng() % 10], 4);
    // Levels run from -20 to 20, so negative keys test signed order: -20 is stored as the bytes FF
    // EC, which would sort last if compared unsigned.
    put_be16(reinterpret_cast<uint8_t*>(r.data()) + 10, static_cast<uint16_t>(static_cast<int16_t>(rng() % 41) - 20));
    for (size_t i = 12; i < r.size(); ++i) r[i] = static_cast<char>('a' + rng() % 26);
    // rng() % 29 gives 0 to 28, so lengths run from 12 to 40 and the three keys always fit.
    length = variable ? 12 + static_cast<uint32_t>(rng() % (kRecord - 11)) : kRecord;
    // The model keeps all 40 bytes with zeros past the length, so a shorter record still compares
    // equal to the zero-filled buffer it is read into.
    std::fill(r.begin() + length, r.end(), '\0');
    return r;
  };
  char number[8];
  for (long i = 0; i < ops; ++i) {
    std::snprintf(number, sizeof number, "%06u", static_cast<unsigned>(rng() % 3000));
    const std::string key(number, 6);
    const auto held = m.by_number.find(key);
    // Of ten draws, four write, two rewrite, two remove and two read. With 3000 possible numbers,
    // both held and absent keys come up often.
    const unsigned what = rng() % 10;
    if (what < 4) {
      const std::string r = make(key);
      const int32_t rc = isam_write_record(*f, reinterpret_cast<const uint8_t*>(r.data()), length);
      // A held number must be refused as a duplicate. The model is left alone, so a later check
      // would show any entry the refused write left in a sort.
      if (held != m.by_number.end()) {
        ASSERT_EQ(rc, -1);
        ASSERT_EQ(g_isam_errno, kIsamEDupl);
      } else {
        ASSERT_EQ(rc, 0) << g_isam_errno << " at " << i;
        m.add(f->current_record, r);
      }
    } else if (what < 6) {
      if (held == m.by_number.end()) continue;
      const std::string r = make(key);
      f->current_record = held->second;
      // Saved before the rewrite, since current_record may name a different record afterwards.
      const uint32_t was = held->second;
      ASSERT_EQ(isam_rewrite(*f, reinterpret_cast<const uint8_t*>(r.data()), length), 0) << g_isam_errno << " at " << i;
      // A moved record has a new number, so it counts as removed and added: it goes behind its
      // duplicates even where town or level did not change.
      if (f->current_record != was) {
        m.remove(was);
        m.add(f->current_record, r);
      } else {
        m.rewrite(was, r);
      }
    } else if (what < 8) {
      const uint32_t n = record_of(*f, key);
      ASSERT_EQ(n, held == m.by_number.end() ? 0u : held->second) << i;
      if (n == 0) continue;
      f->current_record = n;
      ASSERT_EQ(isam_delete_current(*f), 0) << g_isam_errno << " at " << i;
      m.remove(n);
    } else {
      const uint32_t n = record_of(*f, key);
      ASSERT_EQ(n, held == m.by_number.end() ? 0u : held->second) << i;
      if (n == 0) continue;
      std::vector<uint8_t> rec(kRecord);
      ASSERT_EQ(isam_read_data(*f, n, rec.data(), false), 0);
      ASSERT_EQ(std::string(rec.begin(), rec.end()), m.records[n]) << i;
    }
    // With the default count a run has 11111 operations, so this point comes at i = 3999 and i =
    // 7999.
    if (i % 4000 == 3999) check_against(*f, m, "after " + std::to_string(i + 1));
  }
  check_against(*f, m, "at the end");
  p.close_files();
  // Opened again, as another process would.
  p.open_files(false);
  // The old f is not used after the close; the reopened file is taken from g_cur_isam_file.
  ASSERT_EQ(isam_open(), 0) << g_isam_errno;
  check_against(*g_cur_isam_file, m, "reopened");
  p.close_files();
}

long total_ops() {
  const char* v = std::getenv("KB_ISAM_RANDOM_OPS");
  // Text that atol cannot read as a number gives 0, and the runs then compare empty pairs.
  return v != nullptr ? std::atol(v) : 100000;
}

}  // namespace

TEST(IsamRandom, OperationsMatchAModelPerSort) {
  struct Run {
    uint8_t kind;
    uint32_t node_size;
    int32_t record_mode;
    uint16_t compression;
  } runs[] = {{kIsamKindKisam, 128, 0, 0},
              {kIsamKindKisam, 1024, 0, 0},
              {kIsamKindMsort, 256, 0, 0},
              {kIsamKindMsort, 4096, 0, 0},
              {kIsamKindCompat, 512, 0, 0},
              {kIsamKindCompat, 256, 3, 0},
              {kIsamKindKisam, 256, 0, kIsamCompression},
              {kIsamKindMsort, 1024, 0, kIsamLeadCompress | kIsamTrailCompress | kIsamZeroPad},
              {kIsamKindCompat, 256, 3, kIsamDupCompress | kIsamTrailCompress}};
  // Integer division: 100000 over nine runs gives 11111 each, and a total below nine gives none.
  const long each = total_ops() / static_cast<long>(std::size(runs));
  uint64_t seed = 17;
  for (const Run& r : runs) {
    SCOPED_TRACE("kind " + std::to_string(r.kind) + " node " + std::to_string(r.node_size) + " mode " +
                 std::to_string(r.record_mode) + " compression " + std::to_string(r.compression));
    // Each run takes the next seed, from 17 on, so a failing configuration repeats with the same
    // operations as long as the count and the order of runs stay the same.
    run_random(r.kind, r.node_size, r.record_mode, r.compression, seed++, each);
    // A fatal assertion leaves just the function it is in, so the test has to stop the remaining
    // runs itself.
    if (HasFatalFailure()) return;
  }
}
