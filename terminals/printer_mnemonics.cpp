// Printer mnemonic sets. A set is loaded from records
//   u8 L   record length, counting these two bytes
//   u8 a   name length
//   a      name bytes
//   L-a-2  sequence bytes
// as the data dictionary's printer tables and the "LT" ... "LE" stream hold
// them. A record of length 0, shorter than its own head and name, or running
// past the loaded bytes ends the load there.
#include <cstring>
#include <map>
#include <memory>

#include "terminals/printer_driver.h"

namespace {

std::vector<uint8_t> make_default_records() {
  struct Entry {
    const char* name;
    const char* sequence;
  };
  static const Entry kDefault[] = {
      {"LF", "\x0D\x0A"}, {"CR", "\x0D"}, {"FF", "\x0C"}, {"ES", "\x1B"}, {"RB", "\x07"}, {"CS", ""},
      {"CF", ""},         {"SB", ""},     {"SF", ""},     {"EP", ""},     {"PM", ""},
  };
  std::vector<uint8_t> r;
  for (const Entry& e : kDefault) {
    const size_t n = std::strlen(e.name), s = std::strlen(e.sequence);
    r.push_back(static_cast<uint8_t>(2 + n + s));
    r.push_back(static_cast<uint8_t>(n));
    r.insert(r.end(), e.name, e.name + n);
    r.insert(r.end(), e.sequence, e.sequence + s);
  }
  return r;
}

std::map<DeviceRecord*, std::unique_ptr<PrinterState>>& states() {
  static std::map<DeviceRecord*, std::unique_ptr<PrinterState>> map;
  return map;
}

void fill_set(PrinterState& s, const uint8_t* records, size_t length) {
  s.set.clear();
  size_t at = 0;
  while (at + 2 <= length) {
    const size_t l = records[at], a = records[at + 1];
    if (l == 0 || l < a + 2 || at + l > length) break;
    PrinterMnemonic m;
    m.name.assign(reinterpret_cast<const char*>(records + at + 2), a);
    m.sequence.assign(reinterpret_cast<const char*>(records + at + 2 + a), l - a - 2);
    s.set.push_back(std::move(m));
    at += l;
  }
}

}  // namespace

const std::vector<uint8_t>& default_printer_mnemonic_records() {
  static const std::vector<uint8_t> records = make_default_records();
  return records;
}

PrinterState& printer_state(DeviceRecord* device) {
  auto& map = states();
  auto it = map.find(device);
  if (it != map.end()) return *it->second;
  auto state = std::make_unique<PrinterState>();
  PrinterState& ref = *state;
  map.emplace(device, std::move(state));
  load_default_printer_mnemonics(device);
  return ref;
}

const PrinterMnemonic* printer_find_mnemonic(DeviceRecord* device, const uint8_t* name, size_t length) {
  const PrinterState& s = printer_state(device);
  for (const PrinterMnemonic& m : s.set)
    if (m.name.size() == length && std::memcmp(m.name.data(), name, length) == 0) return &m;
  return nullptr;
}

void load_printer_mnemonics(DeviceRecord* device, const uint8_t* records, size_t length) {
  PrinterState& s = printer_state(device);
  fill_set(s, records, length);
  s.default_loaded = false;
}

void load_default_printer_mnemonics(DeviceRecord* device) {
  PrinterState& s = printer_state(device);
  const std::vector<uint8_t>& r = default_printer_mnemonic_records();
  fill_set(s, r.data(), r.size());
  std::memcpy(s.set_name, "Default", 7);
  s.set_name_length = 7;
  s.default_loaded = true;
}
