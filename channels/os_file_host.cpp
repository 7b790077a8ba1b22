/*
 * Weak default settings, used unless another definition replaces them at link time.
 */
#include "channels/os_file_host.h"

__attribute__((weak)) uint8_t g_prm_waitlock = 15;
__attribute__((weak)) uint8_t g_prm_readonly = 0;
__attribute__((weak)) uint8_t g_journal_holds_locks = 0;
