// The database-gateway protocol's codes and sizes: the one header the
// gateway client and any peer speaking to it share. Only constants live
// here; each side builds and reads its messages from the layouts below.
//
// Transport: one TCP connection per gateway device. The gateway opens it
// with a 10-byte greeting (first byte "S": no login needed). Every request
// gets one reply, except the logout (39). All integers big-endian.
//
// Request:  0 u16  length of the whole request, header included
//           2 u16  request code
//           4 u16  table handle (the BASIC channel; 0 where noted)
//           6 ...  data, by code
//           At least 10 bytes always cross the wire: a shorter request is
//           followed by the buffer's next bytes, its length field unchanged.
// Reply:    0 u16  length of the whole reply (10 for a bare header)
//           2 u32  status: 0, or a channel status-word value (bit 30 and
//                  one condition bit)
//           6 u32  extended value: the database's own error code; in the
//                  login accept the session value
//          10 ...  data (the row of a read)
// Login replies are 10-byte headers whose byte 2 is the reply type
// (GatewayLoginReply); type 154 is followed by length - 10 text bytes.
//
// Login (38): 4 u8 0; 5 u8 login option; 6 u8 L; 7 L bytes user "/"
// password (the password rotated left 3 bits as one bit string, then every
// byte inverted); u8 H and "<host> <pid>"; u8 D and the database name;
// u8 WAITLOCK; u32 session value; u8 SQL-NUMERIC-NULLS.
//
// Rows: the columns in field order; every column is its text up to its last
// non-blank, followed by 0x8A when that is shorter than the column's width
// (an all-blank column is 0x8A alone). Open reply data: the key-description
// block: per key FF FF, the key number, 5 bytes per part (field number from
// 1, reserved, flags bit 0 descending, substring start from 1 or 0, length
// or 0), then 00.
//
// Text tables (opened with 43): one key column and a long text.
//   43 data: u8 length and the text table's name; u8 key width W; u8 number
//           of key fields; their names (20 bytes each) and their field
//           descriptors. Reply: a key-description block (key 0).
//   Row:    W bytes KEY_FIELD; 14 CREATE_DATE and 14 CHANGE_DATE
//           ("MMDDYYYYHHMISS"; 14 blanks in an update: as it was); 3 digits
//           TEXT_WIDTH (the longest line); then, in a read reply, the first
//           line, in an insert or update (2/3, 102/103 while batches follow)
//           the first batch. Rows of text tables are never packed.
//   Batch:  u16 byte count of the entries that follow, then per line a u16
//           length and the line; at most 64000 bytes of entries.
//   44      none; the reply's data is the read's next line, a bare reply
//           says no line is left.
//   45/145  a further batch (145 while more follow).
//   Reads and the delete (4) carry the key as W bytes; 22 answers KEY_FIELD.
//
// Resync: after 10 s of silence the client sends "PLEASESYNC"; the gateway
// answers "SYNCAKNOWL", which the client drops before the reply it waits
// for. A reader waits 10 s at most, 20 times.
#pragma once
#include <cstddef>
#include <cstdint>

namespace gateway {

enum GatewayCode : uint16_t {
  kGwOpen = 0,
  kGwClose = 1,
  kGwInsert = 2,
  kGwUpdate = 3,
  kGwDelete = 4,
  kGwReadKey = 5,          // base read codes 5-13 and 22
  kGwReadNext = 6,
  kGwReadPrevious = 7,
  kGwReadAtOrAfter = 8,
  kGwReadAfter = 9,
  kGwReadAtOrBefore = 10,
  kGwReadBefore = 11,
  kGwReadFirst = 12,
  kGwReadLast = 13,
  kGwCreate = 14,
  kGwReadExact = 22,
  kGwUnlockTable = 27,
  kGwEndLockedRead = 28,
  kGwSetCtc = 29,
  kGwGetCtc = 30,
  kGwErase = 36,
  kGwLockTable = 37,
  kGwLogin = 38,
  kGwLogout = 39,
  kGwClear = 40,
  kGwRename = 41,
  kGwOpenText = 43,
  kGwTextChunkRead = 44,
  kGwTextChunkWrite = 45,
  kGwOpenDescribed = 46,
  kGwInsertMore = 102,
  kGwUpdateMore = 103,
  kGwTextChunkWriteMore = 145,
};

// Offsets added to a base read code.
constexpr uint16_t kGwReadKeep = 50;
constexpr uint16_t kGwReadIndexed = 100;  // 105 by record index, 108 index query
constexpr uint16_t kGwReadLocked = 400;

enum GatewayLoginReply : uint8_t {
  kGwLoginAccepted = 0,
  kGwLoginRequired = 151,
  kGwLoginRefused = 152,
  kGwLoginMessage = 154,
  kGwLoginRepeat = 156,
  kGwLoginNoSecurityFile = 157,
};

constexpr size_t kGwHeaderSize = 10;
constexpr size_t kGwRequestHeaderSize = 6;
constexpr size_t kGwMinimumSend = 10;
constexpr uint8_t kGwColumnEnd = 0x8A;
constexpr uint8_t kGwNoLoginGreeting = 'S';
constexpr size_t kGwIndexDigits = 12;
constexpr size_t kGwLoginTextMax = 62;
constexpr size_t kGwRenameNameMax = 65;
constexpr char kGwSyncRequest[] = "PLEASESYNC";
constexpr char kGwSyncAnswer[] = "SYNCAKNOWL";
constexpr size_t kGwSyncSize = 10;
constexpr int kGwWaitSeconds = 10;
constexpr int kGwWaitsMax = 20;
constexpr size_t kGwTextDateWidth = 14;
constexpr size_t kGwTextWidthDigits = 3;
constexpr size_t kGwTextBatchMax = 64000;
constexpr uint16_t kGwPortOracle = 5673;
constexpr uint16_t kGwPortMssql = 5674;
constexpr uint16_t kGwPortMysql = 5675;

}  // namespace gateway
