// The file descriptors' reuse list: free descriptors at its head, those
// whose file is kept open for a later OPEN at its tail, so that the head is
// always the best one to take.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "channels/access_methods.h"
#include "channels/channel_open.h"
#include "channels/os_file.h"
#include "startup/device_table.h"
#include "startup/ipl_lines.h"

namespace {

// Takes the descriptor off the list wherever it stands; false when it was
// not on it.
bool unlink_fdt(FileDescriptor* fdt) {
  FileDescriptor* prev = nullptr;
  for (FileDescriptor* p = g_fdt_list_head; p != nullptr; prev = p, p = p->next) {
    if (p != fdt) continue;
    if (prev == nullptr)
      g_fdt_list_head = p->next;
    else
      prev->next = p->next;
    if (g_fdt_list_tail == p) g_fdt_list_tail = prev;
    p->next = nullptr;
    return true;
  }
  return false;
}

// A descriptor is on the list at most once: pushing it again would make the
// list a cycle.
void push_head(FileDescriptor* fdt) {
  unlink_fdt(fdt);
  fdt->next = g_fdt_list_head;
  g_fdt_list_head = fdt;
  if (g_fdt_list_tail == nullptr) g_fdt_list_tail = fdt;
}

void append_tail(FileDescriptor* fdt) {
  unlink_fdt(fdt);
  fdt->next = nullptr;
  if (g_fdt_list_tail == nullptr)
    g_fdt_list_head = fdt;
  else
    g_fdt_list_tail->next = fdt;
  g_fdt_list_tail = fdt;
}

void clear_working_area_keeping_ext() {
  const uint8_t ext = g_cur_channel.ext_active;
  g_cur_channel = ChannelBlock{};
  g_cur_channel.ext_active = ext;
}

}  // namespace

void claim_release_fdt(int32_t code, FileDescriptor* fdt) {
  if (code >= 0 && code <= 3) {
    if (fdt != nullptr) {
      if (fdt->users > 0) --fdt->users;
      if (fdt->users == 0) {
        const bool device_own = fdt->device_class != 0 || fdt->device_owned;
        if (device_own && fdt->device != nullptr && fdt->device->fdt == fdt) fdt->device->fdt = nullptr;
        fdt->file_locked = 0;
        fdt->lock_channel = 0;
        fdt->reclaimed = 0;
        fdt->add_counted = 0;
        fdt->release_flag = 0;
        fdt->in_use = 0;
        if (code == 0 || code == 2) {
          fdt->device_directory = 0;
          fdt->device_owned = 0;
          fdt->init_index = 0;
          fdt->kept_open = 0;
          push_head(fdt);
        } else {
          fdt->kept_open = 1;
          append_tail(fdt);
        }
      }
    }
    if (code == 2 || code == 3) clear_working_area_keeping_ext();
    return;
  }
  if (fdt == nullptr) return;
  if (code == 4 || code == 5) {
    unlink_fdt(fdt);
    if (code == 5) clear_file_descriptor(*fdt);
    fdt->in_use = 1;
  }
}

FileDescriptor* take_free_fdt() {
  FileDescriptor* fdt = g_fdt_list_head;
  if (fdt == nullptr) return nullptr;
  unlink_fdt(fdt);
  // A never-used descriptor is all zeros (its fd field too): only the open
  // mark tells that a file is open.
  if (fdt->os_file_open != 0 || fdt->kept_open) close_fdt_file(fdt);
  clear_file_descriptor(*fdt);
  fdt->in_use = 1;
  return fdt;
}

int32_t cached_file_still_valid(FileDescriptor* fdt) {
  if (fdt == nullptr || fdt->os_file_open == 0 || fdt->fd < 0) return 1;
  struct stat st {};
  if (fstat(fdt->fd, &st) != 0 || st.st_nlink == 0) return 1;
  const bool native = fdt->file_type == kTypeIndexed || fdt->file_type == kTypeSerial ||
                      fdt->file_type == kTypeSortDirect;
  if (native && !fdt->device_directory) {
    uint8_t id[kFileIdBytes];
    if (pread(fdt->fd, id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) return 1;
    if (std::memcmp(id, fdt->file_id, sizeof id) != 0) return 1;
  }
  return 0;
}
