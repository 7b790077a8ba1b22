// The file operations of the journal and the transaction log, on a local
// file or, for a log held by a remote file server, as that server's log
// requests (g_remote_log_requests). Every one returns false on failure
// with the reason in g_os_error (errno for local files).
//
// A local transaction log takes the records of a transaction through a
// shared writable map of its file (log_append_marked), grown in steps: a
// store into the map is in the page cache at once, as a pwrite is, so the
// before-image is there for any task and outlives a kill before the data
// file's change is made. While a transaction runs, the file may therefore
// hold zeros behind its end marker, and a COMMIT or ROLLBACK leaves them
// there (log_rewind); a cut leaves it ending where its records end, as a
// pwrite leaves it.
#pragma once
#include <cstdint>

#include "channels/journal.h"

bool log_is_open(const LogContext& log);
bool log_is_remote(const LogContext& log);
bool log_write_at(const LogContext& log, uint64_t at, const uint8_t* bytes, uint32_t count);
// Appends a transaction-log record of `count` bytes at `at` (where the
// end marker lies now), with the new end marker in the kEndMarkerBytes
// behind it at bytes + count. Through the log's map when `mapped` and the
// log is local (its record length over the old marker first, then the
// rest, the new marker last: a kill leaves either the old marker, a
// record whose marker is missing, or both whole); else one write of both.
bool log_append_marked(const LogContext& log, uint64_t at, const uint8_t* bytes, uint32_t count, bool mapped);
bool log_read_at(const LogContext& log, uint64_t at, uint8_t* bytes, uint32_t count);
// Cuts the log at `at`.
bool log_cut(const LogContext& log, uint64_t at);
// Rewinds the transaction log to `at` after records that end at `end`
// (where their end marker lies), the first of them a TB: its end marker
// goes over the TB's length, and zeros over the records behind the TB's
// channel and type. The file keeps its size and blocks, so that the next
// transaction's records, and the sync that makes them durable, change no
// more than its bytes. A log not in a map, or records too long to be
// written again as zeros, are cut at `at`.
bool log_rewind(const LogContext& log, uint64_t at, uint64_t end);
// The log's current end.
bool log_end(const LogContext& log, uint64_t* end);
// The journal's per-operation lock (a remote server's journal lock).
bool log_lock(const LogContext& log, bool lock);
// Tells a remote log's server of a change of g_journal_state; nothing for a
// local log.
void log_state_notice(const LogContext& log);
// Makes the log's writes durable; a remote server's own affair.
bool log_sync(const LogContext& log);
// Forgets the log and lets go of its map (before its file closes).
void log_forget(LogContext& log);
