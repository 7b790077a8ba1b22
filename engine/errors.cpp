/*
 * Raises errors by throwing a BasicError, except that raise_error only overwrites a nonzero
 * deferred word and returns.
 */
#include "engine/errors.h"

int32_t g_deferred_error = 0;
uint16_t g_error_number = 0;
uint8_t g_call_failed = 0;

void throw_error(int32_t n) { throw BasicError{n == 0 ? kErrZero : n}; }

void raise_error(int32_t n) {
  if (n == 0) n = kErrZero;
  if (g_deferred_error != 0) {
    g_deferred_error = n;
    return;
  }
  throw BasicError{n};
}
