// SERVER.MAP lines as the reader splits them.
#include <gtest/gtest.h>

#include <string>

#include "extdata/server_map.h"

namespace {

// One input line and the entry it should give. A null `port` or `data` means the field must be
// absent, while "" means present but empty: SRV2 has no data at all, but SRV4's data is "" once
// SECURE is taken out.
struct MapCase {
  const char* line;
  const char* name;
  const char* host;
  const char* port;  // null: none
  const char* data;  // null: none
  int secure;
};

}  // namespace

TEST(RemoteMapLines, SplitsFieldsAndOptions) {
  const MapCase cases[] = {
      {"SRV1:host1:6000:SECURE,PARENT,rest", "SRV1", "host1", "6000", "rest", 1},
      {"SRV2:host2", "SRV2", "host2", nullptr, nullptr, 0},
      {"SRV3:host3::x", "SRV3", "host3", nullptr, "x", 0},
      {"SRV4:host4:1:SECURE", "SRV4", "host4", "1", "", 1},
      {"SRV5:host5:1:SECUREX", "SRV5", "host5", "1", "SECUREX", 0},
      {"SRV6:host6:7:PARENT", "SRV6", "host6", "7", "", 0},
      {"SRV7:host7:7:a:b:c", "SRV7", "host7", "7", "a:b:c", 0},
  };
  for (const MapCase& c : cases) {
    SCOPED_TRACE(c.line);
    // ASSERT rather than EXPECT, because entry 0 is read below. The count of 1 on each pass also
    // shows that a parse replaces the table instead of adding to it.
    ASSERT_EQ(parse_server_map_text(c.line), 1);
    ASSERT_EQ(g_server_map_count, 1);
    const ServerMapEntry& e = g_server_map[0];
    EXPECT_EQ(e.name, c.name);
    EXPECT_EQ(e.host, c.host);
    EXPECT_EQ(e.port.has_value(), c.port != nullptr);
    if (c.port != nullptr && e.port) {
      EXPECT_EQ(*e.port, c.port);
    }
    EXPECT_EQ(e.data.has_value(), c.data != nullptr);
    if (c.data != nullptr && e.data) {
      EXPECT_EQ(*e.data, c.data);
    }
    EXPECT_EQ(e.secure_flag, c.secure);
    // Holds for the PARENT lines too: the word is taken out of the data but leaves this flag at 0.
    EXPECT_EQ(e.parent_flag, 0);
  }
  // The map is global, so it is emptied for the tests that follow.
  reset_server_map();
}

TEST(RemoteMapLines, SkipsCommentsAndCutsLongLines) {
  const std::string long_line = "L1:" + std::string(77, 'h') + std::string(20, 'z');
  // The literal is split after `\x1a` because the B of "B:c" is a hex digit and would be read into
  // the escape.
  ASSERT_EQ(parse_server_map_text("# A:b\r\nno colon here\n\n" + long_line + "\r\nA:b\x1a" "B:c\n"), 1);
  // The 100-character line is two pieces: "L1:hhh..." (80) and 20 z's
  // without a colon, which is skipped. ^Z ends the file.
  ASSERT_EQ(g_server_map_count, 2);
  EXPECT_EQ(g_server_map[0].name, "L1");
  EXPECT_EQ(g_server_map[0].host, std::string(77, 'h'));
  EXPECT_EQ(g_server_map[1].name, "A");
  EXPECT_EQ(find_server_map_entry("B"), nullptr);
  // The entry has no port, so the default passed in comes back.
  EXPECT_EQ(server_map_port(g_server_map[1], 5680), 5680);
  reset_server_map();
}

TEST(RemoteMapLines, KeepsAtMostThirtySixEntries) {
  std::string text;
  // Entry i gets port 100 + i, so S35, the last one kept, must answer 135. The four lines past the
  // limit are dropped and the parse still returns 1.
  for (int i = 0; i < 40; ++i) text += "S" + std::to_string(i) + ":h" + std::to_string(i) + ":" + std::to_string(100 + i) + "\n";
  ASSERT_EQ(parse_server_map_text(text), 1);
  EXPECT_EQ(g_server_map_count, 36);
  ASSERT_NE(find_server_map_entry("S35"), nullptr);
  EXPECT_EQ(server_map_port(*find_server_map_entry("S35"), 5680), 135);
  EXPECT_EQ(find_server_map_entry("S36"), nullptr);
  reset_server_map();
}
