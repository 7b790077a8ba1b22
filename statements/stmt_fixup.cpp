#include "engine/opcode_table.h"
#include "statements/statement_table.h"
ValueCell* stmt_fixup(ValueCell* top) { return raise_not_available(top); }
