// The one set of byte-order helpers. Program code, file headers, format
// records and network messages hold big-endian integers; value cells and the
// I/O buffer's byte count are little-endian. Every access goes through memcpy,
// never through a cast pointer, so alignment never matters; the compiler
// turns each into one load or store (and a byte swap where the host order
// differs), which matters on the paths that read a header field per operand.
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>

namespace byte_order {
constexpr bool kHostLittle = std::endian::native == std::endian::little;
static_assert(kHostLittle || std::endian::native == std::endian::big, "mixed-endian hosts are not supported");

inline uint16_t swap16(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t swap64(uint64_t v) { return __builtin_bswap64(v); }

template <typename T>
inline T load_raw(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
inline void put_raw(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}
}  // namespace byte_order

inline uint16_t load_be16(const uint8_t* p) {
  const uint16_t v = byte_order::load_raw<uint16_t>(p);
  return byte_order::kHostLittle ? byte_order::swap16(v) : v;
}
inline uint32_t load_be24(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}
inline uint32_t load_be32(const uint8_t* p) {
  const uint32_t v = byte_order::load_raw<uint32_t>(p);
  return byte_order::kHostLittle ? byte_order::swap32(v) : v;
}
// 48-bit offsets of the growing keyed files and the sizes of the file
// information records.
inline uint64_t load_be48(const uint8_t* p) {
  return (static_cast<uint64_t>(load_be16(p)) << 32) | load_be32(p + 2);
}
inline uint64_t load_be64(const uint8_t* p) {
  const uint64_t v = byte_order::load_raw<uint64_t>(p);
  return byte_order::kHostLittle ? byte_order::swap64(v) : v;
}
inline void put_be16(uint8_t* p, uint16_t v) {
  byte_order::put_raw<uint16_t>(p, byte_order::kHostLittle ? byte_order::swap16(v) : v);
}
inline void put_be24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
inline void put_be32(uint8_t* p, uint32_t v) {
  byte_order::put_raw<uint32_t>(p, byte_order::kHostLittle ? byte_order::swap32(v) : v);
}
inline void put_be48(uint8_t* p, uint64_t v) {
  put_be16(p, static_cast<uint16_t>(v >> 32));
  put_be32(p + 2, static_cast<uint32_t>(v));
}
inline void put_be64(uint8_t* p, uint64_t v) {
  byte_order::put_raw<uint64_t>(p, byte_order::kHostLittle ? byte_order::swap64(v) : v);
}

inline uint16_t load_le16(const uint8_t* p) {
  const uint16_t v = byte_order::load_raw<uint16_t>(p);
  return byte_order::kHostLittle ? v : byte_order::swap16(v);
}
inline uint32_t load_le32(const uint8_t* p) {
  const uint32_t v = byte_order::load_raw<uint32_t>(p);
  return byte_order::kHostLittle ? v : byte_order::swap32(v);
}
inline void put_le16(uint8_t* p, uint16_t v) {
  byte_order::put_raw<uint16_t>(p, byte_order::kHostLittle ? v : byte_order::swap16(v));
}
inline void put_le32(uint8_t* p, uint32_t v) {
  byte_order::put_raw<uint32_t>(p, byte_order::kHostLittle ? v : byte_order::swap32(v));
}
