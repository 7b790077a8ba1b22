// DDE between tasks: the service this task offers (topic "BASIC" under the
// program's module name) and channels opened with OPT="DDE" on
// "application|topic", whose WRITE sends an EXECUTE (SRT="EXECUTE") or a
// POKE (SRT="POKE") and whose READ with KEY= requests an item. The exchange
// itself is platform/dde_link.h.
#pragma once
#include <cstdint>
#include <string>

#include "channels/file_descriptor.h"

// Set when this task took the service name.
extern uint8_t g_dde_active;
// The result of the last client transaction (0, or the exchange's error).
extern int32_t g_dde_last_result;

// The module name the service is offered under: the name the program was
// started by, without its extension.
std::string dde_module_name();
// 1 when the service side is ready (whether or not this task registered),
// 0 on failure.
int dde_init();
// Ends the service; safe to call more than once.
void dde_shutdown();

// The access routine of DDE channels.
void dde_access();
// OPEN (OPT="DDE") of the name on the channel being opened: the channel's
// descriptor and routine are set up and the conversation made. Returns 0
// or an error number.
int32_t open_dde_channel(const uint8_t* name, uint32_t length);

// Starts the application the KMX.INI section [DDE] lists under `name` and
// waits until its service answers (at most 30 s). 0, or an operating-system
// error number (ENOENT for a name not listed).
int32_t start_program_wait_idle(const std::string& name);

// The FIN record of a DDE channel's descriptor; returns its length.
int32_t build_dde_file_info(const FileDescriptor& fdt, uint8_t* out);
