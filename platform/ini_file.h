// Settings files ("KMX.INI", "KMXCONST.INI"): text files of "[section]" lines
// and "key=value" lines. Section and key names compare without regard to
// case; blanks around names and values are dropped; lines beginning with ';'
// are comments. The settings the system kept in the registry live in the
// product settings file as well.
#pragma once
#include <string>

// The value of `key` in `section` of the file at `path` (looked up with the
// host file rules), or `fallback` when the file, the section or the key is
// missing. A value longer than `max_len` bytes is cut to that length.
std::string ini_read_string(const std::string& path, const std::string& section, const std::string& key,
                            const std::string& fallback = std::string(), size_t max_len = 4096);

// Whether the file at `path` has a "[section]" line.
bool ini_section_exists(const std::string& path, const std::string& section);

// Sets `key` in `section` to `value`, adding the section or the key when
// missing and keeping every other line. The file is replaced as a whole
// (written beside it, then renamed), so a failure leaves the old file intact.
// Returns false when the file cannot be written.
bool ini_write_string(const std::string& path, const std::string& section, const std::string& key,
                      const std::string& value);
