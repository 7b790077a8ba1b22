/*
 * Works out the directories and settings files of the installation and keeps them in globals.
 * init_install_paths with mode 1 fills them in the order they depend on each other: the data
 * directories come first, the two INI paths are built from the common one, and the installation
 * path is then read from the product file. Mode 2 can afterwards replace just the installation
 * path, and mode 0 empties the whole set.
 */
#include "startup/install_paths.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/file_lookup.h"
#include "platform/ini_file.h"
#include "startup/environment.h"

std::string g_path_separator;
std::string g_windows_dir;
std::string g_install_dir;
std::string g_start_dir;
std::string g_install_path;
std::string g_common_data_dir;
std::string g_user_data_dir;
std::string g_const_ini_path;
std::string g_product_ini_path;

const char kMakerFolder[] = "Kestrelmount Software";

// The machine-wide and per-user data roots: the system's places for shared
// application state and for a user's settings.
static const char kCommonDataRoot[] = "/var/lib";
static const char kSystemConfigDir[] = "/etc/";

static std::string with_separator(std::string dir) {
  // An empty string would become "/", the root, which is why init_install_paths tests the
  // configured path before passing it here.
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

static std::string current_directory_text() {
  std::vector<char> buf(4096);
  if (!::getcwd(buf.data(), buf.size())) return std::string("./");
  return with_separator(buf.data());
}

std::string executable_directory() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink writes no ending NUL, so the string is built from the returned length.
  std::string path(buf, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// The constants file of the common data directory; an installation that has
// none there (a build run in place) uses the one shipped beside the program.
static std::string constants_file() {
  // resolve_host_file gives the name to use, find_host_file tells whether a file is there; with no
  // file in either place the common name is returned.
  const std::string common = resolve_host_file(g_common_data_dir, "KMXCONST.INI");
  if (!find_host_file(g_common_data_dir, "KMXCONST.INI").empty()) return common;
  const std::string exe = executable_directory();
  const std::string shipped = exe.empty() ? std::string() : find_host_file(exe, "KMXCONST.INI");
  return shipped.empty() ? common : shipped;
}

static std::string user_data_root() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored; with only HOME=/home/u set, the root becomes
  // "/home/u/.config".
  if (xdg && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.config";
  return kCommonDataRoot;
}

void init_install_paths(int mode) {
  if (mode == 1) {
    g_path_separator.assign(1, '/');
    g_windows_dir = std::string(kSystemConfigDir);
    g_install_dir = current_directory_text();
    g_start_dir = g_install_dir;
    g_common_data_dir = std::string(kCommonDataRoot) + "/" + kMakerFolder + "/";
    g_user_data_dir = user_data_root() + "/" + kMakerFolder + "/";
    g_const_ini_path = constants_file();
    g_product_ini_path = resolve_host_file(g_common_data_dir, "KMX.INI");
    std::string configured = ini_read_string(g_product_ini_path, "BASIC", "installpath");
    g_install_path = configured.empty() ? g_install_dir : with_separator(to_host_separators(configured));
  } else if (mode == 2) {
    if (!g_arguments.empty()) {
      std::string program = to_host_separators(g_arguments[0]);
      size_t slash = program.rfind('/');
      // A program started by its bare name has no '/' and leaves the path from mode 1 in place.
      if (slash != std::string::npos) g_install_path = program.substr(0, slash + 1);
    }
  } else if (mode == 0) {
    for (std::string* s : {&g_path_separator, &g_windows_dir, &g_install_dir, &g_start_dir, &g_install_path,
                           &g_common_data_dir, &g_user_data_dir, &g_const_ini_path, &g_product_ini_path}) {
      // clear() alone keeps the buffer; shrink_to_fit() asks for it to be released.
      s->clear();
      s->shrink_to_fit();
    }
  }
}
