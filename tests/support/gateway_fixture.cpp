/*
 * Starts the peer, writes an installation whose map line carries the peer's port, and runs kbasic
 * there.
 */
#include "support/gateway_fixture.h"

#include "support/peer_installation.h"

// map_line() reads setup_ and peer_, so both must stay declared before dir_.
GatewayFixture::GatewayFixture(GatewaySetup setup)
    : setup_(std::move(setup)), peer_(setup_.peer), dir_(make_peer_installation(map_line(), setup_.prm, setup_.devices)) {}

GatewayFixture::~GatewayFixture() { peer_.stop(); }

std::string GatewayFixture::map_line() const {
  std::string line = "G1:127.0.0.1:" + std::to_string(peer_.port());
  if (!setup_.map_data.empty()) line += ":" + setup_.map_data;
  return line;
}

KbasicRun GatewayFixture::run(const std::string& input, const std::vector<std::string>& args, int timeout_seconds) {
  return run_kbasic(input, args, {}, dir_, timeout_seconds);
}
