// Formats and file links from a data dictionary that a remote file server
// holds: the server reads its dictionary itself and answers one request
// per load, a format with request 66 and a link with request 67.
//
// Format reply body (all integers big-endian):
//   0-1 number, last flag (not used)   2-4 kinds of the "#", "%", "&" views
//   5 include flags (bit 7: the definition changed, refresh the format)
//   6 field count  7 descriptor size  8 name size  9 text size  10 reserved
//   11 dictionary class  12 key field count  13 position count
//   14-16 the three language codes  17 "Y" flag
//   18, 20, 22 u16 link counts  24 u16 image start  26 u16 record length
//   28 u32 load stamp day  32 u32 load stamp millionths
//   36-83 twelve u32 list sizes, in list order (format_table.h)
//   84-99 eight u16 attribute offsets  100-107 format name
//   108- the bytes of every list whose size is not 0, in list order
//
// Link reply body:
//   0-3 not used
//   4 long data name  5 long sort name  6 text applies  7 compiled  8 "Y"
//   9 prepared  10 name entry size  11 primary key length  12 sort key
//   length  13 longest key  14 key count  15 most parts  16 key length
//   17-19 the three option characters  20 link kind
//   21-24 lengths of the data, sort and text file names and the text
//   25 u16 record length  27-46 five u32 list sizes (field-list text,
//   key-definition block, name table, field-size table, position table)
//   47 u32 record limit  51 link name  59 second name  67 format name
//   75 third name  83 resident program name (8 characters each)
//   91-92 the two option characters
//   93- the four names, then the five lists, each as long as given above
// A reply whose sizes reach past its end fails with 103.
//
// Printer table reply (request 68): the table's 11-byte dictionary key
// (0xFF 0xFF "p", the 6-character table name, "1" "1"), then its record:
// 7 bytes of header and the table text.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct DeviceRecord;
struct FileLink;

// 0 for a local dictionary, else 1 + the disk number of the remote disk
// that holds the open dictionary.
extern uint8_t g_dict_server;

// Loads the format named by the 8-byte name into g_cur_format in the view
// in effect (the dictionary open). Raises the mapped error of a failed
// request (161, 168 ...), 103 for a reply that does not hold together.
void load_remote_format(const uint8_t* name8, int mode);
// Loads the link named by the 8-byte name into `link` (the dictionary
// open). Raises the mapped error (171 ...), 103 as above.
void load_remote_link(FileLink& link, const uint8_t* name8);
// Asks the dictionary's server (g_dict_server) for a printer table by the
// name given, or by the printer device's own name when it is empty: the
// table's 6-character name into name6 and its text; false without an
// answer.
bool fetch_device_table(const DeviceRecord* device, uint8_t server, const std::string& name, uint8_t* name6,
                        std::vector<uint8_t>* text);
