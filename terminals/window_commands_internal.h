// What the WINDOW command executor's files share: the reader of a
// command's argument bytes, the failure they raise, and the sub-command
// handlers each file provides.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "terminals/window_system.h"
#include "terminals/wterm_driver.h"

// A window error: the number the status word carries.
struct WindowFailure {
  int32_t number;
};
[[noreturn]] inline void window_fail(int32_t number) { throw WindowFailure{number}; }

constexpr int32_t kWinErrAttribute = 73;
constexpr int32_t kWinErrMapFormat = 89;
constexpr int32_t kWinErrMapLength = 90;
constexpr int32_t kWinErrMapType = 91;
constexpr int32_t kWinErrUnprintable = 92;
constexpr int32_t kWinErrShort = 46;
constexpr int32_t kWinErrAccess = 13;

// Arguments begin at byte 11; so does a reply.
constexpr size_t kWindowReplyOffset = 11;

// The argument bytes of one command; every read is checked against what
// the command's count holds (46 when it runs short).
class CommandReader {
 public:
  CommandReader(const uint8_t* bytes, size_t length) : p_(bytes), left_(length) {}
  size_t left() const { return left_; }
  bool empty() const { return left_ == 0; }
  const uint8_t* here() const { return p_; }
  uint8_t byte() {
    need(1);
    --left_;
    return *p_++;
  }
  uint16_t u16() {
    need(2);
    const uint16_t v = static_cast<uint16_t>(p_[0] << 8 | p_[1]);
    p_ += 2;
    left_ -= 2;
    return v;
  }
  int16_t s16() { return static_cast<int16_t>(u16()); }
  const uint8_t* bytes(size_t n) {
    need(n);
    const uint8_t* at = p_;
    p_ += n;
    left_ -= n;
    return at;
  }
  // {4, length 1-8, characters}, padded to 8 characters.
  std::string name() {
    if (byte() != 4) window_fail(kWinErrName);
    const uint8_t n = byte();
    if (n < 1 || n > kWindowNameLength) window_fail(kWinErrName);
    std::string s(reinterpret_cast<const char*>(bytes(n)), n);
    s.resize(kWindowNameLength, ' ');
    return s;
  }

 private:
  void need(size_t n) const {
    if (left_ < n) window_fail(kWinErrShort);
  }
  const uint8_t* p_;
  size_t left_;
};

// The maps of a map block: {u16 map count 1-3, u16 map length, per map
// {u16 type 0 text / 1 attribute / 2 colour, bytes}}; 89, 91 and 73 for a
// malformed block; text bytes neither printable nor graphics codes become
// "*" unless PRM DONTCHECKTEXT.
struct WindowMaps {
  uint32_t length = 0;
  std::vector<uint8_t> text, attributes, colours;
  bool has_text = false, has_attributes = false, has_colours = false;
};
WindowMaps read_map_block(CommandReader& r);

// The options of CREATE, SHAPE, PANEL and RESIZE, read into the parameter
// block (from its defaults) and the values it has no field for. A code the
// executor does not know takes only its own byte.
struct WindowOptions {
  WindowCreateParams p;
  std::string name;
  bool border_given = false;
  bool title_given = false;
  bool fill_char_given = false;
  int updown = -1;     // 13 UP, 12 DOWN
  int leftright = -1;  // 5 LEFT, 6 RIGHT
  uint8_t line_char = 0;
  WindowMaps contents;
  bool has_contents = false;
};
// The defaults a new window takes from the current one.
WindowCreateParams create_defaults(const WindowSystem& ws);
void read_window_options(WindowSystem& ws, CommandReader& r, WindowOptions& o);

// The window the command names (active, or saved where `saved`), 88 when none.
WindowRecord& named_window(WindowSystem& ws, const std::string& name, bool saved);
// The first free decimal name counting from the active count.
std::string next_window_name(const WindowSystem& ws);
// Shows the current window's changed planes, the cursor where it was.
void show_and_follow(WindowSystem& ws, WindowRecord* w);

// A box (border, inside and title, from the parameter block) or a line of
// one row or column, drawn into the window's planes at window coordinates.
void draw_window_box(WindowSystem& ws, WindowRecord* w, int32_t row, int32_t column, int32_t rows, int32_t columns,
                     const WindowCreateParams& p, bool line);

// Sub-commands by file.
void window_cmd_create(WindowSystem& ws, CommandReader& r);
void window_cmd_shape(WindowSystem& ws, CommandReader& r);
void window_cmd_put(WindowSystem& ws, CommandReader& r);
void window_cmd_put_form(WindowSystem& ws, uint8_t sub, CommandReader& r);
void window_cmd_query(WindowSystem& ws, uint8_t sub, bool second, CommandReader& r);
void window_cmd_ioregion(WindowSystem& ws, CommandReader& r);
void window_cmd_panel(WindowSystem& ws, CommandReader& r);
void window_cmd_resize(WindowSystem& ws, CommandReader& r);
void window_cmd_fkeys(WindowSystem& ws, CommandReader& r);

// Replaces the command in the I/O buffer by a reply from byte 11.
void window_write_reply(const std::vector<uint8_t>& reply);
