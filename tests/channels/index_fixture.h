// A SORT/DIRECT file on a fresh descriptor, made current on the current
// channel, for the index tests.
#pragma once
#include <unistd.h>

#include <cstring>
#include <string>

#include "channels/channel_layer.h"
#include "channels/classic_index.h"
#include "channels/file_descriptor.h"
#include "channels/native_header.h"
#include "channels/os_file.h"
#include "tests/support/run_kbasic.h"

struct SortFileFixture {
  FileDescriptor fdt{};
  std::string path;

  bool create(const std::string& dir, const char* name, uint8_t key, uint32_t record, uint32_t capacity) {
    path = dir + "/" + name;
    clear_file_descriptor(fdt);
    std::strncpy(fdt.name, path.c_str(), sizeof fdt.name - 1);
    fdt.name_length = static_cast<uint8_t>(std::strlen(fdt.name));
    file_id_from_name(fdt.name, fdt.name_length, fdt.file_id);
    fdt.file_type = kTypeSortDirect;
    fdt.key_length = key;
    fdt.record_length = record;
    fdt.record_capacity = capacity;
    make_current();
    g_io_status = 0;
    return native_create(false) == 1;
  }

  void make_current() {
    g_cur_channel = ChannelBlock{};
    g_cur_channel.fdt = &fdt;
    g_cur_channel.key_length = fdt.key_length;
    g_cur_channel.record_length = fdt.record_length;
  }

  // Closes the file and opens it again as OPEN would: header, index, check.
  bool reopen() {
    close_os_file(fdt);
    make_current();
    g_io_status = 0;
    if (!native_open(fdt, 2)) return false;
    if (!open_native_header() || fdt.file_type != kTypeSortDirect) return false;
    return open_classic_index() == 1;
  }

  ~SortFileFixture() {
    if (fdt.fd >= 0) close_os_file(fdt);
    if (g_cur_fdt == &fdt) g_cur_channel = ChannelBlock{};
  }
};
