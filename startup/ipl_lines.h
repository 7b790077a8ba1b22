// The CNF, PTN and IPL lines of the configuration: file and device tables,
// the partition and value stack, the FIG stack, the main program area, the
// start program and the control terminal.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "channels/channel_layer.h"
#include "channels/file_descriptor.h"

extern uint32_t g_fdt_count;
extern FileDescriptor* g_fdt_table;
extern ChannelBlock* g_channel_blocks;
extern FileDescriptor* g_fdt_list_head;
extern FileDescriptor* g_fdt_list_tail;
extern uint8_t g_date_format;     // 'M', 'D' or 'Y'
extern uint8_t g_date_delimiter;  // '/'
extern uint8_t g_prefix_device_exists;
extern std::string g_prefix_list;  // the PREFIX device's path
extern uint32_t g_program_area_bytes;

constexpr uint32_t kMaxPartitionBytes = 128u << 20;

void reset_ipl_lines();
uint32_t available_file_descriptors(uint32_t count);
struct DeviceRecord;
void set_prefix_from_device(DeviceRecord* device);

bool ipl_line_cnf();
bool ipl_line_ptn();
bool ipl_line_ipl();
