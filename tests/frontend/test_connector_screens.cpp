// The remote console's message box, masked field input and login prompts,
// driven over a socket pair that stands for the connector.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "frontend/remote_console.h"
#include "startup/install_paths.h"
#include "support/run_kbasic.h"
#include "terminals/terminal_transport.h"

namespace {

// The connector is one end of a socket pair; the test is the peer.
class ConnectorScreens : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    g_connector_socket = fds_[0];
    // The buffer is a global that outlives a test, so keys left unread by an earlier one would be
    // taken before those typed here.
    g_connector_buffer.count = 0;
  }
  void TearDown() override {
    // Cleared before the close, so the global never names a closed descriptor.
    g_connector_socket = -1;
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  // The ASSERT leaves only this helper; a failed write marks the test failed but the test runs on.
  void type(const std::string& keys) { ASSERT_EQ(write(fds_[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
  void hang_up() {
    close(fds_[1]);
    // Keeps TearDown from closing the descriptor twice and makes sent() return an empty text.
    fds_[1] = -1;
  }
  // What the connector sent so far.
  std::string sent() {
    // Reads without waiting until the socket is empty, so call it after the connector function has
    // returned; each call gives only what came since the last.
    std::string text;
    char buf[4096];
    ssize_t n;
    while (fds_[1] >= 0 && (n = recv(fds_[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
  }
  int fds_[2] = {-1, -1};
};

std::string bs(size_t n) { return std::string(n, '\b'); }

TEST_F(ConnectorScreens, MaskedInput) {
  const struct {
    const char* what;
    std::string mask;
    bool end_anywhere;
    std::string keys;
    int result;
    std::string output;
    std::string echo;
  } cases[] = {
      {"literals are shown and copied", "##-##", false, "1234\r", 1, "12-34", "  -  " + bs(5) + "12-34\n"},
      {"a password is stored, not echoed", "*****", true, "ab\r", 1, "ab", std::string(5, ' ') + bs(5) + "\n"},
      {"BS at the first input position beeps", "##", false, "\b12\r", 1, "12", "  " + bs(2) + "\a12\n"},
      {"BS at an input position behind only literals beeps", "(##", true, "\b1\r", 1, "(1", "(  " + bs(3) + "(\a1\n"},
      {"BS steps back over a literal", "##-##", false, "123\b\b456\r", 1, "14-56",
       "  -  " + bs(5) + "12-3\b \b\b\b \b4-56\n"},
      {"CR before the end beeps without end-anywhere", "###", false, "1\r23\r", 1, "123", "   " + bs(3) + "1\a23\n"},
      {"refused keys and keys past the end beep; A and . upper-case", "A.#a", false, "b1cx5zq\r", 1, "B15z",
       "    " + bs(4) + "B1\a\a5z\a\n"},
      {"a digit position takes keys not below it", "5", true, "3\x80" "7\r", 1, "7", " \b\a\a7\n"},
      {"no input position: the mask is the output", "--", true, "", 0, "--", ""},
  };
  // The expected echo is the mask with blanks at its input positions, one BS per mask character to
  // return to the start, then the answer to each key. For "123\b\b456" in "##-##", the first BS
  // wipes the 3 with "\b \b"; the second moves over the literal with a plain "\b" and wipes the 2,
  // so 4, 5 and 6 give "14-56".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_connector_buffer.count = 0;
    type(c.keys);
    std::string out;
    EXPECT_EQ(connector_masked_input(&out, c.mask, c.end_anywhere), c.result);
    EXPECT_EQ(out, c.output);
    EXPECT_EQ(sent(), c.echo);
  }
}

TEST_F(ConnectorScreens, PeerThatClosesGivesAnEmptyField) {
  type("12");
  hang_up();
  // Starts non-empty to prove that the field is cleared and the two keys received before the close
  // are dropped.
  std::string out = "old";
  EXPECT_EQ(connector_masked_input(&out, "####", false), 0);
  EXPECT_EQ(out, "");
}

TEST_F(ConnectorScreens, MessageBoxCentresShortTextsAndWaitsForTheAnswer) {
  const struct {
    std::string text;
    size_t blanks;
  } cases[] = {
      {std::string(20, 'm'), 30},
      {std::string(39, 'm'), 20},
      {std::string(40, 'm'), 0},
      {" starts with a blank", 0},
      {"\nstarts with LF", 0},
  };
  // Texts under 40 characters are centred in 80 columns, rounding down: 39 gives (80 - 39) / 2 =
  // 20 blanks. At 40, or with a leading blank or LF, the text goes out as it is.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The answer is queued first because the box waits for a key on this same thread.
    type("k");
    EXPECT_EQ(connector_message_box("Caption", c.text), 1);
    EXPECT_EQ(sent(), std::string(c.blanks, ' ') + c.text + "\n");
  }
  hang_up();
  EXPECT_LE(connector_message_box("Caption", "gone"), 0);
}

TEST_F(ConnectorScreens, LoginPromptsAskUserAndPasswordUnderTheirSection) {
  const std::string dir = make_temp_dir();
  const std::string saved = g_const_ini_path;
  g_const_ini_path = dir + "/KMXCONST.INI";
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // login reads it.
  std::ofstream(g_const_ini_path) << "[ORACLE]\nconst156=Oracle login\nconst157=User at\nconst158=Password at\n"
                                  << "[MYSQL]\nconst216=MySQL login\nconst217=User\nconst218=Password\n";
  const std::string user_field = std::string(30, ' ') + bs(30);
  const struct {
    const char* what;
    int (*login)(const std::string&, std::string*, size_t);
    std::string heading, user_text, password_text;
  } cases[] = {
      {"oracle", connector_oracle_login, "Oracle login", "User at", "Password at"},
      {"mysql", connector_mysql_login, "MySQL login", "User", "Password"},
      {"mssql: no section, empty texts", connector_mssql_login, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both answers in one burst: the second field takes what the first
    // left in the buffer.
    type("scott\rtiger\r");
    std::string text;
    EXPECT_EQ(c.login("PRODDB", &text, 64), 1);
    EXPECT_EQ(text, "scott/tiger");
    // Only the first two letters of PRODDB appear in the prompts, and the password leaves no echo
    // but its line end.
    EXPECT_EQ(sent(), c.heading + "\n\n" + c.user_text + "PR: " + user_field + "scott\n" + "\n\n" + c.password_text +
                          "PR: " + user_field + "\n\n\n");
  }
  type("someone\rsecret\r");
  std::string text;
  // Room for 8 keeps 7 characters of "someone/secret".
  connector_oracle_login("X", &text, 8);
  EXPECT_EQ(text, "someone");  // cut to the room given
  sent();
  // The path is a global; later tests in this process would otherwise read this test's file.
  g_const_ini_path = saved;
}

}  // namespace
