// Task IDs: two to four characters whose first is a letter of the task
// alphabet "TUVWXYZABEHIJKM", mapped one-to-one onto task numbers (T0 is 0,
// T000 is 2542 ...). Encoding continues past the alphabet with lower-case
// letters, which decoding never accepts back.
#pragma once
#include <cstdint>

extern uint8_t g_task_id[5];        // 4 characters, NUL-padded (a fifth NUL ends it)
extern uint8_t* g_task_id_arg;      // g_task_id when an ID was given or set, else null
extern int32_t g_task_number;
extern uint32_t g_task_key;         // the packed key: the task's cell in file locks and logs
extern uint32_t& g_task_slot;       // the same key under the name the file layer uses

constexpr int32_t kTaskNumberLimit = 10089198;  // the last number the slot claim tries

// Character values; -1 for characters outside the class (lower case always).
int task_letter_index(uint8_t c);  // "TUVWXYZABEHIJKM" -> 0..14
int task_alpha_value(uint8_t c);   // 'A'..'Z' -> 0..25
int task_alnum_value(uint8_t c);   // '0'..'9', 'A'..'Z' -> 0..35

// Writers: put the character for `value` at id[pos] and return what remains
// for the positions before it.
int32_t put_task_decimal_digit(int32_t value, uint8_t* id, int pos);  // base 10
int32_t put_task_letter(int32_t value, uint8_t* id, int pos);         // the first letter, 0..40
int32_t put_task_base62_digit(int32_t value, uint8_t* id, int pos);   // 0-9, A-Z, a-z
int32_t put_task_base52_letter(int32_t value, uint8_t* id, int pos);  // A-Z, a-z

// The task number of an ID (up to 4 characters, ended by NUL or by the
// fourth), or -1 when the text is no valid ID.
int32_t task_id_to_number(const uint8_t* id);

// Writes the ID of `number` into id[0..3] (a 2- or 3-character ID is
// NUL-padded) and returns its packed key, or -1 when the number has no ID.
int32_t task_number_to_id(int32_t number, uint8_t* id);

// The 24-bit key of an ID.
uint32_t pack_task_id(const uint8_t* id);

// With an ID given, decodes and re-encodes it (the number is not used);
// otherwise encodes `number` into g_task_id, which becomes the given ID.
// Sets g_task_number and g_task_key. Returns 1, or 0 when invalid.
int set_task_id(int32_t number);
