// The program cipher: an 8-byte key turned into an 8-byte working block,
// the working block into an 8-byte pad, and data XORed with the pad, so the
// same call enciphers and deciphers. TFF( "C", ENCRYPT, PSAVE and the
// loading of protected programs share it. The routines keep no state.
//
// Bit b of a byte string is bit (b mod 8) of byte (b div 8), counting from
// the least significant bit. The seven constant tables live in
// program_cipher.cpp; every installation that reads another's protected
// files needs the same values, so golden tests freeze them.
#pragma once
#include <cstdint>

// n output bytes, each built from k source bits taken in table order, the
// first one ending up as the most significant of the k bits.
void permute_cipher_bits(const uint8_t* source, uint8_t* destination, const uint8_t* table, uint32_t n, uint32_t k);
// Replaces the 4-byte half in place; the round key is 8 six-bit groups.
void cipher_round_function(uint8_t* half, const uint8_t* round_key);
// The working block of an 8-byte key block (key and block may be the same).
void derive_cipher_block(const uint8_t* key, uint8_t* block);
// XORs length bytes of data with the pad of the working block, starting at
// pad position pad_offset (0-7).
void apply_cipher_pad(const uint8_t* working_block, uint8_t* data, uint32_t length, uint32_t pad_offset);
