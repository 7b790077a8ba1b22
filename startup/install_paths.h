// Installation paths and the names of the settings files, built once at
// start. Every directory ends with its separator.
#pragma once
#include <string>

extern std::string g_path_separator;     // "/"
extern std::string g_windows_dir;        // the system configuration directory
extern std::string g_install_dir;        // the start directory (current directory at start)
extern std::string g_start_dir;          // a second copy of it, kept unchanged
extern std::string g_install_path;       // the installation path ("installpath" setting)
extern std::string g_common_data_dir;    // shared data folder of the maker
extern std::string g_user_data_dir;      // the user's data folder of the maker
extern std::string g_const_ini_path;     // "KMXCONST.INI" in the common data directory, else beside the program
extern std::string g_product_ini_path;   // "KMX.INI" in the common data directory

// The maker's folder name inside the data directories.
extern const char kMakerFolder[];

// The directory of the running program file, with its separator ("" when
// it cannot be told).
std::string executable_directory();

// 1 builds the paths; 2 makes the installation path the directory of the
// program file (the first argument up to its last separator); 0 frees them.
void init_install_paths(int mode);
