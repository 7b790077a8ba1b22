// Program-defined devices: OPEN of a loaded device program's name opens the
// file its member's link names, and the I/O-trigger program "ZZIO" is shown
// the OPEN, READ, WRITE, REMOVE and CLOSE of the channel; its answer lets a
// request go on, skips it ("X") or fails it ("ERROR n"), and a key or
// record it replaces is the one used.
#include <gtest/gtest.h>

#include "tests/formats/format_session.h"

namespace {

using filetest::kOk;
using fmttest::Line;

const char* kDeviceText =
    "FORMAT CUST\n"
    "FIELD CNO LEN=4 KEY\n"
    "FIELD NAME LEN=10\n"
    "LINK CUSTL KIND=I DATA=CUST FORMAT=CUST\n";

std::string member_record(const std::string& name, char kind) {
  const std::string key = "K1      " + name + std::string(14 - name.size(), ' ');
  return "WRITE RECORD (1,KEY=\"" + key + "\")\"" + key + "CUSTL   F2      F3      " + kind + "\"\n";
}

// The trigger library holds the device programs DEV1 and ZDEV (the name
// that sorts last among eleven members, so the member index is searched)
// and nine members of another kind. "ZZIO" shows each request as
// "ZZIO <statement code> <channel> <file> <access>", answers with the
// global ]ANS$, and for the words REPLACE and TAKE changes the key and
// record of a WRITE or the record of a READ. For a CLOSE it tells whether
// channel 7 is still open. For STOP it stops; for FAIL it ends on an error
// of its own (division by zero).
std::string device_dir() {
  const std::string dir = fmttest::dictionary_dir(kDeviceText);
  std::string setup = "DIRECT \"CUST\",4,50,14\nDIRECT \"ZZIOT0\",22,0,47\nOPEN (1)\"ZZIOT0\"\n";
  setup += member_record("DEV1", 'D') + member_record("ZDEV", 'D');
  for (int i = 1; i <= 9; ++i) setup += member_record("M0" + std::to_string(i), 'X');
  setup +=
      "CLOSE (1)\n"
      "10 ENTER Z$[ALL],Z[ALL]\n"
      "20 C=ASC(Z$[1]); H=ASC(Z$[1](3,1)); A$=CGV(\"]ANS$\")\n"
      "30 PRINT \"ZZIO \"+STR(C)+\" \"+STR(H)+\" \"+Z$[1](4,4)+\" \"+STR(ASC(Z$[1](18,1)))\n"
      "40 IF C=33 THEN X$=FID(7,ERR=90); PRINT \"7 OPEN\"\n"
      "50 IF A$=\"REPLACE\" THEN Z$[6]=\"0009\"; Z$[7]=\"0009CHANGED   \"; A$=\"\"\n"
      "55 IF A$=\"TAKE\" THEN Z$[5]=\"0008TAKEN     \"; A$=\"\"\n"
      "56 IF A$=\"STOP\" THEN STOP\n"
      "57 IF A$=\"FAIL\" THEN X=1/0\n"
      "60 Z$[0]=A$\n"
      "70 EXIT\n"
      "90 PRINT \"7 SHUT\"; GOTO 50\n"
      "SAVE \"ZZIO\",2000\n";
  const KbasicRun run = run_kbasic(setup, {}, {}, dir, 60);
  EXPECT_EQ(run.out.find("!ERROR"), std::string::npos) << run.out;
  return dir;
}

std::string answer(const std::string& text) { return "X$=CGV(\"]ANS$\",\"" + text + "\")"; }

TEST(ProgramDevices, TheTriggerProgramSeesEachRequestAndItsAnswerHolds) {
  const std::string dir = device_dir();
  fmttest::expect_lines(
      dir, {
               {"LOAD \"K1\",OPT=\"IOT\"", kOk, {}},
               // An error answer to the OPEN leaves the channel closed.
               {answer("ERROR 12"), kOk, {}},
               {"OPEN (5)\"DEV1\"", 12, {"ZZIO 32 5 CUST 0"}},
               {"READ (5)A$", 14, {}},
               {answer(""), kOk, {}},
               {"OPEN (5)\"DEV1\"", kOk, {"ZZIO 32 5 CUST 0"}},
               {"OPEN (6)\"ZDEV\"", kOk, {"ZZIO 32 6 CUST 0"}},
               {"WRITE (5,KEY=\"0001\")\"0001\",\"ALPHA\"", kOk, {"ZZIO 38 5 CUST 1"}},
               // "X" writes nothing and raises nothing.
               {answer("X"), kOk, {}},
               {"WRITE (5,KEY=\"0002\")\"0002\",\"BETA\"", kOk, {"ZZIO 38 5 CUST 1"}},
               // The key and record the program put in their place reach the file.
               {answer("REPLACE"), kOk, {}},
               {"WRITE (5,KEY=\"0003\")\"0003\",\"CHARLIE\"", kOk, {"ZZIO 38 5 CUST 1"}},
               {answer("TAKE"), kOk, {}},
               {"READ (5,KEY=\"0001\")A$,B$; PRINT A$+\"/\"+B$", kOk, {"ZZIO 42 5 CUST 1", "0008/TAKEN     "}},
               // "X" to a READ leaves the variables as they were.
               {answer("X"), kOk, {}},
               {"A$=\"OLD\"; READ (5,KEY=\"0001\")A$; PRINT A$", kOk, {"ZZIO 42 5 CUST 1", "OLD"}},
               // ERROR 0 refuses the CLOSE: the channel stays open and its
               // member cannot be dropped.
               {answer("ERROR 0"), kOk, {}},
               {"CLOSE (5)", 0, {"ZZIO 33 5 CUST 0", "7 SHUT"}},
               {"DROP \"K1\",OPT=\"IOT\"", 0, {}},
               {answer(""), kOk, {}},
               {"CLOSE (5)", kOk, {"ZZIO 33 5 CUST 0", "7 SHUT"}},
               {"CLOSE (6)", kOk, {"ZZIO 33 6 CUST 0", "7 SHUT"}},
               {"DROP \"K1\",OPT=\"IOT\"", kOk, {}},
               {"OPEN (1)\"CUST\"", kOk, {}},
               {"READ RECORD (1,KEY=\"0001\")R$; PRINT R$", kOk, {"0001ALPHA     "}},
               {"READ RECORD (1,KEY=\"0002\")R$", 11, {}},
               {"READ RECORD (1,KEY=\"0003\")R$", 11, {}},
               {"READ RECORD (1,KEY=\"0009\")R$; PRINT R$", kOk, {"0009CHANGED   "}},
           });
}

// Closing every channel runs "ZZIO" once per device channel, while the
// other channels are still open.
TEST(ProgramDevices, ClosingAllChannelsTellsEachDeviceProgramFirst) {
  const std::string dir = device_dir();
  for (const char* close_all : {"CLOSE (0)", "BEGIN"}) {
    fmttest::expect_lines(dir, {
                                   {"LOAD \"K1\",OPT=\"IOT\"", kOk, {}},
                                   {answer(""), kOk, {}},
                                   {"OPEN (6)\"ZDEV\"", kOk, {"ZZIO 32 6 CUST 0"}},
                                   {"OPEN (5)\"DEV1\"", kOk, {"ZZIO 32 5 CUST 0"}},
                                   {"OPEN (7)\"ZZIOT0\"", kOk, {}},
                                   {close_all, kOk, {"ZZIO 33 5 CUST 0", "7 OPEN", "ZZIO 33 6 CUST 0", "7 OPEN"}},
                                   {"READ (5)A$", 14, {}},
                                   {"READ (7)A$", 14, {}},
                                   {"DROP \"K1\",OPT=\"IOT\"", kOk, {}},
                               });
  }
}

// WRITE with DOM= and KEY= on a key the file holds takes DOM= without
// asking the program (END then closes the channel through it); REMOVE
// shows the record first, and "X" keeps it.
TEST(ProgramDevices, DomOnAnExistingKeyAndRemove) {
  const std::string dir = device_dir();
  fmttest::expect_lines(
      dir, {
               {"LOAD \"K1\",OPT=\"IOT\"", kOk, {}},
               {answer(""), kOk, {}},
               {"OPEN (5)\"DEV1\"", kOk, {"ZZIO 32 5 CUST 0"}},
               {"WRITE (5,KEY=\"0001\")\"0001\",\"ALPHA\"", kOk, {"ZZIO 38 5 CUST 1"}},
               {"10 WRITE (5,KEY=\"0001\",DOM=30)\"0001\",\"AGAIN\"", kOk, {}},
               {"20 PRINT \"WRITTEN\"; END", kOk, {}},
               {"30 PRINT \"DOM\"; END", kOk, {}},
               // END closes the channel, through the program.
               {"RUN", kOk, {"DOM", "ZZIO 33 5 CUST 0", "7 SHUT"}},
               {"OPEN (5)\"DEV1\"", kOk, {"ZZIO 32 5 CUST 0"}},
               {answer("X"), kOk, {}},
               {"REMOVE (5,KEY=\"0001\")", kOk, {"ZZIO 39 5 CUST 1"}},
               {answer(""), kOk, {}},
               {"READ RECORD (5,KEY=\"0001\")R$; PRINT R$", kOk, {"ZZIO 75 5 CUST 1", "0001ALPHA     "}},
               {"REMOVE (5,KEY=\"0001\")", kOk, {"ZZIO 39 5 CUST 1"}},
               // Nothing to show: the REMOVE fails as on a plain channel.
               {"REMOVE (5,KEY=\"0001\")", 11, {}},
               {"CLOSE (5)", kOk, {"ZZIO 33 5 CUST 0", "7 SHUT"}},
           });
}

// A program that stops (or ends on an error) completes nothing: no WRITE
// reaches the file, no READ fills an item, a CLOSE leaves the channel
// open. An "ERROR n" naming no error's number still fails the request; "X"
// to a READ passes the current item only.
TEST(ProgramDevices, WhatTheProgramLeavesUndoneStaysUndone) {
  const std::string dir = device_dir();
  fmttest::expect_lines(
      dir, {
               {"LOAD \"K1\",OPT=\"IOT\"", kOk, {}},
               {answer(""), kOk, {}},
               {"OPEN (5)\"DEV1\"", kOk, {"ZZIO 32 5 CUST 0"}},
               {answer("STOP"), kOk, {}},
               {"WRITE (5,KEY=\"0001\")\"0001\",\"ALPHA\"", kOk, {"ZZIO 38 5 CUST 1"}},
               {answer("FAIL"), kOk, {}},
               {"WRITE (5,KEY=\"0002\")\"0002\",\"BETA\"", 40, {"ZZIO 38 5 CUST 1"}},
               {answer("ERROR 40000"), kOk, {}},
               {"WRITE (5,KEY=\"0003\")\"0003\",\"GAMMA\"", 41, {"ZZIO 38 5 CUST 1"}},
               {answer("ERROR 32766"), kOk, {}},
               {"WRITE (5,KEY=\"0003\")\"0003\",\"GAMMA\"", 41, {"ZZIO 38 5 CUST 1"}},
               {answer(""), kOk, {}},
               // None of them was written.
               {"READ RECORD (5,KEY=\"0001\")R$", 11, {}},
               {"READ RECORD (5,KEY=\"0002\")R$", 11, {}},
               {"READ RECORD (5,KEY=\"0003\")R$", 11, {}},
               {"WRITE (5,KEY=\"0004\")\"0004\",\"DELTA\"", kOk, {"ZZIO 38 5 CUST 1"}},
               {answer("STOP"), kOk, {}},
               {"A$=\"OLD\"; B$=\"OLD\"; READ (5,KEY=\"0004\")A$,B$; PRINT A$+\"/\"+B$", kOk,
                {"ZZIO 42 5 CUST 1", "OLD/OLD"}},
               {answer("X"), kOk, {}},
               {"A$=\"OLD\"; B$=\"OLD\"; READ (5,KEY=\"0004\")A$,B$; PRINT A$+\"/\"+B$", kOk,
                {"ZZIO 42 5 CUST 1", "OLD/DELTA     "}},
               {"A$=\"OLD\"; B$=\"OLD\"; READ (5,KEY=\"0004\")*,A$; PRINT A$+\"/\"+B$", kOk,
                {"ZZIO 42 5 CUST 1", "DELTA     /OLD"}},
               {answer("STOP"), kOk, {}},
               {"CLOSE (5)", kOk, {"ZZIO 33 5 CUST 0", "7 SHUT"}},
               {answer(""), kOk, {}},
               {"READ RECORD (5,KEY=\"0004\")R$; PRINT R$", kOk, {"ZZIO 75 5 CUST 1", "0004DELTA     "}},
               {"CLOSE (5)", kOk, {"ZZIO 33 5 CUST 0", "7 SHUT"}},
               {"READ (5)A$", 14, {}},
           });
}

// Options on the OPEN (a reversed channel here) do not keep a file named
// like a device program from being its device; a record size does.
TEST(ProgramDevices, AFileNamedLikeADeviceProgramWhateverTheOptions) {
  const std::string dir = device_dir();
  fmttest::expect_lines(dir, {
                                 {"DIRECT \"ZDEV\",4,10,14", kOk, {}},
                                 {"LOAD \"K1\",OPT=\"IOT\"", kOk, {}},
                                 {answer(""), kOk, {}},
                                 {"OPEN (5,OPT=\"REVERSED\")\"ZDEV\"", kOk, {"ZZIO 32 5 ZDEV 0"}},
                                 {"CLOSE (5)", kOk, {"ZZIO 33 5 ZDEV 0", "7 SHUT"}},
                                 {"OPEN (5,ISZ=14)\"ZDEV\"", kOk, {}},
                                 {"CLOSE (5)", kOk, {}},
                             });
}

// The end of the console's input closes the channels as RELEASE does: the
// device program is told of the CLOSE.
TEST(ProgramDevices, TheEndOfInputClosesDeviceChannelsThroughTheirProgram) {
  const std::string dir = device_dir();
  const KbasicRun r = run_kbasic("LOAD \"K1\",OPT=\"IOT\"\n" + answer("") + "\nOPEN (5)\"DEV1\"\n", {}, {}, dir);
  EXPECT_EQ(printed_lines(r.out), (std::vector<std::string>{"ZZIO 32 5 CUST 0", "ZZIO 33 5 CUST 0", "7 SHUT"}))
      << r.out;
  EXPECT_EQ(r.status, 0);
}

}  // namespace
