// The record-transfer executor against a channel double: the records PRINT
// and WRITE build, how READ spreads a record over its items, KEY=, IND=,
// OPT=, END=, DOM= and the errors of each step.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "channels/channel_layer.h"
#include "channels/file_descriptor.h"
#include "engine/compile_statement.h"
#include "engine/decimal.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "startup/device_table.h"
#include "statements/statement_table.h"
#include "statements/stmt_io.h"

namespace {

// As a plain char this byte may be negative, so configure casts it to uint8_t before putting it in
// the channel.
constexpr char kSep = '\x8A';

// What the double saw and what it answers.
struct Double {
  std::vector<std::string> keys;     // the key area of each write
  std::vector<std::string> records;  // the record of each write
  std::deque<std::string> reads;     // records to deliver; none left: end of file
  std::vector<uint8_t> statements;   // g_stmt_code at each request
  uint32_t fail_write = 0;           // condition bit a write fails with
  // Overwritten by each request, so it holds the file position of the latest one only.
  uint64_t position = 0;
};
// Global because the channel calls its access routine without arguments. It outlives a single
// test, so SetUp replaces it with a fresh one.
Double s_double;

// Stands in for a device's access routine. The buffer holds key_length bytes of key, a two-byte
// length with the low byte first, then the record: with a key of 4 the length is at offset 4 and
// the data starts at 6. Any operation other than kOpWrite is answered as a read.
void double_access() {
  g_io_status = 0;
  const uint32_t key = g_cur_channel.key_length;
  s_double.statements.push_back(g_stmt_code);
  s_double.position = g_cur_channel.position;
  if (g_io_op == kOpWrite) {
    // A failing write still logs its statement code and position above, but adds no key and no
    // record. The failure stays set until a test changes it.
    if (s_double.fail_write) {
      g_io_status = kStatusFailed | s_double.fail_write;
      return;
    }
    // Built with an explicit length, so the zero bytes that pad a short key are kept and can be
    // compared.
    s_double.keys.emplace_back(reinterpret_cast<const char*>(g_io_buffer), key);
    s_double.records.emplace_back(reinterpret_cast<const char*>(g_io_buffer + key + 2),
                                  load_le16(g_io_buffer + key));
    return;
  }
  if (s_double.reads.empty()) {
    g_io_status = kStatusFailed | kStatusEndOfFile;
    return;
  }
  // A copy, because pop_front destroys the element that front refers to.
  const std::string r = s_double.reads.front();
  s_double.reads.pop_front();
  put_le16(g_io_buffer + key, static_cast<uint16_t>(r.size()));
  for (size_t i = 0; i < r.size(); ++i) g_io_buffer[key + 2 + i] = static_cast<uint8_t>(r[i]);
}

// Runs single statements through the real compiler, main loop and executor, with double_access in
// place of a device. The channel points into the fixture's own fdt_ and device_.
class IoRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_interpreter_memory();
    reset_value_regions();
    g_deferred_error = 0;
    ASSERT_EQ(grow_io_buffer(40000), 0);
    s_double = Double{};
    // Cleared before configure, which sets only some of the fields; the others then start from
    // zero in each test.
    fdt_ = FileDescriptor{};
    device_ = DeviceRecord{};
    configure(kClassDisk, kTypeSerial, 0, 0);
  }
  void TearDown() override {
    reset_statement_state();
    g_code_ptr = nullptr;
    g_cur_line = nullptr;
    g_deferred_error = 0;
    channel_table_op(5);
  }

  // Channel 0 becomes a file of the given class, type, key and record size.
  void configure(uint32_t device_class, uint8_t type, uint32_t key, uint32_t record, uint8_t reversed = 0) {
    channel_table_op(5);
    select_channel(kConsoleChannel | kNoChannelFlag);
    fdt_.device_class = device_class;
    fdt_.file_type = type;
    fdt_.record_length = record;
    fdt_.file_locked = 1;  // SERIAL files take records only while LOCKed
    g_cur_channel.device = &device_;
    // A pointer, not a copy: a test can change fdt_ afterwards, as with file_locked, and the next
    // statement sees it.
    g_cur_channel.fdt = &fdt_;
    g_cur_channel.access = double_access;
    g_cur_channel.file_type = type;
    g_cur_channel.key_length = key;
    g_cur_channel.record_length = record;
    g_cur_channel.separator = static_cast<uint8_t>(kSep);
    g_cur_channel.reversed = reversed;
    ASSERT_EQ(channel_table_op(2), 0);
  }

  // Runs one statement typed without a line number as the main loop would:
  // its head (or its only item) evaluated, then the executor. 0 or the
  // error raised.
  int32_t run(const std::string& text) {
    reset_statement_state();
    const std::vector<uint8_t> rec = compile_line_text(0, text);
    const uint8_t* line = set_immediate_line(rec.data(), static_cast<uint32_t>(rec.size()));
    g_cur_line = line;
    // The offset and the code pointer must name the same place, the start of the statement three
    // bytes into the line.
    g_stmt_offset = 3;
    g_code_ptr = line + 3;
    try {
      ValueCell* top = run_main_loop(kLoopOperands);
      // The evaluated head leaves g_stmt_code and the stack top behind; the code picks the
      // executor, which returns the new top. After an error g_eval_top is not updated.
      g_eval_top = g_statement_table[g_stmt_code](top);
    } catch (const BasicError& e) {
      return e.number;
    }
    return 0;
  }

  // The value of a string variable or expression.
  std::string text_of(const std::string& expr) {
    reset_statement_state();
    const std::vector<uint8_t> rec = compile_line_text(0, "PRINT " + expr);
    const uint8_t* line = set_immediate_line(rec.data(), static_cast<uint32_t>(rec.size()));
    g_cur_line = line;
    // Three bytes further than in run, past the head of PRINT, so that only the expression is
    // evaluated.
    g_code_ptr = line + 6;
    ValueCell* top = run_main_loop(kLoopValues);
    // The plain text of a number, without the leading blank that PRINT gives it: 2 becomes "2",
    // not " 2".
    if (top->is_numeric()) number_text_to_cell(top);
    return std::string(reinterpret_cast<const char*>(cell_string(*top)), top->str_length());
  }

  FileDescriptor fdt_{};
  DeviceRecord device_{};
};

// Lets the expected records be written legibly: "A|B|" becomes A, separator, B, separator. A
// literal '|' can therefore not appear in such a record.
std::string seps(std::string s) {
  for (char& c : s)
    if (c == '|') c = kSep;
  return s;
}

// WRITE ends every field with the separator, the last one included, and * gives an empty field.
// PRINT ends with ESC LF unless a comma closes the list. @(5) gives ESC, the count 1, then 5; a
// coordinate of 300 does not fit a byte and becomes FF 01 2C, since 1*256+44 is 300. The RECORD
// forms add nothing.
TEST_F(IoRecordsTest, OutputRecordsByStatementAndFile) {
  struct Case {
    uint32_t device_class;
    uint8_t type;
    const char* statement;
    // A string with its own length where needed. In the 'CS' row the literal is split after \x1b
    // because C is a hex digit and would be taken into the escape.
    std::string record;
  } cases[] = {
      {kClassDisk, kTypeSerial, "WRITE (0)\"A\",\"B\"", seps("A|B|")},
      {kClassDisk, kTypeSerial, "WRITE (0)\"A\",*,12", seps("A||12|")},
      {kClassDisk, kTypeSerial, "WRITE (0)", seps("|")},
      {kClassDisk, kTypeText, "WRITE (0)\"A\",\"B\"", "A\r\nB\r\n"},
      {kClassDisk, kTypeSerial, "WRITE RECORD (0)\"AB\"+\"CD\"", "ABCD"},
      {kClassDisk, kTypeSerial, "WRITE (0)5:\"##0.0\"", seps("  5.0|")},
      {kClassTerminal, kTypeSerial, "PRINT (0)5", " 5\x1bLF"},
      {kClassTerminal, kTypeSerial, "PRINT (0)\"A\",-2.5,\"B\"", "A -2.5B\x1bLF"},
      {kClassTerminal, kTypeSerial, "PRINT (0)\"A\",", "A"},
      {kClassTerminal, kTypeSerial, "PRINT (0)", "\x1bLF"},
      {kClassTerminal, kTypeSerial, "PRINT (0)2147483647+1", " 2147483648\x1bLF"},
      {kClassTerminal, kTypeSerial, "PRINT (0)@(5),@(1,2),'CS',\"X\"", std::string("\x1b\x01\x05\x1b\x02\x01\x02\x1b" "CSX\x1bLF", 14)},
      {kClassTerminal, kTypeSerial, "PRINT (0)@(300,2)", std::string("\x1b\x02\xff\x01\x2c\x02\x1bLF", 9)},
      {kClassTerminal, kTypeSerial, "PRINT RECORD (0)\"AB\"", "AB"},
  };
  for (const Case& c : cases) {
    configure(c.device_class, c.type, 0, 0);
    s_double = Double{};
    ASSERT_EQ(run(c.statement), 0) << c.statement;
    ASSERT_EQ(s_double.records.size(), 1u) << c.statement;
    EXPECT_EQ(s_double.records[0], c.record) << c.statement;
  }
}

// DIM N[2] gives the three elements 0 to 2, and S$[1,1] four, with the last subscript running
// fastest: a, b, c, d go to [0,0], [0,1], [1,0], [1,1].
TEST_F(IoRecordsTest, WholeArraysInStorageOrder) {
  s_double.reads.push_back(seps("1|2|3|"));
  EXPECT_EQ(run("READ (0)N[ALL]"), 42);  // not dimensioned yet
  ASSERT_EQ(run("DIM N[2]"), 0);
  ASSERT_EQ(run("DIM S$[1,1]"), 0);
  // assign drops anything the failed READ may have left queued. The third record, with two fields
  // for three elements, serves the short read below.
  s_double.reads.assign({seps("1|2|3|"), seps("a|b|c|d|"), seps("7|8|")});
  ASSERT_EQ(run("READ (0)N[ALL]"), 0);
  ASSERT_EQ(run("READ (0)S$[ALL]"), 0);
  EXPECT_EQ(text_of("N[1]"), "2");
  EXPECT_EQ(text_of("S$[0,1]"), "b");
  EXPECT_EQ(text_of("S$[1,0]"), "c");
  EXPECT_EQ(run("READ (0)N[ALL]"), 1);  // a record shorter than the array
  EXPECT_EQ(text_of("N[1]"), "8");      // what was read before stays

  ASSERT_EQ(run("WRITE (0)S$[ALL],N[ALL]"), 0);
  // 7 and 8 come from the short record, 3 from the first read.
  EXPECT_EQ(s_double.records.at(0), seps("a|b|c|d|7|8|3|"));
  configure(kClassTerminal, kTypeSerial, 0, 0);
  ASSERT_EQ(run("PRINT (0)N[ALL],S$[ALL]"), 0);
  EXPECT_EQ(s_double.records.at(1), " 7 8 3abcd\x1bLF");
  EXPECT_EQ(run("PRINT (0)N[ALL]+1"), 20);  // a whole array is no operand
}

TEST_F(IoRecordsTest, KeyAndIndexOptions) {
  configure(kClassDisk, kTypeSortDirect, 4, 10);
  ASSERT_EQ(run("WRITE (0,KEY=\"AB\")\"X\""), 0);
  ASSERT_EQ(s_double.keys.size(), 1u);
  // The key area is filled with zero bytes to the key size of 4, while g_key_length keeps the 2
  // characters given.
  EXPECT_EQ(s_double.keys[0], std::string("AB\0\0", 4));
  EXPECT_EQ(s_double.records[0], seps("X|"));
  EXPECT_EQ(g_key_length, 2);

  struct Case {
    const char* statement;
    int32_t error;
  } errors[] = {
      {"WRITE (0,KEY=\"ABCDE\")\"X\"", 46},  // longer than the key
      {"WRITE (0,KEY=5)\"X\"", 20},          // not a string
      {"WRITE (0,KEY=\"A\")\"0123456789A\"", 1},  // longer than the record
      {"READ (0,IND=2.5)A$", 41},
      {"READ (0,IND=1E20)A$", 41},
      {"READ (0,IND=\"X\")A$", 20},
  };
  for (const Case& c : errors) EXPECT_EQ(run(c.statement), c.error) << c.statement;

  // IND= takes any number with a whole value, so 1E3 and 3.00 pass where 2.5 gave error 41. -1
  // arrives as the largest unsigned position.
  struct Index {
    const char* statement;
    uint64_t position;
  } indexes[] = {
      {"READ (0,IND=5)A$", 5},
      {"READ (0,IND=1E3)A$", 1000},
      {"READ (0,IND=3.00)A$", 3},
      {"READ (0,IND=-1)A$", UINT64_MAX},
  };
  for (const Index& c : indexes) {
    s_double.reads.assign({seps("R|")});
    ASSERT_EQ(run(c.statement), 0) << c.statement;
    EXPECT_EQ(s_double.position, c.position) << c.statement;
  }

  // Without KEY= a write takes the current key, which must be valid.
  select_channel(kConsoleChannel);
  // Edits to g_cur_channel are followed by channel_table_op(2) before the next statement runs.
  g_cur_channel.key_unpositioned = 1;
  channel_table_op(2);
  EXPECT_EQ(run("WRITE (0)\"X\""), 13);
  select_channel(kConsoleChannel);
  g_cur_channel.key_unpositioned = 0;
  // Exactly the four key bytes, with no terminator.
  std::memcpy(g_cur_channel.key_area1, "CURK", 4);
  channel_table_op(2);
  s_double = Double{};
  ASSERT_EQ(run("WRITE (0)\"X\""), 0);
  EXPECT_EQ(s_double.keys.at(0), "CURK");

  configure(kClassDisk, kTypeSerial, 0, 0);
  EXPECT_EQ(run("READ (0,KEY=\"A\")A$"), 17);  // the file has no key
  fdt_.file_locked = 0;
  EXPECT_EQ(run("WRITE (0)\"X\""), 13);  // a SERIAL file not LOCKed
}

// Items are assigned one by one as their fields are found, so those before an error keep their new
// values. Zero bytes behind the last separator count as empty fields. A$(2,3) replaces three
// characters from position 2, turning ----- into -XYZ-.
TEST_F(IoRecordsTest, ReadSpreadsFieldsOverItems) {
  struct Case {
    std::string record;
    const char* statement;
    int32_t error;
    const char* first;
    const char* second;
  } cases[] = {
      {seps("X|Y|"), "READ (0)A$,B$", 0, "X", "Y"},
      {seps("X|Y|Z|"), "READ (0)A$,B$", 0, "X", "Y"},  // fields left over are ignored
      {seps("X|"), "READ (0)A$,B$", 1, "X", "-"},
      {"X", "READ (0)A$", 1, "-----", "-"},  // the last field needs its separator too
      {seps("X|") + std::string(3, '\0'), "READ (0)A$,B$", 0, "X", ""},
      {seps("X|Y|Z|"), "READ (0)A$,*,B$", 0, "X", "Z"},
      {seps("X|Y|"), "READ RECORD (0)A$", 0, "X\x8aY\x8a", "-"},
      {seps("XYZ|"), "READ (0)A$(2,3)", 0, "-XYZ-", "-"},
  };
  for (const Case& c : cases) {
    // Known values beforehand show which items a failed READ left untouched.
    ASSERT_EQ(run("A$=\"-----\""), 0);
    ASSERT_EQ(run("B$=\"-\""), 0);
    s_double.reads.assign({c.record});
    EXPECT_EQ(run(c.statement), c.error) << c.statement;
    EXPECT_EQ(text_of("A$"), c.first) << c.statement;
    EXPECT_EQ(text_of("B$"), c.second) << c.statement;
  }
  s_double.reads.assign({seps("12|-3.5|")});
  ASSERT_EQ(run("READ (0)A,B"), 0);
  EXPECT_EQ(text_of("A+B"), "8.5");
  s_double.reads.assign({seps("ABC|")});
  EXPECT_EQ(run("READ (0)A"), 20);
}

// END= answers only the end of file and DOM= only a missing key; each goes before ERR= when its
// condition occurs. Otherwise ERR= supplies the target.
TEST_F(IoRecordsTest, EndOfFileAndMissingKeyTakeTheirBranches) {
  // No record: error 2, and an END= target becomes the error target.
  EXPECT_EQ(run("READ (0)A$"), 2);
  EXPECT_EQ(g_opt_err, 0);
  EXPECT_EQ(run("READ (0,END=500,ERR=600)A$"), 2);
  EXPECT_EQ(g_opt_err, 500);
  EXPECT_EQ(run("READ (0,ERR=600)A$"), 2);
  EXPECT_EQ(g_opt_err, 600);
  s_double.fail_write = kStatusMissingKey;
  EXPECT_EQ(run("WRITE (0,DOM=700,ERR=600)\"X\""), 11);
  EXPECT_EQ(g_opt_err, 700);
  EXPECT_EQ(run("WRITE (0,END=500,ERR=600)\"X\""), 11);
  EXPECT_EQ(g_opt_err, 600);
  s_double.fail_write = kStatusBusy;
  EXPECT_EQ(run("WRITE (0)\"X\""), kErrZero);
}

TEST_F(IoRecordsTest, TransferOptionsAndReversedChannels) {
  struct Case {
    uint8_t type;
    const char* statement;
    int32_t error;
  } cases[] = {
      {kTypeSerial, "READ (0,OPT=\"LOCK\")A$", 20},
      {kTypeSerial, "WRITE (0,OPT=\"APPEND\")\"X\"", 20},
      {kTypeSerial, "WRITE (0,OPT=\"SIGNAL=anything\")\"X\"", 0},
      {kTypeSerial, "WRITE (0,OPT=\"NOBLOCK\")\"X\"", 20},
      {kTypeSerial, "READ (0,OPT=\"SOCKET\")A$", 17},
      {kTypeText, "WRITE (0,OPT=\"APPEND\")\"X\"", 0},
  };
  for (const Case& c : cases) {
    configure(kClassDisk, c.type, 0, 0);
    s_double.reads.assign({seps("R|")});
    EXPECT_EQ(run(c.statement), c.error) << c.statement;
  }
  // Relies on the APPEND case on a text file being the last in the table.
  EXPECT_EQ(g_opt_append, 1);
  configure(kClassDisk, kTypeSerial, 0, 0);
  ASSERT_EQ(run("WRITE (0,OPT=\"LOCK\")\"X\""), 0);
  EXPECT_EQ(g_opt_lock, 1);

  configure(kClassDisk, kTypeSerial, 0, 0, 1);
  s_double = Double{};
  s_double.reads.assign({seps("R|"), seps("R|")});
  ASSERT_EQ(run("READ (0)A$"), 0);
  ASSERT_EQ(run("PREAD (0)A$"), 0);
  // On a reversed channel READ reaches the access routine as PREAD and PREAD as READ.
  EXPECT_EQ(s_double.statements, (std::vector<uint8_t>{kStmtPread, kStmtRead}));
}

TEST_F(IoRecordsTest, IolistLinesNestAndFailCleanly) {
  clear_program_text();
  for (const char* text : {"100 IOLIST A$,IOL=200", "200 IOLIST B$", "300 PRINT 1"}) {
    const std::string s(text);
    // stoi stops at the blank and substr(4) skips three digits and that blank, so these line
    // numbers must have three digits.
    const std::vector<uint8_t> rec = compile_line_text(static_cast<uint16_t>(std::stoi(s)), s.substr(4));
    store_program_line(rec.data(), static_cast<uint32_t>(rec.size()));
  }
  s_double.reads.assign({seps("X|Y|Z|")});
  ASSERT_EQ(run("READ (0)IOL=100,C$"), 0);
  EXPECT_EQ(text_of("A$+B$+C$"), "XYZ");
  ASSERT_EQ(run("WRITE (0)\"<\",IOL=100,\">\""), 0);
  EXPECT_EQ(s_double.records.at(0), seps("<|X|Y|>|"));
  EXPECT_EQ(run("WRITE (0)IOL=300"), 45);
  EXPECT_EQ(run("WRITE (0)IOL=150"), 21);
  // Nothing of the failed walks stays on the control stack.
  ASSERT_EQ(run("WRITE (0)IOL=200"), 0);
  // Index 1, because the two failed statements never reached the double.
  EXPECT_EQ(s_double.records.at(1), seps("Y|"));
  clear_program_text();
}

// The verification list that follows an INPUT item, run on code written
// out by hand: a bound for numbers, pairs of answers and lines or length
// ranges for strings.
TEST_F(IoRecordsTest, VerificationListsCheckTheAnswer) {
  clear_program_text();
  const std::vector<uint8_t> target = compile_line_text(200, "PRINT 1");
  store_program_line(target.data(), static_cast<uint32_t>(target.size()));
  const std::vector<uint8_t> bound = {0xEB, 100, 0xF2};
  const std::vector<uint8_t> negative_bound = {0xEB, 100, 0x60, 0xF2};
  const std::vector<uint8_t> answers = {0xE3, 1, 'Y', 0xE0, 0, 100, 0xE3, 1, 'N', 0xE0, 0, 200, 0xF2};
  const std::vector<uint8_t> lengths = {0xEB, 2, 0xEB, 4, 0xF2};
  const std::vector<uint8_t> missing_line = {0xE3, 1, 'N', 0xE0, 0, 250, 0xF2};
  // The regions are reset before the value is pushed, since the cell must survive until the check.
  // The list is read through g_code_ptr and has to outlive the call. Errors come back as the
  // return value.
  auto check = [&](const std::vector<uint8_t>& list, const ValueCell& value) {
    reset_value_regions();
    g_branch_pending = 0;
    g_io_status = 0;
    g_code_ptr = list.data();
    return io_verify_input(push_cell(value));
  };
  auto check_text = [&](const std::vector<uint8_t>& list, const char* t) {
    reset_value_regions();
    g_branch_pending = 0;
    g_io_status = 0;
    g_code_ptr = list.data();
    return io_verify_input(push_string(reinterpret_cast<const uint8_t*>(t), static_cast<uint32_t>(std::strlen(t))));
  };
  EXPECT_EQ(check(bound, make_integer_cell(50)), 0);
  EXPECT_EQ(check(bound, make_integer_cell(100)), 0);
  EXPECT_EQ(check(bound, make_integer_cell(150)), 48);
  EXPECT_EQ(g_io_status & kStatusFailed, kStatusFailed);
  // A positive bound of 100 admits 0 to 100 but no negative number; the negative bound admits -50
  // and refuses -150.
  EXPECT_EQ(check(bound, make_integer_cell(-5)), 48);
  EXPECT_EQ(check(negative_bound, make_integer_cell(-50)), 0);
  EXPECT_EQ(check(negative_bound, make_hundredths_cell(-15000)), 48);

  EXPECT_EQ(check_text(answers, "N"), 0);
  EXPECT_EQ(g_branch_pending, 1);
  // An accepted answer with a line attached only records the branch; nothing is executed here.
  EXPECT_EQ(g_next_line, 200);
  EXPECT_EQ(check_text(answers, "Q"), 48);
  EXPECT_EQ(check_text(missing_line, "N"), 21);
  for (const char* answer : {"AB", "ABCD"}) EXPECT_EQ(check_text(lengths, answer), 0) << answer;
  for (const char* answer : {"A", "ABCDE"}) EXPECT_EQ(check_text(lengths, answer), 48) << answer;
  // Leaves no pending branch, and no pointer into the local lists, to later tests.
  g_branch_pending = 0;
  g_code_ptr = nullptr;
  clear_program_text();
}

}  // namespace
