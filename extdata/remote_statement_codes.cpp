/*
 * Turns statement codes into remote request numbers and answers yes-or-no questions about them, so
 * that callers need not see the codes. The functions are plain lookups that keep no state; only
 * the DLINK test reads globals, so its answer depends on when it is asked.
 */
#include "extdata/remote_statement_codes.h"

#include "channels/channel_layer.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "extdata/remote_protocol.h"
#include "statements/stmt_open.h"

using namespace remote;

uint16_t remote_read_request(uint8_t statement, uint32_t op) {
  switch (statement) {
    case kStmtFind: return kReqFind;
    case kStmtFindRecord: return kReqFindRecord;
    case kStmtPread: return kReqPread;
    case kStmtPreadRecord: return kReqPreadRecord;
    case kStmtRead: return kReqRead;
    case kStmtReadRecord: return kReqReadRecord;
    case kStmtPextract: return kReqPextract;
    case kStmtPextractRecord: return kReqPextractRecord;
    case kStmtExtract: return kReqExtract;
    case kStmtExtractRecord: return kReqExtractRecord;
    // A statement not listed still has to read, so the operation decides: 4 becomes the plain READ
    // request, any other value READ RECORD.
    default: return op == 4 ? kReqRead : kReqReadRecord;
  }
}

uint16_t remote_write_request(uint8_t statement) {
  return statement == kStmtWriteRecord ? kReqWriteRecord : kReqWrite;
}

uint16_t remote_open_request(uint8_t statement) { return statement == kStmtAdd ? kReqAdd : kReqOpen; }

bool statement_is_sort(uint8_t statement) { return statement == kStmtSort; }
bool statement_is_symtab(uint8_t statement) { return statement == kStmtSymtab; }
// PEXTRACT and PEXTRACT RECORD satisfy both this test and statement_is_extract; the two are not
// alternatives.
bool statement_reads_backward(uint8_t statement) {
  return statement == kStmtPread || statement == kStmtPreadRecord || statement == kStmtPextract ||
         statement == kStmtPextractRecord;
}
bool statement_is_extract(uint8_t statement) {
  return statement == kStmtExtract || statement == kStmtExtractRecord || statement == kStmtPextract ||
         statement == kStmtPextractRecord;
}
// Both conditions are needed: g_open_dlink alone would also be true for the system channel.
bool opening_dlink_channel() { return g_open_dlink != 0 && g_channel_number != kSystemChannel; }
