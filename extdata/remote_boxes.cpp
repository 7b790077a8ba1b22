// Client/server message boxes.
#include "extdata/remote_boxes.h"

#include <string>
#include <vector>

#include "platform/host_window.h"
#include "platform/ini_file.h"
#include "startup/install_paths.h"

namespace {

// Appends the number to "const", so text_of(103) reads const103 anew on each call.
std::string text_of(int key) {
  return ini_read_string(g_const_ini_path, "Client/Server", "const" + std::to_string(key), std::string(), 256);
}

std::string or_empty(const char* s) { return s != nullptr ? s : ""; }

bool s_holding = false;
std::vector<HostMessageBox> s_held;

}  // namespace

// Starts with a space because boxes 1 to 3 append their second text directly to the host name.
std::string remote_server_detail(const std::string& server, uint16_t port, const std::string& reason) {
  std::string text = " (port " + std::to_string(port) + ", server " + server + " in SERVER.MAP)";
  if (!reason.empty()) text += ": " + reason;
  return text;
}

// The flag drops before the kept boxes are shown and the list moves to a local, so a box raised
// meanwhile is shown directly and cannot change the vector being walked. A second release finds
// nothing left to show.
void remote_hold_boxes(bool hold) {
  s_holding = hold;
  if (hold) return;
  std::vector<HostMessageBox> boxes;
  boxes.swap(s_held);
  for (const HostMessageBox& b : boxes) host_message_box(b.text, b.caption, b.kind);
}

// The text is complete before the hold is checked, so a kept box no longer depends on the caller's
// pointers.
void remote_error_box(int box, const char* text1, const char* text2, const char* text3) {
  std::string text;
  switch (box) {
    case 1: text = text_of(103) + "\n" + text_of(104) + " " + or_empty(text1) + or_empty(text2); break;
    case 2: text = text_of(103) + "\n" + text_of(105) + " " + or_empty(text1) + or_empty(text2); break;
    case 3: text = text_of(106) + " " + or_empty(text1) + or_empty(text2); break;
    case 4: text = text_of(107) + " " + or_empty(text1) + ":" + or_empty(text2) + ":" + or_empty(text3); break;
    case 8: text = text_of(113) + " " + or_empty(text1); break;
    // Both put the second text before the first and differ only in the phrase between, 115 or 118.
    case 9:
    case 12:
      text = text_of(114) + " " + or_empty(text2) + " " + text_of(box == 9 ? 115 : 118) + " " + or_empty(text1) +
             ".\n\n" + text_of(119) + or_empty(text3);
      break;
    case 13: text = text_of(120); break;
    case 14: text = text_of(121); break;
    // An unlisted number is neither shown nor kept.
    default: return;
  }
  if (s_holding) {
    s_held.push_back(HostMessageBox{text_of(100), text, kBoxError});
    return;
  }
  host_message_box(text, text_of(100), kBoxError);
}
