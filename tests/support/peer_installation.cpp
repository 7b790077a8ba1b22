/*
 * Writes the files kbasic needs to start into a new temporary directory and returns its path.
 */
#include "support/peer_installation.h"

#include "support/run_kbasic.h"
#include "support/shell_text.h"

namespace {

using shell_text::write_file;

}  // namespace

// The prm and devices texts go in as given and must bring their own newlines, whereas map_line
// gets one here.
std::string make_peer_installation(const std::string& map_line, const std::string& prm, const std::string& devices) {
  const std::string dir = make_temp_dir();
  write_file(dir + "/SERVER.MAP", map_line + "\n");
  write_file(dir + "/IPLINPUT.TXT",
             "CNF 1,1,1,32,,0,0,M,/\n"
             "PTN 1,4194304\n" +
                 prm +
                 "DEV T0,7,0,0,0,0,0,CON\n"
                 "DEV D0,1,0,,0,0,0,.\n" +
                 devices +
                 "IPL 0,255,\n"
                 "END\n");
  write_file(dir + "/TERMINAL", "");
  install_terminal_config(dir);
  return dir;
}
