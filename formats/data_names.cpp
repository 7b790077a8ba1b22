// Data names: reference cells, reading and storing a field of a format's
// record image, and format errors.
#include "formats/data_names.h"

#include <cstring>
#include <string>
#include <vector>

#include "engine/big_endian.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "formats/dictionary_file.h"
#include "formats/field_date_text.h"
#include "formats/field_values.h"
#include "formats/format_load.h"
#include "formats/format_services.h"
#include "formats/format_table.h"

// Turns format operands of the program code into reference cells on the value stack, and reads or
// writes the record bytes behind them. An operand that is a target stays a reference until
// store_data_name_value takes it with the value above it; other operands are mostly replaced by
// their value at once. Reads and stores both go through resolve_field, which finds the image and
// byte range. The stack grows towards lower addresses, so top + 1 is the cell below the top. View
// flags, stack top and string top are globals, and the helpers put them back after temporary use.
uint8_t g_format_item_refs = 0;
DataNameText g_data_name_text;
uint32_t g_format_copy_count = 0;

// While g_format_item_refs is set, an operand followed directly by one of these codes is kept as a
// reference instead of being read.
bool ends_io_item(uint8_t b) {
  return b == 0xF0 || b == 0xF1 || b == 0xEF || b == 0xE7 || b == 0xF2 || b == 0xF8 || b == 0xED || b == 0xB6;
}

namespace {

constexpr uint32_t kMaxSubscript = 32767;

// The view flags of a reference, in effect while it is resolved and
// cleared on every path out.
struct ViewScope {
  // The old flags are overwritten, not saved, so scopes must not nest: the end of an inner one
  // would leave the outer one without its flags.
  explicit ViewScope(uint16_t flags) {
    g_view_percent = (flags & kFmtRefGlobal) ? 1 : 0;
    g_view_ampersand = (flags & kFmtRefLink) ? 1 : 0;
  }
  ~ViewScope() { g_view_percent = g_view_ampersand = 0; }
  ViewScope(const ViewScope&) = delete;
  ViewScope& operator=(const ViewScope&) = delete;
};

uint16_t ref_flags(const ValueCell& c) { return load_le16(c.b + 4); }

// A resolved field: where its bytes are and how many.
struct FieldPlace {
  FormatRecord* format = nullptr;
  std::vector<uint8_t>* image = nullptr;
  const uint8_t* descriptor = nullptr;  // null: the whole record
  uint32_t offset = 0;
  uint32_t length = 0;      // bytes of the value
  bool whole_run = false;   // an occurring field without subscript
};

// Reads the cells in the order they lie from the top: a data-name cell if there is one, the
// reference, then a subscript if the flags say so. *below receives the cell under them, from which
// callers work out where the stack ends afterwards. Call it inside a ViewScope, because the format
// and its image are chosen under the view flags.
FieldPlace resolve_field(ValueCell* top, ValueCell** below) {
  FieldPlace place;
  const bool data = top->kind() == kCellDataNameRef;
  ValueCell* ref = data ? top + 1 : top;
  const uint16_t flags = ref_flags(*ref);
  const bool subscripted = (flags & kFmtRefSubscript) != 0;
  *below = ref + (subscripted ? 2 : 1);
  FormatRecord* f = find_format(ref);
  if (f == nullptr) raise_format_error(kErrUndefinedFormat);
  place.format = f;
  place.image = &f->lists[kListImage + current_view()];
  if (!data) {
    // The bytes before image_start are not part of the record's value. The size test keeps the
    // unsigned subtraction from wrapping when the image is shorter than that.
    place.offset = f->image_start;
    place.length = place.image->size() > f->image_start ? static_cast<uint32_t>(place.image->size()) - f->image_start : 0;
    return place;
  }
  const uint32_t n = top->b[1];
  const uint8_t* d = format_field(f, n);
  if (d == nullptr || field_length(d) == 0) raise_format_error(kErrUndefinedDataName);
  // Set before the checks that follow, so that raise_format_error can name the field in its detail
  // text.
  g_cur_field = d;
  g_cur_field_index = static_cast<int32_t>(n);
  place.descriptor = d;
  const uint32_t L = field_length(d);
  place.offset = field_offset(d);
  place.length = L;
  if (!field_occurs(d)) {
    if (subscripted) raise_format_error(kErrNoOccurrences);
  } else {
    const uint32_t count = field_occurrences(f, n);
    if (count == 0) raise_format_error(kErrFormatCorrupt);
    // Without a subscript the field stands for its whole run, which two states accept: length 10
    // with 3 occurrences gives 30 bytes.
    if (!subscripted) {
      if (g_format_state != kFormatStateRaw && g_format_state != kFormatStateIoList)
        raise_format_error(kErrInvalidOccurrence);
      place.whole_run = true;
      place.length = L * count;
    } else {
      const ValueCell& s = ref[1];
      int64_t k = 0;
      // Hundredths are cut to whole numbers, so 250 selects occurrence 2. The -1 given to other
      // numeric kinds fails the range check unless the decimal branch replaces it.
      if (s.kind() == kCellInteger) k = s.int_value();
      else if (s.is_numeric()) k = s.kind() == kCellHundredths ? s.int_value() / 100 : -1;
      else raise_format_error(kErrInvalidOccurrence);
      // Scales the mantissa by its exponent and drops the fraction: 25 with exponent -1 gives 2, 3
      // with exponent 2 gives 300. Scaling up stops at 100000, which is already above
      // kMaxSubscript and so is refused below.
      if (s.kind() == kCellDecimal) {
        const ValueCell c = s;
        int64_t m = c.mantissa();
        int e = c.exponent();
        while (e > 0 && m < 100000) m *= 10, --e;
        while (e < 0) m /= 10, ++e;
        k = m;
      }
      if (k < 1 || k > kMaxSubscript || static_cast<uint64_t>(k) > count) raise_format_error(kErrInvalidOccurrence);
      // Occurrences count from 1: offset 20, length 8 and subscript 3 give 36.
      place.offset += static_cast<uint32_t>(k - 1) * L;
    }
  }
  // Callers use a field's offset and length without a bounds check of their own, so this one must
  // stay. The sum is taken in 64 bits so that it cannot wrap.
  if (static_cast<uint64_t>(place.offset) + place.length > place.image->size()) raise_format_error(kErrFormatCorrupt);
  return place;
}

void mark_view_holds_data(FormatRecord* f) {
  const int view = current_view();
  if (f->kind[view] != kViewLoaded) f->kind[view] = kViewHoldsData;
}

// Gives back the string area bytes of a consumed value.
void release_value(const ValueCell& value) {
  // Lowering the top to the start of this string also gives back whatever was stored after it, so
  // nothing above it may still be needed. Strings outside the area in use are left alone.
  if (!value.is_string()) return;
  uint8_t* bytes = cell_string(value);
  if (bytes >= g_string_floor && bytes <= g_string_top) g_string_top = bytes;
}

// A whole format read under LET stays a reference when it is all of the
// value or one of formats joined by "&" and the cell below is the target
// format or the source before it: the store then copies like-named fields.
bool is_format_copy_source(const ValueCell* top, uint8_t next) {
  // Here top is the cell under the new operand; comparing it with g_eval_base first avoids reading
  // a cell of an empty stack. In a LET of A = B & C, B finds A beneath it and C finds B, so both
  // stay references and the count becomes 2.
  if (g_stmt_code != kStmtLet || top >= g_eval_base || top->kind() != kCellFormatRef ||
      (ref_flags(*top) & kFmtRefDataName) != 0)
    return false;
  return next == kCodeFormatJoin || next == kCodeStmtSep || next == kCodeAssignSep || next == kCodeLineEnd;
}

// Where the value of a whole-format operand goes: the target and FORMAT
// operands stay references, a format-to-format source is counted, every
// other read takes the record image.
ValueCell* whole_format_operand(ValueCell* below, ValueCell* t, bool target, uint8_t next) {
  if (target) {
    // A new target starts the count again, so that sources counted earlier cannot be taken for
    // sources of this assignment.
    if (g_stmt_code == kStmtLet) g_format_copy_count = 0;
    return t;
  }
  if (g_stmt_code == kStmtFormat) return t;
  if (is_format_copy_source(below, next)) {
    ++g_format_copy_count;
    return t;
  }
  return push_data_name_value(t);
}

// Format-to-format assignment: the sources on top, the last given first,
// the target below them.
ValueCell* assign_formats(ValueCell* top) {
  // The count is cleared before anything can fail. With two sources, top is the second, top + 1
  // the first and top + 2 the target.
  const uint32_t count = g_format_copy_count;
  g_format_copy_count = 0;
  ValueCell* target = top + count;
  if (count == 0 || target >= g_eval_base || target->kind() != kCellFormatRef ||
      (ref_flags(*target) & kFmtRefDataName) != 0)
    throw_error(kErrSyntax);
  struct Side {
    FormatRecord* format;
    int view;
  };
  // Each reference is resolved under its own flags, and the view is kept as a number because the
  // flags are gone once the scope ends.
  auto side_of = [](const ValueCell* ref) {
    ViewScope scope(ref_flags(*ref));
    FormatRecord* f = find_format(ref);
    if (f == nullptr) raise_format_error(kErrUndefinedFormat);
    return Side{f, current_view()};
  };
  const Side to = side_of(target);
  std::vector<Side> sources;
  for (uint32_t i = 0; i < count; ++i) sources.push_back(side_of(top + i));
  // Two views of one format have the same fields at the same places, so the image is copied as a
  // block. The same view on both sides needs no copy.
  if (count == 1 && sources[0].format == to.format) {
    if (sources[0].view != to.view) {
      std::vector<uint8_t>& dst = to.format->lists[kListImage + to.view];
      const std::vector<uint8_t>& src = to.format->lists[kListImage + sources[0].view];
      std::memcpy(dst.data(), src.data(), dst.size() < src.size() ? dst.size() : src.size());
    }
  } else {
    // The sources are searched from the top of the stack, so the one given last wins: if B and C
    // both have the field, A = B & C takes it from C. A target field that no source has keeps its
    // bytes.
    for (uint32_t n = 1; n <= to.format->field_count; ++n) {
      for (const Side& from : sources) {
        const int m = find_format_field(from.format, format_field_name(to.format, n), kFieldNameBytes);
        if (m == 0) continue;
        copy_like_named_fields(to.format, to.view, n, from.format, from.view, static_cast<uint32_t>(m));
        break;
      }
    }
  }
  {
    // The flags are set again because mark_view_holds_data asks current_view which view to mark.
    ViewScope scope(ref_flags(*target));
    mark_view_holds_data(to.format);
  }
  ValueCell* below = target + 1;
  g_eval_top = below;
  return below;
}

}  // namespace

// Copies as many occurrences as both fields have: 5 into 3 copies 3, and 3 into 5 leaves the last
// two of the target as they were. Fields with equal attributes are moved as bytes; others are
// converted one occurrence at a time through a value on the stack.
void copy_like_named_fields(FormatRecord* to, int to_view, uint32_t n, const FormatRecord* from, int from_view,
                            uint32_t m) {
  std::vector<uint8_t>& dst = to->lists[kListImage + to_view];
  const std::vector<uint8_t>& src = from->lists[kListImage + from_view];
  const uint8_t* td = format_field(to, n);
  const uint8_t* sd = format_field(from, m);
  if (td == nullptr || sd == nullptr) return;
  const uint32_t tocc = field_occurrences(to, n), socc = field_occurrences(from, m);
  const uint32_t count = tocc < socc ? tocc : socc;
  const uint32_t toff = field_offset(td), soff = field_offset(sd);
  const uint32_t tl = field_length(td), sl = field_length(sd);
  if (tl == sl && field_precision(td) == field_precision(sd) && field_type(td) == field_type(sd) &&
      field_class(td) == field_class(sd) && field_date_kind(td) == field_date_kind(sd)) {
    // On this path a run that overruns either image is not copied at all, whereas the converting
    // path below skips just the occurrences that do not fit.
    const uint64_t bytes = static_cast<uint64_t>(tl) * count;
    if (toff + bytes > dst.size() || soff + bytes > src.size()) return;
    std::memmove(dst.data() + toff, src.data() + soff, static_cast<size_t>(bytes));  // a format may be its own source
    return;
  }
  // Restores the stack, the string area and the direction when the function is left, also when a
  // conversion raises an error.
  struct Kept {
    ValueCell* top = g_eval_top;
    uint8_t* strings = g_string_top;
    ~Kept() {
      g_eval_top = top;
      g_string_top = strings;
      g_field_direction = 0;
    }
  } kept;
  for (uint32_t k = count; k > 0; --k) {
    const uint64_t s_at = soff + static_cast<uint64_t>(k - 1) * sl, t_at = toff + static_cast<uint64_t>(k - 1) * tl;
    if (s_at + sl > src.size() || t_at + tl > dst.size()) continue;
    // The direction is 0 while a field is read and 1 while one is stored; both happen in each
    // round, so it is switched each time.
    g_field_direction = 0;
    ValueCell* v = push_field_value(sd, src.data() + s_at, sl);
    if (v == nullptr) v = push_string(src.data() + s_at, sl);
    g_field_direction = 1;
    value_to_field_bytes(td, *v, dst.data() + t_at, tl);
    // Dropping the temporary value here keeps a long run of occurrences from filling the stack and
    // the string area.
    g_eval_top = kept.top;
    g_string_top = kept.strings;
  }
}

// Pushes the subscript first, then the reference, then the data name, which is the order
// resolve_field expects from the bottom up. The view comes from the current global flags, so they
// must still be set when this is called.
ValueCell* push_format_reference(ValueCell* top, const FormatRecord* f, uint32_t field, uint32_t occurrence) {
  (void)top;
  ValueCell* t = nullptr;
  if (occurrence != 0) t = push_integer(static_cast<int32_t>(occurrence));
  ValueCell ref{};
  ref.b[0] = kCellFormatRef;
  ref.b[2] = f != nullptr ? f->number : 0;
  uint16_t flags = kFmtRefRuntime;
  if (g_view_percent) flags |= kFmtRefGlobal;
  if (g_view_ampersand) flags |= kFmtRefLink;
  if (field != 0) flags |= kFmtRefDataName | kFmtRefDescriptor;
  if (occurrence != 0) flags |= kFmtRefSubscript;
  put_le16(ref.b + 4, flags);
  t = push_cell(ref);
  if (field != 0) {
    ValueCell dn{};
    dn.b[0] = kCellDataNameRef;
    dn.b[1] = static_cast<uint8_t>(field);
    t = push_cell(dn);
  }
  return t;
}

std::string format_variable_name(const uint8_t* code) {
  ValueCell* saved = g_eval_top;
  uint8_t* strings = g_string_top;
  ValueCell* v = push_variable_reference(saved, code + 1, false, false);
  // The name is copied out before the string top is put back, since the variable's bytes may lie
  // in the area given back.
  std::string name;
  if (v->is_string()) name.assign(reinterpret_cast<const char*>(cell_string(*v)), v->str_length());
  g_eval_top = saved;
  g_string_top = strings;
  const char sigil = code[kFormatVarOperandBytes] == kCodeExtendedStmt ? '%' : '#';
  if (name.size() < kFormatNameMin || name.size() > kFormatNameMax || name[0] != sigil) return std::string();
  return name;
}

FormatRecord* format_of_variable(const std::string& name) {
  ViewScope scope(name[0] == '%' ? kFmtRefGlobal : 0);
  return find_format_named(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()));
}

namespace {

// A whole format named by a string variable (0xAE, 0xAF). The FORMAT
// statements take the name itself; everywhere else the format must be
// INCLUDEd. A bad name (161) or a format not included (162) is held to the
// statement's end code, so that an ERR= written after the operand takes
// it; the operand stands as an empty string meanwhile.
ValueCell* push_format_by_variable(ValueCell* top, const uint8_t* code, const uint8_t** next) {
  // The optional "%" mark is skipped first, so that *after is the code that really follows the
  // operand when it is tested below.
  const uint8_t* after = code + kFormatVarOperandBytes;
  if (*after == kCodeExtendedStmt) ++after;
  *next = after;
  g_eval_top = top;
  const std::string name = format_variable_name(code);
  if (name.empty()) {
    hold_statement_error(kErrUndefinedFormat);
    return push_string(nullptr, 0);
  }
  if (g_stmt_code == kStmtFormat)
    return push_string(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()));
  const FormatRecord* f = format_of_variable(name);
  if (f == nullptr) {
    hold_statement_error(kErrFormatNotIncluded);
    return push_string(nullptr, 0);
  }
  ValueCell ref{};
  ref.b[0] = kCellFormatRef;
  ref.b[2] = f->number;
  put_le16(ref.b + 4, static_cast<uint16_t>(kFmtRefRuntime | (name[0] == '%' ? kFmtRefGlobal : 0)));
  ValueCell* t = push_cell(ref);
  // The low bit of the operand code marks a target, so 0xAF stays a reference where 0xAE is
  // normally read.
  const bool target = (code[0] & 1) != 0 || (g_format_item_refs && ends_io_item(*after));
  return whole_format_operand(top, t, target, *after);
}

}  // namespace

ValueCell* push_format_operand(ValueCell* top, const uint8_t* code, const uint8_t** next) {
  const uint8_t b = code[0];
  if (b >= kCodeFormatVarRef) return push_format_by_variable(top, code, next);
  const bool data = b >= kCodeDataNameRef;
  // A data name takes 12 bytes of code and a whole format 4. Bytes 2 and 3 index the format's
  // name, and in the longer form bytes 6 and 7 index the field's name.
  const uint32_t length = data ? 12 : 4;
  const uint32_t name_index = load_be16(code + 2);
  const uint8_t* after = code + length;
  if (*after == kCodeExtendedStmt) ++after;  // the "%" view mark
  *next = after;
  uint32_t cache_index = 0;
  const uint8_t* name = program_name_entry(name_index, &cache_index);
  if (name == nullptr || name[0] == 0) throw_error(kErrChecksum);
  const uint8_t* cache = program_format_cache(cache_index);
  ValueCell ref{};
  ref.b[0] = kCellFormatRef;
  ref.b[1] = static_cast<uint8_t>(cache_index);
  ref.b[2] = cache != nullptr ? *cache : 0;
  uint16_t flags = 0;
  if (name[1] == '%') flags |= kFmtRefGlobal;
  if (name[1] == '&') flags |= kFmtRefLink;
  if (data) flags |= kFmtRefDataName | kFmtRefDescriptor;
  // For these codes the subscript is already on the stack, so pushing the reference next puts it
  // directly above the subscript, where resolve_field looks for it.
  if ((b & 0xFE) == 0xAC) flags |= kFmtRefSubscript;
  put_le16(ref.b + 4, flags);
  put_le16(ref.b + 6, static_cast<uint16_t>(name_index));
  g_eval_top = top;
  ValueCell* t = push_cell(ref);
  if (data) {
    FormatRecord* f = nullptr;
    {
      // This scope must end before push_data_name_value opens its own for the same reference.
      ViewScope scope(flags);
      f = find_format(t);
      if (f == nullptr) raise_format_error(kErrUndefinedFormat);
    }
    // The field number is cached in the operand's field bytes (program
    // code is writable, binding fills the same bytes) for as long as the
    // format keeps its definition.
    uint32_t n = cached_bound_field(code, f);
    // Zero means no usable cached number, so the field is looked up by name and written back into
    // the operand together with the format's definition.
    if (n == 0) {
      const uint8_t* field = program_name_entry(load_be16(code + 6), nullptr);
      if (field == nullptr) throw_error(kErrChecksum);
      n = static_cast<uint32_t>(find_format_field(f, field + 1, field[0]));
      if (n == 0) raise_format_error(kErrUndefinedDataName);
      put_bound_field(const_cast<uint8_t*>(code), f, n, static_cast<uint8_t>(f->definition));
    }
    const uint8_t* d = format_field(f, n);
    // Precision, type, length and offset are copied into the cell, but resolve_field takes just
    // the field number from it and reads the rest from the descriptor.
    ValueCell dn{};
    dn.b[0] = kCellDataNameRef;
    dn.b[1] = static_cast<uint8_t>(n);
    dn.b[2] = static_cast<uint8_t>(field_precision(d));
    dn.b[3] = static_cast<uint8_t>(field_type(d));
    put_le16(dn.b + 4, static_cast<uint16_t>(field_length(d)));
    put_le16(dn.b + 6, static_cast<uint16_t>(field_offset(d)));
    t = push_cell(dn);
  }
  const bool target = (b & 1) != 0 || (g_format_item_refs && ends_io_item(*after));
  if (!data) return whole_format_operand(top, t, target, *after);
  return target ? t : push_data_name_value(t);
}

ValueCell* push_data_name_value(ValueCell* top) {
  ValueCell* ref = top->kind() == kCellDataNameRef ? top + 1 : top;
  ViewScope scope(ref_flags(*ref));
  ValueCell* below = nullptr;
  const FieldPlace place = resolve_field(top, &below);
  // The value replaces the deepest cell of the reference, so data name, reference and subscript
  // shrink from three cells to one.
  ValueCell* result = below - 1;
  const uint8_t* bytes = place.image->data() + place.offset;
  g_eval_top = top;
  ValueCell* v = nullptr;
  const bool raw = place.descriptor == nullptr || place.whole_run || g_format_state == kFormatStateRaw;
  if (!raw) {
    g_field_direction = 0;
    uint8_t* strings = g_string_top;
    v = push_field_value(place.descriptor, bytes, place.length);
    // In this state a date is read as its shown text. The first value is dropped from the stack
    // and string area before the converted one is pushed, so just one remains.
    if (v != nullptr && g_format_state == kFormatStateRecord && field_date_kind(place.descriptor) != 0) {
      std::string text;
      ValueCell number{};
      const bool is_text = convert_date_text(place.descriptor, *v, &text, &number);
      g_eval_top = top;
      g_string_top = strings;
      v = is_text ? push_string(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()))
                  : push_cell(number);
    }
  }
  if (v == nullptr) v = push_string(bytes, place.length);
  // Remembers where this string lies and what its field was, so that is_numeric_data_name_text can
  // recognise it later.
  if (v->is_string() && place.descriptor != nullptr)
    g_data_name_text = {cell_string(*v), v->str_length(), static_cast<uint8_t>(field_date_kind(place.descriptor)),
                        static_cast<uint8_t>(field_class(place.descriptor))};
  *result = *v;
  g_eval_top = result;
  return result;
}

// Expects the value on top and its target directly below, and returns the cell under both. A
// format reference on top means that whole formats are being assigned.
ValueCell* store_data_name_value(ValueCell* top) {
  if (top->kind() == kCellFormatRef) return assign_formats(top);
  const ValueCell value = *top;
  ValueCell* cells = top + 1;
  ValueCell* ref = cells->kind() == kCellDataNameRef ? cells + 1 : cells;
  ViewScope scope(ref_flags(*ref));
  ValueCell* below = nullptr;
  const FieldPlace place = resolve_field(cells, &below);
  uint8_t* bytes = place.image->data() + place.offset;
  if (place.descriptor == nullptr || g_format_state == kFormatStateRaw) {
    // The whole record, or raw field text: copied in, cut at the end.
    if (!value.is_string()) throw_error(kErrVariableUsage);
    const uint32_t n = value.str_length() < place.length ? value.str_length() : place.length;
    // A field is blanked first, so 3 bytes stored in a field of 8 are followed by 5 blanks. A
    // whole record is not: bytes beyond a shorter value keep their old content.
    if (place.descriptor != nullptr) std::memset(bytes, ' ', place.length);
    std::memcpy(bytes, cell_string(value), n);
  } else {
    struct Direction {
      Direction() { g_field_direction = 1; }
      ~Direction() { g_field_direction = 0; }
    } direction;
    if (g_format_state == kFormatStateRecord && field_date_kind(place.descriptor) != 0) {
      // The date as shown in the installation's order, back to its value form.
      ScratchStrings scratch;
      std::string text;
      ValueCell number{};
      // The converted date is a temporary cell needed just for this store; setting g_eval_top to
      // below at the end drops it too.
      const ValueCell* stored = convert_date_text(place.descriptor, value, &text, &number)
                                    ? push_string(reinterpret_cast<const uint8_t*>(text.data()),
                                                  static_cast<uint32_t>(text.size()))
                                    : push_cell(number);
      value_to_field_bytes(place.descriptor, *stored, bytes, place.length);
    } else {
      value_to_field_bytes(place.descriptor, value, bytes, place.length);
    }
  }
  // Comes after the store, so a value that fails its conversion does not mark the view. The
  // ViewScope must still be open here.
  mark_view_holds_data(place.format);
  release_value(value);
  g_eval_top = below;
  return below;
}

bool is_numeric_data_name_text(const ValueCell& value) {
  const DataNameText& t = g_data_name_text;
  // The string is recognised by address and length, not by content, so an equal text stored
  // elsewhere gives false.
  if (!value.is_string() || t.bytes == nullptr || cell_string(value) != t.bytes || value.str_length() != t.length)
    return false;
  // Date kinds other than 0 and 5 give true whatever the presentation. Kinds 0 and 5 need
  // presentation 4 or 5: kind 0 with 4 is true, with 1 false.
  return !((t.date_kind == 0 || t.date_kind == 5) && t.presentation != 4 && t.presentation != 5);
}

// A field that does not exist or lies outside the image counts as empty. Text is empty when it is
// all blanks, a numeric field when it reads as integer zero.
bool field_is_empty(FormatRecord* f, int view, uint32_t n, uint32_t occ) {
  const uint8_t* d = format_field(f, n);
  if (d == nullptr) return true;
  const std::vector<uint8_t>& image = f->lists[kListImage + view];
  // Occurrences 0 and 1 both mean the first: offset 10 and length 4 give 10 for either, and 18 for
  // occurrence 3.
  const uint32_t at = field_offset(d) + (occ > 0 ? occ - 1 : 0) * field_length(d);
  if (at + field_length(d) > image.size()) return true;
  const uint8_t* bytes = image.data() + at;
  const bool numeric = field_precision(d) != 0 || field_type(d) != 0 || field_date_kind(d) == 5;
  if (!numeric) {
    for (uint32_t i = 0; i < field_length(d); ++i)
      if (bytes[i] != ' ') return false;
    return true;
  }
  ValueCell* saved = g_eval_top;
  uint8_t* strings = g_string_top;
  ValueCell* v = push_field_value(d, bytes, field_length(d));
  const bool empty = v != nullptr && v->kind() == kCellInteger && v->int_value() == 0;
  g_eval_top = saved;
  g_string_top = strings;
  return empty;
}

// Ends by throwing, so callers need no return after it. A code below -1 asks for cleanup as well
// and raises its positive number: -N raises N. Zero becomes kErrZero.
void raise_format_error(int32_t code) {
  const bool cleanup = code < -1 || (code > 0 && g_format_state == kFormatStateOpenLink);
  const int32_t number = code < -1 ? -code : code;
  if ((number == kErrDataNameMismatch || number == kErrInvalidDataValue || number == kErrFormatCorrupt) &&
      g_cur_format != nullptr && g_cur_field != nullptr) {
    std::memset(g_format_error_detail, ' ', sizeof g_format_error_detail);
    // The sign comes from the view flags and the names from the current format and field, so this
    // text must be built before the resets below.
    std::string t(1, g_view_ampersand ? '&' : g_view_percent ? '%' : '#');
    for (uint32_t i = 0; i < kFormatNameBytes && g_cur_format->name[i] != ' '; ++i)
      t += static_cast<char>(g_cur_format->name[i]);
    t += '.';
    t.append(reinterpret_cast<const char*>(format_field_name(g_cur_format, static_cast<uint32_t>(g_cur_field_index))),
             kFieldNameBytes);
    std::memcpy(g_format_error_detail, t.data(), t.size() < sizeof g_format_error_detail ? t.size() : sizeof g_format_error_detail);
    g_format_error_set = 1;
  }
  if (cleanup && g_cur_format != nullptr && g_format_state != kFormatStateOpenLink) {
    // A format that was being loaded and belongs to nobody yet goes again.
    if (g_cur_format->include_flags == 0) clear_format_record();
  }
  // Shared state is reset before the throw, so that the next statement does not start with this
  // one's format state, view or field.
  close_dictionary_file();
  g_format_state = kFormatStateNone;
  g_field_direction = 0;
  g_view_percent = g_view_ampersand = 0;
  g_cur_field = nullptr;
  throw_error(number == 0 ? kErrZero : number);
}
