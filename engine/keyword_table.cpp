/*
 * Turns a keyword list written in free order into a sorted, packed byte image while the program is
 * being compiled, and answers lookups against it at run time. The builder sorts indexes into the
 * list, lays the entries out length by length and notes where each length begins. find_keyword
 * uses the text's length to pick a stretch of equal-sized entries and bisects it; keyword_at goes
 * from a table index to an entry whose length it has to work out. The image is constant, so no
 * set-up call is needed, but the sort and the lookup must agree on byte order.
 */
#include "engine/keyword_table.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "engine/big_endian.h"

namespace {

// One keyword as written in the list below. Its place in the list does not affect lookups while
// its text occurs once, because the builder sorts the list and derives the sizes and the directory
// from it.
struct KeywordSource {
  // A trailing ( or = is part of the text, so ERR, ERR= and ERR( are three separate entries, the
  // first in the group of length 3 and the other two in the group of length 4.
  const char* text;
  // Even terminal and code together need not identify a word: FORMATDEFAULT, FORMATDELETE and
  // FORMATINIT agree in both, so only their text tells them apart.
  uint16_t terminal;
  // Has to be read together with the terminal, since codes repeat across terminals: BLK= and SRT=
  // both carry 0xB0.
  uint8_t code;
};

// Every keyword. Keywords parsed alike share a terminal and differ in their
// code byte; 0xFF marks words that write no code of their own.
constexpr KeywordSource kKeywords[] = {
    // Punctuation and operators.
    {"!", T_S_SYSTEM, 0x16}, {"&", T_AMP, 0xA6}, {"(", T_LPAREN, 0xFF}, {")", T_RPAREN, 0xFF},
    {"*", T_STAR, 0x5C}, {"+", T_PLUS, 0x5E}, {",", T_COMMA, 0xF0}, {"-", T_MINUS, 0x5D},
    {"/", T_SLASH, 0x5B}, {":", T_COLON, 0xFF}, {";", T_SEMI, 0xE7}, {"=", T_EQ, 0x54},
    {"?", T_S_PRINT, 0x25}, {"[", T_LBRACKET, 0xFF}, {"]", T_RBRACKET, 0xFF},
    {"^", T_POWER, 0x5A}, {"**", T_POWER, 0x5A}, {"@(", T_AT, 0xF6}, {"=ALL", T_EQALL, 0x53},
    {"LIKE", T_LIKE, 0xB1}, {"AND", T_LOGOP, 0x51}, {"OR", T_LOGOP, 0x50},
    // Words inside statements.
    {"FI", T_FI, 0xF8}, {"IF", T_IF, 0x58}, {"NO", T_NO, 0xFF}, {"ON", T_ON, 0x35},
    {"TO", T_TO, 0xFF}, {"UP", T_UP, 0xFF}, {"ALL", T_ALL, 0xFF}, {"BOX", T_BOX, 0xFF},
    {"OFF", T_OFF, 0xFF}, {"POP", T_POP, 0xFF}, {"YES", T_YES, 0xFF}, {"DOWN", T_DOWN, 0xFF},
    {"ELSE", T_ELSE, 0xE2}, {"LEFT", T_LEFT, 0xFF}, {"LINE", T_LINE, 0xFF},
    {"MAIN", T_MAIN, 0xFE}, {"STEP", T_STEP, 0xFF}, {"THEN", T_THEN, 0xFF},
    {"SUCK", T_SUCK, 0xFF}, {"LOCAL", T_LOCAL, 0xFC}, {"RIGHT", T_RIGHT, 0xFF},
    {"CREATE", T_CREATE, 0xFF}, {"EXCEPT", T_EXCEPT, 0xFF}, {"FORMAT", T_FORMATKW, 0xFC},
    {"SELECT", T_SELECT, 0xFF}, {"ALLCLEAR", T_ALLCLEAR, 0xFF},
    {"NOUPDATE", T_NOUPDATE, 0xFF}, {"PHYSICAL", T_PHYSICAL, 0xFD},
    {"VERTICAL", T_VERTHORIZ, 0xFF}, {"HORIZONTAL", T_VERTHORIZ, 0xFF},
    {"TOPBORDER", T_BORDER, 0xFF}, {"LEFTBORDER", T_BORDER, 0xFF},
    {"RIGHTBORDER", T_BORDER, 0xFF}, {"BOTTOMBORDER", T_BORDER, 0xFF},
    // Options.
    {"BLK=", T_O_BLK, 0xB0}, {"BNK=", T_O_BNK, 0xB1}, {"DOM=", T_O_DOM, 0xB2},
    {"END=", T_O_END, 0xB3}, {"ERR=", T_O_ERR, 0xB4}, {"IND=", T_O_IND, 0xB5},
    {"IOL=", T_O_IOL, 0xB6}, {"ISZ=", T_O_ISZ, 0xB7}, {"KEY=", T_O_KEY, 0xB8},
    {"SIZ=", T_O_SIZ, 0xB9}, {"TBL=", T_O_TBL, 0xBA}, {"TIM=", T_O_TIM, 0xBB},
    {"LEN=", T_O_LEN, 0xBD}, {"PWD=", T_O_PWD, 0xBE}, {"ATR=", T_O_ATR, 0xBF},
    {"SRT=", T_O_SRT, 0xB0}, {"OPT=", T_O_OPT, 0xB1}, {"EDT=", T_O_EDT, 0xB2},
    {"SEP=", T_O_SEP, 0xB3}, {"DEV=", T_O_DEV, 0xB4}, {"ERC=", T_O_ERC, 0xB5},
    {"NTP=", T_O_NTP, 0xFF},
    // System variables.
    {"DAY", T_SYSVAR, 0x90}, {"TIM", T_SYSVAR, 0x91}, {"CTL", T_SYSVAR, 0x92},
    {"ERR", T_SYSVAR, 0x93}, {"DSZ", T_SYSVAR, 0x94}, {"PSZ", T_SYSVAR, 0x95},
    {"TSM", T_SYSVAR, 0x97}, {"QUO", T_SYSVAR, 0x98}, {"ESC", T_SYSVAR, 0x99},
    {"SEP", T_SYSVAR, 0x9A}, {"PGN", T_SYSVAR, 0x9B}, {"SYS", T_SYSVAR, 0x9C},
    {"OCH", T_SYSVAR, 0x9D}, {"UNT", T_SYSVAR, 0x9E}, {"PRC", T_SYSVAR, 0x9F},
    {"CDN", T_SYSVARX, 0xAD}, {"CDS", T_SYSVARX, 0xAE}, {"FDT", T_SYSVARX, 0xB6},
    {"PTN", T_SYSVARX, 0xB7}, {"PREFIX", T_SYSVARX, 0xB9}, {"DIR", T_SYSVARX, 0xC4},
    {"DATESTRINGS", T_SYSVARX, 0xC6}, {"ARGC", T_SYSVARX, 0xCE},
    {"PGCHARBASE", T_SYSVARX, 0xD1}, {"TRACEMODE", T_SYSVARX, 0xD2}, {"PRM", T_SYSVARX, 0xD5},
    {"DNE", T_SYSVARX, 0xD6}, {"ERRBUF", T_SYSVARX, 0xD8}, {"FMTNL", T_SYSVARX, 0xD9},
    {"DATEMASK", T_SYSVARX, 0xDC}, {"CMASK", T_SYSVARX, 0xDD}, {"HOTKEY", T_SYSVARX, 0xDE},
    {"ERC", T_SYSVARX, 0xE1},
    // Functions: one numeric (or any) argument.
    {"ABS(", T_F_N, 0x61}, {"BSZ(", T_F_N, 0x66}, {"EPT(", T_F_N, 0x6B}, {"FPT(", T_F_N, 0x6E},
    {"INT(", T_F_N, 0x74}, {"SGN(", T_F_N, 0x7F}, {"TCB(", T_F_N, 0x85}, {"EXP(", T_F_N, 0x8C},
    {"NLG(", T_F_N, 0x8A}, {"SQR(", T_F_N, 0x8B}, {"SIN(", T_F_N, 0x90}, {"COS(", T_F_N, 0x91},
    {"TAN(", T_F_N, 0x92}, {"ATN(", T_F_N, 0x93}, {"ACS(", T_F_N, 0x95}, {"ASN(", T_F_N, 0x96},
    {"FIX(", T_F_N, 0x97}, {"RND(", T_F_N, 0x98}, {"CHR(", T_F_N, 0x67}, {"PUB(", T_F_N, 0x7E},
    {"TSK(", T_F_N, 0x81}, {"HSA(", T_F_N, 0x70}, {"SSZ(", T_F_N, 0x83}, {"ARG(", T_F_N, 0xCD},
    {"ERM(", T_F_N, 0xC0}, {"IOL(", T_F_N, 0xE4}, {"TNB(", T_F_N, 0xC2}, {"FID(", T_F_N, 0x6D},
    // Two numbers.
    {"ATQ(", T_F_NN, 0x94}, {"MOD(", T_F_NN, 0x7A}, {"BIN(", T_F_NN, 0x65},
    {"PCK(", T_F_NN, 0x87}, {"INF(", T_F_NN, 0xD0}, {"XFD(", T_F_NN, 0xAC},
    // One string.
    {"ASC(", T_F_S, 0x63}, {"DEC(", T_F_S, 0x6A}, {"LEN(", T_F_S, 0x77}, {"UPK(", T_F_S, 0x88},
    {"BTN(", T_F_S, 0xC3}, {"CTC(", T_F_S, 0xE6}, {"NMV(", T_F_S, 0xC7}, {"UNT(", T_F_S, 0xE0},
    {"CPL(", T_F_S, 0x68}, {"GAP(", T_F_S, 0x6F}, {"HTA(", T_F_S, 0x72}, {"LRC(", T_F_S, 0x78},
    {"LST(", T_F_S, 0x79}, {"NOT(", T_F_S, 0x7B}, {"CPP(", T_F_S, 0xCA}, {"DCM(", T_F_S, 0xB4},
    {"PR9(", T_F_S, 0xC8}, {"SDX(", T_F_S, 0xCC}, {"UCM(", T_F_S, 0xB5}, {"ATH(", T_F_S, 0x64},
    {"DSD(", T_F_S, 0x86}, {"DSK(", T_F_V, 0xCF},
    // Other fixed forms.
    {"NEA(", T_F_SN, 0xB8}, {"PR1(", T_F_SN, 0xA0}, {"CVT(", T_F_SN, 0x9C},
    {"FST(", T_F_SN, 0xCB}, {"PR4(", T_F_SS0, 0xAF}, {"PR5(", T_F_SS, 0xA4},
    {"PR6(", T_F_SS, 0xA5}, {"AND(", T_F_SS, 0x62}, {"IOR(", T_F_SS, 0x75},
    {"XOR(", T_F_SS, 0x82}, {"PR2(", T_F_SSN, 0xA2}, {"PR7(", T_F_SSN, 0xA3},
    {"PR8(", T_F_SNS, 0xA6}, {"PRA(", T_F_SNS, 0xD7}, {"ATR(", T_F_SNN, 0xDA},
    {"PR0(", T_F_PR0, 0xA1}, {"PFL(", T_F_SV, 0x9D}, {"PFP(", T_F_SV, 0x9E},
    {"STL(", T_F_STL, 0xBB}, {"MAX(", T_F_MINMAX, 0xB3}, {"MIN(", T_F_MINMAX, 0xB2},
    {"ERR(", T_F_ERR, 0x6C}, {"LOG(", T_F_LOG, 0x89}, {"POS(", T_F_POS, 0x7D},
    {"MNE(", T_F_MNE, 0x9F}, {"DIM(", T_F_DIM, 0xA7}, {"NTD(", T_F_NTD, 0xA9},
    {"SYS(", T_F_NTD, 0xAB}, {"DTN(", T_F_DTN, 0xAA}, {"CRC(", T_F_DTN, 0x69},
    {"HSH(", T_F_DTN, 0x71}, {"CGV(", T_F_CGV, 0xC5}, {"SWP(", T_F_SWP, 0xBE},
    {"PAD(", T_F_PAD, 0xC1}, {"PR3(", T_F_PR3, 0xA8}, {"FMD(", T_F_FMD, 0xDB},
    {"FMT(", T_F_FMT, 0xDF}, {"DTR(", T_F_DTR, 0xBC}, {"RTD(", T_F_DTR, 0xBD},
    {"TBL(", T_F_TBL, 0xBF}, {"PGM(", T_F_PGM, 0x84}, {"IND(", T_F_IND, 0x73},
    {"KEY(", T_F_KEY, 0x76}, {"FKY(", T_F_KEY, 0x9B}, {"LKY(", T_F_KEY, 0x9A},
    {"PKY(", T_F_KEY, 0x99}, {"NUM(", T_F_NUM, 0x7C}, {"STR(", T_F_STR, 0x80},
    {"TFF(", T_F_TFF, 0xE5}, {"WIN(", T_F_WIN, 0xB0}, {"API(", T_F_API, 0xE2},
    // WIN( sub-functions.
    {"GETLIST", T_WS_NONE, 0xFF}, {"GETSCREEN", T_WS_NONE, 0xFF},
    {"GETSAVEDLIST", T_WS_NONE, 0xFF}, {"GETTEXT", T_WS_NONE, 0xFF},
    {"GETATTR", T_WS_NONE, 0xFF}, {"GETCOLOR", T_WS_NONE, 0xFF},
    {"GETTEXTROW", T_WS_ROW, 0xFF}, {"GETATTRROW", T_WS_ROW, 0xFF},
    {"GETCOLORROW", T_WS_ROW, 0xFF}, {"GETROW", T_WS_ROW, 0xFF},
    {"GETTEXTCHAR", T_WS_CHAR, 0xFF}, {"GETATTRCHAR", T_WS_CHAR, 0xFF},
    {"GETCOLORCHAR", T_WS_CHAR, 0xFF}, {"GETCHAR", T_WS_CHAR, 0xFF},
    {"GETCURSOR", T_WS_CURSOR, 0xFF},
    // Statements.
    {"ADD", T_S_ADD, 0x19}, {"ADDR", T_S_ADDR, 0x1A}, {"ADDSORT", T_S_ADDSORT, 0x63},
    {"BEGIN", T_S_CLEAR, 0x32}, {"CLEAR", T_S_CLEAR, 0x31}, {"CALL", T_S_CALL, 0x05},
    {"XCALL", T_S_CALL, 0x7C}, {"CLOSE", T_S_CLOSE, 0x21}, {"DEF", T_S_DEF, 0x44},
    {"DELETE", T_S_DELETE, 0x0C}, {"LIST", T_S_LIST, 0x0F}, {"LSIT", T_S_LIST, 0x0F},
    {"DELETEARRAY", T_S_INSARR, 0x6D}, {"INSERTARRAY", T_S_INSARR, 0x6C},
    {"DIM", T_S_DIM, 0x41}, {"DIRECT", T_S_DIRECT, 0x15}, {"INDEXED", T_S_INDEXED, 0x12},
    {"SERIAL", T_S_INDEXED, 0x13}, {"SORT", T_S_INDEXED, 0x14},
    {"PROGRAM", T_S_PROGRAM, 0x11}, {"TEXT", T_S_TEXT, 0x72}, {"MSORT", T_S_MSORT, 0x62},
    {"KISAM", T_S_MSORT, 0x6E}, {"DISABLE", T_S_DISABLE, 0x1D}, {"ENABLE", T_S_ENABLE, 0x1C},
    {"DROP", T_S_DROP, 0x1B}, {"EDIT", T_S_EDIT, 0x0D}, {"ENCRYPT", T_S_ENCRYPT, 0x50},
    {"ENTER", T_S_ENTER, 0x06}, {"ERASE", T_S_ERASE, 0x18}, {"INITFILE", T_S_ERASE, 0x5A},
    {"WHILE", T_S_WHILE, 0x67}, {"ESCAPEWHEN", T_S_WHILE, 0x7B},
    {"GLOBALESCAPEWHEN", T_S_WHILE, 0x8E}, {"EXECUTE", T_S_EXECUTE, 0x3F},
    {"EXIT", T_S_EXIT, 0x07}, {"EXITTO", T_S_EXITTO, 0x3B}, {"GOTO", T_S_GOTO, 0x36},
    {"GOSUB", T_S_GOSUB, 0x37}, {"SETERR", T_S_SETERR, 0x38}, {"SETESC", T_S_SETERR, 0x39},
    {"READ", T_S_READ, 0x2A}, {"EXTRACT", T_S_READ, 0x2B}, {"FIND", T_S_READ, 0x2C},
    {"PREAD", T_S_PREAD, 0x54}, {"PEXTRACT", T_S_PREAD, 0x56}, {"PRINT", T_S_PRINT, 0x25},
    {"WRITE", T_S_PRINT, 0x26}, {"INPUT", T_S_INPUT, 0x29}, {"INPUTEDT", T_S_INPUT, 0x5F},
    {"READRECORD", T_S_READREC, 0x4B}, {"EXTRACTRECORD", T_S_READREC, 0x4C},
    {"FINDRECORD", T_S_READREC, 0x4D}, {"INPUTRECORD", T_S_READREC, 0x4A},
    {"INPUTEDTRECORD", T_S_READREC, 0x60}, {"PREADRECORD", T_S_PREADREC, 0x55},
    {"PEXTRACTRECORD", T_S_PREADREC, 0x57}, {"PRINTRECORD", T_S_PRINTREC, 0x4E},
    {"WRITERECORD", T_S_PRINTREC, 0x4F}, {"FINPUT", T_S_FINPUT, 0x59},
    {"FPRINT", T_S_FPRINT, 0x5B}, {"FCREATE", T_S_FCREATE, 0x76},
    {"LOGOPEN", T_S_FCREATE, 0x7F}, {"FILE", T_S_STRERR, 0x17}, {"FIXUP", T_S_STRERR, 0x74},
    {"SETCMASK", T_S_STRERR, 0x86}, {"SETDATEMASK", T_S_STRERR, 0x85},
    {"SETDATESTRINGS", T_S_STRERR, 0x73}, {"SETDAY", T_S_STRERR, 0x46},
    {"SETDIR", T_S_STRERR, 0x71}, {"SETPREFIX", T_S_STRERR, 0x70},
    {"SETPRM", T_S_STRERR, 0x7E}, {"SETTERM", T_S_STRERR, 0x92},
    {"SETTRACEMODE", T_S_STRERR, 0x7A}, {"STM", T_S_STRERR, 0x7A}, {"FOR", T_S_FOR, 0x3A},
    {"NEXT", T_S_NEXT, 0x3D}, {"FORMATDEFAULT", T_S_FORMATOP, 0x7D},
    {"FORMATDELETE", T_S_FORMATOP, 0x7D}, {"FORMATINIT", T_S_FORMATOP, 0x7D},
    {"FORMATINCLUDE", T_S_FORMATINCLUDE, 0x7D}, {"GET", T_S_GET, 0x28},
    {"PUT", T_S_PUT, 0x24}, {"LET", T_S_LET, 0x49}, {"LETFMD", T_S_LETFMD, 0x84},
    {"LETFMT", T_S_LETFMD, 0x8A}, {"LETPR3", T_S_LETPR3, 0x5C}, {"LOAD", T_S_LOAD, 0x0B},
    {"LOCK", T_S_LOCK, 0x22}, {"UNLOCK", T_S_LOCK, 0x23}, {"SETTCB", T_S_SETTCB, 0x93},
    {"MERGE", T_S_MERGE, 0x0E}, {"NOOP", T_S_NOOP, 0x52}, {"OPEN", T_S_OPEN, 0x20},
    {"OPENCOMMAND", T_S_OPENCOMMAND, 0x65}, {"PACKARRAY", T_S_PACKARRAY, 0x8B},
    {"UNPACKARRAY", T_S_UNPACKARRAY, 0x8C}, {"PRECISION", T_S_NUMSTMT, 0x2F},
    {"RESERVE", T_S_NUMSTMT, 0x1E}, {"SETERC", T_S_NUMSTMT, 0x8F},
    {"WAIT", T_S_NUMSTMT, 0x47}, {"PSAVE", T_S_PSAVE, 0x51}, {"SAVE", T_S_SAVE, 0x10},
    {"RELEASE", T_S_RELEASE, 0x03}, {"REM", T_S_REM, 0x40}, {"REMOVE", T_S_REMOVE, 0x27},
    {"REMSORT", T_S_REMSORT, 0x64}, {"RENAME", T_S_RENAME, 0x2D}, {"RUN", T_S_RUN, 0x04},
    {"SYSTEM", T_S_SYSTEM, 0x16}, {"SETCTC", T_S_SETCTC, 0x94}, {"SETCTL", T_S_SETCTL, 0x91},
    {"SETTIME", T_S_SETCTL, 0x45}, {"SETDRIVE", T_S_SETDRIVE, 0x79},
    {"SETHOTKEY", T_S_SETHOTKEY, 0x87}, {"SETTRACE", T_S_SETTRACE, 0x08},
    {"START", T_S_START, 0x02}, {"SYMTAB", T_S_SYMTAB, 0x75},
    {"SYMTABCURRENT", T_S_SYMTABCM, 0x75}, {"SYMTABMAIN", T_S_SYMTABCM, 0x75},
    {"TABLE", T_S_TABLE, 0x42}, {"IOLIST", T_S_IOLIST, 0x43}, {"COMMIT", T_S_ERRONLY, 0x82},
    {"DROPALL", T_S_ERRONLY, 0x66}, {"ENDESCAPEWHEN", T_S_ERRONLY, 0x8D},
    {"LOGCLOSE", T_S_ERRONLY, 0x80}, {"ROLLBACK", T_S_ERRONLY, 0x83},
    {"TRANSACTIONBEGIN", T_S_ERRONLY, 0x81}, {"CLEARERC", T_S_NOARG, 0x90},
    {"EDITF", T_S_NOARG, 0x6F}, {"ENDTRACE", T_S_NOARG, 0x09}, {"ESCAPE", T_S_NOARG, 0x0A},
    {"ESCOFF", T_S_NOARG, 0x6A}, {"ESCON", T_S_NOARG, 0x69},
    {"FLOATINGPOINT", T_S_NOARG, 0x2E}, {"LONGVAR", T_S_NOARG, 0x5E},
    {"RESET", T_S_NOARG, 0x30}, {"RETRY", T_S_NOARG, 0x3E}, {"SETERROFF", T_S_NOARG, 0x89},
    {"SETERRON", T_S_NOARG, 0x88}, {"SHORTVAR", T_S_NOARG, 0x5D}, {"WEND", T_S_NOARG, 0x68},
    {"END", T_S_NOARGLAST, 0x34}, {"RETURN", T_S_NOARGLAST, 0x3C},
    {"STOP", T_S_NOARGLAST, 0x33}, {"SYNC", T_S_NOARGLAST, 0x53},
    // DUMP: no strings, [str [, str]], [str].
    {"DUMP", T_S_DUMP0, 0x78}, {"DUMPALL", T_S_DUMP0, 0x78}, {"DUMPADDR", T_S_DUMP0, 0x78},
    {"DUMPADDRPROGRAMS", T_S_DUMP0, 0x78}, {"DUMPACTIVE", T_S_DUMP0, 0x78},
    {"DUMPACTIVEPROGRAMS", T_S_DUMP0, 0x78}, {"DUMPCALLSTACK", T_S_DUMP0, 0x78},
    {"DUMPCHANNELS", T_S_DUMP0, 0x78}, {"DUMPESCAPEWHEN", T_S_DUMP0, 0x78},
    {"DUMPFILES", T_S_DUMP0, 0x78}, {"DUMPIPLCONFIG", T_S_DUMP0, 0x78},
    {"DUMPIPLFILE", T_S_DUMP0, 0x78}, {"DUMPIPLINFO", T_S_DUMP0, 0x78},
    {"DUMPIPLPRMS", T_S_DUMP0, 0x78}, {"DUMPPRINTERS", T_S_DUMP0, 0x78},
    {"DUMPSYSCOMMON", T_S_DUMP0, 0x78}, {"DUMPSYSTEM", T_S_DUMP0, 0x78},
    {"DUMPTERMINALS", T_S_DUMP0, 0x78}, {"DUMPVERSION", T_S_DUMP0, 0x78},
    {"DUMPVARS", T_S_DUMP2, 0x78}, {"DUMPNUMVARS", T_S_DUMP2, 0x78},
    {"DUMPSTRVARS", T_S_DUMP2, 0x78}, {"DUMPINTVARS", T_S_DUMP2, 0x78},
    {"DUMPARRAYS", T_S_DUMP2, 0x78}, {"DUMPNUMARRAYS", T_S_DUMP2, 0x78},
    {"DUMPSTRARRAYS", T_S_DUMP2, 0x78}, {"DUMPINTARRAYS", T_S_DUMP2, 0x78},
    {"DUMPENV", T_S_DUMP1, 0x78}, {"DUMPENVIRONMENT", T_S_DUMP1, 0x78},
    {"DUMPFORLOOPS", T_S_DUMP1, 0x78}, {"DUMPFORMATS", T_S_DUMP1, 0x78},
    {"DUMPGHOSTS", T_S_DUMP1, 0x78}, {"DUMPGLOBALVARS", T_S_DUMP1, 0x78},
    {"DUMPGOSUBS", T_S_DUMP1, 0x78}, {"DUMPHELP", T_S_DUMP1, 0x78},
    {"DUMPIPLDEVS", T_S_DUMP1, 0x78}, {"DUMPNUMUSERFNS", T_S_DUMP1, 0x78},
    {"DUMPRETRY", T_S_DUMP1, 0x78}, {"DUMPSTACKINFO", T_S_DUMP1, 0x78},
    {"DUMPSTRUSERFNS", T_S_DUMP1, 0x78}, {"DUMPUSERFNS", T_S_DUMP1, 0x78},
    {"DUMPWHILELOOPS", T_S_DUMP1, 0x78}, {"DUMPWINDOWS", T_S_DUMP1, 0x78},
    // WINDOW statements.
    {"WINDOWCREATE", T_W_CREATE, 0x61}, {"WINDOWDELETE", T_W_DELETE, 0x61},
    {"WINDOWSELECT", T_W_SELECT, 0x61}, {"WINDOWPUSH", T_W_PUSH, 0x61},
    {"WINDOWPOP", T_W_POP, 0x61}, {"WINDOWREFRESH", T_W_POP, 0x61},
    {"WINDOWSWAP", T_W_POP, 0x61}, {"WINDOWMOVE", T_W_MOVE, 0x61},
    {"WINDOWSAVE", T_W_SAVE, 0x61}, {"WINDOWWRAP", T_W_WRAP, 0x61},
    {"WINDOWFKEYS", T_W_FKEYS, 0x61}, {"WINDOWPUT", T_W_FKEYS, 0x61},
    {"WINDOWPUKE", T_W_FKEYS, 0x61}, {"WINDOWGETINFO", T_W_GETINFO, 0x61},
    {"WINDOWSHAPE", T_W_SHAPE, 0x61}, {"WINDOWRESIZE", T_W_RESIZE, 0x61},
    {"WINDOWSCROLL", T_W_SCROLL, 0x61}, {"WINDOWIOREGION", T_W_IOREGION, 0x61},
    {"WINDOWPANEL", T_W_PANEL, 0x61}, {"WINDOWRESTORE", T_W_RESTORE, 0x61},
    {"WINDOWPUTTEXT", T_W_RESTORE, 0x61}, {"WINDOWPUTATTR", T_W_RESTORE, 0x61},
    {"WINDOWPUTCOLOR", T_W_RESTORE, 0x61}, {"WINDOWATTR", T_W_RESTORE, 0x61},
    {"WINDOWCOLOR", T_W_RESTORE, 0x61}, {"WINDOWPUTROW", T_W_ROW, 0x61},
    {"WINDOWPUTTEXTROW", T_W_ROW, 0x61}, {"WINDOWPUTATTRROW", T_W_ROW, 0x61},
    {"WINDOWPUTCOLORROW", T_W_ROW, 0x61}, {"WINDOWPUTCHAR", T_W_CHAR, 0x61},
    {"WINDOWPUTTEXTCHAR", T_W_CHAR, 0x61}, {"WINDOWPUTATTRCHAR", T_W_CHAR, 0x61},
    {"WINDOWPUTCOLORCHAR", T_W_CHAR, 0x61},
};

// Counts characters up to the terminating zero. It is constexpr so that the size, the check and
// the sort below can all be evaluated by the compiler.
constexpr size_t text_length(const char* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

constexpr size_t kKeywordCount = std::size(kKeywords);
// Exact size of the image: the text without its terminating zero, plus two bytes of terminal and
// one of code. FI takes 5 bytes and ABS( takes 7. The builder writes exactly this many bytes, so a
// change to the entry layout has to change the 3 here, in the builder and in both readers.
constexpr size_t kPackedSize = [] {
  size_t n = 0;
  for (const KeywordSource& k : kKeywords) n += text_length(k.text) + 3;
  return n;
}();
// The builder visits lengths 0 to 18 only, so a longer word would never be packed and its offset
// would stay 0. An empty word would land in group 0, which find_keyword refuses to search. The
// build stops in either case; DUMPACTIVEPROGRAMS, with 18 characters, is right at the limit.
static_assert(std::ranges::all_of(kKeywords, [](const KeywordSource& k) {
  const size_t n = text_length(k.text);
  return n >= 1 && n <= static_cast<size_t>(kMaxKeywordLength);
}));

// What the builder produces: the image and two ways into it. The directory leads from a length to
// a group, and the offsets lead from a table index to an entry.
struct PackedTable {
  std::array<uint8_t, kPackedSize> bytes{};
  // Indexed by length times 3. A length without keywords still gets a record, with count 0 and the
  // offset the image had reached at that point.
  uint8_t directory[kKeywordDirectoryEntries * 3] = {};
  std::array<uint32_t, kKeywordCount> offsets{};  // entry offsets in table order
};

// Built by the compiler: sorting and packing the table at the first
// compiled line took some 200,000 instructions of every start.
constexpr PackedTable build_packed_table() {
  PackedTable t;
  // Holds indexes into kKeywords, which are sorted in place of the entries. 16 bits are enough
  // while the list has no more than 65536 words.
  std::array<uint16_t, kKeywordCount> order{};
  for (size_t i = 0; i < kKeywordCount; ++i) order[i] = static_cast<uint16_t>(i);
  // Orders by length, then by bytes, then by place in the list. Length comes first because the
  // packing loop below takes each group as one unbroken run; byte order within a group is what the
  // bisection relies on.
  std::sort(order.begin(), order.end(), [](uint16_t a, uint16_t b) {
    const char* x = kKeywords[a].text;
    const char* y = kKeywords[b].text;
    const size_t lx = text_length(x), ly = text_length(y);
    if (lx != ly) return lx < ly;
    for (size_t i = 0; i < lx; ++i) {
      // Compared as unsigned bytes because find_keyword uses memcmp, which does the same. With a
      // signed char, a byte above 127 would sort before the letters here and after them there.
      const auto cx = static_cast<uint8_t>(x[i]), cy = static_cast<uint8_t>(y[i]);
      if (cx != cy) return cx < cy;
    }
    return a < b;  // the same text twice keeps the order of the list
  });
  // at is the next free byte of the image and next the next sorted keyword. Both carry on from one
  // length to the following one, which works because the keywords are already sorted by length.
  size_t at = 0, next = 0;
  for (size_t len = 0; len < kKeywordDirectoryEntries; ++len) {
    const size_t start = at;
    // The count is a single byte, so one length can hold at most 255 keywords before it wraps to a
    // smaller number and hides entries from the bisection.
    uint8_t count = 0;
    // Takes keywords while they have the current length; for a length with none the body does not
    // run. The bound on next is tested first so that order is not read past its end.
    for (; next < kKeywordCount && text_length(kKeywords[order[next]].text) == len; ++next) {
      const KeywordSource& k = kKeywords[order[next]];
      t.offsets[next] = static_cast<uint32_t>(at);
      for (size_t i = 0; i < len; ++i) t.bytes[at++] = static_cast<uint8_t>(k.text[i]);
      // High byte first, to match load_be16 in the readers. The two bytes follow the text directly
      // and may lie at an odd address, which is why they are stored and read bytewise.
      t.bytes[at++] = static_cast<uint8_t>(k.terminal >> 8);
      t.bytes[at++] = static_cast<uint8_t>(k.terminal);
      t.bytes[at++] = k.code;
      ++count;
    }
    // Example: the 16 one-character keywords fill bytes 0 to 63 at 4 bytes each, so record 1 is
    // offset 0, count 16. The 9 two-character ones begin at 64 and take 45 bytes, which puts
    // length 3 at 109. Offsets have 16 bits, so the last group has to start below 65536.
    t.directory[len * 3] = static_cast<uint8_t>(start >> 8);
    t.directory[len * 3 + 1] = static_cast<uint8_t>(start);
    t.directory[len * 3 + 2] = count;
  }
  return t;
}

// Being constexpr, the table is ready before any code runs, so initialisers of other globals can
// use the lookups too.
constexpr PackedTable kPackedTable = build_packed_table();

const PackedTable& packed() { return kPackedTable; }

// Indexed by terminal number. The enum expands the same .def file in the same order after its
// T_NONE, so the hand-written first element keeps the two in step; removing it would shift every
// name by one.
const char* const kTerminalNames[] = {
    "NONE",
#define X(name) #name,
#include "engine/grammar/terminals.def"
#undef X
};

}  // namespace

// The image has no end mark, so a reader needs keyword_table_size as well, or the counts in the
// directory.
const uint8_t* keyword_table_bytes() { return packed().bytes.data(); }
uint32_t keyword_table_size() { return static_cast<uint32_t>(packed().bytes.size()); }
const uint8_t* keyword_directory() { return packed().directory; }

int keyword_count() { return static_cast<int>(packed().offsets.size()); }

// Expects an index from 0 to keyword_count() - 1 and does not check it. The entry's length is not
// stored in the image, so it is recovered from the directory by finding the group that contains
// the entry's offset.
KeywordEntry keyword_at(int index) {
  const PackedTable& t = packed();
  uint32_t off = t.offsets[static_cast<size_t>(index)];
  // The length is implied by the group the entry lies in.
  uint8_t len = 0;
  // Groups lie in order of length, so going down from the longest, the first non-empty one that
  // starts at or before the offset is the right one. Index 16 has offset 64: length 3 starts at
  // 109, too far on, and length 2 starts at 64, so the entry is the two-character **.
  for (int l = kKeywordDirectoryEntries - 1; l >= 0; --l) {
    uint16_t start = load_be16(t.directory + l * 3);
    if (t.directory[l * 3 + 2] != 0 && off >= start) {
      len = static_cast<uint8_t>(l);
      break;
    }
  }
  const uint8_t* p = t.bytes.data() + off;
  return KeywordEntry{p, len, load_be16(p + len), p[len + 2]};
}

// The text is matched byte for byte and case counts, so lower-case input is not found. It needs no
// terminating zero. out may be null when only the answer matters, and it is left untouched when
// nothing is found.
bool find_keyword(const uint8_t* text, int length, KeywordEntry* out) {
  // This also keeps the directory access below inside its 19 records.
  if (length < 1 || length > kMaxKeywordLength) return false;
  const PackedTable& t = packed();
  const uint8_t* dir = t.directory + length * 3;
  const uint8_t* group = t.bytes.data() + load_be16(dir);
  // For a length without keywords the count is 0 and hi becomes -1, so the loop is skipped and the
  // result is false.
  int lo = 0, hi = dir[2] - 1;
  // Entries of one group have the same size, which is what lets the bisection compute an address
  // from an index without using the offsets array.
  const int stride = length + 3;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    const uint8_t* e = group + mid * stride;
    // Example: IF in the two-character group, where it is entry 3 of 0 to 8. The probes are NO at
    // 4, @( at 1, FI at 2 and then IF at 3, which lies at byte 64 + 3 * 5 = 79.
    int c = std::memcmp(text, e, static_cast<size_t>(length));
    if (c == 0) {
      // The returned text points into the image and not at the caller's buffer, so it outlives the
      // line being read.
      if (out) *out = KeywordEntry{e, static_cast<uint8_t>(length), load_be16(e + length), e[length + 2]};
      return true;
    }
    if (c < 0) hi = mid - 1; else lo = mid + 1;
  }
  return false;
}

// Gives the name without the T_ prefix of the enum. A number from T_COUNT upwards yields "?" so
// that a bad value can still be printed.
const char* terminal_name(uint16_t terminal) {
  if (terminal >= T_COUNT) return "?";
  return kTerminalNames[terminal];
}
