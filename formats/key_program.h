// Key programs of dictionary-linked files: the dictionary describes each key
// of a linked file as an expression over the record (record pieces,
// literals and a few conversion functions joined by "+"); the expressions
// are compiled into one byte program that gives the value of any key of a
// record.
//
// Key-definition block, as the link holds it before compilation:
//   0      0 (a compiled program starts with 1 and replaces the block)
//   1      number of definitions n
//   2..    n entries of 8 bytes: key number (0 primary, 1..255 secondary),
//          big-endian offset of the text (1-based), text length; a length
//          of 0 means a big-endian 16-bit length in bytes 4-5 and an entry
//          of 10 bytes
//   then   the texts, the first at the end of the entry table
//
// Compiled program (big-endian integers):
//   0      1
//   1-2    the highest record offset any piece reads (offset + length)
//   3..    one block per key: u16 block length (its 3 header bytes
//          included), key number, operations
//   end    two zero bytes
// Operations: 1 piece (u16 offset 0-based, u16 length); 2 append the top
// to the key; 3 literal (u16 length, bytes); 4 constant (8, an 8-byte
// value cell); 5 CVT(; 6 NOT(; 7 XOR(; 8 IOR(; 9 decode a field (type
// constant, optional scale constant); 10 STR( (optional mask literal);
// 11 add the constant below. Every length is checked against the program
// before it is followed, and a piece never reads past the record it is
// run on: the bytes beyond the record's end are left out.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

constexpr uint8_t kKeyProgramCompiled = 1;

// The key-definition block of a link's key sub-record: true when it was
// found and fits the sub-record (*block then starts with the 0 byte).
// `sub` is the joined sub-record, content from byte 15.
bool load_link_key_definitions(const std::vector<uint8_t>& sub, std::vector<uint8_t>* block, std::string* field_text);

// Compiles a key-definition block in place; a compiled program is left as
// it is. Key fields (offset, length pairs) build the primary key when no
// definition has key number 0. 0, or 173 on a syntax error (the block is
// unchanged then).
int32_t compile_format(std::vector<uint8_t>* block, const std::vector<std::pair<uint32_t, uint32_t>>& key_fields);

// Rewrites every numeric constant of a compiled program in place for a
// server of level 2 or more: the cell's 16-bit and 32-bit words big-endian.
void format_program_to_wire(std::vector<uint8_t>* program);

// Results of run_format besides 0.
constexpr int32_t kKeyNoBlock = -1;
constexpr int32_t kKeyBadOperation = -2;
constexpr int32_t kKeyFunctionFailed = -3;

// Runs the block of a compiled program on a record into *key. A selector
// 0..255 names the key number, -k the k-th block whose key number is not
// 0. A secondary key begins with its key number byte.
int32_t run_format(const std::vector<uint8_t>& program, const uint8_t* record, uint32_t length, int32_t selector,
                   std::string* key);

// The highest record offset the program reads; 0 for an uncompiled block.
uint32_t key_program_highest_offset(const std::vector<uint8_t>& program);
// The key number of the k-th (1-based) secondary block, or -1.
int32_t secondary_key_number(const std::vector<uint8_t>& program, int32_t k);
// The length of a block's key from its record pieces and literals (1 more
// for a secondary key's number byte); 0 when there is no such block.
uint32_t key_block_length(const std::vector<uint8_t>& program, uint32_t key_number);
