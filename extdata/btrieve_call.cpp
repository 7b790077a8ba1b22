/*
 * Loads the record manager library at run time and passes it the operations of Btrieve channels.
 * load_btrieve must succeed first: until then btrv_call answers kBtrvRecordManagerInactive. An
 * operation goes from btrieve_wrap through btrieve_call, which adds the current channel's position
 * block and the shared key and data buffers, to btrv_call; a failed status comes back as bits in
 * g_io_status. The buffers are process-wide, so the results of one operation must be taken before
 * the next one reuses them.
 */
#include "extdata/btrieve_call.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channels/channel_layer.h"
#include "channels/file_descriptor.h"
#include "channels/os_file.h"
#include "channels/os_file_host.h"
#include "extdata/extdata_services.h"
#include "platform/mapped_file.h"

void* g_btrieve_library = nullptr;
BtrcallEntry g_btrieve_entry = nullptr;
uint8_t g_cur_key_buf[kBtrvKeyBuffer];
uint8_t g_cur_key_buf2[kBtrvKeyBuffer];
uint8_t g_cur_key_buf3[kBtrvKeyBuffer];
uint8_t g_btrieve_data[kBtrieveDataBytes];
uint16_t g_btrieve_data_length = 0;

namespace {

void pause_100ms() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

struct PositionBlock {
  uint8_t bytes[kBtrvPositionBlock];
};
// A channel's btrieve_state is its block's number here, from 1.
std::vector<std::unique_ptr<PositionBlock>> s_blocks;

// The statuses btrieve_call tries again. The set is kept apart from the busy group in
// condition_of, so a status outside it is reported after one call even when it maps to
// kStatusBusy.
bool is_busy(int16_t s) { return s == 46 || s == 81 || s == kBtrvRecordLocked || s == 94; }

// A file another task holds shows the record manager's mark or a lock
// pattern in its first bytes; anything else is no Btrieve file.
uint32_t examine_locked_file() {
  // The path comes from g_cur_key_buf, so that buffer must still hold the file name when status 85
  // is mapped.
  const std::string path(reinterpret_cast<const char*>(g_cur_key_buf), strnlen(reinterpret_cast<const char*>(g_cur_key_buf), kBtrvKeyBuffer - 1));
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kStatusBusy;
  uint8_t b[26] = {};
  const ssize_t n = pread(fd, b, sizeof b, 0);
  close(fd);
  if (n != static_cast<ssize_t>(sizeof b)) return kStatusNotValidFile;
  if (b[0] == 'F' || b[1] == 'C' || b[12] == 0xFF || b[13] == 0xFF || b[14] == 0xFF || b[15] == 0xFF)
    return kStatusBusy;
  return kStatusNotValidFile;
}

// The status condition of a record-manager status.
uint32_t condition_of(int16_t s) {
  switch (s) {
    case 2: case 30:
      return kStatusNotValidFile;
    case 3: case 12: case 25: case 35: case 59:
      return kStatusNotFound;
    case 4: case 5: case 6: case 7: case 10: case 26: case 27: case 29: case 44: case 45: case 48: case 49:
    case 55: case 56:
      return kStatusMissingKey;
    case 9:
      return kStatusEndOfFile;
    case 11: case 34:
      return kStatusKeyUsage;
    case 18: case 86: case 87:
      return kStatusDiskFull;
    case 21: case 22: case 23: case 24: case 28:
      return kStatusRecordTooLarge;
    case 40: case 47:
      return kStatusDirectoryFull;
    case 46: case 80: case 81: case 84: case 94:
      return kStatusBusy;
    case 85:
      // The one status whose condition depends on the file itself, so this mapping opens and reads
      // it.
      return examine_locked_file();
    default:
      return kStatusOsError;
  }
}

}  // namespace

void (*g_btrieve_pause)() = pause_100ms;

int load_btrieve() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 0;
  // readlink writes no terminator, so the string is built from the returned length.
  std::string dir(self, static_cast<size_t>(n));
  // Keeps the slash: "/opt/kb/kbasic" becomes "/opt/kb/".
  dir.erase(dir.rfind('/') + 1);
  void* lib = dlopen((dir + "libkbtrv.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return 0;
  auto entry = reinterpret_cast<BtrcallEntry>(dlsym(lib, "BTRCALL"));
  if (entry == nullptr) {
    dlclose(lib);
    return 0;
  }
  // Both globals are set before the check because btrieve_version_check calls through
  // g_btrieve_entry. On failure they are cleared again before dlclose, so no pointer into the
  // unloaded library remains.
  g_btrieve_library = lib;
  g_btrieve_entry = entry;
  if (!btrieve_version_check()) {
    g_btrieve_entry = nullptr;
    g_btrieve_library = nullptr;
    dlclose(lib);
    return 0;
  }
  // The manager maps its files once it knows kbasic's handler of faults in
  // mapped files: the process keeps one.
  if (auto faults = reinterpret_cast<BtrvHostFaultsEntry>(dlsym(lib, kBtrvHostFaultsEntry)))
    faults(mapped_file_own_registry());
  return 1;
}

int16_t btrv_call(uint16_t op, void* pos, void* data, uint16_t* length, void* key, int8_t key_num) {
  if (g_btrieve_entry == nullptr) return kBtrvRecordManagerInactive;
  // The entry takes a 32-bit length, the callers keep 16 bits. The way back is capped: 70000
  // becomes 65535, where a bare cast would give 4464.
  uint32_t wide = *length;
  const int16_t s = g_btrieve_entry(op, pos, data, &wide, key, 255, key_num);
  *length = static_cast<uint16_t>(wide > 0xFFFF ? 0xFFFF : wide);
  return s;
}

// A g_prm_waitlock of 3 gives 30 calls with 29 pauses between them, about 2.9 seconds; 0 gives one
// call and no pause.
int btrieve_busy_calls() {
  // g_btrieve_pause waits 100 ms.
  return g_prm_waitlock == 0 ? 1 : 10 * static_cast<int>(g_prm_waitlock);
}

int16_t btrieve_call(uint16_t op) {
  uint8_t* pos = btrieve_position_block();
  // Stands in for the block of a channel that has none, so the manager gets real storage and not
  // null. It is static: what one call writes there, the next one sees.
  static uint8_t no_block[kBtrvPositionBlock];
  // Keeps the low byte of index_node as a signed number, so 255 reaches the manager as -1.
  const int8_t key = static_cast<int8_t>(static_cast<uint32_t>(g_cur_channel.index_node));
  int16_t s = 0;
  for (int call = 1;; ++call) {
    // Each try starts from the caller's length again, since btrv_call overwrites its argument even
    // on a busy status. The global takes the new length once the loop ends.
    uint16_t length = g_btrieve_data_length;
    s = btrv_call(op, pos != nullptr ? pos : no_block, g_btrieve_data, &length, g_cur_key_buf, key);
    if (!is_busy(s) || call >= btrieve_busy_calls()) {
      g_btrieve_data_length = length;
      return s;
    }
    g_btrieve_pause();
  }
}

// The bits are added to g_io_status, so earlier ones stay set. errno is written last because
// condition_of may open a file and change it; it then holds a Btrieve status, not a system error
// number.
void btrieve_status_flags(int16_t status) {
  g_io_status |= kStatusFailed | condition_of(status);
  g_os_error = status;
  errno = status;
}

bool btrieve_version_check() {
  uint8_t data[5] = {};
  uint16_t length = sizeof data;
  uint8_t pos[kBtrvPositionBlock] = {};
  uint8_t key[kBtrvKeyBuffer] = {};
  return btrv_call(kBtrvVersion, pos, data, &length, key, 1) == kBtrvOk;
}

void btrieve_reset() {
  if (g_btrieve_entry == nullptr) return;
  uint8_t pos[kBtrvPositionBlock] = {};
  uint8_t data[1] = {};
  uint16_t length = 0;
  btrv_call(kBtrvReset, pos, data, &length, g_cur_key_buf, 0);
}

uint8_t* btrieve_position_block() {
  const uint32_t n = g_cur_channel.btrieve_state;
  if (n == 0 || n > s_blocks.size() || s_blocks[n - 1] == nullptr) return nullptr;
  return s_blocks[n - 1]->bytes;
}

// Takes the first empty slot before growing the table. The blocks are allocated one by one, so
// their addresses hold when the vector moves. A block the channel already has is not released
// here; free it first or its number is lost.
bool btrieve_new_position_block() {
  size_t slot = 0;
  while (slot < s_blocks.size() && s_blocks[slot] != nullptr) ++slot;
  try {
    if (slot == s_blocks.size()) s_blocks.emplace_back();
    s_blocks[slot] = std::make_unique<PositionBlock>();
  } catch (const std::bad_alloc&) {
    // btrieve_state is unchanged here. A slot already appended stays empty and the next search
    // finds it.
    return false;
  }
  g_cur_channel.btrieve_state = static_cast<uint32_t>(slot + 1);
  return true;
}

void btrieve_free_position_block() {
  const uint32_t n = g_cur_channel.btrieve_state;
  // The slot is emptied, not erased: erasing would shift the numbers other channels hold in
  // btrieve_state.
  if (n != 0 && n <= s_blocks.size()) s_blocks[n - 1].reset();
  g_cur_channel.btrieve_state = 0;
}

bool btrieve_build_path(FileDescriptor& fdt, char* out) {
  // The file name proper: after the last separator or drive colon, at
  // most 12 characters, at most 8 of them before its dot.
  uint32_t start = 0;
  const uint32_t name_length = std::min<uint32_t>(fdt.name_length, kFdtNameBytes - 1);
  for (uint32_t i = 0; i < name_length; ++i)
    if (fdt.name[i] == '\\' || fdt.name[i] == '/' || fdt.name[i] == ':') start = i + 1;
  const uint32_t length = name_length - start;
  const char* name = fdt.name + start;
  const char* dot = static_cast<const char*>(std::memchr(name, '.', length));
  // "A:\DATA\CUSTOMER.DAT" gives start 8, length 12 and stem 8 and passes; "CUSTOMERS.D" has only
  // 11 characters but a stem of 9 and fails.
  const uint32_t stem = dot != nullptr ? static_cast<uint32_t>(dot - name) : length;
  char path[kOsPathBytes];
  if (length == 0 || length > 12 || stem > 8 || !build_native_path(fdt, path) ||
      std::strlen(path) >= kBtrvKeyBuffer) {
    g_io_status |= kStatusFailed | kStatusKeyUsage;
    return false;
  }
  // Copied only once the length is known to fit, so out is untouched on failure.
  std::memcpy(out, path, std::strlen(path) + 1);
  return true;
}

int32_t btrieve_wrap(uint16_t op) {
  const int16_t s = btrieve_call(op);
  if (s == kBtrvOk) return 1;
  btrieve_status_flags(s);
  return 0;
}
