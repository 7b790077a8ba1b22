// Terminal models: the model data of the terminal configuration file, the
// terminal/model map, and the run-time definition built from a model (its
// mnemonic entries sorted by code, the cursor-addressing template, the
// screen geometry). Each terminal device keeps its model, its screen image,
// its definition and its input area in a TerminalState beside its device
// record.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct DeviceRecord;

// Model data offsets.
constexpr size_t kModelFlags = 0;
constexpr size_t kModelCursorTemplate = 2;
constexpr size_t kModelIgnoredChars = 4;
constexpr size_t kModelKeyTable = 6;
constexpr size_t kModelMnemonicTable = 8;
constexpr size_t kModelRows = 18;
constexpr size_t kModelColumns = 19;
constexpr size_t kModelInterruptChar = 20;
constexpr size_t kModelEraseChar = 21;
constexpr size_t kModelPadChar = 22;
constexpr size_t kModelAttributeChar = 23;
constexpr size_t kModelFirstFkeyOffset = 24;
constexpr size_t kModelFirstFkeyIndex = 26;
constexpr size_t kModelMinimumBlock = 256;

constexpr uint16_t kModelScreenImage = 0x8000;
constexpr uint16_t kModelAttributeCharFlag = 0x4000;
constexpr uint16_t kModelDecimalCursor = 0x2000;
constexpr uint16_t kModelIgnoreUndefined = 0x1000;  // "BM" mode
constexpr uint16_t kModelPassThrough = 0x0800;      // "BO" mode

// The five header words after the model is applied are in machine order.
uint16_t model_word(const uint8_t* model, size_t offset);
void set_model_word(uint8_t* model, size_t offset, uint16_t value);

// Terminal transports of a device.
constexpr uint32_t kTransportCharacter = 0;  // serial port when one is configured
constexpr uint32_t kTransportWindow = 1;     // the terminal window of this process
constexpr uint32_t kTransportWindow32 = 2;
constexpr uint32_t kTransportConnector = 3;  // the remote console's socket

using MnemonicCode = uint16_t;
constexpr MnemonicCode mnemonic_code(char a, char b) {
  return static_cast<MnemonicCode>((static_cast<uint8_t>(a) << 8) | static_cast<uint8_t>(b));
}

struct MnemonicEntry {
  uint32_t action = 0;
  const uint8_t* sequence = nullptr;  // into the definition's pool
  uint32_t length = 0;
  uint16_t code = 0;
  uint8_t pad = 0;
  uint8_t second = 0;
  uint8_t colour_kind = 0;
  uint8_t colour_value = 0;
};

struct TerminalDefinition;
// A cursor-addressing routine: appends the address of (row, column) to out.
using CursorRoutine = void (*)(const TerminalDefinition& def, int row, int column, std::string& out);

struct TerminalDefinition {
  CursorRoutine cursor_to_terminal = nullptr;
  CursorRoutine cursor_to_buffer = nullptr;
  CursorRoutine cursor_row_table = nullptr;
  CursorRoutine cursor_plain = nullptr;
  uint32_t mnemonic_count = 0;
  uint16_t* codes = nullptr;  // ascending, in the block
  uint8_t* pool = nullptr;
  uint32_t pool_length = 0;
  uint8_t decimal_cursor = 0;
  uint8_t attribute_char_flag = 0;
  uint8_t attribute_char = 0;
  const uint8_t* cursor_template = nullptr;  // into the model
  uint32_t cursor_template_length = 0;
  uint8_t row_position = 0;
  uint8_t column_position = 0;
  uint16_t columns = 80;
  uint32_t cells = 0;
  uint16_t rows = 24;
  uint8_t border[7] = {'*', '*', '*', '*', '-', '|', 0};
  MnemonicEntry* entries = nullptr;  // in the block, same order as codes
};

// The 17-byte mode block of a terminal device.
struct TerminalModes {
  uint8_t bytes[17] = {};
};

constexpr uint32_t kTerminalInputBytes = 5120;

struct TerminalState {
  // Model data, at least 256 bytes; header words in machine order once
  // applied. Empty: the built-in default model.
  std::vector<uint8_t> model;
  // The configuration's name of the model (8 characters, blank-padded);
  // empty for the built-in one.
  std::string model_name;
  // A window terminal that its configuration file gave no model: the
  // built-in one it keeps is no definition of its windows.
  bool window_model_missing = false;
  bool default_model = true;
  bool machine_order = false;  // the header words are converted already
  bool applied = false;
  uint32_t transport = kTransportCharacter;
  uint16_t rows = 24, columns = 80;
  uint32_t cells = 1920;
  uint32_t key_count = 0;
  uint32_t key_buffer_size = 1;
  std::vector<uint8_t> screen_image;  // rows x columns of '0' / '1', or empty
  // False while every cell of the image is '0': scrolling and marking with
  // '0' then change nothing. Set by whatever marks a cell '1'.
  bool image_marked = false;
  std::vector<uint8_t> output = std::vector<uint8_t>(5120);  // when the device has no buffer of its own
  // The definition and its block (tracked memory).
  void* definition_block = nullptr;
  TerminalDefinition definition;
  std::vector<MnemonicEntry> entries_storage;
  bool has_definition = false;
  // A console on transport 0 that keeps its model's definition: a plain
  // console (kind 7) at a terminal or under the screen dump, or the console
  // of a task without a terminal (its output plain text). The definition
  // answers SET TERM and MNE(.
  bool keeps_definition = false;
  // Input area.
  std::vector<uint8_t> input = std::vector<uint8_t>(kTerminalInputBytes);
  size_t input_end = 0, input_read = 0;
  // What was typed into the field an escape interrupted, and whether the
  // next field read starts with it (N to the quit question: the input
  // goes on where it was).
  std::vector<uint8_t> interrupted_field;
  bool resume_field = false;
  // The model's mnemonic entries looked up lately by code: a record's line
  // end would search the table on every PRINT. Emptied whenever the model
  // changes (forget_known_mnemonics).
  struct KnownMnemonic {
    uint32_t key = 0;  // the code + kKnownMnemonicSet; 0 an empty slot
    uint32_t offset = 0;  // of the entry in the model; kNoMnemonic: none
  };
  static constexpr uint32_t kKnownMnemonicSet = 0x10000;
  static constexpr uint32_t kNoMnemonic = UINT32_MAX;
  KnownMnemonic known_mnemonics[16];
  // Driver state.
  uint32_t cursor = 0;  // row x columns + column
  bool background = false;
  bool opened = false;
  bool transport_open = false;
  std::unique_ptr<TerminalModes> modes;
  // Serial port.
  std::string serial_path;  // empty: /dev/ttyS{port - 1}
  int serial_fd = -1;
  int serial_errno = 0;  // the host's error of the last failed serial step
  uint8_t eight_bit = 1;
  int32_t socket = -1;  // connector socket of this device; -1: g_connector_socket
};

// The state of a terminal device, made on first use. A write asks for its
// device's state a dozen times: the one asked for last is kept at hand
// (states never move; reset_terminal_states forgets them all).
extern DeviceRecord* g_recent_terminal_device;
extern TerminalState* g_recent_terminal_state;
TerminalState& find_terminal_state(DeviceRecord* device);
inline TerminalState& terminal_state(DeviceRecord* device) {
  if (device == g_recent_terminal_device && g_recent_terminal_state != nullptr) return *g_recent_terminal_state;
  return find_terminal_state(device);
}
// Forgets every device's state (tests, the end of the task).
void reset_terminal_states();

// The model bytes in use for the device: its own, or the built-in default
// (copied to the device on first use).
uint8_t* take_default_model(TerminalState& state);
inline uint8_t* device_model(TerminalState& state) {
  if (!state.default_model && !state.model.empty()) return state.model.data();
  return take_default_model(state);
}
// The model's entry for the mnemonic code (its length byte first) or null,
// remembered for the next look-up of the same code.
const uint8_t* known_model_mnemonic(TerminalState& state, MnemonicCode code);
// The model's bytes were replaced or converted: nothing looked up holds.
void forget_known_mnemonics(TerminalState& state);
// The built-in default model, header words in machine order.
const std::vector<uint8_t>& builtin_default_model();

// The model data inside a model record read into the record buffer at
// `record` (16-bit little-endian count, then the data). Returns the offset
// of the model data from `record` and sets *length, or -1 (too short, bad
// offset or length) or -2 (no level-8 marker).
int32_t parse_model_record(const uint8_t* record, size_t available, uint32_t* length);

// Applies the device's model: geometry, key table, screen image, and for
// transports 1 and 3 the definition. 1, or 0 when memory runs short.
int apply_terminal_model(DeviceRecord* device);
int build_terminal_definition(DeviceRecord* device, const uint8_t* model);
void load_slave_printer_sequences(DeviceRecord* device);

struct SlavePrinterSequences {
  const uint8_t* start = nullptr;  // "SP"
  uint32_t start_length = 0;
  const uint8_t* stop = nullptr;  // "EP"
  uint32_t stop_length = 0;
};
extern SlavePrinterSequences g_slave_printer_sequences;

// Index of the code in the definition's sorted code array, or -1.
int find_terminal_mnemonic(const TerminalDefinition& def, MnemonicCode code);
// The raw entry of the model's mnemonic table with the code, or null; the
// entry begins with its length byte.
const uint8_t* find_model_mnemonic(const uint8_t* model, size_t model_size, MnemonicCode code);
// Gives the device a model read from the configuration (header words still
// big-endian), or the built-in default when `data` is null.
void set_device_model(DeviceRecord* device, const uint8_t* data, size_t length);

// The built-in mnemonic table: the action number of a code, 0 when absent.
uint32_t builtin_mnemonic_action(MnemonicCode code);
constexpr size_t kBuiltinMnemonicCount = 114;

// Readable model text (the form the configuration builder reads, below) to
// model data with big-endian header words. False with a message on a fault.
//   ROWS n / COLUMNS n / FLAGS hex / INTERRUPT hex / ERASE hex / PAD hex /
//   ATTRIBUTE hex / IGNORE hex... / CURSOR rowpos colpos hex...
//   KEY code hex...   MNEMONIC XY [extra hex...] : hex...
bool assemble_model_text(const std::string& text, std::vector<uint8_t>& model, std::string& error);
// The readable text of the built-in default model.
extern const char kBuiltinModelText[];
// That text assembled (big-endian header words), as the compiler made it.
std::vector<uint8_t> builtin_model_bytes();
