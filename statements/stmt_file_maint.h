// The file-maintenance statements ADDSORT, REMSORT, ERASE, INITFILE, REMOVE
// and RENAME.
#pragma once
#include <string>
#include <vector>
#include <cstdint>

#include "engine/value_cell.h"

struct FileDescriptor;

ValueCell* stmt_addsort(ValueCell* top);
ValueCell* stmt_remsort(ValueCell* top);
ValueCell* stmt_erase(ValueCell* top);  // ERASE and INITFILE
ValueCell* stmt_remove(ValueCell* top);
ValueCell* stmt_rename(ValueCell* top);

// The OPT= list of ERASE, INITFILE and RENAME: 0 to go on with the file,
// kOptionsHandled when the options did the whole statement (ERASE of a
// shared-memory area), else the error number.
constexpr int32_t kOptionsHandled = -65536;
// LINK or DLINK: *linked receives the names of the link's files (name:
// the link's name).
int32_t erase_options(const ValueCell& name, bool erase, std::vector<std::string>* linked);
int32_t rename_options(const ValueCell& old_name, std::vector<std::string>* linked);

// Resolves a name that ERASE, INITFILE or RENAME will change, on the
// current (system) channel: 0 with a new descriptor current; a device gives
// device_error, a file another channel has open error 0 (busy); a file only
// kept open for reuse is closed and the name resolved again.
int32_t resolve_file_for_change(const ValueCell& name, int32_t disk, int32_t device_error);
// Closes the descriptor's file and puts the descriptor back on the free
// list, keeping the status word.
void give_back_descriptor(FileDescriptor* fdt);
// ERASE (8), INITFILE (23) or RENAME (12, with the new name) of a table on
// a foreign server, named by a link's data file ("D5:CUST"): the request
// goes to the server's access routine without an open. kNotForeignTable
// when the name is no such table, else 0 or the error.
constexpr int32_t kNotForeignTable = -65537;
int32_t change_foreign_table(const ValueCell& name, uint32_t op, const char* new_name);
