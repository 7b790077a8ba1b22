#include "channels/file_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "channels/io_status.h"
#include "channels/os_file.h"
#include "channels/channel_layer.h"

namespace {

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool write_all(int fd, const uint8_t* p, uint32_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) {
      errno = ENOSPC;
      return false;
    }
    p += w;
    n -= static_cast<uint32_t>(w);
  }
  return true;
}

// The temporary files "<name>.~<pid>" that tasks killed while replacing
// the file left behind: those of processes that no longer run go. One
// carrying this process's own number was left by an earlier, killed
// process that had the same number (this one is not inside another
// replace), and it goes too: kept, it would make every replace of the
// name fail.
void remove_stale_temporaries(const std::string& dir, const std::string& name) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const std::string prefix = name + ".~";
  while (const dirent* e = ::readdir(d)) {
    const std::string entry = e->d_name;
    if (entry.size() <= prefix.size() || entry.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string digits = entry.substr(prefix.size());
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    if (pid <= 0) continue;
    if (pid != ::getpid() && (::kill(pid, 0) == 0 || errno != ESRCH)) continue;
    ::unlinkat(::dirfd(d), entry.c_str(), 0);
  }
  ::closedir(d);
}

}  // namespace

int32_t replace_file_contents(const char* target, const FilePiece* pieces, uint32_t count,
                              const std::string& temp_name) {
  const std::string path(target);
  const std::string dir = directory_of(path);
  const std::string name = path.substr(path.rfind('/') + 1);
  if (temp_name.empty()) remove_stale_temporaries(dir, name);
  const std::string temp = dir + "/" + (temp_name.empty() ? name + ".~" + std::to_string(::getpid()) : temp_name);
  // The new file keeps the old one's permissions.
  struct stat old {};
  const mode_t mode = ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    g_io_status |= errno_to_status();
    return 0;
  }
  bool ok = ::fchmod(fd, mode) == 0;
  for (uint32_t i = 0; ok && i < count; ++i) ok = write_all(fd, pieces[i].bytes, pieces[i].length);
  if (ok) ok = ::fsync(fd) == 0;
  const int saved = errno;
  if (::close(fd) != 0 && ok) ok = false;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    errno = saved != 0 ? saved : errno;
    g_io_status |= errno_to_status();
    ::unlink(temp.c_str());
    return 0;
  }
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 1;
}
