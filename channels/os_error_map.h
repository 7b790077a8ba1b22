// Operating-system error numbers as programs see them. The file layer keeps
// the C-library error numbers of the platform the dialect was written for
// (ENOENT 2, EAGAIN 11, EACCES 13, EDEADLOCK 36 ...); Linux numbers differ
// above 34, so every errno passes through one table before anything tests
// or stores it.
#pragma once
#include <cstdint>

// Error numbers of that C library that the file layer tests by value.
constexpr int32_t kCrtEPERM = 1;
constexpr int32_t kCrtENOENT = 2;
constexpr int32_t kCrtEINTR = 4;
constexpr int32_t kCrtEBADF = 9;
constexpr int32_t kCrtEAGAIN = 11;
constexpr int32_t kCrtEACCES = 13;
constexpr int32_t kCrtEEXIST = 17;
constexpr int32_t kCrtENOTDIR = 20;
constexpr int32_t kCrtEISDIR = 21;
constexpr int32_t kCrtEINVAL = 22;
constexpr int32_t kCrtENFILE = 23;
constexpr int32_t kCrtEMFILE = 24;
constexpr int32_t kCrtEFBIG = 27;
constexpr int32_t kCrtENOSPC = 28;
constexpr int32_t kCrtEDEADLOCK = 36;

// The program-visible number of a Linux errno value (EINVAL for one the
// table does not know).
int32_t os_error_from_errno(int linux_errno);

// The C-library number of a Windows error code (the listing and lock calls
// of the original reported those): codes above 88 count as entry 22, a
// negative code gives 65535.
int32_t crt_error_from_oserror(int32_t code);
