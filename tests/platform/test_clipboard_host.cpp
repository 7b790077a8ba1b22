// Copied text reaches the host terminal's clipboard (OSC 52, UTF-8 in
// base64) as well as the process's own; settings sections are found by name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/clipboard.h"
#include "platform/ini_file.h"
#include "support/run_kbasic.h"

namespace {

std::string copied_to_host(const std::vector<uint8_t>& block) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  g_clipboard_host_fd = p[1];
  EXPECT_TRUE(clipboard_open(1));
  clipboard_empty();
  EXPECT_TRUE(clipboard_set_text(block));
  clipboard_close();
  g_clipboard_host_fd = -1;
  close(p[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  return out;
}

TEST(ClipboardHost, CopiedTextGoesToTheHostTerminalToo) {
  EXPECT_EQ(copied_to_host({'a', 'b', 'c', 0}), "\x1b]52;c;YWJj\x07");
  EXPECT_EQ(copied_to_host({'h', 'i', 0}), "\x1b]52;c;aGk=\x07");
  // The system's character set becomes UTF-8: 0xE9 is U+00E9.
  EXPECT_EQ(copied_to_host({0xE9, 0}), "\x1b]52;c;w6k=\x07");
  EXPECT_EQ(clipboard_get_text(), std::vector<uint8_t>{0xE9});
  // No host terminal: only the process's clipboard.
  ASSERT_TRUE(clipboard_open(1));
  EXPECT_TRUE(clipboard_set_text({'x', 0}));
  clipboard_close();
  EXPECT_EQ(clipboard_get_text(), std::vector<uint8_t>{'x'});
}

TEST(IniFile, SectionsAreFoundWhateverTheirCase) {
  const std::string path = make_temp_dir() + "/KMX.INI";
  std::ofstream(path) << "; comment\n[Basic]\nx=1\n  [ mouse ]  \n";
  EXPECT_TRUE(ini_section_exists(path, "BASIC"));
  EXPECT_TRUE(ini_section_exists(path, "MOUSE"));
  EXPECT_FALSE(ini_section_exists(path, "WINDOW"));
  EXPECT_FALSE(ini_section_exists(path + ".none", "MOUSE"));
}

}  // namespace
