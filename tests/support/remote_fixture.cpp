#include "support/remote_fixture.h"

#include <fstream>

namespace {

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

}  // namespace

RemoteFixture::RemoteFixture(RemoteSetup setup) : setup_(std::move(setup)), peer_(setup_.peer), dir_(make_temp_dir()) {
  write_file(dir_ + "/SERVER.MAP", map_line() + "\n");
  write_file(dir_ + "/IPLINPUT.TXT",
             "CNF 1,1,1,32,,0,0,M,/\n"
             "PTN 1,4194304\n" +
                 setup_.prm +
                 "DEV T0,7,0,0,0,0,0,CON\n"
                 "DEV D0,1,0,,0,0,0,.\n" +
                 setup_.devices +
                 "IPL 0,255,\n"
                 "END\n");
  write_file(dir_ + "/TERMINAL", "");
  install_terminal_config(dir_);
}

RemoteFixture::~RemoteFixture() { peer_.stop(); }

std::string RemoteFixture::map_line() const {
  std::string line = "R1:127.0.0.1:" + std::to_string(peer_.port());
  if (!setup_.map_options.empty()) line += ":" + setup_.map_options;
  return line;
}

KbasicRun RemoteFixture::run(const std::string& input, const std::vector<std::string>& args, int timeout_seconds) {
  return run_kbasic(input, args, {}, dir_, timeout_seconds);
}
