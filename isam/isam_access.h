// The ISAM access method's own helpers beside the routine the access-method
// table holds (isam_access, declared with the table).
#pragma once
#include <cstdint>

struct FileDescriptor;

// Sets g_io_status from an engine error number; the number is kept in
// g_os_error.
void isam_error_to_status(int32_t error);

// The per-operation lock one change holds across its requests on the
// current channel's file (a capture's before-image read and its write, a
// rollback's undo and its journal record): the pair's own file lock for an
// ISAM channel, the native one for any other. What was taken (0 nothing,
// the status set) goes to the let-go.
int32_t hold_op_lock_across(FileDescriptor& fdt);
void let_go_op_lock_across(FileDescriptor& fdt, int32_t held);
