// The frame's menus on the host terminal. No screen row is given up for a
// menu bar: Alt with a pop-up's & letter (the host sends ESC f, e or t)
// opens a one-line menu of that pop-up over the window's bottom row, and
// the row's cells come back exactly as they were when it closes. An item's
// & letter chooses it (a pop-up item opens its pop-up); Left and Right move
// between the pop-ups (Function Keys lies left of File), Up and Down move
// between the items, RETURN chooses, Escape closes; greyed items cannot be
// chosen.
#pragma once
#include <cstdint>

// Menu command numbers.
constexpr uint16_t kCmdExit = 101;
constexpr uint16_t kCmdAbout = 102;
constexpr uint16_t kCmdCopy = 103;
constexpr uint16_t kCmdPaste = 110;
constexpr uint16_t kCmdCarriageReturn = 150;
constexpr uint16_t kCmdF1 = 151;
constexpr uint16_t kCmdLineInsert = 167;
constexpr uint16_t kCmdLineDelete = 168;
constexpr uint16_t kCmdAutosize = 701;
constexpr uint16_t kCmd132Columns = 702;
constexpr uint16_t kCmdShowOdbcErrors = 40001;
constexpr uint16_t kCmdDebugSql = 40002;
constexpr uint16_t kCmdLogOdbcErrors = 40003;

// The pop-up whose & letter is `letter` (either case), or -1.
int find_menu_by_letter(uint8_t letter);
// Runs the one-line menu from pop-up `popup` until an item is chosen or it
// is closed, then runs the chosen command.
void run_frame_menu(int popup);
// Runs one menu command.
void frame_command(uint16_t command);
