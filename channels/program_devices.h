// Program-defined device channels: a channel opened by the name of a loaded
// device program (a kind 'D' member of the I/O-trigger library) is opened
// on the file its member's link names, and its requests are shown to the
// I/O-trigger program "ZZIO" (after OPEN, READ; before WRITE, REMOVE,
// CLOSE). "ZZIO" is CALLed from inside the statement; its ENTER binds the
// built-in arrays _ZZIO$ and _ZZIO. The elements of _ZZIO$:
//   0  the answer, "" before the call: "X" skips the request (nothing is
//      written or removed; the current item of a READ receives nothing and
//      the next items take theirs), "ERROR " and digits fails it with that
//      number (0 is error 0; 32766 and above, no error's number, fail it
//      with 41), anything else lets it go on
// A program that leaves by STOP (or an error) completes nothing: the
// request is not carried out (an error is raised in the statement).
//   1  the request: statement code (1 byte), channel (2 bytes, high
//      first), the file's name blank-padded to 14, access (2 IND=, 1 KEY=,
//      0 neither)
//   2  the member list (olib_library_members.h)
//   3  the open device channels, 4 bytes each: channel and the position of
//      its member's entry in element 2 (ordinal x 39 - 38), both high first
//   4  READ: the key (trailing zero bytes dropped) or the index (6 bytes,
//      high first); nothing without either
//   5  READ: the record read, which the program may replace; WRITE and
//      REMOVE: the record now in the file ("" when there is none)
//   6  WRITE and REMOVE: the key or index, which the program may replace
//   7  WRITE: the record to be written, which the program may replace
#pragma once
#include <cstdint>
#include <vector>

struct LibraryMember;

struct DeviceChannelEntry {
  uint16_t channel;
  uint16_t ordinal;  // the member's
};

// The device programs running now (nested calls count each).
extern uint16_t g_device_call_depth;

// The entries of _ZZIO$[3].
std::vector<DeviceChannelEntry> registered_device_channels();

// OPEN: the current channel has just been opened for the member (null: for
// the device program its file descriptor's name names, if any): it is
// marked, registered, and "ZZIO" is run; its error answer (or its own
// error) closes the channel again and is raised.
void progdev_open(const LibraryMember* member);
// WRITE: the record is in the I/O buffer, not yet written. -1 when the
// channel has no device program; otherwise 0 (written, skipped, or the
// existing key's status set for DOM=) or the error to fail with.
int32_t progdev_output();
// READ: the record has just been read into the I/O buffer. 0 to take it
// (as the program left it), kDeviceItemSkipped to give the current item
// nothing, kDeviceRequestDropped when no item receives anything, or the
// error to fail with.
constexpr int32_t kDeviceItemSkipped = -1;
constexpr int32_t kDeviceRequestDropped = -2;
int32_t progdev_input();
// REMOVE on a marked channel, its key or index prepared: -1 to remove now
// (by the key the program left; when the record cannot be read the REMOVE
// goes on and fails as without a device program), 0 when the program
// skipped it, or the error to fail with.
int32_t progdev_remove();
// CLOSE of a marked channel (current, about to be closed): an error answer
// is raised and the channel stays open; a program that stopped leaves it
// open (false, the channel saved); otherwise it is unregistered (true: close
// it).
bool progdev_close();
// Closing every channel: each device channel is closed after one run of
// "ZZIO" (none while an interrupt is pending), whatever it answers.
void close_program_device_channels();
