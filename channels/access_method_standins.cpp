// The access routines of the foreign-server layers, until those layers exist: every
// request is refused as "not a valid file of the expected kind", so an OPEN
// of such a file fails with error 19 instead of reaching an empty cell.
#include "channels/access_methods.h"

namespace {
void refuse() { g_io_status = kStatusFailed | kStatusNotValidFile; }
}  // namespace

void ffs_tcp_access() { refuse(); }

