// The per-operation lock kept across requests. While no other task has a
// file open (no file-lock cell of another descriptor is taken: the one
// cheap check, a single F_OFD_GETLK, made at the start of every request),
// a request leaves the lock in place for the next one, which then needs no
// lock call and no check of the block cache's change counter: nobody else
// can change the file meanwhile. A task that opens the file takes its cell
// and then waits for the per-operation lock; the holder sees the cell at
// its next request and lets the lock go at that request's end, or, when the
// holder makes no request for kKeepMilliseconds, a helper thread lets it go.
// Each kept lock has a state word the two threads share: a request resumes
// and keeps its lock with plain atomic operations, and only a lock the
// helper is letting go, or one kept for the first time, takes the keeper's
// mutex. All of it is called from the interpreter's thread alone.
#pragma once
#include <cstdint>
#include <vector>

#include "channels/file_descriptor.h"

constexpr int32_t kKeepMilliseconds = 20;

// Whether a descriptor other than fdt's holds a cell of the file-lock
// range: another task (or another descriptor of this one) has it open.
// Counts as open elsewhere when the question cannot be asked.
bool file_open_elsewhere(const FileDescriptor& fdt);
// The same question at the start of a request, asked only as often as the
// answer can change what the request does. Under a lock held since the last
// answer said alone, a task that opened the file meanwhile can have done
// nothing with it (it waits for the lock): asking every
// kKeptCheckMicroseconds only decides how soon the newcomer gets its turn.
// An answer of not alone is always safe to act on, and is asked again every
// kOthersCheckMicroseconds. held_since: the lock has not been let go since
// the last answer. open_elsewhere: the question itself, for files whose
// tasks show that they have it open by other locks.
bool alone_on_file(FileDescriptor& fdt, bool held_since);
bool alone_on_file(FileDescriptor& fdt, bool held_since, bool (*open_elsewhere)(const FileDescriptor&));
constexpr int64_t kKeptCheckMicroseconds = 1000;
constexpr int64_t kOthersCheckMicroseconds = 10000;

// At the start of a request on a descriptor whose lock was kept: true when
// the lock is still held (it is the request's now); false when the helper
// let it go, and the request must take it again. A kept lock of a byte
// other than start is no hold on start: it goes, and the answer is false.
bool resume_kept_op_lock(FileDescriptor& fdt, uint64_t start);
// At the end of a request: the lock stays, to be let go after a pause.
void keep_op_lock(FileDescriptor& fdt, uint64_t start);
// The descriptor's kept lock, if any, let go now (the request's end when
// another task waits, a close).
void release_kept_op_lock(FileDescriptor& fdt);

// Record locks taken under this task's exclusive per-operation lock while
// no other task has the file open: nobody can ask for one before that lock
// goes, so they reach the kernel only then, in runs of adjacent regions
// (one call per run), whoever lets it go: the request's end, the helper, a
// close. A region given back before then costs no call either.
void defer_record_lock(FileDescriptor& fdt, uint64_t start, uint64_t length);
// True when the region was deferred, and is now forgotten.
bool forget_deferred_lock(FileDescriptor& fdt, uint64_t start);
// The same for many regions under one look at the keeper (a COMMIT gives
// back every lock of its transaction): the deferred ones are forgotten and
// taken out of starts, which keeps, sorted, those the kernel holds.
void forget_deferred_locks(FileDescriptor& fdt, std::vector<uint64_t>& starts);
// The descriptor's deferred locks, into the kernel now.
void take_deferred_locks(FileDescriptor& fdt);
// A kept lock with deferred record locks held on between requests as if a
// request ran under it, for work that makes no request but must not see
// the helper let the lock go meanwhile (a COMMIT's syncs, before it gives
// its record locks back: letting go would first put every deferred region
// into the kernel, one call per run, each call as slow as the file's list
// of locks is long). True when it is held so; unpin keeps it again, to be
// let go after a pause as after a request. A request meanwhile ends the
// hold as it ends any.
bool pin_kept_op_lock(FileDescriptor& fdt);
void unpin_kept_op_lock(FileDescriptor& fdt);

// The same keeping for a lock of no descriptor (the journal's append
// lock): owner names it, the lock is the byte at start on fd. resume: true
// when it is still held; keep: held on, let go after kKeepMilliseconds
// without a request (between kKeepMilliseconds and half as much again);
// release: let go now.
bool resume_kept_lock(const void* owner);
void keep_lock(const void* owner, int32_t fd, uint64_t start);
void release_kept_lock(const void* owner);
// alone_on_file's timing for any lock: checked_at and was_alone are the
// state of the last answer, open_elsewhere(what) the question itself.
bool alone_by_check(int64_t& checked_at, bool was_alone, bool held_since, bool (*open_elsewhere)(const void*),
                    const void* what);
