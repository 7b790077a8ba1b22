// What the start-up and file statements need of the ISAM engine, until the
// engine itself is here.
#pragma once
#include <cstdint>

struct IsamKeySegment {
  uint16_t offset;
  uint16_t length;
  uint8_t flags;  // 0x80 descending
  uint16_t field_number;
};

struct IsamKeyDescription {
  uint8_t flags;  // bit 0 duplicates allowed
  uint8_t segment_count;
  char name[21];
  IsamKeySegment segments[8];
  uint16_t key_length;
  uint8_t key_flags;
};

// The engine's open-file state, cleared before the second configuration pass.
extern uint32_t g_isam_open_state[3];
void clear_isam_open_state();
