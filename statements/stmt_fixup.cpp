// FIXUP: a program file is read, the positions of its label and user
// function definitions are found again from its lines, and it is written
// back. A label or function defined twice stops it with an ERRBUF record
// (" DUPLICATE LABEL" or " DUPLICATE FUNCTION") and error 21 or 24.
#include <cstring>
#include <string>
#include <vector>

#include "engine/big_endian.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/program_image.h"
#include "engine/public_slots.h"
#include "engine/value_stack.h"
#include "formats/format_services.h"
#include "functions/system_functions.h"
#include "statements/program_channel.h"
#include "statements/program_file.h"
#include "statements/statement_table.h"

namespace {

// Counts the bytes from code[2] to code[7]: the statement codes, the reference code and the
// two-byte label number.
constexpr uint32_t kLabelDefinitionBytes = 6;

// Fills g_errbuf with the line number, a zero, the error, a count byte, the text and two zeros.
// The count is the text and its two zeros less 7: " DUPLICATE LABEL" has 16 characters, so it is
// 11 and the record is 23 bytes long.
void report_duplicate(uint16_t line, int32_t error, const char* what) {
  const std::string text = std::string(" DUPLICATE ") + what;
  uint8_t* r = g_errbuf;
  put_be16(r, line);
  r[2] = 0;
  r[3] = static_cast<uint8_t>(error);
  r[4] = static_cast<uint8_t>(text.size() + 2 > 7 ? text.size() + 2 - 7 : 0);
  std::memcpy(r + 5, text.data(), text.size());
  r[5 + text.size()] = 0;
  r[6 + text.size()] = 0;
  g_errbuf_len = static_cast<uint32_t>(7 + text.size());
}

// Walks the lines of the checked program and sets its label and function
// positions from the definitions found. 0, 21 or 24.
int32_t find_definitions(const std::vector<uint8_t>& bytes, CheckedProgram& program) {
  ProgramNameAreas& a = program.areas;
  std::vector<uint32_t> label_lines(a.labels.size(), 0), label_offsets(a.labels.size(), 0);
  std::vector<uint16_t> function_lines(a.functions.size(), 0);
  // The lines start after the record's fixed part and its entries; label offsets are counted from
  // here, not from the start of the file.
  const uint32_t text = program.record + kRecordFixedSize + kRecordEntrySize * program.entries;
  for (uint32_t at = text; at + 3 <= program.names;) {
    const uint8_t* line = bytes.data() + at;
    const uint32_t length = stored_line_length(line);
    const uint16_t number = stored_line_number(line);
    if (number == kLastLineNumber) break;
    const uint8_t* code = line + stored_line_header(line);
    const uint32_t code_length = length - stored_line_header(line);
    // A line's first statement begins at offset 2 of its code.
    uint32_t first = 2;
    if (code_length >= 2 + kLabelDefinitionBytes && code[2] == kCodeExtendedStmt && code[3] == kStmtLabel &&
        code[5] == kCodeLabelRef) {
      const uint32_t n = load_be16(code + 6);
      // Label numbers count from 1, so label 3 uses slot 2. A number outside the table is passed
      // over, and a zero line in a slot means no definition has been met yet.
      if (n >= 1 && n <= label_lines.size()) {
        if (label_lines[n - 1] != 0) {
          report_duplicate(number, kErrLineNumber, "LABEL");
          return kErrLineNumber;
        }
        label_lines[n - 1] = number;
        label_offsets[n - 1] = at - text;
      }
      // A DEF may follow the label on the same line, so the check below then starts at 8 instead
      // of 2.
      first += kLabelDefinitionBytes;
    }
    if (first + 6 <= code_length && code[first] == kStmtDef && code[first + 1] == kCodeNoExec &&
        code[first + 2] == kCodeExtendedExpr && code[first + 3] == kXUserFnByName) {
      const uint32_t n = load_be16(code + first + 4);
      if (n >= 1 && n <= function_lines.size()) {
        if (function_lines[n - 1] != 0) {
          report_duplicate(number, kErrFunctionName, "FUNCTION");
          return kErrFunctionName;
        }
        function_lines[n - 1] = number;
      }
    }
    at += length;
  }
  a.label_lines = label_lines;
  a.label_offsets = label_offsets;
  a.function_lines = function_lines;
  return 0;
}

struct FixupWork {
  const uint8_t* image;
};

// Called back by with_program_file, which passes the work through as context; the log entry is
// made only once the write has succeeded.
int32_t write_fixed_program(const uint8_t* file_id, void* context) {
  const auto& work = *static_cast<const FixupWork*>(context);
  if (const int32_t error = write_saved_program(build_program_file(work.image, file_id))) return error;
  log_fixed_program();
  return 0;
}

}  // namespace

ValueCell* stmt_fixup(ValueCell* top) {
  if (!top->is_string()) throw_error(kErrSyntax);
  const std::string name(reinterpret_cast<const char*>(cell_string(*top)), top->str_length());
  const uint8_t* text = reinterpret_cast<const uint8_t*>(name.data());
  const uint32_t length = static_cast<uint32_t>(name.size());
  std::vector<uint8_t> bytes;
  uint8_t file_id[8];
  if (const int32_t error = read_program_bytes(text, length, &bytes, file_id)) throw_error(error);
  CheckedProgram program;
  if (const int32_t error = check_program_file(bytes, nullptr, false, &program)) throw_error(error);
  if (program.is_protected) throw_error(kErrEncryption);
  g_errbuf_len = 0;
  // Must come before the install below, which takes the positions found here from program.
  if (const int32_t error = find_definitions(bytes, program)) throw_error(error);
  PublicProgramSlot* slot = nullptr;
  if (const int error = allocate_public_slot(installed_program_size(program) + kStubTextOffset, &slot))
    throw_error(error);
  install_program_file(slot->buffer, kStubTextOffset - kRecordFixedSize, bytes, program, kUnprotected, false);
  FixupWork work{slot->buffer};
  int32_t error = 0;
  try {
    // Binding works on the slot's image through this global. It is cleared on both the normal and
    // the throwing path, so that it never points into a released slot.
    g_binding_image = slot->buffer;
    const int invalid = bind_data_name_refs();
    g_binding_image = nullptr;
    if (invalid) {
      report_data_name_refs();
      // Thrown inside the try, so the handler below releases the slot.
      throw_error(kErrInvalidFormatRefs);
    }
    error = with_program_file(text, length, write_fixed_program, &work);
  } catch (...) {
    g_binding_image = nullptr;
    release_public_slot(slot);
    throw;
  }
  release_public_slot(slot);
  // A returned error, unlike a thrown one, passes the handler by, so the slot is released first
  // and the error thrown afterwards.
  if (error != 0) throw_error(error);
  return top + 1;
}
