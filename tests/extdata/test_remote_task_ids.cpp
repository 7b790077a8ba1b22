// Task IDs of tasks that share a remote file server: tasks started together,
// in one installation directory or in several, each get a task ID of their
// own and open local and remote files alike, whether this host's name
// resolves to the server's address or not.
//
// The client takes this host for a server when the address its name
// resolves to is the server's. The test peer listens on 127.0.0.1; the test
// gives this host a name that resolves there, or one that does not.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <set>
#include <string>
#include <vector>

#include "support/peer_installation.h"
#include "support/remote_peer.h"
#include "support/run_kbasic.h"

namespace {

// The IPv4 address this host's name resolves to, as dotted text.
std::string local_host_address() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return "";
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(found);
  return text;
}

// This process's host name for as long as it lives: the test moves into a
// host-name namespace of its own (the name is then its own to change, and
// the tasks it starts inherit it) and gives the name back at the end. A
// numeric name resolves to that address, which makes the case where this
// host is not the server at 127.0.0.1.
class HostNameAs {
 public:
  explicit HostNameAs(const std::string& name) {
    char current[256] = {};
    if (gethostname(current, sizeof current - 1) != 0) return;
    saved_ = current;
    static const bool own_namespace = ::unshare(CLONE_NEWUTS) == 0;
    ok_ = own_namespace && ::sethostname(name.data(), name.size()) == 0;
  }
  ~HostNameAs() {
    if (ok_) ::sethostname(saved_.data(), saved_.size());
  }
  bool ok() const { return ok_; }

 private:
  std::string saved_;
  bool ok_ = false;
};

// Tasks started together: what each printed, FID(0) first.
struct TaskIdCase {
  const char* what;
  int tasks;
  int directories;  // the tasks take them in turn
};

constexpr TaskIdCase kTaskIdCases[] = {
    {"two tasks, one directory", 2, 1},
    {"five tasks, one directory", 5, 1},
    {"two tasks, two directories", 2, 2},
    {"five tasks, three directories", 5, 3},
};

// Each task shows its ID, opens a local and a remote file, and stays long
// enough for the others to start while it runs.
const char kTaskProgram[] =
    "10 PRINT \"<\"+FID(0)+\">\"\n"
    "20 OPEN (5)\"ORDH\"\n"
    "30 OPEN (6)\"ORDR\"\n"
    "40 PRINT \"OPENED\"\n"
    "50 WAIT 3\n"
    "60 PRINT \"DONE\"\n"
    "RUN\n";

std::string id_of(const std::string& out) {
  const size_t at = out.find('<');
  if (at == std::string::npos) return "";
  const size_t end = out.find('>', at);
  return end == std::string::npos ? "" : out.substr(at + 1, end - at - 1);
}

const char kServerAddress[] = "127.0.0.1";

void tasks_get_their_own_ids(bool host_is_server) {
  ASSERT_EQ(local_host_address() == kServerAddress, host_is_server);
  remote_peer::Peer peer;
  const std::string map = std::string("R1:") + kServerAddress + ":" + std::to_string(peer.port());
  bool remote_made = false;
  for (const TaskIdCase& c : kTaskIdCases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> dirs;
    for (int d = 0; d < c.directories; ++d) {
      dirs.push_back(make_peer_installation(map, "PRM WAITLOCK=2,STACK=2048\n", "DEV D1,1,0,2,0,0,0,R1:/d\n"));
      // The local file in each directory, the remote one once on the server.
      std::string make = "DIRECT \"ORDH\",4,10,20,0,0\n";
      if (!remote_made) make += "DIRECT \"ORDR\",4,10,20,1,0\n";
      remote_made = true;
      const KbasicRun made = run_kbasic(make, {}, {}, dirs.back(), 30);
      ASSERT_FALSE(contains(made.out, "!ERROR")) << made.out << made.err;
    }
    std::vector<std::future<KbasicRun>> runs;
    for (int t = 0; t < c.tasks; ++t) {
      const std::string dir = dirs[static_cast<size_t>(t % c.directories)];
      runs.push_back(std::async(std::launch::async, [dir] { return run_kbasic(kTaskProgram, {}, {}, dir, 60); }));
    }
    std::set<std::string> ids;
    for (auto& run : runs) {
      const KbasicRun r = run.get();
      const std::string id = id_of(r.out);
      EXPECT_FALSE(id.empty()) << r.out << r.err;
      EXPECT_TRUE(ids.insert(id).second) << "shared " << id << "\n" << r.out;
      EXPECT_TRUE(contains(r.out, "OPENED")) << r.out << r.err;
      EXPECT_FALSE(contains(r.out, "!ERROR")) << r.out;
    }
    EXPECT_EQ(ids.size(), static_cast<size_t>(c.tasks));
  }
}

// The name this host has when it is not the server.
const char kOtherHost[] = "127.0.0.2";

}  // namespace

TEST(RemoteTaskIds, TasksWhereThisHostIsTheServerGetTheirOwnIds) {
  // "localhost" resolves to the loopback address; a host whose own name
  // does needs no namespace.
  HostNameAs host("localhost");
  if (!host.ok() && local_host_address() != kServerAddress) GTEST_SKIP() << "no host-name namespace for this test";
  tasks_get_their_own_ids(true);
}

TEST(RemoteTaskIds, TasksWhereTheServerIsAnotherHostGetTheirOwnIds) {
  HostNameAs host(kOtherHost);
  if (!host.ok()) GTEST_SKIP() << "no host-name namespace for this test";
  tasks_get_their_own_ids(false);
}

// A server that answers 1 to every proposal cannot make two tasks of one
// directory share T1: the second finds the slot taken, proposes another
// number, is answered 1 again and ends its start-up instead, saying why.
TEST(RemoteTaskIds, AServerAnsweringOneNumberToAllCannotMakeTwoTasksShareIt) {
  for (const char* name : {"localhost", kOtherHost}) {
    SCOPED_TRACE(name);
    HostNameAs host(name);
    if (!host.ok() && (local_host_address() == kServerAddress) != (name == std::string("localhost"))) continue;
    remote_peer::Options options;
    options.task_number = 1;
    remote_peer::Peer peer(options);
    const std::string dir = make_peer_installation(std::string("R1:") + kServerAddress + ":" + std::to_string(peer.port()),
                                                   "PRM WAITLOCK=2,STACK=2048\n", "DEV D1,1,0,2,0,0,0,R1:/d\n");
    const std::string program = "10 PRINT \"<\"+FID(0)+\">\"\n20 WAIT 3\nRUN\n";
    auto first = std::async(std::launch::async, [&] { return run_kbasic(program, {}, {}, dir, 60); });
    // The second starts once the first has agreed its number.
    ASSERT_TRUE(peer.wait_for_requests(62, 1, 30000));
    const KbasicRun second = run_kbasic(program, {}, {}, dir, 60);
    const KbasicRun one = first.get();
    EXPECT_EQ(id_of(one.out), "T1") << one.out << one.err;
    EXPECT_NE(id_of(second.out), "T1") << second.out;
    EXPECT_NE(second.status, 0) << second.out;
    EXPECT_TRUE(contains(second.err, "keep different task IDs")) << second.err;
  }
}
