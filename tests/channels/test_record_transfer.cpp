// Record reads and writes of INDEXED, SERIAL and SORT/DIRECT files through
// the native access routine: by index, in sequence and by key, the
// channel's place after each request, and the locks between channels.
#include <gtest/gtest.h>

#include <string>

#include "channels/io_status.h"
#include "channels/record_locks.h"
#include "startup/prm_options.h"
#include "tests/channels/native_access_fixture.h"

namespace {

// The caller must keep s no longer than n: the subtraction is unsigned, so a longer s would ask
// for a huge string and throw.
std::string padded(const std::string& s, size_t n) { return s + std::string(n - s.size(), '\0'); }

// Reads forward until end of file; the records in order.
std::vector<std::string> read_all(TestChannel& c) {
  // Starts at the channel's current place, not at the first record, so callers open the file again
  // first. The loop stops at the first nonzero status, and the check after it tells a true end of
  // file from a read that failed midway.
  std::vector<std::string> out;
  std::string rec;
  uint32_t status;
  while ((status = c.read_record(&rec)) == 0) out.push_back(rec);
  EXPECT_EQ(status, kStatusFailEndOfFile);
  return out;
}

}  // namespace

TEST(RecordTransfer, IndexedRecordsByIndexAndInSequence) {
  const std::string dir = make_temp_dir();
  TestChannel c(dir + "/CUST");
  ASSERT_EQ(c.create(kTypeIndexed, 0, 8, 10), 0u);
  ASSERT_EQ(c.open_file(), 0u);
  EXPECT_EQ(c.write_record("AAAAAAAA"), 0u);
  EXPECT_EQ(c.write_record("BBBBB"), 0u);
  // Indexes count from zero, so 9 is the last of the ten records. Records 2 to 8 stay unwritten.
  EXPECT_EQ(c.write_index(9, "LAST"), 0u);
  // Nine bytes against a record size of eight: the write is refused, not cut short.
  EXPECT_EQ(c.write_record("TOO LONG!"), kStatusFailed | kStatusRecordTooLarge);

  std::string rec;
  EXPECT_EQ(c.read_index(9, &rec), 0u);
  EXPECT_EQ(rec, padded("LAST", 8));
  EXPECT_EQ(c.read_index(10, &rec), kStatusFailEndOfFile);
  // An index close to 2^64: multiplied by the record size 8 it would wrap around in 64 bits, so
  // the limit has to hold for the index itself and not just for a computed offset.
  EXPECT_EQ(c.read_index(~0ULL - 5, &rec), kStatusFailEndOfFile);
  EXPECT_EQ(c.write_index(10, "X"), kStatusFailEndOfFile);

  // A short write is padded with zero bytes; records lie behind the header.
  const std::vector<uint8_t> bytes = file_bytes(c.path);
  // The file has its full size with only three records written: 26 header bytes and 10 records of
  // 8, 106 in all.
  ASSERT_EQ(bytes.size(), 26u + 10 * 8);
  // Record 1 starts at 26 + 1 * 8 = 34 and ends before 42.
  EXPECT_EQ(std::string(bytes.begin() + 34, bytes.begin() + 42), padded("BBBBB", 8));

  ASSERT_EQ(c.close_file(), 0u);
  ASSERT_EQ(c.open_file(), 0u);
  const std::vector<std::string> all = read_all(c);
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all[0], "AAAAAAAA");
  EXPECT_EQ(all[1], padded("BBBBB", 8));
  // A record never written reads as zeros; it is neither skipped nor taken for the end of the
  // file.
  EXPECT_EQ(all[5], std::string(8, '\0'));
  EXPECT_EQ(all[9], padded("LAST", 8));
}

TEST(RecordTransfer, SerialRecordsAppendAndReadInOrder) {
  const std::string dir = make_temp_dir();
  TestChannel c(dir + "/LOG");
  ASSERT_EQ(c.create(kTypeSerial, 0, 80, 100), 0u);
  ASSERT_EQ(c.open_file(), 0u);
  // Longer than the 80 bytes given to create, which a SERIAL file accepts.
  const std::string long_record(300, 'x');
  EXPECT_EQ(c.write_record("ONE"), 0u);
  EXPECT_EQ(c.write_record("TWO"), 0u);
  EXPECT_EQ(c.write_record(long_record), 0u);

  const std::vector<uint8_t> bytes = file_bytes(c.path);
  // The records start at 37, after 26 header bytes and 11 of serial header. "ONE" and "TWO" take 1
  // + 3 bytes each, the long record 3 + 300, and three more bytes follow the last record.
  ASSERT_EQ(bytes.size(), 37u + 4 + 4 + 303 + 3);
  // The bytes 1, 0x42 hold the end offset, counted from byte 26: 0x142 = 322 = 11 + 4 + 4 + 303.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 26, bytes.begin() + 37),
            (std::vector<uint8_t>{0, 0, 4, 0, 0, 1, 0x42, 0, 0, 'S', 1}));
  EXPECT_EQ(bytes[37], 4);  // size prefix: data length + 1
  EXPECT_EQ(bytes[45], 0);  // the long form: zero, then data length + 3
  EXPECT_EQ(load_be16(&bytes[46]), 303);

  ASSERT_EQ(c.close_file(), 0u);
  ASSERT_EQ(c.open_file(), 0u);
  EXPECT_EQ(read_all(c), (std::vector<std::string>{"ONE", "TWO", long_record}));
  std::string rec;
  // SERIAL records have no fixed size, yet an index still counts them from zero, and it can go
  // back after the end was reached.
  EXPECT_EQ(c.read_index(1, &rec), 0u);
  EXPECT_EQ(rec, "TWO");
  EXPECT_EQ(c.read_index(3, &rec), kStatusFailEndOfFile);
}

TEST(RecordTransfer, SerialEofSettingBoundsTheFileByItsCapacity) {
  const std::string dir = make_temp_dir();
  TestChannel c(dir + "/LOG");
  ASSERT_EQ(c.create(kTypeSerial, 0, 4, 2), 0u);
  ASSERT_EQ(c.open_file(), 0u);
  // The switch is global to the test program. The checks up to its reset are EXPECTs, since a
  // failing ASSERT would return early and leave it set for later tests.
  g_prm_switches[kPrmSerialEof] = 1;
  EXPECT_EQ(c.write_record("ab"), 0u);
  EXPECT_EQ(c.write_record("cd"), 0u);
  EXPECT_EQ(c.write_record("ef"), kStatusFailEndOfFile);
  g_prm_switches[kPrmSerialEof] = 0;
  // With the switch off, the same third record goes in beyond the capacity of two.
  EXPECT_EQ(c.write_record("ef"), 0u);
  ASSERT_EQ(c.close_file(), 0u);
  ASSERT_EQ(c.open_file(), 0u);
  EXPECT_EQ(read_all(c), (std::vector<std::string>{"ab", "cd", "ef"}));
}

TEST(RecordTransfer, SerialWalkRefusesDamagedSizes) {
  const std::string dir = make_temp_dir();
  TestChannel c(dir + "/LOG");
  ASSERT_EQ(c.create(kTypeSerial, 0, 80, 100), 0u);
  ASSERT_EQ(c.open_file(), 0u);
  ASSERT_EQ(c.write_record("ONE"), 0u);
  ASSERT_EQ(c.write_record("TWO"), 0u);
  ASSERT_EQ(c.close_file(), 0u);
  // The first record's size runs past the end offset.
  put_bytes_at(c.path, 37, {200});
  ASSERT_EQ(c.open_file(), 0u);
  std::string rec;
  // The records end at 37 + 4 + 4 = 45, while a size of 200 would reach to 237.
  EXPECT_EQ(c.read_record(&rec), kStatusFailCorrupt);
  ASSERT_EQ(c.close_file(), 0u);
  // A serial header without its mark.
  put_bytes_at(c.path, 26 + 9, {'X'});
  ASSERT_EQ(c.open_file(), 0u);
  EXPECT_EQ(c.read_record(&rec), kStatusFailCorrupt);
  // The write is refused as well, so nothing is appended behind a header that cannot be trusted.
  EXPECT_EQ(c.write_record("NEW"), kStatusFailCorrupt);
}

TEST(RecordTransfer, SortFileByKeyAndInKeyOrder) {
  const std::string dir = make_temp_dir();
  TestChannel c(dir + "/KEYS");
  ASSERT_EQ(c.create(kTypeSortDirect, 4, 6, 20), 0u);
  ASSERT_EQ(c.open_file(), 0u);
  EXPECT_EQ(c.write_record("dd", "D"), 0u);
  EXPECT_EQ(c.write_record("bb", "B"), 0u);
  EXPECT_EQ(c.write_record("ff", "F"), 0u);
  // New keys take records in the order of writing, and D was written first.
  const uint64_t record_of_d = 0;

  std::string rec;
  EXPECT_EQ(c.read_record(&rec, "B"), 0u);
  EXPECT_EQ(rec, padded("bb", 6));
  EXPECT_EQ(c.read_record(&rec), 0u);
  EXPECT_EQ(rec, padded("dd", 6));

  // A missing key moves the place to it; a FIND of one leaves the place.
  EXPECT_EQ(c.read_record(&rec, "C"), kStatusFailMissingKey);
  EXPECT_EQ(c.read_record(&rec), 0u);
  EXPECT_EQ(rec, padded("dd", 6));
  EXPECT_EQ(c.read_record(&rec, "A", kStmtFind), kStatusFailMissingKey);
  EXPECT_EQ(c.read_record(&rec), 0u);
  EXPECT_EQ(rec, padded("ff", 6));
  EXPECT_EQ(c.read_record(&rec), kStatusFailEndOfFile);
  // Steps back from F, the last key read; the failed read at the end did not count as a step.
  EXPECT_EQ(c.read_record(&rec, nullptr, kStmtPread), 0u);
  EXPECT_EQ(rec, padded("dd", 6));

  // An existing key is rewritten, or refused under DOM=.
  g_opt_dom = 100;
  // The key exists, yet the refusal comes back as a missing key. The setting is spent by this one
  // request: the next write succeeds without a reset here.
  EXPECT_EQ(c.write_record("no", "B"), kStatusFailMissingKey);
  EXPECT_EQ(c.write_record("b2", "B"), 0u);
  EXPECT_EQ(c.read_record(&rec, "B"), 0u);
  EXPECT_EQ(rec, padded("b2", 6));
  // A write without KEY= goes to the current key.
  EXPECT_EQ(c.write_record("b3"), 0u);
  EXPECT_EQ(c.read_record(&rec, "B"), 0u);
  EXPECT_EQ(rec, padded("b3", 6));

  // KEY( looks ahead without moving the channel.
  EXPECT_EQ(c.send(kOpKeyStep), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_io_buffer + 6), 4), padded("D", 4));
  EXPECT_EQ(c.read_record(&rec), 0u);
  EXPECT_EQ(rec, padded("dd", 6));

  // REMOVE frees the record; the next new key takes it.
  c.set_key("D");
  EXPECT_EQ(c.send(kOpRemove, kStmtRemove), 0u);
  EXPECT_EQ(c.read_record(&rec, "D"), kStatusFailMissingKey);
  c.set_key("D");
  EXPECT_EQ(c.send(kOpRemove, kStmtRemove), kStatusFailMissingKey);
  EXPECT_EQ(c.write_record("ee", "E"), 0u);
  // E reuses record 0 instead of taking the unused record 3.
  EXPECT_EQ(c.block.position, record_of_d);

  ASSERT_EQ(c.close_file(), 0u);
  ASSERT_EQ(c.open_file(), 0u);
  // Key order, not record order: B lies in record 1, E in record 0, F in record 2.
  EXPECT_EQ(read_all(c), (std::vector<std::string>{padded("b3", 6), padded("ee", 6), padded("ff", 6)}));
}

TEST(RecordTransfer, SortFileLimitsAndKeyOnlyFiles) {
  const std::string dir = make_temp_dir();
  TestChannel full(dir + "/FULL");
  ASSERT_EQ(full.create(kTypeSortDirect, 2, 4, 2), 0u);
  ASSERT_EQ(full.open_file(), 0u);
  // No key has been used on this channel yet, so there is no current key for the write to go to.
  EXPECT_EQ(full.write_record("a"), kStatusFailAccess);
  EXPECT_EQ(full.write_record("a", "A"), 0u);
  EXPECT_EQ(full.write_record("b", "B"), 0u);
  EXPECT_EQ(full.write_record("c", "C"), kStatusFailEndOfFile);
  // Rewriting an existing key needs no free record, so it works in a full file.
  EXPECT_EQ(full.write_record("b22", "B"), 0u);
  EXPECT_EQ(full.write_record("b2222", "B"), kStatusFailed | kStatusRecordTooLarge);

  TestChannel keys(dir + "/NAMES");
  ASSERT_EQ(keys.create(kTypeSortDirect, 6, 0, 10), 0u);
  ASSERT_EQ(keys.open_file(), 0u);
  EXPECT_EQ(keys.write_record("", "SMITH"), 0u);
  EXPECT_EQ(keys.write_record("", "JONES"), 0u);
  ASSERT_EQ(keys.close_file(), 0u);
  ASSERT_EQ(keys.open_file(), 0u);
  // With a record size of 0 the read returns the key itself, without the zero padding to 6 bytes.
  EXPECT_EQ(read_all(keys), (std::vector<std::string>{"JONES", "SMITH"}));
}

TEST(RecordTransfer, ChannelsOfOneTaskShareRecordLocks) {
  const std::string dir = make_temp_dir();
  TestChannel a(dir + "/CUST", 1);
  ASSERT_EQ(a.create(kTypeIndexed, 0, 4, 10), 0u);
  ASSERT_EQ(a.open_file(), 0u);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(a.write_record("r" + std::to_string(i)), 0u);
  TestChannel b(a, 2);
  // b takes over the state of a's open file instead of opening it again, but must not keep a's
  // lock entry.
  b.block = a.block;
  b.block.lock_entry = nullptr;

  std::string rec;
  EXPECT_EQ(a.read_index(3, &rec, kStmtExtract), 0u);
  EXPECT_EQ(a.block.extract_held, 1);
  // An extracted record is refused even to a plain read from the other channel; record 4 stays
  // readable, as the lock covers one record.
  EXPECT_EQ(b.read_index(3, &rec), kStatusFailHeld);
  EXPECT_EQ(b.read_index(4, &rec), 0u);
  // The holder's WRITE without KEY= or IND= rewrites the held record and
  // lets it go.
  EXPECT_EQ(a.write_record("new"), 0u);
  EXPECT_EQ(a.block.extract_held, 0);
  EXPECT_EQ(b.read_index(3, &rec), 0u);
  EXPECT_EQ(rec, padded("new", 4));

  // Reading another record gives the held one back.
  EXPECT_EQ(a.read_index(5, &rec, kStmtExtract), 0u);
  EXPECT_EQ(b.read_index(5, &rec, kStmtExtract), kStatusFailHeld);
  EXPECT_EQ(a.read_index(9, &rec), 0u);
  EXPECT_EQ(b.read_index(5, &rec, kStmtExtract), 0u);
  // Gives the record back without a write or another read, so a can read it again.
  EXPECT_EQ(b.send(kOpReleaseLock), 0u);
  EXPECT_EQ(a.read_index(5, &rec), 0u);
}
