// The PRM settings that need the task's devices, channels and terminal: the
// transaction-log names, journaling, the object libraries of PRM OPENLIB and
// the I/O-trigger programs of PRM LOADTRIGGER. Applied once at start, after
// the banner and before the first program runs.
#pragma once
#include <string>

#include "engine/value_cell.h"

// Runs with channel 0 current; the value stack and the string area are
// empty again afterwards. A fault that leaves the task unusable ends the
// session; an error of the OPEN, ADDR or LOAD it runs is shown and raised
// again to the start-up trap.
ValueCell* apply_prm_settings();

// The journal file of PRM JOURNALING: its directory (a directory, or a
// local disk device named "Dx") followed by "/Journal", or "Journal"
// alone; on a remote file server's disk Dx "Journal" there, with
// remote_disk set to x (else 0). A directory that cannot hold the journal
// ends the session with its message.
std::string journal_file_name(char* remote_disk);
