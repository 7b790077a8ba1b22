// What the creation and maintenance executors share among themselves.
#pragma once
#include <cstdint>

#include "engine/value_cell.h"

struct DeviceRecord;
struct FileDescriptor;

// Makes the system channel 65534 current with an empty working area for
// the life of the object; afterwards the working area is dropped and the
// channel that was current before comes back.
class SystemChannelScope {
 public:
  SystemChannelScope();
  ~SystemChannelScope();
  SystemChannelScope(const SystemChannelScope&) = delete;
  SystemChannelScope& operator=(const SystemChannelScope&) = delete;

 private:
  int32_t previous_;
};

// An integer cell (not a decimal one) holding a value from low to high.
inline bool integer_between(const ValueCell& c, int32_t low, int32_t high) {
  return c.kind() == kCellInteger && c.int_value() >= low && c.int_value() <= high;
}

enum class CreateKind { kProgram, kIndexed, kSerial, kSort, kDirect, kText, kOther, kIsam };

struct CreateValues {
  uint32_t key_length;
  uint32_t record_count;
  uint32_t record_length;
  uint32_t disk;
  int32_t layout;
  uint8_t isam_type;         // kIsam: 6 MSORT or 7 KISAM
  uint8_t isam_access_kind;  // kIsam: the access row
  uint8_t isam_description;  // kIsam from FILE: its own mapping of a failed create
};

// The access row of a new file: Btrieve, compatible ISAM or native by PRM.
uint8_t create_access_kind();

// Resolves the name on the system channel, checks the disk and the sizes,
// makes sure no such file exists on the chosen disk and creates it. Returns
// 0 or the error number; the descriptor is always given back.
int32_t create_on_disk(const ValueCell& name, CreateKind kind, const CreateValues& v);

// Operation 1 on the chosen disk: 0 when the file is not there, 12 when it
// is (it is closed again), kErrZero when busy, else the mapped status.
int32_t look_for_new_file(FileDescriptor* fdt, DeviceRecord* device);

// Operation 7, then the descriptor's file is closed and the descriptor
// released; 0 or the mapped status error.
int32_t issue_create_and_close(FileDescriptor* fdt);

// The end of a creation executor: clears the function ERR= target on
// success; under error capture stores the low 8 bits of the error (0 for
// success) and returns null; otherwise raises a non-zero error.
ValueCell* finish_create(ValueCell* result, int32_t error);

// DIRECT's six values on top (layout value on top, the name deepest):
// checks them and creates the file; 0 or the error number.
int32_t direct_values_error(ValueCell* top, CreateKind kind);
// The same, finished as an executor: returns the cell below the name.
ValueCell* create_from_direct_values(ValueCell* top, CreateKind kind);
