// The internal code: the byte-coded form in which every statement is held,
// stored and executed. The compiler writes it, the main loop runs it, the
// lister turns it back into text and program files carry it unchanged, so
// every code byte and operand layout is fixed here once.
#pragma once
#include <cstdint>

#include "engine/big_endian.h"

// ---- Code ranges --------------------------------------------------------
// 0x00-0x4F statement codes (and the first byte of a jump word inside an
// expression), 0x50-0x60 operators, 0x61-0x8C functions, 0x8D/0x8E/0x8F
// prefixes, 0x90-0x9F system variables, 0xA0-0xAF special operands,
// 0xB0-0xBF options, 0xC0-0xDF variable references, 0xE0-0xFF constants,
// statement ends and markers.
constexpr uint8_t kCodeLastStatement = 0x4F;
constexpr uint8_t kCodeExtendedExpr = 0x8D;  // 0x8D k: expression opcode k (0x90-0xE6)
constexpr uint8_t kCodeExtendedStmt = 0x8E;  // 0x8E v: statement v (0x50-0x94); "%" view flag
constexpr uint8_t kCodeUserFnLetter = 0x8F;  // 0x8F n: FNx, n bits 0-4 letter, bit 7 string

// ---- Statement codes (slots of the statement table) ---------------------
enum StatementCode : uint8_t {
  kStmtOnGoto = 0x00, kStmtOnGosub = 0x01, kStmtStart = 0x02, kStmtRelease = 0x03,
  kStmtRun = 0x04, kStmtCall = 0x05, kStmtEnter = 0x06, kStmtExit = 0x07,
  kStmtSettrace = 0x08, kStmtEndtrace = 0x09, kStmtEscape = 0x0A, kStmtLoad = 0x0B,
  kStmtDelete = 0x0C, kStmtEdit = 0x0D, kStmtMerge = 0x0E, kStmtList = 0x0F,
  kStmtSave = 0x10, kStmtProgram = 0x11, kStmtIndexed = 0x12, kStmtSerial = 0x13,
  kStmtSort = 0x14, kStmtDirect = 0x15, kStmtSystem = 0x16, kStmtFile = 0x17,
  kStmtErase = 0x18, kStmtAdd = 0x19, kStmtAddr = 0x1A, kStmtDrop = 0x1B,
  kStmtEnable = 0x1C, kStmtDisable = 0x1D, kStmtReserve = 0x1E, kStmtIgnore = 0x1F,
  kStmtOpen = 0x20, kStmtClose = 0x21, kStmtLock = 0x22, kStmtUnlock = 0x23,
  kStmtPut = 0x24, kStmtPrint = 0x25, kStmtWrite = 0x26, kStmtRemove = 0x27,
  kStmtGet = 0x28, kStmtInput = 0x29, kStmtRead = 0x2A, kStmtExtract = 0x2B,
  kStmtFind = 0x2C, kStmtRename = 0x2D, kStmtFloatingPoint = 0x2E, kStmtPrecision = 0x2F,
  kStmtReset = 0x30, kStmtClear = 0x31, kStmtBegin = 0x32, kStmtStop = 0x33,
  kStmtEnd = 0x34, kStmtOn = 0x35, kStmtGoto = 0x36, kStmtGosub = 0x37,
  kStmtSeterr = 0x38, kStmtSetesc = 0x39, kStmtFor = 0x3A, kStmtExitto = 0x3B,
  kStmtReturn = 0x3C, kStmtNext = 0x3D, kStmtRetry = 0x3E, kStmtExecute = 0x3F,
  kStmtRem = 0x40, kStmtDim = 0x41, kStmtTable = 0x42, kStmtIolist = 0x43,
  kStmtDef = 0x44, kStmtSettime = 0x45, kStmtSetday = 0x46, kStmtWait = 0x47,
  kStmtIfOld = 0x48, kStmtLet = 0x49, kStmtInputRecord = 0x4A, kStmtReadRecord = 0x4B,
  kStmtExtractRecord = 0x4C, kStmtFindRecord = 0x4D, kStmtPrintRecord = 0x4E,
  kStmtWriteRecord = 0x4F,
  // Written after 0x8E.
  kStmtEncrypt = 0x50, kStmtPsave = 0x51, kStmtNoop = 0x52, kStmtSync = 0x53,
  kStmtPread = 0x54, kStmtPreadRecord = 0x55, kStmtPextract = 0x56,
  kStmtPextractRecord = 0x57, kStmtIf = 0x58, kStmtFinput = 0x59, kStmtInitfile = 0x5A,
  kStmtFprint = 0x5B, kStmtLetPr3 = 0x5C, kStmtShortvar = 0x5D, kStmtLongvar = 0x5E,
  kStmtInputEdt = 0x5F, kStmtInputEdtRecord = 0x60, kStmtWindow = 0x61, kStmtMsort = 0x62,
  kStmtAddsort = 0x63, kStmtRemsort = 0x64, kStmtOpenCommand = 0x65, kStmtDropAll = 0x66,
  kStmtWhile = 0x67, kStmtWend = 0x68, kStmtEscon = 0x69, kStmtEscoff = 0x6A,
  kStmtLabel = 0x6B, kStmtInsertArray = 0x6C, kStmtDeleteArray = 0x6D, kStmtKisam = 0x6E,
  kStmtEditf = 0x6F, kStmtSetPrefix = 0x70, kStmtSetDir = 0x71, kStmtText = 0x72,
  kStmtSetDatestrings = 0x73, kStmtFixup = 0x74, kStmtSymtab = 0x75, kStmtFcreate = 0x76,
  kStmtDimBounds = 0x77, kStmtDump = 0x78, kStmtSetDrive = 0x79, kStmtSetTracemode = 0x7A,
  kStmtEscapeWhen = 0x7B, kStmtXcall = 0x7C, kStmtFormat = 0x7D, kStmtSetPrm = 0x7E,
  kStmtLogOpen = 0x7F, kStmtLogClose = 0x80, kStmtTransactionBegin = 0x81,
  kStmtCommit = 0x82, kStmtRollback = 0x83, kStmtLetFmd = 0x84, kStmtSetDatemask = 0x85,
  kStmtSetCmask = 0x86, kStmtSetHotkey = 0x87, kStmtSeterrOn = 0x88, kStmtSeterrOff = 0x89,
  kStmtLetFmt = 0x8A, kStmtPackArray = 0x8B, kStmtUnpackArray = 0x8C,
  kStmtEndEscapeWhen = 0x8D, kStmtGlobalEscapeWhen = 0x8E, kStmtSetErc = 0x8F,
  kStmtClearErc = 0x90, kStmtSetCtl = 0x91, kStmtSetTerm = 0x92, kStmtSetTcb = 0x93,
  kStmtSetCtc = 0x94,
};
constexpr uint8_t kLastStatementCode = 0x94;

// ---- Operators -----------------------------------------------------------
constexpr uint8_t kOpGroupOpen = 0x50;   // "(" of a condition holding AND/OR
constexpr uint8_t kOpGroupClose = 0x51;  // its ")"
constexpr uint8_t kOpEqAll = 0x53;
constexpr uint8_t kOpEq = 0x54;
constexpr uint8_t kOpGt = 0x55;
constexpr uint8_t kOpNe = 0x56;
constexpr uint8_t kOpLe = 0x57;
constexpr uint8_t kOpGe = 0x58;
constexpr uint8_t kOpLt = 0x59;
constexpr uint8_t kOpPower = 0x5A;
constexpr uint8_t kOpDiv = 0x5B;
constexpr uint8_t kOpMul = 0x5C;
constexpr uint8_t kOpSub = 0x5D;
constexpr uint8_t kOpAdd = 0x5E;
constexpr uint8_t kOpConcat = 0x5F;
constexpr uint8_t kOpNeg = 0x60;
constexpr uint8_t kFirstFunction = 0x61;
constexpr uint8_t kLastFunction = 0x8C;

// Extended expression opcodes that only the compiler emits (after 0x8D).
constexpr uint8_t kXLike = 0xB1;
constexpr uint8_t kXWin = 0xB0;
constexpr uint8_t kXTruth = 0xBA;
constexpr uint8_t kXStl = 0xBB;
constexpr uint8_t kXPfl = 0x9D;
constexpr uint8_t kXPfp = 0x9E;
constexpr uint8_t kXUserFnByName = 0xC9;  // then 16-bit function-name number
constexpr uint8_t kXStrNtp = 0xD3;
constexpr uint8_t kXNumNtp = 0xD4;
constexpr uint8_t kXApi = 0xE2;
constexpr uint8_t kXApiNumber = 0xE3;

// ---- Special operands and markers 0xA0-0xAF ------------------------------
constexpr uint8_t kCodeFastNext = 0xA0;
constexpr uint8_t kCodeLabelRef = 0xA1;     // then 16-bit label number
constexpr uint8_t kCodeRefOperand = 0xA2;   // the reference itself is the operand
constexpr uint8_t kCodeIntVar = 0xA3;       // integer variable ("%")
constexpr uint8_t kCodeIntArray = 0xA4;     // integer array ("%[")
constexpr uint8_t kCodeBoundColon = 0xA5;   // DIM lower:upper
constexpr uint8_t kCodeFormatJoin = 0xA6;   // "&" between formats
constexpr uint8_t kCodeNtpSize = 0xA7;      // after the SIZ= value of NUM( with NTP=
constexpr uint8_t kCodeFormatRef = 0xA8;    // 0xA8/0xA9: 4 bytes
constexpr uint8_t kCodeDataNameRef = 0xAA;  // 0xAA-0xAD: 12 bytes
constexpr uint8_t kCodeFormatVarRef = 0xAE; // 0xAE/0xAF + 3-byte variable reference

// ---- Options 0xB0-0xBF (0x8E after them selects the second set) ----------
enum OptionCode : uint8_t {
  kOptBlk = 0xB0, kOptBnk = 0xB1, kOptDom = 0xB2, kOptEnd = 0xB3, kOptErr = 0xB4,
  kOptInd = 0xB5, kOptIol = 0xB6, kOptIsz = 0xB7, kOptKey = 0xB8, kOptSiz = 0xB9,
  kOptTbl = 0xBA, kOptTim = 0xBB, kOptFnErr = 0xBC, kOptLen = 0xBD, kOptPwd = 0xBE,
  kOptAtr = 0xBF,
  // Followed by 0x8E.
  kOptSrt = 0xB0, kOptOpt = 0xB1, kOptEdt = 0xB2, kOptSep = 0xB3, kOptDev = 0xB4,
  kOptErc = 0xB5, kOptFnErc = 0xB6,
};

// ---- Variable references 0xC8-0xCF --------------------------------------
constexpr uint8_t kCodeVarRef = 0xC8;
constexpr uint16_t kVarRefClass = 0xC800;    // W bits 15-11 = 11001
constexpr uint16_t kVarRefString = 0x0400;   // W bit 10
constexpr uint16_t kVarRefTarget = 0x0200;   // W bit 9
constexpr uint16_t kVarRefSubscript = 0x0080;  // one subscript (bits 8-7 count)
constexpr uint16_t kVarRefSubstring = 0x0020;  // one substring position (bits 6-5)
constexpr uint16_t kVarRefWholeArray = 0x00E0; // bits 8-5 = 0111
constexpr uint16_t kVarRefNumberMask = 0x1FFF; // X bits 12-0

// ---- Constants, statement ends and markers 0xE0-0xFF ---------------------
constexpr uint8_t kCodeLineRef = 0xE0;      // hi lo
constexpr uint8_t kCodeChannelEnd = 0xE1;
constexpr uint8_t kCodeSkip = 0xE2;         // then an integer constant
constexpr uint8_t kCodeString = 0xE3;       // n, bytes
constexpr uint8_t kCodeLongString = 0xE4;   // hi lo, bytes
constexpr uint8_t kCodeHexString = 0xE5;    // n, bytes
constexpr uint8_t kCodeLongHexString = 0xE6;
constexpr uint8_t kCodeStmtSep = 0xE7;      // ";"
constexpr uint8_t kCodeInt32 = 0xE8;        // 4 bytes
constexpr uint8_t kCodeHundredths = 0xE9;   // 4 bytes
constexpr uint8_t kCodeDecimal = 0xEA;      // exponent, 6 mantissa bytes
constexpr uint8_t kCodeByte = 0xEB;         // n
constexpr uint8_t kCodeAssignSep = 0xEC;    // "," between LET/DIM items
constexpr uint8_t kCodeSkipItem = 0xED;     // "*" item
constexpr uint8_t kCodeMnemonic = 0xEE;
constexpr uint8_t kCodeValidation = 0xEF;
constexpr uint8_t kCodeItem = 0xF0;
constexpr uint8_t kCodeOutputItem = 0xF1;
constexpr uint8_t kCodeLineEnd = 0xF2;
constexpr uint8_t kCodeErrorLine = 0xF3;
constexpr uint8_t kCodeHeadEnd = 0xF4;
constexpr uint8_t kCodeNoExec = 0xF5;
constexpr uint8_t kCodeAt1 = 0xF6;
constexpr uint8_t kCodeAt2 = 0xF7;
constexpr uint8_t kCodeStructEnd = 0xF8;    // FI; end of FN arguments
constexpr uint8_t kCodeValidLen = 0xF9;
constexpr uint8_t kCodeValidEnd = 0xFA;
constexpr uint8_t kCodeTableData = 0xFB;    // hi lo, bytes
constexpr uint8_t kCodeLocal = 0xFC;        // LOCAL / FORMAT
constexpr uint8_t kCodePhysical = 0xFD;
constexpr uint8_t kCodeMain = 0xFE;
constexpr uint8_t kCodeUnwind = 0xFF;

// Jump words of AND/OR: 16-bit big-endian, bit 15 clear, bit 14 = OR.
constexpr uint16_t kJumpOr = 0x4000;
constexpr uint16_t kJumpDistanceMask = 0x3FFF;
constexpr uint32_t kMaxAndJump = 16383;
constexpr uint32_t kMaxOrJump = 4095;

// ---- Stored lines ---------------------------------------------------------
// Length field: one byte when the whole line is at most 255 bytes, else a
// zero byte and a 16-bit length that counts the three length bytes.
inline uint32_t stored_line_length(const uint8_t* line) {
  return line[0] != 0 ? line[0] : load_be16(line + 1);
}
inline uint32_t stored_line_header(const uint8_t* line) { return line[0] != 0 ? 1u : 3u; }
inline uint16_t stored_line_number(const uint8_t* line) {
  return load_be16(line + stored_line_header(line));
}
// Total stored size of a line whose code (line number included) has n bytes.
inline uint32_t stored_line_size(uint32_t code_bytes) {
  return code_bytes + 1 <= 255 ? code_bytes + 1 : code_bytes + 3;
}

// Length in bytes of the opcode at p (the byte itself included), by the one
// stepping rule that every scanner of code shares. Returns 0 when the rest
// of the line is text or its end (0xF2, 0xF3, REM/TABLE text): the scan of
// the line stops there. at_statement_start tells that p begins a statement.
inline uint32_t opcode_length(const uint8_t* p, bool at_statement_start) {
  uint8_t b = p[0];
  if (b == kCodeLineEnd || b == kCodeErrorLine) return 0;
  if (b <= kCodeLastStatement) {
    if (at_statement_start && (b == kStmtRem || b == kStmtTable)) return 0;
    if (b == kStmtEdit) return 4u + load_be16(p + 2);
    return 1;
  }
  if (b >= 0x53 && b <= 0x59) return p[1] <= kCodeLastStatement ? 3 : 1;
  if (b < 0x80) return 1;
  if (b == kCodeExtendedExpr) {
    if (p[1] == kXLike || p[1] == kXTruth) return p[2] <= kCodeLastStatement ? 4 : 2;
    if (p[1] == kXUserFnByName) return 4;
    return 2;
  }
  if (b == kCodeExtendedStmt || b == kCodeUserFnLetter) return 2;
  if (b < 0xA0) return 1;
  if (b == kCodeLabelRef) return 3;
  if (b >= 0xA8 && b <= 0xAF) {
    uint32_t n = b <= 0xA9 ? 4 : (b <= 0xAD ? 12 : 4);
    return p[n] == kCodeExtendedStmt ? n + 1 : n;
  }
  if (b < 0xB0) return 1;
  if (b < 0xC0) return p[1] == kCodeExtendedStmt ? 2 : 1;
  if (b < 0xD0) return 3;
  if (b < 0xE0) return (b >= 0xD8 && b <= 0xDB) ? 3 : 2;
  switch (b) {
    case kCodeLineRef: return 3;
    case kCodeString: case kCodeHexString: return 2u + p[1];
    case kCodeLongString: case kCodeLongHexString: return 3u + load_be16(p + 1);
    case kCodeInt32: case kCodeHundredths: return 5;
    case kCodeDecimal: return 8;
    case kCodeByte: return 2;
    case kCodeMnemonic: return p[1] >= 0x20 ? 3 : 2u + p[1];
    case kCodeTableData: return 3u + load_be16(p + 1);
    default: return 1;
  }
}
