// The file and device information records and the geometry of files that
// have no native header; layouts in file_info.h.
#include "channels/file_info.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstring>
#include <ctime>
#include <string>

#include "channels/access_methods.h"
#include "channels/dde_channel.h"
#include "channels/io_status.h"
#include "channels/channel_layer.h"
#include "channels/os_file.h"
#include "engine/big_endian.h"
#include "startup/device_table.h"
#include "terminals/terminal_model.h"

namespace {

constexpr uint32_t kDirectoryField = 150;
constexpr uint32_t kBlockBytes = 512;
constexpr uint8_t kDskDisk = 1;
constexpr uint8_t kDskPrinter = 4;
constexpr uint8_t kDskTerminal = 7;
constexpr uint8_t kTerminalRows = 24;
constexpr uint8_t kTerminalColumns = 80;

// Fills the whole width with blanks before copying, so short text ends in blanks and long text is
// cut at width; no terminating zero is written.
void put_padded(uint8_t* out, const char* text, uint32_t n, uint32_t width) {
  std::memset(out, ' ', width);
  std::memcpy(out, text, n < width ? n : width);
}

// The device's directory as an absolute path (as given when it cannot be
// resolved).
std::string device_directory(const DeviceRecord& d) {
  // The argument counts by its stored length; the string copy supplies the terminating zero that
  // full_path needs.
  const std::string given(d.argument, d.argument_length);
  char absolute[kFdtPathBytes];
  if (full_path(given.c_str(), static_cast<uint32_t>(given.size()), absolute, sizeof absolute)) return absolute;
  return given;
}

// Asks the open descriptor first, which still reaches the file after a rename, and falls back to
// the stored path. On false, st holds nothing usable.
bool stat_descriptor(FileDescriptor& fdt, struct stat* st) {
  if (fdt.fd >= 0 && fstat(fdt.fd, st) == 0) return true;
  return fdt.full_path[0] != 0 && stat(fdt.full_path, st) == 0;
}

}  // namespace

void encode_file_timestamp(uint8_t* out, time_t seconds) {
  struct tm t{};
  localtime_r(&seconds, &t);
  // tm_year already counts from 1900, so 2024 is stored as 124; tm_mon starts at 0, hence the
  // added 1.
  out[0] = static_cast<uint8_t>(t.tm_year);
  out[1] = static_cast<uint8_t>(t.tm_mon + 1);
  out[2] = static_cast<uint8_t>(t.tm_mday);
  out[3] = static_cast<uint8_t>(t.tm_hour);
  out[4] = static_cast<uint8_t>(t.tm_min);
  out[5] = static_cast<uint8_t>(t.tm_sec);
}

// DDE channels have a builder of their own. For the others, out needs room for the 85 fixed bytes
// and a path of up to kFdtPathBytes.
int32_t build_fin_record(FileDescriptor& fdt, uint8_t* out) {
  if (fdt.access_kind == kAccessDde) return build_dde_file_info(fdt, out);
  // Clearing first means that a file that cannot be examined still gives a full record, with zeros
  // for inode, permissions, sizes and times.
  std::memset(out, 0, kFinRecordBytes);
  struct stat st{};
  const bool known = stat_descriptor(fdt, &st);
  out[0] = fdt.access_kind;
  out[1] = fdt.open_mode;
  if (known) {
    put_be32(out + 6, static_cast<uint32_t>(st.st_ino));
    put_be16(out + 35, static_cast<uint16_t>(st.st_mode & 07777));
    // Only the low 32 bits fit here: a file of 5368709120 bytes shows 1073741824, while the 48-bit
    // field at 71 holds the full size.
    put_be32(out + 37, static_cast<uint32_t>(st.st_size));
    encode_file_timestamp(out + 53, st.st_ctime);
    encode_file_timestamp(out + 59, st.st_atime);
    encode_file_timestamp(out + 65, st.st_mtime);
    put_be48(out + 71, static_cast<uint64_t>(st.st_size));
  }
  out[45] = 'N';
  out[46] = 'N';
  out[47] = fdt.read_only ? 'Y' : 'N';
  out[48] = 'N';
  out[49] = fdt.file_locked ? 'Y' : 'N';
  // The path goes out without a terminating zero; the caller learns its length from the returned
  // total.
  const uint32_t n = static_cast<uint32_t>(strnlen(fdt.full_path, kFdtPathBytes));
  std::memcpy(out + kFinRecordBytes, fdt.full_path, n);
  return static_cast<int32_t>(kFinRecordBytes + n);
}

// stat follows symbolic links, so a link is described by its target. On failure out is left
// untouched.
int32_t build_path_info(const char* path, uint8_t* out) {
  struct stat st{};
  if (stat(path, &st) != 0) return -1;
  std::memset(out, 0, kPathInfoBytes);
  out[1] = ' ';
  const uint16_t kind = S_ISDIR(st.st_mode) ? kKindDirectory : S_ISREG(st.st_mode) ? kKindRegular : 3;
  put_be16(out + 4, kind);
  put_be32(out + 10, static_cast<uint32_t>(st.st_dev));
  put_be32(out + 14, static_cast<uint32_t>(st.st_ino));
  put_be16(out + 18, static_cast<uint16_t>(st.st_mode & 07777));
  // Unlike the field before it, this one keeps the file type bits: a regular file with mode 0644
  // gives 420 at 18 and 33188 here.
  put_be16(out + 20, static_cast<uint16_t>(st.st_mode));
  put_be16(out + 22, static_cast<uint16_t>(st.st_nlink));
  put_be16(out + 24, static_cast<uint16_t>(st.st_uid));
  put_be16(out + 26, static_cast<uint16_t>(st.st_gid));
  put_be32(out + 28, static_cast<uint32_t>(st.st_rdev));
  put_be32(out + 32, static_cast<uint32_t>(st.st_size));
  // Linux keeps no creation time; the last status change stands in.
  encode_file_timestamp(out + 36, st.st_ctime);
  encode_file_timestamp(out + 42, st.st_atime);
  encode_file_timestamp(out + 48, st.st_mtime);
  put_be48(out + 54, static_cast<uint64_t>(st.st_size));
  return kPathInfoBytes;
}

// Writes every byte from 2 to 24, so nothing is cleared beforehand; bytes 0-1 stay as the caller
// left them. If statvfs fails, the record reports 512-byte blocks and none free.
int32_t drive_info(uint8_t* out) {
  struct statvfs fs{};
  const char* root = "/";
  const bool known = statvfs(root, &fs) == 0;
  out[2] = 'H';
  out[3] = 6;
  out[4] = 248;
  out[5] = 0;
  put_be16(out + 6, 1);
  put_be16(out + 8, static_cast<uint16_t>(known ? fs.f_bsize : 512));
  put_be32(out + 10, static_cast<uint32_t>(known ? fs.f_bavail : 0));
  // The root's single character is followed by 10 blanks, filling the 11 bytes up to
  // kDriveInfoBytes.
  put_padded(out + 14, root, 1, kDriveInfoBytes - 14);
  return kDriveInfoBytes;
}

// Bytes 2-19 are cleared even when there is no device. The disk form runs on to byte 171, so out
// must have room for it whenever the class is not known beforehand.
int32_t build_device_info(uint8_t* out, const DeviceRecord* d) {
  std::memset(out + 2, 0, 18);
  if (d == nullptr) return 0;
  const uint32_t cls = d->device_class;
  if (cls == kClassDisk || cls == kClassRemoteServer) {
    out[3] = 'H';
    out[4] = 6;
    // A prefix takes precedence over the subdirectory length; without one, a length of 3 is
    // reported as 1 and other lengths as they are.
    out[5] = d->prefix ? 3 : (d->subdir_length == 3 ? 1 : d->subdir_length);
    // The first state that applies wins: a device both disabled and reserved shows 'D'.
    out[10] = d->disabled ? 'D' : d->reserved ? 'R' : d->not_connected ? 'L' : ' ';
    out[11] = d->no_caching ? 0 : 1;
    out[20] = 2;
    out[21] = 0;
    const std::string dir = device_directory(*d);
    put_padded(out + 22, dir.c_str(), static_cast<uint32_t>(dir.size()), kDirectoryField);
    // For a prefix given as "." the returned length leaves out the last two bytes of the directory
    // field, though they have been written.
    const bool dot_prefix = d->prefix && d->argument_length == 1 && d->argument[0] == '.';
    return dot_prefix ? kDiskInfoBytes - 2 : kDiskInfoBytes;
  }
  if (cls == kClassPrinter) {
    out[3] = 'P';
    out[4] = 9;
    out[5] = d->spool_type;
    put_padded(out + 6, d->argument, d->argument_length, 8);
  } else if (cls == kClassTerminal || cls == kClassWindowTerminal) {
    out[3] = 'T';
    // Gives 9 for a plain terminal and 10 when a window kind is set; byte 14 then carries the kind
    // itself.
    out[4] = static_cast<uint8_t>(9 + (d->window_kind != 0 ? 1 : 0));
    // The configuration's model name; blanks for the built-in model.
    const std::string& model = terminal_state(const_cast<DeviceRecord*>(d)).model_name;
    put_padded(out + 6, model.data(), static_cast<uint32_t>(model.size()), 8);
    out[14] = static_cast<uint8_t>(d->window_kind);
  } else {
    out[3] = '?';
  }
  return kDeviceInfoBytes;
}

// A device passed in takes precedence over the descriptor's own. With neither device nor
// descriptor the result is 43 zero bytes and no path.
int32_t build_dsk_record(const FileDescriptor* fdt, const DeviceRecord* d, uint8_t* out) {
  std::memset(out, 0, kDskRecordBytes);
  if (d == nullptr && fdt != nullptr) d = fdt->device;
  std::string path;
  if (d != nullptr) {
    out[1] = static_cast<uint8_t>(d->name[0]);
    out[2] = static_cast<uint8_t>(d->name[1]);
    switch (d->device_class) {
      case kClassDisk:
        out[0] = kDskDisk;
        path = device_directory(*d);
        break;
      case kClassPrinter:
        out[0] = kDskPrinter;
        // The guard keeps the subtraction from going below zero: 260 gives 256, while 4 or less
        // gives 0.
        put_be16(out + 7, static_cast<uint16_t>(d->buffer_size > 4 ? d->buffer_size - 4 : 0));
        out[11] = d->spool_type;
        out[12] = d->printer_lock;
        put_be16(out + 13, d->printer_timeout);
        path.assign(d->argument, d->argument_length);
        break;
      case kClassTerminal:
      case kClassWindowTerminal:
      case kClassSocketServer:
      case kClassOdbcServer:
      case kClassRemoteServer:
        out[0] = kDskTerminal;
        // The server classes share the terminal kind but leave rows and columns zero.
        if (d->device_class == kClassTerminal || d->device_class == kClassWindowTerminal) {
          out[3] = kTerminalRows;
          out[4] = kTerminalColumns;
        }
        path.assign(d->argument, d->argument_length);
        break;
      default:
        path.assign(d->argument, d->argument_length);
        break;
    }
  }
  // Reached without a device, or when the device's argument is empty: the open file's own path is
  // given instead.
  if (path.empty() && fdt != nullptr) path = fdt->full_path;
  std::memcpy(out + kDskRecordBytes, path.data(), path.size());
  return static_cast<int32_t>(kDskRecordBytes + path.size());
}

// Directories are answered from fixed numbers before n is looked at; other files get theirs from
// the size in bytes and 512-byte blocks.
int64_t file_geometry_value(FileDescriptor& fdt, int32_t n) {
  if (fdt.device_directory || fdt.file_kind == kKindDirectory) return directory_geometry_value(n);
  switch (n) {
    case 1:
    case 4:
      return kBlockBytes;
    case 2:
    case 5:
    case 3: {
      const int64_t size = file_size(fdt);
      if (size < 0) return -1;
      // One more than the number of full blocks: an empty file gives 1, 1000 bytes give 2 and 1024
      // bytes give 3.
      return n == 3 ? size : size / kBlockBytes + 1;
    }
    case 6:
      return 0;
    default:
      g_io_status |= kStatusFailOs;
      return -1;
  }
}

// The answers are constants that do not depend on the directory's contents, so no descriptor is
// needed.
int64_t directory_geometry_value(int32_t n) {
  switch (n) {
    case 1: return 66;
    case 2: return 349525;
    case 5: return 16384;
    case 3:
    case 4:
    case 6: return 0;
    default:
      g_io_status |= kStatusFailOs;
      return -1;
  }
}
