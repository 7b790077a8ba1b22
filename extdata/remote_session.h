// The session start with the remote file servers: every distinct server
// connection and the local host agree on one task number, SECURE servers
// get their scrambler keys, and every server hears requests 62 and 64.
//
// Participants are sorted by IPv4 address (network order read as one
// big-endian number). Each ask is requests 65 (server check: a body
// beginning "NOTALLOWED" rejects the client), 70 (hello), 58 (session
// information; on the first ask of a SECURE server, its byte 29 is the
// scramble seed) and 61 (the proposed number; the answer is the server's).
// With a task ID given the number is fixed and one pass decides; otherwise
// a differing answer becomes the new proposal, for at most 10 passes.
#pragma once
#include <cstdint>

#include "extdata/server_slots.h"

constexpr int kMaxAgreementPasses = 10;
constexpr int32_t kTaskAnswerFailed = -1;
constexpr int32_t kTaskAnswerRejected = -4;

// 1 done, 0 failed (the IPL stops).
int remote_session_start();
int agree_task_id(ServerSlot** participants, int count, bool local_is_server);
int32_t request_server_task_id(ServerSlot* participant, bool send_session_info, int32_t proposed);
int compare_server_address(const ServerSlot* a, const ServerSlot* b);
// Request 57 for a channel on a remote disk (the journal layer's hook).
void remote_release_transaction_locks(uint16_t channel, DeviceRecord* device);
// The error number of the current status and g_os_error as decimal texts.
void format_status_codes(char* error_text, char* os_error_text);
