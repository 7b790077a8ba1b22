// The remote console: with TERM exactly "JKmcCon" the task opens no screen
// of its own; its terminal is a TCP stream inherited from the process that
// started it (KJSOCKHNDL names the descriptor), and every message box or
// dialog of the system takes a text form over that stream: a message line,
// a masked field input, and the three database-gateway login prompts.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// The term name that selects the mode.
inline constexpr char kRemoteConsoleTerm[] = "JKmcCon";

// Bytes read from the connector that the masked input has not used yet.
struct ConnectorBuffer {
  static constexpr size_t kSize = 1024;
  uint8_t bytes[kSize];
  size_t count = 0;
};
extern ConnectorBuffer g_connector_buffer;

// True when the environment value of TERM selects the remote console.
bool term_selects_remote_console(const char* term);

// Takes over the socket KJSOCKHNDL names (hexadecimal, at most 9
// characters): it must be a connected stream socket. Keep-alive is switched
// on and the descriptor closes on exec. 1 when it became g_connector_socket;
// 0 (event 0x40000004 logged, nothing written to it) when it did not.
int adopt_connector_socket();

// Shows text centred on an 80-column line (the caption is not sent) and
// waits for an answer: the result of that read (bytes, 0 or less when the
// peer sent nothing).
int connector_message_box(const std::string& caption, const std::string& text);
void connector_send_byte(uint8_t byte);
// Sends the text as it stands.
void connector_message_text(const std::string& text);

// One field read through a mask: "#0123456789Aa.?*" are input positions,
// any other character a literal. 1 when CR or LF ended it; 0 when the
// connector delivered nothing (output empty) or the mask has no input
// position (output the mask).
int connector_masked_input(std::string* output, const std::string& mask, bool end_anywhere);

// The gateway logins: a user and a password asked for under the texts of
// the constants settings file; text becomes "user/password", cut to size - 1
// characters. 1 when both fields were ended, else 0.
int connector_oracle_login(const std::string& server_name, std::string* text, size_t size);
int connector_mssql_login(const std::string& server_name, std::string* text, size_t size);
int connector_mysql_login(const std::string& server_name, std::string* text, size_t size);

// Makes every box of the system (error boxes, system messages, start-up
// and IPL errors) a connector message box, and the connector the source of
// the command line.
void route_boxes_to_connector();
