// The remote file-server protocol's codes, sizes and scrambler constants: the
// one header the client (extdata/remote_*.cpp) and any peer speaking to it
// share. Only constants live here; each side builds and reads messages from
// the layouts below on its own.
//
// Transport: one TCP connection per server host and port. Every operation is
// one request and, except request 41, one reply. All integers big-endian.
//
// Request (client -> server), a fixed part of 43 bytes cleared per request:
//   0  u8   type: 0 plain, 4 packed; | 0x10 when scrambled
//   1  u24  whole message length including these 4 bytes (request 38 also
//           counts the data block sent right behind the message)
//   4  u16  sequence number (every request built takes the next; 65535 -> 0)
//   6  u16  request code (RemoteCode)
//   8  u16  channel (BASIC channel number) or a request-specific value
//  10  u32  count (sort descriptions)
//  14  u8   key length
//  15  u32  record count (request 69: bytes 15, 16 two flags)
//  19  u32  record length (SIZ= of an OPEN; request 69: the operation code)
//  23  u8   mode byte (FST( mode, XFD( selector, statement code, client level)
//  24  u8   flags (open flags or I/O flags)
//  25  u48  position (record index or byte offset)
//  31  u32  value (reads: SIZ= as u16 at 31-32)
//  35  u8   length of item 1 (path or name; device-search OPEN: entry count)
//  36  u8   length of item 2 (second path or device path)
//  37  u8   length of item 3 (key)
//  38  u8   length of item 4 (sort name)
//  39  u32  length of item 5 (data)
//  43  ...  the items in the order the request lists them
//
// Device-search OPEN (7 or 43 with open flag 0x20): item 1 is a run of
// entries {u8 device number (1-based in the device table), u8 path length,
// path} and byte 35 counts them. The reply body begins with the entry of
// the device that has the file, {u8 device number, u8 length, path}, and
// the open reply follows.
//
// Reply (server -> client):
//   0  u8   type: 0 data, 4 packed data, 1/2/8 error; | 0x10 when scrambled
//   1  u24  data reply: body length (NOT counting these 4 bytes);
//           error reply: the server's error number (a BASIC error number)
//   4  ...  body. Error bodies: type 2 begins with a u16 OS error; numbers
//           166, 167, 169 begin with a 30-byte detail text; 107 with four
//           u32 values. A reader waits for at least those bytes.
//
// Resynchronisation: after silence the client sends "SYNCREQ" + u16 counter
// (9 bytes); the server answers "SYNCACK" + the same counter and the client
// sends its request again unchanged. A stray "SYNCACK" in front of a reply is
// skipped.
//
// Packing (server level >= 1, type 0, message longer than 6 bytes): more than
// 2 zero bytes at the end (never counting into the 4 header bytes) are
// replaced by their count as u16; type becomes 4, length shrinks by
// count - 2. A packed reply's last two body bytes are the zero count to put
// back. Request 38 with a data block is never packed nor scrambled.
//
// Scrambling (SECURE server of level >= 2, seed from byte 29 of the request
// 58 reply, 0 = none): a key table of 25 u32 words, five rows of five,
// generated from the seed by
//     s = seed   (a Lehmer generator, exact in integers as in decimals)
//     repeat 25 times: s = (s * kScramblerMultiplier) mod kScramblerModulus;
//                      key[i] = s
// The message is XORed from byte 12 to its end (never past it) in blocks of
// 20 bytes, five words each; each key word covers 4 message bytes, its least
// significant byte first. The row is (sequence number mod 5); word j of a
// block uses row[j] when bit 0x10 of the sequence number is set, row[4 - j]
// otherwise. Messages shorter than 13 bytes are not scrambled. Requests are
// packed first and scrambled second; replies are unscrambled first (with the
// sequence number of the request just sent) and unpacked second.
#pragma once
#include <cstddef>
#include <cstdint>

namespace remote {

enum RemoteCode : uint16_t {
  kReqCreateDirect = 0,
  kReqCreateIndexed = 1,
  kReqCreateSerial = 2,
  kReqCreateSort = 3,
  kReqCreateMsort = 4,
  kReqCreateKisam = 5,
  kReqCreateText = 6,
  kReqOpen = 7,
  kReqClose = 8,
  kReqFind = 9,
  kReqFindRecord = 10,
  kReqPread = 11,
  kReqPreadRecord = 12,
  kReqRead = 13,
  kReqReadRecord = 14,
  kReqPextract = 15,
  kReqPextractRecord = 16,
  kReqExtract = 17,
  kReqExtractRecord = 18,
  kReqWriteRecord = 19,
  kReqWrite = 20,
  kReqFky = 21,
  kReqPky = 22,
  kReqKey = 23,
  kReqLky = 24,
  kReqInd = 25,
  kReqErase = 26,
  kReqRename = 27,
  kReqLock = 28,
  kReqUnlock = 29,
  kReqInitfile = 30,
  kReqRemove = 31,
  kReqAddsort = 32,
  kReqRemsort = 33,
  kReqFid = 34,
  kReqFst = 35,
  kReqXfd = 36,
  kReqCreateProgram = 37,
  kReqWriteBlock = 38,
  kReqReadWholeFile = 39,
  kReqTaskEnd = 41,
  kReqBeforeImage = 42,
  kReqAdd = 43,
  kReqDrop = 44,
  kReqPasswordCheck = 45,
  kReqEncryptPassword = 46,
  kReqEncryptStep1 = 47,
  kReqEncryptStep2 = 48,
  kReqEncryptStep3 = 49,
  kReqJournalWrite1 = 50,
  kReqJournalWrite2 = 51,
  kReqLogCutBack = 52,
  kReqJournalAppend = 53,
  kReqLogReadBlock = 54,
  kReqLogWriteBlock = 55,
  kReqJournalState = 56,
  kReqReleaseLocks = 57,
  kReqSessionInfo = 58,
  kReqTaskNumber = 61,
  kReqSessionStart = 62,
  kReqBeginProgram = 63,
  kReqPrmSettings = 64,
  kReqServerCheck = 65,
  kReqLoadFormat = 66,
  kReqLoadLink = 67,
  kReqTable = 68,
  kReqFormatIo = 69,
  kReqHello = 70,
  kReqReconnect = 71,
};

// Header type byte.
constexpr uint8_t kTypeData = 0;
constexpr uint8_t kTypeError = 1;
constexpr uint8_t kTypeOsError = 2;
constexpr uint8_t kTypePacked = 4;
constexpr uint8_t kTypeErrorAlt = 8;
constexpr uint8_t kTypeScrambled = 0x10;

// Sizes.
constexpr size_t kHeaderSize = 4;
constexpr size_t kRequestFixedSize = 43;
constexpr size_t kMessageBufferSize = 65536;  // request and reply buffers
constexpr size_t kReplyCapacity = 65535;
constexpr size_t kSendPiece = 1472;
constexpr size_t kMaxRemotePath = 194;
constexpr size_t kMaxSortName = 20;
constexpr size_t kSortDescriptionSize = 160;
constexpr size_t kMaxSortParts = 16;
constexpr size_t kMaxKeys = 16;
constexpr uint16_t kDefaultPort = 5680;
constexpr int kServerSlotCount = 36;

// Request field offsets.
constexpr size_t kOffType = 0;
constexpr size_t kOffLength = 1;
constexpr size_t kOffSequence = 4;
constexpr size_t kOffCode = 6;
constexpr size_t kOffChannel = 8;
constexpr size_t kOffCount = 10;
constexpr size_t kOffKeyLength = 14;
constexpr size_t kOffRecordCount = 15;
constexpr size_t kOffRecordLength = 19;
constexpr size_t kOffMode = 23;
constexpr size_t kOffFlags = 24;
constexpr size_t kOffPosition = 25;
constexpr size_t kOffValue = 31;
constexpr size_t kOffItem1Length = 35;
constexpr size_t kOffItem2Length = 36;
constexpr size_t kOffItem3Length = 37;
constexpr size_t kOffItem4Length = 38;
constexpr size_t kOffItem5Length = 39;
constexpr size_t kOffItems = 43;

// Request 70 (hello) fields.
constexpr size_t kHelloVersionAt = 43;   // "8.7.0" NUL, bytes 49-52 zero
constexpr size_t kHelloSystemAt = 53;    // 'W'
constexpr size_t kHelloHostAt = 55;      // NUL-terminated, 64-byte field
constexpr size_t kHelloHostField = 64;
constexpr size_t kHelloUserAt = 119;     // at most 15 characters and NUL
constexpr size_t kHelloUserMax = 15;
constexpr size_t kHelloSize = 135;
constexpr char kClientVersion[] = "8.7.0";

// Request 64: 32 PRM switch bytes at 43.
constexpr size_t kPrmSwitchesAt = 43;
constexpr size_t kPrmSwitchCount = 32;
// Request 46: 8 password bytes at 43, no item length.
constexpr size_t kPasswordAt = 43;
constexpr size_t kPasswordSize = 8;
// Requests 66 and 67: the dictionary argument block.
constexpr size_t kDictHeadAt = 43;       // argument bytes 0-6
constexpr size_t kDictNameAt = 50;       // argument bytes 8-16
constexpr size_t kDictNameLengthAt = 59; // u16
constexpr size_t kDictValuesAt = 61;     // three u32: 61, 65, 69
constexpr size_t kDictPathAt = 73;       // item 1
constexpr uint8_t kClientLevel = 2;      // mode byte of request 65

// Reply bodies.
constexpr size_t kServerCheckIdSize = 10;      // 65: bytes 0-9
constexpr size_t kServerCheckSystemAt = 10;    // 65: bytes 10-11
constexpr size_t kServerCheckLevelAt = 27;     // 65: byte 27
constexpr size_t kSessionInfoSize = 44;        // 58
constexpr size_t kSessionInfoSeedAt = 29;      // 58: byte 29
constexpr size_t kIndexReplySize = 6;          // 25: 48-bit record index
constexpr size_t kOpenReplyFixedSize = 14;     // 7/43: geometry, then FinRecord
constexpr size_t kErrorDetailSize = 30;        // 166, 167, 169
constexpr size_t kErrorValuesSize = 16;        // 107: four u32
constexpr size_t kOsErrorSize = 2;             // type 2
constexpr char kRejectedMark[] = "NOTALLOWED";

// Resynchronisation messages.
constexpr char kSyncRequestText[] = "SYNCREQ";
constexpr char kSyncAnswerText[] = "SYNCACK";
constexpr size_t kSyncTextSize = 7;
constexpr size_t kSyncMessageSize = 9;

// Open flags (byte 24 of 7 and 43).
constexpr uint8_t kOpenText = 0x01;
constexpr uint8_t kOpenOlib = 0x02;
constexpr uint8_t kOpenInittab = 0x04;
constexpr uint8_t kOpenTable = 0x08;
constexpr uint8_t kOpenLinkBlock = 0x10;
constexpr uint8_t kOpenDeviceSearch = 0x20;
constexpr uint8_t kOpenLinkIndex = 0x40;
constexpr uint8_t kOpenLinkSorts = 0x80;
// I/O flags (reads, writes, 69).
constexpr uint8_t kIoInd = 0x01;
constexpr uint8_t kIoKey = 0x02;
constexpr uint8_t kIoSrt = 0x04;
constexpr uint8_t kIoDom = 0x08;
constexpr uint8_t kIoLock = 0x10;
constexpr uint8_t kIoArgument = 0x20;
constexpr uint8_t kIoAppend = 0x40;

// Scrambler generator (see the header comment).
constexpr uint64_t kScramblerModulus = 2147483647u;  // 2^31 - 1
constexpr uint64_t kScramblerMultiplier = 16807u;
constexpr size_t kScramblerKeyWords = 25;
constexpr size_t kScramblerRowWords = 5;
constexpr size_t kScrambleStart = 12;
constexpr size_t kScrambleMinLength = 13;

}  // namespace remote
