// XCALL: the statement hands its procedure name to the external-call layer,
// which reads the rest of the statement itself.
#include "startup/xcall.h"
#include "statements/statement_table.h"

ValueCell* stmt_xcall(ValueCell* top) { return exec_xcall(top); }
