// Statements that change a setting of the task or ask the host for a
// service: precision, directory, drive and prefix list, CTL and CTC, the
// terminal model, the variable-name mode, disk states, TEXT, SYNC, SYSTEM
// and WAIT.
#pragma once
#include <cstdint>

#include "engine/value_cell.h"

ValueCell* stmt_precision(ValueCell* top);
ValueCell* stmt_floating_point(ValueCell* top);
ValueCell* stmt_set_dir(ValueCell* top);
ValueCell* stmt_set_drive(ValueCell* top);
ValueCell* stmt_set_prefix(ValueCell* top);
ValueCell* stmt_set_ctc(ValueCell* top);
ValueCell* stmt_set_ctl(ValueCell* top);
ValueCell* stmt_set_term(ValueCell* top);
ValueCell* stmt_shortvar(ValueCell* top);
ValueCell* stmt_enable(ValueCell* top);
ValueCell* stmt_text(ValueCell* top);
ValueCell* stmt_sync(ValueCell* top);
ValueCell* stmt_system(ValueCell* top);
ValueCell* stmt_wait(ValueCell* top);

// Splits the text at runs of blanks into the SET PREFIX list and keeps the
// text as the PREFIX variable. 41 for a prefix above 128 characters or a
// 21st prefix (the list is then left as it was).
void parse_prefix_list(const uint8_t* text, uint32_t length);

// Raises 0 when a file descriptor in use belongs to a disk or file-server
// device with that disk character.
void check_disk_not_in_use(uint8_t disk_character);
