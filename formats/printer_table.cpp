/*
 * Builds the dictionary keys of two kinds of printer record, reads them as plain records and drops
 * their 7-byte header. A printer's id leads to a table name, and that name to the table's text.
 */
#include "formats/printer_table.h"

#include <cstring>

#include "formats/dictionary_file.h"

namespace {
constexpr size_t kRecordHeaderBytes = 7;
}  // namespace

int32_t read_printer_table_text(const uint8_t* name, std::vector<uint8_t>* text) {
  uint8_t key[kDictKeyBytes] = {0xFF, 0xFF, 'p'};
  std::memcpy(key + 3, name, kPrinterTableNameBytes);
  key[9] = '1';
  key[10] = '1';
  std::vector<uint8_t> record;
  if (const int32_t err = read_dictionary_plain_record(key, sizeof key, &record)) return err;
  text->clear();
  if (record.size() > kRecordHeaderBytes) text->assign(record.begin() + kRecordHeaderBytes, record.end());
  return 0;
}

int32_t read_printer_table_name(const char* id, uint8_t* name) {
  const uint8_t key[7] = {0x00, 0x06, static_cast<uint8_t>(id[0]), static_cast<uint8_t>(id[1]), ' ', ' ', ' '};
  std::vector<uint8_t> record;
  if (const int32_t err = read_dictionary_plain_record(key, sizeof key, &record)) return err;
  // A record under 7 + 6 = 13 bytes cannot hold the name, so it counts as missing and name stays
  // unwritten.
  if (record.size() < kRecordHeaderBytes + kPrinterTableNameBytes) return kDictMissingRecord;
  std::memcpy(name, record.data() + kRecordHeaderBytes, kPrinterTableNameBytes);
  return 0;
}
