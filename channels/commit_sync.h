// Making the files a transaction wrote durable at its COMMIT, before the
// log's rewind is synced.
//
// A sync of a file costs a write of its dirty pages and a flush of the
// disk's cache; the log's own sync that follows flushes the cache again. A
// file whose bytes all lie in disk blocks an earlier sync of ours left on
// disk, allocated and written, none shared with another file, and whose
// size has not changed since, needs nothing on disk but its bytes: its
// pages are written and waited for without a flush of their own, and the
// log's sync, whose flush covers every write finished before it, makes
// them durable with the log. The file systems that keep such a file's
// blocks where they are when it is written (ext4 unless it journals data,
// XFS) are the only ones trusted with it; every other file gets a sync of
// its own, and so does a file after any change of its size.
#pragma once
#include <cstdint>
#include <set>

// Writes the files fds (a transaction's) to disk. log_fd is the local
// transaction log whose data sync comes next and must come, for a file
// left to its flush; -1 when the log is not local, and every file is then
// synced on its own. 0, or the errno of the first failure.
int32_t sync_transaction_files(const std::set<int>& fds, int log_fd);

// The descriptor fd is about to close: what was known of its file's blocks
// goes with it, for another file (or this one, opened anew after a cut)
// may get the number.
void forget_settled_file(int fd);
