// The task slot: a task holds its task number by locking the byte at that
// offset of the lock file "TERMINAL" (start directory) for as long as it
// runs. The locks are open-file-description locks, so two processes - and
// two opens within one process - exclude each other, and the lock goes when
// the descriptor is closed or the process ends.
#pragma once
#include <cstdint>
#include <string>

extern int g_terminal_lock_file;       // descriptor of "TERMINAL", -1 when not open
extern int32_t g_terminal_lock_offset;  // the locked byte, -1 when none

// Claims the first free slot from `first` upward (or the slot of the ID
// given at start) and returns its number, or -1 (the reason has been shown).
int32_t claim_task_slot(int32_t first);

// Unlocks the claimed byte and closes "TERMINAL".
void release_session_locks();

// "TERMINAL" cannot be opened: the message with its explanation texts.
void report_terminal_file_error();

// Shows a message to the operator, titled with the product's caption.
void show_system_message(const std::string& text, bool error_icon);

// Where system messages go: (title, text, error icon). The default writes
// them to the error output; the front end puts them into its message box or
// hands them to the connector in remote-console mode.
extern void (*g_system_message_hook)(const std::string& title, const std::string& text, bool error_icon);
