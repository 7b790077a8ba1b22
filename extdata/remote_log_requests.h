// The journal layer's requests to a remote file server holding a log (the
// journal or the transaction log, told apart by the channel the log is
// open on there): 50/51 journal lock, 52 cut back, 53 end of the journal,
// 54 read a block, 55 write a block, 56 journal state change, and 57 the
// release of a transaction's locks on a channel.
#pragma once

// Installs them in the journal layer (g_remote_log_requests and
// g_remote_transaction_locks_hook).
void install_remote_log_requests();
