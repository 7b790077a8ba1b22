// Event log: the task's start, end, failures and (when asked) its file
// requests go to the system log under the ident "KestrelmountManager". The
// level groups enabled for the process (KJELGROUP) choose what is written;
// each entry carries the task slot number + 1 as its category.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Level groups.
constexpr uint32_t kEventGroupNone = 0;
constexpr uint32_t kEventGroupNormal = 1;
constexpr uint32_t kEventGroupTransaction = 2;
constexpr uint32_t kEventGroupDebug = 4;
constexpr uint32_t kEventGroupAdmin = 7;

// Event types.
constexpr uint16_t kEventError = 1;
constexpr uint16_t kEventWarning = 2;
constexpr uint16_t kEventInformation = 4;

// Identifiers with a meaning of their own.
constexpr uint32_t kEventConnectorSocketFailed = 0x40000004;
constexpr uint32_t kEventTaskStart = 0x4000000a;
constexpr uint32_t kEventNormalEnd = 0x4000000b;
constexpr uint32_t kEventAbnormalEnd = 0x4000000f;
constexpr uint32_t kEventTerminalOpened = 0x40000011;
constexpr uint32_t kEventTerminalMissing = 0x40000012;
constexpr uint32_t kEventIplRead = 0x40000013;
constexpr uint32_t kEventIplMissing = 0x40000014;
constexpr uint32_t kEventFileRequest = 0x40000018;

extern uint32_t g_eventlog_groups;     // enabled level-group bits
extern const char* g_eventlog_source;  // the registered ident, or null
extern uint8_t g_eventlog_open;        // only then do callers report

// The groups named by a KJELGROUP value: "NONE", "NORMAL", "TRANSACTION",
// "DEBUG", "ADMIN"; anything else (or null) is 0.
uint32_t parse_eventlog_groups(const char* value);

// 1 registers the source (nothing when no group is enabled), any other value
// deregisters. Returns 1 when registered.
int eventlog_open(int mode);

// Writes one event when its group has a bit in common with the enabled
// groups. `group_or_data` is the group (and `caller_type` the type) of the
// identifiers that take them from the caller, and the raw data of the others
// (its first `data_size` bytes, at most 4). `text_or_code` is the caller's
// NUL-ended text, or for 0x40000018 a pointer to the int32 request code.
void eventlog_report(uint32_t id, int string_count, uint32_t data_size, uint32_t group_or_data,
                     const void* text_or_code, uint16_t caller_type = kEventInformation);

// The name of a file request code: 1 and the name, or 0 for a code without
// a name.
int request_code_name(int32_t code, const char** name);

// The seam through which entries reach the log: priority as syslog takes it
// and the finished message. Replaced by tests to capture what is written.
using EventLogSink = void (*)(int priority, const std::string& message);
extern EventLogSink g_eventlog_sink;
void eventlog_syslog_sink(int priority, const std::string& message);
