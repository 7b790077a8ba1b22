// The socket server of channel 0: one TCP client at a time, served by
// READ (0,OPT="SOCKET") and WRITE (0,OPT="SOCKET") / OPT="SOCKET|CLOSE".
// Start-up binds it when the environment setting KSTRL_SOCKSERV=[host:]port
// is there (127.0.0.1 when no host is given); KSTRL_SOCKLOG=<file> opens
// its verbose log.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

// Process-wide state.
extern int g_sockserv_listen_socket;  // -1 when there is none
extern std::string g_sockserv_host;   // the host text and port the log lines show
extern uint16_t g_sockserv_port;
extern uint8_t g_sockserv_enabled;    // OPT="SOCKET" on channel 0 is allowed
extern int g_sockserv_client;         // -1 when no client is connected
extern uint8_t g_sockserv_close_after_write;
extern uint8_t g_sockserv_timed_out;
extern std::FILE* g_sockserv_log;

// Binds and listens as the environment asks; the text to show at start-up
// when that failed, else empty (also when no server is asked for).
std::string start_socket_server();

// The request of an I/O statement on channel 0 with OPT="SOCKET": a write
// (g_io_op 3) sends the record to the client, anything else reads a line.
void sockserv_request();
void sockserv_read_line();
void sockserv_write_record();
void close_socket_client();
