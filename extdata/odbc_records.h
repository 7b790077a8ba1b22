// Records, rows and keys of ODBC channels (odbc_records.cpp).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "extdata/odbc_layer.h"

struct FormatRecord;
struct SqlTableState;

// The record (the format's layout, padded with blanks to its length) as a
// row; false when a field cannot be written as text.
bool ffs_odbc_record_to_row(const FormatRecord& f, const uint8_t* record, uint32_t length, std::string* row);
// A row back into a record of record_length bytes; false when a column
// does not fit its field.
bool odbc_reply_to_record(const FormatRecord& f, const std::string& row, uint32_t record_length, std::string* record);
// The channel's sorts from the table's keys; *count the sorts made.
bool ffs_odbc_build_sorts(const FormatRecord& f, const SqlTableState& t, std::vector<OdbcSortEntry>* sorts,
                          uint32_t* count);
// A key (record form) shorter than the sort's made whole: padded with
// blanks where all it leaves out lies in parts that run to the end of a
// column of varying length, whose values go without the field's trailing
// blanks. False, the key left as it is, where a fixed-length part would
// take blanks: a short key then names no row.
bool ffs_odbc_pad_short_key(const OdbcSortEntry& sort, std::string* key);
// A sort's key (record form) taken out of a record.
std::string ffs_odbc_key_from_record(const OdbcSortEntry& sort, const uint8_t* record, uint32_t length);
// A key of the sort in its record form as text; false when a part cannot be
// converted.
bool ffs_odbc_key_to_text(const FormatRecord& f, const OdbcSortEntry& sort, const std::string& key, std::string* text);
