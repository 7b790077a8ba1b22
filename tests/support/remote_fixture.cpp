/*
 * Ties a running test peer to an installation directory whose SERVER.MAP holds the peer's actual
 * port.
 */
#include "support/remote_fixture.h"

#include "support/peer_installation.h"

// The order of the members matters: map_line() reads setup_ and the port of peer_, so dir_ comes
// last.
RemoteFixture::RemoteFixture(RemoteSetup setup)
    : setup_(std::move(setup)), peer_(setup_.peer), dir_(make_peer_installation(map_line(), setup_.prm, setup_.devices)) {}

RemoteFixture::~RemoteFixture() { peer_.stop(); }

std::string RemoteFixture::map_line() const {
  std::string line = "R1:127.0.0.1:" + std::to_string(peer_.port());
  if (!setup_.map_options.empty()) line += ":" + setup_.map_options;
  return line;
}

KbasicRun RemoteFixture::run(const std::string& input, const std::vector<std::string>& args, int timeout_seconds) {
  return run_kbasic(input, args, {}, dir_, timeout_seconds);
}
