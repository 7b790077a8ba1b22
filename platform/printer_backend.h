// Where a printer's finished lines go on this host: a file (truncated or
// appended) or the standard input of a spooling command started without a
// shell. Results are errno values (0: done) or the codes below; the printer
// driver maps them to its status word.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The command took no byte within the time-out (write) or was still running
// when the time-out ended (close; it is reaped later).
constexpr int kBackendTimedOut = -1;
// The command ended with a non-zero exit or by a signal.
constexpr int kBackendCommandFailed = -2;

struct PrinterBackend {
  int fd = -1;       // the file, or the write end of the command's pipe
  pid_t child = -1;  // the spooling command
};

// Opens `path` for reading and writing, created for its owner alone (read
// and write: print-outs are the user's), emptied or positioned at its end.
// A regular file of the user's that is emptied becomes the owner's alone
// too.
int printer_backend_open_file(PrinterBackend& b, const std::string& path, bool append);
// Whether the program a command starts can be found: a name holding "/" as
// it stands, another on PATH; it must be an executable file.
bool printer_backend_command_exists(const std::string& program);
// Starts argv[0] (found on PATH) with a pipe as its standard input and
// /dev/null as its output; nothing is expanded.
int printer_backend_open_command(PrinterBackend& b, const std::vector<std::string>& argv);
// Writes all bytes; an interrupted write is retried. With a command, a
// write that takes nothing for `timeout_seconds` gives kBackendTimedOut.
int printer_backend_write(PrinterBackend& b, const uint8_t* bytes, size_t length, int timeout_seconds);
// Closes; a command is waited for up to `timeout_seconds`.
int printer_backend_close(PrinterBackend& b, int timeout_seconds);
