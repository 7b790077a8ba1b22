// The record manager library through its one entry, BTRCALL, as kbasic
// loads it (from beside the kbasic binary): random inserts, updates and
// deletes on a three-key file against a model per key, the statuses of
// its refusals, indexes added and dropped on a filled file, locks between
// handles, and writers killed in the middle of their changes.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "btrv/btrv_api.h"
#include "btrv/btrv_pages.h"
#include "engine/big_endian.h"
#include "tests/extdata/btrieve_test_support.h"
#include "tests/support/isam_structure_check.h"
#include "tests/support/run_kbasic.h"

namespace {

BtrcallEntry load_manager() {
  std::string dir = KBASIC_PATH;
  dir.erase(dir.rfind('/'));
  void* lib = dlopen((dir + "/libkbtrv.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return nullptr;
  return reinterpret_cast<BtrcallEntry>(dlsym(lib, "BTRCALL"));
}

struct Seg {
  uint16_t position, length, flags;
  uint8_t type;
};

// A create buffer: record length, page size, keys as lists of segments.
std::vector<uint8_t> layout(uint16_t record, uint16_t page, const std::vector<std::vector<Seg>>& keys) {
  std::vector<uint8_t> b(kBtrvFileBlock, 0);
  put_le16(b.data(), record);
  put_le16(b.data() + 2, page);
  put_le16(b.data() + 4, static_cast<uint16_t>(keys.size()));
  for (const auto& key : keys) {
    for (size_t i = 0; i < key.size(); ++i) {
      uint8_t s[kBtrvKeyBlock] = {};
      put_le16(s, key[i].position);
      put_le16(s + 2, key[i].length);
      put_le16(s + 4, static_cast<uint16_t>(key[i].flags | (i + 1 < key.size() ? kBtrvKeySegmented : 0)));
      s[10] = key[i].type;
      b.insert(b.end(), s, s + kBtrvKeyBlock);
    }
  }
  return b;
}

// One file handle: its position block and a key buffer.
struct Btrv {
  BtrcallEntry call;
  uint8_t pos[kBtrvPositionBlock] = {};
  uint8_t key[kBtrvKeyBuffer] = {};

  int16_t op(uint16_t code, void* data, uint32_t* len, int8_t k) { return call(code, pos, data, len, key, 255, k); }
  int16_t open(const std::string& path, int8_t mode = kBtrvOpenNormal) {
    std::memset(key, 0, sizeof key);
    std::memcpy(key, path.c_str(), path.size());
    uint32_t len = 0;
    return op(kBtrvOpen, nullptr, &len, mode);
  }
  int16_t create(const std::string& path, std::vector<uint8_t> s) {
    std::memset(key, 0, sizeof key);
    std::memcpy(key, path.c_str(), path.size());
    uint32_t len = static_cast<uint32_t>(s.size());
    return op(kBtrvCreate, s.data(), &len, -1);
  }
  int16_t close() {
    uint32_t len = 0;
    return op(kBtrvClose, nullptr, &len, 0);
  }
  int16_t put(uint16_t code, std::string rec, int8_t k = 0) {
    uint32_t len = static_cast<uint32_t>(rec.size());
    return op(code, rec.data(), &len, k);
  }
  // A get; the record in *out.
  int16_t get(uint16_t code, int8_t k, const std::string& with_key = "", std::string* out = nullptr,
              uint32_t room = 512) {
    if (!with_key.empty()) {
      std::memset(key, 0, sizeof key);
      std::memcpy(key, with_key.data(), with_key.size());
    }
    std::vector<uint8_t> data(room);
    uint32_t len = room;
    const int16_t s = op(code, data.data(), &len, k);
    if (out != nullptr) out->assign(reinterpret_cast<char*>(data.data()), s == 0 ? len : 0);
    return s;
  }
};

// The three-key file of the model test: 8-byte unique code at 1, 4-byte
// group at 9 (duplicates, descending, modifiable), automatic number at 13.
constexpr uint16_t kRecord = 32;
std::vector<uint8_t> model_layout() {
  return layout(kRecord, 1024,
              {{{1, 8, kBtrvKeyExtended, kBtrvTypeString}},
               {{9, 4, kBtrvKeyExtended | kBtrvKeyDuplicates | kBtrvKeyDescending | kBtrvKeyModifiable, 0}},
               {{13, 4, kBtrvKeyExtended, kBtrvTypeAutoIncrement}}});
}

std::string record(const std::string& code, const std::string& group, uint32_t number, char fill) {
  std::string r(kRecord, fill);
  r.replace(0, 12, std::string(12, '\0'));
  r.replace(0, code.size(), code);
  r.replace(8, group.size(), group);
  put_le32(reinterpret_cast<uint8_t*>(r.data()) + 12, number);
  return r;
}

// Every record of key k walked first to last.
std::vector<std::string> walk(Btrv& b, int8_t k) {
  std::vector<std::string> got;
  std::string r;
  for (int16_t s = b.get(kBtrvGetFirst, k, "", &r); s == 0; s = b.get(kBtrvGetNext, k, "", &r)) got.push_back(r);
  return got;
}

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The pair as the ISAM checker reads it: the engine's bytes out of the
// checked pages, the manager's mark replaced by
// the engine's own kind-7 magic, the description it keeps in the header
// node's free bytes cleared.
isamcheck::PairReport check_pair(const std::string& path) {
  std::vector<uint8_t> index = btrvtest::engine_bytes(file_bytes(path));
  if (index.size() >= 2) put_be16(index.data(), 0xFE53);
  const uint32_t node = index.size() >= 8 ? load_be16(index.data() + 6) + 1u : 0;
  if (node > 96 && index.size() >= node) std::fill(index.begin() + 96, index.begin() + node - 3, 0);
  return isamcheck::inspect_isam_bytes(index, btrvtest::engine_bytes(file_bytes(path + ".kbd")));
}

class BtrieveManager : public ::testing::Test {
 protected:
  void SetUp() override {
    call_ = load_manager();
    ASSERT_NE(call_, nullptr) << dlerror();
    dir_ = make_temp_dir();
  }
  void TearDown() override {
    uint32_t len = 0;
    call_(kBtrvReset, nullptr, nullptr, &len, nullptr, 0, 0);
  }
  Btrv handle() { return Btrv{call_}; }
  BtrcallEntry call_ = nullptr;
  std::string dir_;
};

TEST_F(BtrieveManager, RandomChangesMatchAModelPerKeyAfterAReopen) {
  const std::string path = dir_ + "/MODEL";
  Btrv b = handle();
  ASSERT_EQ(b.create(path, model_layout()), 0);
  ASSERT_EQ(b.open(path), 0);
  std::map<std::string, std::string> model;  // code -> record
  std::mt19937 rng(40);
  const int ops = 100000;
  for (int i = 0; i < ops; ++i) {
    char code[9];
    std::snprintf(code, sizeof code, "C%07u", static_cast<unsigned>(rng() % 3000));
    const std::string group(4, static_cast<char>('A' + rng() % 6));
    const int what = static_cast<int>(rng() % 10);
    const bool present = model.count(code) != 0;
    std::string found;
    const int16_t g = b.get(kBtrvGetEqual, 0, code, &found);
    ASSERT_EQ(g, present ? 0 : kBtrvKeyNotFound) << i;
    if (present) {
      ASSERT_EQ(found, model[code]);
    }
    if (what < 5 && !present) {
      // A zero automatic number becomes the highest + 1.
      const std::string r = record(code, group, 0, static_cast<char>('a' + i % 26));
      ASSERT_EQ(b.put(kBtrvInsert, r), 0) << i;
      uint32_t highest = 0;
      for (const auto& m : model) highest = std::max(highest, load_le32(reinterpret_cast<const uint8_t*>(m.second.data()) + 12));
      model[code] = record(code, group, highest + 1, static_cast<char>('a' + i % 26));
    } else if (what < 5) {
      ASSERT_EQ(b.put(kBtrvInsert, model[code]), kBtrvDuplicateKey);
    } else if (what < 8 && present) {
      std::string r = model[code];
      r.replace(8, 4, group);
      r[20] = static_cast<char>('0' + i % 10);
      ASSERT_EQ(b.put(kBtrvUpdate, r), 0) << i;
      model[code] = r;
    } else if (present) {
      uint32_t len = 0;
      ASSERT_EQ(b.op(kBtrvDelete, nullptr, &len, 0), 0) << i;
      model.erase(code);
    }
  }
  ASSERT_EQ(b.close(), 0);
  ASSERT_EQ(b.open(path), 0);
  std::vector<std::string> by_code, by_group, by_number;
  std::multimap<std::string, std::string, std::greater<>> groups;
  std::map<uint32_t, std::string> numbers;
  for (const auto& [code, r] : model) {
    by_code.push_back(r);
    groups.emplace(r.substr(8, 4), r);
    numbers[load_le32(reinterpret_cast<const uint8_t*>(r.data()) + 12)] = r;
  }
  for (const auto& g : groups) by_group.push_back(g.second);
  for (const auto& n : numbers) by_number.push_back(n.second);
  EXPECT_EQ(walk(b, 0), by_code);
  // Duplicates of a group come in the order they were filed: compare the
  // groups' sequence and each group's members as sets.
  const std::vector<std::string> got_groups = walk(b, 1);
  ASSERT_EQ(got_groups.size(), by_group.size());
  EXPECT_EQ(std::multiset<std::string>(got_groups.begin(), got_groups.end()),
            std::multiset<std::string>(by_group.begin(), by_group.end()));
  for (size_t i = 0; i < got_groups.size(); ++i) ASSERT_EQ(got_groups[i].substr(8, 4), by_group[i].substr(8, 4));
  EXPECT_EQ(walk(b, 2), by_number);
  ASSERT_EQ(b.close(), 0);
  const isamcheck::PairReport report = check_pair(path);
  EXPECT_TRUE(report.problems.empty()) << report.problems.front();
  EXPECT_EQ(report.records_in_use, model.size());
}

TEST_F(BtrieveManager, RefusalsAnswerTheirStatuses) {
  const std::string path = dir_ + "/S";
  Btrv b = handle();
  EXPECT_EQ(b.open(path), kBtrvFileNotFound);
  {
    std::ofstream(dir_ + "/TEXT") << "plain text, not a record manager file\n";
  }
  EXPECT_EQ(b.open(dir_ + "/TEXT"), kBtrvNotBtrieveFile);
  EXPECT_EQ(b.get(kBtrvGetFirst, 0), kBtrvNotOpen);
  ASSERT_EQ(b.create(path, model_layout()), 0);
  EXPECT_EQ(b.create(path, model_layout()), kBtrvFileExists);
  // Descriptions the manager cannot hold make nothing.
  const struct {
    std::vector<uint8_t> s;
    int16_t status;
  } bad[] = {
      {layout(32, 1000, {{{1, 8, 0, 0}}}), kBtrvPageSizeError},
      {layout(32, 1024, {{{30, 8, 0, 0}}}), kBtrvKeyPosition},
      {layout(32, 1024, {{{1, 4, 0, 7}}}), kBtrvKeyLength},
      {layout(32, 1024, std::vector<std::vector<Seg>>(17, {{1, 8, kBtrvKeyDuplicates, 0}})), kBtrvKeyCount},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(b.create(dir_ + "/BAD", c.s), c.status);
    EXPECT_NE(access((dir_ + "/BAD").c_str(), F_OK), 0);
    EXPECT_NE(access((dir_ + "/BAD.kbd").c_str(), F_OK), 0);
  }
  ASSERT_EQ(b.open(path), 0);
  uint32_t len = 0;
  EXPECT_EQ(b.op(kBtrvUpdate, nullptr, &len, 0), kBtrvDataBufferShort);
  EXPECT_EQ(b.put(kBtrvUpdate, record("A", "G", 0, 'x')), kBtrvBadPositioning);
  EXPECT_EQ(b.put(kBtrvInsert, record("A", "GGGG", 0, 'x')), 0);
  EXPECT_EQ(b.put(kBtrvInsert, record("B", "GGGG", 0, 'y')), 0);
  EXPECT_EQ(b.get(kBtrvGetNext, 1), kBtrvBadPositioning);
  EXPECT_EQ(b.get(kBtrvGetEqual, 0, std::string("Q\0\0\0\0\0\0\0", 8)), kBtrvKeyNotFound);
  std::string r;
  EXPECT_EQ(b.get(kBtrvGetLast, 0, "", &r), 0);
  EXPECT_EQ(r.substr(0, 1), "B");
  EXPECT_EQ(b.get(kBtrvGetNext, 0), kBtrvEndOfFile);
  EXPECT_EQ(b.get(kBtrvGetEqual, 0, std::string("A\0\0\0\0\0\0\0", 8), &r), 0);
  EXPECT_EQ(b.get(kBtrvGetEqual, 0, "", &r, 8), kBtrvDataBufferShort);
  EXPECT_EQ(b.get(kBtrvGetEqual, 5), kBtrvBadKeyNumber);
  ASSERT_EQ(b.get(kBtrvGetEqual, 0, std::string("A\0\0\0\0\0\0\0", 8), &r), 0);
  std::string changed = r;
  changed[0] = 'Z';
  EXPECT_EQ(b.put(kBtrvUpdate, changed), kBtrvKeyNotModifiable);
  EXPECT_EQ(b.op(99, nullptr, &len, 0), kBtrvBadOperation);
  // Between two handles: an exclusive open and a record lock.
  Btrv other = handle();
  EXPECT_EQ(other.open(path, kBtrvOpenExclusive), kBtrvFileLocked);
  ASSERT_EQ(other.open(path), 0);
  EXPECT_EQ(b.get(kBtrvGetEqual + kBtrvLockBias, 0, std::string("A\0\0\0\0\0\0\0", 8)), 0);
  EXPECT_EQ(other.get(kBtrvGetEqual + kBtrvLockBias, 0, std::string("A\0\0\0\0\0\0\0", 8)), kBtrvRecordLocked);
  EXPECT_EQ(other.get(kBtrvGetEqual, 0, std::string("A\0\0\0\0\0\0\0", 8)), 0);
  uint8_t position[4] = {};
  len = 4;
  ASSERT_EQ(b.op(kBtrvGetPosition, position, &len, 0), 0);
  len = 4;
  ASSERT_EQ(b.op(kBtrvUnlock, position, &len, -1), 0);
  EXPECT_EQ(other.get(kBtrvGetEqual + kBtrvLockBias, 0, std::string("A\0\0\0\0\0\0\0", 8)), 0);
  // A file another handle has open cannot take an index.
  std::vector<uint8_t> seg(kBtrvKeyBlock, 0);
  put_le16(seg.data(), 17);
  put_le16(seg.data() + 2, 4);
  len = kBtrvKeyBlock;
  EXPECT_EQ(b.op(kBtrvCreateIndex, seg.data(), &len, 0), kBtrvFileLocked);
  EXPECT_EQ(other.close(), 0);
  EXPECT_EQ(b.close(), 0);
  EXPECT_EQ(b.close(), kBtrvNotOpen);
}

TEST_F(BtrieveManager, IndexesAddedAndDroppedOnAFilledFileAndTheStat) {
  const std::string path = dir_ + "/IX";
  Btrv b = handle();
  ASSERT_EQ(b.create(path, layout(16, 512, {{{1, 4, kBtrvKeyExtended, 0}}})), 0);
  ASSERT_EQ(b.open(path, kBtrvOpenExclusive), 0);
  for (int i = 0; i < 300; ++i) {
    char r[17];
    std::snprintf(r, sizeof r, "%04d%04d%08d", i, (i * 37) % 300, i);
    ASSERT_EQ(b.put(kBtrvInsert, std::string(r, 16)), 0);
  }
  std::vector<uint8_t> seg(2 * kBtrvKeyBlock, 0);
  put_le16(seg.data(), 5);
  put_le16(seg.data() + 2, 4);
  put_le16(seg.data() + 4, kBtrvKeySegmented | kBtrvKeyDescending | kBtrvKeyExtended);
  put_le16(seg.data() + 16, 1);
  put_le16(seg.data() + 18, 2);
  put_le16(seg.data() + 20, kBtrvKeyExtended);
  uint32_t len = static_cast<uint32_t>(seg.size());
  ASSERT_EQ(b.op(kBtrvCreateIndex, seg.data(), &len, 0), 0);
  std::string r;
  ASSERT_EQ(b.get(kBtrvGetFirst, 1, "", &r), 0);
  EXPECT_EQ(r.substr(4, 4), "0299");
  ASSERT_EQ(b.get(kBtrvGetNext, 1, "", &r), 0);
  EXPECT_EQ(r.substr(4, 4), "0298");
  // Less than and less or equal step back from a key.
  ASSERT_EQ(b.get(kBtrvGetLess, 0, "0100", &r), 0);
  EXPECT_EQ(r.substr(0, 4), "0099");
  ASSERT_EQ(b.get(kBtrvGetLessEqual, 0, "0100", &r), 0);
  EXPECT_EQ(r.substr(0, 4), "0100");
  ASSERT_EQ(b.get(kBtrvGetLess, 0, "9999", &r), 0);
  EXPECT_EQ(r.substr(0, 4), "0299");
  EXPECT_EQ(b.get(kBtrvGetLess, 0, "0000"), kBtrvEndOfFile);
  // A key-only get leaves the data alone and gives the key.
  ASSERT_EQ(b.get(kBtrvKeyOnly + kBtrvGetLast, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.key), 4), "0299");
  b.close();
  ASSERT_EQ(b.open(path), 0);
  uint8_t stat[512] = {};
  len = 20;
  EXPECT_EQ(b.op(kBtrvStat, stat, &len, 0), kBtrvDataBufferShort);
  len = sizeof stat;
  ASSERT_EQ(b.op(kBtrvStat, stat, &len, 0), 0);
  EXPECT_EQ(len, 16u + 3 * 16u);
  EXPECT_EQ(load_le16(stat), 16);
  EXPECT_EQ(load_le16(stat + 2), 512);
  EXPECT_EQ(load_le16(stat + 4), 2);
  EXPECT_EQ(load_le32(stat + 6), 300u);
  EXPECT_EQ(load_le16(stat + 32), 5);  // key 1's first segment
  EXPECT_EQ(load_le16(stat + 36), kBtrvKeySegmented | kBtrvKeyDescending | kBtrvKeyExtended);
  EXPECT_EQ(load_le16(stat + 48), 1);
  b.close();
  ASSERT_EQ(b.open(path, kBtrvOpenExclusive), 0);
  EXPECT_EQ(b.op(kBtrvDropIndex, nullptr, &len, 0), kBtrvBadKeyNumber);
  ASSERT_EQ(b.op(kBtrvDropIndex, nullptr, &len, 1), 0);
  EXPECT_EQ(b.get(kBtrvGetFirst, 1), kBtrvBadKeyNumber);
  b.close();
  ASSERT_EQ(b.open(path), 0);
  len = sizeof stat;
  ASSERT_EQ(b.op(kBtrvStat, stat, &len, 0), 0);
  EXPECT_EQ(load_le16(stat + 4), 1);
  b.close();
  const isamcheck::PairReport report = check_pair(path);
  EXPECT_TRUE(report.problems.empty()) << report.problems.front();
}

TEST_F(BtrieveManager, DamagedFilesAnswerAnErrorStatus) {
  const std::string path = dir_ + "/D";
  Btrv b = handle();
  ASSERT_EQ(b.create(path, model_layout()), 0);
  ASSERT_EQ(b.open(path), 0);
  for (int i = 0; i < 200; ++i) {
    char code[9];
    std::snprintf(code, sizeof code, "D%07d", i);
    ASSERT_EQ(b.put(kBtrvInsert, record(code, "GGGG", 0, 'd')), 0);
  }
  b.close();
  const std::vector<uint8_t> good = file_bytes(path);
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> bad = good;
    const int flips = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < flips; ++i) bad[2 + rng() % (bad.size() - 2)] = static_cast<uint8_t>(rng());
    if (round % 50 == 0) bad.resize(rng() % bad.size());
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bad.data()), static_cast<std::streamsize>(bad.size()));
    }
    const int16_t s = b.open(path);
    if (s != 0) {
      EXPECT_TRUE(s == kBtrvIoError || s == kBtrvNotBtrieveFile) << s;
      continue;
    }
    // Whatever it answers, a walk ends.
    for (int8_t k = 0; k < 3; ++k) {
      std::string r;
      int steps = 0;
      for (int16_t g = b.get(kBtrvGetFirst, k, "", &r); g == 0 && steps < 1000; g = b.get(kBtrvGetNext, k, "", &r))
        ++steps;
      EXPECT_LT(steps, 1000);
    }
    b.close();
  }
}

void put_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Pages a handle has read and checked are not read again while it holds
// the file, yet a change another program makes behind the locks of an
// open handle, keeping the file's size, is damage at the handle's next
// request: a byte of every data page changed in place fails every get.
TEST_F(BtrieveManager, APageChangedBehindAnOpenHandleIsAnErrorAtItsNextGet) {
  const std::string path = dir_ + "/C";
  Btrv b = handle();
  ASSERT_EQ(b.create(path, model_layout()), 0);
  ASSERT_EQ(b.open(path), 0);
  std::vector<std::string> codes;
  for (int i = 0; i < 200; ++i) {
    char code[9];
    std::snprintf(code, sizeof code, "C%07d", i);
    codes.emplace_back(code);
    ASSERT_EQ(b.put(kBtrvInsert, record(code, "HHHH", 0, 'c')), 0);
  }
  for (const std::string& code : codes) ASSERT_EQ(b.get(kBtrvGetEqual, 0, code), 0) << code;
  std::vector<uint8_t> bytes = file_bytes(path + ".kbd");
  for (size_t at = kBtrvFileHeader + kBtrvPageHead + 40; at < bytes.size(); at += kBtrvPageBytes) bytes[at] ^= 0x5A;
  {
    std::fstream out(path + ".kbd", std::ios::binary | std::ios::in | std::ios::out);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // The file system's clock moves in steps coarser than this test: the
  // change is given a time of its own.
  const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (path + ".kbd").c_str(), times, 0), 0);
  for (const std::string& code : codes) EXPECT_EQ(b.get(kBtrvGetEqual, 0, code), kBtrvIoError) << code;
  b.close();
}

// The page fuzzer: copies of a sound 600-record file, each with one file
// of the pair damaged (bytes changed, a kilobyte zeroed, a page written
// over another of the same or of the other file, two pages swapped, the
// file cut), deterministic from its seed. Whatever a copy answers, every
// record it gives is one that was written, a walk in any key gives them
// all or ends in an error (never end of file early), and every key is
// found or the get fails with an error (never "not found").
TEST_F(BtrieveManager, APageFuzzerNeverShortensAWalkOrLosesOrChangesARecord) {
  const std::string path = dir_ + "/F";
  Btrv b = handle();
  ASSERT_EQ(b.create(path, model_layout()), 0);
  ASSERT_EQ(b.open(path), 0);
  constexpr int kRecords = 600;
  for (int i = 0; i < kRecords; ++i) {
    char code[9];
    std::snprintf(code, sizeof code, "F%07d", (i * 7919) % 10007);
    ASSERT_EQ(b.put(kBtrvInsert, record(code, std::string(4, static_cast<char>('A' + i % 5)), 0, 'f')), 0);
  }
  std::map<std::string, std::string> written;  // code -> record, as stored
  for (const std::string& r : walk(b, 0)) written[r.substr(0, 8)] = r;
  ASSERT_EQ(written.size(), static_cast<size_t>(kRecords));
  b.close();
  const std::vector<uint8_t> files[2] = {file_bytes(path), file_bytes(path + ".kbd")};
  const std::string names[2] = {path, path + ".kbd"};
  auto pages = [](const std::vector<uint8_t>& f) { return (f.size() - kBtrvFileHeader) / kBtrvPageBytes; };
  int opened = 0, failed_walks = 0;
  for (uint32_t seed = 1; seed <= 150; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const int which = static_cast<int>(rng() % 2);
    std::vector<uint8_t> bad = files[which];
    const std::vector<uint8_t>& other = files[1 - which];
    const size_t n = pages(bad);
    auto page_at = [](size_t p) { return kBtrvFileHeader + p * kBtrvPageBytes; };
    switch (rng() % 6) {
      case 0:
        for (int e = 0, count = 1 + static_cast<int>(rng() % 8); e < count; ++e)
          bad[kBtrvFileHeader + rng() % (bad.size() - kBtrvFileHeader)] = static_cast<uint8_t>(rng());
        break;
      case 1: {
        const size_t at = rng() % bad.size();
        std::fill(bad.begin() + static_cast<std::ptrdiff_t>(at),
                  bad.begin() + static_cast<std::ptrdiff_t>(std::min(bad.size(), at + 1024)), 0);
        break;
      }
      case 2: {
        const size_t from = rng() % n, to = rng() % n;
        std::copy_n(files[which].begin() + static_cast<std::ptrdiff_t>(page_at(from)), kBtrvPageBytes,
                    bad.begin() + static_cast<std::ptrdiff_t>(page_at(to)));
        break;
      }
      case 3: {
        const size_t p = rng() % std::min(n, pages(other));
        std::copy_n(other.begin() + static_cast<std::ptrdiff_t>(page_at(p)), kBtrvPageBytes,
                    bad.begin() + static_cast<std::ptrdiff_t>(page_at(p)));
        break;
      }
      case 4: {
        const size_t p = rng() % n, q = rng() % n;
        std::swap_ranges(bad.begin() + static_cast<std::ptrdiff_t>(page_at(p)),
                         bad.begin() + static_cast<std::ptrdiff_t>(page_at(p) + kBtrvPageBytes),
                         bad.begin() + static_cast<std::ptrdiff_t>(page_at(q)));
        break;
      }
      default:
        bad.resize(rng() % 2 ? page_at(rng() % n) : rng() % bad.size());
        break;
    }
    put_file(names[which], bad);
    put_file(names[1 - which], files[1 - which]);
    const int16_t s = b.open(path);
    if (s != 0) {
      EXPECT_TRUE(s == kBtrvIoError || s == kBtrvNotBtrieveFile) << s;
      continue;
    }
    ++opened;
    for (int8_t k = 0; k < 3; ++k) {
      std::string r;
      size_t got = 0;
      int16_t g = b.get(kBtrvGetFirst, k, "", &r);
      for (; g == 0 && got <= written.size(); g = b.get(kBtrvGetNext, k, "", &r), ++got) {
        const auto it = written.find(r.substr(0, 8));
        ASSERT_TRUE(it != written.end() && it->second == r) << "key " << int(k) << " step " << got;
      }
      ASSERT_LE(got, written.size()) << "key " << int(k);
      if (g == kBtrvEndOfFile)
        EXPECT_EQ(got, written.size()) << "a walk in key " << int(k) << " ended early";
      else
        ++failed_walks;
      EXPECT_NE(g, 0);
    }
    for (const auto& [code, rec] : written) {
      std::string r;
      const int16_t g = b.get(kBtrvGetEqual, 0, code, &r);
      if (g == 0) {
        EXPECT_EQ(r, rec) << code;
      } else {
        EXPECT_TRUE(g != kBtrvKeyNotFound && g != kBtrvEndOfFile) << code << " " << g;
      }
    }
    b.close();
  }
  // The copies that open at all meet their damage in the walks.
  EXPECT_GT(opened, 0);
  EXPECT_GT(failed_walks, 0);
}

// A writer killed at random points leaves a file that opens and reads in
// every key, its records matching between the keys.
TEST_F(BtrieveManager, AWriterKilledAnywhereLeavesAReadableFile) {
  const std::string path = dir_ + "/K";
  {
    Btrv b = handle();
    ASSERT_EQ(b.create(path, model_layout()), 0);
  }
  std::mt19937 rng(11);
  for (int round = 0; round < 8; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Btrv w = handle();
      if (w.open(path) != 0) _exit(2);
      for (int i = 0;; ++i) {
        char code[9];
        std::snprintf(code, sizeof code, "K%07d", (i * 7919 + round * 13) % 5000);
        std::string r;
        if (w.get(kBtrvGetEqual, 0, code, &r) == 0) {
          uint32_t len = 0;
          if (i % 3 == 0) w.op(kBtrvDelete, nullptr, &len, 0);
          else w.put(kBtrvUpdate, r.replace(8, 4, std::string(4, static_cast<char>('A' + i % 5))));
        } else {
          w.put(kBtrvInsert, record(code, "GGGG", 0, 'k'));
        }
      }
    }
    usleep(20000 + static_cast<useconds_t>(rng() % 80000));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    Btrv b = handle();
    ASSERT_EQ(b.open(path), 0) << round;
    const size_t count = walk(b, 0).size();
    EXPECT_EQ(walk(b, 1).size(), count) << round;
    EXPECT_EQ(walk(b, 2).size(), count) << round;
    b.close();
  }
  const isamcheck::PairReport report = check_pair(path);
  EXPECT_TRUE(report.problems.empty()) << report.problems.front();
}

}  // namespace
