/*
 * Turns numeric codes of tokenised program statements into the keywords and layout data needed to
 * write them back as source text. Each lookup takes a code, checks its range, subtracts the
 * table's first code and returns a pointer into constant storage, or nullptr when nothing is
 * listed there. Position in a table is the only link between code and word, so an inserted or
 * removed entry renames all those after it. Nothing is modified at run time, so the lookups can be
 * called in any order and the returned pointers are never freed.
 */
#include "engine/lister_tables.h"

namespace {

// The trailing numbers give the slot of the first name in each group of eight. Names are not
// unique: GOTO is slot 0 and 54, IF is 72 and 88, DIM is 65 and 119, so a name cannot be mapped
// back to one slot. A lost comma would join two neighbouring literals, shift the later names down
// and leave nullptr in the last slot, all without a compile error.
const char* const kStatementNames[149] = {
    "GOTO", "GOSUB", "START", "RELEASE", "RUN", "CALL", "ENTER", "EXIT",            // 0
    "SETTRACE", "ENDTRACE", "ESCAPE", "LOAD", "DELETE", "EDIT", "MERGE", "LIST",     // 8
    "SAVE", "PROGRAM", "INDEXED", "SERIAL", "SORT", "DIRECT", "SYSTEM", "FILE",      // 16
    "ERASE", "ADD", "ADDR", "DROP", "ENABLE", "DISABLE", "RESERVE", "IGNORE",        // 24
    "OPEN", "CLOSE", "LOCK", "UNLOCK", "PUT", "PRINT", "WRITE", "REMOVE",            // 32
    "GET", "INPUT", "READ", "EXTRACT", "FIND", "RENAME", "FLOATING POINT",           // 40
    "PRECISION",
    "RESET", "CLEAR", "BEGIN", "STOP", "END", "ON", "GOTO", "GOSUB",                 // 48
    "SETERR", "SETESC", "FOR", "EXITTO", "RETURN", "NEXT", "RETRY", "EXECUTE",       // 56
    "REM", "DIM", "TABLE", "IOLIST", "DEF", "SETTIME", "SETDAY", "WAIT",             // 64
    "IF", "LET", "INPUT RECORD", "READ RECORD", "EXTRACT RECORD", "FIND RECORD",     // 72
    "PRINT RECORD", "WRITE RECORD",
    "ENCRYPT", "PSAVE", "NOOP", "SYNC", "PREAD", "PREAD RECORD", "PEXTRACT",         // 80
    "PEXTRACT RECORD",
    "IF", "FINPUT", "INITFILE", "FPRINT", "LET PR3", "SHORTVAR", "LONGVAR",          // 88
    "INPUT EDT",
    "INPUT EDT RECORD", "WINDOW", "MSORT", "ADDSORT", "REMSORT", "OPEN COMMAND",     // 96
    "DROP ALL", "WHILE",
    "WEND", "ESCON", "ESCOFF", "", "INSERT ARRAY", "DELETE ARRAY", "KISAM", "EDITF",  // 104
    "SET PREFIX", "SET DIR", "TEXT", "SET DATESTRINGS", "FIXUP", "SYMTAB",           // 112
    "FCREATE", "DIM",
    "DUMP", "SET DRIVE", "SET TRACEMODE", "ESCAPE WHEN", "XCALL", "FORMAT",          // 120
    "SET PRM", "LOG OPEN",
    "LOG CLOSE", "TRANSACTION BEGIN", "COMMIT", "ROLLBACK", "LET FMD",               // 128
    "SET DATEMASK", "SET CMASK", "SET HOTKEY",
    "SETERR ON", "SETERR OFF", "LET FMT", "PACK ARRAY", "UNPACK ARRAY",              // 136
    "END ESCAPE WHEN", "GLOBAL ESCAPE WHEN", "SET ERC",
    "CLEAR ERC", "SET CTL", "SET TERM", "SET TCB", "SET CTC",                        // 144
};

// These short builders fill FnInfo by position, so they depend on the field order name, arity,
// layout, drop. Being constexpr, they let both function tables be initialised before any run-time
// code.
constexpr FnInfo P(const char* n, uint8_t a) { return FnInfo{n, a, kFnPlain, kDropNone}; }
constexpr FnInfo D(const char* n, uint8_t a, uint8_t drop) { return FnInfo{n, a, kFnPlain, drop}; }
// For entries whose arguments are not simply joined by commas. With kFnCounted the arity is 0,
// because the number of arguments comes from the code being listed and not from the table.
constexpr FnInfo L(const char* n, uint8_t a, uint8_t layout, uint8_t drop = kDropNone) {
  return FnInfo{n, a, layout, drop};
}
constexpr FnInfo S(const char* n) { return FnInfo{n, 0, kFnSysvar, kDropNone}; }
// Keeps the position of a code that is no function. The null name is the mark both function
// lookups test for.
constexpr FnInfo kNone{nullptr, 0, kFnPlain, kDropNone};

// 0x61-0x9F.
const FnInfo kOneByte[0x9F - 0x61 + 1] = {
    P("ABS(", 1), P("AND(", 2), P("ASC(", 1), P("ATH(", 1),                  // 61
    P("BIN(", 2), P("BSZ(", 1), P("CHR(", 1), P("CPL(", 1),                  // 65
    D("CRC(", 2, kDropEmpty), P("DEC(", 1), P("EPT(", 1), L("ERR(", 0, kFnCounted),  // 69
    P("FID(", 1), P("FPT(", 1), P("GAP(", 1), P("HSA(", 1),                  // 6D
    D("HSH(", 2, kDropEmpty), P("HTA(", 1), P("IND(", 1), P("INT(", 1),      // 71
    P("IOR(", 2), P("KEY(", 1), P("LEN(", 1), P("LRC(", 1),                  // 75
    P("LST(", 1), P("MOD(", 2), P("NOT(", 1), P("NUM(", 1),                  // 79
    L("POS(", 5, kFnPos, kDropOnes), P("PUB(", 1), P("SGN(", 1),             // 7D
    L("STR(", 2, kFnStr, kDropEmpty),
    P("TSK(", 1), P("XOR(", 2), P("SSZ(", 1), L("PGM(", 1, kFnPgm),          // 81
    P("TCB(", 1), P("DSD(", 1), P("PCK(", 2), P("UPK(", 1),                  // 85
    D("LOG(", 2, kDropTen), P("NLG(", 1), P("SQR(", 1), P("EXP(", 1),        // 89
    kNone, kNone, kNone,                                                     // 8D-8F prefixes
    S("DAY"), S("TIM"), S("CTL"), S("ERR"), S("DSZ"), S("PSZ"), kNone, S("TSM"),  // 90
    S("QUO"), S("ESC"), S("SEP"), S("PGN"), S("SYS"), S("OCH"), S("UNT"), S("PRC"),
};

// 0x90-0xE6 after 0x8D.
const FnInfo kExtended[0xE6 - 0x90 + 1] = {
    P("SIN(", 1), P("COS(", 1), P("TAN(", 1), P("ATN(", 1),                  // 90
    P("ATQ(", 2), P("ACS(", 1), P("ASN(", 1), P("FIX(", 1),                  // 94
    P("RND(", 1), P("PKY(", 1), P("LKY(", 1), P("FKY(", 1),                  // 98
    P("CVT(", 2), L("PFL(", 2, kFnTargetArg), L("PFP(", 2, kFnTargetArg),     // 9C
    D("MNE(", 2, kDropZero),
    P("PR1(", 2), P("PR0(", 5), P("PR2(", 3), P("PR7(", 3),                  // A0
    P("PR5(", 2), P("PR6(", 2), P("PR8(", 3), D("DIM(", 2, kDropBlank),      // A4
    L("PR3(", 4, kFnPr3, kDropEmpty), D("NTD(", 2, kDropEmpty),              // A8
    D("DTN(", 2, kDropEmpty), D("SYS(", 2, kDropEmpty),
    P("XFD(", 2), S("CDN"), S("CDS"), P("PR4(", 2),                          // AC
    L("WIN(", 0, kFnWin), kNone /* LIKE */, L("MIN(", 0, kFnCounted),         // B0
    L("MAX(", 0, kFnCounted),
    P("DCM(", 1), P("UCM(", 1), S("FDT"), S("PTN"),                          // B4
    P("NEA(", 2), S("PREFIX"), kNone /* truth */, L("STL(", 1, kFnStl),      // B8
    P("DTR(", 2), P("RTD(", 2), L("SWP(", 0, kFnSwp), L("TBL(", 2, kFnTbl),  // BC
    P("ERM(", 1), D("PAD(", 4, kDropEmpty), P("TNB(", 1), P("BTN(", 1),      // C0
    S("DIR"), D("CGV(", 2, kDropZero), S("DATESTRINGS"), P("NMV(", 1),       // C4
    P("PR9(", 1), kNone /* FN by name */, P("CPP(", 1), P("FST(", 2),        // C8
    P("SDX(", 1), P("ARG(", 1), S("ARGC"), P("DSK(", 1),                     // CC
    P("INF(", 2), S("PGCHARBASE"), S("TRACEMODE"), L("STR(", 3, kFnStrNtp),  // D0
    L("NUM(", 2, kFnNumNtp), S("PRM"), S("DNE"), P("PRA(", 3),               // D4
    S("ERRBUF"), S("FMTNL"), P("ATR(", 3), D("FMD(", 3, kDropZero),                     // D8
    S("DATEMASK"), S("CMASK"), S("HOTKEY"), L("FMT(", 4, kFnFmt, kDropEmpty),  // DC
    P("UNT(", 1), S("ERC"), L("API(", 0, kFnCounted), L("API(", 0, kFnCounted),  // E0
    P("IOL(", 1), L("TFF(", 0, kFnCounted), P("CTC(", 1),                    // E4
};

// ERR= stands at index 4 and 12, so codes 0xB4 and 0xBC list alike.
const char* const kOptionWords[16] = {"BLK=", "BNK=", "DOM=", "END=", "ERR=", "IND=",
                                      "IOL=", "ISZ=", "KEY=", "SIZ=", "TBL=", "TIM=",
                                      "ERR=", "LEN=", "PWD=", "ATR="};
// Reuses the codes from 0xB0 up: 0xB5 is IND= in the first set but ERC= here. ERC= fills both of
// the last two places.
const char* const kOptionWords2[7] = {"SRT=", "OPT=", "EDT=", "SEP=", "DEV=", "ERC=", "ERC="};

const char* const kDumpWords[39] = {
    "ALL", "ENVIRONMENT", "STACKINFO", "CALLSTACK", "FORLOOPS", "WHILELOOPS", "GOSUBS",
    "VARS", "NUM VARS", "STR VARS", "INT VARS", "ARRAYS", "NUM ARRAYS", "STR ARRAYS",
    "INT ARRAYS", "USER FNS", "NUM USER FNS", "STR USER FNS", "ADDR PROGRAMS", "GHOSTS",
    "WINDOWS", "CHANNELS", "FILES", "PRINTERS", "TERMINALS", "IPLINFO", "IPLFILE",
    "IPLCONFIG", "IPLPRMS", "IPLDEVS", "SYSTEM", "SYSCOMMON", "GLOBAL VARS", "RETRY",
    "FORMATS", "ACTIVE PROGRAMS", "ESCAPE WHEN", "HELP", "VERSION"};

// The words carry their own punctuation: some end in an opening parenthesis, "PUSH " ends in a
// space, and POP, REFRESH and SWAP end bare. Text appended after a word has to allow for this.
const char* const kWindowWords[32] = {
    "CREATE (", "DELETE (", "SELECT (", "PUSH ", "POP", "MOVE (", "SAVE (", "WRAP (",
    "FKEYS (", "SHAPE (", "RESIZE (", "SCROLL (", "REFRESH", "RESTORE (", "IOREGION (",
    "PANEL (", "PUT (", "SWAP", "ATTR (", "PUT TEXT (", "PUT TEXT ROW (", "PUT TEXT CHAR (",
    "PUT ATTR (", "PUT ATTR ROW (", "PUT ATTR CHAR (", "PUT COLOR (", "PUT COLOR ROW (",
    "PUT COLOR CHAR (", "PUT ROW (", "PUT CHAR (", "GETINFO (", "COLOR ("};

const char* const kWindowSubWords[17] = {
    "OFF", "ON", "ALL", "CREATE", "DELETE", "BOX", "UP", "DOWN", "LEFT", "RIGHT",
    "NOUPDATE", "SELECT", "ALLCLEAR", "LINE", "HORIZONTAL", "VERTICAL", "POP"};

const char* const kFormatWords[4] = {"INCLUDE ", "INIT ", "DEFAULT ", "DELETE "};

// Selector 2 has no word; its nullptr holds the place so that GET stays at 3.
const char* const kWinFunctionWords[17] = {
    "GET LIST", "GET CURSOR", nullptr, "GET", "GET SCREEN", "GET SAVEDLIST", "GET TEXT",
    "GET TEXT ROW", "GET TEXT CHAR", "GET ATTR", "GET ATTR ROW", "GET ATTR CHAR",
    "GET COLOR", "GET COLOR ROW", "GET COLOR CHAR", "GET ROW", "GET CHAR"};

// N is deduced from the array, so the bound follows the table when its size changes. The index is
// unsigned, so a negative value converted to it becomes huge and is rejected. The result points at
// the element, which may itself be nullptr.
template <typename T, uint32_t N>
const T* pick(const T (&table)[N], uint32_t i) {
  return i < N ? &table[i] : nullptr;
}

}  // namespace

// Slot 107 yields an empty string and not nullptr, so a null test alone does not detect it. The
// bound 149 repeats the table size and must change with it.
const char* lister_statement_name(uint16_t slot) {
  return slot < 149 ? kStatementNames[slot] : nullptr;
}

const FnInfo* lister_function(uint8_t code) {
  // Must come before the subtraction: 0x60 would otherwise give index -1.
  if (code < 0x61 || code > 0x9F) return nullptr;
  const FnInfo* f = &kOneByte[code - 0x61];
  // Turns a placeholder into nullptr, so a non-null result always has a name. For example, 0x7D
  // gives index 28, POS(, while 0x96 gives index 53, a placeholder.
  return f->name ? f : nullptr;
}

// Takes the byte after the prefix, not the prefix itself. The range overlaps the one-byte codes:
// 0x90 is SIN( here but DAY in lister_function, so the caller has to know which table applies.
const FnInfo* lister_extended_function(uint8_t code) {
  if (code < 0x90 || code > 0xE6) return nullptr;
  const FnInfo* f = &kExtended[code - 0x90];
  return f->name ? f : nullptr;
}

const char* lister_option_word(uint8_t code, bool second_set) {
  if (code < 0xB0 || code > 0xBF) return nullptr;
  // The check above keeps the index within 0 to 15, which is why the first set needs no further
  // test.
  uint32_t i = code - 0xB0u;
  if (!second_set) return kOptionWords[i];
  // The second set is shorter, so codes 0xB7 to 0xBF give nullptr here although they are valid in
  // the first.
  return i < 7 ? kOptionWords2[i] : nullptr;
}

const char* lister_dump_word(uint32_t s) {
  auto p = pick(kDumpWords, s);
  return p ? *p : nullptr;
}
const char* lister_window_word(uint32_t s) {
  auto p = pick(kWindowWords, s);
  return p ? *p : nullptr;
}
const char* lister_window_sub_word(uint32_t s) {
  auto p = pick(kWindowSubWords, s);
  return p ? *p : nullptr;
}
const char* lister_format_word(uint32_t s) {
  auto p = pick(kFormatWords, s);
  return p ? *p : nullptr;
}
// A nullptr result covers two cases: a selector past 16, and selector 2, which is in range but has
// no word.
const char* lister_win_function_word(uint32_t s) {
  auto p = pick(kWinFunctionWords, s);
  return p ? *p : nullptr;
}
