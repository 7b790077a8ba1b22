#include "statements/program_channel.h"

#include <cstring>

#include "channels/channel_layer.h"
#include "channels/channel_open.h"
#include "channels/file_descriptor.h"
#include "channels/io_status.h"
#include "channels/native_access.h"
#include "channels/os_file.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "extdata/remote_request.h"
#include "startup/device_table.h"
#include "statements/stmt_file_create_internal.h"

namespace {

// Whether the open made a channel-table entry for the system channel (a
// file no other channel had), which closing the channel removes.
bool s_own_entry = false;

// The descriptor the open took goes back; the file closes unless another
// channel has it (or it is kept for reuse).
void release_program_channel() {
  if (s_own_entry) {
    s_own_entry = false;
    const uint32_t keep = g_io_status;
    close_channel();
    g_io_status = keep;
    return;
  }
  FileDescriptor* f = g_cur_fdt;
  if (f == nullptr) return;
  const uint32_t keep = g_io_status;
  if (f->users <= 1 && f->os_file_open != 0) {
    g_io_op = kOpClose;
    g_io_status = 0;
    issue_channel_request();
  }
  claim_release_fdt(0, f);
  g_io_status = keep;
}

// Resolves and opens the name on the system channel: 0 with the PROGRAM
// file's channel current, or the error (nothing left open).
int32_t open_program_file(const uint8_t* name, uint32_t length) {
  const int32_t resolved = resolve_open_name_bytes(name, length, -1);
  if (g_call_failed) return resolved;
  if (resolved == kResolvedDevice) {
    release_open_name();
    return kErrParameter;
  }
  const bool known = resolved == kResolvedKnownFile;
  s_own_entry = false;
  int32_t error = open_resolved_name(known ? kOpenKnown : kOpenNormal);
  if (error == 0 && !known) {
    // The open saved the channel into the table: it becomes current again.
    s_own_entry = true;
    error = channel_table_op(1);
  }
  if (error != 0) {
    release_program_channel();
    return error;
  }
  if (g_cur_fdt == nullptr || g_cur_fdt->file_type != kTypeProgram) {
    release_program_channel();
    return kErrParameter;
  }
  return 0;
}

}  // namespace

void send_encrypt_completion(const std::string& target) {
  FileDescriptor& f = *g_cur_fdt;
  const size_t n = target.size() < kFdtNameBytes - 1 ? target.size() : kFdtNameBytes - 1;
  std::memset(f.new_name, 0, sizeof f.new_name);
  std::memcpy(f.new_name, target.data(), n);
  g_io_op = kOpEncrypt;
  g_io_status = 0;
  issue_channel_request();
  g_io_status = 0;
}

bool record_name_matches(const uint8_t* record_name, const uint8_t* file_id) {
  for (uint32_t i = 0; i < 8; ++i) {
    uint8_t c = record_name[i];
    if (c == '#') c = '*';
    if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 32);
    uint8_t f = file_id[i];
    if (f == '#') f = '*';
    if (f >= 'a' && f <= 'z') f = static_cast<uint8_t>(f - 32);
    if (c != f) return false;
  }
  return true;
}

int32_t read_program_bytes(const uint8_t* name, uint32_t length, std::vector<uint8_t>* bytes, uint8_t* file_id) {
  SystemChannelScope scope;
  if (const int32_t error = open_program_file(name, length)) return error;
  FileDescriptor& f = *g_cur_fdt;
  std::memcpy(file_id, f.file_id, kFileIdBytes);
  // A file on a remote server has no local size: its block count bounds it,
  // and the reply tells how much there is.
  const bool remote = device_is_remote(f.device);
  const int64_t size = remote ? static_cast<int64_t>(kNativeHeaderBytes) +
                                    static_cast<int64_t>(f.data_blocks) * (f.block_size != 0 ? f.block_size : 512)
                              : file_size(f);
  int32_t error = 0;
  if (size < static_cast<int64_t>(kNativeHeaderBytes) || size - kNativeHeaderBytes > 0x7FFFFFFF) {
    error = kErrProgramFormat;
  } else {
    // One read of the whole data part.
    bytes->assign(static_cast<size_t>(size - kNativeHeaderBytes), 0);
    g_transfer_area = bytes->data();
    g_transfer_size = static_cast<uint32_t>(bytes->size());
    g_cur_channel.position = -1;
    g_opt_ind = 0;
    g_io_op = kOpTransferRead;
    g_io_status = 0;
    if (g_transfer_size != 0) issue_channel_request();
    if (g_io_status & kStatusFailed) error = status_to_error(g_io_status);
    if (remote && error == 0 && g_remote_result_length <= bytes->size()) bytes->resize(g_remote_result_length);
    g_transfer_area = nullptr;
    g_transfer_size = 0;
  }
  release_program_channel();
  return error;
}

int32_t with_program_file(const uint8_t* name, uint32_t length, int32_t (*work)(const uint8_t* file_id, void* context),
                          void* context) {
  SystemChannelScope scope;
  if (const int32_t error = open_program_file(name, length)) return error;
  uint8_t id[kFileIdBytes];
  std::memcpy(id, g_cur_fdt->file_id, kFileIdBytes);
  int32_t error = 0;
  // The file is closed at once: nothing keeps the descriptor of the file
  // the save replaced.
  const uint8_t caching = g_default_no_caching;
  auto release = [&] {
    g_default_no_caching = 1;
    release_program_channel();
    g_default_no_caching = caching;
  };
  try {
    error = work(id, context);
  } catch (...) {
    release();
    throw;
  }
  release();
  return error;
}

void log_fixed_program() {
  g_io_op = kOpFixup;
  g_io_status = 0;
  issue_channel_request();
  g_io_status = 0;
}

int32_t write_saved_program(const SavedProgram& saved, bool enciphered_copy) {
  const SaveRecordValues& v = saved.values;
  g_program_save_values = ProgramSaveValues{v.first, v.names_offset, v.flags, v.second, v.protection};
  g_transfer_area = const_cast<uint8_t*>(saved.body.data());
  g_transfer_size = static_cast<uint32_t>(saved.body.size());
  g_io_op = enciphered_copy ? kOpEncrypt : kOpSaveProgram;
  g_io_status = 0;
  issue_channel_request();
  g_transfer_area = nullptr;
  g_transfer_size = 0;
  g_program_save_values = ProgramSaveValues{};
  if (g_io_status & kStatusFailed) return status_to_error(g_io_status);
  return 0;
}
