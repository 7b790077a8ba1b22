// SAVE and PSAVE: the program in memory written to its program file, plain
// or with a stretch enciphered under the PWD= password.
#include <cstring>
#include <string>

#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/program_image.h"
#include "engine/step_markers.h"
#include "engine/value_stack.h"
#include "formats/format_services.h"
#include "functions/program_cipher.h"
#include "statements/program_channel.h"
#include "statements/program_file.h"
#include "statements/statement_table.h"
#include "statements/stmt_file_create.h"
#include "statements/stmt_file_maint.h"

namespace {

// Writes the program in memory to its program file, enciphering it first for PSAVE. The statement
// settles protection, file name and optional file creation, then hands a small work record through
// with_program_file to a callback that builds, protects and writes the bytes. The record is a
// local of the statement and is good only during that call. The kept program name changes only
// after a successful write, and a failed one erases the file if the same statement created it.
struct SaveWork {
  bool protect;
  bool new_password;
  uint8_t key_block[8];
};

int32_t save_current_program(const uint8_t* file_id, void* context) {
  const SaveWork& work = *static_cast<const SaveWork*>(context);
  SavedProgram saved = build_program_file(current_image(), file_id);
  uint8_t block[kProtectionBytes];
  if (work.protect) {
    uint8_t working[8];
    // Without a new password the eight bytes after the first of g_program_protection serve as the
    // working block, so a program already protected is saved again under its present protection.
    if (work.new_password)
      derive_cipher_block(work.key_block, working);
    else
      std::memcpy(working, g_program_protection + 1, 8);
    // An enciphering error returns ahead of write_saved_program, so nothing half protected is
    // written.
    if (const int32_t error = protect_program_file(saved, working, block)) return error;
  }
  return write_saved_program(saved);
}

// The file SAVE created for itself goes again when the save fails.
void erase_created_file(const std::string& name) {
  // The erase runs as a statement of its own and changes these globals; they are put back and its
  // errors dropped, so that the caller can raise the save's own error.
  const uint8_t code = g_stmt_code;
  ValueCell* saved_top = g_eval_top;
  try {
    g_stmt_code = kStmtErase;
    ValueCell* cell = push_string(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()));
    stmt_erase(cell);
  } catch (...) {
  }
  g_call_failed = 0;
  g_error_number = 0;
  g_stmt_code = code;
  g_eval_top = saved_top;
}

}  // namespace

ValueCell* stmt_save(ValueCell* top) {
  const bool psave = g_stmt_code == kStmtPsave;
  uint8_t* image = current_image();
  const uint8_t protection = image != nullptr ? image[kHdrProtection] : kUnprotected;
  if (protection == kProtectedNoPassword) throw_error(kErrEncryption);
  SaveWork work{};
  work.protect = psave;
  if (psave) {
    // PSAVE needs a password from the option or a program that is already protected; with neither
    // there is no key to encipher under.
    if (!g_opt_pwd_set && protection == kUnprotected) throw_error(kErrEncryption);
    work.new_password = g_opt_pwd_set != 0;
    if (work.new_password) password_key_block(work.key_block);
  }
  const int32_t given = static_cast<int32_t>(g_eval_base - top);
  ValueCell* result = top + given;
  std::string name;
  bool created = false;
  if (given == 0) {
    if (g_program_name_len == 0) throw_error(kErrParameter);
    name.assign(reinterpret_cast<const char*>(g_program_name), g_program_name_len);
  } else {
    // The stack grows downward, so the first argument lies deepest: with three given, the name is
    // top[2].
    ValueCell& name_cell = top[given - 1];
    if (!name_cell.is_string()) throw_error(kErrSyntax);
    name.assign(reinterpret_cast<const char*>(cell_string(name_cell)), name_cell.str_length());
    if (given > 1) {
      // SAVE name, size [, disk, layout]: the file is created first.
      const uint8_t code = g_stmt_code;
      g_stmt_code = kStmtProgram;
      g_capture_error = 1;
      stmt_create_file(top);
      const int32_t error = g_capture_error;
      g_capture_error = 0;
      g_stmt_code = code;
      if (error != 0) throw_error(error);
      created = true;
    }
  }
  if (g_step_markers_set) remove_step_markers();
  // The file carries the program's format bindings; invalid references
  // do not stop the save, they are reported and raised once it is done.
  const bool invalid_refs = image != nullptr && hdr_u32(image, kHdrFmtCount) != 0 && bind_data_name_refs() != 0;
  const int32_t error = with_program_file(reinterpret_cast<const uint8_t*>(name.data()),
                                          static_cast<uint32_t>(name.size()), save_current_program, &work);
  if (error != 0) {
    if (created) erase_created_file(name);
    throw_error(error);
  }
  // At most 64 bytes of the name are kept: of a 70-byte name the last 6 are dropped.
  const uint32_t n = name.size() < 64 ? static_cast<uint32_t>(name.size()) : 64;
  std::memset(g_program_name, 0, sizeof g_program_name);
  std::memcpy(g_program_name, name.data(), n);
  g_program_name_len = static_cast<uint8_t>(n);
  if (invalid_refs) {
    report_data_name_refs();
    throw_error(kErrInvalidFormatRefs);
  }
  return result;
}
