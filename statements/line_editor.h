// The full-screen line editor: one program line (or the recalled console
// line) edited in place on the task's terminal, channel 0. The text is
// drawn from the terminal's current row: the first row holds the text's
// first (width - 5) characters, each continuation row 6 blank columns and
// the next (width - 6). Keys are read one at a time (operation 24); the
// driver leaves the key's code in g_ctl (0 for a character), and the
// EditorKey table turns the code into the editing action.
#pragma once
#include <cstdint>
#include <string>

// Edits `text` on channel 0. False when the edit was abandoned: the escape
// key (g_escape_pending stays set for the caller to clear), a terminal that
// gave no more input, or a screen too small to edit on (the escape flag is
// then set). The text is as it was given in that case.
bool edit_line(std::string& text);

// The key help screen (F6), written to the terminal.
void editor_show_keys();
