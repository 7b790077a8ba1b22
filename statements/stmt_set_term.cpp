// SET TERM loads a terminal model from the terminal configuration file into
// the task's terminal; SET CTC sends a value to a database gateway.
#include <cstring>
#include <string>
#include <vector>

#include "engine/console_output.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "channels/channel_layer.h"
#include "engine/value_stack.h"
#include "extdata/gateway_client.h"
#include "startup/device_table.h"
#include "startup/terminal_config.h"
#include "statements/stmt_settings.h"
#include "terminals/host_console.h"
#include "terminals/terminal_model.h"

namespace {

// Sends a terminal model to the terminal and a number to a gateway device. For the model, a record
// is looked up by name in the configuration file, its model bytes are cut out and written to the
// console as hexadecimal text; failures come back as error numbers that the statement raises. For
// the gateway, the device table is searched for a matching socket server, which becomes the
// current device just for the call.
constexpr uint32_t kModelKeyLength = 8;
constexpr uint8_t kEscape = 0x1B;
constexpr int32_t kHighestCtcDisk = 9;

int32_t load_model(const ValueCell& name) {
  const std::string path = find_terminal_config(g_tconfig_name);
  if (path.empty()) return kErrNotFound;
  int open_error = 0;
  TerminalConfigFile* file = open_terminal_config(path, &open_error);
  if (file == nullptr) return open_error == 2 ? kErrAccess : kErrNotFound;
  // Closes the file on each return below, error or not.
  struct Closer {
    TerminalConfigFile* f;
    ~Closer() { close_terminal_config(f); }
  } closer{file};
  if (!name.is_string() || name.str_length() < 1 || name.str_length() > kModelKeyLength) return kErrStringSize;
  // Keys have a fixed width of 8, so a shorter name is filled with blanks: "AB" is looked up as
  // "AB" and six blanks.
  uint8_t key[kModelKeyLength];
  std::memset(key, ' ', sizeof key);
  std::memcpy(key, cell_string(name), name.str_length());
  std::vector<uint8_t> record;
  if (!read_terminal_config_record(file, key, record)) return kErrMissingKey;
  uint32_t length = 0;
  const int32_t at = parse_model_record(record.data(), record.size(), &length);
  if (at < 0) return kErrAccess;
  const std::vector<uint8_t> model(record.begin() + at, record.begin() + at + length);

  DeviceRecord* terminal = g_task_terminal != nullptr ? g_task_terminal : host_console_device();
  if (terminal == nullptr || !terminal_state(terminal).has_definition) return kErrUsage;
  // The terminal takes a new model as its hexadecimal text between the
  // mnemonics "SL" and "EL", in one output.
  static const char kHex[] = "0123456789ABCDEF";
  std::vector<uint8_t> out = {kEscape, 'S', 'L'};
  // Each byte becomes two digits, high half first: 0x1B goes out as "1B", and a model of 20 bytes
  // makes 46 with the two mnemonics.
  for (uint8_t b : model) {
    out.push_back(static_cast<uint8_t>(kHex[b >> 4]));
    out.push_back(static_cast<uint8_t>(kHex[b & 0x0F]));
  }
  out.insert(out.end(), {kEscape, 'E', 'L'});
  console_write_bytes(out.data(), out.size());
  return 0;
}

}  // namespace

ValueCell* stmt_set_term(ValueCell* top) {
  const int32_t error = load_model(*top);
  if (error != 0) raise_error(error);
  // A name held in the string work area is given up by moving the area's top back to its start;
  // this must follow load_model, which still reads the name.
  if (top->is_string()) {
    uint8_t* p = cell_string(*top);
    if (p >= g_string_floor && p <= g_string_top) g_string_top = p;
  }
  return top + 1;
}

ValueCell* stmt_set_ctc(ValueCell* top) {
  // top: the value; the device below it.
  const ValueCell& value = top[0];
  const ValueCell& device = top[1];
  ValueCell* result = g_eval_base;
  if (value.kind() != kCellInteger) {
    raise_error(kErrRange);
    return result;
  }
  char name[2];
  if (device.kind() == kCellInteger && device.int_value() >= 0 && device.int_value() <= kHighestCtcDisk) {
    name[0] = 'D';
    name[1] = static_cast<char>('0' + device.int_value());
  } else if (device.is_string() && device.str_length() == 2) {
    std::memcpy(name, cell_string(device), 2);
  } else {
    raise_error(kErrUsage);
    return result;
  }
  for (uint32_t i = 0; i < g_device_table_size; ++i) {
    const DeviceRecord& d = g_device_table[i];
    // The zero third byte keeps a longer device name with the same first two characters from
    // matching.
    if (d.in_use && d.device_class == kClassSocketServer && std::memcmp(d.name, name, 2) == 0 && d.name[2] == 0) {
      DeviceRecord* const current = g_cur_device;
      g_cur_device = &g_device_table[i];
      // Only the low 16 bits are sent: 65537 goes out as 1.
      const bool set = gateway_set_ctc(static_cast<uint16_t>(value.int_value())) != 0;
      g_cur_device = current;
      if (!set) raise_error(kErrForeignServer);
      return result;
    }
  }
  raise_error(kErrUsage);
  return result;
}
