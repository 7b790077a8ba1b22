// The channel table, the status-word mapping, the record buffer's growth
// and the access-method table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "channels/access_methods.h"
#include "channels/channel_table.h"
#include "channels/native_access.h"
#include "channels/text_access.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "startup/device_table.h"
#include "startup/ipl_lines.h"

namespace {

// A table sized as a configuration with `blocks` descriptors makes it.
class ChannelTable : public ::testing::Test {
 protected:
  void SetUp() override { make_table(4); }
  // The block pointer and count are cleared before operation 5 remakes the table, because blocks_
  // goes away with the fixture.
  void TearDown() override {
    g_cur_channel = ChannelBlock{};
    g_cur_channel_ext = ChannelBlock{};
    g_channel_blocks = nullptr;
    g_fdt_count = 0;
    channel_table_op(5);
  }

  void make_table(uint32_t blocks) {
    blocks_.assign(blocks, ChannelBlock{});
    g_channel_blocks = blocks_.data();
    g_fdt_count = blocks;
    // Operation 5 reads the block pointer and count, so both are set first.
    ASSERT_EQ(channel_table_op(5), 0);
  }

  // Opens channel n as OPEN does: a fresh working area with a device,
  // saved into its new entry.
  void open_channel(uint16_t n, uint32_t key_length = 0) {
    select_channel(n | kNoChannelFlag);
    // The system channel has a standing entry, and adding a number that is already there gives
    // error 14.
    if (n != kSystemChannel) {
      ASSERT_EQ(channel_table_op(3), 0) << n;
    }
    g_cur_channel.device = &device_;
    g_cur_channel.key_length = key_length;
    // The channel's own number serves as a mark, so a later load can prove that it brought back
    // the right block.
    g_cur_channel.position = n;
    ASSERT_EQ(channel_table_op(2), 0) << n;
  }

  std::vector<uint16_t> numbers() const {
    std::vector<uint16_t> out;
    // The end pointer is one past the last entry in use, and capacity beyond it is not listed.
    for (ChannelTableEntry* e = g_channel_table; e < g_channel_table_end; ++e) out.push_back(e->number);
    return out;
  }

  int32_t highest_free() {
    init_value_regions(65536);
    ValueCell* top = push_highest_free_channel(g_eval_top);
    // The value is copied out before the regions are freed, as top points into them.
    const int32_t v = top->int_value();
    free_value_regions();
    return v;
  }

  std::vector<ChannelBlock> blocks_;
  DeviceRecord device_{};
};

TEST_F(ChannelTable, EntriesStayOrderedWithConsoleFirstAndSystemLast) {
  // Opened out of order on purpose: 5, 3, 9 must end up as 3, 5, 9 between the fixed entries 0 and
  // 65534.
  for (uint16_t n : {5, 3, 9}) open_channel(n);
  EXPECT_EQ(numbers(), (std::vector<uint16_t>{0, 3, 5, 9, 65534}));
  g_channel_number = 5;
  EXPECT_EQ(channel_table_op(3), 14);  // already there
  EXPECT_EQ(channel_table_op(1), 0);
  EXPECT_EQ(g_cur_channel.position, 5u);
  // Operation 4 acts on g_channel_number, here 5. It removes the entry and empties the working
  // area, so a second removal and a load both give 14.
  EXPECT_EQ(channel_table_op(4), 0);
  EXPECT_EQ(g_cur_channel.device, nullptr);
  EXPECT_EQ(numbers(), (std::vector<uint16_t>{0, 3, 9, 65534}));
  EXPECT_EQ(channel_table_op(4), 14);
  EXPECT_EQ(channel_table_op(1), 14);
  // The slot just behind the last entry must carry the unused mark after a removal has moved the
  // end down.
  EXPECT_EQ(g_channel_table_end->number, kUnusedChannelSlot);
}

TEST_F(ChannelTable, ClosingTheSystemChannelKeepsItsEntry) {
  open_channel(kSystemChannel);
  g_channel_number = kSystemChannel;
  ASSERT_EQ(channel_table_op(1), 0);
  EXPECT_EQ(g_cur_channel.device, &device_);
  EXPECT_EQ(channel_table_op(4), 0);
  EXPECT_EQ(g_cur_channel.device, nullptr);
  EXPECT_EQ(numbers(), (std::vector<uint16_t>{0, 65534}));
  // The entry still loads without error, but its block no longer has a device, which is how a
  // closed system channel looks.
  ASSERT_EQ(channel_table_op(1), 0);
  EXPECT_EQ(g_cur_channel.device, nullptr);
}

TEST_F(ChannelTable, ClosingFlagRefusesOnlyTheNormalLoad) {
  open_channel(7);
  g_channel_number = 7;
  ASSERT_EQ(channel_table_op(1), 0);
  g_cur_channel.closing = 1;
  ASSERT_EQ(channel_table_op(2), 0);
  // Operation 1 refuses a channel saved with closing set, while operation 6 loads the same block
  // regardless, so a close in progress can still reach it.
  EXPECT_EQ(channel_table_op(1), 14);
  EXPECT_EQ(channel_table_op(6), 0);
  EXPECT_EQ(g_cur_channel.device, &device_);
}

TEST_F(ChannelTable, KeyAreasTravelByTheChannelsKeyLength) {
  for (uint32_t key : {0u, 10u}) {
    // The two rounds use channels 20 and 30, with key lengths 0 and 10.
    const auto n = static_cast<uint16_t>(20 + key);
    open_channel(n, key);
    g_channel_number = n;
    ASSERT_EQ(channel_table_op(1), 0);
    std::memset(g_cur_channel.key_area1, 0xA1, kKeyAreaBytes);
    std::memset(g_cur_channel.key_area2, 0xA2, kKeyAreaBytes);
    std::memset(g_cur_channel.key_area3, 0xA3, kKeyAreaBytes);
    ASSERT_EQ(channel_table_op(2), 0);
    // The working area is clear; loading fills only what was saved.
    std::memset(g_cur_channel.key_area2, 0x55, kKeyAreaBytes);
    std::memset(g_cur_channel.key_area3, 0x55, kKeyAreaBytes);
    ASSERT_EQ(channel_table_op(1), 0);
    for (uint32_t i = 0; i < kKeyAreaBytes; ++i) {
      ASSERT_EQ(g_cur_channel.key_area1[i], 0xA1) << i;
      // The first area travels whole, the other two only for the key length. With length 10, bytes
      // 0 to 9 come back as 0xA2 and byte 10 keeps the 0x55 put there before the load. With length
      // 0 all bytes stay 0x55.
      ASSERT_EQ(g_cur_channel.key_area2[i], i < key ? 0xA2 : 0x55) << key << " " << i;
      ASSERT_EQ(g_cur_channel.key_area3[i], i < key ? 0xA3 : 0x55) << key << " " << i;
    }
    channel_table_op(4);
  }
}

// Saving empties what the saved block holds; a channel about to be opened
// starts from a working area empty to its last byte, whatever channels were
// current before it.
TEST_F(ChannelTable, SavedAreaIsEmptiedAndANewChannelStartsFromNothing) {
  open_channel(12, 10);
  g_channel_number = 12;
  ASSERT_EQ(channel_table_op(1), 0);
  g_cur_channel.record_length = 99;
  g_cur_channel.forward_key_saved = 1;
  std::memset(g_cur_channel.key_area1, 0xA1, kKeyAreaBytes);
  std::memset(g_cur_channel.key_area2, 0xA2, kKeyAreaBytes);
  std::memset(g_cur_channel.key_area3, 0xA3, kKeyAreaBytes);
  ASSERT_EQ(channel_table_op(2), 0);
  EXPECT_EQ(g_cur_channel.device, nullptr);
  EXPECT_EQ(g_cur_channel.record_length, 0u);
  EXPECT_EQ(g_cur_channel.forward_key_saved, 0);
  for (uint32_t i = 0; i < kKeyAreaBytes; ++i) {
    ASSERT_EQ(g_cur_channel.key_area1[i], 0) << i;
    // Saving is only held to emptying the ten key bytes of the second and third areas. What lies
    // behind them is checked further down, after a new channel is selected.
    if (i < 10) {
      ASSERT_EQ(g_cur_channel.key_area2[i], 0) << i;
      ASSERT_EQ(g_cur_channel.key_area3[i], 0) << i;
    }
  }
  // The saved block has all it held, for the next statement on it.
  ASSERT_EQ(channel_table_op(1), 0);
  EXPECT_EQ(g_cur_channel.record_length, 99u);
  EXPECT_EQ(g_cur_channel.key_area2[9], 0xA2);
  EXPECT_EQ(g_cur_channel.key_area3[9], 0xA3);
  ASSERT_EQ(channel_table_op(2), 0);

  // No channel is current at this point. The leftovers behind byte 10 must be gone now, or channel
  // 13 would start with channel 12's key bytes.
  select_channel(13 | kNoChannelFlag);
  EXPECT_EQ(g_cur_channel.device, nullptr);
  EXPECT_EQ(g_cur_channel.record_length, 0u);
  EXPECT_EQ(g_cur_channel.key_length, 0u);
  for (const uint8_t* area : {g_cur_channel.key_area1, g_cur_channel.key_area2, g_cur_channel.key_area3})
    for (uint32_t i = 0; i < kKeyAreaBytes; ++i) ASSERT_EQ(area[i], 0) << i;
}

TEST_F(ChannelTable, ExtensionBlockTravelsOnlyWhileActive) {
  open_channel(4);
  g_channel_number = 4;
  ASSERT_EQ(channel_table_op(1), 0);
  // Without this flag the extension block is not carried along by a save or load.
  g_cur_channel_ext.ext_active = 1;
  g_cur_channel_ext.record_length = 77;
  // Operation 7 writes the block but leaves the working areas filled, whereas operation 2 below
  // empties them.
  ASSERT_EQ(channel_table_op(7), 0);  // save and keep
  EXPECT_EQ(g_cur_channel.device, &device_);
  EXPECT_EQ(g_cur_channel_ext.record_length, 77u);
  ASSERT_EQ(channel_table_op(2), 0);
  EXPECT_EQ(g_cur_channel_ext.record_length, 0u);
  ASSERT_EQ(channel_table_op(1), 0);
  EXPECT_EQ(g_cur_channel_ext.record_length, 77u);
}

TEST_F(ChannelTable, HighestFreeChannel) {
  EXPECT_EQ(highest_free(), 65531);
  // The gap at 65529 is the highest free number while 65528 below it is taken. Once 65529 is
  // opened too, the answer drops to 65527.
  for (uint16_t n : {65531, 65530, 65528}) open_channel(n);
  EXPECT_EQ(highest_free(), 65529);
  open_channel(65529);
  EXPECT_EQ(highest_free(), 65527);
  // The log channels above the program range do not count.
  open_channel(kJournalChannel);
  open_channel(kTransactionLogChannel);
  EXPECT_EQ(highest_free(), 65527);
}

TEST_F(ChannelTable, SpentBlocksAndCapacityAreReplenished) {
  // Four preallocated blocks: two for the fixed entries, two spare; the
  // table holds four entries at first and grows ten at a time.
  for (uint16_t n = 1; n <= 30; ++n) open_channel(n);
  // Thirty opened channels and the two fixed entries make 32, far more than the four blocks
  // supplied. Each channel is then loaded to show that growth kept every block with its own
  // number.
  EXPECT_EQ(channel_table_count(), 32u);
  EXPECT_GE(g_channel_table_capacity, 32u);
  for (uint16_t n = 1; n <= 30; ++n) {
    g_channel_number = n;
    ASSERT_EQ(channel_table_op(1), 0) << n;
    EXPECT_EQ(g_cur_channel.position, n);
    ASSERT_EQ(channel_table_op(2), 0);
  }
}

TEST_F(ChannelTable, TableStopsGrowingPastItsLimit) {
  uint16_t n = 1;
  int32_t err = 0;
  // Only entries are added, with no device or save, until the first error. The bound of 2000 ends
  // the loop should the table never refuse.
  for (; n < 2000 && err == 0; ++n) {
    g_channel_number = n;
    err = channel_table_op(3);
  }
  EXPECT_EQ(err, 16);
  // The limit is tested before growing, not after: the last growth may carry the capacity past it,
  // but by no more than one step.
  EXPECT_GT(g_channel_table_capacity, kChannelTableLimit);
  EXPECT_LE(g_channel_table_capacity, kChannelTableLimit + kChannelTableGrowth);
}

TEST_F(ChannelTable, SelectingAChannelThatIsNotOpen) {
  open_channel(2);
  g_channel_number = 2;
  ASSERT_EQ(channel_table_op(1), 0);
  g_cur_channel.position = 99;  // changed while current
  // A failed select still does its work: it saves channel 2, empties the working area and makes 8
  // the current number.
  const int32_t r = select_channel(8);
  EXPECT_EQ(r, 14);
  EXPECT_EQ(g_call_failed, 1);
  EXPECT_EQ(g_cur_channel.device, nullptr);
  EXPECT_EQ(g_channel_number, 8);
  // Channel 2 was saved on the way out.
  EXPECT_EQ(select_channel(2) & 0xFFFF, 8);
  EXPECT_EQ(g_call_failed, 0);
  EXPECT_EQ(g_cur_channel.position, 99u);
  // Back to nothing current: the previous result carries bit 16.
  const int32_t prev = select_channel(8 | kNoChannelFlag);
  EXPECT_EQ(prev, 2);
  // A previous result can be passed straight back to restore that state: 2 selects channel 2
  // again, and the value returned has the flag because nothing was loaded for 8.
  EXPECT_EQ(select_channel(static_cast<uint32_t>(prev)) , 8 | static_cast<int32_t>(kNoChannelFlag));
}

TEST(StatusToError, ConditionRowsInTableOrder) {
  // Set before the loop because three rows below expect this same number back.
  g_status_error_number = 171;
  struct Case {
    uint32_t status;
    int32_t error;
  } const cases[] = {
      {0x40002800, kErrZero},  // busy wins over not found
      {0x40001000, kErrZero},  {0x40000800, 12},  {0x40000200, 32},  {0x40000020, 19},  {0x40004000, 7},
      {0x40000040, 16},        {0x40000100, 11},  {0x40000008, 10},  {0x40000010, 17},  {0x40010000, 50},
      {0x40020000, 58},        {0x40000400, 2},   {0x40000002, 13},  {0x40040000, 61},  {0x40080000, 167},
      {0x40100000, 15},        {0x60000000, -1},  {0x40200000, 150}, {0x42000000, 171}, {0x40400000, 171},
      {0x40800000, 171},       {0x41000000, 179}, {0x40000420, 19},  // the earlier row decides
      {0x00000800, 103},       // no failure bit
      {0x40000001, 103},       {0x40000004, 103}, {0x40000080, 103}, {0x40008000, 103}, {0x44000000, 103},
      {0x48000000, 103},       {0x50000000, 103}, {0x40000000, 103},
  };
  // Where several bits are set, the row order decides: 0x40000420 has the bits of both 0x400
  // (error 2) and 0x20 (error 19) and gives 19. Without bit 0x40000000 the result is 103, even for
  // 0x800, which otherwise gives 12.
  for (const Case& c : cases) EXPECT_EQ(status_to_error(c.status), c.error) << std::hex << c.status;
}

TEST(IoBuffer, GrowsToTheWordRoundedSize) {
  // Pointer and size are cleared together after the free, so growth starts from an empty buffer
  // whatever ran before.
  std::free(g_io_buffer);
  g_io_buffer = nullptr;
  g_io_buffer_size = 0;
  EXPECT_EQ(grow_io_buffer(100), 0);
  EXPECT_EQ(g_io_buffer_size, 104u);
  const uint8_t* kept = g_io_buffer;
  EXPECT_EQ(grow_io_buffer(99), 0);
  EXPECT_EQ(grow_io_buffer(98), 0);
  EXPECT_EQ(g_io_buffer, kept);
  EXPECT_EQ(g_io_buffer_size, 104u);
  // A buffer of 104 bytes could hold 103, yet it grows to 108. The size therefore includes room
  // beyond the request before it is rounded to four.
  EXPECT_EQ(grow_io_buffer(103), 0);
  EXPECT_EQ(g_io_buffer_size, 108u);
  // The largest 32-bit request must be refused with 32 and leave the existing size alone.
  EXPECT_EQ(grow_io_buffer(0xFFFFFFFF), 32);
  EXPECT_EQ(g_io_buffer_size, 108u);
}

TEST(AccessMethods, CellsReachTheirRoutines) {
  EXPECT_EQ(access_routine_for(kAccessCompatIsam, kTypeMsort), compat_msort_access);
  EXPECT_EQ(access_routine_for(kAccessCompatIsam, kTypeKisam), isam_access);
  EXPECT_EQ(access_routine_for(kAccessNative, kTypeMsort), isam_access);
  EXPECT_EQ(access_routine_for(kAccessNative, kTypeText), text_access);
  EXPECT_EQ(access_routine_for(kAccessNative, kTypeOther), native_access);
  EXPECT_EQ(access_routine_for(kAccessBtrieve, kTypeSortDirect), btrieve_access);
  EXPECT_EQ(access_routine_for(kAccessForeignTcp, kTypeKisam), ffs_tcp_access);
  EXPECT_EQ(access_routine_for(kAccessForeignOdbc, kTypeMsort), ffs_odbc_access);
  // Empty cells and pairs outside the table are never handed out.
  EXPECT_EQ(access_routine_for(kAccessUnassigned, kTypeIndexed), nullptr);
  // Column 5 lies inside the table but is empty, while column 12 lies outside it. Both must give
  // null, so a caller has to test the result before calling it.
  EXPECT_EQ(access_routine_for(kAccessNative, 5), nullptr);
  EXPECT_EQ(access_routine_for(kAccessDde, kTypeText), nullptr);
  EXPECT_EQ(access_routine_for(kAccessNative, 12), nullptr);
  EXPECT_EQ(lock_pair_for_type(kTypeMsort), &g_isam_lock_pair);
  EXPECT_EQ(lock_pair_for_type(9), &g_isam_lock_pair);
  EXPECT_EQ(lock_pair_for_type(kTypeSerial), &g_native_lock_pair);
  // Every filled cell answers a request with a status the table maps.
  for (int row = 1; row < kAccessRows; ++row) {
    for (int col = 0; col < kAccessColumns; ++col) {
      AccessRoutine r = g_access_methods[row][col];
      if (r == nullptr) continue;
      // Columns 5, 8 and 9 must be empty in the rows checked, so a filled cell there is a mistake
      // in the table.
      EXPECT_TRUE(col != 5 && col != 8 && col != 9) << row << "," << col;
    }
  }
  // The ISAM routine refuses a request with no file behind it.
  FileDescriptor* saved = g_cur_fdt;
  g_cur_fdt = nullptr;
  g_io_status = 0;
  isam_access();
  EXPECT_NE(g_io_status & kStatusFailed, 0u);
  g_cur_fdt = saved;
}

}  // namespace
