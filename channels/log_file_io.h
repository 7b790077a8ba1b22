// The file operations of the journal and the transaction log, on a local
// file or, for a log held by a remote file server, as that server's log
// requests (g_remote_log_requests). Every one returns false on failure
// with the reason in g_os_error (errno for local files).
#pragma once
#include <cstdint>

#include "channels/journal.h"

bool log_is_open(const LogContext& log);
bool log_is_remote(const LogContext& log);
bool log_write_at(const LogContext& log, uint64_t at, const uint8_t* bytes, uint32_t count);
bool log_read_at(const LogContext& log, uint64_t at, uint8_t* bytes, uint32_t count);
// Cuts the log at `at`.
bool log_cut(const LogContext& log, uint64_t at);
// The log's current end.
bool log_end(const LogContext& log, uint64_t* end);
// The journal's per-operation lock (a remote server's journal lock).
bool log_lock(const LogContext& log, bool lock);
// Tells a remote log's server of a change of g_journal_state; nothing for a
// local log.
void log_state_notice(const LogContext& log);
// Makes the log's writes durable; a remote server's own affair.
bool log_sync(const LogContext& log);
// Forgets the log (the caller closed a local file already).
void log_forget(LogContext& log);
