// Socket channels: a TCP client connection opened on "host:port", written
// with the bytes a statement builds and read as lines or blocks.
#pragma once

// The access routine of SOCKET channels (operations 1 OPEN, 2 CLOSE, 3
// write, 4 line read, 5 block read); reports through g_io_status.
void socket_access();
