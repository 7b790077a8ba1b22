// DCM( and UCM(: strings compressed by runs of equal bytes (the
// CompressedString form is described in checksum_functions.h). Runs of four
// or more bytes become repeat items; shorter runs travel in literals. An
// item holds at most 32767 bytes, so longer runs and literals are split.
#include <cstring>

#include "engine/big_endian.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/value_stack.h"
#include "functions/checksum_functions.h"
#include "functions/conversion_support.h"

namespace {

constexpr uint32_t kMaxItem = 0x7FFF;
// The top bit of an item's header tells the two kinds apart: 0x8003 precedes three literal bytes,
// 0x0003 a single byte to be repeated three times. The low 15 bits hold the count.
constexpr uint16_t kLiteralFlag = 0x8000;
// A repeat item costs three bytes, so cutting a run of three out of a literal saves nothing and
// may cost a second literal header.
constexpr uint32_t kShortestRepeat = 4;

// Appends items to out without passing limit. Once an item does not fit, full stays set and later
// literals and repeats write nothing, so the caller need test it only once at the end.
struct Writer {
  std::vector<uint8_t>* out;
  uint32_t limit;
  bool full = false;

  bool room(uint32_t n) {
    if (out->size() + n > limit) full = true;
    return !full;
  }
  void header(uint16_t h) {
    uint8_t b[2];
    put_be16(b, h);
    out->insert(out->end(), b, b + 2);
  }
  // A literal of 40000 bytes goes out as 32767 bytes under header 0xFFFF and 7233 under 0x9C41.
  void literal(const uint8_t* p, uint32_t n) {
    while (n > 0 && !full) {
      const uint32_t part = n < kMaxItem ? n : kMaxItem;
      // Header and data are checked together, so out never ends in a half-written item.
      if (!room(2 + part)) return;
      header(static_cast<uint16_t>(kLiteralFlag | part));
      out->insert(out->end(), p, p + part);
      p += part;
      n -= part;
    }
  }
  void repeat(uint8_t byte, uint32_t n) {
    while (n > 0 && !full) {
      const uint32_t part = n < kMaxItem ? n : kMaxItem;
      if (!room(3)) return;
      header(static_cast<uint16_t>(part));
      out->push_back(byte);
      n -= part;
    }
  }
};

// The output room of DCM( and UCM(: the free string area, at most a
// string's length; 33 when the area was the limit, else 32.
uint32_t output_limit(int32_t* error_when_full) {
  const uint32_t free_bytes = string_area_free();
  *error_when_full = free_bytes < kMaxStringLength ? kErrMemory : kErrRecordTooLarge;
  return free_bytes < kMaxStringLength ? free_bytes : kMaxStringLength;
}

// The common end of DCM( and UCM(: the result replaces the argument.
ValueCell* finish(ValueCell* top, int32_t error, const std::vector<uint8_t>& out) {
  uint8_t* dest = conv_release_point(*top);
  // Partial output is dropped on an error; the argument becomes an empty string.
  if (error != 0) {
    raise_error(error);
    conv_empty_string(top, dest);
    return top;
  }
  if (!conv_place_string(top, dest, out.data(), static_cast<uint32_t>(out.size()))) conv_empty_string(top, dest);
  return top;
}

}  // namespace

// Short runs gather in one unbroken stretch from literal_start, written when a repeat item or the
// end of the data cuts it off. "ABBBBB" gives the literal 80 01 41 and the repeat 00 05 42.
int32_t compress_bytes(const uint8_t* data, uint32_t length, uint32_t limit, std::vector<uint8_t>* out) {
  Writer w{out, limit};
  uint32_t literal_start = 0, literal_length = 0;
  for (uint32_t at = 0; at < length && !w.full;) {
    uint32_t run = 1;
    while (at + run < length && data[at + run] == data[at]) ++run;
    const bool last = at + run == length;
    // A closing run of two or three with no literal pending is also a repeat: "AA" takes three
    // bytes as 00 02 41 but four as a literal.
    if (run >= kShortestRepeat || (last && run > 1 && literal_length == 0)) {
      w.literal(data + literal_start, literal_length);
      literal_length = 0;
      w.repeat(data[at], run);
    } else {
      if (literal_length == 0) literal_start = at;
      literal_length += run;
    }
    at += run;
  }
  w.literal(data + literal_start, literal_length);
  return w.full ? kCompressFull : 0;
}

int32_t expand_bytes(const uint8_t* data, uint32_t length, uint32_t limit, std::vector<uint8_t>* out) {
  for (uint32_t at = 0; at < length;) {
    if (length - at < 3) return kErrSyntax;
    const uint16_t h = load_be16(data + at);
    at += 2;
    const uint32_t n = h & kMaxItem;
    if (h & kLiteralFlag) {
      if (n > length - at) return kErrSyntax;
      // Tested before appending, because three bytes of input can ask for 32767 bytes of output.
      if (out->size() + n > limit) return kCompressFull;
      out->insert(out->end(), data + at, data + at + n);
      at += n;
    } else {
      if (out->size() + n > limit) return kCompressFull;
      out->insert(out->end(), n, data[at]);
      at += 1;
    }
  }
  return 0;
}

ValueCell* fn_dcm(ValueCell* top) {
  if (!top->is_string()) {
    raise_error(kErrSyntax);
    conv_empty_string(top, g_string_top);
    return top;
  }
  std::vector<uint8_t> out;
  if (top->str_length() == 0) return top;
  int32_t error_when_full = 0;
  const uint32_t limit = output_limit(&error_when_full);
  const int32_t r = compress_bytes(cell_string(*top), top->str_length(), limit, &out);
  return finish(top, r == kCompressFull ? error_when_full : 0, out);
}

ValueCell* fn_ucm(ValueCell* top) {
  if (!top->is_string()) {
    raise_error(kErrSyntax);
    conv_empty_string(top, g_string_top);
    return top;
  }
  std::vector<uint8_t> out;
  int32_t error_when_full = 0;
  const uint32_t limit = output_limit(&error_when_full);
  const int32_t r = expand_bytes(cell_string(*top), top->str_length(), limit, &out);
  // Malformed input keeps its kErrSyntax; only a full output is turned into the error that
  // output_limit chose.
  return finish(top, r == kCompressFull ? error_when_full : r, out);
}
