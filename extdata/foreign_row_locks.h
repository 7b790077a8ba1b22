// The rows of a database table (a gateway's or an ODBC data source's) that
// a channel holds, kept on the task's record-lock list as native records
// are: a locking read holds its row (kHeldByRead) until the channel's next
// request, a change inside a transaction (kHeldByTransaction) until COMMIT
// or ROLLBACK gives the transaction's entries back. The database keeps its
// own locks; the list makes the task's other channels on the table respect
// what this channel holds, and a transaction keep the rows it changed after
// the database let them go.
//
// A row is known by its key 0 (the record form's bytes): the entry's record
// number is a 64-bit hash of them, so that the list's lookups by record
// find it.
#pragma once
#include <cstdint>
#include <string>

// The lock pair of such channels: the database locks and unlocks its rows
// itself, so both routines only succeed.
struct RecordLockPair;
extern const RecordLockPair g_foreign_row_lock_pair;

uint64_t foreign_row_identity(const std::string& key0);
// Whether another channel of the task holds the row.
bool foreign_row_held_elsewhere(uint64_t row);
// The current channel holds the row for the bits (kept by its entry, made
// when missing); false when memory ran out (status set). The entry becomes
// the channel's current one.
bool foreign_row_hold(uint64_t row, uint16_t bits);
// The current channel lets go of the bits on the row; an entry left with
// none leaves the list.
void foreign_row_let_go(uint64_t row, uint16_t bits);
// Before a change is captured: the channel's entry of the row becomes its
// current one (a fresh one, not yet listed, when it holds none), as a
// native read leaves it for the transaction's bookkeeping.
void foreign_row_prepare(uint64_t row);
// Inside a transaction, true.
bool foreign_rows_in_transaction();

// Rows held between tasks on a data source that holds no row for update
// itself (it takes no FOR UPDATE): the data source's lock file carries one
// one-byte lock per table and key 0, at an offset hashed from both, taken
// through open-file-description locks as native records are. A lock
// another task holds is waited for PRM WAITLOCK seconds at most.
//
// The lock file: the database's own path followed by "-kblock" when the
// data source names a file, else "<name>.kblock" in the working directory.
std::string foreign_lock_file_name(const std::string& database);
// The lock file opened (made when missing): its descriptor, or -1.
int foreign_lock_file_open(const std::string& path);
// The row locked, exclusive or shared; false when another task held it
// past the wait (or the lock could not be asked for).
bool foreign_task_lock(int fd, const std::string& table, const std::string& key0, bool shared);
void foreign_task_unlock(int fd, const std::string& table, const std::string& key0);
// Whether another task holds the row now.
bool foreign_task_locked_elsewhere(int fd, const std::string& table, const std::string& key0);
