// Resident link programs: a link may name a BASIC program that runs before
// the name of the linked file is built, inside the OPEN, by a re-entrant
// run of the main loop. The program is made resident (ADDR) and CALLed
// without arguments; it finds and answers through globals (CGV():
//   "_FSM$0"  the answer, "" before the call: "." or nothing lets the OPEN
//             go on, "ERROR " and digits stops it with that error
//   "_FSM$1"  the link name
//   "_FSM$2"  the file name as the link gives it (before "@" and "#")
// and it may set "]PFX$", the prefix of the name. The statement that opens
// the link finds its own state again however the program ends.
#pragma once
#include <cstdint>
#include <string>

struct FileLink;

// Link program states.
constexpr uint8_t kLinkProgramUnseen = 0;
constexpr uint8_t kLinkProgramResident = 1;
constexpr uint8_t kLinkProgramMissing = 2;
constexpr uint8_t kLinkProgramRunning = 3;

// Runs the link's program on a file name: 0 to go on, or the error that
// stops the OPEN (the program's answer, its unhandled error, or why it
// could not be made resident: its name must be a plain program name of 1
// to 8 letters and digits).
int32_t run_link_program(FileLink& link, const std::string& file_name);
// At the link's last close: the program the link made resident is dropped
// again (the next OPEN of the link loads it afresh); failures are
// swallowed.
void drop_program_guarded(FileLink& link);
