// The peer's side of trailing-zero packing and of the message scrambler (the
// layouts are in remote_peer.h). Written from the message formats alone, so
// that a client that packs or scrambles otherwise meets a peer that
// disagrees.
#include <cstring>

#include "engine/big_endian.h"
#include "extdata/remote_protocol.h"
#include "support/remote_peer.h"

namespace remote_peer {

namespace {
constexpr size_t kHeaderBytes = remote::kHeaderSize;
constexpr uint8_t kTypePacked = remote::kTypePacked;
constexpr uint8_t kTypeScrambled = remote::kTypeScrambled;
constexpr size_t kScrambleFrom = remote::kScrambleStart;
constexpr size_t kRowWords = remote::kScramblerRowWords;
constexpr size_t kScrambleBlock = kRowWords * 4;
}  // namespace

std::vector<uint8_t> unpack_message(const std::vector<uint8_t>& message, size_t limit, bool* ok) {
  *ok = true;
  if (message.size() < kHeaderBytes || (message[0] & ~kTypeScrambled) != kTypePacked) return message;
  // The count stands in the last two bytes; it is never part of the header.
  if (message.size() < kHeaderBytes + 2) {
    *ok = false;
    return message;
  }
  const uint16_t zeros = load_be16(message.data() + message.size() - 2);
  const size_t grown = message.size() - 2 + zeros;
  if (grown > limit) {
    *ok = false;
    return message;
  }
  std::vector<uint8_t> out(message.begin(), message.end() - 2);
  out.resize(grown, 0);
  out[0] = static_cast<uint8_t>(message[0] & ~kTypePacked);
  return out;
}

std::vector<uint8_t> pack_message(const std::vector<uint8_t>& message, size_t length_bias) {
  if (message.size() <= 6 || message[0] != 0) return message;
  size_t zeros = 0;
  while (zeros < message.size() - kHeaderBytes && message[message.size() - 1 - zeros] == 0) ++zeros;
  if (zeros <= 2 || zeros > 0xFFFF) return message;
  std::vector<uint8_t> out(message.begin(), message.end() - static_cast<std::ptrdiff_t>(zeros));
  out.push_back(static_cast<uint8_t>(zeros >> 8));
  out.push_back(static_cast<uint8_t>(zeros));
  out[0] = kTypePacked;
  put_be24(out.data() + 1, static_cast<uint32_t>(out.size() - length_bias));
  return out;
}

void build_keys(uint8_t seed, uint32_t keys[25]) {
  uint64_t state = seed;
  for (size_t i = 0; i < remote::kScramblerKeyWords; ++i) {
    state = (state * remote::kScramblerMultiplier) % remote::kScramblerModulus;
    keys[i] = static_cast<uint32_t>(state);
  }
}

void scramble(uint8_t* message, size_t length, const uint32_t keys[25], uint16_t sequence) {
  if (length < remote::kScrambleMinLength) return;
  const uint32_t* row = keys + (sequence % kRowWords) * kRowWords;
  const bool forward = (sequence & 0x10) != 0;
  for (size_t i = kScrambleFrom; i < length; ++i) {
    const size_t in_block = (i - kScrambleFrom) % kScrambleBlock;
    const size_t word = in_block / 4;
    const uint32_t key = row[forward ? word : kRowWords - 1 - word];
    // Each word covers four message bytes, its least significant byte first.
    message[i] ^= static_cast<uint8_t>(key >> (8 * (in_block % 4)));
  }
  message[0] ^= kTypeScrambled;
}

}  // namespace remote_peer
