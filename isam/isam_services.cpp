/*
 * Process-wide state of three words, zero at load, and its reset to zero.
 */
#include "isam/isam_services.h"

uint32_t g_isam_open_state[3] = {};

void clear_isam_open_state() {
  for (uint32_t& v : g_isam_open_state) v = 0;
}
