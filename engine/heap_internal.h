// Steps of the variable heap shared by the allocator and compaction; not for
// use outside the heap and variable code.
#pragma once
#include <cstdint>

// The block a request names: the tables by kind, a string element through its
// array's element slot, any other kind through the variable table.
uint8_t* locate_heap_block(uint16_t kind, uint16_t var, uint32_t element);
// Points whatever refers to the block (a table slot, g_var_table,
// g_name_table) at its current place.
void relink_heap_block(uint8_t* block);
// Rewrites a name table's entry and name addresses for its current place and
// size, its names staying at its end.
void refresh_name_table_addresses(uint8_t* table);
// Puts the number on the current level's free list (built-ins excepted).
void push_free_number(uint16_t number);

// A number handed out whose block or name is still being made: its slot is
// empty and nothing names it yet, but trimming must not take it back.
extern uint32_t g_fresh_number;
