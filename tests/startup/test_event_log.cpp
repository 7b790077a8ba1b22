/*
 * Checks which events reach the log under each group, and the priority and text they are written
 * with. The fixture swaps the real sink for one that appends to a shared vector, so a test opens
 * the log with a group name, reports events, then reads the vector in order. Sink, group mask,
 * open flag and task number are globals, so the fixture sets them up before a test and puts the
 * mask and sink back after it.
 */
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <utility>
#include <vector>

#include "startup/event_log.h"
#include "startup/task_id.h"

static std::vector<std::pair<int, std::string>> g_written;
static void capture(int priority, const std::string& message) { g_written.emplace_back(priority, message); }

class EventLog : public ::testing::Test {
 protected:
  void SetUp() override {
    g_written.clear();
    g_eventlog_sink = capture;
    g_task_number = 0;
  }
  // The real sink goes back last, so anything written while the log changes state is still
  // captured and does not reach syslog.
  void TearDown() override {
    eventlog_open(2);
    g_eventlog_groups = 0;
    g_eventlog_sink = eventlog_syslog_sink;
  }
  // The mask must be set before the open, because opening looks at it: with mask 0 the log stays
  // unregistered and g_eventlog_open is 0.
  void open_with(const char* kjelgroup) {
    g_eventlog_groups = parse_eventlog_groups(kjelgroup);
    eventlog_open(1);
  }
  // The request code is the event's data and is passed by address. The pointer refers to a
  // parameter, so it is good only until this call returns.
  static void report_request(int32_t code) { eventlog_report(kEventFileRequest, 1, 0, 0, &code); }
};

TEST_F(EventLog, GroupNames) {
  struct Case {
    const char* value;
    // Each group is one bit and ADMIN is all three, 1 + 2 + 4 = 7. The match is exact: lower case,
    // a list, an empty string and null all give 0.
    uint32_t groups;
  } cases[] = {{"NONE", 0},  {"NORMAL", 1}, {"TRANSACTION", 2}, {"DEBUG", 4}, {"ADMIN", 7},
               {"normal", 0}, {"NORMAL,DEBUG", 0}, {"", 0}, {nullptr, 0}};
  for (const Case& c : cases) EXPECT_EQ(parse_eventlog_groups(c.value), c.groups) << (c.value ? c.value : "null");
}

TEST_F(EventLog, NothingIsRegisteredWithoutAGroup) {
  open_with("NONE");
  EXPECT_EQ(g_eventlog_open, 0);
  eventlog_report(kEventNormalEnd, 1, 0, 0, "prog");
  EXPECT_TRUE(g_written.empty());
}

TEST_F(EventLog, NormalWritesStartAndEndButNoRequests) {
  open_with("NORMAL");
  ASSERT_EQ(g_eventlog_open, 1);
  EXPECT_STREQ(g_eventlog_source, "KestrelmountManager");
  eventlog_report(kEventTerminalOpened, 0, 0, 0, nullptr);
  eventlog_report(kEventNormalEnd, 1, 0, 0, "/opt/kb/kbasic");
  eventlog_report(kEventAbnormalEnd, 0, 0, 0, nullptr);
  report_request(13);
  eventlog_report(0x4000000e, 0, 0, 0, nullptr);  // DEBUG only
  // Five events are reported; the request and the DEBUG event are filtered out, and the other
  // three keep their order.
  ASSERT_EQ(g_written.size(), 3u);
  EXPECT_EQ(g_written[0].first, LOG_INFO);
  EXPECT_EQ(g_written[0].second, "event 0x40000011 category 1");
  EXPECT_EQ(g_written[1].first, LOG_INFO);
  EXPECT_EQ(g_written[1].second, "event 0x4000000b category 1: /opt/kb/kbasic");
  EXPECT_EQ(g_written[2].first, LOG_ERR);
  EXPECT_EQ(g_written[2].second, "event 0x4000000f category 1");
}

TEST_F(EventLog, TransactionLogsRequestsByName) {
  open_with("TRANSACTION");
  report_request(13);
  report_request(67);
  eventlog_report(0x4000000e, 0, 0, 0, nullptr);  // DEBUG only
  eventlog_report(kEventNormalEnd, 1, 0, 0, "x");  // every group
  ASSERT_EQ(g_written.size(), 3u);
  EXPECT_EQ(g_written[0].second, "event 0x40000018 category 1: READ");
  EXPECT_EQ(g_written[1].second, "event 0x40000018 category 1: LINK INCLUDE");
  EXPECT_EQ(g_written[2].second, "event 0x4000000b category 1: x");
}

TEST_F(EventLog, RequestCodesWithoutANameWriteNothing) {
  open_with("ADMIN");
  // ADMIN covers all three groups, so an empty vector means the missing name stopped these events,
  // not the group filter.
  for (int32_t code : {21, 22, 25, 34, 42, 68, -1}) report_request(code);
  EXPECT_TRUE(g_written.empty());
  const char* name = nullptr;
  EXPECT_EQ(request_code_name(21, &name), 0);
  EXPECT_EQ(request_code_name(10, &name), 1);
  EXPECT_STREQ(name, "FIND RECORD");
}

TEST_F(EventLog, CategoryIsTheTaskSlotPlusOneAndDataSizeTextAndRawData) {
  open_with("DEBUG");
  g_task_number = 41;
  // The size 2 is written as text, then that many bytes of 0xBEEF, lowest first: ef be.
  eventlog_report(0x4000000c, 1, 2, 0x0000BEEF, nullptr);
  eventlog_report(0x40000010, 1, 77, 0, nullptr);
  ASSERT_EQ(g_written.size(), 2u);
  EXPECT_EQ(g_written[0].second, "event 0x4000000c category 42: 2 data: ef be");
  EXPECT_EQ(g_written[1].second, "event 0x40000010 category 42: 77");
}

TEST_F(EventLog, CallerGroupAndTypeForTheOpenIdentifiers) {
  open_with("TRANSACTION");
  // This identifier takes its group from the caller: DEBUG is dropped under TRANSACTION, and the
  // same event with the TRANSACTION group is written.
  eventlog_report(0x40000009, 0, 0, kEventGroupDebug, nullptr, kEventError);
  eventlog_report(0x40000009, 0, 0, kEventGroupTransaction, nullptr, kEventWarning);
  eventlog_report(0x40000099, 0, 0, kEventGroupTransaction, nullptr, kEventError);
  eventlog_report(0x40000015, 0, 0, 0, nullptr, kEventWarning);
  ASSERT_EQ(g_written.size(), 3u);
  EXPECT_EQ(g_written[0].first, LOG_WARNING);
  EXPECT_EQ(g_written[0].second, "event 0x40000009 category 1");
  EXPECT_EQ(g_written[1].first, LOG_ERR);
  EXPECT_EQ(g_written[2].first, LOG_WARNING);
}

TEST_F(EventLog, ClosedLogWritesNothing) {
  open_with("ADMIN");
  eventlog_open(0);
  EXPECT_EQ(g_eventlog_open, 0);
  eventlog_report(kEventNormalEnd, 1, 0, 0, "x");
  EXPECT_TRUE(g_written.empty());
}
