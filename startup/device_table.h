// The device table: one record per DEV line of the configuration, filled in
// line order, and the device-kind table that gives each kind its driver,
// buffer size and class.
#pragma once
#include <cstdint>
#include <vector>

#include "channels/channel_layer.h"
#include "channels/os_file.h"

enum DeviceClass : uint32_t {
  kClassDisk = 0,
  kClassPrinter = 1,
  kClassSocketServer = 2,
  kClassTerminal = 3,
  kClassOdbcServer = 5,
  kClassRemoteServer = 6,
  kClassWindowTerminal = 31,
  kClassUnusedKind6 = 32,
};

struct DeviceKindEntry {
  AccessRoutine driver;
  uint32_t buffer_size;
  uint32_t device_class;
};
// Rows for kinds 1 to 7 (index 0 unused).
extern const DeviceKindEntry g_device_kinds[8];

constexpr uint32_t kDeviceArgumentMax = 128;
constexpr uint32_t kTerminalOutputBytes = 5120;
constexpr uint32_t kPrinterWorkBytes = 88;

// Nothing outside the process sees these bytes: a plain record.
struct DeviceRecord {
  AccessRoutine driver;
  FileDescriptor* fdt;
  uint8_t* buffer;
  uint8_t in_use;
  uint8_t not_connected;
  uint8_t printer_lock;
  uint8_t subdir_length;  // 0, or 2-9 (a 1 is kept as 3)
  uint8_t spool_type;
  uint8_t no_caching;
  uint8_t prefix;  // disks: PREFIX flag; socket servers: gateway value
  uint16_t printer_timeout_default;
  char name[4];  // zero-filled
  uint32_t server_type;
  uint32_t device_class;
  uint32_t buffer_size;
  char argument[kDeviceArgumentMax + 1];
  uint8_t argument_length;
  uint8_t* second_buffer;  // terminal output buffer or printer work block
  // disk part
  uint64_t lock_base;
  uint8_t lock_letter;     // 1 T, 0 R
  uint8_t lock_direction;  // 1 D, 0 U
  uint8_t no_share;
  uint8_t disabled;  // DISABLE: never searched for files; ENABLE and RESERVE clear it
  uint8_t reserved;  // RESERVE: only reported
  // Set only by ENABLE with a description (its bytes 6 and 9 and the word
  // at 20-21), for the device layer.
  uint8_t described_byte6;
  uint8_t described_byte9;
  uint16_t described_word;
  // terminal part
  uint32_t output_position[2];  // offsets into the second buffer
  uint32_t cleared_word;
  const void* terminal_model;
  uint32_t window_kind;  // 0 none, 1 window terminal, 3 connector
  int32_t connector_socket;
  uint32_t control_terminal;
  // printer part
  uint16_t printer_timeout;
  // serial part
  int32_t port_number;
  intptr_t port_handle;
  uint32_t baud_rate;
  uint16_t line_settings;
  uint16_t serial_mode;
};

extern DeviceRecord* g_device_table;
extern uint32_t g_device_table_size;
extern DeviceRecord* g_task_terminal;
extern uint8_t* g_disk_buffer;  // shared 1024-byte buffer of disk devices
extern uint64_t g_default_lock_base;
extern uint8_t g_default_lock_letter;
extern uint8_t g_default_lock_direction;
extern uint8_t g_default_no_caching;  // from the CNF cache code
extern uint8_t g_default_no_share;
extern uint8_t g_spooling_printer;    // a printer of spool type 1 or 3 exists
extern uint8_t g_window_terminal_config;  // "TCONFIGW" is read in place of "TCONFIG8"

// Frees the table and its buffers and restores the defaults.
void reset_device_table();
// Allocates `count` zeroed records; false when memory runs out.
bool allocate_device_table(uint32_t count);
// Second-pass defaults: the shared disk buffer and the lock base and letters.
bool prepare_disk_defaults();
// Buffers owned by the table (freed with it).
uint8_t* device_buffer(uint32_t bytes);

// The device whose name is the given two to four characters, or null.
DeviceRecord* find_device(const char* name, uint32_t length);

void set_ntfs_file_limits(DeviceRecord* d);

// The file layer's view of a disk device (installed as g_device_file_rules).
bool device_file_rules(const DeviceRecord* device, DeviceFileRules* out);

bool ipl_line_dev();
