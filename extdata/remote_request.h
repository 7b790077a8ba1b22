// The request driver of the remote file-server protocol: builds a request
// in g_remote_request_buf (layout in remote_protocol.h), packs and
// scrambles it for the slot's server, sends it, reads the reply (resending
// after a resynchronisation), applies it, and retries a not-found answer
// with the "USR" subdirectory; a request the server keeps answering only
// with resynchronisations is sent at most 6 times. Callers test the status
// word it returns; it never raises.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "extdata/remote_protocol.h"

struct DeviceRecord;
struct FileDescriptor;

// The arguments of a dictionary load (requests 66 and 67).
struct DictionaryArguments {
  // 0 language record letter, 1 include flags, 2 field count, 3 "%" view,
  // 4 "&" view, 5 format state, 6 refresh pending (request 66; 0 for 67).
  uint8_t head[8] = {};
  uint8_t name[12] = {};  // as written, with its view sigil
  uint16_t name_length = 0;
  uint32_t values[3] = {};  // the format's load stamp: day, millionths
};

// Request arguments: values and a data block some requests send; cleared by
// the caller after use (clear_server_request).
struct ServerRequestArgs {
  uint32_t value = 0;        // the value field, or the data-length field
  uint32_t value2 = 0;       // a second value (position, mode)
  const uint8_t* data = nullptr;
  uint32_t data_length = 0;
  uint8_t has_value = 0;     // I/O flag 0x20
  uint16_t channel = 0;      // the channel of a log request (50-56): the log's
  const DictionaryArguments* dictionary = nullptr;
};
extern ServerRequestArgs g_server_request;
// Results: the reply body of 35, 54, 65, 66, 67 (in g_remote_reply_buf).
extern const uint8_t* g_server_request_data;
extern uint32_t g_remote_result_length;
extern uint32_t g_remote_journal_value;
extern uint8_t g_remote_session_info[remote::kSessionInfoSize];
extern uint8_t g_remote_reply_done;
extern uint8_t g_remote_use_fallback;
extern uint8_t g_remote_rename_tries;
extern uint8_t g_remote_server_level;
extern uint16_t g_remote_sequence;
extern uint8_t g_remote_request_buf[remote::kMessageBufferSize];
extern size_t g_remote_request_length;
extern uint8_t g_remote_reply_buf[remote::kMessageBufferSize];
// The server's own path of the second name (RENAME), set by the caller.
extern const char* g_remote_second_name;
// Set once the session start is done: from then on a connection that fails
// under a request is reported (once, until a request on it works again).
extern uint8_t g_remote_report_lost;

void clear_server_request();

// The device a request without a descriptor goes to: g_cur_device, else the
// descriptor's device.
uint32_t remote_request(FileDescriptor* fdt, uint16_t code);
// Fills g_remote_request_buf and g_remote_request_length; false when an item
// does not fit its length field (the status is set).
bool remote_build_request(uint16_t code, FileDescriptor* fdt);

// The devices a device-search OPEN in progress asks about, in table order
// (empty for any other request): the reply names one of them.
extern std::vector<DeviceRecord*> g_remote_search_run;
// The run of devices one OPEN may ask about from `first` on, when the open
// searches the disks and `first` is a remote disk on a server of level 1 or
// more: the following devices while they are remote disks of the same
// driver and server name, searched, and without the literal-path option.
// Empty when the open is to ask `first` alone the usual way.
std::vector<DeviceRecord*> remote_search_run(DeviceRecord* first);
// The entries of a device-search OPEN for the descriptor over `run`
// appended to `out`; the number of entries (a device with a name
// subdirectory also gets its "USR" entry), or -1 when one would not fit.
int remote_device_search_paths(const FileDescriptor* fdt, const std::vector<DeviceRecord*>& run, std::string* out);

// The server path of a descriptor's file (NUL-terminated); its length, or -1
// when it would be longer than 194 bytes.
int remote_build_path(const FileDescriptor* fdt, const DeviceRecord* device, char* out, size_t capacity);
void remote_convert_separators(char* path, char system_letter);

// The remote disk a path names: "\\host..." or "//host..." by its host, or
// "NAME:..." by its server-map name; null when no connected device serves
// it. *rest_at: where the server's part of the path begins.
DeviceRecord* remote_path_device(const uint8_t* path, size_t length, size_t* rest_at);

// Whether the device is a disk on a remote file server with a driver.
bool device_is_remote(const DeviceRecord* device);
