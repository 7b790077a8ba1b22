// The printer driver: the access routine of printer devices (kinds 3 and
// 4). Output is assembled a line at a time in the device's line buffer
// (its size less 4 is the line width): text goes in at the position, ESC 1
// moves the position, and mnemonics (ESC and two letters, or ESC n and an
// n-letter name) take their bytes from the device's mnemonic set. A
// finished line goes to the back-end of the device's spool type in one
// write. "SL" text "EL" loads a vertical channel table that "S1"-"S8",
// "VT" and "FF" skip by; "LT" hex "LE" loads a new mnemonic set.
//
// A printer file (spool types 0 and 4) takes its lines into a buffer of its
// own, written when it is full, at CLOSE, before the task waits for input
// or lends its terminal, and as the task ends: a task killed meanwhile loses
// at most that buffer. A write that fails outside a request of the printer
// is held and fails the printer's next request.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frontend/winprt.h"
#include "platform/printer_backend.h"

struct DeviceRecord;

// Per-call result of the printer layer; set_printer_status turns it into
// the status word.
enum PrinterStatus : uint8_t {
  kPrinterOk = 0,
  kPrinterUndefinedMnemonic = 1,
  kPrinterLineOverflow = 2,
  kPrinterTimedOut = 3,
  kPrinterBusy = 4,
  kPrinterLineWritten = 5,  // the back-end failed; its condition is in the status word
  kPrinterFailed = 6,
  kPrinterFlag40 = 7,
};

struct PrinterMnemonic {
  std::string name;
  std::string sequence;
};

struct PrinterState {
  bool open = false;
  // Offsets into the device's buffer: the line starts behind a slave
  // printer's "SP" sequence.
  size_t line_start = 0, position = 0, end = 0;
  uint16_t channel_line = 1;
  std::string channel_table;
  bool line_changed = false;
  bool collecting_table = false;  // after "SL"
  bool pass_through = false;      // after "BO"
  bool collecting_set = false;    // after "LT"
  bool default_loaded = false;
  bool ignore_undefined = false;  // after "EM"
  std::string collected;          // text since "SL" / "LT" (or the last mnemonic)
  std::vector<PrinterMnemonic> set;
  char set_name[7] = {' ', ' ', ' ', ' ', ' ', ' ', ' '};
  uint8_t set_name_length = 0;
  PrinterBackend backend;
  WinPrinter drawn;  // spool type 3
  // A printer file's bytes not yet written, and the failure of a write made
  // between the printer's requests (its status word and OS error).
  std::string pending;
  uint32_t held_failure = 0;
  int held_os_error = 0;
};

extern uint32_t g_printer_width;
extern uint8_t g_printer_status;

// The state of a printer device, made (with the "Default" set) on first use.
PrinterState& printer_state(DeviceRecord* device);

void printer_driver();
// Writes what every printer file holds back (before a wait for input, an
// operating-system command, the task's end).
void flush_printer_output();
// The device's entry for the name, or null.
const PrinterMnemonic* printer_find_mnemonic(DeviceRecord* device, const uint8_t* name, size_t length);
// Replaces the device's set by the records {u8 L, u8 a, name (a bytes),
// sequence (L - a - 2 bytes)}; a record that does not fit ends the load.
void load_printer_mnemonics(DeviceRecord* device, const uint8_t* records, size_t length);
// The built-in "Default" set, named so.
void load_default_printer_mnemonics(DeviceRecord* device);
// The 50 record bytes of the "Default" set.
const std::vector<uint8_t>& default_printer_mnemonic_records();

// Where a printer's set comes from: its own table in the data dictionary
// (at start, and for OPEN with INITTAB) or a table named by OPEN TABLE=.
enum class PrinterTableRequest { kAtStart, kInitTab, kNamed };
// Loads the device's set from the data dictionary. A printer without a
// table of its own, or a dictionary that cannot be read, gets "Default";
// 11 when a table that OPEN asked for is missing (the set stays).
int32_t load_printer_table(DeviceRecord* device, PrinterTableRequest request, const uint8_t* name6);
