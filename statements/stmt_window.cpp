// The WINDOW statement (slot 97): its operands become one window command,
// sent to the task's terminal as operation 25; GETINFO spreads the reply
// over a string array.
#include <algorithm>
#include <cstring>

#include "channels/channel_layer.h"
#include "engine/console_output.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "engine/variable_heap.h"
#include "engine/variables.h"
#include "statements/statement_table.h"
#include "statements/stmt_window.h"
#include "terminals/monitor_protocol.h"
#include "terminals/terminal_model.h"
#include "terminals/window_system.h"

namespace {

// Turns the operand cells of a window statement into a byte command, sends it through the shared
// I/O buffer and, for GETINFO, copies the reply from that same buffer into a string array.
// stmt_window encodes, prepares the array, sends and stores in that order, and releases the
// operands' string space before each return. The insert marker and the attribute changes build
// small commands of their own and share the sending half, window_send_on_current, which works on
// whatever channel is current.
constexpr int kMonitorWindowBlock = 2;
constexpr uint8_t kDefaultColour = 0x0F;

// The sizes of the GETINFO reply's fields, elements 1 to 25.
constexpr uint8_t kGetinfoFields[kGetinfoElements - 1] = {8, 4, 4, 4, 2, 2, 4, 2, 2, 2, 2, 1, 1,
                                                          1, 4, 2, 2, 2, 2, 2, 4, 4, 4, 8, 64};


// The elements GETINFO fills: those of a one-dimension string array (at most
// 26), else the variable becomes a string array 0 to 25. 0 when DIM failed.
uint32_t getinfo_prepare(const ValueCell& ref, ValueCell* top) {
  if (ref.kind() != kCellVarRef || (ref.ref_flags() & kRefString) == 0) {
    raise_error(kErrVariableUsage);
    return 0;
  }
  const uint16_t number = ref.var_number();
  const uint8_t* a = number != 0 ? variable_block(number) : nullptr;
  // The bound is the highest index, so 10 gives 11 elements, 0 to 10; a larger array still counts
  // as 26.
  if (a != nullptr && block_kind(a) == kBlockStrArray && block_u32(a, kArrDims) == 1)
    return std::min<uint32_t>(block_u32(a, kArrBounds + 4) + 1, kGetinfoElements);
  // Runs DIM as if the program had written it: the bound 25 and the variable reference are pushed
  // beyond the operands, and g_eval_top is put back afterwards.
  g_eval_top = top;
  push_integer(static_cast<int32_t>(kGetinfoElements) - 1);
  ValueCell* dim_top = push_cell(make_var_ref_cell(static_cast<uint16_t>(kRefString | (1 << 7)), number));
  {
    StatementCodeKept kept;
    stmt_dim(dim_top);
  }
  g_eval_top = top;
  // Looked up again because DIM replaces what the earlier pointer stood for; a missing or
  // different block means DIM did not succeed.
  a = variable_block(number);
  if (a == nullptr || block_kind(a) != kBlockStrArray) return 0;
  return kGetinfoElements;
}

void getinfo_store(uint16_t number, uint32_t count) {
  // The count in bytes 6-7 leaves out the first two bytes but includes the other 9 header bytes,
  // so a full reply of 137 bytes carries 146. A shorter reply leaves zeros in the remaining
  // fields.
  const uint32_t reply_count = static_cast<uint32_t>(g_io_buffer[6]) << 8 | g_io_buffer[7];
  std::vector<uint8_t> reply(137, 0);
  const uint32_t available = std::min<uint32_t>(reply_count >= 9 ? reply_count - 9 : 0, 137);
  if (g_io_buffer_size >= kWindowHeaderBytes + available)
    std::memcpy(reply.data(), g_io_buffer + kWindowHeaderBytes, available);
  const uint32_t highest = count - 1;
  // Element 0 holds the highest index filled and a flag byte: 0, 25, 128 when all 26 elements are
  // used, 0, 10, 0 for an array ending at 10.
  const uint8_t head[3] = {static_cast<uint8_t>(highest >> 8), static_cast<uint8_t>(highest),
                           static_cast<uint8_t>(count == kGetinfoElements ? 128 : 0)};
  if (!assign_string_element(number, 0, head, 3)) return;
  uint32_t at = 0;
  for (uint32_t i = 1; i < count; ++i) {
    const uint8_t size = kGetinfoFields[i - 1];
    if (!assign_string_element(number, i, reply.data() + at, size)) return;
    at += size;
  }
}

// The string area gives back what the operands took.
void release_operand_strings(const ValueCell* top) {
  // Goes from the deepest operand towards the top. The first string found inside the string area
  // becomes the new end of that area, which drops it and whatever lies above it; strings stored
  // elsewhere are passed over.
  for (const ValueCell* c = g_eval_base - 1; c >= top; --c) {
    if (!c->is_string()) continue;
    uint8_t* p = cell_string(*c);
    if (p >= g_string_floor && p <= g_string_top) {
      g_string_top = p;
      return;
    }
  }
}

}  // namespace

bool window_driver_selected(DeviceRecord* device) {
  // A window terminal (device kind 5) runs as a terminal marked window kind 1.
  return device != nullptr && device->device_class == kClassTerminal && device->window_kind == 1 &&
         terminal_state(device).has_definition;
}

uint8_t window_terminal_colour(DeviceRecord* device) {
  const WindowSystem* ws = active_window_system(device);
  return ws != nullptr ? ws->cur_window->colour : kDefaultColour;
}

int32_t window_send_on_current(const std::vector<uint8_t>& command) {
  if (!window_driver_selected(g_cur_device)) return kErrNoWindowTerminal;
  if (g_io_buffer_size < command.size() + 5 && grow_io_buffer(static_cast<uint32_t>(command.size())) != 0)
    return kErrMemory;
  std::memcpy(g_io_buffer, command.data(), command.size());
  // The link gets the command without its leading two-byte count.
  monlink_send_block(kMonitorWindowBlock, command.data() + 2, command.size() - 2);
  g_io_op = kOpWindowCommand;
  // Cleared before the request so that the failure bit tested below belongs to this command.
  g_io_status = 0;
  issue_channel_request();
  if ((g_io_status & kStatusFailed) == 0) return 0;
  // -1 travels as 65535: an unwind without an error of its own.
  return g_error_number == 0xFFFF ? kErrNotProvided : g_error_number;
}

int32_t window_send_command(const std::vector<uint8_t>& command) {
  ConsoleChannel console;
  if (!console.ok()) return console.error();
  return window_send_on_current(command);
}

ValueCell* stmt_window(ValueCell* top) {
  // The result is the stack base, so all operands are dropped whichever way the statement ends.
  ValueCell* const result = g_eval_base;
  const ValueCell* deepest = g_eval_base - 1;
  std::vector<uint8_t> command;
  try {
    DeviceRecord* terminal = g_task_terminal;
    command = window_encode_command(deepest, top, window_terminal_colour(terminal));
  } catch (const WindowEncodeError& e) {
    raise_error(e.number);
    release_operand_strings(top);
    return result;
  }
  if (command.empty()) {  // ATTR or COLOR with an empty string
    release_operand_strings(top);
    return result;
  }
  // Bit 7 of the selector only announces a qualifier and must be masked off before comparing.
  const bool getinfo = (deepest->int_value() & 0x7F) == kWindowGetinfo;
  uint32_t count = 0;
  ValueCell ref{};
  if (getinfo) {
    ref = deepest[-1];
    // Done before sending, so a target that can't be used means no command goes out.
    count = getinfo_prepare(ref, top);
    if (count == 0) {
      release_operand_strings(top);
      return result;
    }
  }
  const int32_t error = window_send_command(command);
  if (error != 0) {
    raise_error(error);
  } else if (getinfo) {
    getinfo_store(ref.var_number(), count);
  }
  release_operand_strings(top);
  return result;
}

// A non-null result also guarantees a current window, which is why the callers use cur_window
// without a check of their own.
WindowSystem* active_window_system(DeviceRecord* device) {
  if (!window_driver_selected(device)) return nullptr;
  WindowSystem* ws = window_system_of(device);
  return ws != nullptr && ws->windows_enabled && ws->cur_window != nullptr ? ws : nullptr;
}

int32_t window_show_insert_mode(bool on) {
  std::vector<uint8_t> command(kWindowHeaderBytes);
  // The command has no arguments; the state travels in the selector byte.
  window_finish_header(command, kWindowGroupInsertMarker, on ? 1 : 0);
  return window_send_on_current(command);
}

namespace {

// A cell attribute as the request byte ATTR takes: RV 2, BL 4, BG 8.
int attribute_request(uint8_t a) { return ((a & 0x02) ? 2 : 0) | ((a & 0x08) ? 4 : 0) | ((a & 0x01) ? 0 : 8); }

struct SavedAttributes {
  bool saved = false;
  int attribute = 0;
  int colour = 0;
};
// One record for all devices and windows: it holds the values from before the first change until
// they are put back.
SavedAttributes s_field_saved;

int32_t send_one(uint8_t sub, int value) {
  std::vector<uint8_t> command(kWindowHeaderBytes);
  command.push_back(static_cast<uint8_t>(value));
  window_finish_header(command, kWindowGroupCommand, sub);
  return window_send_on_current(command);
}

}  // namespace

// Saves the window's values on the first change only, so setting attribute 2, then 4, then passing
// -1 twice goes back to what stood before the 2. A single -1 leaves that one value unchanged.
// Values equal to the current ones send nothing.
int32_t window_send_attributes(int attribute, int colour) {
  WindowSystem* ws = active_window_system(g_cur_device);
  if (ws == nullptr) return 0;
  const WindowRecord* w = ws->cur_window;
  const int now_attribute = attribute_request(w->attribute), now_colour = w->colour;
  if (attribute < 0 && colour < 0) {
    if (!s_field_saved.saved) return 0;
    attribute = s_field_saved.attribute;
    colour = s_field_saved.colour;
    s_field_saved.saved = false;
  } else if (!s_field_saved.saved) {
    s_field_saved = {true, now_attribute, now_colour};
  }
  if (attribute >= 0 && attribute != now_attribute)
    if (const int32_t e = send_one(kWindowAttr, attribute)) return e;
  // Colour is sent only when the window system has colour, and not at all if the attribute command
  // failed.
  if (colour >= 0 && colour != now_colour && ws->colour)
    if (const int32_t e = send_one(kWindowColor, colour)) return e;
  return 0;
}

// Returns false without touching the outputs when no window system is active.
bool window_editor_geometry(DeviceRecord* device, int* columns, int* rows, int* cursor_row) {
  const WindowSystem* ws = active_window_system(device);
  if (ws == nullptr) return false;
  const WindowRecord* w = ws->cur_window;
  *columns = w->region_columns;
  *rows = w->region_rows;
  *cursor_row = w->cursor_row;
  return true;
}
