// The per-user run-time directory: where a task's local sockets live, so that
// only tasks of the same user can reach them. It is $XDG_RUNTIME_DIR/kbasic,
// or kbasic-<uid> in the temporary directory ($TMPDIR, else /tmp) when that
// variable is unset or not absolute. The directory is made mode 0700 when
// missing; one that is a symbolic link, not a directory, or not owned by
// this user is refused, since another user could then read or replace what
// is put there. A directory of ours with wider access is narrowed to 0700.
#pragma once
#include <string>

// The directory's path, made and checked; empty when refused or not made
// (errno tells why: ENOTDIR, EPERM, or the failing call's error).
std::string user_runtime_dir();

// The path of a socket named `name` inside it; empty when the directory is
// refused or the path would not fit a Unix-domain socket address.
std::string user_runtime_socket_path(const std::string& name);

// True when the peer of the connected Unix-domain socket runs as this user
// (its credentials at connect time).
bool peer_is_our_user(int fd);
