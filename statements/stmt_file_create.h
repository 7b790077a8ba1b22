// The file-creation statements PROGRAM, INDEXED, SERIAL, SORT, DIRECT, FILE,
// MSORT and KISAM, and the pieces the file-maintenance statements share
// with them (the disk choice, the sort definitions).
#pragma once
#include <cstdint>

#include "engine/value_cell.h"
#include "isam/isam_key_description.h"

struct DeviceRecord;

// Set by a statement that creates files on behalf of another (SAVE,
// ENCRYPT, OPEN with CREATE): the creation executors then store the low 8
// bits of their error number here and return null instead of raising.
extern uint8_t g_capture_error;
// The file layout variant handed to the access method with a create (0 the
// normal layout, -1 to -6 a variant).
extern int8_t g_create_layout;

ValueCell* stmt_create_file(ValueCell* top);  // PROGRAM, INDEXED, SERIAL, SORT
ValueCell* stmt_direct(ValueCell* top);
ValueCell* stmt_file(ValueCell* top);
ValueCell* stmt_msort(ValueCell* top);  // MSORT and KISAM

// One sort of an MSORT or KISAM file, or the sort ADDSORT adds: the entry
// of the sort table handed to the ISAM access routines.
constexpr int kMaxSorts = kIsamMaxKeys;
constexpr int kMaxSegments = kIsamMaxParts;
extern IsamKeyDescription g_sort_table[kMaxSorts];
extern int g_sort_count;
// Create block of MSORT and KISAM: record count, record length, the second
// size (4 for compatible ISAM), node size, sort count and the byte 2.
struct IsamCreateBlock {
  uint32_t record_count;
  uint16_t record_length;
  uint16_t second_size;
  uint16_t node_size;
  uint8_t sort_count;
  uint8_t last;
};
extern IsamCreateBlock g_isam_create_block;
// The record mode of the next kind-191 file created (its layout variant):
// 0 and 1 fixed-length records, 2 variable-length with the record length as
// minimum, 3 and 4 variable-length with the creation block's minimum.
extern int32_t g_isam_record_mode;

// The access row, node size, second size (4 for compatible ISAM) and
// layout variant of a new MSORT or KISAM file, chosen by the statement's
// layout value and the PRM options. 0, or 41 for a layout value out of range.
struct IsamLayoutChoice {
  uint8_t access;
  uint16_t node_size;
  uint16_t second_size;
  int32_t variant;
};
int32_t choose_isam_layout(bool kisam, int32_t layout, IsamLayoutChoice* out);
// Creates the MSORT or KISAM file `name` with the first `sorts` sorts of
// g_sort_table (unnamed MSORT sorts get the free numbers as names); 0 or
// the error number.
int32_t create_isam_file(const ValueCell& name, bool kisam, const IsamLayoutChoice& c, int sorts,
                         uint32_t record_length, uint32_t record_count, uint32_t disk);

// A name that names a path of its own rather than a file on a disk: a
// leading separator not doubled, a drive letter, or a drive behind three
// characters.
bool is_explicit_path_name(const uint8_t* name, uint32_t length);

// The disk a new file (or ADDSORT) goes to: the first PREFIX device for a
// path name when there is one, else disk "D" + the disk character. 0 with
// *device set, or 17 (no such disk) or kErrZero (disabled or reserved).
int32_t choose_create_disk(const uint8_t* name, uint32_t length, int32_t disk, DeviceRecord** device);

// The flags of a sort's mode text: "D" allows duplicates, "U" makes the
// sort unique; any other character raises 57 (even under error capture).
uint8_t parse_sort_mode(const ValueCell& text, uint8_t default_flags);
// Reads one segment from its four cells (mode letters on top); returns the
// cell past them, or null with the error number in *error.
ValueCell* parse_sort_segment(ValueCell* at, IsamKeyDescription* sort, int index, int32_t* error);
// Names every unnamed sort after the smallest number not yet a sort's name.
void assign_default_sort_names(int count, IsamKeyDescription* table);
// Fills the sort table from the sort records of a file description.
int32_t parse_key_definitions(const uint8_t* records, uint32_t available, IsamKeyDescription* table, int count,
                              uint8_t file_type);
