// XCALL name$ [, layout$ [, argument ...]]: calls a procedure exported by one
// of the libraries that the environment variable KSTRL_EXTERNAL names
// (blank-, tab- or ';'-separated, a name in double quotes may hold blanks).
//
// layout$ holds one comma-separated item per argument: a passing mode, "V"
// (by value), "R" (by reference) or "D" (by descriptor), optionally ':' and
// a data-type name (Z BU WU LU QU OU B W L Q O F D G H FC DC GC HC CIT T VT
// NU NL NLO NR NRO NZ P V VU ZI ZEM DSC BPV BLV ADT). A missing item means
// R with type T for a string and Z for a number.
//
// A by-descriptor argument passes the address of this descriptor, in host
// byte order:
//   offset 0  u16 length of the data
//   offset 2  u8  data-type code
//   offset 3  u8  class (always 0)
//   offset 4  u32 0
//   offset 8  u64 address of the data
// The data of by-reference and by-descriptor arguments lives in a 12288-byte
// workspace, cleared at every call. A bare variable gets the data back
// after the call. The procedure's return value is what TCB(3) shows.
#pragma once
#include <cstdint>

#include "engine/value_cell.h"

struct XcallDescriptor {
  uint16_t length;
  uint8_t type;
  uint8_t dclass;
  uint32_t reserved;
  uint64_t pointer;
};
static_assert(sizeof(XcallDescriptor) == 16, "the descriptor layout is fixed");

constexpr uint32_t kXcallWorkspaceBytes = 12288;
constexpr int kMaxXcallArguments = 20;

// The XCALL executor's work: the top is the procedure name; the rest of
// the statement is read from g_code_ptr. Returns the cell above the name.
ValueCell* exec_xcall(ValueCell* top);
