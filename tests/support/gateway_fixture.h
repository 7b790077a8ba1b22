// An installation whose disk D2 is a table server behind the gateway test
// peer: the peer started on 127.0.0.1 with a port of its own, SERVER.MAP
// naming it as G1, and an IPL configuration with the DEV line for it.
// kbasic runs as a child in that directory; the peer stops when the
// fixture goes.
#pragma once
#include <string>
#include <vector>

#include "support/gateway_peer.h"
#include "support/run_kbasic.h"

struct GatewaySetup {
  gateway_peer::Options peer;
  std::string map_data;  // after the port in SERVER.MAP (the database name)
  std::string devices = "DEV D2,1,0,1,0,0,0,G1:SCOTT/AB\n";
  std::string prm = "PRM WAITLOCK=9,STACK=2048\n";
};

class GatewayFixture {
 public:
  explicit GatewayFixture(GatewaySetup setup = {});
  ~GatewayFixture();
  GatewayFixture(const GatewayFixture&) = delete;
  GatewayFixture& operator=(const GatewayFixture&) = delete;

  gateway_peer::Peer& peer() { return peer_; }
  const std::string& dir() const { return dir_; }
  std::string map_line() const;
  KbasicRun run(const std::string& input, const std::vector<std::string>& args = {}, int timeout_seconds = 60);

 private:
  GatewaySetup setup_;
  gateway_peer::Peer peer_;
  std::string dir_;
};
