// OPEN and ADD, their option list, and CLOSE, LOCK and UNLOCK. The option
// parser also serves ERASE, INITFILE and RENAME.
#pragma once
#include <cstdint>

#include "engine/value_cell.h"
#include "formats/file_links.h"

// OpenOptionBits: option word i of the table sets bit 27 - i.
constexpr uint32_t kOptDde = 0x8000000;
constexpr uint32_t kOptLink = 0x4000000;
constexpr uint32_t kOptOlib = 0x2000000;
constexpr uint32_t kOptText = 0x1000000;
constexpr uint32_t kOptDisk = 0x800000;
constexpr uint32_t kOptCheck = 0x400000;
constexpr uint32_t kOptDlink = 0x200000;
constexpr uint32_t kOptShell = 0x100000;
constexpr uint32_t kOptShmem = 0x80000;
constexpr uint32_t kOptAlias = 0x40000;
constexpr uint32_t kOptCreate = 0x20000;
constexpr uint32_t kOptSocket = 0x10000;
constexpr uint32_t kOptTable = 0x8000;
constexpr uint32_t kOptInittab = 0x4000;
constexpr uint32_t kOptReversed = 0x2000;
constexpr uint32_t kOptExclusive = 0x1000;
constexpr uint32_t kOptDataFile = 0x800;
constexpr uint32_t kOptSortFile = 0x400;
constexpr uint32_t kOptTextFile = 0x200;
// Result bits that stop the parse.
constexpr uint32_t kOptConflict = 0x80000000;
constexpr uint32_t kOptUnknown = 0x40000000;
constexpr uint32_t kOptExclusiveStop = 0x20000000;
constexpr uint32_t kOptStopBits = 0xF0000000;

// The open state, cleared at the start of every OPEN.
extern uint8_t g_open_create, g_open_link, g_open_text, g_open_dlink, g_open_alias;
extern uint8_t g_open_alias_percent, g_open_dlink_plain;
// While OPEN opens a DLINK channel's second file: which file it is.
constexpr uint8_t kSecondHalfSortFile = 1;
constexpr uint8_t kSecondHalfTextFile = 2;
extern uint8_t g_open_second_half;
extern uint8_t g_open_data_file, g_open_sort_file, g_open_text_file, g_open_check, g_open_dde;
extern uint8_t g_open_alias_name[12];  // blank-padded
// Offsets within the OPT= text and lengths (at most 256) of the three
// *-FILE= values: data, sort, text.
extern uint16_t g_open_file_value_offset[3];
extern uint16_t g_open_file_value_length[3];
// The printer table a TABLE= option names (blank-padded), and whether
// TABLE= or INITTAB asked for one.
extern uint8_t g_open_table_name[6];
extern uint8_t g_open_table_request;

// Parses the OPT= text (g_opt_opt, g_opt_opt_len); fills the ALIAS= area,
// the *-FILE= positions and the disk restriction of the channel layer.
uint32_t parse_open_options();
// The *-FILE= names and the ALIAS= name of the last parse, for attaching
// a link.
LinkFileNames parsed_link_file_names(uint32_t bits);
// Whether the file just opened on the current channel agrees with the
// channel's link: its type, key length and record length (`second`: the
// linked second file, in the working area).
bool check_file_matches_link(bool second);
// Creates the files of the current channel's link that are missing, under
// the names the channel's node holds, on the disk for data files; 0 or the
// error of a creation.
int32_t create_linked_file();
// The disk number for the data files of linked files.
uint32_t read_datafile_disk_number();
// Applies the DEV= text to the current printer device: 0, 17 or 33.
int32_t parse_printer_open_params();

ValueCell* stmt_open(ValueCell* top);
ValueCell* stmt_close(ValueCell* top);
ValueCell* stmt_lock(ValueCell* top);
ValueCell* stmt_unlock(ValueCell* top);
