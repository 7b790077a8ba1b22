// Channels on native and TEXT files driven at the access-routine level:
// a descriptor and a channel block set up as OPEN leaves them, and the
// requests the I/O statements send.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "channels/channel_layer.h"
#include "channels/file_descriptor.h"
#include "channels/native_access.h"
#include "channels/native_header.h"
#include "channels/os_file.h"
#include "channels/record_transfer.h"
#include "channels/text_access.h"
#include "engine/big_endian.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "tests/support/run_kbasic.h"

// A file that can't be opened gives an empty vector, just as an empty file does.
inline std::vector<uint8_t> file_bytes(const std::string& path) {
  std::vector<uint8_t> out;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  uint8_t buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
  close(fd);
  return out;
}

inline void put_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) {
    const ssize_t w = bytes.empty() ? 0 : write(fd, bytes.data(), bytes.size());
    (void)w;
    close(fd);
  }
}

// Opens without O_CREAT or O_TRUNC: the file must exist already, and bytes outside the written
// range stay as they are.
inline void put_bytes_at(const std::string& path, off_t at, const std::vector<uint8_t>& bytes) {
  int fd = open(path.c_str(), O_WRONLY);
  if (fd >= 0) {
    const ssize_t w = pwrite(fd, bytes.data(), bytes.size(), at);
    (void)w;
    close(fd);
  }
}

inline std::vector<uint8_t> text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// One channel on one file. Several can share a descriptor (other channels
// of the task) or have their own (another task's view of the file).
struct TestChannel {
  FileDescriptor own_fdt{};
  // Points at own_fdt or at another channel's descriptor, which must then outlive this channel. A
  // copied TestChannel would still point into the original.
  FileDescriptor* fdt = &own_fdt;
  // The channel's state between requests: select() loads it into the global block and save() takes
  // it back.
  ChannelBlock block{};
  uint16_t number = 1;
  std::string path;

  explicit TestChannel(const std::string& p = "", uint16_t n = 1) : number(n), path(p) { reset_descriptor(); }
  // A second channel of the task on the other's descriptor.
  TestChannel(TestChannel& other, uint16_t n) : fdt(other.fdt), number(n), path(other.path) {}

  // Resets own_fdt even when fdt points at another channel's descriptor.
  void reset_descriptor() {
    clear_file_descriptor(own_fdt);
    std::strncpy(own_fdt.name, path.c_str(), sizeof own_fdt.name - 1);
    own_fdt.name_length = static_cast<uint8_t>(std::strlen(own_fdt.name));
    file_id_from_name(own_fdt.name, own_fdt.name_length, own_fdt.file_id);
  }

  // Makes this channel current; the previous one is saved by its owner.
  void select() {
    g_cur_channel = block;
    // Set after the copy, because create() and the open methods start from an empty block whose
    // fdt is not filled in.
    g_cur_channel.fdt = fdt;
    g_channel_number = number;
  }
  void save() { block = g_cur_channel; }

  // Runs one request on this channel and returns its status. Callers set block fields and options
  // beforehand, since select() overwrites the global block.
  uint32_t send(uint32_t op, uint8_t stmt = 0) {
    select();
    g_io_op = op;
    g_stmt_code = stmt;
    g_cur_access();
    save();
    const uint32_t status = g_io_status;
    // Options hold for one request; left set, a key or index would leak into the next one.
    // g_opt_siz is not cleared here because open_file() needs it for two requests.
    g_opt_key = 0;
    g_opt_ind = 0;
    g_opt_dom = 0;
    g_opt_lock = 0;
    g_opt_append = 0;
    return status;
  }

  // Operation 7 as the file-creation statements send it, then CLOSE.
  uint32_t create(uint8_t type, uint8_t key, uint32_t record, uint32_t capacity) {
    reset_descriptor();
    own_fdt.file_type = type;
    own_fdt.key_length = key;
    own_fdt.record_length = record;
    own_fdt.record_capacity = capacity;
    block = ChannelBlock{};
    block.access = type == kTypeText ? text_access : native_access;
    const uint32_t status = send(kOpCreate, 0);
    // Leaves a created file closed, so a test must open it next; the status returned is that of
    // the creation alone.
    if (status == 0) send(kOpClose);
    return status;
  }

  // OPEN: operation 1, the channel filled from the descriptor, then 11.
  uint32_t open_file(uint16_t siz = 0) {
    reset_descriptor();
    block = ChannelBlock{};
    block.access = native_access;
    g_opt_siz = siz;
    uint32_t status = send(kOpOpen);
    if (status == 0) {
      // The open request can switch the access routine to text_access; the lengths it left in the
      // block then stay.
      if (siz == 0 && block.access != text_access) {
        block.raw_records = 0;
        block.record_length = fdt->record_length;
        block.key_length = fdt->key_length;
      } else if (siz != 0) {
        // With a size given, records are raw pieces of siz bytes without a key, so the length word
        // moves to the start of the I/O buffer.
        block.raw_records = 1;
        block.record_length = siz;
        block.key_length = 0;
      }
      block.walk_limit = static_cast<uint64_t>(INT64_MAX);
      status = send(kOpReopen);
    }
    g_opt_siz = 0;
    return status;
  }

  // A TEXT channel as OPEN with the TEXT option leaves it.
  uint32_t open_text(uint16_t siz = 0, uint8_t mode = 0) {
    reset_descriptor();
    own_fdt.file_type = kTypeText;
    own_fdt.open_mode = mode;
    block = ChannelBlock{};
    block.access = text_access;
    block.separator = 0x8A;
    select();
    g_io_status = 0;
    // native_open is called directly and not through send(), so the select, the status reset and
    // the save around it are done by hand. On failure the block is not saved.
    if (!native_open(own_fdt, 2)) return g_io_status;
    save();
    g_opt_siz = siz;
    const uint32_t status = send(kOpReopen);
    g_opt_siz = 0;
    return status;
  }

  uint32_t close_file() { return send(kOpClose); }

  // Pads the key with NULs to the descriptor's key length and cuts a longer one. The option it
  // sets is used up by the next send(), so call it anew for each request.
  void set_key(const std::string& key) {
    grow_io_buffer(kKeyAreaBytes + 2);
    std::memset(g_io_buffer, 0, fdt->key_length);
    std::memcpy(g_io_buffer, key.data(), std::min<size_t>(key.size(), fdt->key_length));
    g_opt_key = 1;
  }

  // Buffer layout is the key, a 2-byte little-endian length, then the data: with a key length of
  // 10, "ABC" puts 3 at offset 10 and the text at 12. The length word limits data to 65535 bytes.
  // A null key leaves the key option as it was.
  uint32_t write_record(const std::string& data, const char* key = nullptr, uint8_t stmt = kStmtWrite) {
    const uint32_t K = block.key_length;
    grow_io_buffer(K + 2 + static_cast<uint32_t>(data.size()) + 16);
    if (key != nullptr) set_key(key);
    put_le16(g_io_buffer + K, static_cast<uint16_t>(data.size()));
    std::memcpy(g_io_buffer + K + 2, data.data(), data.size());
    return send(kOpWrite, stmt);
  }

  uint32_t read_record(std::string* out, const char* key = nullptr, uint8_t stmt = kStmtRead,
                       uint32_t op = kOpRead) {
    grow_io_buffer(kKeyAreaBytes + 2);
    if (key != nullptr) set_key(key);
    const uint32_t status = send(op, stmt);
    // On failure *out keeps its old contents, so check the status first.
    if (status == 0 && out != nullptr) {
      // Taken after send(), which saved the block as the request left it.
      const uint32_t K = block.key_length;
      const uint32_t n = load_le16(g_io_buffer + K);
      out->assign(reinterpret_cast<const char*>(g_io_buffer + K + 2), n);
    }
    return status;
  }

  uint32_t read_index(uint64_t index, std::string* out, uint8_t stmt = kStmtRead) {
    // The index goes into block, not g_cur_channel, because select() copies block over the global
    // one.
    block.position = index;
    g_opt_ind = 1;
    return read_record(out, nullptr, stmt);
  }

  uint32_t write_index(uint64_t index, const std::string& data) {
    block.position = index;
    g_opt_ind = 1;
    return write_record(data);
  }

  ~TestChannel() {
    // Only the owner closes the descriptor; a channel sharing it leaves it open.
    if (fdt == &own_fdt && own_fdt.fd >= 0) close_os_file(own_fdt);
    // Keeps the current channel from pointing at a descriptor that is about to be destroyed.
    if (g_cur_fdt == fdt) g_cur_channel = ChannelBlock{};
  }
};
