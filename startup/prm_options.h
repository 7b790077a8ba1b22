// The run-time parameters of the task: 32 on/off switches and the valued
// settings, read from PRM lines of the IPL configuration and, for the
// switches, changed later by SET PRM.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/value_cell.h"

// Switch numbers (bit order of the PRM system variable: switch 0 is the most
// significant bit of the first byte).
enum PrmSwitch : int {
  kPrmUpper = 0,
  kPrmDisable = 1,
  kPrmAlloc = 2,
  kPrmErrmask = 3,
  kPrmFullCompare = 4,
  kPrmIf47 = 5,
  kPrmLongPrompt = 6,
  kPrmNoround = 7,
  kPrmReadonly = 8,
  kPrmOffErr127 = 9,
  kPrmSerialEof = 10,
  kPrmListparen = 11,
  kPrmDontCheckText = 12,
  kPrmSleeplock = 13,
  kPrmShortError = 14,
  kPrmVarNotsetErr = 15,
  kPrmNotrans = 16,
  kPrmIeeeswap = 17,
  kPrmCreatWdbAttr = 18,
  kPrmLockByChannel = 19,
  kPrmOraNvlNulls = 20,
  kPrmOraDontWriteNulls = 21,
  kPrmSmplock = 22,
  kPrmJournaling = 23,
  kPrmEditPublics = 24,
  kPrmCvtstrip = 25,
  kPrmUniqueKeys = 26,
  kPrmSqlNumericNulls = 27,
  kPrmPipeFstatOk = 28,
};
constexpr int kPrmSwitchCount = 32;

extern uint8_t g_prm_switches[kPrmSwitchCount];
// PRM LONG-PROMPT: the console prompt shows the program name and the last
// error number before ">".
inline bool prm_long_prompt() { return g_prm_switches[kPrmLongPrompt] != 0; }
extern uint8_t& g_journaling;  // switch 23

struct JournalArgs {
  int32_t first_number;
  uint64_t size_bytes;
  char directory[129];  // 128 characters, blank-padded; blank means none
  int32_t third_number;
  int32_t fourth_number;
};

constexpr int kMaxOpenlibs = 32;

extern uint32_t g_prm_base_year;
extern uint8_t g_cmask_default[12];  // decimal char, thousands char, currency (NUL-padded)
extern uint8_t g_prm_cobol;
extern int32_t g_prm_cobol_sector;  // the default RMS sector, negated
extern uint8_t g_prm_btrieve;
extern char g_prm_debug[65];
extern char g_prm_edit_program[65];   // blank-padded to 64
extern char g_prm_editf_program[65];  // blank-padded to 64
extern JournalArgs g_prm_journal_args;
extern std::vector<std::string> g_prm_loadtriggers;  // the last name given first
extern uint8_t g_prm_nobanner;
extern uint8_t g_prm_nostrerr;
extern uint8_t g_prm_nowinclose;
extern std::string g_prm_openlib_names[kMaxOpenlibs];
extern uint16_t g_prm_openlib_channels[kMaxOpenlibs];
extern uint32_t g_prm_openlib_count;
extern uint8_t g_prm_oracle_login[160];  // length byte, text, NUL
extern uint8_t g_prm_pgcharbase;
extern uint32_t g_prm_publics;
extern uint8_t g_prm_quit_char;
extern uint8_t g_prm_sep;
extern uint8_t g_prm_cvtstrip;  // PRM CVTSTRIP, for CVT(
extern uint8_t g_prm_smehelp[14];  // length byte, text
extern uint32_t g_prm_socketpollrate;
extern uint32_t g_prm_stack;
extern char g_prm_system_shell[65];
extern std::string g_prm_tplog_path;
extern std::string g_prm_tplog_name;
extern uint32_t g_prm_windowcount;

// Every setting back to its value before the first PRM line.
void reset_prm_settings();

// Reads the PRM line in g_ipl_line; false after reporting an error.
bool ipl_line_prm();

// The daylight-saving rule before 2007: first Sunday of April to the last
// Sunday of October, at 02:00.
void apply_dst_pre2007();

// The switches as the PRM system variable shows them.
void pack_prm_switches(uint8_t out[4]);
// SET PRM's change of the switches from four packed bytes: SLEEPLOCK,
// SMPLOCK and JOURNALING never change, NOTRANS not while the journal gate
// is active.
void unpack_prm_switches(const uint8_t in[4]);

// Copies the switches into the settings other layers read by name.
void publish_prm_switches();

// SET PRM: a string of exactly 4 bytes (else 46).
ValueCell* stmt_set_prm(ValueCell* top);
