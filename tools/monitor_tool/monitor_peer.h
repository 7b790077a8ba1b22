// The monitor's side of the shared block a task attaches when its quit key
// is pressed. Written from the block layout alone (offsets in bytes,
// two-byte counters big-endian):
//    0 signature "VARNOCK"    12, 13 marks the task clears when it detaches
//   14 command digits         22 '1' wants control   23 '1' task waits for keys
//   24 output answer          26 ring size  28 write index  30 read index
//   32 key ring               115 block type  116 capacity
//  118 bytes still to take    120 chunk length waiting  122 chunk data
#pragma once
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace monitor_peer {

struct Shape {
  uint16_t capacity = 64;
  uint16_t ring_size = 83;
  mode_t mode = 0600;
  size_t size = 0;  // 0: just the chunk area's end
};

inline std::string block_name(int32_t pid) {
  const uint32_t v = static_cast<uint32_t>(pid) * 4096u + 0xCDFu;
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  if (b[1] == 0) {
    b[0] = b[1] = ' ';
  } else if (b[0] == 0) {
    b[0] = ' ';
  }
  std::string name = "/Global\\";
  name.append(b, 4);
  for (size_t i = 1; i < name.size(); ++i)
    if (name[i] == '/') name[i] = '_';
  return name;
}

// One chunk as taken: its block type and bytes.
struct Chunk {
  uint8_t type = 0;
  std::string data;
};

class Peer {
 public:
  Peer() = default;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() { remove(); }

  bool create(int32_t pid, const Shape& shape = {}) {
    name_ = block_name(pid);
    ::shm_unlink(name_.c_str());
    const int fd = ::shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return false;
    size_ = shape.size != 0 ? shape.size : 122u + shape.capacity;
    bool ok = ::fchmod(fd, shape.mode) == 0 && ::ftruncate(fd, static_cast<off_t>(size_)) == 0;
    void* p = ok ? ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    ::close(fd);
    if (p == MAP_FAILED) return false;
    b_ = static_cast<uint8_t*>(p);
    std::memcpy(b_, "VARNOCK", 7);
    set(12, '1');
    set(13, '1');
    set(14, '0');
    set(15, '0');
    set16(26, shape.ring_size);
    set16(116, shape.capacity);
    return true;
  }
  void remove() {
    if (b_ != nullptr) ::munmap(b_, size_);
    b_ = nullptr;
    if (!name_.empty()) ::shm_unlink(name_.c_str());
    name_.clear();
  }
  uint8_t* block() { return b_; }
  size_t size() const { return size_; }

  uint8_t get(size_t at) const { return std::atomic_ref<uint8_t>(b_[at]).load(std::memory_order_acquire); }
  void set(size_t at, uint8_t v) { std::atomic_ref<uint8_t>(b_[at]).store(v, std::memory_order_release); }
  uint16_t get16(size_t at) const {
    const uint16_t raw =
        std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(b_ + at)).load(std::memory_order_acquire);
    uint8_t x[2];
    std::memcpy(x, &raw, 2);
    return static_cast<uint16_t>(x[0] << 8 | x[1]);
  }
  void set16(size_t at, uint16_t v) {
    const uint8_t x[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    uint16_t raw;
    std::memcpy(&raw, x, 2);
    std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(b_ + at)).store(raw, std::memory_order_release);
  }

  // The task clears offsets 12 and 13 when it lets go of the block.
  bool task_detached() const { return get(12) == 0 && get(13) == 0; }
  std::string digits() const { return std::string{static_cast<char>(get(14)), static_cast<char>(get(15))}; }
  void command(const char* two) {
    set(14, static_cast<uint8_t>(two[0]));
    set(15, static_cast<uint8_t>(two[1]));
  }

  // Puts keys into the ring behind the task's read index; false when the
  // ring has no room for them all.
  bool inject(const std::string& keys) {
    const uint16_t n = get16(26);
    uint16_t w = get16(28);
    if (n == 0 || w >= n) return false;
    for (char c : keys) {
      const uint16_t next = static_cast<uint16_t>((w + 1) % n);
      if (next == get16(30)) return false;
      set(32 + w, static_cast<uint8_t>(c));
      w = next;
    }
    set16(28, w);
    return true;
  }

  // Takes the chunk waiting, if any.
  bool take(Chunk* chunk) {
    const uint16_t length = get16(120);
    if (length == 0 || 122u + length > size_) return false;
    chunk->type = get(115);
    chunk->data.assign(reinterpret_cast<const char*>(b_ + 122), length);
    const uint16_t left = get16(118);
    set16(118, static_cast<uint16_t>(left >= length ? left - length : 0));
    set16(120, 0);
    return true;
  }
  // Takes chunks for `ms` milliseconds.
  std::vector<Chunk> take_for(int ms) {
    std::vector<Chunk> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      Chunk c;
      if (take(&c))
        out.push_back(c);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return out;
  }

 private:
  std::string name_;
  uint8_t* b_ = nullptr;
  size_t size_ = 0;
};

}  // namespace monitor_peer
