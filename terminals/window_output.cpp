/*
 * Turns window cells into terminal bytes by way of two screen-sized images. compose_screen lays
 * the windows' visible parts into the target image; the painters then send cells of that image and
 * copy each one into the screen image, which stands for what the terminal shows. The bytes gather
 * in the paint buffer until paint_flush passes them to the transport. The remembered cursor,
 * attribute and colour describe the terminal after the buffered bytes, so sequences must be
 * buffered in the order they were built. load_window_capabilities has to run first, because the
 * sequences and terminal flags used here come from it.
 */
#include "terminals/window_output.h"

#include <algorithm>
#include <cstring>

#include "channels/channel_layer.h"
#include "terminals/terminal_model.h"
#include "terminals/terminal_transport.h"

namespace {

// Entry i is the name looked up for seq[i], so the order must match the constants that index seq.
// K0 to KF must stay next to each other, because colour n is reached as kCapK0 + n.
const char* const kCapabilityNames[kCapabilityCount] = {
    "A1", "A2", "A3", "A4", "A5", "AA", "AB", "AC", "AD", "AE", "AF", "CO", "CN", "CS",
    "BR", "ER", "BU", "EU", "EB", "BB", "BD", "BV", "BF", "SF", "SB", "CF", "BG", "EG",
    "KS", "KT", "KU", "KV", "KW", "KX", "KY", "KZ", "K0", "K1", "K2", "K3", "K4", "K5",
    "K6", "K7", "K8", "K9", "KA", "KB", "KC", "KD", "KE", "KF", "VT"};

// The line characters used where the terminal has no graphics set of its
// own: horizontal, vertical, the four corners, then ten more.
constexpr char kPlainBorderSet[] = "-|[]LJ{}T_+#*.H=";

TerminalDefinition& definition(const WindowSystem& ws) { return terminal_state(ws.device).definition; }

// Gives a pointer into the definition's own table, or null when the terminal lacks the mnemonic.
// The name must have two characters. Some callers test only for presence and ignore the sequence.
const MnemonicEntry* terminal_entry(const WindowSystem& ws, const char* name) {
  const TerminalDefinition& def = definition(ws);
  const int i = find_terminal_mnemonic(def, mnemonic_code(name[0], name[1]));
  return i < 0 ? nullptr : &def.entries[i];
}

// A missing entry, a null sequence and a zero length all become an empty string, which the rest of
// the code takes as "not available". The length is used rather than a terminator, so a sequence
// may contain zero bytes.
std::string entry_text(const MnemonicEntry* e) {
  if (e == nullptr || e->sequence == nullptr || e->length == 0) return {};
  return std::string(reinterpret_cast<const char*>(e->sequence), e->length);
}

// Bit 0x10 (background-text colour applied) compares as the foreground bit.
uint8_t compared_attribute(uint8_t a) {
  // Two attributes that differ only in which of these two bits is set come out equal, so no
  // sequence is sent between them.
  if (a & kWinAttrBackgroundText) a |= kWinAttrForeground;
  return static_cast<uint8_t>(a & ~kWinAttrBackgroundText);
}

// Row-major index into a screen image: with 80 columns, row 2 and column 5 give 165. Nothing is
// checked here, so callers must clip to the screen first.
size_t cell_index(const WindowSystem& ws, int32_t row, int32_t column) {
  return static_cast<size_t>(row) * static_cast<size_t>(ws.screen_columns) + static_cast<size_t>(column);
}

bool is_scrolling_corner(const WindowSystem& ws, int32_t row, int32_t column) {
  return ws.corner_scrolls && row == ws.screen_rows - 1 && column == ws.screen_columns - 1;
}

// One cell of the target image to the terminal and into the screen image.
void paint_cell(WindowSystem& ws, int32_t row, int32_t column) {
  const size_t i = cell_index(ws, row, column);
  WindowRecord* t = ws.target_image;
  WindowRecord* s = ws.screen_image;
  // This leaves before anything is sent or recorded, so even a forced paint skips the corner and
  // the screen image keeps its old value there.
  if (is_scrolling_corner(ws, row, column)) return;
  // The address goes into the buffer at once, while colour, attribute and character collect in seq
  // and follow it. The cursor is therefore in place before any of them arrives.
  cursor_address_write(ws, row, column);
  std::string seq;
  if (ws.colour && t->colours[i] != ws.term_colour) emit_colour_change(ws, t->colours[i], seq);
  // Where the attribute sequence takes the cell (A8) the cell's own
  // character, the blank its mnemonic left there, is not sent.
  bool took_cell = false;
  // Passing took_cell marks this as a painter's call, so reverse, underline and blink are sent
  // even on a terminal where they occupy a cell.
  if (compared_attribute(t->attributes[i]) != compared_attribute(ws.term_attribute))
    emit_attribute_change(ws, t->attributes[i], seq, &took_cell);
  if (!took_cell) seq.push_back(static_cast<char>(t->characters[i]));
  paint_put(ws, seq);
  // The image is updated once the bytes are buffered, not once they are sent. Later comparisons
  // rely on the buffer reaching the terminal in full.
  s->characters[i] = t->characters[i];
  s->attributes[i] = t->attributes[i];
  s->colours[i] = t->colours[i];
  // Past the last column the terminal's own wrap decides where it is.
  if (column + 1 < ws.screen_columns) ws.term_column = column + 1;
  else ws.term_row = ws.term_column = -1;
}

// The cell a terminal scrolls at is never written, so it never counts as
// different: a repaint would otherwise always reach the screen's corner.
bool cell_differs(const WindowSystem& ws, size_t i) {
  if (ws.corner_scrolls && i + 1 == static_cast<size_t>(ws.screen_columns) * ws.screen_rows) return false;
  const WindowRecord* t = ws.target_image;
  const WindowRecord* s = ws.screen_image;
  // A difference in colour alone counts only on a colour terminal; elsewhere it would cause cells
  // to be sent again with no visible change.
  return t->characters[i] != s->characters[i] || t->attributes[i] != s->attributes[i] ||
         (ws.colour && t->colours[i] != s->colours[i]);
}

// Copies the visible part of a window into a screen image. With first_visible_column 3 and
// screen_column 0, window column 3 lands in screen column 0. The copy has no bounds check, so the
// visible rectangle must already be clipped to both the window and the screen.
void lay_window(WindowSystem& ws, WindowRecord* image, const WindowRecord* w) {
  if (w->visibility == 0) return;
  for (int32_t r = 0; r < w->visible_rows; ++r) {
    const size_t from = static_cast<size_t>(w->first_visible_row + r) * w->columns + w->first_visible_column;
    const size_t to = cell_index(ws, w->screen_row + r, w->screen_column);
    const size_t n = static_cast<size_t>(w->visible_columns);
    std::memcpy(image->characters.data() + to, w->characters.data() + from, n);
    std::memcpy(image->attributes.data() + to, w->attributes.data() + from, n);
    std::memcpy(image->colours.data() + to, w->colours.data() + from, n);
  }
}

// Row r counts from the window's first visible row, not from its row 0. The cells come from the
// target image, so that must be composed beforehand.
void paint_visible_row(WindowSystem& ws, const WindowRecord* w, int32_t r) {
  paint_rect(ws, w->screen_row + r, w->screen_column, 1, w->visible_columns, false);
}

}  // namespace

// The screen size must be set before this runs, as the far corner's address is measured here. The
// steps build on each other: sequences are read, incomplete groups dropped, and only then are
// colour and borders decided from what is left.
void load_window_capabilities(WindowSystem& ws) {
  WindowCapabilities& c = ws.capabilities;
  for (size_t i = 0; i < kCapabilityCount; ++i) c.seq[i] = entry_text(terminal_entry(ws, kCapabilityNames[i]));
  // Pairs are taken only whole.
  const WindowCapability pairs[][2] = {{kCapCO, kCapCN}, {kCapBR, kCapER}, {kCapBU, kCapEU},
                                       {kCapSF, kCapSB}, {kCapBG, kCapEG}};
  for (const auto& p : pairs) {
    // With half a pair the terminal could be switched into a state and not back. After this,
    // testing one half is enough to know that both exist.
    if (c.seq[p[0]].empty() || c.seq[p[1]].empty()) c.seq[p[0]].clear(), c.seq[p[1]].clear();
  }
  // These four count only as a group: one missing entry clears them all.
  if (c.seq[kCapKS].empty() || c.seq[kCapKT].empty() || c.seq[kCapKU].empty() || c.seq[kCapKV].empty())
    c.seq[kCapKS].clear(), c.seq[kCapKT].clear(), c.seq[kCapKU].clear(), c.seq[kCapKV].clear();
  if (c.seq[kCapKW].empty() || c.seq[kCapKX].empty()) c.seq[kCapKW].clear(), c.seq[kCapKX].clear();
  if (c.seq[kCapKY].empty() || c.seq[kCapKZ].empty()) c.seq[kCapKY].clear(), c.seq[kCapKZ].clear();
  ws.colour = c.has(kCapKW) || c.has(kCapKY);
  // colour_sequence falls back to the last K entry when a colour has none of its own, so colour is
  // usable only if that entry exists along with K0.
  if (!c.has(kCapK0) || !c.has(static_cast<WindowCapability>(kCapK0 + 15))) ws.colour = false;
  // Presence alone counts for this mnemonic and the next; their sequences are not read.
  ws.corner_scrolls = terminal_entry(ws, "A6") != nullptr;
  ws.monochrome = terminal_entry(ws, "A8") != nullptr;
  const std::string a9 = entry_text(terminal_entry(ws, "A9"));
  ws.terminal_flags = a9.empty() ? 0 : static_cast<uint8_t>(a9[0]);

  // The plain characters go in first, so a position that gets no graphics character below still
  // holds something printable.
  for (size_t i = 0; i < 16; ++i) ws.border_set[i] = static_cast<uint8_t>(kPlainBorderSet[i]);
  ws.graphics_border = ws.whole_graphics_set = false;
  if (c.has(kCapBG) && c.has(kCapEG)) {
    std::string g[16];
    for (int i = 0; i < 16; ++i) {
      const char name[3] = {'G', "0123456789ABCDEF"[i], 0};
      g[i] = entry_text(terminal_entry(ws, name));
    }
    bool first_six = true;
    for (int i = 0; i < 6; ++i) first_six &= !g[i].empty();
    // The first six are the lines and corners that a border is drawn with. If one is missing the
    // plain set is kept entirely, so a frame does not mix the two sets.
    if (first_six) {
      ws.graphics_border = ws.whole_graphics_set = true;
      for (int i = 0; i < 16; ++i) {
        // A gap among the last ten only clears whole_graphics_set and leaves the plain character
        // in that place. Of each sequence just the first byte is kept, since a window cell holds
        // one byte.
        if (g[i].empty()) ws.whole_graphics_set = false;
        else ws.border_set[i] = static_cast<uint8_t>(g[i][0]);
      }
    }
  }
  TerminalState& ts = terminal_state(ws.device);
  const uint16_t first_fkey = model_word(device_model(ts), kModelFirstFkeyIndex);
  // Compared before subtracting so the count cannot go negative: 20 keys with first index 12 give
  // 8, while 10 keys give 0.
  ws.function_key_count = ts.key_count > first_fkey ? static_cast<int32_t>(ts.key_count - first_fkey) : 0;
  std::string longest;
  // The far corner has the largest row and column numbers, so its address serves as the measure of
  // what skipping a cell costs. bridge_cell uses the size as its look-ahead.
  cursor_address(ws, ws.screen_rows - 1, ws.screen_columns - 1, longest);
  ws.longest_cursor_address = longest.size();
  // Must follow the dropping of incomplete groups, because it matches against the prefixes,
  // suffixes and colours that remain.
  if (ws.colour) mark_mnemonic_colours(ws);
  if (c.has(kCapCO)) {
    paint_put(ws, c.seq[kCapCO]);
    ws.cursor_on = false;
  }
  // Starts the terminal with its attributes off. No flush is done here, so these bytes wait in the
  // paint buffer for a later one.
  if (c.has(kCapEB)) paint_put(ws, c.seq[kCapEB]);
}

void mark_mnemonic_colours(WindowSystem& ws) {
  TerminalDefinition& def = definition(ws);
  const WindowCapabilities& c = ws.capabilities;
  // A colour is embedded as its prefix (KW foreground, KY background), the
  // colour's own text and the prefix's suffix.
  const struct {
    WindowCapability prefix, suffix;
    uint8_t kind;
  } embeddings[] = {{kCapKW, kCapKX, 1}, {kCapKY, kCapKZ, 2}};
  for (uint32_t i = 0; i < def.mnemonic_count; ++i) {
    MnemonicEntry& m = def.entries[i];
    // Reset for each entry, so that loading again leaves no old mark. While the kind is 0,
    // colour_value has no meaning.
    m.colour_kind = 0;
    // Codes whose first letter is K are the building blocks themselves and would otherwise be
    // searched for their own parts.
    if ((m.code >> 8) == 'K' || m.sequence == nullptr || m.length == 0) continue;
    const std::string text(reinterpret_cast<const char*>(m.sequence), m.length);
    for (const auto& e : embeddings) {
      // The foreground form is tried first and the first hit stands, so a sequence that embeds
      // both colours is marked as kind 1.
      if (m.colour_kind != 0 || !c.has(e.prefix)) continue;
      const std::string& prefix = c.seq[e.prefix];
      // The prefix bytes may also occur where no colour follows, so a failed match resumes the
      // search one byte further on instead of giving up.
      for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        const size_t after = at + prefix.size();
        const int32_t n = find_colour_by_sequence(ws, m.sequence + after, m.length - after);
        if (n < 0) continue;
        const size_t end = after + c.seq[kCapK0 + n].size();
        // end cannot pass the end of the text, because the colour matched within the bytes that
        // were left. A text that stops before the whole suffix compares as different and is not
        // marked.
        if (text.compare(end, c.seq[e.suffix].size(), c.seq[e.suffix]) != 0) continue;
        m.colour_kind = e.kind;
        m.colour_value = static_cast<uint8_t>(n);
        break;
      }
    }
  }
}

int32_t paint_put(WindowSystem& ws, const uint8_t* bytes, size_t length) {
  // The buffer is allocated on first use; its size then stays the limit for a single piece.
  if (ws.paint_buffer.empty()) ws.paint_buffer.assign(4096, 0);
  const size_t size = ws.paint_buffer.size();
  // Earlier bytes are still sent, so only the oversized piece is lost, and the caller learns of it
  // from the return value.
  if (length > size) {
    paint_flush(ws);
    window_error(kWinErrMemory);
    return kWinErrMemory;
  }
  // With 4096 bytes the mark is 3072: if 3000 are used, a piece of 100 flushes first. A piece
  // between 3072 and 4096 bytes still fits, because the flush leaves the buffer empty.
  if (ws.paint_used + length > size * 3 / 4) paint_flush(ws);
  std::memcpy(ws.paint_buffer.data() + ws.paint_used, bytes, length);
  ws.paint_used += length;
  return 0;
}

int32_t paint_put(WindowSystem& ws, const std::string& bytes) {
  return paint_put(ws, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void paint_flush(WindowSystem& ws) {
  if (ws.paint_used == 0) return;
  const size_t n = ws.paint_used;
  // Cleared before the write, so the buffer counts as empty whatever the outcome and the same
  // bytes are not sent twice.
  ws.paint_used = 0;
  // A failure already in the status word would make the transport drop
  // these bytes, and the screen image would no longer match the screen.
  const uint32_t saved = g_io_status;
  g_io_status = 0;
  terminal_write(ws.device, ws.paint_buffer.data(), n);
  // Failures from before and from this write are both left in the status word for the caller to
  // see.
  g_io_status |= saved;
}

int32_t screen_coordinate(const WindowSystem& ws, int axis, int32_t world) {
  const int32_t origin = axis == 0 ? ws.view_column : ws.view_row;
  const int32_t size = axis == 0 ? ws.screen_columns : ws.screen_rows;
  // A position outside the view goes to the nearest edge. With view_column 10 and 80 columns,
  // world column 5 gives 0 and world column 95 gives 79.
  return std::clamp(world - origin, 0, size - 1);
}

void cursor_address(const WindowSystem& ws, int32_t row, int32_t column, std::string& out) {
  const TerminalDefinition& def = definition(ws);
  // Without an address routine or template nothing is appended, so out keeps what it had.
  if (def.cursor_to_terminal == nullptr || def.cursor_template == nullptr) return;
  def.cursor_to_terminal(def, row, column, out);
}

void cursor_address_write(WindowSystem& ws, int32_t row, int32_t column) {
  // A remembered position of -1 means unknown. It equals no real cell, so the address is then
  // sent.
  if (ws.term_row == row && ws.term_column == column) return;
  std::string seq;
  cursor_address(ws, row, column, seq);
  paint_put(ws, seq);
  ws.term_row = row;
  ws.term_column = column;
}

size_t emit_attribute_change(WindowSystem& ws, uint8_t attr, std::string& out, bool* took_cell) {
  // On such a terminal a writer at the cursor must not send these attributes, since the sequence
  // itself would use up a screen cell.
  const bool positional = ws.monochrome && took_cell == nullptr;
  const auto seen = [positional](uint8_t a) {
    // The mask 0x21 drops the 0x0E bits (reverse, underline, blink) from both the old and the new
    // value, so no change in them is found and none is sent.
    return compared_attribute(positional ? static_cast<uint8_t>(a & 0x21) : a);
  };
  const uint8_t old = seen(ws.term_attribute);
  const uint8_t now = seen(attr);
  // Remembered in full before the early return, so even a change that sends nothing becomes the
  // base for the next comparison.
  ws.term_attribute = attr;
  if (old == now) return 0;
  // The flag is only ever raised here, so the caller must start it as false.
  if (ws.monochrome && took_cell != nullptr && ((old ^ now) & 0x0E)) *took_cell = true;
  const auto& c = ws.capabilities.seq;
  const size_t start = out.size();
  uint8_t cur = old;
  if ((old ^ now) & kWinAttrGraphics) out += (now & kWinAttrGraphics) ? c[kCapBG] : c[kCapEG];
  const uint8_t off = static_cast<uint8_t>(cur & ~now & 0x0E);
  // Blink has no off sequence of its own here, and reverse or underline may lack one. A single bit
  // that cannot be dropped alone forces the all-off sequence, if there is one.
  const bool single_off = !(off & kWinAttrBlink) && (!(off & kWinAttrReverse) || !c[kCapER].empty()) &&
                          (!(off & kWinAttrUnderline) || !c[kCapEU].empty());
  if (off != 0 && !single_off && !c[kCapEB].empty()) {
    // All attributes off at once; the ones that stay are set again below.
    out += c[kCapEB];
    // This is the state assumed after all-off: foreground set, graphics untouched. Going from
    // reverse with blink to reverse alone sends EB, and the next step finds reverse missing and
    // sends BR again.
    cur = static_cast<uint8_t>((cur & kWinAttrGraphics) | kWinAttrForeground);
  } else {
    if (off & kWinAttrReverse) out += c[kCapER];
    if (off & kWinAttrUnderline) out += c[kCapEU];
    cur = static_cast<uint8_t>(cur & ~off);
  }
  // Worked out from cur rather than old, so attributes that the all-off sequence removed along
  // with the unwanted one are switched on again.
  const uint8_t on = static_cast<uint8_t>(now & ~cur & 0x0E);
  if (on & kWinAttrReverse) out += c[kCapBR];
  if (on & kWinAttrUnderline) out += c[kCapBU];
  if (on & kWinAttrBlink) out += c[kCapBB];
  // Comes after the all-off step because that step sets the foreground bit in cur; a target
  // without foreground then needs SB.
  if ((now ^ cur) & kWinAttrForeground) out += (now & kWinAttrForeground) ? c[kCapSF] : c[kCapSB];
  return out.size() - start;
}

void record_cell_shown(WindowSystem& ws, int32_t row, int32_t column, uint8_t character, uint8_t attr,
                       uint8_t colour) {
  // Positions off the screen are ignored. The remembered cursor, attribute and colour are not
  // touched here, so a caller that moved the terminal cursor must record that itself.
  if (row < 0 || column < 0 || row >= ws.screen_rows || column >= ws.screen_columns) return;
  const size_t i = cell_index(ws, row, column);
  for (WindowRecord* image : {ws.screen_image, ws.target_image}) {
    image->characters[i] = character;
    image->attributes[i] = attr;
    image->colours[i] = colour;
  }
}

const std::string& colour_sequence(const WindowSystem& ws, uint8_t n) {
  // A background comes in the high half: 0x30 gives 3, as does the foreground 0x03. Background 0
  // arrives as plain 0 and takes the low-half path, which gives K0 as well.
  const uint8_t k = n >= 0x10 ? static_cast<uint8_t>(n >> 4) : static_cast<uint8_t>(n & 0x0F);
  const std::string& s = ws.capabilities.seq[kCapK0 + k];
  // The reference points into the capability record, so it must not be kept across a reload.
  return s.empty() ? ws.capabilities.seq[kCapK0 + 15] : s;
}

int32_t find_colour_by_sequence(const WindowSystem& ws, const uint8_t* text, size_t length) {
  // The lowest matching number wins, also when several colours share a sequence or one begins with
  // another. Empty sequences are skipped because they would match any text.
  for (int32_t n = 0; n < 16; ++n) {
    const std::string& k = ws.capabilities.seq[kCapK0 + n];
    if (!k.empty() && k.size() <= length && std::memcmp(text, k.data(), k.size()) == 0) return n;
  }
  return -1;
}

size_t emit_colour_change(WindowSystem& ws, uint8_t colour, std::string& out) {
  if (!ws.colour) return 0;
  // Each half of the byte is a colour of its own, and only the half that changed is sent. From
  // 0x07 to 0x17 the difference is 0x10, so just the background goes out, with K1.
  uint8_t changed = static_cast<uint8_t>(colour ^ ws.term_colour);
  uint8_t send = colour;
  // On terminals with this flag the halves trade places while reverse is on: 0x17 is sent as 0x71.
  // Both halves are sent, because swapped values cannot be compared with the remembered one.
  if ((ws.terminal_flags & 0x01) && (ws.term_attribute & kWinAttrReverse)) {
    changed = 0xFF;
    send = static_cast<uint8_t>((colour << 4) | (colour >> 4));
  }
  // The colour is remembered unswapped, as the cells hold it, so comparisons with cell colours
  // stay valid.
  ws.term_colour = colour;
  const auto& c = ws.capabilities.seq;
  const size_t start = out.size();
  if ((changed & 0xF0) && !c[kCapKY].empty())
    out += c[kCapKY] + colour_sequence(ws, static_cast<uint8_t>(send & 0xF0)) + c[kCapKZ];
  if ((changed & 0x0F) && !c[kCapKW].empty())
    out += c[kCapKW] + colour_sequence(ws, static_cast<uint8_t>(send & 0x0F)) + c[kCapKX];
  return out.size() - start;
}

void compose_screen(WindowSystem& ws, WindowRecord* image, int mode, WindowRecord* w) {
  if (image == nullptr) return;
  if (mode == 2) {
    // Whichever image is being built, the other one is the source, so the windows below need not
    // be laid again.
    const WindowRecord* other = image == ws.screen_image ? ws.target_image : ws.screen_image;
    image->characters = other->characters;
    image->attributes = other->attributes;
    image->colours = other->colours;
    if (ws.cur_window != nullptr) lay_window(ws, image, ws.cur_window);
    return;
  }
  // The bottom-most window that covers the whole screen hides all below it.
  WindowRecord* start = ws.bottom_window;
  // Each match replaces start, so the highest covering window in the range is where laying begins.
  // The images are not cleared first: cells that no window covers keep what they held.
  for (WindowRecord* x = ws.bottom_window; x != nullptr; x = x->above) {
    // The left-out window must not become the start, or the windows it hides would be missing from
    // the image.
    if (mode == 1 && x == w) continue;
    if (x->visibility == 2 && x->columns >= ws.screen_columns && x->rows >= ws.screen_rows &&
        x->screen_column == 0 && x->screen_row == 0)
      start = x;
    // Mode 0 stops after w, so windows above it are not considered. With w null the walk runs up
    // to the top window.
    if (mode == 0 && x == w) break;
  }
  for (WindowRecord* x = start; x != nullptr; x = x->above) {
    if (!(mode == 1 && x == w)) lay_window(ws, image, x);
    if (mode == 0 && x == w) break;
  }
}

void repaint_difference(WindowSystem& ws) {
  const size_t cells = static_cast<size_t>(ws.screen_columns) * ws.screen_rows;
  size_t first = cells, last = 0;
  for (size_t i = 0; i < cells; ++i)
    if (cell_differs(ws, i)) {
      first = i;
      break;
    }
  // Nothing differs, so no byte is sent and the cursor stays where it is.
  if (first == cells) return;
  // Runs down to and including first, which is known to differ, so last is always set.
  for (size_t i = cells; i-- > first;)
    if (cell_differs(ws, i)) {
      last = i;
      break;
    }
  const int32_t r0 = static_cast<int32_t>(first / ws.screen_columns);
  const int32_t r1 = static_cast<int32_t>(last / ws.screen_columns);
  // The first and last cells give the rows but not the columns. With differences at row 2, column
  // 70 and row 4, column 5, the rectangle is rows 2 to 4 and columns 5 to 70, so every row between
  // is scanned.
  int32_t c0 = ws.screen_columns, c1 = -1;
  for (int32_t r = r0; r <= r1; ++r)
    for (int32_t c = 0; c < ws.screen_columns; ++c)
      if (cell_differs(ws, cell_index(ws, r, c))) {
        c0 = std::min(c0, c);
        c1 = std::max(c1, c);
      }
  paint_rect(ws, r0, c0, r1 - r0 + 1, c1 - c0 + 1, false);
}

namespace {

// An unchanged cell under the terminal cursor costs one byte to send again,
// a cursor address to skip: worth sending when a changed cell follows
// closely and no attribute or colour change comes with it.
bool bridge_cell(const WindowSystem& ws, int32_t r, int32_t c, int32_t c_end) {
  // Sending the cell helps only if the cursor stands exactly on it; otherwise an address would be
  // needed anyway.
  if (ws.term_row != r || ws.term_column != c) return false;
  const size_t i = cell_index(ws, r, c);
  const WindowRecord* t = ws.target_image;
  if (t->attributes[i] != ws.term_attribute || (ws.colour && t->colours[i] != ws.term_colour)) return false;
  // Looks ahead by the length of the longest address: with length 4 at column 10, columns 11 to 14
  // are tried. Beyond that, addressing costs no more than sending the cells between.
  const int32_t reach = std::min<int32_t>(c_end, c + 1 + static_cast<int32_t>(ws.longest_cursor_address));
  for (int32_t k = c + 1; k < reach; ++k)
    if (cell_differs(ws, cell_index(ws, r, k))) return true;
  return false;
}

}  // namespace

void paint_rect(WindowSystem& ws, int32_t row, int32_t column, int32_t rows, int32_t columns, bool force) {
  // The end is taken from the unclipped start, so a rectangle of 3 rows from row -1 covers rows 0
  // and 1.
  const int32_t r_end = std::min(row + rows, ws.screen_rows);
  const int32_t c_end = std::min(column + columns, ws.screen_columns);
  for (int32_t r = std::max(row, 0); r < r_end; ++r)
    for (int32_t c = std::max(column, 0); c < c_end; ++c)
      if (force || cell_differs(ws, cell_index(ws, r, c)) || bridge_cell(ws, r, c, c_end)) paint_cell(ws, r, c);
}

void paint_window(WindowSystem& ws, WindowRecord* w) {
  // Composes everything up to the current window, not just w, so where a higher window covers w
  // its cells are painted instead.
  compose_screen(ws, ws.target_image, 0, ws.cur_window);
  for (int32_t r = 0; r < w->visible_rows; ++r) paint_visible_row(ws, w, r);
}

void paint_middle_out(WindowSystem& ws, WindowRecord* w) {
  compose_screen(ws, ws.target_image, 0, ws.cur_window);
  const int32_t mid = w->visible_rows / 2;
  // Five rows are painted in the order 2, 1, 3, 0, 4. The test k > 0 keeps the middle row from
  // being handled twice, and the limits drop the side that runs out first.
  for (int32_t k = 0; k <= w->visible_rows; ++k) {
    if (mid - k >= 0) paint_visible_row(ws, w, mid - k);
    if (k > 0 && mid + k < w->visible_rows) paint_visible_row(ws, w, mid + k);
  }
}

void paint_outside_in(WindowSystem& ws, WindowRecord* w) {
  compose_screen(ws, ws.target_image, 0, ws.cur_window);
  // Five rows go 0, 4, 1, 3, 2. With an odd count the two ends meet, and the middle row is painted
  // once.
  for (int32_t top = 0, bottom = w->visible_rows - 1; top <= bottom; ++top, --bottom) {
    paint_visible_row(ws, w, top);
    if (bottom != top) paint_visible_row(ws, w, bottom);
  }
}

namespace {

// One step of the circle painter's cursor, with the bytes a terminal moves
// by: BS left, LF down, VT up. Where the terminal's position is not known
// (past the last column) or a step would go right, it is addressed.
void step_cursor(WindowSystem& ws, int32_t row, int32_t column) {
  if (ws.term_row < 0 || ws.term_column < column) {
    cursor_address_write(ws, row, column);
    return;
  }
  // After cell (3, 40) the cursor is at column 41, so reaching (4, 40) takes one BS and one LF. At
  // most one of the two loops below adds anything.
  std::string seq(static_cast<size_t>(ws.term_column - column), '\x08');
  for (int32_t r = ws.term_row; r < row; ++r) seq += '\x0A';
  for (int32_t r = ws.term_row; r > row; --r) seq += ws.capabilities.seq[kCapVT];
  paint_put(ws, seq);
  ws.term_row = row;
  ws.term_column = column;
}

// Once the cursor has been stepped, paint_cell finds it in place and sends no address. Cells are
// sent here whether or not they differ.
void paint_stepped(WindowSystem& ws, int32_t row, int32_t column) {
  step_cursor(ws, row, column);
  paint_cell(ws, row, column);
}

}  // namespace

// Rings from the outside in, walked clockwise from their top-left corners;
// a ring ends beside the next one's corner.
void paint_circle_in(WindowSystem& ws, WindowRecord* w) {
  compose_screen(ws, ws.target_image, 0, ws.cur_window);
  int32_t r0 = w->screen_row, c0 = w->screen_column;
  int32_t r1 = r0 + w->visible_rows - 1, c1 = c0 + w->visible_columns - 1;
  // Each pass paints one ring and shrinks the rectangle by a cell on every side. A 3 by 3 area
  // takes a ring of eight cells and then its centre.
  while (r0 <= r1 && c0 <= c1) {
    cursor_address_write(ws, r0, c0);
    for (int32_t c = c0; c <= c1; ++c) paint_stepped(ws, r0, c);
    for (int32_t r = r0 + 1; r <= r1; ++r) paint_stepped(ws, r, c1);
    // A ring one row high has no separate bottom side; without this test its cells would be
    // painted again. The next test does the same for a ring one column wide.
    if (r1 > r0)
      for (int32_t c = c1 - 1; c >= c0; --c) paint_stepped(ws, r1, c);
    if (c1 > c0)
      for (int32_t r = r1 - 1; r > r0; --r) paint_stepped(ws, r, c0);
    ++r0, ++c0, --r1, --c1;
  }
}

void show_window_cells(WindowSystem& ws, WindowRecord* w, int32_t row, int32_t column, int32_t count) {
  if (w == nullptr || w->visibility == 0 || count <= 0) return;
  // Another window may lie partly under others, so its cells cannot be copied straight to the
  // screen. The whole stack is composed and the differences painted.
  if (w != ws.cur_window) {
    compose_screen(ws, ws.target_image, 0, ws.cur_window);
    repaint_difference(ws);
    return;
  }
  if (row < w->first_visible_row || row >= w->first_visible_row + w->visible_rows) return;
  // Clipped in window columns: a request for columns 0 to 9 with first visible column 3 keeps 3 to
  // 9.
  const int32_t c0 = std::max(column, w->first_visible_column);
  const int32_t c1 = std::min(column + count, w->first_visible_column + w->visible_columns);
  if (c0 >= c1) return;
  const size_t from = static_cast<size_t>(row) * w->columns + c0;
  const int32_t sr = w->screen_row + row - w->first_visible_row;
  const int32_t sc = w->screen_column + c0 - w->first_visible_column;
  const size_t to = cell_index(ws, sr, sc);
  const size_t n = static_cast<size_t>(c1 - c0);
  // Patching the target image directly is right only for the current window, since no other window
  // lies over it.
  WindowRecord* t = ws.target_image;
  std::memcpy(t->characters.data() + to, w->characters.data() + from, n);
  std::memcpy(t->attributes.data() + to, w->attributes.data() + from, n);
  std::memcpy(t->colours.data() + to, w->colours.data() + from, n);
  paint_rect(ws, sr, sc, 1, static_cast<int32_t>(n), false);
}

void show_window(WindowSystem& ws, WindowRecord* w) {
  if (w == nullptr) return;
  if (w != ws.cur_window) {
    compose_screen(ws, ws.target_image, 0, ws.cur_window);
    repaint_difference(ws);
    return;
  }
  // Rows outside the visible part are dropped by show_window_cells, so the loop may cover the
  // whole window.
  for (int32_t r = 0; r < w->rows; ++r) show_window_cells(ws, w, r, 0, w->columns);
}

void window_refresh(WindowSystem& ws) {
  compose_screen(ws, ws.target_image, 0, ws.cur_window);
  // The forced paint sends cells even where the images agree, and copies them into the screen
  // image, which is not composed itself.
  paint_rect(ws, 0, 0, ws.screen_rows, ws.screen_columns, true);
  if (ws.cur_window != nullptr) window_set_position_and_write(ws, ws.cur_window, true);
}

bool region_cell_on_screen(const WindowSystem& ws, const WindowRecord* w, int32_t row, int32_t column,
                           int32_t* screen_row, int32_t* screen_column) {
  (void)ws;
  const int32_t wr = w->region_row_offset + row, wc = w->region_column_offset + column;
  const bool on = w->visibility != 0 && wr >= w->first_visible_row && wr < w->first_visible_row + w->visible_rows &&
                  wc >= w->first_visible_column && wc < w->first_visible_column + w->visible_columns;
  *screen_row = w->screen_row + wr - w->first_visible_row;
  *screen_column = w->screen_column + wc - w->first_visible_column;
  // Both outputs are filled in even when the answer is false; they may then lie outside the screen
  // and must not be used as an address.
  return on;
}

int32_t window_set_position_and_write(WindowSystem& ws, WindowRecord* w, bool move) {
  std::string seq;
  // Colour goes first because emit_colour_change looks at the attribute still in force on the
  // terminal.
  emit_colour_change(ws, w->colour, seq);
  emit_attribute_change(ws, w->attribute, seq);
  int32_t status = paint_put(ws, seq);
  if (move) {
    int32_t sr = 0, sc = 0;
    if (!region_cell_on_screen(ws, w, w->cursor_row, w->cursor_column, &sr, &sc)) {
      // A cursor outside the visible part goes to the nearest screen edge, by way of its world
      // position.
      sr = screen_coordinate(ws, 1, w->region_world_row + w->cursor_row);
      sc = screen_coordinate(ws, 0, w->region_world_column + w->cursor_column);
    }
    cursor_address_write(ws, sr, sc);
  }
  // Flushes everything buffered so far, so a painter followed by this call reaches the terminal in
  // one go. The status covers only the colour and attribute put above.
  paint_flush(ws);
  return status;
}

void draw_insert_marker(WindowSystem& ws, bool on) {
  const int32_t c = ws.screen_columns - 2;
  if (c < 0) return;
  if (on) {
    cursor_address_write(ws, 0, c);
    std::string seq;
    // Where attributes take a cell, the current one is passed back, so nothing is sent and the two
    // marker cells keep their places.
    emit_attribute_change(ws, ws.monochrome ? ws.term_attribute : 3, seq);
    seq += "<>";
    paint_put(ws, seq);
    // The marker ends in the last column, where the terminal's own wrap decides the position, so
    // the next write must address again.
    ws.term_row = ws.term_column = -1;
    // The screen image keeps what the cells hold, so that "off" and any
    // repaint over them show the window cells again.
    for (int32_t k = 0; k < 2; ++k) ws.screen_image->characters[cell_index(ws, 0, c + k)] = 0;
    ws.insert_marker_shown = true;
  } else {
    compose_screen(ws, ws.target_image, 0, ws.cur_window);
    // Forced, because the window cells have to replace the marker whatever the screen image holds.
    paint_rect(ws, 0, c, 1, 2, true);
    ws.insert_marker_shown = false;
  }
  // Brings back the window's attribute, colour and cursor, which drawing the marker changed, and
  // flushes the buffer.
  if (ws.cur_window != nullptr) window_set_position_and_write(ws, ws.cur_window, true);
}
