// Printer tables in the data dictionary. Two records serve a printer:
//   key 00 06 id1 id2 "   " (7 bytes)        the printer's own table:
//       7 bytes of header, then the 6-character table (model) name
//   key FF FF "p" name6 "1" "1" (11 bytes)   the table itself:
//       7 bytes of header, then the mnemonic records of the table
//       ({u8 L, u8 a, name, sequence}, as the printer driver loads them)
// Names are blank-padded to 6; keys are zero-padded to the file's 11.
#pragma once
#include <cstdint>
#include <vector>

constexpr uint32_t kPrinterTableNameBytes = 6;

// The table text of `name` (6 bytes, blank-padded), the dictionary open:
// 0, kDictMissingRecord, or an error.
int32_t read_printer_table_text(const uint8_t* name, std::vector<uint8_t>* text);
// The table name the dictionary gives the printer `id` (2 characters), the
// dictionary open: 0, kDictMissingRecord, or an error.
int32_t read_printer_table_name(const char* id, uint8_t* name);
