// Text typed into the console input by another party (a DDE EXECUTE or POKE,
// a companion on a local socket) as if the operator had typed it. The text
// waits in a queue ahead of what the console reads next from its own input,
// at a terminal and headless alike; a carriage return in it is the Enter key.
// Any thread may type; the console's reads wake when text arrives.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

// Queues the text up to its first zero byte.
void dde_type_into_console(std::string_view text);

// Puts bytes taken from the queue back at its front, ahead of what waits
// there: a typed line cut short keeps waiting for its rest.
void console_retype_front(std::string_view text);

// Takes one queued byte; false when none waits.
bool console_typed_byte(uint8_t& b);
// True when typed text waits in the queue.
bool console_typed_pending();

// The console's read of its input descriptor: queued text first, else what
// `fd` holds, waiting at most timeout_ms (-1: no limit) for either.
// Returns the bytes given, 0 when nothing came (time out, a signal),
// -1 at the end of the input, -2 on a read failure (errno kept).
int console_input_read(int fd, uint8_t* buffer, size_t size, int timeout_ms);

// Makes the wake pipe now, so that console_input_wake can reach a wait that
// starts later. Call it from ordinary code before a signal may need it.
void console_input_prepare_wake();
// Wakes a console read or wait now or the next one to start, as typed text
// would, but with nothing to take; every later wait comes back at once.
// Safe in a signal handler: for a task that is to end, whose wait looks at
// its end flag when it wakes.
void console_input_wake();

// Undoes console_input_wake, for a task that is not to end after all:
// waits block again (typed text that waits is still seen by its queue).
void console_input_unwake();

// Waits at most timeout_ms (-1: no limit) until `fd` has input (or its end)
// or text is typed: true for the descriptor, false for typed text, a time
// out or a signal. For readers that must tell typed bytes from their own.
bool console_input_wait(int fd, int timeout_ms);
