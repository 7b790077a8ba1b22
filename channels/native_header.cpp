/*
 * Translates the 26-byte header on disk to and from a file descriptor, and lays out the empty
 * structure of a new native file. Creation settles block size, data blocks and index blocks in the
 * descriptor first, then writes the header from it, and the index or SERIAL header last. Opening
 * goes the other way: the first bytes are tried as a native header, then as an ISAM index, and
 * what remains is read as plain bytes. Most functions work on the file in g_cur_fdt, so it must be
 * set before they are called.
 */
#include "channels/native_header.h"

#include <cstring>
#include <vector>

#include "channels/access_methods.h"
#include "channels/channel_layer.h"
#include "channels/classic_index.h"
#include "channels/file_info.h"
#include "channels/io_status.h"
#include "channels/native_access.h"
#include "channels/os_file.h"
#include "engine/big_endian.h"
#include "engine/main_loop.h"
#include "startup/prm_options.h"

uint32_t g_access_flags = 0;

NativeFileHeader decode_native_header(const uint8_t* b) {
  NativeFileHeader h{};
  std::memcpy(h.file_id, b, 8);
  h.file_type = b[8];
  h.key_length = b[9];
  h.record_length = load_be16(b + 10);
  h.record_capacity = load_be32(b + 12);
  h.block_size = load_be16(b + 16);
  h.data_blocks = load_be32(b + 22);
  return h;
}

// SORT/DIRECT files need a key; the other kinds must have none. A SORT/DIRECT record length of 0
// means a key-only file, otherwise at least 4 bytes are required.
bool native_header_acceptable(const NativeFileHeader& h) {
  if (h.file_type != kTypeIndexed && h.file_type != kTypeSerial && h.file_type != kTypeSortDirect &&
      h.file_type != kTypeProgram)
    return false;
  if (h.record_length > kMaxRecordLength || h.key_length > kMaxKeyLength) return false;
  if (h.file_type == kTypeSortDirect) {
    if (h.key_length < 1 || (h.record_length != 0 && h.record_length <= 3)) return false;
    if (h.block_size != 512 && h.block_size != 1024) return false;
  } else {
    // SERIAL records carry their own sizes: a SERIAL file may have been
    // created with record length 0.
    if (h.key_length != 0 || (h.record_length == 0 && h.file_type != kTypeSerial)) return false;
    if (h.file_type == kTypeProgram && h.record_length <= 3) return false;
  }
  // A capacity of 0 passes only when the data block count is 0 too.
  if (h.record_capacity == 0 && h.record_capacity != h.data_blocks) return false;
  if (h.record_capacity > kMaxCapacity || h.block_size == 0) return false;
  return true;
}

// The checks run on a decoded copy, so a rejected header leaves the descriptor as it was. file_id
// is not copied into it.
bool parse_native_header(FileDescriptor& fdt, const uint8_t* bytes) {
  const NativeFileHeader h = decode_native_header(bytes);
  if (!native_header_acceptable(h)) return false;
  fdt.file_type = h.file_type;
  fdt.key_length = h.key_length;
  fdt.record_length = h.record_length;
  fdt.record_capacity = h.record_capacity;
  fdt.block_size = h.block_size;
  fdt.data_blocks = h.data_blocks;
  return true;
}

void native_write_header(const FileDescriptor& fdt, uint8_t* out) {
  std::memset(out, 0, kNativeHeaderBytes);
  std::memcpy(out, fdt.file_id, 8);
  out[8] = fdt.file_type;
  out[9] = fdt.key_length;
  put_be16(out + 10, static_cast<uint16_t>(fdt.record_length));
  put_be32(out + 12, fdt.record_capacity);
  put_be16(out + 16, fdt.block_size);
  put_be32(out + 22, fdt.data_blocks);
}

int32_t write_native_header() {
  uint8_t bytes[kNativeHeaderBytes];
  native_write_header(*g_cur_fdt, bytes);
  return write_at(0, bytes, kNativeHeaderBytes) == kNativeHeaderBytes ? 1 : 0;
}

// end_offset counts from the start of this 11-byte header, so less than 11 would point into the
// header itself. slot_count includes the end marker, hence at least 1. The output may already be
// filled when the result is false.
bool parse_serial_header(const uint8_t* b, SerialHeader* out) {
  if (b[9] != 'S' || b[10] != 1) return false;
  out->slot_count = load_be24(b);
  out->end_offset = load_be32(b + 3);
  return out->end_offset >= kSerialHeaderBytes && out->slot_count >= 1;
}

void build_serial_header(const SerialHeader& h, uint8_t* out) {
  std::memset(out, 0, kSerialHeaderBytes);
  put_be24(out, h.slot_count);
  put_be32(out + 3, h.end_offset);
  out[9] = 'S';
  out[10] = 1;
}

// SORT/DIRECT data starts after a whole header block, other native data right behind the 26 bytes.
// With 512-byte blocks, block 3 lies at 1536 + 512 = 2048 in a SORT/DIRECT file and at 1536 + 26 =
// 1562 in an INDEXED one. Types from 8 up get no header added.
uint64_t native_file_offset(uint64_t n, int32_t kind) {
  const FileDescriptor& fdt = *g_cur_fdt;
  uint64_t offset = n;
  if (kind == 1) offset = n * fdt.block_size;
  if (kind != 1 && kind != 2) return n;
  if (fdt.file_type >= 8) return offset;
  return offset + (fdt.file_type == kTypeSortDirect ? fdt.block_size : kNativeHeaderBytes);
}

// Records follow the header block and the index blocks, and r counts from 0. With 512-byte blocks,
// 4 index blocks and 100-byte records, record 2 starts at 512 + 2048 + 200 = 2760.
uint64_t keyed_record_offset(const FileDescriptor& fdt, uint64_t r) {
  return static_cast<uint64_t>(fdt.block_size) + static_cast<uint64_t>(fdt.index_blocks) * fdt.block_size +
         r * fdt.record_length;
}

void data_geometry(FileDescriptor& fdt) {
  if (fdt.block_size == 0) fdt.block_size = kDefaultBlockSize;
  // The product is taken in 64 bits because the largest capacity times the largest record length
  // exceeds 32 bits. The division rounds up: 100 records of 50 bytes are 5000 bytes, which take 10
  // blocks of 512.
  const uint64_t bytes = static_cast<uint64_t>(fdt.record_capacity) * fdt.record_length;
  fdt.data_blocks = static_cast<uint32_t>((bytes + fdt.block_size - 1) / fdt.block_size);
  if (fdt.file_type == kTypeSortDirect) {
    IndexGeometry g{};
    // When no geometry fits, index_blocks keeps its former value; native_create takes a 0 there as
    // failure.
    if (index_geometry(fdt.block_size, fdt.key_length, fdt.record_length, fdt.record_capacity, &g)) {
      store_index_work(fdt, g);
      fdt.index_blocks = g.d;
    }
  }
}

int32_t zero_fill_new_file() {
  FileDescriptor& fdt = *g_cur_fdt;
  const uint64_t blocks = fdt.file_type == kTypeSortDirect ? 1ULL + fdt.index_blocks : 1ULL;
  std::vector<uint8_t> zeros(fdt.block_size, 0);
  for (uint64_t b = 0; b < blocks; ++b)
    if (write_at(b * fdt.block_size, zeros.data(), fdt.block_size) != fdt.block_size) return 0;
  return 1;
}

int32_t native_create(bool reinit) {
  FileDescriptor& fdt = *g_cur_fdt;
  if (fdt.file_type == kTypeSortDirect) {
    // The block size follows from the key length alone: 78 bytes still gives 512, 79 gives 1024.
    // native_header_acceptable admits just these two sizes for SORT/DIRECT files.
    fdt.block_size = fdt.key_length >= 79 ? 1024 : 512;
    if (fdt.key_length < 1 || fdt.key_length > kMaxKeyLength || (fdt.record_length != 0 && fdt.record_length <= 3)) {
      g_io_status |= kStatusFailed | kStatusKeyUsage;
      return 0;
    }
  }
  if (fdt.record_length > kMaxRecordLength || fdt.record_capacity > kMaxCapacity) {
    g_io_status |= kStatusFailed | kStatusInvalidParameter;
    return 0;
  }
  // A PROGRAM file is described as a single record of one block, whatever length and capacity the
  // caller set.
  if (fdt.file_type == kTypeProgram) {
    if (fdt.block_size == 0) fdt.block_size = kDefaultBlockSize;
    fdt.record_length = fdt.block_size;
    fdt.record_capacity = 1;
  }
  data_geometry(fdt);
  // SERIAL record sizes vary and the record length may be 0, so the computed block count is
  // replaced by 1.
  if (fdt.file_type == kTypeSerial) fdt.data_blocks = 1;
  if (fdt.file_type == kTypeSortDirect) {
    if (fdt.index_blocks == 0) {
      g_io_status |= kStatusFailed | kStatusKeyUsage;
      return 0;
    }
    // The count stored in the header covers index and data together. data_geometry has just
    // recomputed the data part, so a second initialisation does not add the index twice.
    fdt.data_blocks += fdt.index_blocks;
    fdt.init_index = 1;
  }
  if (reinit) {
    if (!truncate_to_header(fdt)) return 0;
  } else if (!native_open(fdt, 3)) {
    return 0;
  }
  if (fdt.file_type != kTypeOther) {
    // The zero fill covers block 0 as well, so it must come before the header is written or it
    // would wipe it.
    if (fdt.file_type == kTypeSortDirect && g_prm_switches[kPrmAlloc] && !zero_fill_new_file()) return 0;
    if (!write_native_header()) return 0;
    if (fdt.file_type == kTypeSortDirect && !init_empty_index()) return 0;
    if (fdt.file_type == kTypeSerial) {
      uint8_t serial[kSerialHeaderBytes];
      // An empty SERIAL file has one slot, the end marker, placed directly behind this header at
      // data offset 11.
      build_serial_header(SerialHeader{1, kSerialHeaderBytes}, serial);
      if (write_at(kNativeHeaderBytes, serial, kSerialHeaderBytes) != kSerialHeaderBytes) return 0;
    }
  }
  fdt.kept_open = 1;
  return 1;
}

// The order of the tests matters: damage to a native file and a lost ISAM index must be caught
// before the fallback to plain bytes, which accepts anything.
int32_t open_native_header() {
  FileDescriptor& fdt = *g_cur_fdt;
  bool raw = false;
  if (fdt.device_directory) {
    fdt.file_type = kTypeDirectory;
    raw = true;
  } else {
    // Enough for the native header and for telling an ISAM file; a short
    // file reads as zeros beyond its end.
    uint8_t bytes[kIsamProbeBytes > kNativeHeaderBytes ? kIsamProbeBytes : kNativeHeaderBytes];
    if (read_at_retry(0, bytes, sizeof bytes) == 0) return 0;
    const bool parsed = parse_native_header(fdt, bytes);
    // A header that names this file and a native kind was written here: one
    // that fails its checks is damage, and the file must not be taken for
    // plain bytes that a WRITE could land on.
    const uint8_t kind = bytes[8];
    const bool native_kind = kind == kTypeIndexed || kind == kTypeSerial || kind == kTypeSortDirect ||
                             kind == kTypeProgram;
    // The size test keeps a file shorter than the header, whose missing bytes were read as zeros,
    // from being reported as damaged. A SIZ= option skips this check.
    if (!parsed && native_kind && g_opt_siz == 0 && std::memcmp(bytes, fdt.file_id, kFileIdBytes) == 0 &&
        file_size(fdt) >= static_cast<int64_t>(kNativeHeaderBytes)) {
      g_io_status |= kStatusFailCorrupt;
      return 0;
    }
    // The index of an ISAM pair: the ISAM layer opens its data file (also
    // for ERASE, which asks for plain bytes, so that both files go).
    if (!parsed && (g_opt_siz == 0 || g_stmt_code == kStmtErase) &&
        isam_file_type_of_header(bytes, sizeof bytes) > 0) {
      if (!isam_attach_files()) return 0;
      g_cur_channel.file_type = fdt.file_type;
      return 1;
    }
    // An index whose magic was lost beside its data file: read as plain
    // bytes, a WRITE would land in the index and the data file never get
    // the record. ERASE still takes the index away.
    if (!parsed && g_opt_siz == 0 && g_stmt_code != kStmtErase && isam_index_beside_data(fdt)) {
      g_io_status |= kStatusFailCorrupt;
      return 0;
    }
    if (!parsed) {
      fdt.file_type = kTypeOther;
      raw = true;
    }
  }
  if (raw) {
    // Read as plain bytes in 512-byte blocks of the file's own size, or as
    // a listing of entries.
    int64_t v[7] = {};
    // A negative value fails the open. Value 3 is fetched for that test only; block counts and
    // capacities beyond 32 bits are capped instead of wrapping.
    for (int32_t n = 1; n <= 6; ++n) {
      v[n] = file_geometry_value(fdt, n);
      if (v[n] < 0) return 0;
    }
    fdt.key_length = static_cast<uint8_t>(v[6]);
    fdt.record_length = static_cast<uint32_t>(v[1]);
    fdt.record_capacity = static_cast<uint32_t>(v[2] > UINT32_MAX ? UINT32_MAX : v[2]);
    fdt.block_size = static_cast<uint16_t>(v[4]);
    fdt.data_blocks = static_cast<uint32_t>(v[5] > UINT32_MAX ? UINT32_MAX : v[5]);
  }
  g_cur_channel.file_type = fdt.file_type;
  return 1;
}

// Looks at the file through a descriptor of its own and restores g_io_status on both ways out, so
// the request in progress sees no trace of the probe.
int32_t file_type_of_path(const char* path) {
  FileDescriptor probe{};
  clear_file_descriptor(probe);
  const uint32_t saved_status = g_io_status;
  if (!open_file_path(probe, path, 1)) {
    g_io_status = saved_status;
    return -1;
  }
  uint8_t bytes[kIsamProbeBytes > kNativeHeaderBytes ? kIsamProbeBytes : kNativeHeaderBytes] = {};
  // read_at works on the current file, so the probe takes its place for this one read and the
  // caller's descriptor is put back at once.
  FileDescriptor* saved = g_cur_fdt;
  g_cur_fdt = &probe;
  const int64_t n = read_at(0, bytes, sizeof bytes);
  g_cur_fdt = saved;
  close_file_path(probe);
  g_io_status = saved_status;
  // A failed read gives a negative count and ends here too, which also makes the cast below sound.
  if (n < static_cast<int64_t>(kNativeHeaderBytes)) return kTypeOther;
  const int32_t isam = isam_file_type_of_header(bytes, static_cast<uint32_t>(n));
  if (isam > 0) return isam;
  const NativeFileHeader h = decode_native_header(bytes);
  return native_header_acceptable(h) ? h.file_type : kTypeOther;
}
