// An installation whose disk D1 lives on the test peer: the peer started on
// 127.0.0.1 with a port of its own, SERVER.MAP naming it as R1, and an IPL
// configuration with the DEV line for it. kbasic runs as a child in that
// directory; the peer stops when the fixture goes.
#pragma once
#include <string>
#include <vector>

#include "support/remote_peer.h"
#include "support/run_kbasic.h"

struct RemoteSetup {
  remote_peer::Options peer;
  std::string map_options;  // after the port in SERVER.MAP, e.g. "SECURE"
  // The DEV lines of the remote disks (R1 is the peer's name in SERVER.MAP).
  std::string devices = "DEV D1,1,0,2,0,0,0,R1:/srv\n";
  std::string prm = "PRM WAITLOCK=2,STACK=2048\n";
};

class RemoteFixture {
 public:
  explicit RemoteFixture(RemoteSetup setup = {});
  ~RemoteFixture();
  RemoteFixture(const RemoteFixture&) = delete;
  RemoteFixture& operator=(const RemoteFixture&) = delete;

  remote_peer::Peer& peer() { return peer_; }
  const std::string& dir() const { return dir_; }
  // The line SERVER.MAP holds for R1.
  std::string map_line() const;
  // Runs kbasic headless in the installation directory.
  KbasicRun run(const std::string& input, const std::vector<std::string>& args = {}, int timeout_seconds = 60);

 private:
  RemoteSetup setup_;
  remote_peer::Peer peer_;
  std::string dir_;
};
