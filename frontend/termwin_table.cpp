// The byte-stream machine: entry [s][b] is the state entered when byte b
// arrives in state s; entering a state runs its handler.
#include "frontend/termwin.h"
#include "frontend/termwin_handlers.h"

#include <cstring>

namespace {

// Entries 0-27 as in the ground row; 28-255 to `rest`.
void ground_row(uint8_t* row, uint8_t rest) {
  std::memset(row, 0, 256);
  row[0] = 32;
  row[7] = 33;
  row[8] = 34;
  row[9] = 35;
  row[10] = 36;
  row[13] = 37;
  row[27] = 1;
  for (int b = 28; b < 256; ++b) row[b] = rest;
}

void argument_row(uint8_t* row, int first, int last, uint8_t state) {
  for (int b = first; b <= last; ++b) row[b] = state;
}

}  // namespace

void termwin_build_table() {
  std::memset(g_termwin_table, 0, sizeof g_termwin_table);
  for (int s = 0; s < kTermwinStates; ++s) ground_row(g_termwin_table[s], 0);

  // The argument rows: a byte without an entry goes back to state 0 and is
  // printed there.
  static const int argument_states[] = {1, 2, 3, 4, 7, 8, 9, 10, 11, 30, 41, 42, 45, 46, 49, 53, 55};
  for (int s : argument_states) std::memset(g_termwin_table[s], 0, 256);

  uint8_t* esc = g_termwin_table[1];
  const char* letters = "123456789BCFGOPRSW[\\";
  const uint8_t targets[] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 42, 40, 41, 49, 55, 51, 38, 45, 46, 52, 53};
  for (int i = 0; letters[i] != 0; ++i) esc[static_cast<uint8_t>(letters[i])] = targets[i];

  argument_row(g_termwin_table[2], 0, 24, 11);
  argument_row(g_termwin_table[11], 0, 131, 12);
  for (int n = 0; n <= 5; ++n) g_termwin_table[3][n] = static_cast<uint8_t>(13 + n);
  for (int n = 0; n <= 7; ++n) g_termwin_table[4][n] = static_cast<uint8_t>(19 + n);
  g_termwin_table[4][8] = 39;
  argument_row(g_termwin_table[7], 0, 255, 27);
  argument_row(g_termwin_table[8], 0, 9, 28);
  argument_row(g_termwin_table[9], 0, 10, 29);
  argument_row(g_termwin_table[10], 0, 255, 30);
  std::memset(g_termwin_table[30], 0, 256);
  argument_row(g_termwin_table[30], 0, 255, 31);
  argument_row(g_termwin_table[41], 0, 31, 43);
  argument_row(g_termwin_table[42], 0, 31, 44);
  argument_row(g_termwin_table[45], 0, 1, 47);
  argument_row(g_termwin_table[46], 0, 1, 48);
  argument_row(g_termwin_table[49], 0, 3, 50);
  argument_row(g_termwin_table[53], 0, 1, 54);
  argument_row(g_termwin_table[55], 0, 1, 56);
  ground_row(g_termwin_table[52], 52);
}

const TermWindowHandler g_termwin_handlers[kTermwinStates] = {
    termwin_put_char,            // 0  printable byte
    tw_nothing,                  // 1  ESC
    tw_nothing,                  // 2  ESC 1
    tw_nothing,                  // 3  ESC 2
    tw_nothing,                  // 4  ESC 3
    termwin_insert_line,         // 5  ESC 4
    tw_delete_line,              // 6  ESC 5
    tw_nothing,                  // 7  ESC 6
    tw_nothing,                  // 8  ESC 7
    tw_nothing,                  // 9  ESC 8
    tw_nothing,                  // 10 ESC 9
    tw_cursor_row,               // 11 ESC 1 r
    tw_cursor_address,           // 12 ESC 1 r c
    tw_cursor_down,              // 13 ESC 2 0
    tw_cursor_up,                // 14 ESC 2 1
    tw_cursor_right,             // 15 ESC 2 2
    tw_cursor_left,              // 16 ESC 2 3
    tw_reverse_line_feed,        // 17 ESC 2 4
    tw_home,                     // 18 ESC 2 5
    tw_clear_screen,             // 19 ESC 3 0
    tw_clear_row_end,            // 20 ESC 3 1
    tw_clear_screen_end,         // 21 ESC 3 2
    tw_clear_unprotected,        // 22 ESC 3 3
    tw_insert_cell_row,          // 23 ESC 3 4
    tw_insert_cell_screen,       // 24 ESC 3 5
    tw_delete_cell_row,          // 25 ESC 3 6
    tw_delete_cell_screen,       // 26 ESC 3 7
    tw_set_attribute,            // 27 ESC 6 a
    termwin_display_control,     // 28 ESC 7 n
    tw_national_set,             // 29 ESC 8 n
    tw_attribute_mask,           // 30 ESC 9 m
    tw_masked_attribute,         // 31 ESC 9 m v
    tw_nothing,                  // 32 NUL
    tw_beep,                     // 33 BEL
    tw_backspace,                // 34 BS
    tw_tab,                      // 35 TAB
    tw_line_feed_byte,           // 36 LF
    tw_carriage_return,          // 37 CR
    tw_repaint,                  // 38 ESC R
    tw_empty_input,              // 39 ESC 3 BS
    tw_copy,                     // 40 ESC C
    tw_nothing,                  // 41 ESC F
    tw_nothing,                  // 42 ESC B
    tw_foreground,               // 43 ESC F n
    tw_background,               // 44 ESC B n
    tw_nothing,                  // 45 ESC S
    tw_nothing,                  // 46 ESC W
    tw_scroll_flag,              // 47 ESC S n
    tw_wrap_flag,                // 48 ESC W n
    tw_nothing,                  // 49 ESC G
    tw_graphics_control,         // 50 ESC G n
    tw_system_colours,           // 51 ESC P
    tw_column_mode,              // 52 ESC [ ...
    tw_nothing,                  // 53 ESC backslash
    tw_convert_graphics,         // 54 ESC backslash n
    tw_nothing,                  // 55 ESC O
    tw_capture,                  // 56 ESC O n
};
