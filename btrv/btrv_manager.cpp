// The record manager: BTRCALL over the ISAM engine. A file is an engine
// pair of kind 7 whose index carries the mark "FC" (the caller's path) and
// whose data file is the path + ".kbd", both in checked pages
// (btrv_pages.h); the header node also keeps the Btrieve description
// (btrv_layout.h).
//
// Locks (OFD locks, so that two handles of one process exclude each other
// as two tasks do):
//   index kIsamOpenModeRegion  open mode: read lock shared, write lock
//                              exclusive (and while an index is added or
//                              dropped); refused: status 85
//   index kIsamFileLockRegion  brackets every engine operation (read or
//                              write lock, waiting)
//   data  kIsamRecordRegion + (n-1) x (L+1)  record n, taken by a get with
//                              the +400 bias; refused: status 84
//
// The kept file lock: while a handle is the only one open on its file (no
// other open-mode lock, in this process or another: one F_OFD_GETLK,
// asked at most every millisecond while the lock is kept), its calls take
// the file lock exclusive and leave it for the next call, and its record
// locks live in the handle only: nobody else can reach the file until the
// lock goes. A task that opens the file waits for the file lock; the holder
// sees its open-mode lock at its next call and lets the lock go at that
// call's end, after taking its record locks in the file, or a helper thread
// does so once the holder has made no call for kKeepMilliseconds.
//
// The kept shared lock: with other tasks on the file, a handle's reads
// leave their shared file lock for its next call too, so that a task
// reading record after record makes one call (the question below) where it
// would make two. A write (and every exclusive file lock) first takes the
// writer's byte, kWriterRegion (exclusive, waiting), then the file lock. A handle keeping the
// shared lock asks at each call whether the writer's byte is taken (one
// F_OFD_GETLK); when it is, the lock goes, and a read that takes the file
// lock anew first waits for the writer to finish, so that readers never
// starve it. A write of the keeping handle, a busy record (its caller
// pauses), the file left alone, or kSharedKeep without a call let the
// shared lock go.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "btrv/btrv_api.h"
#include "btrv/btrv_layout.h"
#include "btrv/btrv_pages.h"
#include "engine/big_endian.h"
#include "isam/isam_engine.h"
#include "isam/isam_files.h"
#include "platform/mapped_file.h"

// Kind 191's record mode, which the engine reads while it builds a pair;
// the manager builds kind 7 only.
int32_t g_isam_record_mode = 0;

namespace {

constexpr uint8_t kBlockTag[4] = {'K', 'B', 'T', 'V'};
constexpr int16_t kVersion = 6;
constexpr int16_t kRevision = 15;

struct Handle {
  std::string path;
  int index_fd = -1;
  int data_fd = -1;
  bool exclusive = false;
  IsamOpenFile* file = nullptr;
  BtrvLayout layout;
  uint32_t record = 0;     // the current record (0 none)
  bool positioned = false;  // the engine cursor stands in key `key`
  int8_t key = 0;
  // The records this handle locks; false: kept in the handle only, under
  // the kept file lock. A handle holds a few at most: a flat list spares
  // every locking get an allocation.
  std::vector<std::pair<uint32_t, bool>> locks;
  // The record a get last found busy, and when: asked again soon, it is
  // held for longer than a read lasts.
  uint32_t busy_record = 0;
  std::chrono::steady_clock::time_point busy_at{};
  // The call's get met a record another handle locks.
  bool met_busy = false;
  // One record read by a get (its room kept from call to call).
  std::vector<uint8_t> scratch;
  // The last answer of the question whether it is alone on the file, and
  // when it was asked.
  bool alone = false;
  std::chrono::steady_clock::time_point asked{};
};

std::vector<std::unique_ptr<Handle>> g_handles;
Handle* g_current = nullptr;
// The files are never mapped: every byte the engine reads comes through
// the checked pages (btrv_pages.h), which a map would bypass.

}  // namespace

IsamFiles isam_current_files() {
  IsamFiles files;
  if (g_current != nullptr) {
    files.index_fd = g_current->index_fd;
    files.data_fd = g_current->data_fd;
    files.writable = true;
    files.mappable = false;
  }
  files.kisam_magic = kBtrvIndexMark;
  return files;
}

int isam_mappable_fd(bool, uint8_t**) { return -1; }

namespace {

bool lock_region(int fd, short type, uint64_t start, bool wait) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(start);
  fl.l_len = 1;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

uint64_t record_region(const Handle& h, uint32_t record) {
  return kIsamRecordRegion + static_cast<uint64_t>(record - 1) * (h.layout.record_length + 1u);
}

// The handle's entry of a record lock, or the list's end.
std::vector<std::pair<uint32_t, bool>>::iterator lock_of(Handle& h, uint32_t record) {
  return std::find_if(h.locks.begin(), h.locks.end(), [record](const auto& l) { return l.first == record; });
}

// A plain READ of another task locks its record only from its get to its
// unlock, two calls later: meeting that lock, a get waits a little for it
// rather than answer busy at once and cost its caller a retry of 100 ms.
// A record found busy again soon after is held for longer (an EXTRACT):
// it is busy at once.
constexpr auto kBusyWait = std::chrono::microseconds(1000);
constexpr auto kBusyLook = std::chrono::microseconds(100);
constexpr auto kBusyRemembered = std::chrono::milliseconds(500);

bool is_busy_errno() { return errno == EAGAIN || errno == EACCES; }
bool writer_waiting(const Handle& h);

bool lock_record_waiting_briefly(Handle& h, uint32_t record) {
  const uint64_t region = record_region(h, record);
  if (lock_region(h.data_fd, F_WRLCK, region, false)) return true;
  const auto start = std::chrono::steady_clock::now();
  if (!is_busy_errno() || (h.busy_record == record && start - h.busy_at < kBusyRemembered)) {
    if (is_busy_errno()) h.busy_at = start;
    return false;
  }
  // A waiting writer may be the holder, which waits for this call's file
  // lock: no wait then.
  while (std::chrono::steady_clock::now() - start < kBusyWait && !writer_waiting(h)) {
    std::this_thread::sleep_for(kBusyLook);
    if (lock_region(h.data_fd, F_WRLCK, region, false)) return true;
    if (!is_busy_errno()) return false;
  }
  h.busy_record = record;
  h.busy_at = std::chrono::steady_clock::now();
  errno = EAGAIN;
  return false;
}

// ---- The kept file lock --------------------------------------------------------------

using Clock = std::chrono::steady_clock;
constexpr auto kKeepMilliseconds = std::chrono::milliseconds(20);
// A writer waits at most this long for a reader that keeps its shared lock
// and makes no call.
constexpr auto kSharedKeep = std::chrono::milliseconds(2);
// On the index file, below the file lock's byte.
constexpr uint64_t kWriterRegion = kIsamFileLockRegion - 1;
// Under a lock kept since the last answer, a task that opened the file
// meanwhile can have done nothing with it: asking every millisecond only
// decides how soon it gets its turn. Not alone is asked again less often.
constexpr auto kAloneAskedEvery = std::chrono::milliseconds(1);
constexpr auto kOthersAskedEvery = std::chrono::milliseconds(10);

// Every call and the helper thread hold the mutex; neither is ever
// destroyed, so that the helper may outlive the statics at exit.
std::mutex& manager_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::condition_variable& helper_wake() {
  static auto* c = new std::condition_variable;
  return *c;
}
Handle* g_kept = nullptr;  // the handle that keeps its file lock
bool g_kept_shared = false;  // kept as a read lock, other tasks on the file
Clock::time_point g_kept_used{};

Clock::time_point kept_until() { return g_kept_used + (g_kept_shared ? kSharedKeep : kKeepMilliseconds); }

// Whether another task (or handle) holds the writer's byte.
bool writer_waiting(const Handle& h) {
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(kWriterRegion);
  fl.l_len = 1;
  return fcntl(h.index_fd, F_OFD_GETLK, &fl) != 0 || fl.l_type != F_UNLCK;
}

// A read taking the file lock anew lets a waiting writer go first.
void wait_for_writer(const Handle& h) {
  if (!writer_waiting(h)) return;
  if (lock_region(h.index_fd, F_RDLCK, kWriterRegion, true))
    lock_region(h.index_fd, F_UNLCK, kWriterRegion, false);
}
bool g_helper_started = false;
// When the helper wakes next by itself: a lock kept until later needs no
// wake-up call (reads that keep their shared lock anew after every write
// would make one each).
Clock::time_point g_helper_wakes = Clock::time_point::max();
bool g_stopping = false;

bool ask_alone(Handle& h) {
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(kIsamOpenModeRegion);
  fl.l_len = 1;
  h.alone = fcntl(h.index_fd, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_UNLCK;
  h.asked = Clock::now();
  return h.alone;
}

bool alone_on_file(Handle& h) {
  if (Clock::now() - h.asked < (h.alone ? kAloneAskedEvery : kOthersAskedEvery)) return h.alone;
  return ask_alone(h);
}

// An answer of alone holds only while the handle keeps the exclusive file
// lock it was given under: once the lock goes, a task that opened the file
// before it may take the file lock and lock records in the file at once.
void forget_alone(Handle& h) {
  h.alone = false;
  h.asked = Clock::time_point{};
}

// The kept lock goes: the record locks kept in the handle are taken in
// the file first, so that whoever comes next meets them.
void let_go_kept() {
  Handle* h = g_kept;
  if (h == nullptr) return;
  g_kept = nullptr;
  forget_alone(*h);
  for (auto& [record, taken] : h->locks)
    if (!taken) taken = lock_region(h->data_fd, F_WRLCK, record_region(*h, record), false);
  btrv_pages_let_go(h->index_fd, h->data_fd);
  lock_region(h->index_fd, F_UNLCK, kIsamFileLockRegion, false);
}

void helper() {
  std::unique_lock<std::mutex> l(manager_mutex());
  for (;;) {
    if (g_stopping) return;
    if (g_kept == nullptr) {
      g_helper_wakes = Clock::time_point::max();
      helper_wake().wait(l);
    } else if (Clock::now() >= kept_until()) {
      let_go_kept();
    } else {
      g_helper_wakes = kept_until();
      helper_wake().wait_until(l, g_helper_wakes);
    }
  }
}

// At exit the handles go with the statics: the helper stops first.
struct HelperStop {
  ~HelperStop() {
    const std::lock_guard<std::mutex> l(manager_mutex());
    let_go_kept();
    g_stopping = true;
    helper_wake().notify_all();
  }
} g_helper_stop;

void keep_lock_of(Handle& h, bool shared) {
  g_kept = &h;
  g_kept_shared = shared;
  g_kept_used = Clock::now();
  if (!g_helper_started) {
    try {
      std::thread(helper).detach();
      g_helper_started = true;
    } catch (const std::system_error&) {
      // No helper: the lock is not kept.
      let_go_kept();
      return;
    }
  }
  if (kept_until() < g_helper_wakes) helper_wake().notify_all();
}

// An operation's last write failed as it ended: the call fails.
bool g_write_failed = false;

// Makes h the engine's current file for one operation under the file lock.
class Operation {
 public:
  Operation(Handle& h, bool writing) : h_(h) {
    g_current = &h;
    g_cur_isam_file = h.file;
    // A kept shared lock serves reads only, while no writer waits and
    // other tasks are on the file.
    if (g_kept == &h && g_kept_shared && (writing || writer_waiting(h) || alone_on_file(h))) let_go_kept();
    if (g_kept == &h) {
      locked_ = true;
    } else {
      // Another handle's kept lock would keep this one's lock waiting.
      let_go_kept();
      // Every wait for the exclusive lock shows on the writer's byte: an
      // answer of alone may be up to a millisecond old, and a task that
      // opened the file since may keep a shared lock. Whether the lock is
      // kept is asked again once it is held: a task that opened the file
      // before may have locked records in it while this handle waited,
      // and a kept lock's records are locked in the handle only.
      if (alone_on_file(h) || writing) {
        writer_ = lock_region(h.index_fd, F_WRLCK, kWriterRegion, true);
        locked_ = writer_ && lock_region(h.index_fd, F_WRLCK, kIsamFileLockRegion, true);
        if (locked_ && ask_alone(h)) keep_lock_of(h, false);
      } else {
        wait_for_writer(h);
        locked_ = lock_region(h.index_fd, F_RDLCK, kIsamFileLockRegion, true);
        if (locked_) keep_lock_of(h, true);
      }
    }
    h.met_busy = false;
    if (locked_) {
      btrv_pages_hold(h.index_fd, h.data_fd);
      isam_begin_operation(*h.file);
    }
  }
  ~Operation() {
    // The operation's last write reaches the file before its answer.
    if (locked_ && !btrv_pages_flush()) g_write_failed = true;
    if (locked_ && g_kept != &h_) {
      btrv_pages_let_go(h_.index_fd, h_.data_fd);
      lock_region(h_.index_fd, F_UNLCK, kIsamFileLockRegion, false);
    } else if (locked_) {
      g_kept_used = Clock::now();
      // A caller that met a busy record pauses before it calls again.
      if (g_kept_shared ? h_.met_busy : !alone_on_file(h_)) let_go_kept();
    }
    if (writer_) lock_region(h_.index_fd, F_UNLCK, kWriterRegion, false);
    g_cur_isam_file = nullptr;
    g_current = nullptr;
  }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  bool ok() const { return locked_; }

 private:
  Handle& h_;
  bool locked_ = false;
  bool writer_ = false;
};

int16_t status_of_engine() {
  switch (g_isam_errno) {
    case kIsamEDupl:
      return kBtrvDuplicateKey;
    case kIsamEEndFile:
      return kBtrvEndOfFile;
    case kIsamENoRec:
      return kBtrvKeyNotFound;
    case kIsamENoCurr:
      return kBtrvBadPositioning;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kBtrvDiskFull;
    default:
      return kBtrvIoError;
  }
}

Handle* handle_of(const void* pos) {
  const uint8_t* b = static_cast<const uint8_t*>(pos);
  if (b == nullptr || std::memcmp(b, kBlockTag, 4) != 0) return nullptr;
  const uint32_t n = load_le32(b + 4);
  if (n == 0 || n > g_handles.size()) return nullptr;
  return g_handles[n - 1].get();
}

// The path in a key buffer: up to key_len bytes, ended by a zero byte.
bool path_of(const void* key, uint8_t key_len, std::string* out) {
  const char* k = static_cast<const char*>(key);
  if (k == nullptr) return false;
  const size_t n = strnlen(k, key_len);
  if (n == 0 || n == key_len) return false;
  out->assign(k, n);
  return true;
}

// Key k as the caller sees it, from a record.
uint32_t user_key(const Handle& h, int8_t k, const uint8_t* record, uint8_t* out) {
  uint32_t n = 0;
  for (const BtrvSegment& s : h.layout.segments) {
    if (s.key != k) continue;
    std::memcpy(out + n, record + s.position - 1, s.length);
    n += s.length;
  }
  return n;
}

// The engine's form of a caller's key (automatic numbers reversed).
void engine_key(const Handle& h, int8_t k, const uint8_t* key, uint8_t* out) {
  uint32_t n = 0;
  for (const BtrvSegment& s : h.layout.segments) {
    if (s.key != k) continue;
    for (uint32_t i = 0; i < s.length; ++i)
      out[n + i] = s.type == kBtrvTypeAutoIncrement ? key[n + s.length - 1 - i] : key[n + i];
    n += s.length;
  }
}

uint32_t key_length(const Handle& h, int8_t k) {
  uint32_t n = 0;
  for (const BtrvSegment& s : h.layout.segments)
    if (s.key == k) n += s.length;
  return n;
}

void close_handle(Handle& h) {
  // Its locks go with its descriptors; the numbers may name other files
  // next.
  if (g_kept == &h) g_kept = nullptr;
  btrv_pages_let_go(h.index_fd, h.data_fd);
  if (h.file != nullptr) {
    g_cur_isam_file = h.file;
    isam_close();
    h.file = nullptr;
  }
  if (h.data_fd >= 0) close(h.data_fd);
  if (h.index_fd >= 0) close(h.index_fd);
  h.data_fd = h.index_fd = -1;
  h.locks.clear();
}

// The positions and lengths of the description's segments, from the
// engine's descriptions. False when they do not agree.
bool fill_segments(Handle& h) {
  const IsamOpenFile& f = *h.file;
  if (h.layout.key_count != f.key_count) return false;
  for (int k = 0; k < f.key_count; ++k) {
    const IsamKeyDescription& d = f.keys[k];
    int16_t part = 0;
    for (BtrvSegment& s : h.layout.segments) {
      if (s.key != k) continue;
      const int16_t take = s.type == kBtrvTypeAutoIncrement ? 4 : 1;
      if (part + take > d.part_count) return false;
      const IsamKeyPart& p = d.parts[part + take - 1];
      s.position = static_cast<uint16_t>(p.position + 1);
      s.length = take == 4 ? 4 : p.length;
      part = static_cast<int16_t>(part + take);
    }
    if (part != d.part_count) return false;
  }
  return true;
}

bool read_header(Handle& h, std::vector<uint8_t>* node) {
  node->assign(h.file->node_size, 0);
  return isam_read_node(*h.file, h.file->header_node, node->data()) == 0;
}

int16_t store_layout(Handle& h) {
  std::vector<uint8_t> node;
  if (!read_header(h, &node)) return kBtrvIoError;
  if (!btrv_store_layout(h.layout, node.data(), h.file->node_size)) return kBtrvKeyCount;
  return isam_write_node(*h.file, h.file->header_node, node.data()) == 0 ? kBtrvOk : kBtrvIoError;
}

int16_t open_file(void* pos, void* key, uint8_t key_len, int8_t mode) {
  std::string path;
  if (!path_of(key, key_len, &path)) return kBtrvFileNotFound;
  auto h = std::make_unique<Handle>();
  h->path = path;
  h->exclusive = mode == kBtrvOpenExclusive;
  h->index_fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (h->index_fd < 0) return errno == ENOENT || errno == ENOTDIR ? kBtrvFileNotFound : kBtrvIoError;
  uint8_t mark[2] = {};
  struct stat st{};
  if (fstat(h->index_fd, &st) != 0 || !S_ISREG(st.st_mode) || pread(h->index_fd, mark, 2, 0) != 2 ||
      load_be16(mark) != kBtrvIndexMark) {
    close_handle(*h);
    return kBtrvNotBtrieveFile;
  }
  // A file that shows the mark but has no data file beside it is no file
  // of the manager (a text beginning "FC").
  h->data_fd = open((path + ".kbd").c_str(), O_RDWR | O_CLOEXEC);
  if (h->data_fd < 0) {
    close_handle(*h);
    return errno == ENOENT ? kBtrvNotBtrieveFile : kBtrvIoError;
  }
  // A pair of an older manager, without checked pages, is refused whole,
  // as a damaged one is.
  for (const auto& [fd, mark] : {std::pair{h->index_fd, kBtrvIndexMark}, std::pair{h->data_fd, kBtrvDataMark}}) {
    if (btrv_pages_check(fd, mark) != kBtrvOk) {
      close_handle(*h);
      return kBtrvIoError;
    }
  }
  if (!lock_region(h->index_fd, h->exclusive ? F_WRLCK : F_RDLCK, kIsamOpenModeRegion, false)) {
    const int16_t s = errno == EAGAIN || errno == EACCES ? kBtrvFileLocked : kBtrvIoError;
    close_handle(*h);
    return s;
  }
  g_current = h.get();
  lock_region(h->index_fd, F_RDLCK, kIsamFileLockRegion, true);
  const int32_t opened = isam_open();
  lock_region(h->index_fd, F_UNLCK, kIsamFileLockRegion, false);
  g_current = nullptr;
  if (opened != 0) {
    close_handle(*h);
    return kBtrvIoError;
  }
  h->file = g_cur_isam_file;
  g_cur_isam_file = nullptr;
  std::vector<uint8_t> node;
  {
    Operation op(*h, false);
    if (!op.ok() || !read_header(*h, &node) ||
        !btrv_load_layout(node.data(), h->file->node_size, h->file->record_length, &h->layout) || !fill_segments(*h)) {
      close_handle(*h);
      return kBtrvIoError;
    }
  }
  // An update a killed task left half done is finished by the first task
  // that has the file to itself.
  if (isam_update_interrupted(*h->file) &&
      (h->exclusive || lock_region(h->index_fd, F_WRLCK, kIsamOpenModeRegion, false))) {
    int32_t repaired = -1;
    {
      Operation op(*h, true);
      if (op.ok()) repaired = isam_repair_interrupted(*h->file);
    }
    if (!h->exclusive) lock_region(h->index_fd, F_RDLCK, kIsamOpenModeRegion, false);
    if (repaired != 0) {
      close_handle(*h);
      return kBtrvIoError;
    }
  }
  size_t slot = 0;
  while (slot < g_handles.size() && g_handles[slot] != nullptr) ++slot;
  if (slot == g_handles.size()) g_handles.emplace_back();
  g_handles[slot] = std::move(h);
  uint8_t* b = static_cast<uint8_t*>(pos);
  std::memset(b, 0, kBtrvPositionBlock);
  std::memcpy(b, kBlockTag, 4);
  put_le32(b + 4, static_cast<uint32_t>(slot + 1));
  return kBtrvOk;
}

void drop_handle(void* pos) {
  const uint32_t n = load_le32(static_cast<uint8_t*>(pos) + 4);
  close_handle(*g_handles[n - 1]);
  g_handles[n - 1].reset();
  std::memset(pos, 0, kBtrvPositionBlock);
}

int16_t create_file(const void* data, const uint32_t* len, void* key, uint8_t key_len, int8_t mode) {
  std::string path;
  if (!path_of(key, key_len, &path)) return kBtrvFileNotFound;
  BtrvLayout layout;
  if (data == nullptr || len == nullptr) return kBtrvDataBufferShort;
  if (const int16_t s = btrv_parse_layout(static_cast<const uint8_t*>(data), *len, &layout)) return s;
  const std::string data_path = path + ".kbd";
  const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (mode == -1 ? O_EXCL : O_TRUNC);
  Handle h;
  h.layout = layout;
  h.index_fd = open(path.c_str(), flags, 0666);
  if (h.index_fd < 0) return errno == EEXIST ? kBtrvFileExists : errno == ENOENT ? kBtrvFileNotFound : kBtrvIoError;
  h.data_fd = open(data_path.c_str(), flags, 0666);
  int16_t status = h.data_fd < 0 ? (errno == EEXIST ? kBtrvFileExists : kBtrvIoError) : kBtrvOk;
  if (status == kBtrvOk && (!btrv_pages_start(h.index_fd, kBtrvIndexMark) || !btrv_pages_start(h.data_fd, kBtrvDataMark)))
    status = kBtrvIoError;
  if (status == kBtrvOk) {
    g_current = &h;
    const IsamKeyDescription first = btrv_key_description(layout, 0);
    if (isam_build(layout.record_length, first, 0, layout.page_size, 4, kIsamKindKisam) != 0) {
      status = status_of_engine();
    } else {
      h.file = g_cur_isam_file;
      for (uint8_t k = 1; k < layout.key_count && status == kBtrvOk; ++k)
        if (isam_add_index(*h.file, btrv_key_description(layout, k)) != 0) status = kBtrvKeyPosition;
      if (status == kBtrvOk) status = store_layout(h);
    }
    g_current = nullptr;
  }
  close_handle(h);
  if (status != kBtrvOk) {
    unlink(path.c_str());
    unlink(data_path.c_str());
  }
  return status;
}

// The data buffer is to take n bytes.
bool room(const uint32_t* len, uint32_t n) { return len != nullptr && *len >= n; }

int16_t deliver(Handle& h, uint32_t record, bool lock, bool with_data, void* data, uint32_t* len, void* key,
                uint8_t key_len, int8_t k) {
  const uint32_t L = h.layout.record_length;
  if (with_data && !room(len, L)) return kBtrvDataBufferShort;
  if (key_length(h, k) > key_len) return kBtrvKeyBufferShort;
  if (lock && lock_of(h, record) == h.locks.end()) {
    // Under the kept lock nobody else can meet the record: it is locked in
    // the file when the kept lock goes.
    const bool kept = g_kept == &h && !g_kept_shared;
    if (!kept && !lock_record_waiting_briefly(h, record)) {
      h.met_busy = true;
      return is_busy_errno() ? kBtrvRecordLocked : kBtrvIoError;
    }
    h.locks.emplace_back(record, !kept);
  }
  std::vector<uint8_t>& rec = h.scratch;
  rec.resize(L);
  // The index names the record: a data file without it is damaged.
  if (isam_read_data(*h.file, record, rec.data(), false) != 0) return kBtrvIoError;
  user_key(h, k, rec.data(), static_cast<uint8_t*>(key));
  if (with_data) {
    std::memcpy(data, rec.data(), L);
    *len = L;
  }
  h.record = record;
  return kBtrvOk;
}

int16_t get(Handle& h, uint16_t op, bool lock, bool with_data, void* data, uint32_t* len, void* key, uint8_t key_len,
            int8_t k) {
  if (k < 0 || k >= h.layout.key_count) return kBtrvBadKeyNumber;
  Operation guard(h, false);
  if (!guard.ok()) return kBtrvIoError;
  IsamOpenFile& f = *h.file;
  if ((op == kBtrvGetNext || op == kBtrvGetPrevious) && (!h.positioned || h.key != k)) return kBtrvBadPositioning;
  if (h.key != k || f.current_index != k) {
    isam_select_index(f, k);
    h.key = k;
    h.positioned = false;
  }
  uint8_t ek[kIsamMaxKeyLength + 1] = {};
  if (key_length(h, k) > key_len) return kBtrvKeyBufferShort;
  engine_key(h, k, static_cast<const uint8_t*>(key), ek);
  const IsamCursor cursor = f.cursor;
  const uint32_t current = f.current_record;
  const bool positioned = h.positioned;
  uint32_t record = 0;
  switch (op) {
    case kBtrvGetEqual:
      record = isam_step(f, IsamStep::kEqual, ek);
      break;
    case kBtrvGetNext:
      record = isam_step(f, IsamStep::kNext, nullptr);
      break;
    case kBtrvGetPrevious:
      record = isam_step(f, IsamStep::kPrevious, nullptr);
      break;
    case kBtrvGetGreater:
      record = isam_step(f, IsamStep::kGreater, ek);
      break;
    case kBtrvGetGreaterEqual:
      record = isam_step(f, IsamStep::kGreaterEqual, ek);
      break;
    case kBtrvGetLess:
    case kBtrvGetLessEqual:
      // The entry before the first one above (or at) the key.
      record = isam_step(f, op == kBtrvGetLess ? IsamStep::kGreaterEqual : IsamStep::kGreater, ek);
      record = record != 0 ? isam_step(f, IsamStep::kPrevious, nullptr)
               : g_isam_errno == kIsamEEndFile || g_isam_errno == kIsamENoRec ? isam_step(f, IsamStep::kLast, nullptr)
                                                                              : 0;
      break;
    case kBtrvGetFirst:
      record = isam_step(f, IsamStep::kFirst, nullptr);
      break;
    case kBtrvGetLast:
      record = isam_step(f, IsamStep::kLast, nullptr);
      break;
    default:
      return kBtrvBadOperation;
  }
  if (record == 0) {
    if (g_isam_errno == kIsamENoRec || g_isam_errno == kIsamEEndFile)
      return op == kBtrvGetEqual ? kBtrvKeyNotFound : kBtrvEndOfFile;
    return status_of_engine();
  }
  h.positioned = true;
  const int16_t s = deliver(h, record, lock, with_data, data, len, key, key_len, k);
  if (s == kBtrvRecordLocked) {
    // A busy record leaves the position where it was: the caller's retry
    // of a step must meet that record again, not the one after it.
    f.cursor = cursor;
    f.current_record = current;
    h.positioned = positioned;
  }
  return s;
}

int16_t get_direct(Handle& h, bool lock, void* data, uint32_t* len, void* key, uint8_t key_len, int8_t k) {
  if (k < 0 || k >= h.layout.key_count) return kBtrvBadKeyNumber;
  if (!room(len, 4)) return kBtrvDataBufferShort;
  const uint32_t record = load_le32(static_cast<uint8_t*>(data));
  Operation guard(h, false);
  if (!guard.ok()) return kBtrvIoError;
  IsamOpenFile& f = *h.file;
  if (record == 0 || isam_record_in_use(f, record) != 1) return kBtrvBadPositioning;
  const int16_t s = deliver(h, record, lock, true, data, len, key, key_len, k);
  if (s != kBtrvOk) return s;
  isam_select_index(f, k);
  h.key = k;
  h.positioned = isam_position_on_record(f, record, static_cast<uint8_t*>(data)) == 0;
  return kBtrvOk;
}

// The highest automatic number of key k, the number a zero one becomes.
int16_t fill_automatic(Handle& h, uint8_t* record) {
  IsamOpenFile& f = *h.file;
  for (const BtrvSegment& s : h.layout.segments) {
    if (s.type != kBtrvTypeAutoIncrement || load_le32(record + s.position - 1) != 0) continue;
    isam_select_index(f, s.key);
    h.positioned = false;
    const uint32_t top =
        isam_step(f, (s.flags & kBtrvKeyDescending) ? IsamStep::kFirst : IsamStep::kLast, nullptr);
    uint32_t highest = 0;
    if (top != 0) {
      std::vector<uint8_t> other(h.layout.record_length);
      if (isam_read_data(f, top, other.data(), false) != 0) return status_of_engine();
      highest = load_le32(other.data() + s.position - 1);
    } else if (g_isam_errno != kIsamEEndFile && g_isam_errno != kIsamENoRec) {
      return status_of_engine();
    }
    put_le32(record + s.position - 1, highest + 1);
  }
  return kBtrvOk;
}

int16_t insert(Handle& h, void* data, uint32_t* len, void* key, uint8_t key_len, int8_t k) {
  const uint32_t L = h.layout.record_length;
  if (len == nullptr || *len != L) return kBtrvDataBufferShort;
  if (k < 0 || k >= h.layout.key_count) return kBtrvBadKeyNumber;
  if (key_length(h, k) > key_len) return kBtrvKeyBufferShort;
  Operation guard(h, true);
  if (!guard.ok()) return kBtrvIoError;
  IsamOpenFile& f = *h.file;
  uint8_t* rec = static_cast<uint8_t*>(data);
  if (const int16_t s = fill_automatic(h, rec)) return s;
  isam_select_index(f, k);
  h.key = k;
  if (isam_write_current(f, rec, L) != 0) {
    h.positioned = false;
    return status_of_engine();
  }
  h.positioned = true;
  h.record = f.current_record;
  user_key(h, k, rec, static_cast<uint8_t*>(key));
  return kBtrvOk;
}

int16_t update(Handle& h, void* data, uint32_t* len, void* key, uint8_t key_len, int8_t k) {
  const uint32_t L = h.layout.record_length;
  if (len == nullptr || *len != L) return kBtrvDataBufferShort;
  if (h.record == 0) return kBtrvBadPositioning;
  if (k < 0 || k >= h.layout.key_count) return kBtrvBadKeyNumber;
  if (key_length(h, k) > key_len) return kBtrvKeyBufferShort;
  Operation guard(h, true);
  if (!guard.ok()) return kBtrvIoError;
  IsamOpenFile& f = *h.file;
  const uint8_t* rec = static_cast<const uint8_t*>(data);
  std::vector<uint8_t> old(L);
  if (isam_read_data(f, h.record, old.data(), false) != 0) return kBtrvBadPositioning;
  for (const BtrvSegment& s : h.layout.segments)
    if (!(s.flags & kBtrvKeyModifiable) && std::memcmp(old.data() + s.position - 1, rec + s.position - 1, s.length))
      return kBtrvKeyNotModifiable;
  f.current_record = h.record;
  if (isam_rewrite(f, rec, L) != 0) return status_of_engine();
  user_key(h, k, rec, static_cast<uint8_t*>(key));
  return kBtrvOk;
}

void unlock_record(Handle& h, uint32_t record);

int16_t remove(Handle& h) {
  if (h.record == 0) return kBtrvBadPositioning;
  Operation guard(h, true);
  if (!guard.ok()) return kBtrvIoError;
  IsamOpenFile& f = *h.file;
  f.current_record = h.record;
  if (isam_delete_current(f) != 0) return status_of_engine();
  unlock_record(h, h.record);
  h.record = 0;
  h.positioned = false;
  return kBtrvOk;
}

int16_t stat_file(Handle& h, void* data, uint32_t* len) {
  const uint32_t n = btrv_layout_size(h.layout);
  if (!room(len, n)) return kBtrvDataBufferShort;
  Operation guard(h, false);
  if (!guard.ok()) return kBtrvIoError;
  const int64_t records = isam_record_count();
  if (records < 0) return kBtrvIoError;
  btrv_write_layout(h.layout, static_cast<uint32_t>(records), static_cast<uint8_t*>(data));
  *len = n;
  return kBtrvOk;
}

void unlock_record(Handle& h, uint32_t record) {
  const auto it = lock_of(h, record);
  if (it == h.locks.end()) return;
  if (it->second) lock_region(h.data_fd, F_UNLCK, record_region(h, record), false);
  h.locks.erase(it);
}

int16_t unlock(Handle& h, const void* data, const uint32_t* len, int8_t k) {
  if (k == -2) {
    while (!h.locks.empty()) unlock_record(h, h.locks.begin()->first);
    return kBtrvOk;
  }
  if (!room(len, 4)) return kBtrvDataBufferShort;
  unlock_record(h, load_le32(static_cast<const uint8_t*>(data)));
  return kBtrvOk;
}

// Adding or dropping an index changes what other handles know of the
// file: it needs the file to itself for the time of the change.
class Alone {
 public:
  explicit Alone(Handle& h) : h_(h) {
    ok_ = h.exclusive || lock_region(h.index_fd, F_WRLCK, kIsamOpenModeRegion, false);
  }
  ~Alone() {
    if (ok_ && !h_.exclusive) lock_region(h_.index_fd, F_RDLCK, kIsamOpenModeRegion, false);
  }
  Alone(const Alone&) = delete;
  Alone& operator=(const Alone&) = delete;
  bool ok() const { return ok_; }

 private:
  Handle& h_;
  bool ok_;
};

int16_t create_index(Handle& h, const void* data, const uint32_t* len) {
  if (data == nullptr || len == nullptr) return kBtrvDataBufferShort;
  if (h.layout.key_count >= kIsamMaxKeys) return kBtrvKeyCount;
  std::vector<BtrvSegment> added;
  const uint8_t k = static_cast<uint8_t>(h.layout.key_count);
  if (const int16_t s = btrv_parse_keys(static_cast<const uint8_t*>(data), *len, 1, k, &added)) return s;
  for (const BtrvSegment& seg : added)
    if (seg.position - 1u + seg.length > h.layout.record_length) return kBtrvKeyPosition;
  Alone alone(h);
  if (!alone.ok()) return kBtrvFileLocked;
  Operation guard(h, true);
  if (!guard.ok()) return kBtrvIoError;
  BtrvLayout grown = h.layout;
  grown.segments.insert(grown.segments.end(), added.begin(), added.end());
  grown.key_count = static_cast<uint16_t>(k + 1);
  BtrvLayout kept = h.layout;
  h.layout = grown;
  if (isam_add_index(*h.file, btrv_key_description(grown, k)) != 0) {
    h.layout = kept;
    return g_isam_errno == kIsamEDupl ? kBtrvDuplicateKey : kBtrvKeyPosition;
  }
  h.positioned = false;
  return store_layout(h);
}

int16_t drop_index(Handle& h, int8_t k) {
  if (k <= 0 || k >= h.layout.key_count) return kBtrvBadKeyNumber;
  Alone alone(h);
  if (!alone.ok()) return kBtrvFileLocked;
  Operation guard(h, true);
  if (!guard.ok()) return kBtrvIoError;
  if (isam_delete_index(*h.file, h.file->keys[k]) != 0) return kBtrvIoError;
  std::vector<BtrvSegment> kept;
  for (BtrvSegment s : h.layout.segments) {
    if (s.key == k) continue;
    if (s.key > k) --s.key;
    kept.push_back(s);
  }
  h.layout.segments = kept;
  --h.layout.key_count;
  h.positioned = false;
  h.key = 0;
  isam_select_index(*h.file, 0);
  return store_layout(h);
}

int16_t call_on(Handle* h, uint16_t op, void* data, uint32_t* len, void* key, uint8_t key_len, int8_t k);

int16_t call(uint16_t op, void* pos, void* data, uint32_t* len, void* key, uint8_t key_len, int8_t k) {
  if (op == kBtrvVersion) {
    if (!room(len, 5)) return kBtrvDataBufferShort;
    uint8_t* d = static_cast<uint8_t*>(data);
    put_le16(d, kVersion);
    put_le16(d + 2, kRevision);
    d[4] = 'N';
    *len = 5;
    return kBtrvOk;
  }
  if (op == kBtrvReset) {
    for (auto& h : g_handles)
      if (h != nullptr) close_handle(*h);
    g_handles.clear();
    return kBtrvOk;
  }
  // An open of the kept lock's file would wait for it: it goes first.
  if (op == kBtrvCreate || op == kBtrvOpen) let_go_kept();
  if (op == kBtrvCreate) return create_file(data, len, key, key_len, k);
  if (pos == nullptr) return kBtrvNotOpen;
  if (op == kBtrvOpen) return open_file(pos, key, key_len, k);
  Handle* h = handle_of(pos);
  if (h == nullptr) return kBtrvNotOpen;
  if (op == kBtrvClose) {
    drop_handle(pos);
    return kBtrvOk;
  }
  return call_on(h, op, data, len, key, key_len, k);
}

int16_t call_on(Handle* h, uint16_t op, void* data, uint32_t* len, void* key, uint8_t key_len, int8_t k) {
  bool lock = false;
  if (op >= kBtrvLockBias) {
    op = static_cast<uint16_t>(op - kBtrvLockBias);
    lock = true;
    if (!((op >= kBtrvGetEqual && op <= kBtrvGetLast) || op == kBtrvGetDirect)) return kBtrvBadOperation;
  }
  if (op >= kBtrvKeyOnly + kBtrvGetEqual && op <= kBtrvKeyOnly + kBtrvGetLast)
    return get(*h, static_cast<uint16_t>(op - kBtrvKeyOnly), false, false, data, len, key, key_len, k);
  switch (op) {
    case kBtrvInsert:
      return insert(*h, data, len, key, key_len, k);
    case kBtrvUpdate:
      return update(*h, data, len, key, key_len, k);
    case kBtrvDelete:
      return remove(*h);
    case kBtrvStat:
      return stat_file(*h, data, len);
    case kBtrvGetPosition:
      if (h->record == 0) return kBtrvBadPositioning;
      if (!room(len, 4)) return kBtrvDataBufferShort;
      put_le32(static_cast<uint8_t*>(data), h->record);
      *len = 4;
      return kBtrvOk;
    case kBtrvGetDirect:
      return get_direct(*h, lock, data, len, key, key_len, k);
    case kBtrvUnlock:
      return unlock(*h, data, len, k);
    case kBtrvCreateIndex:
      return create_index(*h, data, len);
    case kBtrvDropIndex:
      return drop_index(*h, k);
    default:
      if (op >= kBtrvGetEqual && op <= kBtrvGetLast) return get(*h, op, lock, true, data, len, key, key_len, k);
      return kBtrvBadOperation;
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void btrv_use_host_faults(const MappedFileRegistry* registry) {
  const std::lock_guard<std::mutex> l(manager_mutex());
  use_mapped_file_registry(registry);
}

extern "C" __attribute__((visibility("default"))) int16_t BTRCALL(uint16_t op, void* pos, void* data, uint32_t* len,
                                                                  void* key, uint8_t key_len, int8_t key_num) {
  const std::lock_guard<std::mutex> l(manager_mutex());
  g_write_failed = false;
  const int16_t s = call(op, pos, data, len, key, key_len, key_num);
  return g_write_failed && s == kBtrvOk ? kBtrvIoError : s;
}
