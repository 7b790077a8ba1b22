// Replacing a file's whole contents so that a failure leaves the old file
// as it was: the new bytes go to a temporary file in the same directory
// (created with O_EXCL), which is flushed to disk, renamed over the target,
// and the directory flushed after it. A failure removes the temporary file;
// the ones that tasks killed meanwhile left (of processes no longer
// running) go at the next replacement of the same file.
#pragma once
#include <cstdint>
#include <string>

struct FilePiece {
  const uint8_t* bytes;
  uint32_t length;
};

// temp_name: the temporary file's name in the target's directory (empty:
// one made from the target's name and the process id). 1, or 0 with the
// status word set from errno.
int32_t replace_file_contents(const char* target, const FilePiece* pieces, uint32_t count,
                              const std::string& temp_name = "");
