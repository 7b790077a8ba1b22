// The call of a link's resident program from inside OPEN: the statement's
// context is saved, the program runs in a re-entrant main loop with a trap
// of its own, and the context comes back on every path.
#include "formats/link_program.h"

#include <cstring>
#include <vector>

#include "channels/channel_layer.h"
#include "engine/call_frames.h"
#include "engine/decimal.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/program_image.h"
#include "engine/value_stack.h"
#include "formats/file_links.h"
#include "formats/format_services.h"
#include "formats/nested_program_run.h"
#include "functions/system_functions.h"
#include "statements/statement_table.h"
#include "statements/stmt_io.h"

namespace {

constexpr char kAnswerGlobal[] = "_FSM$0";
constexpr char kLinkNameGlobal[] = "_FSM$1";
constexpr char kFileNameGlobal[] = "_FSM$2";
constexpr uint32_t kProgramNameBytes = 8;

// The program name: 1 to 8 letters and digits, blank-padded; "" when the
// name is anything else (a path, a file-name pattern).
std::string plain_program_name(const uint8_t* name8) {
  // The field is read as exactly 8 bytes, with no terminator expected. "PROG1   " gives "PROG1",
  // while a blank inside the name fails the check below and a field of blanks comes out empty, so
  // both end as "".
  std::string s(reinterpret_cast<const char*>(name8), kProgramNameBytes);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  for (const char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alnum) return std::string();
  }
  return s;
}

// Empties the evaluation stack before pushing, so it may run only while a StatementContext holds
// the statement's cells.
void push_name(const std::string& name) {
  g_eval_top = g_eval_base;
  g_eval_top = push_string(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()));
}

// The answer the program left: -1 ".", an error number, or 0.
int32_t program_answer() {
  std::string answer;
  if (!global_value(kAnswerGlobal, &answer)) return 0;
  if (answer == ".") return -1;
  // "ERROR " without digits is too short to match and counts as no error, as does a non-digit
  // after it.
  if (answer.size() > 6 && answer.compare(0, 6, "ERROR ") == 0) {
    int32_t n = 0;
    for (size_t i = 6; i < answer.size(); ++i) {
      // Testing n before it is multiplied keeps it at or below 1000009, so the int32_t cannot
      // overflow.
      if (answer[i] < '0' || answer[i] > '9' || n > 100000) return 0;
      n = n * 10 + (answer[i] - '0');
    }
    // "ERROR 0" needs a code of its own, because a plain 0 lets the OPEN go on.
    return n == 0 ? kErrZero : n;
  }
  return 0;
}

}  // namespace

int32_t run_link_program(FileLink& link, const std::string& file_name) {
  const std::string name = plain_program_name(link.program);
  if (name.empty()) return kErrLinkCorrupt;
  // Stops a program from starting itself again by opening its own link.
  if (link.program_state == kLinkProgramRunning) return kErrIllegalLinkReference;
  // Copied now because the table entry is looked up afresh by number after the run, when the
  // reference may no longer hold.
  const uint16_t number = link.number;
  std::string link_name(reinterpret_cast<const char*>(link.name), sizeof link.name);
  while (!link_name.empty() && link_name.back() == ' ') link_name.pop_back();
  int32_t result = 0;
  {
    // Must precede push_name; its destructor restores the statement at the closing brace and on
    // the early return alike.
    StatementContext context;
    if (find_public_program(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size())) ==
        nullptr) {
      try {
        push_name(name);
        g_stmt_code = kStmtAddr;
        stmt_call(g_eval_top);
      } catch (const BasicError& e) {
        link.program_state = kLinkProgramMissing;
        return e.number;
      }
    }
    link.program_state = kLinkProgramRunning;
    // Cleared so that an answer left by an earlier run is not taken for this one's.
    set_global(kAnswerGlobal, "");
    set_global(kLinkNameGlobal, link_name);
    set_global(kFileNameGlobal, file_name);
    result = call_program_nested(name, false);
    g_link_table[number - 1u].program_state = kLinkProgramResident;
    // An unhandled error of the run takes precedence over the answer.
    if (result == 0) result = program_answer();
    // Asked before the destructor runs, which drops the saved strings if the heap has grown into
    // their room.
    if (!context.strings_fit()) result = kErrMemory;
  }
  return result < 0 ? 0 : result;
}

void drop_program_guarded(FileLink& link) {
  if (link.program_state != kLinkProgramResident) return;
  const std::string name = plain_program_name(link.program);
  const uint8_t stmt = g_stmt_code;
  const int32_t err_target = g_opt_err;
  ValueCell* const top = g_eval_top;
  uint8_t* const strings = g_string_top;
  const uint16_t channel = g_channel_number;
  // Set ahead of the attempt; only a failed drop changes it, to missing.
  link.program_state = kLinkProgramUnseen;
  try {
    g_channel_number = kSystemChannel;
    // Pushed onto the current top, not the base, since no StatementContext protects the caller's
    // cells here.
    g_eval_top = push_string(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()));
    g_stmt_code = kStmtDrop;
    stmt_drop(g_eval_top);
  } catch (const BasicError&) {
    link.program_state = kLinkProgramMissing;
  }
  // Reached after success and after a caught BasicError.
  g_channel_number = channel;
  g_eval_top = top;
  g_string_top = strings;
  g_stmt_code = stmt;
  g_opt_err = err_target;
}
