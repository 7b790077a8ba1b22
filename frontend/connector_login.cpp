// The database-gateway logins in remote-console mode: a user and a password
// asked for as two masked fields under the texts of the constants settings
// file. The three gateways differ only in their section of that file.
#include <string>

#include "frontend/remote_console.h"
#include "platform/ini_file.h"
#include "startup/install_paths.h"
#include "terminals/terminal_transport.h"

namespace {

struct LoginTexts {
  const char* section;
  const char* heading_key;
  const char* user_key;
  const char* password_key;
};

constexpr LoginTexts kOracleTexts{"ORACLE", "const156", "const157", "const158"};
constexpr LoginTexts kMssqlTexts{"MSSQL", "const216", "const217", "const218"};
constexpr LoginTexts kMysqlTexts{"MYSQL", "const216", "const217", "const218"};
// Both masks are this long and differ only in their character, '?' for the user and '*' for the
// password.
constexpr size_t kFieldLength = 30;

void send(const std::string& text) { connector_message_text(text); }

// The joined text is filled in whatever the outcome; 1 comes back only when both inputs return
// nonzero.
int ask_login(const LoginTexts& t, const std::string& server_name, std::string* text, size_t size) {
  auto constant = [&](const char* key) { return ini_read_string(g_const_ini_path, t.section, key); };
  // The prompts show at most two characters of the name; a shorter or empty one is taken as it is.
  const std::string server = server_name.substr(0, 2);
  send(constant(t.heading_key) + "\n\n" + constant(t.user_key) + server + ": ");
  std::string user;
  const int user_ended = connector_masked_input(&user, std::string(kFieldLength, '?'), true);
  send("\n\n" + constant(t.password_key) + server + ": ");
  std::string password;
  // Asked for even when the user field returned 0, since both results are weighed only at the end.
  const int password_ended = connector_masked_input(&password, std::string(kFieldLength, '*'), true);
  send("\n\n");
  connector_flush();
  *text = user + "/" + password;
  // size counts one place beyond the text, so with size 8 "user/pass" is cut to "user/pa". Zero is
  // handled first because size - 1 would wrap round to a huge number.
  if (size == 0) text->clear();
  else if (text->size() > size - 1) text->resize(size - 1);
  return user_ended && password_ended ? 1 : 0;
}

}  // namespace

int connector_oracle_login(const std::string& server_name, std::string* text, size_t size) {
  return ask_login(kOracleTexts, server_name, text, size);
}

int connector_mssql_login(const std::string& server_name, std::string* text, size_t size) {
  return ask_login(kMssqlTexts, server_name, text, size);
}

int connector_mysql_login(const std::string& server_name, std::string* text, size_t size) {
  return ask_login(kMysqlTexts, server_name, text, size);
}
