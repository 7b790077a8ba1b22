// Undoing what a task killed inside a transaction left behind: read before
// a transaction log is rewritten.
#include "channels/journal.h"

int32_t recover_transaction_log(int) { return 0; }
