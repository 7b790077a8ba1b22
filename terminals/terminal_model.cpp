// Terminal models applied to devices, and the definitions built from them.
#include "terminals/terminal_model.h"

#include <cstring>
#include <memory>
#include <unordered_map>

#include "engine/big_endian.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/tracked_memory.h"
#include "startup/device_table.h"

SlavePrinterSequences g_slave_printer_sequences;
DeviceRecord* g_recent_terminal_device = nullptr;
TerminalState* g_recent_terminal_state = nullptr;

namespace {


// Each state sits behind its own pointer, so it keeps its address when the map grows. The cached
// g_recent_terminal_state and the references callers hold depend on that.
std::unordered_map<DeviceRecord*, std::unique_ptr<TerminalState>>& states() {
  static std::unordered_map<DeviceRecord*, std::unique_ptr<TerminalState>> s;
  return s;
}

// Bounds-checked view of a table at a model offset: {BE16 length, entries}.
bool model_table(const uint8_t* model, size_t model_size, size_t word, const uint8_t** entries, size_t* length) {
  // The header word is read in machine order, so it must have been converted before. Offset 0
  // means the model has no such table.
  const size_t at = model_word(model, word);
  if (at == 0 || at + 2 > model_size) return false;
  size_t n = load_be16(model + at);
  // A table that claims more than the model holds is cut, not refused: at offset 200 of a 256-byte
  // model, a length of 100 becomes 54.
  if (at + 2 + n > model_size) n = model_size - at - 2;
  *entries = model + at + 2;
  *length = n;
  return true;
}

// Only the device's own model has a known size. A pointer to other data is taken to cover the
// 256-byte minimum, which the caller must guarantee.
size_t model_size_of(DeviceRecord* device, const uint8_t* model) {
  TerminalState& s = terminal_state(device);
  if (!s.model.empty() && model == s.model.data()) return s.model.size();
  return kModelMinimumBlock;
}

// The template byte at each position is a bias added to the coordinate: 0x20 with row 5 sends
// 0x25. The sum is cut to one byte.
void binary_cursor(const TerminalDefinition& def, int row, int column, std::string& out) {
  for (uint32_t i = 0; i < def.cursor_template_length; ++i) {
    uint8_t b = def.cursor_template[i];
    if (i == def.row_position) b = static_cast<uint8_t>(b + row);
    if (i == def.column_position) b = static_cast<uint8_t>(b + column);
    out.push_back(static_cast<char>(b));
  }
}

// Here the biased coordinate is written as decimal digits, so the address varies in length: a
// template byte of 1 with row 9 gives the two characters "10".
void decimal_cursor(const TerminalDefinition& def, int row, int column, std::string& out) {
  for (uint32_t i = 0; i < def.cursor_template_length; ++i) {
    const uint8_t b = def.cursor_template[i];
    if (i == def.row_position || i == def.column_position) {
      out += std::to_string(b + (i == def.row_position ? row : column));
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
}

}  // namespace

uint16_t model_word(const uint8_t* model, size_t offset) {
  uint16_t v;
  std::memcpy(&v, model + offset, 2);
  return v;
}

void set_model_word(uint8_t* model, size_t offset, uint16_t value) { std::memcpy(model + offset, &value, 2); }

// The slow path behind terminal_state. An unseen device, null included, gets a fresh state, and
// every call moves the cached pair to the device asked for.
TerminalState& find_terminal_state(DeviceRecord* device) {
  auto& map = states();
  auto it = map.find(device);
  if (it == map.end()) {
    auto state = std::make_unique<TerminalState>();
    if (device != nullptr) state->transport = device->window_kind;
    it = map.emplace(device, std::move(state)).first;
  }
  g_recent_terminal_device = device;
  g_recent_terminal_state = it->second.get();
  return *g_recent_terminal_state;
}

// The cached pair goes first, or terminal_state would hand out a destroyed state. The printer
// sequences are reset as well because they point into a model that a state owned.
void reset_terminal_states() {
  g_recent_terminal_device = nullptr;
  g_recent_terminal_state = nullptr;
  for (auto& entry : states()) {
    // The block is a raw pointer from mem_alloc, which destroying the state would not release.
    if (entry.second->definition_block != nullptr) mem_free(entry.second->definition_block);
  }
  states().clear();
  g_slave_printer_sequences = SlavePrinterSequences{};
}

const std::vector<uint8_t>& builtin_default_model() {
  static const std::vector<uint8_t> model = [] {
    std::vector<uint8_t> m = builtin_model_bytes();
    // Offsets 0 to 8 arrive big-endian, while model_word expects machine order. Converting once
    // here lets each device's copy be marked as converted already.
    for (size_t w = 0; w < 10; w += 2) set_model_word(m.data(), w, load_be16(m.data() + w));
    set_model_word(m.data(), kModelFirstFkeyOffset, load_be16(m.data() + kModelFirstFkeyOffset));
    return m;
  }();
  return model;
}

uint8_t* take_default_model(TerminalState& state) {
  // The default is shared; the run-time flags of one device must not leak
  // into another, so each device works on its own copy.
  state.model = builtin_default_model();
  // From now on device_model returns this copy. With the flag still set, each call would copy the
  // built-in model again and lose the flags changed at run time.
  state.default_model = false;
  state.machine_order = true;
  forget_known_mnemonics(state);
  return state.model.data();
}

void forget_known_mnemonics(TerminalState& state) {
  for (TerminalState::KnownMnemonic& k : state.known_mnemonics) k = {};
}

// A 16-slot cache indexed by the low four bits of the two code bytes XORed: "SP" (0x53, 0x50) uses
// slot 3, and a code falling on the same slot replaces it. Misses are remembered too. The model is
// fetched first because that may install the default and empty the slots.
const uint8_t* known_model_mnemonic(TerminalState& state, MnemonicCode code) {
  const uint8_t* model = device_model(state);
  TerminalState::KnownMnemonic& k = state.known_mnemonics[(code ^ (code >> 8)) & 15];
  // The added 0x10000 keeps even code 0 from matching an empty slot, whose key is 0.
  const uint32_t key = code + TerminalState::kKnownMnemonicSet;
  if (k.key != key) {
    const uint8_t* e = find_model_mnemonic(model, state.model.size(), code);
    k.key = key;
    k.offset = e != nullptr ? static_cast<uint32_t>(e - model) : TerminalState::kNoMnemonic;
  }
  return k.offset == TerminalState::kNoMnemonic ? nullptr : model + k.offset;
}

// Null data only marks the default; the copy is made when device_model is next called. Otherwise
// the bytes are copied, so data must not point into this device's own model. An existing
// definition still refers to the former model until it is rebuilt.
void set_device_model(DeviceRecord* device, const uint8_t* data, size_t length) {
  TerminalState& s = terminal_state(device);
  forget_known_mnemonics(s);
  if (data == nullptr) {
    s.model.clear();
    s.model_name.clear();
    s.default_model = true;
    s.machine_order = true;
    return;
  }
  s.model.assign(data, data + length);
  // Zero padding keeps the fixed header offsets readable and makes absent table offsets read as 0,
  // meaning no table.
  if (s.model.size() < kModelMinimumBlock) s.model.resize(kModelMinimumBlock, 0);
  s.default_model = false;
  s.machine_order = false;
}

int32_t parse_model_record(const uint8_t* record, size_t available, uint32_t* length) {
  if (available < 2) return -1;
  const size_t count = load_le16(record);
  // The count excludes its own two bytes, so 30 is the least that makes the offset field at bytes
  // 30 and 31 readable.
  if (count < 30 || count + 2 > available) return -1;
  const int16_t d = static_cast<int16_t>(load_be16(record + 30));
  if (d < 0 || static_cast<size_t>(d) >= count - 28) return -1;
  // The offset is relative to byte 30, where it is stored itself. With an offset of 0 and a count
  // of 40, the head is at 30, the data starts at 36 and may be at most 6 bytes long.
  const size_t head = 30 + static_cast<size_t>(d);
  const size_t end = count + 2;
  if (head + 6 > end) return -1;
  if (record[head] != 0 && record[head + 1] != 0) return -2;
  if (record[head + 2] != 0x01 || record[head + 3] != 0x07) return -2;
  const uint32_t m = load_be16(record + head + 4);
  if (m < 2 || m > end - (head + 6)) return -1;
  *length = m;
  return static_cast<int32_t>(head + 6);
}

int apply_terminal_model(DeviceRecord* device) {
  TerminalState& s = terminal_state(device);
  uint8_t* model = device_model(s);
  const size_t size = s.model.size();
  // Applying a model again must not swap the words a second time, which would turn them back to
  // big-endian.
  if (!s.machine_order) {
    for (size_t w = 0; w < 10; w += 2) set_model_word(model, w, load_be16(model + w));
    s.machine_order = true;
  }
  forget_known_mnemonics(s);
  s.applied = true;
  s.columns = model[kModelColumns] != 0 ? model[kModelColumns] : 80;
  s.rows = model[kModelRows] != 0 ? model[kModelRows] : 24;
  s.cells = static_cast<uint32_t>(s.rows) * s.columns;
  s.screen_image.clear();
  s.image_marked = false;
  // A smaller screen may leave the old cursor outside the new cell range; it then goes to the top
  // left.
  if (s.cursor >= s.cells) s.cursor = 0;

  // Key table: count, longest entry, the first function key.
  s.key_count = 0;
  size_t longest = 0;
  int16_t first_offset = -1;
  int16_t first_index = -1;
  const uint8_t* keys = nullptr;
  size_t keys_length = 0;
  if (model_table(model, size, kModelKeyTable, &keys, &keys_length)) {
    // An entry's length byte counts itself and the two code bytes. Anything below 3 ends the walk,
    // which also keeps a zero length from looping forever.
    for (size_t at = 0; at + 3 <= keys_length && keys[at] >= 3 && at + keys[at] <= keys_length; at += keys[at]) {
      if (keys[at] > longest) longest = keys[at];
      const int16_t code = static_cast<int16_t>(load_be16(keys + at + 1));
      if (first_offset < 0 && code >= 0) {
        first_offset = static_cast<int16_t>(at);
        first_index = static_cast<int16_t>(s.key_count);
      }
      ++s.key_count;
    }
  }
  s.key_buffer_size = static_cast<uint32_t>(longest + 1);
  // Without a key of code 0 or above, the offset is stored as 0xFFFF and the index as the key
  // count, so all keys lie before it: three negative codes give index 3.
  set_model_word(model, kModelFirstFkeyOffset, static_cast<uint16_t>(first_offset));
  set_model_word(model, kModelFirstFkeyIndex,
                 static_cast<uint16_t>(first_offset < 0 ? static_cast<int16_t>(s.key_count) : first_index));

  if (model_word(model, kModelFlags) & kModelScreenImage) {
    try {
      s.screen_image.assign(s.cells, '0');
    } catch (const std::bad_alloc&) {
      // Without memory for the image the flag is taken back, so the model no longer asks for one.
      // The 0 is returned before a definition is built.
      set_model_word(model, kModelFlags, model_word(model, kModelFlags) & ~kModelScreenImage);
      return 0;
    }
  }
  if (s.transport == kTransportWindow || s.transport == kTransportConnector || s.keeps_definition)
    return build_terminal_definition(device, model);
  return 1;
}

// Expects converted header words and the geometry that apply_terminal_model has set. A first pass
// collects the entries and adds up the sequence lengths; after the block is allocated, a second
// pass fills it.
int build_terminal_definition(DeviceRecord* device, const uint8_t* model) {
  TerminalState& s = terminal_state(device);
  const size_t size = model_size_of(device, model);
  struct Item {
    uint16_t code;
    const uint8_t* entry;
  };
  std::vector<Item> items;
  size_t total = 0;
  const uint8_t* table = nullptr;
  size_t table_length = 0;
  if (model_table(model, size, kModelMnemonicTable, &table, &table_length)) {
    for (size_t at = 0; at + 3 <= table_length && table[at] >= 3 && at + table[at] <= table_length;
         at += table[at]) {
      const uint8_t* e = table + at;
      items.push_back({load_be16(e + 1), e});
      if (e[0] > 3) {
        // Byte 3 counts itself and the extra bytes after it; the sequence takes the rest. An entry
        // of length 8 with a 2 there has one extra byte and a 3-byte sequence.
        const size_t k = e[3];
        if (3 + k <= e[0]) total += e[0] - 3 - k;
      }
    }
  }
  // From 6 to 200 entries are accepted. This check comes before the old block is freed, so a
  // refused model leaves the previous definition in place.
  if (items.size() > 200 || items.size() <= 5) {
    raise_error(kErrMemory);
    return 0;
  }
  if (s.definition_block != nullptr) mem_free(s.definition_block);
  s.definition_block = nullptr;
  s.has_definition = false;
  const size_t count = items.size();
  // With 10 entries the codes start at byte 776 and the pool at 796. These offsets must agree with
  // the pointers set further down.
  const size_t bytes = 20 * count + 576 + 2 * count + total;
  uint8_t* block = static_cast<uint8_t*>(mem_alloc(bytes));
  if (block == nullptr) return 0;
  s.definition_block = block;

  // find_terminal_mnemonic searches by halves and needs ascending codes. Only the item list is
  // reordered; the model's table stays as it is.
  bool sorted = true;
  for (size_t i = 1; i < count; ++i) sorted &= items[i - 1].code <= items[i].code;
  if (!sorted) {
    for (size_t i = 0; i + 1 < count; ++i) {
      size_t least = i;
      for (size_t j = i + 1; j < count; ++j)
        if (items[j].code < items[least].code) least = j;
      std::swap(items[i], items[least]);
    }
  }

  TerminalDefinition& def = s.definition;
  def = TerminalDefinition{};
  def.columns = s.columns;
  def.rows = s.rows;
  def.cells = s.cells;
  def.cursor_to_terminal = def.cursor_to_buffer = def.cursor_row_table = def.cursor_plain = binary_cursor;
  const uint16_t flags = model_word(model, kModelFlags);
  if (flags & kModelAttributeCharFlag) {
    def.attribute_char_flag = 1;
    def.attribute_char = model[kModelAttributeChar];
  }
  if (flags & kModelDecimalCursor) {
    def.decimal_cursor = 1;
    def.cursor_to_terminal = def.cursor_to_buffer = def.cursor_row_table = def.cursor_plain = decimal_cursor;
  }
  const size_t tpl = model_word(model, kModelCursorTemplate);
  // The length byte covers the two position bytes but not itself, so a 6 leaves four template
  // bytes. The template is not copied: the definition is usable only while the model's bytes stay
  // put.
  if (tpl != 0 && tpl + 3 <= size && model[tpl] >= 2 && tpl + 1 + model[tpl] <= size) {
    def.cursor_template = model + tpl + 3;
    def.cursor_template_length = model[tpl] - 2u;
    def.row_position = model[tpl + 1];
    def.column_position = model[tpl + 2];
  }
  // The entries live in the block's first part, then the codes, then the pool.
  static_assert(sizeof(MnemonicEntry) <= 40);
  // The entries are held in this vector, while the block supplies codes and pool; both must last
  // as long as the definition.
  s.entries_storage.assign(count, MnemonicEntry{});
  def.entries = s.entries_storage.data();
  def.codes = reinterpret_cast<uint16_t*>(block + 576 + 20 * count);
  def.pool = block + 576 + 22 * count;
  def.mnemonic_count = static_cast<uint32_t>(count);
  uint32_t used = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = items[i].entry;
    std::memcpy(def.codes + i, &items[i].code, 2);
    MnemonicEntry& m = def.entries[i];
    m.code = items[i].code;
    m.action = builtin_mnemonic_action(m.code);
    if (e[0] > 3) {
      const size_t k = e[3];
      // Extra bytes add up by their low five bits: 0x9F and 0x85 together give a pad of 36. Bytes
      // from 0xA0 to 0xBF add to second in the same way.
      for (size_t x = 1; x < k && 4 + x - 1 < e[0]; ++x) {
        const uint8_t extra = e[3 + x];
        if (extra >= 0x80 && extra <= 0x9F) m.pad = static_cast<uint8_t>(m.pad + (extra & 0x1F));
        if (extra >= 0xA0 && extra <= 0xBF) m.second = static_cast<uint8_t>(m.second + (extra & 0x1F));
      }
      // The same test as in the first pass, so the copies fill exactly the space that was added up
      // for the pool.
      if (3 + k <= e[0]) {
        const size_t n = e[0] - 3 - k;
        std::memcpy(def.pool + used, e + 3 + k, n);
        m.sequence = def.pool + used;
        m.length = static_cast<uint32_t>(n);
        used += static_cast<uint32_t>(n);
      }
    }
  }
  def.pool_length = used;
  s.has_definition = true;
  return 1;
}

// Does nothing unless the device has the name of the task's terminal. The stored pointers lead
// into the model itself, so this has to run again after the model is replaced.
void load_slave_printer_sequences(DeviceRecord* device) {
  if (device == nullptr || g_task_terminal == nullptr) return;
  if (std::memcmp(device->name, g_task_terminal->name, sizeof device->name) != 0) return;
  TerminalState& s = terminal_state(device);
  const uint8_t* model = device_model(s);
  const size_t size = s.model.size();
  g_slave_printer_sequences = SlavePrinterSequences{};
  if (const uint8_t* e = find_model_mnemonic(model, size, mnemonic_code('S', 'P'))) {
    g_slave_printer_sequences.start = e + 4;
    // Cannot go below zero, because find_model_mnemonic returns only entries of at least 4 bytes.
    g_slave_printer_sequences.start_length = e[0] - 4u;
  }
  if (const uint8_t* e = find_model_mnemonic(model, size, mnemonic_code('E', 'P'))) {
    g_slave_printer_sequences.stop = e + 4;
    g_slave_printer_sequences.stop_length = e[0] - 4u;
  }
}

// With duplicate codes, whichever one the halving meets first is returned. An empty definition
// starts with hi at -1 and gives -1.
int find_terminal_mnemonic(const TerminalDefinition& def, MnemonicCode code) {
  int lo = 0, hi = static_cast<int>(def.mnemonic_count) - 1;
  while (lo <= hi) {
    const int mid = (lo + hi) / 2;
    uint16_t c;
    std::memcpy(&c, def.codes + mid, 2);
    if (c == code) return mid;
    if (c < code) lo = mid + 1; else hi = mid - 1;
  }
  return -1;
}

const uint8_t* find_model_mnemonic(const uint8_t* model, size_t model_size, MnemonicCode code) {
  const uint8_t* table = nullptr;
  size_t n = 0;
  if (!model_table(model, model_size, kModelMnemonicTable, &table, &n)) return nullptr;
  // The first match in table order wins. Entries of 3 bytes are passed over here, although a
  // definition does include them.
  for (size_t i = 0; i + 3 <= n && table[i] >= 3 && i + table[i] <= n; i += table[i])
    if (table[i] >= 4 && load_be16(table + i + 1) == code) return table + i;
  return nullptr;
}
