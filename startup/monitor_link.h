// The link to an external monitor program: a named shared-memory block the
// monitor creates for this process, beginning with "VARNOCK".
//
// Block layout (offsets in bytes; two-byte counters big-endian):
//    0   7  signature "VARNOCK"
//   12   1  set by the monitor, cleared by the task when it detaches
//   13   1  set by the monitor, cleared by the task when it detaches
//   14   2  command digits: "00" idle, "01" send the screen, "10" escape
//           request, "11" interrupt-key press, "99" the monitor has closed
//   21   1  digit TCB(0) reports
//   22   1  '1': the monitor wants control of input and a poll after reads
//   23   1  '1': the task waits for injected keys
//   24   1  output answer: '2' refused, '1' last block taken, stop asked
//   26   2  key ring size n (at most 83)
//   28   2  key ring write index (the monitor's)
//   30   2  key ring read index (the task's)
//   32   n  key ring: a non-zero byte is a key; 0 then k injects key code k
//  115   1  block type: 1 output text, 2 window, 3 end of screen
//  116   2  chunk capacity (the monitor's)
//  118   2  bytes of the block still to be taken (the monitor counts down)
//  120   2  length of the chunk waiting (the monitor sets 0 when taken)
//  122   -  chunk data, capacity bytes
//
// The block injects keys into the task, so only a block owned by our
// effective uid with no group or other permission bits is attached, and
// every counter is read once per use and checked before it indexes the
// block; a block that fails a check is detached.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

extern uint8_t* g_monlink_block;   // the mapped block, null when not attached
extern size_t g_monlink_size;      // bytes mapped
extern uint8_t g_monlink_tried;    // an attach has been attempted
extern int g_monlink_error;        // the system error of the last failed open or map

constexpr size_t kMonSignature = 0;
constexpr size_t kMonAttached1 = 12;
constexpr size_t kMonAttached2 = 13;
constexpr size_t kMonDigits = 14;
constexpr size_t kMonTcbDigit = 21;
constexpr size_t kMonWantsControl = 22;
constexpr size_t kMonWaitingKeys = 23;
constexpr size_t kMonOutputAnswer = 24;
constexpr size_t kMonRingSize = 26;
constexpr size_t kMonRingWrite = 28;
constexpr size_t kMonRingRead = 30;
constexpr size_t kMonRing = 32;
constexpr size_t kMonBlockType = 115;
constexpr size_t kMonCapacity = 116;
constexpr size_t kMonRemaining = 118;
constexpr size_t kMonChunkLength = 120;
constexpr size_t kMonChunkData = 122;
constexpr uint16_t kMonRingMax = 83;
// Counters are 16-bit: no chunk can lie further out than this.
constexpr size_t kMonMaxMapped = kMonChunkData + 0xFFFF;

// One byte or one big-endian counter of a shared block, read with acquire
// and written with release ordering: the other side may change it at any
// time.
uint8_t monlink_byte(const uint8_t* block, size_t offset);
void monlink_set_byte(uint8_t* block, size_t offset, uint8_t value);
uint16_t monlink_counter(const uint8_t* block, size_t offset);
void monlink_set_counter(uint8_t* block, size_t offset, uint16_t value);

// The shared-memory name of the block for a process id.
std::string monlink_block_name(int32_t process_id);

// Whether a block of `size` bytes holds a ring and a capacity that stay
// inside it: ring size 1 to 83, both ring indexes below it, capacity at
// least 1 and its chunk inside the block.
bool monlink_layout_valid(const uint8_t* block, size_t size);

// 2 attached now, 1 still attached, 0 not attached (also when the monitor
// has closed: bytes 14-15 "99" are reset to "00" and the link closed).
int monlink_attach();
void monlink_close();

// The monitor's command digit for TCB(0): '1' to '9' at offset 21 of the
// attached block as 1 to 9; anything else, or no block attached, is 0.
int32_t monitor_digit();
