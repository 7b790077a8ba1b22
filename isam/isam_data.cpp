// The data file of an ISAM pair: kinds 6 and 7 keep record n at
// (n-1) x (L+1) with a trailer byte (0A in use, 00 deleted); kind 191 keeps
// slots after a 128-byte header, each a length prefix whose top four bits
// are the slot's state, and names a record by its slot's offset.

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "channels/os_error_map.h"
#include "engine/big_endian.h"
#include "isam/isam_engine.h"
#include "isam/isam_files.h"

namespace {

constexpr uint8_t kInUse = 0x0A;
constexpr uint8_t kDeleted = 0x00;
// These states fill the top four bits of a slot prefix. With a two-byte prefix, an in-use slot of
// 100 data bytes reads 4 x 4096 + 100 = 0x4064.
constexpr uint32_t kSlotInUse = 4;
constexpr uint32_t kSlotFree = 2;
constexpr uint32_t kSlotTable = 3;

// Sets the error and yields -1 in one expression, so a caller can return it directly.
int32_t fail(int32_t error) {
  g_isam_errno = error;
  return -1;
}

bool compat(const IsamOpenFile& f) { return f.kind == kIsamKindCompat; }

// Record numbers start at 1. With L = 99, record 3 lies at 2 x 100 = 200. Record 0 would wrap in
// the unsigned subtraction before the widening, so callers must rule it out first.
uint64_t data_offset(const IsamOpenFile& f, uint32_t record) {
  return static_cast<uint64_t>(record - 1) * (f.record_length + 1u);
}

// The mapped bytes of record n's L+1 bytes, or nullptr (then pread and
// pwrite serve). writing: a record past the file's end grows it first; a
// failed growth (a full disk) sets g_isam_errno and *failed.
uint8_t* record_span(IsamOpenFile& f, uint32_t record, bool writing, bool* failed = nullptr) {
  if (!f.data_map.mapped()) return nullptr;
  uint8_t* written = nullptr;
  const int fd = isam_mappable_fd(false, &written);
  if (fd < 0) return nullptr;
  const uint64_t at = data_offset(f, record);
  const uint32_t size = f.record_length + 1u;
  uint8_t* p = f.data_map.span(fd, at, size, writing);
  if (p == nullptr && writing) {
    // extend returns an errno value, zero on success. The span is asked for again afterwards,
    // because the first request was refused for lying past the mapped end.
    if (const int err = f.data_map.extend(fd, at + size)) {
      g_isam_errno = os_error_from_errno(err);
      if (failed != nullptr) *failed = true;
      return nullptr;
    }
    p = f.data_map.span(fd, at, size, writing);
  }
  // A store through the mapping does not pass through pwrite_retry, so the flag handed out with
  // the descriptor is raised here.
  if (p != nullptr && writing && written != nullptr) *written = 1;
  return p;
}

// A failed size query counts as an empty file, so the limits derived from it drop to zero instead
// of trusting the header.
uint64_t data_file_size() {
  const int64_t n = isam_file_bytes(1);
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

// The end of kind 191's slots: the header's data end, never past the file.
uint64_t data_end(IsamOpenFile& f) {
  const uint64_t end = isam_header_u32(f, kHdr191DataEnd);
  const uint64_t size = data_file_size();
  return end < size ? end : size;
}

}  // namespace

// The header's count is capped by the whole records the file holds. With L+1 = 100, a header count
// of 12 and 1050 bytes present, the answer is 10.
uint32_t isam_highest_record(IsamOpenFile& f) {
  const uint32_t high = isam_header_u32(f, kHdrHighRecord);
  const uint64_t present = data_file_size() / (f.record_length + 1u);
  return present < high ? static_cast<uint32_t>(present) : high;
}

// Rounds prefix plus data up to a multiple of four. With a two-byte prefix, 10 data bytes give (11
// & ~3) + 4 = 12, and 11 bytes give (12 & ~3) + 4 = 16.
uint32_t isam_slot_size(const IsamOpenFile& f, uint32_t length) {
  return ((length + f.prefix_width - 1) & ~3u) + 4;
}

int32_t isam_read_slot_prefix(IsamOpenFile& f, uint32_t offset, uint32_t* state, uint32_t* length) {
  uint8_t b[4] = {};
  if (offset < kIsamDataHeader) return fail(kIsamEDamaged);
  const int64_t n = pread_retry(offset, b, f.prefix_width, 1);
  if (n < 0) return -1;
  // A short read gets the end-of-file error, which isam_record_in_use turns into "no record"
  // rather than a failure.
  if (n != f.prefix_width) return fail(kIsamEEndFile);
  const uint32_t v = f.prefix_width == 2 ? load_be16(b) : load_be32(b);
  // The two-byte form leaves 12 bits for the length, the four-byte form 28. 0x4064 splits into
  // state 4 and length 100.
  const int shift = f.prefix_width == 2 ? 12 : 28;
  *state = v >> shift;
  *length = v & ((1u << shift) - 1);
  return 0;
}

int32_t isam_write_slot_prefix(IsamOpenFile& f, uint32_t offset, uint32_t state, uint32_t length) {
  if (offset < kIsamDataHeader) return fail(kIsamELowWrite);
  uint8_t b[4];
  const int shift = f.prefix_width == 2 ? 12 : 28;
  // The length is OR-ed in unmasked, so it must fit its 12 or 28 bits or it would alter the state.
  const uint32_t v = (state << shift) | length;
  if (f.prefix_width == 2)
    put_be16(b, static_cast<uint16_t>(v));
  else
    put_be32(b, v);
  return pwrite_retry(offset, b, f.prefix_width, 1) == f.prefix_width ? 0 : fail(kIsamEShortSlot);
}

// out must have room for record_length bytes whatever the stored length is. raw skips the in-use
// test, so a deleted record's bytes can be read too.
int32_t isam_read_data(IsamOpenFile& f, uint32_t record, uint8_t* out, bool raw, uint32_t* length) {
  if (record == 0) return fail(kIsamEDamaged);
  if (compat(f)) {
    uint32_t state = 0, stored = 0;
    if (isam_read_slot_prefix(f, record, &state, &stored) != 0) return -1;
    if (!raw && state != kSlotInUse) return fail(kIsamENoRec);
    // Checked before the read, since the stored length decides how many bytes go into out.
    if (stored > f.record_length) return fail(kIsamESlotLength);
    const int64_t n = pread_retry(static_cast<uint64_t>(record) + f.prefix_width, out, stored, 1);
    if (n < 0) return -1;
    if (n != stored) return fail(kIsamEBadFile);
    // A short record is padded with zeros to full length, because keys are built over
    // record_length bytes.
    std::memset(out + stored, 0, f.record_length - stored);
    if (length != nullptr) *length = stored;
    return 0;
  }
  if (const uint8_t* m = record_span(f, record, false)) {
    if (!raw && m[f.record_length] != kInUse) return fail(kIsamENoRec);
    std::memcpy(out, m, f.record_length);
    if (length != nullptr) *length = f.record_length;
    return 0;
  }
  std::vector<uint8_t> b(f.record_length + 1u);
  const int64_t n = pread_retry(data_offset(f, record), b.data(), f.record_length + 1u, 1);
  if (n < 0) return -1;
  // Nothing read at all means the record lies past the file's end, which is told apart from a
  // record cut short.
  if (n == 0) return fail(kIsamEEndFile);
  // Bytes the header says exist but the file lacks are damage.
  if (n != f.record_length + 1) return fail(raw ? kIsamEEndFile : kIsamEBadFile);
  if (!raw && b[f.record_length] != kInUse) return fail(kIsamENoRec);
  std::memcpy(out, b.data(), f.record_length);
  if (length != nullptr) *length = f.record_length;
  return 0;
}

int32_t isam_write_data(IsamOpenFile& f, uint32_t record, const uint8_t* rec, uint32_t length) {
  if (!compat(f)) {
    // Tells a growth that failed, which ends the write, from a missing mapping, which merely sends
    // the record through pwrite below.
    bool failed = false;
    if (uint8_t* m = record_span(f, record, true, &failed)) {
      // The trailer last: a record is in use only once its bytes are there.
      std::memcpy(m, rec, f.record_length);
      m[f.record_length] = kInUse;
      return 0;
    }
    if (failed) return -1;
  }
  std::vector<uint8_t> b;
  uint64_t at = 0;
  if (compat(f)) {
    // An offset below the header's end would overwrite the data file's header.
    if (record < kIsamDataHeader) return fail(kIsamELowWrite);
    // The whole slot, padding included, so the file ends where its slots do.
    b.assign(isam_slot_size(f, length), 0);
    const int shift = f.prefix_width == 2 ? 12 : 28;
    const uint32_t v = (kSlotInUse << shift) | length;
    if (f.prefix_width == 2)
      put_be16(b.data(), static_cast<uint16_t>(v));
    else
      put_be32(b.data(), v);
    std::memcpy(b.data() + f.prefix_width, rec, length);
    at = record;
  } else {
    b.assign(f.record_length + 1u, 0);
    std::memcpy(b.data(), rec, f.record_length);
    b[f.record_length] = kInUse;
    at = data_offset(f, record);
  }
  const int64_t n = pwrite_retry(at, b.data(), static_cast<uint32_t>(b.size()), 1);
  if (n == static_cast<int64_t>(b.size())) return 0;
  // A specific error such as a full disk is passed on. A short write that left no error, or just
  // end of file, gets the kind's own code.
  return fail(g_isam_errno == kIsamEEndFile || g_isam_errno == 0 ? (compat(f) ? kIsamEShortSlot : kIsamEBadFile)
                                                                 : g_isam_errno);
}

int32_t isam_mark_deleted(IsamOpenFile& f, uint32_t record) {
  if (compat(f)) {
    uint32_t state = 0, stored = 0;
    if (isam_read_slot_prefix(f, record, &state, &stored) != 0) return -1;
    // An in-use slot's length counts its data alone, a free slot's everything after the prefix.
    // With a two-byte prefix, 9 data bytes occupy 12, so the freed slot gets length 10. Marking a
    // free slot again keeps its size.
    const uint32_t size = state == kSlotFree ? stored + f.prefix_width : isam_slot_size(f, stored);
    return isam_write_slot_prefix(f, record, kSlotFree, size - f.prefix_width);
  }
  if (uint8_t* m = record_span(f, record, true)) {
    m[f.record_length] = kDeleted;
    return 0;
  }
  const uint8_t mark = kDeleted;
  return pwrite_retry(data_offset(f, record) + f.record_length, &mark, 1, 1) == 1 ? 0 : fail(kIsamEBadFile);
}

// Returns 1 for a record in use, 0 for one that is deleted or lies outside the data, and -1 on a
// read error.
int32_t isam_record_in_use(IsamOpenFile& f, uint32_t record) {
  if (record == 0) return 0;
  if (compat(f)) {
    uint32_t state = 0, stored = 0;
    if (record < kIsamDataHeader || record >= data_end(f)) return 0;
    if (isam_read_slot_prefix(f, record, &state, &stored) != 0) return g_isam_errno == kIsamEEndFile ? 0 : -1;
    return state == kSlotInUse ? 1 : 0;
  }
  if (const uint8_t* m = record_span(f, record, false)) return m[f.record_length] == kInUse ? 1 : 0;
  uint8_t mark = 0;
  const int64_t n = pread_retry(data_offset(f, record) + f.record_length, &mark, 1, 1);
  if (n < 0) return -1;
  return n == 1 && mark == kInUse ? 1 : 0;
}

namespace {

// The size of the slot at offset, 0 when it is not a slot.
uint32_t slot_extent(IsamOpenFile& f, uint32_t offset) {
  uint32_t state = 0, stored = 0;
  if (isam_read_slot_prefix(f, offset, &state, &stored) != 0) return 0;
  // Stays 0 for an unknown state or an in-use length above record_length, and the test below then
  // reports damage.
  uint32_t size = 0;
  if (state == kSlotFree)
    size = stored + f.prefix_width;
  else if (state == kSlotInUse || state == kSlotTable)
    size = stored <= f.record_length ? isam_slot_size(f, stored) : 0;
  // A zero extent would keep a walk standing on the same slot, and an uneven one would put it off
  // the slot boundaries.
  if (size < 4 || size % 4 != 0) {
    g_isam_errno = kIsamEDamaged;
    return 0;
  }
  return size;
}

}  // namespace

int32_t isam_next_record_after(IsamOpenFile& f, uint32_t record, uint32_t* out) {
  if (!compat(f)) {
    const uint32_t high = isam_highest_record(f);
    // The counter is 64 bits wide so that it can pass a highest record of UINT32_MAX and end the
    // loop.
    for (uint64_t r = static_cast<uint64_t>(record) + 1; r <= high; ++r) {
      const int32_t u = isam_record_in_use(f, static_cast<uint32_t>(r));
      if (u < 0) return -1;
      if (u == 1) {
        *out = static_cast<uint32_t>(r);
        return 1;
      }
    }
    return 0;
  }
  const uint64_t end = data_end(f);
  uint64_t at = kIsamDataHeader;
  // A record below the header's end, such as the 0 that starts a walk, means the first slot. Any
  // other value must be the offset of a real slot, whose size leads to the next.
  if (record >= kIsamDataHeader) {
    const uint32_t size = slot_extent(f, record);
    if (size == 0) return -1;
    at = static_cast<uint64_t>(record) + size;
  }
  while (at < end) {
    const uint32_t size = slot_extent(f, static_cast<uint32_t>(at));
    if (size == 0) return -1;
    if (isam_record_in_use(f, static_cast<uint32_t>(at)) == 1) {
      *out = static_cast<uint32_t>(at);
      return 1;
    }
    at += size;
  }
  return 0;
}

// Writes exactly 14 characters and no terminator, so the caller needs a 14-byte field and must not
// treat it as a C string.
void isam_time_text(char* out) {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char b[32];
  std::snprintf(b, sizeof b, "%02d%02d%02d%02d%02d%02d00", t.tm_year % 100, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min,
                t.tm_sec);
  std::memcpy(out, b, 14);
}
