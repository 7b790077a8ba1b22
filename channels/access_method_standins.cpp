// The access routines of the ISAM, Btrieve and foreign-server layers, and the ISAM record-lock pair, until those layers exist: every
// request is refused as "not a valid file of the expected kind", so an OPEN
// of such a file fails with error 19 instead of reaching an empty cell.
#include "channels/access_methods.h"

namespace {
void refuse() { g_io_status = kStatusFailed | kStatusNotValidFile; }
}  // namespace

void isam_access() { refuse(); }
void btrieve_access() { refuse(); }
void ffs_tcp_access() { refuse(); }
void ffs_odbc_access() { refuse(); }

int32_t isam_lock_current_record(int32_t) {
  refuse();
  return 0;
}
int32_t isam_unlock_current_record() { return 1; }
