// ENCRYPT: an enciphered copy of a program file, written over the target
// (created when missing) through a temporary file, so that the source, and
// a target that is the source, stay whole until the copy is complete. A
// protected source is turned back into a plain program when PWD= gives its
// password.
#include <cstring>
#include <string>
#include <vector>

#include "channels/channel_open.h"
#include "channels/journal.h"
#include "engine/big_endian.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/opcode_table.h"
#include "engine/program_image.h"
#include "engine/value_stack.h"
#include "extdata/remote_request.h"
#include "functions/program_cipher.h"
#include "statements/program_channel.h"
#include "statements/program_file.h"
#include "statements/statement_table.h"
#include "statements/stmt_file_create.h"
#include "statements/stmt_file_maint.h"
#include "startup/prm_options.h"

namespace {

// ENCRYPT's own file work (the target's creation, the copy, the erase of a
// target it made): one change, which the journal records once, at the end.
struct EncryptFileStep {
  uint8_t saved = g_encrypt_file_step;
  EncryptFileStep() { g_encrypt_file_step = 1; }
  ~EncryptFileStep() { g_encrypt_file_step = saved; }
  EncryptFileStep(const EncryptFileStep&) = delete;
  EncryptFileStep& operator=(const EncryptFileStep&) = delete;
};

struct EncryptWork {
  SavedProgram saved;
  uint8_t block[kProtectionBytes];
  uint8_t key[8];  // the password's key block, wiped when the statement ends
  ~EncryptWork() { std::memset(key, 0, sizeof key); }
};

int32_t write_encrypted(const uint8_t* file_id, void* context) {
  auto& work = *static_cast<EncryptWork*>(context);
  std::memcpy(work.saved.body.data() + kRecordNameField, file_id, 8);
  if (!device_is_remote(g_cur_fdt->device)) return write_saved_program(work.saved, true);
  // A server is given the password (request 46), takes the copy this
  // statement enciphered as a save, and checks its header against the
  // password (the enciphered-copy operation, request 45).
  g_server_request.data = work.key;
  const uint32_t status = remote_request(g_cur_fdt, remote::kReqEncryptPassword);
  clear_server_request();
  if (status != 0) return status_to_error(status);
  if (const int32_t error = write_saved_program(work.saved, false)) return error;
  return write_saved_program(work.saved, true);
}

int32_t note_source_disk(const uint8_t*, void* context) {
  *static_cast<int32_t*>(context) = device_disk_number(g_cur_fdt->device);
  return 0;
}

// A PROGRAM file of that name and size, made for the copy on the source's
// disk (a copy of a program on a server stays on that server); 0 or the
// error.
int32_t create_target(const std::string& name, uint32_t size, const std::string& source) {
  int32_t disk = 0;
  if (const int32_t error = with_program_file(reinterpret_cast<const uint8_t*>(source.data()),
                                              static_cast<uint32_t>(source.size()), note_source_disk, &disk))
    return error;
  ValueCell* saved_top = g_eval_top;
  const uint8_t code = g_stmt_code;
  push_string(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()));
  push_integer(static_cast<int32_t>(size));
  push_integer(disk);
  ValueCell* top = push_integer(0);
  g_stmt_code = kStmtProgram;
  g_capture_error = 1;
  try {
    stmt_create_file(top);
  } catch (...) {
    g_capture_error = 0;
    g_stmt_code = code;
    g_eval_top = saved_top;
    throw;
  }
  const int32_t error = g_capture_error;
  g_capture_error = 0;
  g_stmt_code = code;
  g_eval_top = saved_top;
  return error;
}

void erase_file(const std::string& name) {
  ValueCell* saved_top = g_eval_top;
  const uint8_t code = g_stmt_code;
  try {
    g_stmt_code = kStmtErase;
    stmt_erase(push_string(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size())));
  } catch (...) {
  }
  g_call_failed = 0;
  g_error_number = 0;
  g_stmt_code = code;
  g_eval_top = saved_top;
}

int32_t send_encrypt_record(const uint8_t*, void* context) {
  send_encrypt_completion(*static_cast<const std::string*>(context));
  return 0;
}

// With the journal running, the source is opened once more for the
// closing operation 19 that names the file the copy went to.
void record_encrypt(const std::string& source, std::string target) {
  if (!g_journaling || !(g_journal_state & kJournalingBit)) return;
  with_program_file(reinterpret_cast<const uint8_t*>(source.data()), static_cast<uint32_t>(source.size()),
                    send_encrypt_record, &target);
}

std::string cell_text(const ValueCell& cell) {
  if (!cell.is_string()) throw_error(kErrSyntax);
  return std::string(reinterpret_cast<const char*>(cell_string(cell)), cell.str_length());
}

}  // namespace

ValueCell* stmt_encrypt(ValueCell* top) {
  const std::string target = cell_text(*top);
  const std::string source = cell_text(*(top + 1));
  const bool password_given = g_opt_pwd_set != 0;
  EncryptWork work;
  password_key_block(work.key);
  uint8_t working[8];
  derive_cipher_block(work.key, working);

  std::vector<uint8_t> bytes;
  uint8_t file_id[8];
  if (const int32_t error = read_program_bytes(reinterpret_cast<const uint8_t*>(source.data()),
                                               static_cast<uint32_t>(source.size()), &bytes, file_id))
    throw_error(error);
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  CheckedProgram program;
  if (const int32_t error = check_program_file(bytes, nullptr, false, &program)) throw_error(error);
  work.saved.values.first = load_be16(bytes.data() + 2);
  work.saved.values.names_offset = load_be32(bytes.data() + 4);
  work.saved.values.flags = load_be16(bytes.data() + 8);
  work.saved.values.second = load_be16(bytes.data() + 10);
  work.saved.body.assign(bytes.begin() + program.record, bytes.begin() + program.end);
  if (program.is_protected) {
    // Deciphered by the check; only its password turns it back to plain.
    if (!password_given || std::memcmp(working, program.protection + 1, 8) != 0) throw_error(kErrEncryption);
  } else if (const int32_t error = protect_program_file(work.saved, working, work.block)) {
    throw_error(error);
  }

  const uint8_t* name = reinterpret_cast<const uint8_t*>(target.data());
  const uint32_t length = static_cast<uint32_t>(target.size());
  bool created = false;
  int32_t error = 0;
  {
    EncryptFileStep step;
    error = with_program_file(name, length, write_encrypted, &work);
    if (error == kErrNotFound) {
      error = create_target(target, size, source);
      if (error == 0) {
        created = true;
        error = with_program_file(name, length, write_encrypted, &work);
      }
    }
    if (error != 0 && created) erase_file(target);
  }
  if (error != 0) throw_error(error);
  record_encrypt(source, target);
  return top + 2;
}
