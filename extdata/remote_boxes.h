// The client/server message boxes of the remote file-server client: caption
// and texts from section [Client/Server] of the constants file, keys const100
// to const121 (empty when missing).
#pragma once
#include <cstdint>
#include <string>

// Box numbers: 1 host not resolved, 2 address not resolved, 3 cannot connect
// (or, with a second text, the client was rejected), 4 bad map line, 8 server
// not in the map, 9 session information failed, 12 task number failed, 13
// SERVER.MAP missing, 14 the servers keep different task numbers. Boxes 1
// and 2 end with the second text when one is given, as box 3 does.
void remote_error_box(int box, const char* text1 = nullptr, const char* text2 = nullptr, const char* text3 = nullptr);

// What a box about one server adds behind its host: " (port P, server S in
// SERVER.MAP)", then ": " and the reason when one is given.
std::string remote_server_detail(const std::string& server, uint16_t port, const std::string& reason = "");

// Boxes raised while the start-up reads its configuration come before the
// console can show them: while held they are kept, and shown in order when
// the hold ends.
void remote_hold_boxes(bool hold);
