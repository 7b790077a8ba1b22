// LOG OPEN, LOG CLOSE, TRANSACTION BEGIN, COMMIT and ROLLBACK (slots
// 127-131): the statements over the task's transaction log. The work is
// the channel layer's; these take the statement's cells.
#include "channels/journal.h"
#include "statements/statement_table.h"

ValueCell* stmt_log_open(ValueCell* top) {
  // The name, then the option string on top.
  log_open(top + 1, top);
  return top + 2;
}

ValueCell* stmt_log_close(ValueCell* top) {
  log_close();
  return top;
}

ValueCell* stmt_transaction_begin(ValueCell* top) {
  transaction_begin();
  return top;
}

ValueCell* stmt_commit(ValueCell* top) {
  transaction_commit();
  return top;
}

ValueCell* stmt_rollback(ValueCell* top) {
  transaction_rollback(true);
  return top;
}
