// Settings files, host file lookup and the installation paths.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/file_lookup.h"
#include "platform/ini_file.h"
#include "startup/environment.h"
#include "frontend/front_end_flags.h"
#include "startup/install_paths.h"
#include "startup/window_settings.h"

class HostFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kbini.XXXXXX";
    dir_ = std::string(mkdtemp(tmpl)) + "/";
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Returns the bytes unchanged, line ends included. A file that cannot be opened reads as an
  // empty string.
  std::string read(const std::string& name) {
    std::ifstream in(dir_ + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_;
};

TEST_F(HostFiles, LookupTriesTheNameThenUpperCaseThenAnyCase) {
  std::ofstream(dir_ + "TERM.MAP") << "x";
  std::ofstream(dir_ + "Mixed.Txt") << "x";
  std::ofstream(dir_ + "exact") << "x";
  EXPECT_EQ(find_host_file(dir_, "term.map"), dir_ + "TERM.MAP");
  // Neither the name as given nor its upper case form exists, so only the search without regard to
  // case can find Mixed.Txt.
  EXPECT_EQ(find_host_file(dir_, "MIXED.TXT"), dir_ + "Mixed.Txt");
  EXPECT_EQ(find_host_file(dir_, "mixed.txt"), dir_ + "Mixed.Txt");
  EXPECT_EQ(find_host_file(dir_, "exact"), dir_ + "exact");
  EXPECT_EQ(find_host_file(dir_, "absent"), "");
  // find_host_file reports a missing file with an empty string, while resolve_host_file still
  // gives the path where it would be.
  EXPECT_EQ(resolve_host_file(dir_, "absent"), dir_ + "absent");
  // Backslashes separate directories as slashes do.
  ASSERT_EQ(mkdir((dir_ + "sub").c_str(), 0755), 0);
  std::ofstream(dir_ + "sub/IPL.TXT") << "x";
  EXPECT_EQ(find_host_file(dir_, "sub\\ipl.txt"), dir_ + "sub/IPL.TXT");
  EXPECT_EQ(find_host_file("", dir_ + "sub\\IPL.TXT"), dir_ + "sub/IPL.TXT");
  EXPECT_EQ(join_host_path("a\\b", "c"), "a/b/c");
  // An absolute name replaces the directory instead of being appended to it.
  EXPECT_EQ(join_host_path("/x/", "/abs"), "/abs");
}

TEST_F(HostFiles, IniValuesBySectionAndKeyWithoutRegardToCase) {
  std::ofstream(dir_ + "KMX.INI") << "; comment\r\n[BASIC]\r\n window_name = My Title \r\ninstallpath=\r\n"
                                  << "[Other]\nwindow_name=no\n";
  std::string f = dir_ + "KMX.INI";
  EXPECT_EQ(ini_read_string(f, "basic", "WINDOW_NAME"), "My Title");
  // A key that is present with nothing after '=' yields the empty string; the default is for
  // missing keys only.
  EXPECT_EQ(ini_read_string(f, "BASIC", "installpath", "dflt"), "");
  EXPECT_EQ(ini_read_string(f, "BASIC", "missing", "dflt"), "dflt");
  EXPECT_EQ(ini_read_string(f, "Other", "window_name"), "no");
  // The last argument limits the length of the result: "My Title" is cut to its first 2
  // characters.
  EXPECT_EQ(ini_read_string(f, "BASIC", "window_name", "", 2), "My");
  // The file's own name is also matched without regard to case, so kmx.ini opens KMX.INI.
  EXPECT_EQ(ini_read_string(dir_ + "kmx.ini", "BASIC", "window_name"), "My Title");
  EXPECT_EQ(ini_read_string(dir_ + "NONE.INI", "BASIC", "window_name", "d"), "d");
}

// Files edited by hand: the first match wins, a section may come back
// later in the file, and the last line need not end.
TEST_F(HostFiles, IniLinesAsPeopleWriteThem) {
  const std::string f = dir_ + "HAND.INI";
  std::ofstream(f) << "top=before any section\n"
                   << "[ Mouse ] trailing words\n\tspeed\t=\t3\t\n"
                   << "[Paths]\nstart=a=b\nstart=second\n;hidden=1\n  ; also=1\n"
                   << "[Mouse]\nspeed=9\nbuttons=2\n"
                   << "[Last]\r\nfinal=no line end";
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
  } cases[] = {
      {"", "top", "-"},           {"Mouse", "speed", "3"},        {"mouse", "buttons", "2"},
      {"Paths", "start", "a=b"},  {"Paths", "hidden", "-"},        {"Paths", "; also", "-"},
      {"Last", "final", "no line end"}, {"Missing", "speed", "-"},
  };
  // "-" is the default, so expecting it means the key must not be found. speed comes from the
  // first [Mouse] and buttons from the second, and start is split at its first '=' only, giving
  // "a=b".
  for (const Case& c : cases) EXPECT_EQ(ini_read_string(f, c.section, c.key, "-"), c.expected) << c.key;
  EXPECT_TRUE(ini_section_exists(f, "LAST"));
  EXPECT_TRUE(ini_section_exists(f, "mouse"));
  // The section name ends at the bracket and loses its blanks, so the words after it are not part
  // of it.
  EXPECT_FALSE(ini_section_exists(f, "Mouse ] trailing words"));
  EXPECT_FALSE(ini_section_exists(dir_ + "NONE.INI", "Mouse"));
  // A directory where the file should be reads as no file.
  ASSERT_EQ(mkdir((dir_ + "DIR.INI").c_str(), 0755), 0);
  EXPECT_EQ(ini_read_string(dir_ + "DIR.INI", "Mouse", "speed", "-"), "-");
}

TEST_F(HostFiles, IniWritesReplaceOrAddAndKeepTheRest) {
  std::string f = dir_ + "KMX.INI";
  std::ofstream(f) << "; keep me\n[KMX]\ninstallprogram=MENU\nother=1\n\n[Tail]\nz=9\n";
  ASSERT_TRUE(ini_write_string(f, "kmx", "INSTALLPROGRAM", ""));
  ASSERT_TRUE(ini_write_string(f, "KMX", "added", "A"));
  ASSERT_TRUE(ini_write_string(f, "New Section", "k", "v"));
  // The replaced key keeps its place but takes the spelling of the call. A new key goes after the
  // section's last entry, before the blank line, and a new section is set off by a blank line.
  EXPECT_EQ(read("KMX.INI"), "; keep me\n[KMX]\nINSTALLPROGRAM=\nother=1\nadded=A\n\n[Tail]\nz=9\n\n[New Section]\nk=v\n");
  // Writing an empty value keeps the key, so the default "x" is not returned.
  EXPECT_EQ(ini_read_string(f, "KMX", "installprogram", "x"), "");
  // A file that does not exist yet is created.
  ASSERT_TRUE(ini_write_string(dir_ + "fresh.ini", "S", "k", "1"));
  EXPECT_EQ(read("fresh.ini"), "[S]\nk=1\n");
  // The file is created when needed, but missing directories are not, and the call reports the
  // failure.
  EXPECT_FALSE(ini_write_string(dir_ + "no/such/dir.ini", "S", "k", "1"));
}

TEST_F(HostFiles, InstallPathsAreBuiltFromTheStartDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  init_install_paths(1);
  EXPECT_EQ(g_path_separator, "/");
  // A start directory of "/" already ends in a slash, and adding another would give "//".
  EXPECT_EQ(g_install_dir, std::string(cwd) + (std::string(cwd) == "/" ? "" : "/"));
  EXPECT_EQ(g_start_dir, g_install_dir);
  EXPECT_EQ(g_common_data_dir, "/var/lib/Kestrelmount Software/");
  EXPECT_EQ(g_product_ini_path.substr(0, g_common_data_dir.size()), g_common_data_dir);
  // The front part depends on the user running the test, so only the last 22 characters are
  // compared.
  EXPECT_EQ(g_user_data_dir.substr(g_user_data_dir.size() - 22), "Kestrelmount Software/");
  g_arguments = {"/opt/kb/bin/kbasic"};
  init_install_paths(2);
  // Mode 2 takes the directory part of the program's own path, with its trailing slash.
  EXPECT_EQ(g_install_path, "/opt/kb/bin/");
  init_install_paths(0);
  EXPECT_TRUE(g_install_dir.empty());
  EXPECT_TRUE(g_product_ini_path.empty());
}

static bool sample_settings(WindowSettings* w) {
  w->autosize = 1;
  w->mode_132 = 0;
  w->show_state = 2;
  w->client_top = 10;
  w->window_right = 800;
  w->font.height = -16;
  w->font.face_name = "Terminal Font";
  w->printer_font.weight = 700;
  w->odbc_errors = 1;
  return true;
}

TEST_F(HostFiles, WindowSettingsAreSavedAsDecimalText) {
  const std::string saved_user_dir = g_user_data_dir;
  g_user_data_dir = dir_;
  g_window_settings_hook = sample_settings;
  // The remote case has to come first, while no settings file exists yet; after a normal save the
  // empty read would prove nothing.
  g_remote_console = 1;
  save_window_settings();
  EXPECT_EQ(read("KMX.INI"), "");  // nothing in remote-console mode
  g_remote_console = 0;
  save_window_settings();
  g_window_settings_hook = nullptr;
  std::string f = window_settings_path();
  // The global directory outlives this test, so it is put back, but only after
  // window_settings_path() has used the temporary one.
  g_user_data_dir = saved_user_dir;
  EXPECT_EQ(f, dir_ + "KMX.INI");
  EXPECT_EQ(ini_read_string(f, "Window Flags", "autosize"), "1");
  EXPECT_EQ(ini_read_string(f, "Window Flags", "showState"), "2");
  EXPECT_EQ(ini_read_string(f, "Window Flags", "ODBCErrors"), "1");
  EXPECT_EQ(ini_read_string(f, "Window Position", "client_top"), "10");
  EXPECT_EQ(ini_read_string(f, "Window Position", "window_right"), "800");
  EXPECT_EQ(ini_read_string(f, "Font Information", "lfHeight"), "-16");
  EXPECT_EQ(ini_read_string(f, "Font Information", "lfFaceName"), "Terminal Font");
  EXPECT_EQ(ini_read_string(f, "Font Information", "pr_lfWeight"), "700");
  // The sample gives the printer font no face name. An empty result and not the default "x" shows
  // that the key was still written.
  EXPECT_EQ(ini_read_string(f, "Font Information", "pr_lfFaceName", "x"), "");
}
