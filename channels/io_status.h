// Condition bits of the status word g_io_status. A failed request sets
// kStatusFailed together with one condition bit; routines OR their bits in,
// so whoever starts a request clears the word first. Access-level code
// never raises: the executor turns the word into an error number.
#pragma once
#include <cstdint>

constexpr uint32_t kStatusFailed = 0x40000000;

constexpr uint32_t kStatusOsError = 0x1;             // C-library error kept in g_os_error
constexpr uint32_t kStatusAccess = 0x2;              // 13 File/Device Access
constexpr uint32_t kStatusResource = 0x4;            // no row: 103
constexpr uint32_t kStatusKeyUsage = 0x8;            // 10 File ID Size or Key Usage
constexpr uint32_t kStatusInvalidParameter = 0x10;   // 17 Invalid Parameter
constexpr uint32_t kStatusNotValidFile = 0x20;       // 19 Program Format or Size
constexpr uint32_t kStatusDirectoryFull = 0x40;      // 16 Disk Directory Capacity
constexpr uint32_t kStatusMnemonic = 0x80;           // 29 Undefined Mnemonic Constant
constexpr uint32_t kStatusMissingKey = 0x100;        // 11 Missing or Duplicate key
constexpr uint32_t kStatusRecordTooLarge = 0x200;    // 32 Record Too Large for Buffer
constexpr uint32_t kStatusEndOfFile = 0x400;         // 2 End-of-File
constexpr uint32_t kStatusNotFound = 0x800;          // 12 Undefined or Duplicate File ID
constexpr uint32_t kStatusHeld = 0x1000;             // 0: held by another channel, wait given up
constexpr uint32_t kStatusBusy = 0x2000;             // 0: record or file busy
constexpr uint32_t kStatusCorrupt = 0x4000;          // 7 File Corruption Detected
constexpr uint32_t kStatusErrorNumber = 0x8000;      // raise g_error_number
constexpr uint32_t kStatusPrimarySort = 0x10000;     // 50 Cannot Remove Primary Sort
constexpr uint32_t kStatusNoField = 0x20000;         // 58 Field Does Not Exist
constexpr uint32_t kStatusTransaction = 0x40000;     // 61 Transaction in Progress
constexpr uint32_t kStatusDataNameValue = 0x80000;   // 167 Invalid Value for Data Name
constexpr uint32_t kStatusDiskFull = 0x100000;       // 15 Out of Disk Space
constexpr uint32_t kStatusForeignServer = 0x200000;  // 150 Unexpected Foreign Server Error
constexpr uint32_t kStatusSavedError1 = 0x400000;    // g_status_error_number
constexpr uint32_t kStatusSavedError2 = 0x800000;    // g_status_error_number
constexpr uint32_t kStatusLinkReference = 0x1000000; // 179 Illegal Link Reference
constexpr uint32_t kStatusSavedError0 = 0x2000000;   // g_status_error_number
constexpr uint32_t kStatusUnwind = 0x20000000;       // end the statement quietly

// The values set as a whole by the file layers.
constexpr uint32_t kStatusFailOs = kStatusFailed | kStatusOsError;
constexpr uint32_t kStatusFailAccess = kStatusFailed | kStatusAccess;
constexpr uint32_t kStatusFailNotFound = kStatusFailed | kStatusNotFound;
constexpr uint32_t kStatusFailBusy = kStatusFailed | kStatusBusy;
constexpr uint32_t kStatusFailHeld = kStatusFailed | kStatusHeld;
constexpr uint32_t kStatusFailCorrupt = kStatusFailed | kStatusCorrupt;
constexpr uint32_t kStatusFailMissingKey = kStatusFailed | kStatusMissingKey;
constexpr uint32_t kStatusFailEndOfFile = kStatusFailed | kStatusEndOfFile;
