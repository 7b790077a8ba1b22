// The record manager's one entry point, its operation codes and the
// statuses it answers with (the published numbers of this interface), as
// the library exports them and the call layer uses them.
#pragma once
#include <cstdint>

struct MappedFileRegistry;

extern "C" {
using BtrcallEntry = int16_t (*)(uint16_t op, void* pos, void* data, uint32_t* len, void* key, uint8_t key_len,
                                 int8_t key_num);
int16_t BTRCALL(uint16_t op, void* pos, void* data, uint32_t* len, void* key, uint8_t key_len, int8_t key_num);
// The host's handler of faults in mapped files (platform/mapped_file.h),
// which the engine inside the manager shares. The manager reads and writes
// its files by calls only (their pages are checked as they are read).
using BtrvHostFaultsEntry = void (*)(const MappedFileRegistry* registry);
void btrv_use_host_faults(const MappedFileRegistry* registry);
}
constexpr const char* kBtrvHostFaultsEntry = "btrv_use_host_faults";

constexpr uint32_t kBtrvPositionBlock = 128;
constexpr uint32_t kBtrvKeyBuffer = 256;  // a call may write up to 255 key bytes

// Operations.
constexpr uint16_t kBtrvOpen = 0;
constexpr uint16_t kBtrvClose = 1;
constexpr uint16_t kBtrvInsert = 2;
constexpr uint16_t kBtrvUpdate = 3;
constexpr uint16_t kBtrvDelete = 4;
constexpr uint16_t kBtrvGetEqual = 5;
constexpr uint16_t kBtrvGetNext = 6;
constexpr uint16_t kBtrvGetPrevious = 7;
constexpr uint16_t kBtrvGetGreater = 8;
constexpr uint16_t kBtrvGetGreaterEqual = 9;
constexpr uint16_t kBtrvGetLess = 10;
constexpr uint16_t kBtrvGetLessEqual = 11;
constexpr uint16_t kBtrvGetFirst = 12;
constexpr uint16_t kBtrvGetLast = 13;
constexpr uint16_t kBtrvCreate = 14;
constexpr uint16_t kBtrvStat = 15;
constexpr uint16_t kBtrvGetPosition = 22;
constexpr uint16_t kBtrvGetDirect = 23;
constexpr uint16_t kBtrvVersion = 26;
constexpr uint16_t kBtrvUnlock = 27;
constexpr uint16_t kBtrvReset = 28;
constexpr uint16_t kBtrvCreateIndex = 31;
constexpr uint16_t kBtrvDropIndex = 32;
constexpr uint16_t kBtrvKeyOnly = 50;      // + a get operation
constexpr uint16_t kBtrvLockBias = 400;    // + a get: lock the record, no wait

// Open modes (the key number of the open).
constexpr int8_t kBtrvOpenNormal = -1;
constexpr int8_t kBtrvOpenExclusive = -4;

// Statuses.
constexpr int16_t kBtrvOk = 0;
constexpr int16_t kBtrvBadOperation = 1;
constexpr int16_t kBtrvIoError = 2;
constexpr int16_t kBtrvNotOpen = 3;
constexpr int16_t kBtrvKeyNotFound = 4;
constexpr int16_t kBtrvDuplicateKey = 5;
constexpr int16_t kBtrvBadKeyNumber = 6;
constexpr int16_t kBtrvBadPositioning = 8;
constexpr int16_t kBtrvEndOfFile = 9;
constexpr int16_t kBtrvKeyNotModifiable = 10;
constexpr int16_t kBtrvFileNotFound = 12;
constexpr int16_t kBtrvDiskFull = 18;
constexpr int16_t kBtrvRecordManagerInactive = 20;
constexpr int16_t kBtrvKeyBufferShort = 21;
constexpr int16_t kBtrvDataBufferShort = 22;
constexpr int16_t kBtrvPageSizeError = 24;
constexpr int16_t kBtrvKeyCount = 26;
constexpr int16_t kBtrvKeyPosition = 27;
constexpr int16_t kBtrvRecordLength = 28;
constexpr int16_t kBtrvKeyLength = 29;
constexpr int16_t kBtrvNotBtrieveFile = 30;
constexpr int16_t kBtrvFileExists = 59;
constexpr int16_t kBtrvRecordLocked = 84;
constexpr int16_t kBtrvFileLocked = 85;

// Key flags and extended types of a key description.
constexpr uint16_t kBtrvKeyDuplicates = 0x0001;
constexpr uint16_t kBtrvKeyModifiable = 0x0002;
constexpr uint16_t kBtrvKeySegmented = 0x0010;
constexpr uint16_t kBtrvKeyDescending = 0x0040;
constexpr uint16_t kBtrvKeyExtended = 0x0100;
constexpr uint8_t kBtrvTypeString = 0;
constexpr uint8_t kBtrvTypeAutoIncrement = 15;  // 4 bytes little-endian

// The file and key descriptions of create, stat and create index.
constexpr uint32_t kBtrvFileBlock = 16;
constexpr uint32_t kBtrvKeyBlock = 16;
