// The IPL configuration reader: reads the configuration file twice (a
// first pass counts the device lines, a second dispatches every line to the
// handler of its kind), reading the per-installation "IPLPRM.TXT" after the
// partition line. Also the field scanners of every line handler, the
// expansion of $NAME references and the one error report.
#pragma once
#include <cstdint>
#include <string>

constexpr int kIplLineMax = 150;       // as read
constexpr int kIplExpandedMax = 151;   // after $NAME expansion

struct IplLineKind {
  char kind[4];
  bool (*handler)();
};
// CNF, DEV, PTN, IPL, PRM, END (no handler), then an empty row.
extern const IplLineKind g_ipl_line_kinds[];

extern uint8_t g_ipl_line[kIplExpandedMax + 1];
extern int g_ipl_line_len;
// 0 before CNF, 1 after CNF, 2 after PTN, 3 after the first DEV, 4 after IPL.
extern int g_ipl_phase;
// 0 "IPLPRM.TXT" not yet opened, 1 being read, 2 finished, missing or suppressed.
extern int g_iplprm_state;
extern uint32_t g_device_count;
// The task runs on the built-in configuration: no "IPLINPUT.TXT" was found.
extern bool g_ipl_builtin_config;

// Restores the English month and weekday names (functions/date_names.h).
bool build_month_day_tables();

// Where the error report goes (title-less text); the default shows it as a
// system message. Tests capture it here.
extern void (*g_ipl_error_hook)(const std::string& text);
// Claims the task slot and agrees on the task number with the remote
// servers when the IPL line is met; false stops the configuration.
extern bool (*g_ipl_session_hook)();

bool read_ipl_configuration();
// The same over a configuration text held in memory (the built-in default,
// tests). `name` is what the reader shows as the file.
bool read_ipl_configuration_text(const std::string& text);

void report_ipl_error(const char* text);

const uint8_t* skip_ipl_field(const uint8_t* p);
const uint8_t* parse_ipl_number(const uint8_t* p, uint32_t* value);
const uint8_t* next_ipl_number(const uint8_t* p, int32_t* value);
const uint8_t* copy_ipl_text(const uint8_t* p, char* dest, int n);
const uint8_t* copy_ipl_text_padded(char* dest, const uint8_t* p, int n);
// Expands $NAME references in place; the new length, or -1 after reporting
// an overflow.
int expand_ipl_variables(uint8_t* line, int length);
// The line kind row a line is dispatched to, or null (comments, unknown kinds).
const IplLineKind* ipl_line_kind_of(const uint8_t* line, int length);
// The text the reader starts from (past the kind and one separator).
inline const uint8_t* ipl_fields() { return g_ipl_line_len > 4 ? g_ipl_line + 4 : g_ipl_line + g_ipl_line_len; }
