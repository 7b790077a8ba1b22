// The record and key requests of B-tree files (btree_records.cpp).
#pragma once
#include <cstdint>

// Operation 3 (write 1) and the reads 4 and 5 (write 0).
void btree_keyed_io(int32_t write);
int32_t btree_remove();
// 9 forward, 16 backward: the key beside the channel's place.
int32_t btree_key_step(uint32_t op);
// 20 the last key, 30 the first; the channel's place does not move.
int32_t btree_first_last_key(uint32_t op);
// 18: the record number of the key the next READ reads.
int32_t btree_record_index();
