// The system variables: operands without arguments that report the state of
// the interpreter (errors, memory, the program, channels and settings). Each
// pushes one new cell below the top it is given and returns it; strings are
// copied to the top of the string area (33 when they do not fit).
#include <cstring>
#include <string>

#include "channels/channel_table.h"
#include "channels/os_file.h"
#include "engine/decimal.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "engine/program_image.h"
#include "engine/public_slots.h"
#include "engine/top_level.h"
#include "engine/value_stack.h"
#include "engine/variable_heap.h"
#include "engine/variables.h"
#include "functions/channel_functions.h"
#include "functions/system_functions.h"
#include "formats/format_services.h"
#include "startup/environment.h"
#include "startup/ipl_lines.h"
#include "startup/prm_options.h"
#include "terminals/terminal_links.h"

uint8_t g_errbuf[kErrbufBytes];
uint32_t g_errbuf_len = 0;

namespace {

constexpr uint32_t kProgramNameField = 8;
constexpr uint16_t kPrefixVariable = 2;
constexpr char kSystemText[] = "MS Windows 8.7.0;W";

ValueCell* push_text(const std::string& text) {
  return push_string(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
}

ValueCell* push_byte(uint8_t b) { return push_string(&b, 1); }

bool is_listed_channel(uint16_t number) {
  return number != 0 && number != kUnusedChannelSlot && number <= kHighestFreeChannel;
}

}  // namespace

ValueCell* sysvar_ctl(ValueCell*) { return push_integer(g_ctl); }

ValueCell* sysvar_err(ValueCell*) { return push_integer(static_cast<int16_t>(g_error_number)); }

ValueCell* sysvar_erc(ValueCell*) { return push_integer(g_erc); }

ValueCell* sysvar_dsz(ValueCell*) {
  // Unused variables are collected first, so DSZ shows what a program can
  // still have.
  compact_heap(kCompactCollect);
  return push_integer(static_cast<int32_t>(g_string_end - g_heap_end));
}

ValueCell* sysvar_psz(ValueCell*) {
  const uint8_t* image = g_main_program;
  if (image == nullptr) return push_integer(0);
  const uint32_t end = image_u32(image, kHdrVarNamesOffset) + image_u32(image, kHdrVarNamesSize);
  const uint32_t record = image_u32(image, kHdrRecordOffset);
  return push_integer(static_cast<int32_t>(end >= record ? end - record : 0));
}

ValueCell* sysvar_tsm(ValueCell*) {
  uint32_t n = 0;
  while (n < kTsmTextBytes && g_tsm_text[n] != 0) ++n;
  return push_string(g_tsm_text, n);
}

ValueCell* sysvar_quo(ValueCell*) { return push_byte('"'); }

ValueCell* sysvar_esc(ValueCell*) { return push_byte(27); }

ValueCell* sysvar_sep(ValueCell*) { return push_byte(g_prm_sep); }

ValueCell* sysvar_pgn(ValueCell*) {
  std::string name(reinterpret_cast<const char*>(g_program_name), g_program_name_len);
  if (name.size() < kProgramNameField) name.resize(kProgramNameField, ' ');
  return push_text(name);
}

ValueCell* sysvar_sys(ValueCell*) { return push_text(kSystemText); }

ValueCell* sysvar_och(ValueCell*) {
  const uint32_t count = channel_table_count();
  const uint32_t room = count > 2 ? (count - 2) * 2 : 0;
  if (string_area_free() < room) {
    raise_error(kErrMemory);
    return push_string(nullptr, 0);
  }
  std::string out;
  for (const ChannelTableEntry* e = g_channel_table; e != nullptr && e < g_channel_table_end; ++e) {
    if (!is_listed_channel(e->number)) continue;
    out += static_cast<char>(e->number >> 8);
    out += static_cast<char>(e->number & 0xFF);
  }
  return push_text(out);
}

ValueCell* sysvar_unt(ValueCell* top) {
  if (g_io_context_depth != 0) return push_highest_free_channel(top);
  // The table is sorted with channel 0 first: the first gap gives the
  // lowest free number.
  int32_t previous = -1;
  for (const ChannelTableEntry* e = g_channel_table; e != nullptr && e < g_channel_table_end; ++e) {
    if (e->number == kUnusedChannelSlot) continue;
    if (previous >= 0 && e->number > previous + 1) break;
    previous = e->number;
  }
  return push_integer(previous + 1);
}

ValueCell* sysvar_prc(ValueCell*) { return push_integer(g_precision); }

ValueCell* sysvar_fdt(ValueCell*) { return push_integer(static_cast<int32_t>(g_fdt_count)); }

ValueCell* sysvar_ptn(ValueCell*) { return push_integer(static_cast<int32_t>(g_string_end - g_partition_base)); }

ValueCell* sysvar_prefix(ValueCell* top) {
  // SET PREFIX keeps its text in the built-in string variable 2.
  if (variable_block(kPrefixVariable) == nullptr) return push_string(nullptr, 0);
  ValueCell* ref = push_cell(make_var_ref_cell(kRefString, kPrefixVariable));
  return ref == top ? top : fetch_variable_value(ref);
}

ValueCell* sysvar_dir(ValueCell*) {
  const char* dir = current_directory();
  if (dir == nullptr) {
    raise_error(kErrUnexpectedOs);
    return push_string(nullptr, 0);
  }
  return push_text(dir);
}

ValueCell* sysvar_argc(ValueCell*) { return push_integer(static_cast<int32_t>(g_arguments.size())); }

ValueCell* sysvar_pgcharbase(ValueCell*) { return push_byte(g_prm_pgcharbase); }

ValueCell* sysvar_tracemode(ValueCell*) {
  const uint8_t* mode = g_trace_mode_set;
  std::string text = mode[kTracePartial] != 0 ? "PARTIAL" : "FULL";
  if (mode[kTraceSkipCalls] != 0) text += "|SKIPCALLS";
  if (mode[kTraceSkipGosubs] != 0) text += "|SKIPGOSUBS";
  const uint16_t delay = load_le16(mode + kTraceDelay);
  if (delay != 0) text += "|DELAY=" + std::to_string(delay);
  if (mode[kTraceDebugger] != 0) text += "|DEBUGGER";
  return push_text(text);
}

ValueCell* sysvar_prm(ValueCell*) {
  uint8_t packed[4];
  pack_prm_switches(packed);
  return push_string(packed, 4);
}

ValueCell* sysvar_dne(ValueCell*) {
  return push_string(g_format_error_detail, g_format_error_set ? sizeof g_format_error_detail : 0);
}

ValueCell* sysvar_errbuf(ValueCell*) { return push_string(g_errbuf, g_errbuf_len); }

// No format can be INCLUDEd until the format layer exists: the list is empty.
ValueCell* sysvar_fmtnl(ValueCell*) { return push_string(nullptr, 0); }

ValueCell* sysvar_hotkey(ValueCell*) {
  uint8_t out[1 + sizeof g_hotkey_string];
  if (g_hotkey_string[0] != 0) {
    out[0] = 1;
    std::memcpy(out + 1, g_hotkey_string, 76);
    return push_string(out, 77);
  }
  if (g_hotkey_code != 0) {
    out[0] = 2;
    out[1] = static_cast<uint8_t>(g_hotkey_code);
    std::memcpy(out + 2, g_hotkey_code_text, kHotkeyTextSize);
    return push_string(out, 66);
  }
  return push_string(nullptr, 0);
}
