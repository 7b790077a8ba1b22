#include "channels/os_error_map.h"

#include <cerrno>
#include <cstddef>

namespace {

struct ErrnoPair {
  int linux_errno;
  int32_t crt;
};

// Linux errno -> the number programs see. Numbers 1-34 agree on both sides
// except where a Linux code has no counterpart; those take the nearest
// meaning the file layer knows (a busy text file is refused access, a quota
// is a full disk).
constexpr ErrnoPair kErrnoTable[] = {
    {EPERM, 1},        {ENOENT, 2},         {ESRCH, 3},     {EINTR, 4},        {EIO, 5},
    {ENXIO, 6},        {E2BIG, 7},          {ENOEXEC, 8},   {EBADF, 9},        {ECHILD, 10},
    {EAGAIN, 11},      {ENOMEM, 12},        {EACCES, 13},   {EFAULT, 14},      {ENOTBLK, 22},
    {EBUSY, 16},       {EEXIST, 17},        {EXDEV, 18},    {ENODEV, 19},      {ENOTDIR, 20},
    {EISDIR, 21},      {EINVAL, 22},        {ENFILE, 23},   {EMFILE, 24},      {ENOTTY, 25},
    {ETXTBSY, 13},     {EFBIG, 27},         {ENOSPC, 28},   {ESPIPE, 29},      {EROFS, 30},
    {EMLINK, 31},      {EPIPE, 32},         {EDOM, 33},     {ERANGE, 34},      {EDEADLK, 36},
    {ENAMETOOLONG, 38}, {ENOLCK, 39},       {ENOSYS, 40},   {ENOTEMPTY, 41},   {EILSEQ, 42},
    {EDQUOT, 28},      {ELOOP, 20},         {EOVERFLOW, 27}, {ESTALE, 2},      {ETIMEDOUT, 11},
};

// Windows error code -> C-library number, indexed by the code (0-88).
constexpr int32_t kOsErrorTable[89] = {
    22, 22, 2,  2,  24, 13, 9,  12, 12, 12,  // 0-9
    7,  8,  22, 22, 12, 2,  13, 18, 2,  13,  // 10-19
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13,  // 20-29
    13, 13, 13, 13, 13, 13, 13, 22, 22, 22,  // 30-39
    22, 22, 22, 22, 22, 22, 22, 22, 22, 22,  // 40-49
    22, 22, 22, 2,  22, 22, 22, 22, 22, 22,  // 50-59
    22, 22, 22, 22, 22, 13, 22, 2,  22, 22,  // 60-69
    22, 22, 22, 22, 22, 22, 22, 22, 22, 22,  // 70-79
    17, 22, 13, 13, 22, 22, 22, 22, 22,      // 80-88
};

}  // namespace

int32_t os_error_from_errno(int linux_errno) {
  for (const ErrnoPair& pair : kErrnoTable)
    if (pair.linux_errno == linux_errno) return pair.crt;
  return kCrtEINVAL;
}

int32_t crt_error_from_oserror(int32_t code) {
  if (code < 0) return 65535;
  if (code > 88) return kOsErrorTable[22];
  return kOsErrorTable[code];
}
