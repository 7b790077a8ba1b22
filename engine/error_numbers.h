// The error numbers, one name each, named by the text the message table
// (engine/error_messages.cpp) shows for them. Jump values that are not
// errors (restart, error 0, not provided) live in engine/errors.h.
#pragma once
#include <cstdint>

constexpr int32_t kErrEndOfRecord = 1;
constexpr int32_t kErrEndOfFile = 2;
constexpr int32_t kErrKeyNotFound = 3;
constexpr int32_t kErrFileCorrupt = 7;
constexpr int32_t kErrFileId = 10;            // file ID size or key usage
constexpr int32_t kErrMissingKey = 11;        // missing or duplicate key
constexpr int32_t kErrNotFound = 12;          // undefined or duplicate file ID
constexpr int32_t kErrAccess = 13;            // file/device access
constexpr int32_t kErrUsage = 14;             // file/device usage
constexpr int32_t kErrDiskSpace = 15;
constexpr int32_t kErrDirectoryCapacity = 16;
constexpr int32_t kErrParameter = 17;         // invalid parameter
constexpr int32_t kErrEncryption = 18;        // illegal program encryption
constexpr int32_t kErrProgramFormat = 19;     // program format or size
constexpr int32_t kErrSyntax = 20;            // statement structure
constexpr int32_t kErrLineNumber = 21;        // statement number error
constexpr int32_t kErrUninitialized = 22;     // uninitialized variable
constexpr int32_t kErrFunctionName = 24;      // function name definition
constexpr int32_t kErrUndefinedFunction = 25;
constexpr int32_t kErrVariableUsage = 26;
constexpr int32_t kErrReturn = 27;            // RETURN without GOSUB
constexpr int32_t kErrNextWithoutFor = 28;
constexpr int32_t kErrMnemonic = 29;          // undefined mnemonic constant
constexpr int32_t kErrChecksum = 30;          // program checksum
constexpr int32_t kErrInternalStack = 31;
constexpr int32_t kErrRecordTooLarge = 32;    // record too large for buffer
constexpr int32_t kErrMemory = 33;            // memory capacity
constexpr int32_t kErrStackOverflow = 34;     // FOR/NEXT GOSUB/RETURN stack
constexpr int32_t kErrListerStack = 35;
constexpr int32_t kErrMismatch = 36;          // CALL/ENTER mismatch
constexpr int32_t kErrTableOverflow = 37;     // structure/locate table overflow
constexpr int32_t kErrPublicProgram = 38;     // illegal command in a public program
constexpr int32_t kErrPublicEscape = 39;      // escape in a public program
constexpr int32_t kErrOverflow = 40;          // numeric value overflow
constexpr int32_t kErrRange = 41;             // integer range
constexpr int32_t kErrSubscript = 42;         // nonexistent subscript
constexpr int32_t kErrFormatMask = 43;        // numeric format mask overflow
constexpr int32_t kErrStepZero = 44;
constexpr int32_t kErrStatementUsage = 45;
constexpr int32_t kErrStringSize = 46;
constexpr int32_t kErrSubstring = 47;         // invalid substring reference
constexpr int32_t kErrVerification = 48;      // input verification
constexpr int32_t kErrGlobalVariable = 49;
constexpr int32_t kErrPrimarySort = 50;       // cannot remove primary sort
constexpr int32_t kErrMsortSorts = 51;
constexpr int32_t kErrKisamSorts = 52;
constexpr int32_t kErrSegments = 53;          // too many segment definitions
constexpr int32_t kErrFirstSortDuplicates = 54;  // primary key must be unique
constexpr int32_t kErrSortName = 55;          // sort name too long
constexpr int32_t kErrFieldNumber = 56;       // field number greater than 255
constexpr int32_t kErrSortMode = 57;          // undefined mode
constexpr int32_t kErrNoField = 58;           // field does not exist
constexpr int32_t kErrNoWindowTerminal = 70;  // no window terminal driver
constexpr int32_t kErrWindowName = 75;        // bad window name
constexpr int32_t kErrWindowNumber = 77;      // window number out of range
constexpr int32_t kErrUnexpectedOs = 103;     // unexpected operating system error
constexpr int32_t kErrInterrupt = 127;        // the escape key (no text of its own)
constexpr int32_t kErrForeignServer = 150;
constexpr int32_t kErrUndefinedFormat = 161;
constexpr int32_t kErrFormatNotIncluded = 162;
