// A program the interpreter CALLs from inside a statement (a link's
// program within OPEN, a device program within a channel's request) runs in
// a re-entrant run of the main loop. The statement's own state is kept
// aside meanwhile and comes back however the program ends.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/value_cell.h"

// A position in the current program's image as an offset: the image may
// move while the program runs.
struct NestedCodeOffset {
  int64_t offset = -1;
  void save(const uint8_t* p, const uint8_t* image) { offset = p != nullptr && image != nullptr ? p - image : -1; }
  const uint8_t* load(const uint8_t* image) const {
    return offset < 0 || image == nullptr ? nullptr : image + offset;
  }
};

// Everything the interrupted statement holds: its process-wide state, its
// code position (as offsets, the image may move), and the value stack with
// its strings. Made, it leaves a clean statement without a channel.
class StatementContext {
 public:
  StatementContext();
  ~StatementContext();
  StatementContext(const StatementContext&) = delete;
  StatementContext& operator=(const StatementContext&) = delete;

  // Whether the saved strings find room above the heap again.
  bool strings_fit() const;

 private:
  uint32_t program_;
  NestedCodeOffset code_, line_;
  std::vector<uint8_t> bytes_;
  ValueCell* eval_top_;
  std::vector<ValueCell> cells_;
  uint8_t* string_floor_;
  std::vector<uint8_t> strings_;
};


// CALLs the program `name` without arguments (`device_call`: the frame binds
// ENTER's first two arrays to _ZZIO$ and _ZZIO instead) and runs it to its
// return under a trap of its own: its unhandled error, EXIT's number, or 0.
// `left_by`, when given, receives the statement that left the program
// (EXIT, END, STOP), or 0 when an error did. Call inside a StatementContext.
int32_t call_program_nested(const std::string& name, bool device_call, uint8_t* left_by = nullptr);
