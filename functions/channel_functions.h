// Channel information functions: FID( FST( IND( KEY( PKY( LKY( FKY( IOL(
// DSD( DSK( CTC( HSA( SSZ( UNT(. Each is a slot of the expression opcode
// table. A function that takes a channel makes it current for the call
// and makes the previous channel current again before it returns or
// raises (errors 14 and 33 excepted, which are raised at once).
#pragma once
#include <cstdint>

#include "engine/value_cell.h"

ValueCell* fn_fid(ValueCell* top);
ValueCell* fn_fst(ValueCell* top);
ValueCell* fn_ind(ValueCell* top);
ValueCell* fn_key_pky(ValueCell* top);  // KEY( and PKY(, told apart by their opcode
ValueCell* fn_lky_fky(ValueCell* top);  // LKY( and FKY(
ValueCell* fn_iol(ValueCell* top);
ValueCell* fn_dsd(ValueCell* top);
ValueCell* fn_dsk(ValueCell* top);
ValueCell* fn_ctc(ValueCell* top);
ValueCell* fn_hsa_ssz(ValueCell* top);  // HSA( and SSZ(
ValueCell* fn_unt(ValueCell* top);
ValueCell* fn_xfd(ValueCell* top);  // XFD(

// The code bytes the shared handlers are reached through: one-byte opcodes
// for KEY(, HSA( and SSZ(, the byte behind 0x8D for PKY(, LKY( and FKY(.
constexpr uint8_t kCodeFnKey = 0x50 + 38;
constexpr uint8_t kCodeFnHsa = 0x50 + 32;
constexpr uint8_t kCodeFnSsz = 0x50 + 51;
constexpr uint8_t kCodeFnPky = 0x40 + 89;
constexpr uint8_t kCodeFnLky = 0x40 + 90;
constexpr uint8_t kCodeFnFky = 0x40 + 91;

// Builds the file id record of the current channel at out (at least 142
// bytes, or 14 + the name length when longer); returns its length.
uint32_t build_file_id(uint8_t* out);

// The record builders behind FST( and DSD( live with the channel layer.
#include "channels/file_info.h"

// The highest channel a function accepts: 32764, or 65531 while a
// program-defined device call runs.
extern uint8_t g_io_context_depth;
