// Headers of newly created native files, byte for byte, and the handling
// of headers that do not describe a native file.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "channels/channel_layer.h"
#include "channels/classic_index.h"
#include "channels/io_status.h"
#include "channels/native_header.h"
#include "channels/os_file.h"
#include "tests/support/run_kbasic.h"

namespace {

// Creates native files with native_create and compares the bytes on disk with headers written out
// by hand, then checks that malformed headers open as files of another type. NewFile fills a
// descriptor and points the global g_cur_channel at it, since native_create is passed no
// descriptor. bytes_on_disk reads the result back through a descriptor of its own while NewFile
// still holds the file open. The expected bytes begin with a 26-byte header: an 8-byte id, then
// type, key length, record length, capacity, block size and further fields, with numbers stored
// high byte first.
std::vector<uint8_t> bytes_on_disk(const std::string& path) {
  std::vector<uint8_t> out;
  int fd = open(path.c_str(), O_RDONLY);
  uint8_t buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
  close(fd);
  return out;
}

// g_cur_channel keeps the address of the member fdt, so an object must stay where it was built,
// and only the one built last is current. The destructor closes the file and clears the channel,
// also when a failed ASSERT leaves the test early.
struct NewFile {
  FileDescriptor fdt{};
  std::string path;
  NewFile(const std::string& dir, const char* name, uint8_t type, uint8_t key, uint32_t record, uint32_t capacity) {
    path = dir + "/" + name;
    clear_file_descriptor(fdt);
    std::strncpy(fdt.name, path.c_str(), sizeof fdt.name - 1);
    // The length field is one byte, so directory and name together must stay within 255
    // characters.
    fdt.name_length = static_cast<uint8_t>(path.size());
    file_id_from_name(fdt.name, fdt.name_length, fdt.file_id);
    fdt.file_type = type;
    fdt.key_length = key;
    fdt.record_length = record;
    fdt.record_capacity = capacity;
    g_cur_channel = ChannelBlock{};
    g_cur_channel.fdt = &fdt;
    g_io_status = 0;
  }
  ~NewFile() {
    close_os_file(fdt);
    g_cur_channel = ChannelBlock{};
  }
};

// The id that file_id_from_name makes of CUST, filled with blanks to 8 bytes. Tests that compare
// whole headers therefore have to name their file CUST.
const std::vector<uint8_t> kCustId = {'C', 'U', 'S', 'T', ' ', ' ', ' ', ' '};

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(NativeHeader, NewIndexedFileIsItsHeaderOnly) {
  const std::string dir = make_temp_dir();
  NewFile f(dir, "CUST", kTypeIndexed, 0, 100, 10);
  ASSERT_EQ(native_create(false), 1);
  EXPECT_EQ(bytes_on_disk(f.path), concat(kCustId, {0, 0, 0, 100, 0, 0, 0, 10, 2, 0, 0, 0, 0, 0, 0, 0, 0, 2}));
  // Data positions count from behind the header: 3 x 100 + 26 = 326.
  EXPECT_EQ(native_file_offset(3 * 100, 2), 326u);
}

TEST(NativeHeader, NewSerialFileHoldsTheSerialHeader) {
  const std::string dir = make_temp_dir();
  NewFile f(dir, "CUST", kTypeSerial, 0, 80, 100);
  ASSERT_EQ(native_create(false), 1);
  const std::vector<uint8_t> expected = concat(
      concat(kCustId, {1, 0, 0, 80, 0, 0, 0, 100, 2, 0, 0, 0, 0, 0, 0, 0, 0, 1}), {0, 0, 1, 0, 0, 0, 11, 0, 0, 'S', 1});
  EXPECT_EQ(bytes_on_disk(f.path), expected);
  SerialHeader h{};
  // The serial header follows the 26 common bytes. Its end offset of 11 equals its own length, so
  // the offset counts from the start of the serial header and not of the file, which is 37 bytes
  // long.
  ASSERT_TRUE(parse_serial_header(expected.data() + 26, &h));
  EXPECT_EQ(h.slot_count, 1u);
  EXPECT_EQ(h.end_offset, 11u);
}

// Record length and capacity are passed as 0, yet the header holds a record length of 512 (bytes
// 2, 0) and a capacity of 1: native_create supplies both for a program file.
TEST(NativeHeader, NewProgramFileTakesBlockSizedRecords) {
  const std::string dir = make_temp_dir();
  NewFile f(dir, "CUST", kTypeProgram, 0, 0, 0);
  ASSERT_EQ(native_create(false), 1);
  EXPECT_EQ(bytes_on_disk(f.path), concat(kCustId, {4, 0, 2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(NativeHeader, NewSortFileHasHeaderBlockIndexHeaderAndEmptyRoot) {
  const std::string dir = make_temp_dir();
  NewFile f(dir, "CUST", kTypeSortDirect, 10, 50, 100);
  ASSERT_EQ(native_create(false), 1);
  // K 10, w 2, i 2: entries of 14 bytes, 36 per block; 2 x 100 / 36 -> 6 + 1.
  const IndexGeometry g = load_index_work(f.fdt);
  EXPECT_EQ(g.n, 36);
  EXPECT_EQ(g.d, 7u);
  const std::vector<uint8_t> bytes = bytes_on_disk(f.path);
  ASSERT_EQ(bytes.size(), 3u * 512);
  // ceiling(100 x 50 / 512) = 10 data blocks, plus 7 index blocks.
  std::vector<uint8_t> block0 = concat(kCustId, {2, 10, 0, 50, 0, 0, 0, 100, 2, 0, 0, 0, 0, 0, 0, 0, 0, 17});
  block0.resize(512, 0);
  // Bytes 28 to 31 and 32 to 35 hold the 10 data blocks and 7 index blocks separately; block 0
  // stores only their sum, 17.
  std::vector<uint8_t> block1 = {3, 10, 0, 50, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0,
                                 2, 0,  2, 0, 0, 0, 0, 10,  0, 0, 0, 7, 0, 0, 0, 0, 'F'};
  block1.resize(512, 0);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 512), block0);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 512, bytes.begin() + 1024), block1);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 1024, bytes.end()), std::vector<uint8_t>(512, 0));
}

TEST(NativeHeader, LongKeysTakeKilobyteBlocks) {
  const std::string dir = make_temp_dir();
  NewFile f(dir, "LONGKEY", kTypeSortDirect, 80, 100, 10);
  ASSERT_EQ(native_create(false), 1);
  // NewFile sets no block size, so the value is read from the descriptor after creation. The
  // 80-byte key leads to 1024 where the 10-byte key of the sort file test gets 512.
  EXPECT_EQ(f.fdt.block_size, 1024);
}

TEST(NativeHeader, CapacityBeyond32767TakesThreeByteRecordNumbers) {
  IndexGeometry g{};
  ASSERT_TRUE(index_geometry(512, 10, 50, 40000, &g));
  EXPECT_EQ(g.w, 3);
  // 32767 is the largest number a signed two-byte field can hold, so it is the last capacity with
  // w at 2.
  ASSERT_TRUE(index_geometry(512, 10, 50, 32767, &g));
  EXPECT_EQ(g.w, 2);
}

TEST(NativeHeader, HeadersThatAreNotNativeOpenAsOtherFiles) {
  struct Case {
    const char* what;
    std::vector<uint8_t> header;
  };
  // Builds a 26-byte header whose fields after the block size stay zero. Only the low byte of the
  // capacity is stored, which is enough for the 10 used here; a block size of 2048 becomes the
  // bytes 8, 0.
  auto with = [](uint8_t type, uint8_t key, uint16_t rec, uint32_t cap, uint16_t block) {
    std::vector<uint8_t> h = concat(kCustId, std::vector<uint8_t>(18, 0));
    h[8] = type;
    h[9] = key;
    h[10] = static_cast<uint8_t>(rec >> 8);
    h[11] = static_cast<uint8_t>(rec);
    h[15] = static_cast<uint8_t>(cap);
    h[16] = static_cast<uint8_t>(block >> 8);
    h[17] = static_cast<uint8_t>(block);
    return h;
  };
  const Case cases[] = {
      {"sort file with 2048-byte blocks", with(2, 10, 50, 10, 2048)},
      {"sort file without a key", with(2, 0, 50, 10, 512)},
      {"indexed file with a key", with(0, 4, 50, 10, 512)},
      {"unknown type", with(5, 0, 50, 10, 512)},
      {"truncated header", {'C', 'U', 'S', 'T', 0, 0, 0}},
      {"empty file", {}},
  };
  const std::string dir = make_temp_dir();
  for (const Case& c : cases) {
    const std::string path = dir + "/H";
    // Each case reuses the same path, so O_TRUNC is needed: without it the 7-byte and the empty
    // header would keep the tail of the longer one before them.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(write(fd, c.header.data(), c.header.size()), static_cast<ssize_t>(c.header.size()));
    close(fd);
    EXPECT_EQ(file_type_of_path(path.c_str()), kTypeOther) << c.what;
    FileDescriptor fdt{};
    clear_file_descriptor(fdt);
    std::strcpy(fdt.name, path.c_str());
    fdt.name_length = static_cast<uint8_t>(path.size());
    g_cur_channel = ChannelBlock{};
    // open_native_header takes no argument and finds the file through the current channel, so this
    // must be set before the call.
    g_cur_channel.fdt = &fdt;
    g_io_status = 0;
    ASSERT_EQ(native_open(fdt, 2), 1) << c.what;
    EXPECT_EQ(open_native_header(), 1) << c.what;
    EXPECT_EQ(fdt.file_type, kTypeOther) << c.what;
    close_os_file(fdt);
  }
  // The channel still points at the descriptor of the last pass, which went out of scope with the
  // loop.
  g_cur_channel = ChannelBlock{};
  EXPECT_EQ(file_type_of_path((dir + "/missing").c_str()), -1);
}
