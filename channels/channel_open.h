// Opening and closing channels: the resolution of an OPEN name to a device,
// a shared file descriptor or a new one, the search of the disk devices
// that opens the file, and the close of the current channel. The OPEN, ADD,
// CLOSE, ERASE, RENAME and file-creation statements drive these routines.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "channels/channel_layer.h"
#include "channels/file_descriptor.h"
#include "engine/value_cell.h"

struct DeviceRecord;

// resolve_open_name results.
constexpr int32_t kResolvedDevice = 0;
constexpr int32_t kResolvedKnownFile = 1;
constexpr int32_t kResolvedNewFile = 2;

// open_resolved_name modes.
constexpr int32_t kOpenOnly = 0;        // TEXT, DDE, file creation: the caller completes the channel
constexpr int32_t kOpenNormal = 1;      // a plain OPEN
constexpr int32_t kOpenKnown = 2;       // a descriptor that is already open
constexpr int32_t kOpenLink = 3;        // OPEN LINK: the caller completes the channel
constexpr int32_t kOpenDirectory = 5;   // a device directory
constexpr int32_t kOpenDevice = 6;      // a device opened as a whole

// The disk search restriction of OPEN DISK: the disk character (0 none) and
// the order character ('<' the disks before it, '>' the disks after it,
// '=' or another: that disk alone). Channel 65534 ignores it.
extern uint8_t g_search_disk;
extern uint8_t g_search_order;

// OPEN REVERSED is in force for the open that follows (OPEN's option state).
extern uint8_t g_open_reversed;
// Set while a name is resolved for OPEN LINK: descriptors on foreign-server
// devices may then be shared.
extern uint8_t g_resolve_for_link;
// The device of a linked file on a foreign table server ("D5:CUST": disk
// D5, table CUST), while it is usable; null for any other name. Names of
// this form resolve to the server's table while g_resolve_for_link is set.
DeviceRecord* foreign_table_device(const char* name, uint32_t length);

// The SET PREFIX list: directory prefixes tried in order after the device's
// own directory on a PREFIX-search device.
extern std::vector<std::string> g_set_prefixes;

// Resolves an OPEN name (a string cell) on the channel g_channel_number;
// disk is a disk number, negative for any disk. Returns kResolvedDevice,
// kResolvedKnownFile or kResolvedNewFile with the device, descriptor,
// access routine, lock pair and file type in the working area; on failure
// an error number (10, 16, 20 ...) with g_call_failed set.
int32_t resolve_open_name(const ValueCell* name, int32_t disk);
// The longest name OPEN takes that no device or PREFIX directory matches.
inline constexpr uint32_t kMaxPlainOpenName = 64;
// The same for a name given as bytes.
int32_t resolve_open_name_bytes(const uint8_t* name, uint32_t length, int32_t disk);

// Opens what resolve_open_name found. Returns 0 or an error number; the
// status word tells why a failure happened.
int32_t open_resolved_name(int32_t mode);

// Gives back what resolve_open_name found when no channel is opened on it.
void release_open_name();
// Gives back what an open that failed holds: the descriptor loses the
// channel (its file closed when no other channel has it) and the working
// area is cleared.
void give_back_failed_open();

// Closes the current channel; failures only in the status word.
void close_channel();
// Called by close_channel for a dictionary-linked channel before its files
// close (the format layer installs it): the channel's link node and format
// view go.
extern void (*g_linked_channel_closed)(uint16_t channel);
// Closes every channel but the console, the log channels, the system
// channel and channels marked to stay open.
void close_all_channels();
// What every end of the task does before the process goes (RELEASE, the
// end of the console's input): files are closed through their own access
// routines, so keyed files are marked closed cleanly, device programs are
// told, printers finish their output; then journaling stops.
void close_task_files();

// List operations on a descriptor: codes 0-3 drop a user (0 and 2 put a
// freed descriptor at the head of the reuse list, 1 and 3 keep its file
// open at the tail; 2 and 3 also clear the working area), 4 takes it off
// the list, 5 takes it off zeroed.
void claim_release_fdt(int32_t code, FileDescriptor* fdt);
// The best free descriptor, zeroed and in use; a kept file is closed first.
// Null when none is free.
FileDescriptor* take_free_fdt();
// 0 while a kept descriptor's file is still the same file, else 1.
int32_t cached_file_still_valid(FileDescriptor* fdt);

// Set while OPEN searches the disk devices in table order. An access
// routine whose server can be asked about a run of devices in one request
// may do so; it then sets g_search_devices_asked to the number of devices
// after the current one that its request also asked, which the search
// passes over when none of them has the file.
extern uint8_t g_open_device_search;
extern uint32_t g_search_devices_asked;
// Whether the search of the OPEN in progress tries the device: searchable
// and not kept out by the disk restriction of OPEN DISK.
bool device_in_open_search(const DeviceRecord* device);

// Device search helpers.
// Tries the device's directory and then each SET PREFIX entry (status
// 0x40000800 when none has the file).
void open_with_prefixes(DeviceRecord* device);
// The disk device "D" + the disk character of n (0-9, A-Z, a-z), or null.
DeviceRecord* find_disk_device(int32_t n);
// The first PREFIX-search device, or null.
DeviceRecord* find_prefix_device();
// Whether the search restriction in force keeps the device out.
bool disk_excluded_by_search(const DeviceRecord* device);

// The disk character of a disk number: 0-9 digits, 10-35 capitals, then
// small letters.
uint8_t disk_character(int32_t n);
// The disk number of a disk device ("D1" 1, "DA" 10), or 0 for any other.
int32_t device_disk_number(const DeviceRecord* d);

// Whether a device takes part in file searches: a file system (class 0, or
// 5 and 6 without a foreign-server type) that is in use and neither
// disabled nor disconnected.
bool device_searchable(const DeviceRecord* device);

// The device directory class test: classes 0, 2, 5 and 6 hold files.
bool device_is_file_system(const DeviceRecord* device);

// Makes the current channel the task's terminal: its device, the
// terminal's own descriptor and the device's driver, or fallback_access
// while the terminal has no driver.
void attach_task_terminal(DeviceRecord* stand_in, AccessRoutine fallback_access);
