// Finding files whose names come from fixed texts or from configuration.
// Names were written for a case-insensitive file system with "\" between
// directories; on Linux a name is tried as given, then upper-cased, then by a
// case-insensitive match among the entries of its directory. "\" and "/" are
// accepted alike.
#pragma once
#include <string>

// The text with every "\" turned into "/".
std::string to_host_separators(const std::string& path);

// Joins a directory (with or without its trailing separator) and a name; a
// name that is already absolute is returned alone.
std::string join_host_path(const std::string& dir, const std::string& name);

// The path of the existing file that `name` (relative to `dir`, or absolute)
// denotes under the lookup rules above, or an empty string when none exists.
std::string find_host_file(const std::string& dir, const std::string& name);

// As find_host_file, but when no file exists returns the path as given (with
// host separators), so that a caller creating the file uses the name it was
// told.
std::string resolve_host_file(const std::string& dir, const std::string& name);
