// The output handlers of the byte-stream states (the table in
// termwin_table.cpp). Each works on g_termwin_current.
#pragma once
#include <cstdint>

#include "frontend/termwin.h"

// These functions share the TermWindowHandler signature, so each can stand in g_termwin_handlers,
// which has one entry per state. A handler gets a single byte per call, so anything that must
// outlast the call, such as the first argument of a longer sequence, has to live in the record or
// in a global. The record is not a parameter: g_termwin_current must be set before a call, which
// TermWindowCurrentScope does and undoes.
void tw_nothing(TermWindowDC& dc, uint8_t byte);
void tw_delete_line(TermWindowDC& dc, uint8_t byte);
void tw_cursor_row(TermWindowDC& dc, uint8_t byte);
void tw_cursor_address(TermWindowDC& dc, uint8_t byte);
void tw_cursor_down(TermWindowDC& dc, uint8_t byte);
void tw_cursor_up(TermWindowDC& dc, uint8_t byte);
void tw_cursor_right(TermWindowDC& dc, uint8_t byte);
void tw_cursor_left(TermWindowDC& dc, uint8_t byte);
void tw_reverse_line_feed(TermWindowDC& dc, uint8_t byte);
void tw_home(TermWindowDC& dc, uint8_t byte);
void tw_clear_screen(TermWindowDC& dc, uint8_t byte);
void tw_clear_row_end(TermWindowDC& dc, uint8_t byte);
void tw_clear_screen_end(TermWindowDC& dc, uint8_t byte);
void tw_clear_unprotected(TermWindowDC& dc, uint8_t byte);
void tw_insert_cell_row(TermWindowDC& dc, uint8_t byte);
void tw_insert_cell_screen(TermWindowDC& dc, uint8_t byte);
void tw_delete_cell_row(TermWindowDC& dc, uint8_t byte);
void tw_delete_cell_screen(TermWindowDC& dc, uint8_t byte);
void tw_set_attribute(TermWindowDC& dc, uint8_t byte);
void tw_national_set(TermWindowDC& dc, uint8_t byte);
void tw_attribute_mask(TermWindowDC& dc, uint8_t byte);
void tw_masked_attribute(TermWindowDC& dc, uint8_t byte);
void tw_beep(TermWindowDC& dc, uint8_t byte);
void tw_backspace(TermWindowDC& dc, uint8_t byte);
void tw_tab(TermWindowDC& dc, uint8_t byte);
// termwin_line_feed takes no byte and so does not fit the handler type; this one has the signature
// the table needs.
void tw_line_feed_byte(TermWindowDC& dc, uint8_t byte);
void tw_carriage_return(TermWindowDC& dc, uint8_t byte);
void tw_repaint(TermWindowDC& dc, uint8_t byte);
void tw_empty_input(TermWindowDC& dc, uint8_t byte);
void tw_copy(TermWindowDC& dc, uint8_t byte);
void tw_foreground(TermWindowDC& dc, uint8_t byte);
void tw_background(TermWindowDC& dc, uint8_t byte);
void tw_scroll_flag(TermWindowDC& dc, uint8_t byte);
void tw_wrap_flag(TermWindowDC& dc, uint8_t byte);
void tw_graphics_control(TermWindowDC& dc, uint8_t byte);
void tw_system_colours(TermWindowDC& dc, uint8_t byte);
// Rows lie tw.columns cells apart, so a cell's place depends on the mode: index 132 is row 1
// column 52 at 80 columns, but row 1 column 0 at 132.
void tw_column_mode(TermWindowDC& dc, uint8_t byte);
void tw_convert_graphics(TermWindowDC& dc, uint8_t byte);
void tw_capture(TermWindowDC& dc, uint8_t byte);

// Opens the captured text as "file parameters" with the shell.
void termwin_open_capture(TermWindow& tw);
