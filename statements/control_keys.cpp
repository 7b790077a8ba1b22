/*
 * Maps one typed byte to an editing key, testing erase bytes before tab and text.
 */
#include "statements/control_keys.h"

int32_t control_byte_key(uint8_t byte, uint8_t erase) {
  if (byte == 0x08 || byte == 0x7F || (erase != 0 && byte == erase)) return -5;
  if (byte == '\t') return -12;
  if (byte < 0x20) return kNotTextKey;
  return 0;
}
