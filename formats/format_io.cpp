// Format-driven I/O: the request entry of the I/O statements, format
// items of I/O lists and the data names of a channel's link format.
#include "formats/format_io.h"

#include <cstring>
#include <vector>

#include "channels/channel_layer.h"
#include "channels/file_descriptor.h"
#include "engine/big_endian.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "formats/data_names.h"
#include "formats/dlink_io.h"
#include "formats/file_links.h"
#include "formats/format_services.h"
#include "formats/format_table.h"
#include "functions/format_functions.h"
#include "functions/string_functions.h"
#include "startup/device_table.h"

namespace {

// The view flags of a format reference, in effect while it is looked at.
struct ViewFlags {
  explicit ViewFlags(int view) {
    g_view_percent = view == kViewGlobal ? 1 : 0;
    g_view_ampersand = view == kViewLink ? 1 : 0;
  }
  ~ViewFlags() { g_view_percent = g_view_ampersand = 0; }
  ViewFlags(const ViewFlags&) = delete;
  ViewFlags& operator=(const ViewFlags&) = delete;
};

int view_of_flags(uint16_t flags) {
  return (flags & kFmtRefLink) ? kViewLink : (flags & kFmtRefGlobal) ? kViewGlobal : kViewLocal;
}

// The position table of a format as a DTR(/RTD( layout over the record the
// format's image gives (ATR('s layout); empty when the format has none.
std::vector<uint8_t> record_layout(FormatRecord* f) {
  if (f == nullptr || f->position_count == 0) return {};
  const std::string layout = format_attribute(f, 0, 4, false);
  return std::vector<uint8_t>(layout.begin(), layout.end());
}

// The layout conversion of the string at top: DTR( (to separated text) or
// RTD( (back to fixed fields), with `separator` (0: the statement's own).
// A record of fixed length comes back padded with NUL bytes behind its
// last separator: the padding is no text of a field.
ValueCell* convert_by_layout(ValueCell* top, const std::vector<uint8_t>& layout, bool to_text, uint8_t separator) {
  if (layout.empty()) return top;
  if (!to_text && top->is_string()) {
    const uint8_t* text = cell_string(*top);
    uint16_t n = top->str_length();
    while (n > 0 && text[n - 1] == 0) --n;
    top->set_str_length(n);
  }
  ValueCell* l = push_string(layout.data(), static_cast<uint32_t>(layout.size()));
  if (separator != 0) g_sep_char = separator;
  return to_text ? fn_dtr(l) : fn_rtd(l);
}

FormatRecord* format_of_reference(const ValueCell& ref) {
  ViewFlags scope(view_of_flags(load_le16(ref.b + 4)));
  return find_format(&ref);
}

// The link format: its record and view; raises 171 or 161.
FormatRecord* link_format(int* view) {
  const uint16_t number = g_cur_channel.link_number;
  if (number == 0 || number > g_link_table.size()) throw_error(kErrUndefinedLink);
  FileLink& link = g_link_table[number - 1u];
  LinkChannelNode* node = nullptr;
  if (link.state != 2) throw_error(kErrUndefinedLink);
  for (LinkChannelNode& n : link.nodes)
    if (n.channel == g_channel_number) node = &n;
  if (node == nullptr) throw_error(kErrUndefinedLink);
  FormatRecord* f = format_by_number(node->format_number);
  if (f == nullptr || !view_present(f, node->view)) throw_error(kErrUndefinedFormat);
  *view = node->view;
  return f;
}

}  // namespace

IoListFormatState::IoListFormatState() : saved(g_format_state) { g_format_state = kFormatStateIoList; }
IoListFormatState::~IoListFormatState() { g_format_state = saved; }

void fmt_io_dispatch() {
  if (g_cur_channel.open_dlink)
    dlink_request();
  else
    issue_channel_request();
}

FormatRecord* format_item_at(const uint8_t* code) {
  if ((code[0] & 0xFE) == kCodeFormatVarRef) {
    const uint8_t* after = code + kFormatVarOperandBytes;
    if (*after == kCodeExtendedStmt) ++after;
    if (!ends_io_item(*after)) return nullptr;
    // A name that finds no format: the item's own evaluation holds the error.
    const std::string name = format_variable_name(code);
    return name.empty() ? nullptr : format_of_variable(name);
  }
  if (code[0] != kCodeFormatRef && code[0] != (kCodeFormatRef | 1)) return nullptr;
  const uint8_t* after = code + 4;
  if (*after == kCodeExtendedStmt) ++after;
  if (!ends_io_item(*after)) return nullptr;
  std::string name;
  if (!program_format_name(load_be16(code + 2), &name) || name.empty()) return nullptr;
  const int view = name[0] == '%' ? kViewGlobal : name[0] == '&' ? kViewLink : kViewLocal;
  ViewFlags scope(view);
  FormatRecord* f = find_format_named(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()));
  if (f == nullptr) raise_format_error(kErrUndefinedFormat);
  return f;
}

ValueCell* format_item_record(ValueCell* top, FormatRecord* f) {
  if (top->kind() == kCellFormatRef) {
    IoListFormatState state;
    top = push_data_name_value(top);
  }
  if (!top->is_string()) return top;
  return convert_by_layout(top, record_layout(f), true, g_cur_channel.separator);
}

void store_format_item(ValueCell* top, const uint8_t* bytes, uint32_t length) {
  IoListFormatState state;
  ValueCell* value = push_string(bytes, length);
  if (top->kind() == kCellFormatRef) {
    FormatRecord* f = format_of_reference(*top);
    if (f == nullptr) raise_format_error(kErrUndefinedFormat);
    value = convert_by_layout(value, record_layout(f), false, g_cur_channel.separator);
  }
  store_data_name_value(value);
}

// A link's text file holds lines, not records of the link's format.
bool io_channel_uses_link() {
  return g_cur_channel.linked != 0 && g_cur_channel.link_number != 0 && !g_cur_channel.open_text;
}

FormatRecord* io_link_format(int* view) { return link_format(view); }

namespace {

// Pushes the reference cells of field n (0: the whole record) of the link
// format in the link's view.
ValueCell* push_link_reference(FormatRecord* f, int view, uint32_t field) {
  ViewFlags scope(view);
  return push_format_reference(g_eval_top, f, field, 0);
}

// Pushes the link format's record image as it stands.
ValueCell* push_link_image(FormatRecord** f) {
  int view = 0;
  *f = link_format(&view);
  return push_data_name_value(push_link_reference(*f, view, 0));
}

}  // namespace

void io_link_store_field(ValueCell* top, uint32_t field) {
  int view = 0;
  FormatRecord* f = link_format(&view);
  const ValueCell value = *top;
  g_eval_top = top + 1;
  if (field == 0 || field > f->field_count) return;  // more items than data names: nothing to fill
  IoListFormatState state;
  push_link_reference(f, view, field);
  store_data_name_value(push_cell(value));
}

ValueCell* io_link_record() {
  FormatRecord* f = nullptr;
  ValueCell* top = push_link_image(&f);
  return convert_by_layout(top, record_layout(f), true, 0);
}

void io_link_take_record(const uint8_t* bytes, uint32_t length) {
  int view = 0;
  FormatRecord* f = link_format(&view);
  push_link_reference(f, view, 0);
  ValueCell* value = push_string(bytes, length);
  store_data_name_value(convert_by_layout(value, record_layout(f), false, 0));
}

ValueCell* io_link_push_field(uint32_t field) {
  int view = 0;
  FormatRecord* f = link_format(&view);
  if (field == 0 || field > f->field_count) return nullptr;
  IoListFormatState state;
  return push_data_name_value(push_link_reference(f, view, field));
}

void io_link_store_format() {
  FormatRecord* f = nullptr;
  store_data_name_value(push_link_image(&f));
}
