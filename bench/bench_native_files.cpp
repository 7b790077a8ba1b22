// Records per second through the native access routine, sent the way the
// I/O statements send them: a keyed file (DIRECT, key 10 bytes, record 100
// bytes) written in key order, read by key in a shuffled order, read in key
// order and emptied by REMOVE, the same on a B-tree file (DIRECT without a
// capacity), and an INDEXED file of the same records written and read by
// record number. 100,000 records; --records=N for
// another count (bench/run_file_peers.sh runs 1,000,000 with --records).
// The same records go to a KISAM pair with one sort and MSORT pairs with
// three and eight sorts (written, read by key, read in key order, removed).
// The peers in bench/peers/ do the same work on Berkeley DB and SQLite.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_records_main.h"
#include "channels/access_methods.h"
#include "channels/channel_layer.h"
#include "channels/file_descriptor.h"
#include "channels/native_access.h"
#include "channels/os_file.h"
#include "engine/big_endian.h"
#include "engine/main_loop.h"
#include "statements/stmt_file_create.h"

extern "C" {
#include "bench/peers/peer_common.h"
}

namespace {

// Drives the file layer without running any BASIC: a request is made by filling shared globals
// (the current channel, the I/O buffer, the operation and the option flags) and calling the
// channel's access routine. Work makes the plain files in a scratch directory, which becomes the
// current one, and IsamBench makes each sorted pair there on first use. The benchmarks then send
// one request per record and count failures. They build on each other, since a write fills the
// file that the later reads and removes use.
uint32_t g_records = 100000;

// Statement codes the routine tells apart.
constexpr uint8_t kWrite = 0x26;
constexpr uint8_t kRead = 0x2A;
constexpr uint8_t kRemove = 0x27;

// One channel on one file, as OPEN leaves it.
struct BenchChannel {
  FileDescriptor fdt{};
  ChannelBlock block{};

  explicit BenchChannel(const char* name) {
    clear_file_descriptor(fdt);
    std::snprintf(fdt.name, sizeof fdt.name, "%s", name);
    fdt.name_length = static_cast<uint8_t>(std::strlen(fdt.name));
    file_id_from_name(fdt.name, fdt.name_length, fdt.file_id);
  }
  // The access routine works on g_cur_channel, so the block is copied in before the call and back
  // afterwards; without the copy back, the position would be lost and sequential reads could not
  // go on from the last record. The key and record number options are cleared after the call, so
  // they hold for one request: a caller sets them again each time, and a request without them
  // continues from the current position.
  uint32_t send(uint32_t op, uint8_t stmt) {
    g_cur_channel = block;
    g_cur_channel.fdt = &fdt;
    g_channel_number = 1;
    g_io_op = op;
    g_stmt_code = stmt;
    g_io_status = 0;
    g_cur_access();
    block = g_cur_channel;
    g_opt_key = 0;
    g_opt_ind = 0;
    return g_io_status;
  }
  // Leaves the file closed, so open() must follow before any record is sent. A capacity of 0 makes
  // the B-tree form of a DIRECT file.
  bool create(uint8_t type, uint8_t key, uint32_t record, uint32_t capacity) {
    fdt.file_type = type;
    fdt.key_length = key;
    fdt.record_length = record;
    fdt.record_capacity = capacity;
    block = ChannelBlock{};
    block.access = native_access;
    const uint32_t status = send(kOpCreate, 0);
    if (status != 0) std::fprintf(stderr, "create %s: status %#x\n", fdt.name, status);
    return status == 0 && send(kOpClose, 0) == 0;
  }
  // The name is the one thing kept from the old descriptor. The rest is cleared, so that type and
  // lengths come from the file itself and not from what create() left behind. The file id is
  // derived again because the clearing wipes it too.
  bool open() {
    char name[kFdtNameBytes];
    std::memcpy(name, fdt.name, sizeof name);
    clear_file_descriptor(fdt);
    std::memcpy(fdt.name, name, sizeof name);
    fdt.name_length = static_cast<uint8_t>(std::strlen(fdt.name));
    file_id_from_name(fdt.name, fdt.name_length, fdt.file_id);
    block = ChannelBlock{};
    block.access = native_access;
    if (const uint32_t status = send(kOpOpen, 0)) {
      std::fprintf(stderr, "open %s: status %#x\n", fdt.name, status);
      return false;
    }
    // The block's lengths are copied between open and reopen, when the descriptor has been filled.
    // record_area() depends on block.key_length.
    block.record_length = fdt.record_length;
    block.key_length = fdt.key_length;
    block.walk_limit = static_cast<uint64_t>(INT64_MAX);
    return send(kOpReopen, 0) == 0;
  }
  void close() { send(kOpClose, 0); }
  // The buffer holds the key, a 2-byte length and then the record. With a 10-byte key the record
  // starts at offset 12; in the INDEXED file, which has no key, at offset 2.
  uint8_t* record_area() { return g_io_buffer + block.key_length + 2; }
  // Has to be called before each keyed request, because send() clears g_opt_key. The extra byte in
  // key is for the terminator, which is not copied into the buffer.
  void put_key(uint32_t i) {
    char key[KEY_BYTES + 1];
    make_key(key, i);
    std::memcpy(g_io_buffer, key, KEY_BYTES);
    g_opt_key = 1;
  }
};

struct Work {
  std::string dir;
  BenchChannel keyed{"BENCHKEY"};
  BenchChannel indexed{"BENCHIND"};
  BenchChannel btree{"BENCHBTR"};
  std::vector<uint32_t> order;
  bool ready = false;

  // The files have relative names, so the chdir must come before the first create. The chain
  // behind ready stops at the first failure, and the files after it are then neither created nor
  // opened.
  Work() {
    char tmpl[] = "/tmp/kbbench.XXXXXX";
    dir = mkdtemp(tmpl);
    if (chdir(dir.c_str()) != 0) return;
    grow_io_buffer(kKeyAreaBytes + 2 + RECORD_BYTES + 16);
    uint32_t* o = shuffled_order(g_records);
    order.assign(o, o + g_records);
    std::free(o);
    ready = keyed.create(kTypeSortDirect, KEY_BYTES, RECORD_BYTES, g_records) && keyed.open() &&
            indexed.create(kTypeIndexed, 0, RECORD_BYTES, g_records) && indexed.open() &&
            btree.create(kTypeSortDirect, KEY_BYTES, RECORD_BYTES, 0) && btree.open();
  }
  ~Work() {
    keyed.close();
    indexed.close();
    btree.close();
    const std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) std::perror("rm");
  }
};

// Built on the first call, when the capacities and the shuffled order are sized from g_records; a
// later change of the count would not reach them.
Work& work() {
  static Work w;
  return w;
}

// An MSORT or KISAM pair of the same records: the key (10 bytes) is the
// record's first field; every further sort takes the next 10 bytes, with
// duplicates allowed.
struct IsamBench {
  BenchChannel ch;
  int sorts;
  bool ready = false;

  // locked: the program holds LOCK on the pair, so no other task can reach
  // it and the requests take no lock calls of their own.
  IsamBench(const char* name, uint8_t type, int sort_count, bool locked = false) : ch(name), sorts(sort_count) {
    // Calling work() here also settles the order at exit: Work is complete before this object is,
    // so static destruction closes the pair first and removes the directory afterwards.
    if (!work().ready) return;
    for (int s = 0; s < kMaxSorts; ++s) g_sort_table[s] = IsamKeyDescription{};
    for (int s = 0; s < sorts; ++s) {
      IsamKeyDescription& d = g_sort_table[s];
      // The first sort is unique and the others accept duplicates. Sort s covers bytes 10*s to
      // 10*s+9 of the record, so with eight sorts the last one takes bytes 70 to 79, within the
      // 100-byte record. fill() writes its fields at the same offsets, and the two must stay in
      // step.
      d.flags = s == 0 ? 0 : kIsamDuplicates;
      d.part_count = 1;
      d.parts[0] = IsamKeyPart{static_cast<uint16_t>(10 * s), 10, 0, 0};
      d.key_length = 10;
      if (type == kTypeMsort) std::snprintf(d.name, sizeof d.name, "%d", s);
    }
    g_isam_create_block = IsamCreateBlock{0, RECORD_BYTES, 0, 1024, static_cast<uint8_t>(sorts), 2};
    ch.fdt.file_type = type;
    ch.fdt.record_length = RECORD_BYTES;
    ch.block = ChannelBlock{};
    ch.block.access = isam_access;
    ch.block.file_type = type;
    if (ch.send(kOpCreate, 0) != 0) {
      std::fprintf(stderr, "create %s failed\n", ch.fdt.name);
      return;
    }
    char keep[kFdtNameBytes];
    std::memcpy(keep, ch.fdt.name, sizeof keep);
    clear_file_descriptor(ch.fdt);
    std::memcpy(ch.fdt.name, keep, sizeof keep);
    ch.fdt.name_length = static_cast<uint8_t>(std::strlen(ch.fdt.name));
    file_id_from_name(ch.fdt.name, ch.fdt.name_length, ch.fdt.file_id);
    ch.block = ChannelBlock{};
    // The pair was created through isam_access, but the open request goes to native_access. The
    // block switches to isam_access only for the reopen and the record requests after it.
    ch.block.access = native_access;
    if (ch.send(kOpOpen, 0) != 0) return;
    ch.block.access = isam_access;
    ch.block.lock_pair = const_cast<RecordLockPair*>(&g_isam_lock_pair);
    // For a locked pair a refused LOCK also leaves ready false, so that unlocked figures cannot
    // pass for locked ones.
    ready = ch.send(kOpReopen, 0) == 0 && (!locked || ch.send(kOpLock, 0) == 0);
  }
  ~IsamBench() { ch.send(kOpClose, 0); }

  static void fill(uint8_t* rec, uint32_t i) {
    fill_record(rec, i);
    char key[KEY_BYTES + 1];
    make_key(key, i);
    std::memcpy(rec, key, KEY_BYTES);
    // The further sorts' fields: a thousand values each, so duplicates abound.
    for (int s = 1; s < 10; ++s) {
      char field[KEY_BYTES + 1];
      // For i=1 and s=1 this is (7919 + 1) % 1000 = 920. As 7919 and 1000 share no factor, 100,000
      // records give each value 100 times in every sort. Beyond about 542,000 records the product
      // wraps at 32 bits, which is well defined for unsigned numbers and still leaves a value
      // below 1000.
      make_key(field, (i * 7919u + static_cast<uint32_t>(s)) % 1000u);
      std::memcpy(rec + 10 * s, field, KEY_BYTES);
    }
  }
  // Compares the key alone, which is enough to tell which record came back.
  static bool holds(const uint8_t* rec, uint32_t i) {
    char key[KEY_BYTES + 1];
    make_key(key, i);
    return std::memcmp(rec, key, KEY_BYTES) == 0;
  }
};

// The pair is made on the first call, which happens while the benchmark's arguments are evaluated
// and so before the timed loop.
IsamBench& kisam1() {
  static IsamBench b("BENCHK1.IDX", kTypeKisam, 1);
  return b;
}
// Needs a file name of its own, since the pair of kisam1() stays open until the process ends.
IsamBench& kisam1_locked() {
  static IsamBench b("BENCHK1L.IDX", kTypeKisam, 1, true);
  return b;
}
IsamBench& msort3() {
  static IsamBench b("BENCHM3.IDX", kTypeMsort, 3);
  return b;
}
IsamBench& msort8() {
  static IsamBench b("BENCHM8.IDX", kTypeMsort, 8);
  return b;
}

void finish(benchmark::State& state, uint32_t failures) {
  // Counts a single pass over the records, which matches the Iterations(1) of the registrations
  // below. With more iterations the rate would come out too low.
  state.SetItemsProcessed(static_cast<int64_t>(g_records));
  state.counters["records_per_second"] = benchmark::Counter(g_records, benchmark::Counter::kIsRate);
  if (failures != 0) state.SkipWithError("a request failed");
}

void keyed_write(benchmark::State& state, BenchChannel& ch) {
  uint32_t failures = 0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < g_records; ++i) {
      ch.put_key(i);
      put_le16(g_io_buffer + KEY_BYTES, RECORD_BYTES);
      fill_record(ch.record_area(), i);
      failures += ch.send(kOpWrite, kWrite) != 0;
    }
  }
  finish(state, failures);
}

void keyed_random_read(benchmark::State& state, BenchChannel& ch) {
  Work& w = work();
  uint32_t failures = 0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < g_records; ++i) {
      ch.put_key(w.order[i]);
      // The record is checked only if the read succeeded, so one record adds at most one failure.
      failures += ch.send(kOpRead, kRead) != 0 || check_record(ch.record_area(), w.order[i]) != 0;
    }
  }
  finish(state, failures);
}

void keyed_sequential_read(benchmark::State& state, BenchChannel& ch) {
  uint32_t failures = 0;
  for (auto _ : state) {
    // From the first key on: the first read names it, the rest follow.
    ch.put_key(0);
    // This first read is checked for its status only; the contents are compared from record 1 on.
    failures += ch.send(kOpRead, kRead) != 0;
    for (uint32_t i = 1; i < g_records; ++i)
      failures += ch.send(kOpRead, kRead) != 0 || check_record(ch.record_area(), i) != 0;
  }
  finish(state, failures);
}

void keyed_remove(benchmark::State& state, BenchChannel& ch) {
  uint32_t failures = 0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < g_records; ++i) {
      ch.put_key(i);
      failures += ch.send(kOpRemove, kRemove) != 0;
    }
  }
  finish(state, failures);
}

void BM_KeyedWrite(benchmark::State& state) {
  Work& w = work();
  if (!w.ready) return state.SkipWithError("the files could not be made");
  keyed_write(state, w.keyed);
}
void BM_KeyedRandomRead(benchmark::State& state) { keyed_random_read(state, work().keyed); }
void BM_KeyedSequentialRead(benchmark::State& state) { keyed_sequential_read(state, work().keyed); }
void BM_KeyedRemove(benchmark::State& state) { keyed_remove(state, work().keyed); }

void BM_BtreeWrite(benchmark::State& state) {
  Work& w = work();
  if (!w.ready) return state.SkipWithError("the files could not be made");
  keyed_write(state, w.btree);
}
void BM_BtreeRandomRead(benchmark::State& state) { keyed_random_read(state, work().btree); }
void BM_BtreeSequentialRead(benchmark::State& state) { keyed_sequential_read(state, work().btree); }
void BM_BtreeRemove(benchmark::State& state) { keyed_remove(state, work().btree); }

void BM_IndexedWrite(benchmark::State& state) {
  Work& w = work();
  uint32_t failures = 0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < g_records; ++i) {
      put_le16(g_io_buffer, RECORD_BYTES);
      fill_record(w.indexed.record_area(), i);
      // The record number goes into the block, and g_opt_ind tells the routine to use it. The file
      // has no key, so the length stands at the very start of the buffer.
      w.indexed.block.position = i;
      g_opt_ind = 1;
      failures += w.indexed.send(kOpWrite, kWrite) != 0;
    }
  }
  finish(state, failures);
}

void BM_IndexedSequentialRead(benchmark::State& state) {
  Work& w = work();
  uint32_t failures = 0;
  for (auto _ : state) {
    w.indexed.block.position = 0;
    // Only the first read names its record number. send() then clears the option, and the position
    // it carries back in the block leads the following reads on.
    g_opt_ind = 1;
    failures += w.indexed.send(kOpRead, kRead) != 0;
    for (uint32_t i = 1; i < g_records; ++i)
      failures += w.indexed.send(kOpRead, kRead) != 0 || check_record(w.indexed.record_area(), i) != 0;
  }
  finish(state, failures);
}

}  // namespace

void isam_write(benchmark::State& state, IsamBench& b) {
  // A pair that could not be made counts as one failure, so finish() reports an error instead of
  // the rate of an empty loop.
  uint32_t failures = !b.ready;
  for (auto _ : state) {
    for (uint32_t i = 0; i < g_records && b.ready; ++i) {
      // No put_key() here: fill() puts the key into the record's first field, where the first sort
      // finds it.
      put_le16(g_io_buffer + b.ch.block.key_length, RECORD_BYTES);
      IsamBench::fill(g_io_buffer + b.ch.block.key_length + 2, i);
      failures += b.ch.send(kOpWrite, kWrite) != 0;
    }
  }
  finish(state, failures);
}

void isam_random_read(benchmark::State& state, IsamBench& b) {
  Work& w = work();
  uint32_t failures = !b.ready;
  for (auto _ : state) {
    for (uint32_t i = 0; i < g_records && b.ready; ++i) {
      b.ch.put_key(w.order[i]);
      failures += b.ch.send(kOpReadRecord, kRead) != 0 || !IsamBench::holds(b.ch.record_area(), w.order[i]);
    }
  }
  finish(state, failures);
}

void isam_sequential_read(benchmark::State& state, IsamBench& b) {
  uint32_t failures = !b.ready;
  for (auto _ : state) {
    if (!b.ready) break;
    b.ch.put_key(0);
    failures += b.ch.send(kOpReadRecord, kRead) != 0;
    for (uint32_t i = 1; i < g_records; ++i)
      failures += b.ch.send(kOpReadRecord, kRead) != 0 || !IsamBench::holds(b.ch.record_area(), i);
  }
  finish(state, failures);
}

void isam_remove(benchmark::State& state, IsamBench& b) {
  uint32_t failures = !b.ready;
  for (auto _ : state) {
    for (uint32_t i = 0; i < g_records && b.ready; ++i) {
      b.ch.put_key(i);
      failures += b.ch.send(kOpRemove, kRemove) != 0;
    }
  }
  finish(state, failures);
}

void BM_Kisam1Write(benchmark::State& state) { isam_write(state, kisam1()); }
void BM_Kisam1RandomRead(benchmark::State& state) { isam_random_read(state, kisam1()); }
void BM_Kisam1SequentialRead(benchmark::State& state) { isam_sequential_read(state, kisam1()); }
void BM_Kisam1Remove(benchmark::State& state) { isam_remove(state, kisam1()); }
void BM_Kisam1LockedWrite(benchmark::State& state) { isam_write(state, kisam1_locked()); }
void BM_Kisam1LockedRandomRead(benchmark::State& state) { isam_random_read(state, kisam1_locked()); }
void BM_Kisam1LockedSequentialRead(benchmark::State& state) { isam_sequential_read(state, kisam1_locked()); }
void BM_Kisam1LockedRemove(benchmark::State& state) { isam_remove(state, kisam1_locked()); }
void BM_Msort3Write(benchmark::State& state) { isam_write(state, msort3()); }
void BM_Msort3RandomRead(benchmark::State& state) { isam_random_read(state, msort3()); }
void BM_Msort3Remove(benchmark::State& state) { isam_remove(state, msort3()); }
void BM_Msort8Write(benchmark::State& state) { isam_write(state, msort8()); }

// The order of registration matters, as it is the order of running: the write fills the file, the
// reads need it full and the remove empties it. A filter that picks a read without its write finds
// no records.
BENCHMARK(BM_KeyedWrite)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyedRandomRead)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyedSequentialRead)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyedRemove)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BtreeWrite)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BtreeRandomRead)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BtreeSequentialRead)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BtreeRemove)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexedWrite)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexedSequentialRead)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kisam1Write)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kisam1RandomRead)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kisam1SequentialRead)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kisam1Remove)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kisam1LockedWrite)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kisam1LockedRandomRead)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kisam1LockedSequentialRead)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kisam1LockedRemove)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Msort3Write)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Msort3RandomRead)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Msort3Remove)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Msort8Write)->Iterations(1)->Unit(benchmark::kMillisecond);

// A main of its own is needed to take --records, which must reach g_records before the first
// benchmark calls work().
int main(int argc, char** argv) {
  return run_benchmarks_with_records(argc, argv, &g_records);
}
