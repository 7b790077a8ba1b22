// What the external-data clients keep of the last failure a server
// reported, for TCB(20) and TCB(40) to TCB(43).
#pragma once
#include <cstdint>

// The native error code of the last ODBC or database-gateway diagnostic.
extern int32_t g_server_error;
// The four values of the last remote file-server error reply that carries
// them (error 107), or of the last format error.
extern int32_t g_remote_error_values[4];
