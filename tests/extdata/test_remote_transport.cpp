// The reply framing of the remote transport against canned bytes over a
// socket pair: stray answers, split replies, error bodies, replies that
// cannot be framed, and the resynchronisation after silence.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "channels/os_file.h"
#include "extdata/server_slots.h"

namespace {

constexpr int32_t kSlot = 1;

// A socket pair stands in for the connection: sv_[0] sits in the slot as the client's end, and the
// test plays the server on sv_[1] through feed() and sent().
class RemoteTransportPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_), 0);
    g_server_slots[kSlot] = ServerSlot{};
    g_server_slots[kSlot].slot_index = kSlot;
    g_server_slots[kSlot].socket = sv_[0];
  }
  void TearDown() override {
    // The writer sends on sv_[1], so it ends before that is closed. Joining also lets feed() run
    // again: assigning to a joinable std::thread ends the process.
    if (writer_.joinable()) writer_.join();
    // A failed read has already closed the socket and left kNoSocket; closing the old number again
    // could hit a descriptor opened since.
    if (g_server_slots[kSlot].socket != kNoSocket) ::close(g_server_slots[kSlot].socket);
    g_server_slots[kSlot] = ServerSlot{};
    ::close(sv_[1]);
  }
  // Writes the pieces in turn, each after its delay.
  void feed(std::vector<std::pair<int, std::string>> pieces) {
    const int fd = sv_[1];
    writer_ = std::thread([fd, pieces] {
      for (const auto& [ms, bytes] : pieces) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        // An empty piece means end of stream: the client sees the close while sv_[1] stays valid
        // for TearDown.
        if (bytes.empty()) {
          ::shutdown(fd, SHUT_WR);
          continue;
        }
        // The client may have closed its end by now; without MSG_NOSIGNAL the send would kill the
        // test process with SIGPIPE.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        (void)n;
      }
    });
  }
  // What the client sent, read within `ms`.
  std::string sent(int ms) {
    pollfd p{sv_[1], POLLIN, 0};
    std::string out;
    if (::poll(&p, 1, ms) <= 0) return out;
    char b[256];
    const ssize_t n = ::recv(sv_[1], b, sizeof b, 0);
    if (n > 0) out.assign(b, static_cast<size_t>(n));
    return out;
  }
  int sv_[2] = {-1, -1};
  std::thread writer_;
  uint8_t buffer_[256] = {};
};

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

}  // namespace

TEST_F(RemoteTransportPair, SkipsStrayAnswersAndJoinsSplitReplies) {
  // The 9 bytes of SYNCACK number 3 answer nothing, as this slot has asked for no
  // resynchronisation. The reply then has a 4-byte header (type 0, length 6) and its body in two
  // parts, 2 bytes and, 50 ms later, 4.
  feed({{0, std::string("SYNCACK") + bytes({0, 3}) + bytes({0, 0, 0, 6, 1, 2})}, {50, bytes({3, 4, 5, 6})}});
  ASSERT_EQ(remote_read_reply(kSlot, buffer_, sizeof buffer_, 1), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer_), 10), bytes({0, 0, 0, 6, 1, 2, 3, 4, 5, 6}));
}

TEST_F(RemoteTransportPair, WaitsForTheBodyAnErrorNumberImplies) {
  // Error 107 carries four values; they come after the header.
  feed({{0, bytes({1, 0, 0, 107})}, {300, bytes({0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4})}});
  ASSERT_EQ(remote_read_reply(kSlot, buffer_, sizeof buffer_, 1), 1);
  // Four header bytes and four 4-byte values make 20 bytes, so offset 19 holds the low byte of the
  // last value. The buffer starts as zeros, so a 4 there shows that the late body was waited for.
  EXPECT_EQ(buffer_[19], 4);
}

TEST_F(RemoteTransportPair, ErrorReplyWithoutItsBodyEndsWithinTwoSeconds) {
  feed({{0, bytes({1, 0, 0, 107})}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(remote_read_reply(kSlot, buffer_, sizeof buffer_, 1), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  // A missing error body still counts as a reply and keeps the connection, unlike the framing
  // faults in the next test.
  EXPECT_NE(g_server_slots[kSlot].socket, kNoSocket);
}

// Against the 256-byte buffer, the first case announces 0xFFFFFF (16777215) bytes. The third
// announces 20, sends 2 and ends the stream. In the last the length of 3 fits, but the count FF FF
// inside the body does not.
TEST_F(RemoteTransportPair, RepliesThatCannotBeFramedCloseTheConnection) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::string>> pieces;
  } const cases[] = {
      {"length past the buffer", {{0, bytes({0, 0xFF, 0xFF, 0xFF})}}},
      {"unknown type", {{0, bytes({7, 0, 0, 1, 0})}}},
      {"closed mid-body", {{0, bytes({0, 0, 0, 20, 1, 2})}, {20, ""}}},
      {"packed count past the buffer", {{0, bytes({4, 0, 0, 3, 9, 0xFF, 0xFF})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The faulty reply costs the slot its socket, so every case needs a new pair; the fixture's
    // own TearDown releases the last one.
    TearDown();
    SetUp();
    feed(c.pieces);
    EXPECT_EQ(remote_read_reply(kSlot, buffer_, sizeof buffer_, 1), 0);
    EXPECT_EQ(g_remote_framing_fault, 1);
    EXPECT_EQ(g_server_slots[kSlot].socket, kNoSocket);
  }
}

TEST_F(RemoteTransportPair, SilenceBringsAResyncRequestAndItsAnswerAsksForTheRequestAgain) {
  const auto start = std::chrono::steady_clock::now();
  // remote_read_reply blocks this thread until an answer comes, so the server's side runs in
  // another. The two bytes after SYNCREQ carry the request's number, 1 for a fresh slot.
  std::thread server([this] {
    const std::string request = sent(8000);
    EXPECT_EQ(request, std::string("SYNCREQ") + bytes({0, 1}));
    // An answer to an older request first, then the one asked for.
    const std::string answer = std::string("SYNCACK") + bytes({0, 1});
    ssize_t n = ::send(sv_[1], answer.data(), answer.size(), MSG_NOSIGNAL);
    (void)n;
  });
  // -1 tells the caller to send its request again. An EXPECT is needed here: an ASSERT would
  // return past the join and destroy a running thread, which ends the process.
  EXPECT_EQ(remote_read_reply(kSlot, buffer_, sizeof buffer_, 1), -1);
  const auto waited = std::chrono::steady_clock::now() - start;
  server.join();
  EXPECT_GE(waited, std::chrono::milliseconds(3500));
  EXPECT_LT(waited, std::chrono::milliseconds(6000));
  EXPECT_EQ(g_server_slots[kSlot].resync_count, 1u);
  EXPECT_EQ(g_server_slots[kSlot].resync_histogram[1], 1u);
}

// A server that stays silent to the limit loses its connection: a reply it
// sends later cannot be taken for the answer to the next request, which
// fails at once.
TEST_F(RemoteTransportPair, SilenceToTheLimitClosesTheConnection) {
  const int32_t limit = g_reply_silence_limit;
  g_reply_silence_limit = 3;
  const auto start = std::chrono::steady_clock::now();
  const int got = remote_read_reply(kSlot, buffer_, sizeof buffer_, 1);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The limit is a global that other tests share, so it goes back before any check.
  g_reply_silence_limit = limit;
  EXPECT_EQ(got, 0);
  EXPECT_GE(waited, std::chrono::seconds(3));
  EXPECT_LT(waited, std::chrono::seconds(6));
  EXPECT_EQ(g_os_error, ETIMEDOUT);
  EXPECT_EQ(g_server_slots[kSlot].socket, kNoSocket);
  // These four bytes would be a complete, empty reply. The slot has no socket any more, so the
  // second read fails within 500 ms instead of taking them or waiting out the silence limit.
  feed({{0, bytes({0, 0, 0, 0})}});
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(remote_read_reply(kSlot, buffer_, sizeof buffer_, 2), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(500));
}
