// Packing, scrambling and server error numbers (layouts in remote_protocol.h).
#include "extdata/remote_messages.h"

#include <cstring>

#include "channels/channel_layer.h"
#include "engine/big_endian.h"
#include "engine/errors.h"
#include "extdata/remote_protocol.h"

using namespace remote;

// A 20-byte message ending in 8 zeros keeps its first 12 bytes, stores the count 8 at bytes 12 and
// 13 and becomes 14 long. Only a type byte of exactly 0 is packed, so packing has to come before
// scrambling sets its bit.
size_t pack_trailing_zeros(uint8_t* message, size_t length) {
  if (message[kOffType] != kTypeData || length <= 6) return length;
  size_t zeros = 0;
  while (zeros < length - kHeaderSize && message[length - 1 - zeros] == 0) ++zeros;
  // The count takes two bytes: fewer than three zeros would not shrink.
  if (zeros <= 2 || zeros > 0xFFFF) return length;
  const size_t first = length - zeros;
  put_be16(message + first, static_cast<uint16_t>(zeros));
  const size_t packed = length - zeros + 2;
  message[kOffType] = kTypePacked;
  put_be24(message + kOffLength, static_cast<uint32_t>(packed));
  return packed;
}

// Reverses the packing of a reply: 14 bytes with a count of 8 grow to 20. The header then gets 16,
// since a reply counts only its body, whereas a request counts the whole message. Every refusal
// comes before the first write, leaving the buffer as it was.
size_t unpack_trailing_zeros(uint8_t* buffer, size_t length, size_t capacity) {
  if (length < kHeaderSize + 2) return 0;
  const size_t zeros = load_be16(buffer + length - 2);
  if (zeros < 2) return 0;
  const size_t full = length - 2 + zeros;
  if (full > capacity || full - kHeaderSize > 0xFFFFFF) return 0;
  // The fill starts on the count itself, so its two bytes become the first restored zeros; a count
  // below 2 could not cover them.
  std::memset(buffer + length - 2, 0, zeros);
  buffer[kOffType] = kTypeData;
  put_be24(buffer + kOffLength, static_cast<uint32_t>(full - kHeaderSize));
  return full;
}

// Seed 1 gives 16807, then 282475249. The state stays below 2^31, so the product fits easily in 64
// bits. The table needs room for 25 words.
void build_scrambler_keys(uint32_t* table, uint8_t seed) {
  uint64_t s = seed;
  for (size_t i = 0; i < kScramblerKeyWords; ++i) {
    s = (s * kScramblerMultiplier) % kScramblerModulus;
    table[i] = static_cast<uint32_t>(s);
  }
}

// XOR undoes itself, so one routine serves both directions, provided the table and sequence number
// are the same. Bytes 0 to 11 stay readable, including the type and the sequence number.
void scramble_message(uint8_t* message, size_t length, const uint32_t* table, uint16_t sequence, int unscramble) {
  if (table == nullptr) return;
  if (unscramble != 0 && (message[kOffType] & kTypeScrambled) == 0) return;
  if (length < kScrambleMinLength) {
    // Too short to carry scrambled bytes: only a stray bit to clear.
    if (unscramble != 0) message[kOffType] = static_cast<uint8_t>(message[kOffType] & ~kTypeScrambled);
    return;
  }
  // Sequence 23 selects row 3 (table + 15) and, having bit 0x10 set, reads it forward; sequence 7
  // selects row 2 and starts at its last word.
  const uint32_t* row = table + (sequence % kScramblerRowWords) * kScramblerRowWords;
  const bool forward = (sequence & 0x10) != 0;
  size_t word = 0;
  for (size_t at = kScrambleStart; at < length; ++word) {
    const uint32_t key = row[forward ? word % kScramblerRowWords : kScramblerRowWords - 1 - word % kScramblerRowWords];
    // A tail shorter than four bytes uses just the low bytes of its key word.
    for (int b = 0; b < 4 && at < length; ++b, ++at) message[at] ^= static_cast<uint8_t>(key >> (8 * b));
  }
  if (unscramble != 0)
    message[kOffType] = static_cast<uint8_t>(message[kOffType] & ~kTypeScrambled);
  else
    message[kOffType] = static_cast<uint8_t>(message[kOffType] | kTypeScrambled);
}

namespace {

struct ErrorRow {
  uint32_t error;
  uint32_t bits;
};
// Each error number appears once, so the order of rows is free; several numbers may share one bit.
constexpr ErrorRow kErrorRows[] = {
    {0, kStatusHeld | kStatusBusy}, {1, kStatusRecordTooLarge}, {32, kStatusRecordTooLarge},
    {2, kStatusEndOfFile},          {7, kStatusCorrupt},        {10, kStatusKeyUsage},
    {11, kStatusMissingKey},        {12, kStatusNotFound},      {13, kStatusAccess},
    {15, kStatusDiskFull},          {16, kStatusDirectoryFull}, {17, kStatusInvalidParameter},
    {19, kStatusNotValidFile},      {29, kStatusMnemonic},      {46, kStatusErrorNumber},
    {50, kStatusPrimarySort},       {58, kStatusNoField},       {61, kStatusTransaction},
    {107, kStatusSavedError0},      {161, kStatusSavedError1},  {162, kStatusSavedError1},
    {163, kStatusSavedError1},      {164, kStatusSavedError1},  {165, kStatusSavedError1},
    {168, kStatusSavedError1},      {171, kStatusSavedError1},  {166, kStatusSavedError2},
    {167, kStatusSavedError2},      {169, kStatusSavedError2},
};

}  // namespace

// A number without a row counts as an operating-system error. Where several numbers share a bit,
// as 161 to 165 do, the bit alone cannot tell them apart, so the number is saved beside it. Bits
// already in the status stay set.
void remote_error_to_status(uint32_t server_error) {
  uint32_t bits = kStatusOsError;
  for (const ErrorRow& r : kErrorRows)
    if (r.error == server_error) bits = r.bits;
  g_io_status |= kStatusFailed | bits;
  if (bits == kStatusErrorNumber) g_error_number = static_cast<uint16_t>(server_error);
  if (bits == kStatusSavedError0 || bits == kStatusSavedError1 || bits == kStatusSavedError2)
    g_status_error_number = static_cast<int32_t>(server_error);
}
