// The Linux console behind channel 0. On a terminal it edits typed lines and
// turns output mnemonics into ANSI sequences; otherwise it reads lines from
// its input and writes plain text, as scripted users and the tests drive it.
#pragma once
#include <cstddef>
#include <cstdint>

struct DeviceRecord;

// Takes over the two descriptors. Interactive mode is chosen when the input
// is a terminal; host_console_start_mode forces the choice (tests).
void host_console_start(int in_fd, int out_fd);
void host_console_start_mode(int in_fd, int out_fd, bool interactive);
// Puts the terminal back as it was found. Safe to call more than once.
void host_console_stop();
bool host_console_interactive();
// True when the console shows what is typed (a terminal, or a serial task
// terminal), so that a prompt in front of the typed line reads as one.
bool host_console_prompts();
// The console's part of a session stage: 2 hands the terminal back around an
// operating-system command, 3 takes it again, 4 and 5 hand it back for good.
void host_console_session_stage(int stage);

// The device record that channel 0 carries while the console drives it.
DeviceRecord* host_console_device();

// The access routine of channel 0: 3 writes the record of g_io_buffer, 4
// reads one line into it, 24 reads one key; open and close requests succeed.
void host_console_access();

// True while the console path itself runs a request through the terminal
// driver (the driver otherwise hands console requests to the console path).
bool host_console_driving();

// True while the console reads and writes plain lines (no terminal).
bool host_console_plain();
// Keys of the plain console for a window terminal's line input: up to
// `size` bytes of standard input, 0 when none came in time (0: no limit),
// -1 at its end.
int host_console_read_input(uint8_t* buffer, size_t size, int timeout_seconds);
// Told as the window terminal's line input begins, with the characters it
// was given and has not read yet: only those belong to the new line.
void host_console_line_begins(size_t unread);

// True once for every escape (Ctrl-C) typed since the last call.
bool host_console_take_escape();
