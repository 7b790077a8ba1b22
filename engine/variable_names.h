// The runtime name table (heap block kind 3): NameTableEntry records
// {u16 number (bit 15: CLEAR's keep mark), u16 length, u32 distance back from
// the end of the name area to the first name byte} sorted by name, growing
// upwards behind the 32-byte header, with the name bytes growing downwards
// from the block end. Also the variable bindings of a program image: 4 bytes
// per name {u16 variable number, u16 offset of the name's length byte in the
// image's variable-name area}.
#pragma once
#include <cstdint>

constexpr uint16_t kNameKeepMark = 0x8000;

// Byte-string order: unsigned bytes, a common prefix puts the shorter first.
int compare_names(const uint8_t* a, uint32_t na, const uint8_t* b, uint32_t nb);

// Binary search. Mode 0: the variable number, 0 when absent; mode 1: the
// position where the name is or would go; mode 2: -position - 1 when
// present, the insertion position when absent.
int32_t find_variable_name(const uint8_t* name, uint32_t length, int mode);

// Inserts the name with the number at its sorted place, growing the table
// by 256 bytes when needed (33 past 64000 bytes or without heap room).
// False when an error was deferred.
bool insert_variable_name(const uint8_t* name, uint32_t length, uint16_t number);

// Removes the number's name from the runtime table (unless a CALLed program
// runs, or `force_runtime`) and clears the first binding of the current
// program that holds the number. 1 when either was found.
int remove_variable_name(uint16_t number, bool force_runtime = false);

// Removes the runtime table's entry `index`, closing up its name bytes.
void remove_name_entry(uint32_t index);

// For a name in the runtime table: set its number, or with 0 remove it.
void set_runtime_binding(const uint8_t* name, uint32_t length, uint16_t number);

// Entry access.
uint32_t name_table_count();
uint8_t* name_table_entry(uint32_t index);
uint16_t name_entry_number(const uint8_t* entry);  // keep mark included
uint16_t name_entry_length(const uint8_t* entry);
const uint8_t* name_entry_text(const uint8_t* entry);

// Bindings of a program image (null image: none).
uint8_t* current_program_image();
uint32_t binding_count(const uint8_t* image);
uint16_t binding_number(const uint8_t* image, uint32_t index);
void set_binding_number(uint8_t* image, uint32_t index, uint16_t number);
// The binding's name and its length (0 when the image has no such name).
const uint8_t* binding_name(const uint8_t* image, uint32_t index, uint32_t* length);

// True when the runtime table or the current program still names the number.
bool number_is_named(uint16_t number);
