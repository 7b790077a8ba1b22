// DEV lines: disks, printers and terminals as the device table holds them,
// the messages of refused lines, and the file layer's view of a disk.
#include <gtest/gtest.h>

#include "channels/os_file.h"
#include "startup/device_table.h"
#include "tests/startup/test_ipl_support.h"

namespace {

// A valid console terminal line, put in front of the line under test where a terminal has to be
// defined first.
const std::string kT0 = "DEV T0,7,0,0,0,0,0,CON\n";

}  // namespace

TEST_F(IplTest, DiskLines) {
  bool ok = false;
  // The fixture's read sets ok to whether the lines were accepted; the report text then tells why
  // not.
  read(ipl_with("", kT0 +
                        "DEV D0,1,0,,0,0,0,C:\\DATA\n"
                        "DEV D1,1,0,RU,2,0,0,/r\n"
                        "DEV D2,2,0,T,1,0,4,/t\n"
                        "DEV Dz,1,0,,0,1,3,/p\n"),
       &ok);
  ASSERT_TRUE(ok) << ipl_reports();
  const DeviceRecord* d0 = find_device("D0", 2);
  ASSERT_NE(d0, nullptr);
  EXPECT_EQ(d0->device_class, kClassDisk);
  // An empty lock field yields 1 for both letter and direction, whereas the "RU" on D1 yields 0
  // for both.
  EXPECT_EQ(d0->lock_letter, 1);
  EXPECT_EQ(d0->lock_direction, 1);
  EXPECT_EQ(d0->subdir_length, 0);
  EXPECT_EQ(d0->no_caching, 1);  // the CNF line's default
  EXPECT_EQ(d0->lock_base, kDefaultLockBase);
  EXPECT_EQ(d0->buffer, g_disk_buffer);
  const DeviceRecord* d1 = find_device("D1", 2);
  EXPECT_EQ(d1->lock_letter, 0);
  EXPECT_EQ(d1->lock_direction, 0);
  EXPECT_EQ(d1->subdir_length, 2);
  const DeviceRecord* d2 = find_device("D2", 2);
  EXPECT_EQ(d2->lock_letter, 1);
  // A subdirectory field of 1 is stored as a length of 3, while the 2 on D1 is kept as it stands
  // and 0 means none.
  EXPECT_EQ(d2->subdir_length, 3);
  EXPECT_EQ(d2->no_caching, 1);
  EXPECT_EQ(d2->no_share, 1);
  const DeviceRecord* dz = find_device("Dz", 2);
  EXPECT_EQ(dz->prefix, 1);
  // The last number before the path sets two flags: 3 here gives caching on and sharing off, 4 on
  // D2 gives both off, and 0 on D0 leaves caching at its default.
  EXPECT_EQ(dz->no_caching, 0);
  EXPECT_EQ(dz->no_share, 1);
}

TEST_F(IplTest, DiskRulesReachTheFileLayer) {
  bool ok = false;
  read(ipl_with("", kT0 + "DEV D0,1,0,RD,4,0,0,/data/dir\n"), &ok);
  ASSERT_TRUE(ok);
  FileDescriptor fdt{};
  fdt.device = find_device("D0", 2);
  const DeviceFileRules rules = device_rules_of(fdt);
  // The directory is compared through its own length, so the check doesn't depend on a terminating
  // zero.
  EXPECT_EQ(std::string(rules.directory, rules.directory_length), "/data/dir");
  EXPECT_EQ(rules.subdir_width, 4);
  // Only the first letter of the "RD" field shows up here; the direction is held apart in the
  // record.
  EXPECT_EQ(rules.lock_option, 'R');
  EXPECT_EQ(rules.lock_base, kDefaultLockBase);
}

TEST_F(IplTest, PrinterAndTerminalLines) {
  bool ok = false;
  read(ipl_with("", "DEV T0,7,19200,2,8,2,1,COM2\n"
                    "DEV T1,7,0,0,0,0,0,TTYA\n"
                    "DEV T2,7,0,0,0,0,0,LPT1\n"
                    "DEV T3,6,0,0,0,0,0,X\n"
                    "DEV WIN,5,0,0,0,0,0,CON\n"
                    "DEV LP,3,0,10,0,1,30,lpr\n"
                    "DEV L2,4,0,0,0,0,0,TTYB\n"
                    "DEV SP,3,0,0,0,2,0,COM2\n"
                    "DEV S2,3,0,0,0,2,0,COM3\n"),
       &ok);
  ASSERT_TRUE(ok) << ipl_reports();
  const DeviceRecord* t0 = find_device("T0", 2);
  EXPECT_EQ(t0->port_number, 2);
  EXPECT_EQ(t0->baud_rate, 19200u);
  // The three fields 2,8,2 after the baud rate are packed into this one byte.
  EXPECT_EQ(t0->line_settings, 0x17);
  EXPECT_EQ(t0->serial_mode, 1);
  EXPECT_EQ(t0->control_terminal, 1u);
  // T0 is the first terminal line, so it becomes the task's terminal and alone of T0 and T1
  // carries the control flag.
  EXPECT_EQ(t0, g_task_terminal);
  const DeviceRecord* t1 = find_device("T1", 2);
  // The name TTYA is rewritten as a COM name: A gives port 17, so the stored argument is "COM17"
  // with a length of 5.
  EXPECT_STREQ(t1->argument, "COM17");
  EXPECT_EQ(t1->argument_length, 5);
  EXPECT_EQ(t1->port_number, 17);
  EXPECT_EQ(t1->control_terminal, 0u);
  // LPT1 gives port -1 on a kind 7 line, while the kind 6 line T3 gets port 0 for its argument X.
  EXPECT_EQ(find_device("T2", 2)->port_number, -1);
  const DeviceRecord* t3 = find_device("T3", 2);
  EXPECT_EQ(t3->device_class, kClassTerminal);
  EXPECT_EQ(t3->port_number, 0);
  const DeviceRecord* win = find_device("WIN", 3);
  ASSERT_NE(win, nullptr);
  EXPECT_EQ(win->device_class, kClassTerminal);
  EXPECT_EQ(win->window_kind, 1u);
  EXPECT_EQ(g_window_terminal_config, 1);
  const DeviceRecord* lp = find_device("LP", 2);
  // The buffer is larger than the carriage width: a width of 10 gives 36 bytes.
  EXPECT_EQ(lp->buffer_size, 36u);
  EXPECT_EQ(lp->printer_timeout, 30);
  EXPECT_EQ(lp->spool_type, 1);
  EXPECT_EQ(g_spooling_printer, 1);
  // On this kind 4 line the letter's character code itself is added to 16, so TTYB gives 66 + 16 =
  // 82, unlike the 17 that TTYA gives on a terminal line.
  EXPECT_EQ(find_device("L2", 2)->port_number, 'B' + 16);
  // A slave printer exists only on the control terminal's port.
  EXPECT_NE(find_device("SP", 2), nullptr);
  // SP names COM2, the port of control terminal T0, and is kept. S2 names COM3 and is dropped
  // without an error, since ok stays true.
  EXPECT_EQ(find_device("S2", 2), nullptr);
  // Nine lines were read and S2 was dropped, which leaves eight.
  EXPECT_EQ(g_device_count, 8u);
}

TEST_F(IplTest, TheGivenTaskIdNamesTheFirstTerminal) {
  // Three bytes are copied so that the terminating zero comes along with the two letters.
  std::memcpy(g_task_id, "AB", 3);
  // A non-null pointer is what marks the task id as given; SetUp in the environment tests clears
  // it for the opposite case.
  g_task_id_arg = g_task_id;
  bool ok = false;
  read(ipl_with("", "DEV T0,7,0,0,0,0,0,CON\nDEV T1,7,0,0,0,0,0,COM1\n"), &ok);
  ASSERT_TRUE(ok);
  // The given id replaces the name T0, so the old name no longer finds the record, while the
  // second terminal keeps its own name.
  EXPECT_EQ(find_device("T0", 2), nullptr);
  EXPECT_EQ(find_device("AB", 2), g_task_terminal);
  EXPECT_NE(find_device("T1", 2), nullptr);
}

TEST_F(IplTest, ALineWithATabAfterItsKindIsCountedAndRead) {
  bool ok = false;
  read(ipl_with("", kT0 + "DEV\tD4,1,0,,0,0,0,/tab\n"), &ok);
  ASSERT_TRUE(ok);
  // The console line and the tabbed line make two, so the count and the lookup below must agree on
  // what a DEV line is.
  EXPECT_EQ(g_device_count, 2u);
  EXPECT_NE(find_device("D4", 2), nullptr);
}

TEST_F(IplTest, RefusedDeviceLinesReportTheirMessage) {
  const std::string subdir_message =
      "Invalid Subdirectory parameter.\r\nA 0 means don't bother with subdirectories.\r\nA value of 1 means use 3 "
      "character subdirectory names.\r\nA value between 2 and 9 inclusive means use that many characters";
  // Each row holds one refused line, the message it must bring and whether kT0 goes before it. The
  // rows without kT0 include bad terminal names and a slave printer that needs a missing terminal.
  // Limits are probed just past the edge, such as a 129-character argument, and the kind
  // 99999999999, too large for 32 bits, must be refused like any unknown kind.
  struct Case {
    std::string line, message;
    bool after_terminal;
  } cases[] = {
      {"DEV D1,1,0,TX,0,0,0,/p", "Invalid format for LOCK parameter", true},
      {"DEV D1,1,0,X,0,0,0,/p", "Invalid format for LOCK parameter", true},
      {"DEV D_,1,0,,0,0,0,/p", "Disk device name must be D0-D9, DA-DZ or Da-Dz", true},
      {"DEV X0,1,0,,0,0,0,/p", "Disk device name must be D0-D9, DA-DZ or Da-Dz", true},
      {"DEV DAB,1,0,,0,0,0,/p", "Device name must be 2 characters", true},
      {"DEV LPT,3,0,0,0,0,0,lpr", "Device name must be 2 characters", true},
      {"DEV TERMS,7,0,0,0,0,0,CON", "Device name must 2, 3, or 4 characters", false},
      {"DEV T,7,0,0,0,0,0,CON", "Device name must 2, 3, or 4 characters", false},
      {"DEV D1,1,0,,2,1,0,/p", "Subdirectory flag can not be combined with PREFIX flag", true},
      {"DEV D1,1,0,,10,0,0,/p", subdir_message, true},
      {"DEV D1,1,0,0,0,0,0,/p", "Invalid Kestrelmount foreign file server type", true},
      {"DEV D1,1,0,6,0,0,0,/p", "Invalid Kestrelmount foreign file server type", true},
      {"DEV D1,1,0,4,0,0,0,SRV1", "Cannot mix SQL and Windows Authentication for SQL Server", true},
      {"DEV D1,1,0,,0,0,0," + std::string(129, 'p'), "DEV record last argument is too long", true},
      {"DEV LP,3,0,65001,0,0,0,lpr", "Line Print Carriage Width to big", true},
      {"DEV LP,3,0,0,0,5,0,lpr", "Cannot invoke spooler under DOS", true},
      {"DEV LP,3,0,0,0,2,0,CON", "DEV sequence error, no terminal defined for this slave printer", false},
      {"DEV T1,7,1000,0,0,0,0,COM1", "Invalid SERAL PORT configuration", true},
      {"DEV T1,7,9600,3,0,0,0,COM1", "Invalid SERAL PORT configuration", true},
      {"DEV T1,7,9600,0,6,0,0,COM1", "Invalid SERAL PORT configuration", true},
      {"DEV T1,7,9600,0,8,3,0,COM1", "Invalid SERAL PORT configuration", true},
      {"DEV T1,7,9600,0,8,1,4,COM1", "Invalid SERAL PORT configuration", true},
      {"DEV T1,8,0,0,0,0,0,CON", "Invalid device on IPL line", true},
      {"DEV T1,0,0,0,0,0,0,CON", "Invalid device on IPL line", true},
      {"DEV T1,99999999999,0,0,0,0,0,CON", "Invalid device on IPL line", true},
  };
  for (const Case& c : cases) {
    // Starts as true, so a read that never reports failure is caught.
    bool ok = true;
    const std::string report = read(ipl_with("", (c.after_terminal ? kT0 : "") + c.line + "\n"), &ok);
    EXPECT_FALSE(ok) << c.line;
    // The whole report is compared, so an extra message or the wrong quoted line fails as well.
    EXPECT_EQ(report, ipl_report(c.message, c.line)) << c.line;
  }
}
