// The FIG control stack: one fixed area holding a linked stack of
// variable-size frames, one for every open FOR, GOSUB, WHILE, escape return,
// I/O-list return and CALL level. Frames are byte-exact records (sizes are
// behaviour: they decide how deep a program may nest), little-endian, and
// every link inside them is a 32-bit offset from g_fig_base.
#pragma once
#include <cstdint>

#include "engine/big_endian.h"

enum FigKind : uint32_t {
  kFigFor = 0,
  kFigIoListReturn = 1,
  kFigGosub = 2,
  kFigEscapeReturn = 3,
  kFigCallLevel = 6,
  kFigWhile = 7,
};

// Stored in a link or parent field that points nowhere (the outermost level).
constexpr uint32_t kFigNoLink = 0xFFFFFFFFu;

constexpr uint32_t kFigMinSize = 2048;
constexpr uint32_t kFigMaxSize = 64000;
constexpr uint32_t kFigDefaultSize = 8192;

// Fields common to every frame.
constexpr uint32_t kFigKindField = 0;
constexpr uint32_t kFigLinkField = 4;

// ForFrame (48 bytes).
constexpr uint32_t kForLoopPos = 8;
constexpr uint32_t kForLineOffset = 12;
constexpr uint32_t kForLine = 16;
constexpr uint32_t kForLoopLine = 20;
constexpr uint32_t kForLoopOffset = 24;
constexpr uint32_t kForVariable = 28;  // u16
constexpr uint32_t kForFastInt = 30;   // u8
constexpr uint32_t kForStep = 31;      // 8-byte cell
constexpr uint32_t kForLimit = 39;     // 8-byte cell
// I/O-list return (14 bytes).
constexpr uint32_t kIoListResume = 8;
// GosubFrame (30 bytes).
constexpr uint32_t kGosubReturnPos = 8;
constexpr uint32_t kGosubLineOffset = 12;
constexpr uint32_t kGosubLine = 16;
constexpr uint32_t kGosubLineInOffset = 20;
constexpr uint32_t kGosubUnset = 24;  // two bytes nobody sets
constexpr uint32_t kGosubSkipMark = 26;
// Escape return (16 bytes).
constexpr uint32_t kEscapeLine = 8;
constexpr uint32_t kEscapeStmtOffset = 12;
// CallLevelFrame (32 bytes).
constexpr uint32_t kLevelParent = 8;
constexpr uint32_t kLevelChild = 12;       // 0 when none (no child can sit at offset 0)
constexpr uint32_t kLevelFirstNumber = 16;  // u16
constexpr uint32_t kLevelNextNumber = 18;
constexpr uint32_t kLevelFreeHead = 22;
constexpr uint32_t kLevelProgram = 26;  // program handle (see public_slots.h)
// WhileFrame (36 bytes).
constexpr uint32_t kWhileBodyPos = 8;
constexpr uint32_t kWhileCondPos = 12;
constexpr uint32_t kWhileLineOffset = 16;
constexpr uint32_t kWhileLine = 20;
constexpr uint32_t kWhileBodyLine = 24;
constexpr uint32_t kWhileBodyOffset = 28;
constexpr uint32_t kWhileCondOffset = 32;

// The first variable number of the outermost level (2-8 are built in).
constexpr uint16_t kFirstUserVariable = 9;

extern uint8_t* g_fig_base;
extern uint8_t* g_fig_end;
extern uint8_t* g_fig_top;   // the top frame
extern uint8_t* g_fig_free;  // first free byte above it
extern uint8_t* g_cur_call_level;

// Size in bytes of a frame of the given kind; a kind above 7 is its own size.
uint32_t fig_frame_size(uint32_t kind);

// Allocates the area (bytes already checked against 2048..64000) and places
// the outermost CALL level frame at its base. False when memory is refused.
bool init_fig_stack(uint32_t bytes);
void free_fig_stack();

// A new frame on top with kind and link set, or null when it does not fit
// (the caller raises 34).
uint8_t* push_fig_frame(uint32_t kind);
// Pops the given frame and everything above it.
void pop_fig_frame(uint8_t* frame);
// Discards every frame above the given one, which becomes the top.
void pop_fig_frames_above(uint8_t* frame);
// The frame below the given one, or null for the outermost level frame.
uint8_t* fig_frame_below(const uint8_t* frame);
// The nearest frame of the kind between the top and the current CALL level
// (exclusive), or null.
uint8_t* find_fig_frame(uint32_t kind);

inline uint32_t fig_u32(const uint8_t* frame, uint32_t field) { return load_le32(frame + field); }
inline void set_fig_u32(uint8_t* frame, uint32_t field, uint32_t v) { put_le32(frame + field, v); }
inline uint16_t fig_u16(const uint8_t* frame, uint32_t field) { return load_le16(frame + field); }
inline void set_fig_u16(uint8_t* frame, uint32_t field, uint16_t v) { put_le16(frame + field, v); }
inline uint32_t fig_kind(const uint8_t* frame) { return load_le32(frame + kFigKindField); }
inline uint32_t fig_offset(const uint8_t* frame) { return static_cast<uint32_t>(frame - g_fig_base); }

// CALL levels. A new level takes its first and next variable numbers from the
// current level's next number, starts with an empty free list, becomes the
// parent's child and the current level. Null when the stack is full.
uint8_t* push_call_level(uint32_t program_handle);
// Cuts the stack back to below the current level's frame and makes the parent
// current (the outermost level is never popped).
void pop_call_level();
bool at_outermost_level();
uint8_t* level_parent(const uint8_t* level);
uint8_t* level_child(const uint8_t* level);
inline uint16_t level_first_number(const uint8_t* level) { return fig_u16(level, kLevelFirstNumber); }
inline uint32_t level_next_number(const uint8_t* level) { return fig_u32(level, kLevelNextNumber); }
inline void set_level_next_number(uint8_t* level, uint32_t n) { set_fig_u32(level, kLevelNextNumber, n); }
inline uint32_t level_free_head(const uint8_t* level) { return fig_u32(level, kLevelFreeHead); }
inline void set_level_free_head(uint8_t* level, uint32_t n) { set_fig_u32(level, kLevelFreeHead, n); }
inline uint32_t level_program(const uint8_t* level) { return fig_u32(level, kLevelProgram); }
inline void set_level_program(uint8_t* level, uint32_t handle) { set_fig_u32(level, kLevelProgram, handle); }
