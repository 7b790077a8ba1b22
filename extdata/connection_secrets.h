// Connection strings in text meant for people: a SERVER.MAP host field may
// be a whole ODBC connection string ("DSN=kmtest;UID=scott;PWD=tiger"), and
// no message box, log or report may show its password.
#pragma once
#include <string>

// The text with the value of every PWD= attribute (any case; plain up to
// the next ";" or line end, or a braced value with its "}}" escapes)
// replaced by "****".
std::string mask_connection_passwords(const std::string& text);
