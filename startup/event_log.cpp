/*
 * Turns numbered events into lines for the system log. The wanted groups must be set first, since
 * eventlog_open refuses to open with none, and eventlog_report does nothing until the log is open.
 * A report looks its identifier up in a table that gives group, severity and kind of text, drops
 * the event if its group is not wanted, then builds one line and passes it to the sink, which is
 * syslog unless replaced.
 */
#include "startup/event_log.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "startup/task_id.h"

uint32_t g_eventlog_groups = 0;
const char* g_eventlog_source = nullptr;
uint8_t g_eventlog_open = 0;
EventLogSink g_eventlog_sink = eventlog_syslog_sink;

// openlog keeps the pointer it is given, so the name must stay in static storage.
static const char kEventSource[] = "KestrelmountManager";

// How an identifier's event is built.
enum EventStrings : uint8_t {
  kNoString,
  kSizeText,     // the decimal value of the data size
  kCallerText,   // the caller's text
  kRequestName,  // the name of the request code
};

// The group also decides how eventlog_report reads its group_or_data argument: as data when the
// group here is nonzero, as the group itself when it is zero.
struct EventKind {
  uint32_t group;    // 0: the caller's
  uint16_t type;     // 0: the caller's
  EventStrings strings;
  bool raw_data;
};

// Identifiers 0x40000003 .. 0x40000018, in order.
static const EventKind kEventKinds[] = {
    {kEventGroupAdmin, kEventError, kSizeText, true},              // 03
    {kEventGroupAdmin, kEventError, kSizeText, true},              // 04
    {kEventGroupAdmin, kEventError, kSizeText, true},              // 05
    {kEventGroupAdmin, kEventError, kSizeText, true},              // 06
    {kEventGroupAdmin, kEventError, kSizeText, true},              // 07
    {kEventGroupAdmin, kEventError, kSizeText, true},              // 08
    {0, 0, kNoString, false},                                      // 09
    {kEventGroupAdmin, kEventInformation, kCallerText, true},      // 0a
    {kEventGroupAdmin, kEventInformation, kCallerText, true},      // 0b
    {kEventGroupDebug, kEventInformation, kSizeText, true},        // 0c
    {kEventGroupDebug, kEventInformation, kSizeText, true},        // 0d
    {kEventGroupDebug, kEventInformation, kNoString, true},        // 0e
    {kEventGroupAdmin, kEventError, kNoString, true},              // 0f
    {kEventGroupDebug, kEventInformation, kSizeText, false},       // 10
    {kEventGroupAdmin, kEventInformation, kNoString, true},        // 11
    {kEventGroupAdmin, kEventError, kNoString, true},              // 12
    {kEventGroupAdmin, kEventInformation, kNoString, true},        // 13
    {kEventGroupAdmin, kEventError, kNoString, true},              // 14
    {kEventGroupAdmin, 0, kNoString, true},                        // 15
    {kEventGroupAdmin, 0, kNoString, true},                        // 16
    {kEventGroupAdmin, kEventError, kNoString, true},              // 17
    {kEventGroupTransaction, kEventInformation, kRequestName, true},  // 18
};
// The table index is the identifier less this value, so 0x40000018 is row 21; rows must stay in
// order and without gaps.
constexpr uint32_t kFirstEventId = 0x40000003;

struct RequestName {
  int32_t code;
  const char* name;
};

// The codes have gaps, such as 21 to 25, so the table is searched, not indexed.
static const RequestName kRequestNames[] = {
    {0, "DIRECT"},          {1, "INDEXED"},        {2, "SERIAL"},           {3, "SORT"},
    {4, "MSORT"},           {5, "KISAM"},          {6, "TEXT"},             {7, "OPEN"},
    {8, "CLOSE"},           {9, "FIND"},           {10, "FIND RECORD"},     {11, "PREAD"},
    {12, "PREAD RECORD"},   {13, "READ"},          {14, "READ RECORD"},     {15, "PEXTRACT"},
    {16, "PEXTRACT RECORD"}, {17, "EXTRACT"},      {18, "EXTRACT RECORD"},  {19, "WRITE RECORD"},
    {20, "WRITE"},          {26, "ERASE"},         {27, "RENAME"},          {28, "LOCK"},
    {29, "UNLOCK"},         {30, "INITFILE"},      {31, "REMOVE"},          {32, "ADDSORT"},
    {33, "REMSORT"},        {37, "PROGRAM"},       {38, "SAVE"},            {39, "LOAD"},
    {40, "LIST"},           {41, "RELEASE"},       {44, "DROP"},            {45, "ENCRYPT"},
    {66, "FORMAT INCLUDE"}, {67, "LINK INCLUDE"},
};

// Names are matched exactly, in capitals; an unknown or missing value gives kEventGroupNone.
uint32_t parse_eventlog_groups(const char* value) {
  if (!value) return kEventGroupNone;
  static const struct {
    const char* name;
    uint32_t groups;
  } kNames[] = {{"NONE", kEventGroupNone},
                {"NORMAL", kEventGroupNormal},
                {"TRANSACTION", kEventGroupTransaction},
                {"DEBUG", kEventGroupDebug},
                {"ADMIN", kEventGroupAdmin}};
  for (const auto& n : kNames)
    if (std::strcmp(value, n.name) == 0) return n.groups;
  return kEventGroupNone;
}

void eventlog_syslog_sink(int priority, const std::string& message) {
  // The fixed format keeps percent signs in the message from being read as directives.
  syslog(priority, "%s", message.c_str());
}

// Mode 1 opens and may be repeated; any other mode closes. The result is 1 when the log is open
// afterwards.
int eventlog_open(int mode) {
  if (mode == 1) {
    if (g_eventlog_open) return 1;
    if (g_eventlog_groups == 0) return 0;
    openlog(kEventSource, LOG_PID, LOG_USER);
    g_eventlog_source = kEventSource;
    g_eventlog_open = 1;
    return 1;
  }
  if (g_eventlog_open) closelog();
  g_eventlog_open = 0;
  g_eventlog_source = nullptr;
  return 0;
}

// The caller's pointer is set only when the code is found.
int request_code_name(int32_t code, const char** name) {
  for (const RequestName& r : kRequestNames) {
    if (r.code == code) {
      *name = r.name;
      return 1;
    }
  }
  return 0;
}

// Types other than error and warning, zero included, go out as LOG_INFO.
static int syslog_priority(uint16_t type) {
  switch (type) {
    case kEventError: return LOG_ERR;
    case kEventWarning: return LOG_WARNING;
    default: return LOG_INFO;
  }
}

void eventlog_report(uint32_t id, int string_count, uint32_t data_size, uint32_t group_or_data,
                     const void* text_or_code, uint16_t caller_type) {
  if (!g_eventlog_open) return;
  // An identifier outside the table keeps this entry: group and type come from the caller, with no
  // text and no raw data.
  EventKind kind{0, 0, kNoString, false};
  if (id >= kFirstEventId && id < kFirstEventId + sizeof kEventKinds / sizeof kEventKinds[0])
    kind = kEventKinds[id - kFirstEventId];
  uint32_t group = kind.group ? kind.group : group_or_data;
  uint16_t type = kind.type ? kind.type : caller_type;
  // One common bit is enough; an unwanted event ends before its text is built.
  if ((group & g_eventlog_groups) == 0) return;

  std::string text;
  switch (kind.strings) {
    case kSizeText: text = std::to_string(data_size); break;
    case kCallerText:
      // The caller's text must end with a zero byte.
      if (string_count > 0 && text_or_code) text = static_cast<const char*>(text_or_code);
      break;
    case kRequestName: {
      const char* name = nullptr;
      if (!text_or_code) return;
      int32_t code;
      // Here the argument points to a 32-bit request code; copying its bytes puts no demand on its
      // alignment. A code without a name drops the whole event.
      std::memcpy(&code, text_or_code, sizeof code);
      if (!request_code_name(code, &name)) return;
      text = name;
      break;
    }
    case kNoString: break;
  }

  char head[64];
  std::snprintf(head, sizeof head, "event 0x%08x category %d", static_cast<unsigned>(id),
                static_cast<int>(g_task_number) + 1);
  std::string message = head;
  if (!text.empty()) message += ": " + text;
  // Raw data: the bytes of the data argument, lowest first, as the record
  // lies in memory on the system the log format comes from.
  uint32_t raw = kind.raw_data && kind.group ? (data_size < 4 ? data_size : 4) : 0;
  // A size of 2 with data 0x1234 adds "data: 34 12". At most four bytes, the whole argument, are
  // shown, while a size text gives the full size.
  if (raw) {
    message += " data:";
    for (uint32_t i = 0; i < raw; ++i) {
      // Holds a blank, two digits and the ending zero.
      char hex[4];
      std::snprintf(hex, sizeof hex, " %02x", static_cast<unsigned>((group_or_data >> (8 * i)) & 0xFF));
      message += hex;
    }
  }
  if (g_eventlog_sink) g_eventlog_sink(syslog_priority(type), message);
}
