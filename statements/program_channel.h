// Program files on the system channel: reading a program file's bytes for
// the loader and writing a saved program through operation 15.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "statements/program_file.h"

// Reads the data part of the PROGRAM file of that name (what lies behind
// its native header) and its stored 8-character file id. 0 or the error:
// 17 for a device or a file of another type, the mapped open/read errors.
int32_t read_program_bytes(const uint8_t* name, uint32_t length, std::vector<uint8_t>* bytes, uint8_t* file_id);

// Opens the existing PROGRAM file of that name and hands it to `work` with
// the file's id; the channel is closed afterwards. 0 or the error.
int32_t with_program_file(const uint8_t* name, uint32_t length, int32_t (*work)(const uint8_t* file_id, void* context),
                          void* context);

// Opens the existing file of that name, of any type, on the system channel
// and runs `work` with it current; the channel is closed afterwards. 0 or
// the error.
int32_t with_system_channel_file(const uint8_t* name, uint32_t length, int32_t (*work)(void* context),
                                 void* context);

// Writes the saved program to the file now open (operation 15, or 19 for
// ENCRYPT's copy). 0 or the mapped error.
int32_t write_saved_program(const SavedProgram& saved, bool enciphered_copy = false);

// FIXUP's operation 31 on the file now open, which the gate records (FX)
// in the journal and inside a transaction; it never fails.
void log_fixed_program();

// ENCRYPT's closing operation 19 on the file now open (its source), which
// carries the name the enciphered copy went to in the descriptor's
// new_name; it goes through the gate, which records it.
void send_encrypt_completion(const std::string& target);

// The file id check of the loader: the record's name, with "#" shown as
// "*" and letters upper-cased, against the file's stored id.
bool record_name_matches(const uint8_t* record_name, const uint8_t* file_id);
