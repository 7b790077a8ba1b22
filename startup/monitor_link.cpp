/*
 * Finds, checks and maps the shared-memory block of a monitor, and gives the byte and counter
 * access the rest of the link uses. monlink_attach builds the name, tests owner, mode and size on
 * the open descriptor, maps the block, and only then looks at its signature and layout. The
 * mapping is held in g_monlink_block and g_monlink_size, which monlink_close gives up together.
 * Two-byte counters cross the block through a single atomic load or store, with the byte order
 * converted outside it.
 */
#include "startup/monitor_link.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "engine/big_endian.h"
#include "engine/main_loop.h"
#include "startup/environment.h"

uint8_t* g_monlink_block = nullptr;
size_t g_monlink_size = 0;
uint8_t g_monlink_tried = 0;
int g_monlink_error = 0;

// The counters sit at even offsets of a page-aligned mapping, so each is a
// naturally aligned 16-bit word.
uint8_t monlink_byte(const uint8_t* block, size_t offset) {
  return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(block[offset])).load(std::memory_order_acquire);
}

void monlink_set_byte(uint8_t* block, size_t offset, uint8_t value) {
  std::atomic_ref<uint8_t>(block[offset]).store(value, std::memory_order_release);
}

uint16_t monlink_counter(const uint8_t* block, size_t offset) {
  auto* word = reinterpret_cast<uint16_t*>(const_cast<uint8_t*>(block + offset));
  // The word is loaded whole before its bytes are put in order, so both bytes come from the same
  // store by the other side.
  const uint16_t raw = std::atomic_ref<uint16_t>(*word).load(std::memory_order_acquire);
  uint8_t b[2];
  std::memcpy(b, &raw, 2);
  return load_be16(b);
}

void monlink_set_counter(uint8_t* block, size_t offset, uint16_t value) {
  uint8_t b[2];
  put_be16(b, value);
  uint16_t raw;
  std::memcpy(&raw, b, 2);
  std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(block + offset)).store(raw, std::memory_order_release);
}

// The id is shifted up 12 bits and 3295 (0xCDF) fills the space: id 1000 gives 0x003E8CDF. The
// last two bytes can therefore never be zero, but the first two can, and a zero byte would cut the
// name short in c_str(), so blanks replace them.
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

bool monlink_layout_valid(const uint8_t* block, size_t size) {
  // This test comes first because the counters read below lie at offsets up to 117.
  if (size < kMonChunkData + 1) return false;
  const uint16_t n = monlink_counter(block, kMonRingSize);
  const uint16_t w = monlink_counter(block, kMonRingWrite);
  const uint16_t r = monlink_counter(block, kMonRingRead);
  const uint16_t capacity = monlink_counter(block, kMonCapacity);
  return n >= 1 && n <= kMonRingMax && w < n && r < n && capacity >= 1 && kMonChunkData + capacity <= size;
}

void monlink_close() {
  if (g_monlink_block) ::munmap(g_monlink_block, g_monlink_size);
  g_monlink_block = nullptr;
  g_monlink_size = 0;
}

int monlink_attach() {
  g_monlink_tried = 1;
  if (g_monlink_block) {
    // An already attached block is only tested for the closing digits; its signature and layout
    // are not checked again.
    if (monlink_byte(g_monlink_block, kMonDigits) == '9' && monlink_byte(g_monlink_block, kMonDigits + 1) == '9') {
      monlink_set_byte(g_monlink_block, kMonDigits, '0');
      monlink_set_byte(g_monlink_block, kMonDigits + 1, '0');
      monlink_close();
      return 0;
    }
    return 1;
  }
  std::string name = monlink_block_name(g_process_id ? g_process_id : static_cast<int32_t>(::getpid()));
  int fd = ::shm_open(name.c_str(), O_RDWR | O_NOFOLLOW, 0);
  if (fd < 0) {
    g_monlink_error = errno;
    return 0;
  }
  // Whoever can write the block types at this task's console: only our own
  // user's private block will do. Its size is taken before mapping so that
  // no access lies past its end.
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size < static_cast<off_t>(kMonChunkData + 1)) {
    g_monlink_error = EACCES;
    ::close(fd);
    return 0;
  }
  const size_t size = static_cast<uint64_t>(st.st_size) > kMonMaxMapped ? kMonMaxMapped : static_cast<size_t>(st.st_size);
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // Kept before close, which may change errno.
  int err = errno;
  ::close(fd);
  if (p == MAP_FAILED) {
    g_monlink_error = err;
    return 0;
  }
  // The globals are set before the signature test so that monlink_close can unmap a block that
  // fails it.
  g_monlink_block = static_cast<uint8_t*>(p);
  mark_statement_end_attention();
  g_monlink_size = size;
  if (std::memcmp(g_monlink_block, "VARNOCK", 7) == 0 && monlink_layout_valid(g_monlink_block, size)) return 2;
  monlink_close();
  return 0;
}

int32_t monitor_digit() {
  if (g_monlink_block == nullptr) return 0;
  const uint8_t digit = monlink_byte(g_monlink_block, kMonTcbDigit);
  return digit >= '1' && digit <= '9' ? digit - '0' : 0;
}
