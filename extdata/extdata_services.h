// What start-up and exit use of the external-data clients. Until the remote
// file-server client exists these are its local forms: no remote server
// takes part in the task-number agreement.
#pragma once
#include <cstdint>

// At the IPL line: claims the task slot (the given ID's number, else from 0
// upward), agreeing on the number with every remote file server the devices
// name. 0 on failure (the IPL stops).
int remote_session_start();

// After the END line: copies the session settings between server slots that
// share one connection.
void remote_share_slot_settings();

// At exit: resets Btrieve when it was started (extdata/btrieve_call.cpp).
void btrieve_reset();
