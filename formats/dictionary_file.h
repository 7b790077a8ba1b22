// The data dictionary "QDDBD": a native keyed file found by the device
// search, opened on the system channel 65534 for each lookup, read by key
// and closed again.
//
// Keys (11 bytes, zero-padded in the file): a class letter ("F" format,
// "B" link) and the name blank-padded to 8 for a main record; a sub-record
// adds its letter and a sequence character ("1" for the first chunk).
// A sub-record begins with a 15-byte header: 0xFF 0xFF, the class letter,
// the sub-record letter, a reserved byte, the big-endian total length of
// the joined sub-record (header included), 8 reserved bytes; its content
// follows. A total longer than one file record goes on in the records of
// the following sequence characters, each carrying the next bytes. The
// reader joins the chunks into one buffer sized from the total, and every
// later read of the content is checked against the joined length.
#pragma once
#include <cstdint>
#include <vector>

constexpr uint32_t kDictKeyBytes = 11;
constexpr uint32_t kDictMainKeyBytes = 9;
constexpr uint32_t kDictSubHeaderBytes = 15;

// Results of a dictionary read besides 0 and the mapped error numbers.
constexpr int32_t kDictMissingRecord = -2;  // no such record (161 or 171 for the caller)

extern uint8_t g_dictionary_open;
extern uint8_t g_dict_key[kDictKeyBytes];
extern uint32_t g_dict_key_length;

// Opens the dictionary on channel 65534: 0, or 168 when no disk holds it
// (or the name names a device), or the mapped error of a failed open.
int32_t open_dictionary_file();
void close_dictionary_file();
// Reads the record of g_dict_key (g_dict_key_length bytes in effect) and,
// for a sub-record, joins its chunks. 0, kDictMissingRecord or an error.
int32_t read_dictionary_record(std::vector<uint8_t>* data);
// Reads one record as it stands (the dictionary open): no sub-record
// joining. The key is zero-padded to 11 bytes. 0, kDictMissingRecord or an
// error.
int32_t read_dictionary_plain_record(const uint8_t* key, uint32_t length, std::vector<uint8_t>* data);
// A whole lookup: opens, reads and closes.
int32_t dictionary_lookup(char cls, const uint8_t* name8, std::vector<uint8_t>* data);
// Reads sub-record `letter` of the main record cls+name8 (the dictionary
// open); checks its header: 0, kDictMissingRecord, `corrupt` on a wrong
// header, or an error. *data receives the whole joined sub-record.
int32_t read_dictionary_sub_record(char cls, const uint8_t* name8, char letter, int32_t corrupt,
                                   std::vector<uint8_t>* data);

// RAII: the dictionary is closed and the previous channel made current on
// every path.
class DictionarySession {
 public:
  DictionarySession() = default;
  ~DictionarySession() { close_dictionary_file(); }
  DictionarySession(const DictionarySession&) = delete;
  DictionarySession& operator=(const DictionarySession&) = delete;
};
