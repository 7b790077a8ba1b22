// The client/server message boxes of the remote file-server client: caption
// and texts from section [Client/Server] of the constants file, keys const100
// to const121 (empty when missing).
#pragma once

// Box numbers: 1 host not resolved, 2 address not resolved, 3 cannot connect
// (or, with a second text, the client was rejected), 4 bad map line, 8 server
// not in the map, 9 session information failed, 12 task number failed, 13
// SERVER.MAP missing, 14 the servers keep different task numbers.
void remote_error_box(int box, const char* text1 = nullptr, const char* text2 = nullptr, const char* text3 = nullptr);
