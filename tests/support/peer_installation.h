// The installation directory the peer fixtures run kbasic in: SERVER.MAP
// with the peer's line, an IPL configuration with the console, D0 and the
// DEV lines given, the task lock file and the terminal configuration.
#pragma once
#include <string>

std::string make_peer_installation(const std::string& map_line, const std::string& prm, const std::string& devices);
