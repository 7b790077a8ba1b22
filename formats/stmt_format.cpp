// The FORMAT statement: including, initialising and deleting formats in a
// view, aliases, and the refresh of a changed format.
#include "formats/stmt_format.h"

#include <cstring>
#include <string>
#include <vector>

#include "engine/big_endian.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "formats/data_names.h"
#include "formats/dictionary_file.h"
#include "formats/field_values.h"
#include "formats/format_load.h"
#include "formats/format_services.h"
#include "formats/format_table.h"

namespace {

enum Option { kOptNone, kOptDefault, kOptDfOnly, kOptNoInit, kOptInit, kOptAlias, kOptDescTable, kOptObjName };

struct OptionWord {
  const char* text;
  Option option;
};
const OptionWord kOptions[] = {{"DEFAULT", kOptDefault}, {"DFONLY", kOptDfOnly},     {"NONE", kOptNoInit},
                               {"INIT", kOptInit},       {"ALIAS=", kOptAlias},      {"DESC_TBL", kOptDescTable},
                               {"OBJ_NAME", kOptObjName}};

// Both tables are indexed by view number, so their order must follow kViewLocal, kViewGlobal,
// kViewLink.
const uint8_t kIncludedBits[3] = {kIncludedLocal, kIncludedGlobal, kIncludedLink};
const uint8_t kLinkedBits[3] = {kLinkedLocal, kLinkedGlobal, kLinkedLink};
// Overwrites the old record's name while refresh_format loads the new definition, so that a search
// for the real name does not meet the old record.
const uint8_t kParkedName[kFormatNameBytes] = {0, 0, 'd', 'n', 's', 'h', 'f', 'l'};

// The option length counts one character more than the text used: a length of 8 keeps the 7 of
// DEFAULT. Words are compared as prefixes, which lets ALIAS= carry its name behind it. A set but
// empty option matches no word and raises the parameter error.
Option read_option(std::string* alias) {
  if (!g_opt_opt_set) return kOptNone;
  const uint32_t kept = g_opt_opt_len > 0 ? g_opt_opt_len - 1u : 0u;
  const uint32_t len = kept < sizeof g_opt_opt ? kept : sizeof g_opt_opt - 1;
  const std::string text(reinterpret_cast<const char*>(g_opt_opt), len);
  for (const OptionWord& w : kOptions) {
    const size_t n = std::strlen(w.text);
    if (text.compare(0, n, w.text) == 0) {
      if (w.option == kOptAlias) *alias = text.substr(n);
      return w.option;
    }
  }
  throw_error(kErrParameter);
}

// Pads with blanks to 8 characters and cuts a longer name, the form in which record names are
// compared with memcmp.
void name8_of(const uint8_t* name, uint32_t length, uint8_t* out) {
  std::memset(out, ' ', kFormatNameBytes);
  std::memcpy(out, name, length < kFormatNameBytes ? length : kFormatNameBytes);
}

// The reference's name (with sigil) and its view.
struct Target {
  std::string name;
  int view = kViewLocal;
  // The program's slot for this name, holding the number of the included record or 0. It stays
  // null when a string names a format the program does not mention.
  uint8_t* cache = nullptr;
};

// A compiled reference brings the index of its name at byte 6 and of its cache slot at byte 1; a
// string is looked up among the program's names instead. On return the name has at least its
// sigil, so callers may skip one character.
Target target_of(const ValueCell& cell) {
  Target t;
  if (cell.kind() == kCellFormatRef) {
    if (!program_format_name(load_le16(cell.b + 6), &t.name)) throw_error(kErrChecksum);
    t.cache = program_format_cache(cell.b[1]);
  } else if (cell.is_string()) {
    t.name.assign(reinterpret_cast<const char*>(cell_string(cell)), cell.str_length());
    if (uint32_t index = program_find_format_name(reinterpret_cast<const uint8_t*>(t.name.data()),
                                                  static_cast<uint32_t>(t.name.size())))
      t.cache = program_format_cache(program_cache_index(index));
  } else {
    throw_error(kErrSyntax);
  }
  if (t.name.empty() || (t.name[0] != '#' && t.name[0] != '%' && t.name[0] != '&')) throw_error(kErrUndefinedFormat);
  t.view = t.name[0] == '%' ? kViewGlobal : t.name[0] == '&' ? kViewLink : kViewLocal;
  return t;
}

// The view in effect is held in these two flags; both 0 means the local view. Loading and
// initialising read it through current_view, so it must be set before them.
void set_view(int view) {
  g_view_percent = view == kViewGlobal ? 1 : 0;
  g_view_ampersand = view == kViewLink ? 1 : 0;
}

// Copies the values of like-named fields of one view from `from` to `to`.
void copy_like_named(FormatRecord* to, const FormatRecord* from, int view) {
  for (uint32_t n = 1; n <= to->field_count; ++n) {
    const int m = find_format_field(from, format_field_name(to, n), kFieldNameBytes);
    if (m == 0) continue;
    try {
      copy_like_named_fields(to, view, n, from, view, static_cast<uint32_t>(m));
    } catch (const BasicError&) {
      // A value the new layout cannot hold keeps the initial contents.
    }
  }
}

}  // namespace

// Writes initial bytes and defaults into the current view's image, then records the view's new
// kind. The kind also saves work: a blank view is not blanked again, a view with defaults does not
// get them twice, and a blank view of a format without default attributes is just marked as having
// them.
void init_format_fields(int mode) {
  FormatRecord* f = g_cur_format;
  if (f == nullptr) return;
  const int view = current_view();
  const uint8_t kind = f->kind[view];
  uint32_t dsize = 0;
  const uint8_t* defaults = attribute_sublist(f, 4, &dsize);
  if (mode != kInitBlank) {
    if (kind == kViewDefaults) return;
    if (kind == kViewBlank && dsize == 0) {
      set_format_view_kind(kViewDefaults);
      return;
    }
  } else if (kind == kViewBlank) {
    return;
  }
  std::vector<uint8_t>& image = f->lists[kListImage + view];
  // The flag is put back by the destructor because several steps below can raise an error.
  struct Initialising {
    uint8_t saved = g_fields_initialising;
    Initialising() { g_fields_initialising = 1; }
    ~Initialising() { g_fields_initialising = saved; }
  } initialising;
  for (uint32_t n = 1; n <= f->field_count; ++n) {
    const uint8_t* d = format_field(f, n);
    g_cur_field = d;
    g_cur_field_index = static_cast<int32_t>(n);
    const uint32_t occ = field_occurrences(f, n);
    if (occ == 0) raise_format_error(kErrFormatCorrupt);
    const uint32_t L = field_length(d), at = field_offset(d);
    // The descriptor is checked against the image size before anything is written through it. A
    // field at offset 10 with length 4 and 3 occurrences writes bytes 10 to 21.
    if (check_field_definition(L, field_precision(d), field_type(d), field_date_kind(d), at, occ,
                               static_cast<uint32_t>(image.size())) != 0)
      raise_format_error(kErrFormatCorrupt);
    // A blank view already has its initial bytes, and kInitDefaultsOnly must leave entered values
    // alone, so both skip this step.
    if (mode != kInitDefaultsOnly && kind != kViewBlank)
      for (uint32_t k = 0; k < occ; ++k) initial_field_bytes(d, image.data() + at + k * L, L);
    if (mode == kInitBlank || !field_has_default(d)) continue;
    uint32_t left = 0;
    const uint8_t* e = find_field_attribute(defaults, dsize, n, 1, &left);
    // The attribute is a length byte followed by the default text. With 6 bytes left the length
    // may be at most 5; a longer one would read past the sublist.
    if (e == nullptr || left < 1 || e[0] > left - 1) raise_format_error(kErrFormatCorrupt);
    const uint8_t* text = e + 1;
    const uint32_t tl = e[0];
    // The default passes through the value stack as a string. Both tops are put back after the
    // field, so a format with many defaults does not use up the stack or the string space.
    ValueCell* saved = g_eval_top;
    uint8_t* strings = g_string_top;
    const ValueCell v = *push_string(text, tl);
    for (uint32_t k = 0; k < occ; ++k) {
      if (mode == kInitDefaultsOnly && !field_is_empty(f, view, n, k + 1)) continue;
      value_to_field_bytes(d, v, image.data() + at + k * L, L);
    }
    g_eval_top = saved;
    g_string_top = strings;
  }
  g_cur_field = nullptr;
  g_cur_field_index = 0;
  // Filling just the empty fields of a view that holds data leaves it a data view; otherwise a
  // default run ends as kViewDefaults.
  if (mode == kInitBlank) set_format_view_kind(kViewBlank);
  else if (mode == kInitDefault || kind != kViewHoldsData) set_format_view_kind(kViewDefaults);
}

// Finds the record in this view, adds this view to a record included under another one, or loads
// the format afresh. The flag none suppresses initialising just for a record found in this view,
// since a newly made image has no contents to keep.
FormatRecord* include_format(const uint8_t* name8, bool none, int init_mode) {
  const int view = current_view();
  FormatRecord* f = find_format_by_name(name8, false);
  bool init_needed = !none;
  if (f == nullptr) {
    // Included in another view: this view gets its own image.
    FormatRecord* other = nullptr;
    for (auto& r : g_format_table)
      if (r->include_flags != 0 && std::memcmp(r->name, name8, kFormatNameBytes) == 0) other = r.get();
    if (other != nullptr) {
      g_cur_format = other;
      g_cur_format_index = other->number;
      // The refresh comes before the new view is loaded, because that view's image must be sized
      // by the current definition.
      if (format_definition_changed() == 1) {
        if (const int32_t err = refresh_format()) raise_format_error(err);
      }
      f = g_cur_format;
      load_format_definition(name8, kLoadOtherView);
      init_needed = true;
      if (init_mode == 0) init_mode = kInitBlank;
    } else {
      find_free_format_record();
      load_format_definition(name8, kLoadFull);
      f = g_cur_format;
      init_needed = true;
    }
  } else {
    g_cur_format = f;
    g_cur_format_index = f->number;
    if (format_definition_changed() == 1) {
      if (const int32_t err = refresh_format()) raise_format_error(err);
      f = g_cur_format;
    }
  }
  // OPEN of a link counts its uses per view, so that several channels can share the format; an
  // ordinary include is a single bit and repeating it changes nothing.
  if (g_format_state == kFormatStateOpenLink) {
    f->include_flags |= kLinkedBits[view];
    ++f->link_count[view];
  } else {
    f->include_flags |= kIncludedBits[view];
  }
  g_cur_format = f;
  g_cur_format_index = f->number;
  if (init_needed) init_format_fields(init_mode == 0 ? kInitBlank : init_mode);
  return f;
}

// An alias must be unused both among the included formats and in the dictionary. A missing
// dictionary record is therefore the good outcome here, while another lookup error is passed on.
void check_alias_name(const uint8_t* alias8) {
  for (auto& r : g_format_table) {
    if (r->include_flags != 0 && std::memcmp(r->name, alias8, kFormatNameBytes) == 0)
      throw_error(r->alias ? kErrAliasExists : kErrInvalidAlias);
  }
  std::vector<uint8_t> main;
  const int32_t err = dictionary_lookup('F', alias8, &main);
  if (err == 0) throw_error(kErrInvalidAlias);
  if (err != kDictMissingRecord) throw_error(err);
}

// Loads a separate copy of the source's definition and renames it afterwards. The order matters,
// as loading can write the source's name into the record.
FormatRecord* include_format_alias(const uint8_t* source8, const uint8_t* alias8) {
  check_alias_name(alias8);
  const int view = current_view();
  FormatRecord* f = find_free_format_record();
  try {
    load_format_definition(source8, kLoadFull);
  } catch (...) {
    // A record left half loaded would answer to the source's name.
    g_cur_format = f;
    clear_format_record();
    throw;
  }
  f = g_cur_format;
  std::memcpy(f->name, alias8, kFormatNameBytes);
  f->alias = 1;
  if (g_format_state == kFormatStateOpenLink) {
    f->include_flags |= kLinkedBits[view];
    ++f->link_count[view];
  } else {
    f->include_flags |= kIncludedBits[view];
  }
  g_cur_format_index = f->number;
  init_format_fields(kInitBlank);
  return f;
}

void delete_format_view() {
  FormatRecord* f = g_cur_format;
  if (f == nullptr) return;
  const int view = current_view();
  if (g_format_state == kFormatStateCloseLink) {
    // With two links open the first close takes the count from 2 to 1 and keeps the linked bit;
    // the second reaches 0 and clears it. A count already at 0 is left alone.
    if (f->link_count[view] > 0 && --f->link_count[view] == 0) f->include_flags &= ~kLinkedBits[view];
  } else {
    f->include_flags &= ~kIncludedBits[view];
  }
  // The view's data goes once it is neither included nor linked, and the whole record once no view
  // uses it.
  if ((f->include_flags & (kIncludedBits[view] | kLinkedBits[view])) == 0) clear_format_view();
  if (f->include_flags == 0) clear_format_record();
}

// Reloads the current format's definition into a spare record, carries over the values of
// like-named fields and moves the result into the old record. Returns 0, or an error number with
// the old record kept; a format linked to a channel is refused.
int32_t refresh_format() {
  FormatRecord* old = g_cur_format;
  if (old == nullptr) return 0;
  if (old->include_flags & (kLinkedLocal | kLinkedGlobal | kLinkedLink)) return kErrFormatInUse;
  uint8_t name8[kFormatNameBytes];
  std::memcpy(name8, old->name, kFormatNameBytes);
  std::memcpy(old->name, kParkedName, kFormatNameBytes);
  const int saved_view = current_view();
  FormatRecord* fresh = nullptr;
  try {
    g_format_refresh_pending = 1;
    fresh = find_free_format_record();
    for (int view = 0; view < 3; ++view) {
      if (!(old->include_flags & kIncludedBits[view])) continue;
      set_view(view);
      g_cur_format = fresh;
      g_cur_format_index = fresh->number;
      // A descriptor size of 0 shows that nothing is loaded yet. For a format included locally and
      // globally, the local pass loads the definition and the global pass adds its image.
      load_format_definition(name8, fresh->descriptor_size == 0 ? kLoadFull : kLoadOtherView);
      g_cur_format = fresh;
      init_format_fields(kInitBlank);
      copy_like_named(fresh, old, view);
      // Initialising has just marked the view blank. The old kind is restored so that a view
      // holding data still counts as one after the copy.
      fresh->kind[view] = old->kind[view];
    }
  } catch (const BasicError&) {
    // The old record gets its name back and becomes current again, and the half-built one is
    // cleared. Whatever error was raised, the caller receives kErrFormatCorrupt.
    g_format_refresh_pending = 0;
    std::memcpy(old->name, name8, kFormatNameBytes);
    if (fresh != nullptr && fresh != old) {
      g_cur_format = fresh;
      clear_format_record();
    }
    g_cur_format = old;
    set_view(saved_view);
    return kErrFormatCorrupt;
  }
  g_format_refresh_pending = 0;
  // The new definition takes the old record's place, so that compiled
  // references keep their numbers.
  const uint8_t number = old->number, last = old->last, flags = old->include_flags;
  // These must be read before the move and the reset below, which overwrite the numbers of both
  // records.
  const uint8_t fresh_number = fresh->number, fresh_last = fresh->last;
  *old = std::move(*fresh);
  old->number = number;
  old->last = last;
  old->include_flags = flags;
  *fresh = FormatRecord{};
  fresh->number = fresh_number;
  fresh->last = fresh_last;
  fresh->kind[0] = fresh->kind[1] = fresh->kind[2] = kViewUnused;
  g_cur_format = old;
  g_cur_format_index = old->number;
  set_view(saved_view);
  return 0;
}

// Takes two cells off the value stack, the format and then the operation, and returns the new top.
// An operation that is not an integer becomes -1 and ends as a syntax error.
ValueCell* stmt_format(ValueCell* top) {
  // Returns to the local view on every way out, errors included, so that the flags do not carry
  // over into the next statement.
  struct Reset {
    ~Reset() {
      g_view_percent = g_view_ampersand = 0;
      if (g_format_state == kFormatStateAnyView) g_format_state = kFormatStateNone;
    }
  } reset;
  const ValueCell cell = top[0];
  const int op = top[1].kind() == kCellInteger ? top[1].int_value() : -1;
  ValueCell* result = top + 2;
  std::string alias;
  const Option option = read_option(&alias);
  if (op < 0 || op > kFormatOpDelete) throw_error(kErrSyntax);

  if (cell.is_numeric()) {
    // The form for all formats.
    if (op == kFormatOpInclude || option != kOptNone) throw_error(kErrParameter);
    // Link views are left out of this loop, as they are reached just while a link is being opened
    // or closed.
    for (int view = kViewLocal; view <= kViewGlobal; ++view) {
      set_view(view);
      const int which = op == kFormatOpInit ? 1 : op == kFormatOpDefault ? 2 : 3;
      for (FormatRecord* f = find_format_by_kind(nullptr, which); f != nullptr;) {
        // The number is taken before the operation because a delete may clear the record. After
        // record 3 the search resumes at 4 and ends when no record has that number.
        const uint32_t next = f->number + 1u;
        if (op == kFormatOpInit) init_format_fields(kInitBlank);
        else if (op == kFormatOpDefault) init_format_fields(kInitDefault);
        else delete_format_view();
        FormatRecord* from = format_by_number(next);
        f = from == nullptr ? nullptr : find_format_by_kind(from, which);
      }
    }
    // Compiled references would otherwise keep the numbers of records that are gone.
    if (op == kFormatOpDelete) clear_program_format_cache();
    g_eval_top = result;
    return result;
  }

  const Target t = target_of(cell);
  if (t.view == kViewLink && g_format_state != kFormatStateOpenLink && g_format_state != kFormatStateCloseLink)
    throw_error(kErrUnexpectedOs);
  set_view(t.view);
  uint8_t name8[kFormatNameBytes];
  name8_of(reinterpret_cast<const uint8_t*>(t.name.data()) + 1, static_cast<uint32_t>(t.name.size() - 1), name8);
  const bool cached = t.cache != nullptr && *t.cache != 0;
  FormatRecord* f = find_format_by_name(name8, false);

  if (option == kOptAlias) {
    // That is the sigil and a name of 3 to 8 characters.
    if (alias.size() < 4 || alias.size() > 9) throw_error(kErrParameter);
    if (f == nullptr) throw_error(kErrFormatNotIncluded);
    if (f->alias) throw_error(kErrAliasOfAlias);
    const char want = t.view == kViewGlobal ? '%' : '#';
    if (alias[0] != want) throw_error(kErrAliasView);
    uint8_t alias8[kFormatNameBytes];
    name8_of(reinterpret_cast<const uint8_t*>(alias.data()) + 1, static_cast<uint32_t>(alias.size() - 1), alias8);
    check_alias_name(alias8);
    const FormatRecord* source = f;
    FormatRecord* a = find_free_format_record();
    source = format_by_number(f->number);
    // Of the images and the texts just the list of this view is copied; the lists that belong to
    // no view, such as descriptors and names, are copied whole.
    for (int k = 0; k < kFormatLists; ++k)
      if (k < kListImage + 3 ? k == kListImage + t.view : k < kListTexts || k > kListTexts + 2 || k == kListTexts + t.view)
        a->lists[k] = source->lists[k];
    renew_format_definition(a);
    a->alias = 1;
    copy_format_shape(a, *source);
    a->link_name_size = source->link_name_size;
    a->key_field_count = source->key_field_count;
    a->image_start = source->image_start;
    std::memcpy(a->name, alias8, kFormatNameBytes);
    // The copied image still has the source's values. Marked as loaded rather than blank, it is
    // really rewritten by init_format_fields below, which would return at once for a blank view.
    a->kind[t.view] = kViewLoaded;
    a->include_flags |= kIncludedBits[t.view];
    // If the program mentions the alias by name, its slot receives the record number, so later
    // statements find the alias included.
    if (uint32_t index = program_find_format_name(reinterpret_cast<const uint8_t*>(alias.data()),
                                                  static_cast<uint32_t>(alias.size())))
      if (uint8_t* c = program_format_cache(program_cache_index(index))) *c = a->number;
    g_cur_format = a;
    init_format_fields(kInitBlank);
    g_eval_top = result;
    return result;
  }

  switch (op) {
    case kFormatOpInclude: {
      if (option == kOptDfOnly) throw_error(kErrParameter);
      if (option == kOptDescTable && f != nullptr && f->alias) throw_error(kErrParameter);
      const bool none = option == kOptNoInit || option == kOptObjName;
      const int mode = option == kOptDefault ? kInitDefault : kInitBlank;
      // NONE and OBJ_NAME take effect just when the format is already included in this view.
      f = include_format(name8, none && f != nullptr, mode);
      if (t.cache != nullptr) *t.cache = f->number;
      break;
    }
    case kFormatOpInit:
    case kFormatOpDefault: {
      // The slot must hold the number of the very record found by name; a format included
      // elsewhere but not through this program's slot is refused.
      if (!cached || f == nullptr || f->number != *t.cache) throw_error(kErrFormatNotIncluded);
      g_cur_format = f;
      g_cur_format_index = f->number;
      if (op == kFormatOpInit) {
        init_format_fields(kInitBlank);
      } else {
        if (option != kOptNone && option != kOptDfOnly) throw_error(kErrParameter);
        init_format_fields(option == kOptDfOnly ? kInitDefaultsOnly : kInitDefault);
      }
      break;
    }
    default: {
      if (!cached || f == nullptr) {
        // Deleting a format that is not included is an error for the FORMAT statement itself;
        // under another statement code it passes silently.
        if (g_stmt_code == kStmtFormat) throw_error(kErrFormatNotIncluded);
        break;
      }
      g_cur_format = f;
      g_cur_format_index = f->number;
      delete_format_view();
      if (t.cache != nullptr) *t.cache = 0;
      break;
    }
  }
  g_eval_top = result;
  return result;
}
