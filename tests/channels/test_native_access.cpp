// The native access routine's file operations: creation (the header bytes
// of each kind), OPEN of damaged files, PROGRAM save and load, RENAME,
// ERASE and INITFILE.
#include <gtest/gtest.h>

#include <string>

#include "channels/io_status.h"
#include "tests/channels/native_access_fixture.h"

namespace {

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<uint8_t> kId = text("CUST    ");

}  // namespace

TEST(NativeAccess, CreateWritesTheHeaderOfEachKind) {
  struct Case {
    const char* what;
    uint8_t type, key;
    uint32_t record, capacity;
    std::vector<uint8_t> header;  // the 26 bytes behind the file id
  };
  const Case cases[] = {
      {"indexed", kTypeIndexed, 0, 100, 10, {0, 0, 0, 100, 0, 0, 0, 10, 2, 0, 0, 0, 0, 0, 0, 0, 0, 2}},
      {"serial", kTypeSerial, 0, 80, 100, {1, 0, 0, 80, 0, 0, 0, 100, 2, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"sort", kTypeSortDirect, 10, 50, 100, {2, 10, 0, 50, 0, 0, 0, 100, 2, 0, 0, 0, 0, 0, 0, 0, 0, 17}},
      {"sort, long keys", kTypeSortDirect, 80, 50, 100, {2, 80, 0, 50, 0, 0, 0, 100, 4, 0, 0, 0, 0, 0, 0, 0, 0, 23}},
      {"program", kTypeProgram, 0, 0, 0, {4, 0, 2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = make_temp_dir();
    TestChannel ch(dir + "/CUST");
    ASSERT_EQ(ch.create(c.type, c.key, c.record, c.capacity), 0u);
    const std::vector<uint8_t> bytes = file_bytes(ch.path);
    ASSERT_GE(bytes.size(), 26u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 26), cat(kId, c.header));
  }

  // The index header of the sort file: format, key and record length,
  // capacity, counters, block size twice, data and index blocks, clean.
  const std::string dir = make_temp_dir();
  TestChannel sort(dir + "/CUST");
  ASSERT_EQ(sort.create(kTypeSortDirect, 10, 50, 100), 0u);
  const std::vector<uint8_t> bytes = file_bytes(sort.path);
  ASSERT_GE(bytes.size(), 512u + 41);
  const std::vector<uint8_t> index_header = {3, 10, 0, 50, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0,
                                             0, 0, 0, 2, 0, 2, 0, 0, 0, 0, 10, 0, 0, 0, 7, 0, 0, 0, 0, 'F'};
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 512, bytes.begin() + 553), index_header);

  // A TEXT file starts empty; a keyed file without a capacity is the
  // growing layout: format 5, its root behind the record directory.
  TestChannel textfile(dir + "/NOTES");
  ASSERT_EQ(textfile.create(kTypeText, 0, 0, 0), 0u);
  EXPECT_TRUE(file_bytes(textfile.path).empty());
  TestChannel growing(dir + "/GROW");
  EXPECT_EQ(growing.create(kTypeSortDirect, 10, 50, 0), 0u);
  const std::vector<uint8_t> grown = file_bytes(growing.path);
  ASSERT_EQ(grown.size(), 19724u);
  EXPECT_EQ(grown[26], 5);
}

TEST(NativeAccess, DamagedFilesOpenWithAnErrorOrAsOtherFiles) {
  const std::string dir = make_temp_dir();
  TestChannel c(dir + "/KEYS");
  ASSERT_EQ(c.create(kTypeSortDirect, 4, 10, 20), 0u);
  ASSERT_EQ(c.open_file(), 0u);
  ASSERT_EQ(c.write_record("one", "A"), 0u);
  ASSERT_EQ(c.close_file(), 0u);
  const std::vector<uint8_t> good = file_bytes(c.path);

  // Counters that leave the geometry.
  std::vector<uint8_t> bad = good;
  bad[512 + 16] = 0x7F;
  put_file(c.path, bad);
  EXPECT_EQ(c.open_file(), kStatusFailCorrupt | kStatusOsError);
  EXPECT_EQ(c.fdt->fd, -1);

  // An index block whose entry count is beyond any block.
  bad = good;
  bad[1024] = 0xFF;
  put_file(c.path, bad);
  ASSERT_EQ(c.open_file(), 0u);
  std::string rec;
  EXPECT_EQ(c.read_record(&rec, "A"), kStatusFailCorrupt);
  c.close_file();

  // Cut behind the header block: the index its header promises is gone.
  put_file(c.path, std::vector<uint8_t>(good.begin(), good.begin() + 512));
  EXPECT_EQ(c.open_file(), kStatusFailCorrupt | kStatusOsError);

  // Shorter than a header, or a header of no native kind: plain bytes.
  put_file(c.path, text("hello"));
  ASSERT_EQ(c.open_file(), 0u);
  EXPECT_EQ(c.fdt->file_type, kTypeOther);
  c.close_file();
  bad = good;
  bad[8] = 9;  // a kind no native file has
  put_file(c.path, bad);
  ASSERT_EQ(c.open_file(), 0u);
  EXPECT_EQ(c.fdt->file_type, kTypeOther);
  c.close_file();

  // A header that names the file and a native kind but fails its checks is
  // damage: error 7, never plain bytes a WRITE could land on.
  bad = good;
  bad[16] = 8;  // block size 2048
  put_file(c.path, bad);
  EXPECT_EQ(c.open_file() & ~kStatusOsError, kStatusFailCorrupt);
  EXPECT_EQ(c.fdt->fd, -1);

  // A clean file that counts keys over a zeroed root.
  bad = good;
  std::fill(bad.begin() + 1024, bad.begin() + 1536, 0);
  put_file(c.path, bad);
  EXPECT_EQ(c.open_file() & ~kStatusOsError, kStatusFailCorrupt);
}

TEST(NativeAccess, ProgramSaveLoadAndRename) {
  const std::string dir = make_temp_dir();
  TestChannel c(dir + "/PROG");
  ASSERT_EQ(c.create(kTypeProgram, 0, 0, 0), 0u);
  ASSERT_EQ(c.open_file(), 0u);
  std::vector<uint8_t> image(700);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
  std::memcpy(image.data() + 3, "PROG    ", 8);
  g_transfer_area = image.data();
  g_transfer_size = static_cast<uint32_t>(image.size());
  g_program_save_values = {0x1234, 700, 0xE000, 0x5678, nullptr};
  ASSERT_EQ(c.send(kOpSaveProgram), 0u);
  const std::vector<uint8_t> bytes = file_bytes(c.path);
  ASSERT_EQ(bytes.size(), 26u + 12 + 700);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 26, bytes.begin() + 38),
            (std::vector<uint8_t>{0x40, 0, 0x12, 0x34, 0, 0, 0x02, 0xBC, 0xE0, 0, 0x56, 0x78}));
  EXPECT_EQ(load_be32(&bytes[22]), 2u);  // (26 + 12 + 700) / 512 + 1
  ASSERT_EQ(c.close_file(), 0u);

  // A load reads the whole data part into the transfer area.
  ASSERT_EQ(c.open_file(), 0u);
  std::vector<uint8_t> loaded(12 + 700);
  g_transfer_area = loaded.data();
  g_transfer_size = static_cast<uint32_t>(loaded.size());
  ASSERT_EQ(c.send(kOpTransferRead), 0u);
  EXPECT_EQ(std::vector<uint8_t>(loaded.begin() + 12, loaded.end()), image);
  ASSERT_EQ(c.close_file(), 0u);

  // RENAME changes the file id in the header and in the program record.
  std::strcpy(c.fdt->new_name, (dir + "/NEWPROG").c_str());
  ASSERT_EQ(c.send(kOpRename), 0u);
  const std::vector<uint8_t> renamed = file_bytes(dir + "/NEWPROG");
  ASSERT_EQ(renamed.size(), bytes.size());
  EXPECT_EQ(std::string(renamed.begin(), renamed.begin() + 8), "NEWPROG ");
  EXPECT_EQ(std::string(renamed.begin() + 26 + 12 + 3, renamed.begin() + 26 + 12 + 11), "NEWPROG ");
  EXPECT_TRUE(file_bytes(dir + "/PROG").empty());
  g_transfer_area = nullptr;
  g_transfer_size = 0;
}

TEST(NativeAccess, EraseAndInitfile) {
  const std::string dir = make_temp_dir();
  TestChannel c(dir + "/KEYS");
  ASSERT_EQ(c.create(kTypeSortDirect, 4, 10, 20), 0u);
  ASSERT_EQ(c.open_file(), 0u);
  ASSERT_EQ(c.write_record("one", "A"), 0u);
  ASSERT_EQ(c.write_record("two", "B"), 0u);
  ASSERT_EQ(c.send(kOpInitfile, kStmtInitfile), 0u);
  EXPECT_EQ(c.fdt->fd, -1);
  ASSERT_EQ(c.open_file(), 0u);
  std::string rec;
  EXPECT_EQ(c.read_record(&rec), kStatusFailEndOfFile);
  EXPECT_EQ(c.write_record("three", "C"), 0u);
  EXPECT_EQ(c.read_record(&rec, "C"), 0u);

  ASSERT_EQ(c.close_file(), 0u);

  // ERASE works on a descriptor of its own, as the statement resolves it.
  TestChannel erase(c.path, 65534);
  erase.block.access = native_access;
  ASSERT_EQ(erase.send(kOpErase), 0u);
  EXPECT_NE(access(c.path.c_str(), F_OK), 0);
}
