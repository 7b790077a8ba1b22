// Packing, scrambling and the server error numbers of the remote protocol.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "channels/channel_layer.h"
#include "engine/big_endian.h"
#include "extdata/remote_messages.h"
#include "extdata/remote_protocol.h"

namespace {

// Type 0, the whole length in bytes 1-3, then 0x41 filler, which is not zero, so exactly
// `trailing_zeros` bytes count as trailing. More than length - 4 of them would overwrite the
// header.
std::vector<uint8_t> message(size_t length, size_t trailing_zeros) {
  std::vector<uint8_t> m(length, 0x41);
  m[0] = 0;
  put_be24(m.data() + 1, static_cast<uint32_t>(length));
  for (size_t i = 0; i < trailing_zeros; ++i) m[length - 1 - i] = 0;
  return m;
}

}  // namespace

TEST(RemoteMessagePacking, ReplacesTrailingZerosByTheirCount) {
  auto m = message(40, 10);
  const size_t n = pack_trailing_zeros(m.data(), m.size());
  // 40 - 10 leaves 30 bytes, and the two-byte count follows at 30-31.
  EXPECT_EQ(n, 32u);
  EXPECT_EQ(m[0], remote::kTypePacked);
  EXPECT_EQ(load_be24(m.data() + 1), 32u);
  EXPECT_EQ(m[30], 0x00);
  EXPECT_EQ(m[31], 0x0A);

  auto two = message(40, 2);
  // Two zeros would be replaced by a two-byte count, which saves nothing, so the message stays
  // plain.
  EXPECT_EQ(pack_trailing_zeros(two.data(), two.size()), 40u);
  EXPECT_EQ(two[0], 0);

  // The count never reaches into the header: a request of zeros keeps it.
  std::vector<uint8_t> empty(43, 0);
  put_be24(empty.data() + 1, 43);
  // The 4 header bytes stay and the other 39 are counted: 4 + 2 = 6.
  EXPECT_EQ(pack_trailing_zeros(empty.data(), empty.size()), 6u);
  EXPECT_EQ(load_be16(empty.data() + 4), 39u);
}

TEST(RemoteMessagePacking, UnpackRestoresAndRefusesBadCounts) {
  // A reply: header, 3 body bytes, then the count of zeros.
  uint8_t reply[64] = {remote::kTypePacked, 0, 0, 5, 1, 2, 3, 0, 6};
  // A reply's length leaves out its header, unlike a request's: 5 becomes 3 + 6 = 9, and the whole
  // message is 4 + 9 = 13 bytes.
  EXPECT_EQ(unpack_trailing_zeros(reply, 9, sizeof reply), 13u);
  EXPECT_EQ(reply[0], remote::kTypeData);
  EXPECT_EQ(load_be24(reply + 1), 9u);
  for (int i = 7; i < 13; ++i) EXPECT_EQ(reply[i], 0);

  uint8_t too_many[16] = {remote::kTypePacked, 0, 0, 3, 1, 0xFF, 0xFF};
  // A count of 0xFFFF cannot fit the 16-byte buffer; a result of 0 means refused.
  EXPECT_EQ(unpack_trailing_zeros(too_many, 7, sizeof too_many), 0u);
  uint8_t too_few[16] = {remote::kTypePacked, 0, 0, 3, 1, 0, 1};
  EXPECT_EQ(unpack_trailing_zeros(too_few, 7, sizeof too_few), 0u);
}

TEST(RemoteMessageScrambling, RoundTripsWithinTheMessage) {
  uint32_t keys[remote::kScramblerKeyWords];
  build_scrambler_keys(keys, 77);
  uint32_t other[remote::kScramblerKeyWords];
  build_scrambler_keys(other, 78);
  EXPECT_NE(std::memcmp(keys, other, sizeof keys), 0);

  for (size_t length : {12u, 13u, 31u, 32u, 33u, 100u}) {
    SCOPED_TRACE(length);
    // Guard bytes behind the message show that nothing past it changes.
    std::vector<uint8_t> m(length + 8, 0xEE);
    for (size_t i = 0; i < length; ++i) m[i] = static_cast<uint8_t>(i);
    m[0] = 0;
    const std::vector<uint8_t> plain = m;
    scramble_message(m.data(), length, keys, 0x0013, 0);
    // The first 12 bytes stay readable apart from the type, so a 12-byte message has nothing to
    // scramble and keeps its type as well.
    if (length < 13) {
      EXPECT_EQ(m, plain);
      continue;
    }
    EXPECT_EQ(m[0], remote::kTypeScrambled);
    EXPECT_EQ(std::memcmp(m.data() + 1, plain.data() + 1, 11), 0);
    EXPECT_NE(std::memcmp(m.data() + 12, plain.data() + 12, length - 12), 0);
    for (size_t i = length; i < m.size(); ++i) EXPECT_EQ(m[i], 0xEE);
    // The same keys and the same 0x0013 are needed to get the bytes and the type back.
    scramble_message(m.data(), length, keys, 0x0013, 1);
    EXPECT_EQ(m, plain);
  }
}

TEST(RemoteMessageErrors, MapServerNumbersOntoTheStatusWord) {
  // A server number and the error it reads back as. 99 is the one case here that changes, to 103.
  struct Case {
    uint32_t server;
    int32_t basic;
  } cases[] = {{12, 12}, {2, 2}, {11, 11}, {13, 13}, {99, 103}, {161, 161}, {166, 166}, {107, 107}, {32, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    // Cleared before each case so that an earlier error cannot pass for this one.
    g_io_status = 0;
    remote_error_to_status(c.server);
    EXPECT_EQ(status_to_error(g_io_status), c.basic);
  }
  g_io_status = 0;
  remote_error_to_status(12);
  // Pins the raw status word as well, since the loop sees it only through status_to_error.
  EXPECT_EQ(g_io_status, 0x40000800u);
  g_io_status = 0;
}
