// The WINDOW command executor: operation 25 of a window terminal. The
// request is a WindowCommand in the I/O buffer (big-endian numbers):
//   0-1 count of the bytes after these two; 2-5 ESC 'W' 'I' 0x01;
//   6-7 the same count; 8 0x02; 9 option byte (0 execute, 1 query,
//   2 insert-mode display); 10 sub-command (bit 7 its second form);
//   11 on the arguments.
// Queries write their answer back into the same buffer.
#pragma once
#include <cstdint>

// The option byte and sub-command of the internal form (PUSH, POP and SWAP
// mnemonics): no arguments.
extern uint8_t g_window_internal_option;
extern uint8_t g_window_internal_command;

// 0: the command in the I/O buffer; 1: the internal form. Results go only
// through the status word (failed with the window error number).
void exec_window_command(int32_t internal);
