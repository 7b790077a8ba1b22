// The test peer's data dictionary: a remote file server reads its own
// dictionary and answers a format load (request 66) and a link load
// (request 67) with the whole definition in one reply. These build those
// replies from the dictionary's records as the fixture builder makes them
// (tools/dict_build), in the layouts the client reads:
//
//   66: a 108-byte header (0-1 number and last flag, 2-4 view kinds, 5
//       include flags, 6 field count, 7 descriptor size, 8 name size, 9
//       text size, 11 class, 12 key fields, 13 positions, 14-16 language
//       codes, 17 "Y", 18-27 five u16 (three link counts, image start,
//       record length), 28-35 load stamp, 36-83 twelve u32 list sizes,
//       84-99 eight u16 attribute offsets, 100-107 name), then the lists.
//   67: a 93-byte header (4-16 flags and key figures, 17-19 options, 20
//       kind, 21-24 name lengths, 25 u16 record length, 27-46 five u32
//       list sizes, 47 u32 record limit, 51-90 five 8-character names:
//       link, second, format, third, program; 91-92 option characters),
//       then the four names and the five lists.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "support/remote_peer.h"
#include "tools/dict_build/dict_text.h"

namespace remote_peer {

// Empty when the records hold no such format or link.
std::vector<uint8_t> format_load_reply(const std::vector<dictbuild::Record>& records, const std::string& name);
std::vector<uint8_t> link_load_reply(const std::vector<dictbuild::Record>& records, const std::string& name);
// Puts every format and link of the records into the peer's dictionary.
void serve_dictionary(Peer& peer, const std::vector<dictbuild::Record>& records);

}  // namespace remote_peer
