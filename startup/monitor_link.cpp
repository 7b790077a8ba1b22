#include "startup/monitor_link.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/big_endian.h"
#include "startup/environment.h"

namespace {

constexpr size_t kMonlinkCommandDigit = 21;

}  // namespace

uint8_t* g_monlink_block = nullptr;
uint8_t g_monlink_tried = 0;
int g_monlink_error = 0;

std::string monlink_block_name(int32_t process_id) {
  uint8_t b[4];
  put_be32(b, static_cast<uint32_t>(process_id) * 4096u + 3295u);
  if (b[1] == 0) {
    b[0] = ' ';
    b[1] = ' ';
  } else if (b[0] == 0) {
    b[0] = ' ';
  }
  std::string name = "/Global\\";
  name.append(reinterpret_cast<const char*>(b), 4);
  // A slash cannot stand inside a shared-memory name.
  for (size_t i = 1; i < name.size(); ++i)
    if (name[i] == '/') name[i] = '_';
  return name;
}

void monlink_close() {
  if (g_monlink_block) ::munmap(g_monlink_block, kMonlinkBlockSize);
  g_monlink_block = nullptr;
}

int monlink_attach() {
  g_monlink_tried = 1;
  if (g_monlink_block) {
    if (g_monlink_block[14] == '9' && g_monlink_block[15] == '9') {
      g_monlink_block[14] = '0';
      g_monlink_block[15] = '0';
      monlink_close();
      return 0;
    }
    return 1;
  }
  std::string name = monlink_block_name(g_process_id ? g_process_id : static_cast<int32_t>(::getpid()));
  int fd = ::shm_open(name.c_str(), O_RDWR, 0);
  if (fd < 0) {
    g_monlink_error = errno;
    return 0;
  }
  void* p = ::mmap(nullptr, kMonlinkBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  int err = errno;
  ::close(fd);
  if (p == MAP_FAILED) {
    g_monlink_error = err;
    return 0;
  }
  g_monlink_block = static_cast<uint8_t*>(p);
  if (std::memcmp(g_monlink_block, "VARNOCK", 7) == 0) return 2;
  monlink_close();
  return 0;
}

int32_t monitor_digit() {
  if (g_monlink_block == nullptr) return 0;
  const uint8_t digit = g_monlink_block[kMonlinkCommandDigit];
  return digit >= '1' && digit <= '9' ? digit - '0' : 0;
}
