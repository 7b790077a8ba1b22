// What start-up and exit use of the external-data clients. The remote
// file-server session lives in remote_session.cpp and server_slots.cpp;
// until the Btrieve layer exists there is no Btrieve session to reset.
#pragma once
#include <cstdint>

// At the IPL line: claims the task slot (the given ID's number, else from 0
// upward), agreeing on the number with every remote file server the devices
// name. 0 on failure (the IPL stops).
int remote_session_start();

// After the END line: copies the session settings between server slots that
// share one connection.
void remote_share_slot_settings();

// SET PRM: every remote file server hears the new switches (request 64).
void remote_prm_changed();

// At exit: tells every remote file server that the task ends (request 41,
// not waited for) and closes the connections.
void remote_session_end();

// At exit: resets Btrieve when it was started.
void btrieve_reset();
