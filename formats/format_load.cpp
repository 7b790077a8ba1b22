// Loading format definitions from the data dictionary (a remote file
// server's dictionary answers through remote_dictionary.cpp) and the
// change stamp.
#include "formats/format_load.h"

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "engine/big_endian.h"
#include "engine/error_numbers.h"
#include "formats/data_names.h"
#include "formats/dictionary_file.h"
#include "formats/file_links.h"
#include "formats/format_services.h"
#include "formats/format_table.h"
#include "formats/remote_dictionary.h"
#include "functions/date_functions.h"
#include "functions/day_numbers.h"

// Builds a format record from the data dictionary and tells later whether that definition has
// changed. The load takes a main record, whose letter bytes lead to the sub-records for
// descriptors, attributes, names and language texts, and fills the lists of the current format
// from them. Descriptors must come before names, texts, image and position table, because the
// field count and lengths size all of those. Load time and change time are both kept as a day
// number plus millionths of a day, so that they compare directly. A dictionary on a remote server
// takes a separate path for both tasks.
uint32_t g_dict_change_day = 0;
uint32_t g_dict_change_fraction = 0;
uint8_t g_format_refresh_pending = 0;

namespace {

constexpr uint32_t kMainRecordBytes = 96;
constexpr uint32_t kMillionths = 1000000;
constexpr uint32_t kSecondsPerDay = 86400;

// Accepts exactly n decimal digits. On any other byte it returns false and leaves *value as it
// was, so a caller's zero default survives.
bool digits(const uint8_t* p, uint32_t n, uint32_t* value) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + (p[i] - '0');
  }
  *value = v;
  return true;
}

// The change stamp of a main record: slashed "MM/DD/YY" with "HH:MI:SS",
// or 6 digits MMDDYY (at 66, or at 74 when that is not blank) with an
// optional "HHMISS". An unreadable stamp counts as the oldest possible.
void read_dict_change_stamp(const std::vector<uint8_t>& r) {
  // Zeroed first, so that every early return below leaves the oldest possible stamp. Callers read
  // the result from these two globals.
  g_dict_change_day = 0;
  g_dict_change_fraction = 0;
  if (r.size() < kMainRecordBytes) return;
  const uint8_t* d = r.data() + 66;
  uint32_t mm = 0, dd = 0, yy = 0, h = 0, mi = 0, s = 0;
  const uint8_t* t = nullptr;
  if (d[2] == '/' && d[5] == '/') {
    // Any failed part drops the whole stamp. The globals are assigned once everything has been
    // checked, so no half-read date gets out.
    if (!digits(d, 2, &mm) || !digits(d + 3, 2, &dd) || !digits(d + 6, 2, &yy)) return;
    t = r.data() + 82;
    if (t[0] != ' ' && !(digits(t, 2, &h) && t[2] == ':' && digits(t + 3, 2, &mi) && t[5] == ':' && digits(t + 6, 2, &s)))
      return;
  } else {
    if (r[74] != ' ') d = r.data() + 74;
    if (!digits(d, 2, &mm) || !digits(d + 2, 2, &dd) || !digits(d + 4, 2, &yy)) return;
    // The time follows directly on the six date digits, at 72 or, for a date taken from 74, at 80.
    // A blank first byte means no time, and h, mi and s stay 0 for midnight.
    t = d + 6;
    if (t[0] != ' ' && !(digits(t, 2, &h) && digits(t + 2, 2, &mi) && digits(t + 4, 2, &s))) return;
  }
  if (mm < 1 || mm > 12 || dd < 1 || dd > 31 || h > 23 || mi > 59 || s > 59) return;
  g_dict_change_day = static_cast<uint32_t>(civil_to_day_number(window_year(static_cast<int32_t>(yy)), static_cast<int32_t>(mm),
                                                                static_cast<int32_t>(dd)));
  const uint64_t secs = h * 3600u + mi * 60u + s;
  // Rounds to the nearest millionth: 12:00:00 is 43200 seconds and gives 500000, one second past
  // midnight gives 12. The product passes 32 bits, hence the 64-bit seconds. The last second of a
  // day gives 999988, still below a full day.
  g_dict_change_fraction = static_cast<uint32_t>((secs * kMillionths + kSecondsPerDay / 2) / kSecondsPerDay);
}

[[noreturn]] void corrupt() { raise_format_error(-kErrFormatCorrupt); }

constexpr char kFirstLanguageLetter = '5';
constexpr char kLanguageLetterShift = 4;  // sub-record letter = language code + 4

// The view's language texts (alternate field names): the sub-record of
// the language the system format's LANGUAGE-SUFFIX names, else the first
// language sub-record from "5" on. Byte 15 the entry size, entries from 17.
void load_language_texts(FormatRecord* f, int view, const uint8_t* name8) {
  const char wanted = wanted_language_letter();
  std::vector<uint8_t> sub;
  // Without a wanted letter the error is preset to "missing", which sends control straight into
  // the search below.
  int32_t err = wanted != 0 ? read_dictionary_sub_record('F', name8, wanted, kErrFormatCorrupt, &sub) : kDictMissingRecord;
  char letter = wanted;
  // Goes on only while the sub-record is missing. Success or any other error ends the loop, so a
  // read error is reported and not passed over for another language.
  for (int c = kFirstLanguageLetter; err == kDictMissingRecord && c < 0x7F; ++c) {
    letter = static_cast<char>(c);
    err = read_dictionary_sub_record('F', name8, letter, kErrFormatCorrupt, &sub);
  }
  // No language sub-record at all is no error: the view simply stays without texts.
  if (err == kDictMissingRecord) return;
  if (err != 0) raise_format_error(-err);
  if (sub.size() < kDictSubHeaderBytes + 2) corrupt();
  const uint32_t size = sub[15];
  // The size check uses the record's own field count, so the descriptors must already be loaded.
  // The sum is 64-bit, and a short sub-record is refused before the copy below could run past its
  // end.
  if (size == 0 || kDictSubHeaderBytes + 2 + static_cast<uint64_t>(size) * f->field_count > sub.size()) corrupt();
  f->text_size = static_cast<uint8_t>(size);
  f->lists[kListTexts + view].assign(sub.begin() + 17, sub.begin() + 17 + size * f->field_count);
  // Undoes the letter shift: sub-record "5" is stored as language "1".
  f->language[view] = static_cast<uint8_t>(letter - kLanguageLetterShift);
}

}  // namespace

char wanted_language_letter() {
  const uint8_t* d = nullptr;
  std::string suffix;
  // The first character of the suffix decides: "2" gives sub-record letter "6". A missing or empty
  // suffix gives 0, which load_language_texts takes as no preference.
  if (system_format_field("LANGUAGE-SUFFIX", &d, &suffix) && !suffix.empty())
    return static_cast<char>(suffix[0] + kLanguageLetterShift);
  return 0;
}

void size_format_image(FormatRecord* f, int view) {
  // The image starts at the first field, or at 0 when that is a key field.
  const uint8_t* first = format_field(f, 1);
  if (first == nullptr) corrupt();
  // The size is the start offset plus every field's length times its occurrences. With a non-key
  // first field at offset 4, lengths 10 and 2, and the second occurring 3 times, that is 4 + 10 +
  // 6 = 20 bytes.
  uint64_t size = field_is_key(first) ? 0 : field_offset(first);
  f->image_start = static_cast<uint16_t>(size);
  uint32_t keys = 0;
  for (uint32_t n = 1; n <= f->field_count; ++n) {
    const uint8_t* d = format_field(f, n);
    const uint32_t occ = field_occurrences(f, n);
    // Zero occurrences means that the descriptor says the field occurs but the attributes hold no
    // entry for it.
    if (occ == 0) corrupt();
    size += static_cast<uint64_t>(field_length(d)) * occ;
    if (field_is_key(d)) ++keys;
  }
  if (size > kFormatImageMax) corrupt();
  f->key_field_count = static_cast<uint8_t>(keys);
  // Replaces any image the view had, so its field values are lost here.
  f->lists[kListImage + view].assign(static_cast<size_t>(size), 0);
}

void current_load_stamp(uint32_t* day, uint32_t* fraction) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // Local time, so the stamp compares with the dictionary's change stamp only as far as that was
  // written in the same local time.
  localtime_r(&now, &tm);
  *day = static_cast<uint32_t>(civil_to_day_number(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday));
  const uint64_t secs = static_cast<uint64_t>(tm.tm_hour) * 3600 + tm.tm_min * 60 + tm.tm_sec;
  *fraction = static_cast<uint32_t>((secs * kMillionths + kSecondsPerDay / 2) / kSecondsPerDay);
}

void load_format_definition(const uint8_t* name8, int mode) {
  FormatRecord* f = g_cur_format;
  const int view = current_view();
  if (const int32_t err = open_dictionary_file()) raise_format_error(-err);
  DictionarySession session;
  // The remote loader gets the same name and mode and does the whole job. Nothing below runs for a
  // remote dictionary.
  if (g_dict_server != 0) {
    load_remote_format(name8, mode);
    return;
  }
  std::vector<uint8_t> main;
  // The key is "F" and the 8-byte name. The rest of the buffer is blanked so that nothing of an
  // earlier, longer key remains.
  std::memset(g_dict_key, ' ', sizeof g_dict_key);
  g_dict_key[0] = 'F';
  std::memcpy(g_dict_key + 1, name8, kFormatNameBytes);
  g_dict_key_length = kDictMainKeyBytes;
  int32_t err = read_dictionary_record(&main);
  if (err == kDictMissingRecord) raise_format_error(-kErrUndefinedFormat);
  if (err != 0) raise_format_error(-err);
  // The length check covers every fixed offset read from the main record below, the highest being
  // 95.
  if (main.size() < kMainRecordBytes || main[0] != 'F') corrupt();
  const char desc_letter = static_cast<char>(main[57]);
  const char attr_letter = static_cast<char>(main[60]);
  const char name_letter = static_cast<char>(main[63]);

  // The two excluded modes add to a record whose definition is already there. Descriptors,
  // attributes and names are shared by the views and stay as they are.
  if (mode != kLoadTextsOnly && mode != kLoadOtherView) {
    std::memcpy(f->name, name8, kFormatNameBytes);
    f->dict_class = main[90];
    f->record_length = load_be16(main.data() + 91);
    f->y_flag = main[95] == 'Y' ? 1 : 0;
    // Taken before the sub-records are read, so a change stamped while the load runs is not
    // earlier than this stamp and counts as a change afterwards.
    current_load_stamp(&f->stamp_day, &f->stamp_fraction);

    std::vector<uint8_t> sub;
    if ((err = read_dictionary_sub_record('F', name8, desc_letter, kErrFormatCorrupt, &sub)) != 0) raise_format_error(-err);
    if (sub.size() < kDictSubHeaderBytes + 2) corrupt();
    const uint32_t dsize = sub[15], count = sub[16];
    if (dsize < kMinDescriptorSize || count == 0 ||
        kDictSubHeaderBytes + 2 + static_cast<uint64_t>(dsize) * count > sub.size())
      corrupt();
    f->descriptor_size = static_cast<uint8_t>(dsize);
    f->field_count = static_cast<uint8_t>(count);
    f->lists[kListDescriptors].assign(sub.begin() + 17, sub.begin() + 17 + dsize * count);

    // The record may hold an earlier definition. Without this, a format that has no attribute
    // sub-record would keep the old sublists and offsets.
    f->lists[kListAttributes].clear();
    std::memset(f->attr_offsets, 0, sizeof f->attr_offsets);
    if (attr_letter != ' ') {
      if ((err = read_dictionary_sub_record('F', name8, attr_letter, kErrFormatCorrupt, &sub)) != 0)
        raise_format_error(-err);
      std::vector<uint8_t>& block = f->lists[kListAttributes];
      block.assign(sub.begin() + kDictSubHeaderBytes, sub.end());
      uint32_t at = 0;
      // Each offset points at a sublist's length bytes, counted from the start of the block. A
      // first sublist of 5 bytes puts the second at 0 + 2 + 5 = 7. Both checks are needed: one
      // before the length is read, one after stepping over the data.
      for (int k = 0; k < 8; ++k) {
        if (at + 2 > block.size()) corrupt();
        f->attr_offsets[k] = static_cast<uint16_t>(at);
        at += 2 + load_be16(block.data() + at);
        if (at > block.size()) corrupt();
      }
    }

    if ((err = read_dictionary_sub_record('F', name8, name_letter, kErrFormatCorrupt, &sub)) != 0) raise_format_error(-err);
    if (sub.size() < kDictSubHeaderBytes + 1) corrupt();
    // This sub-record has no count byte, so the names start at 16 and their number comes from the
    // descriptors.
    const uint32_t nsize = sub[15];
    if (nsize < kFieldNameBytes || kDictSubHeaderBytes + 1 + static_cast<uint64_t>(nsize) * count > sub.size()) corrupt();
    f->name_size = static_cast<uint8_t>(nsize);
    f->lists[kListNames].assign(sub.begin() + 16, sub.begin() + 16 + nsize * count);
    // A new definition number makes field numbers cached in program code under the old one fail
    // the tag test in cached_bound_field.
    renew_format_definition(f);
  }

  // Texts the view already has are kept and not read again.
  if (main[65] != ' ' && f->lists[kListTexts + view].empty()) load_language_texts(f, view, name8);

  // A texts-only load must not come here, since a new image would wipe the values the format
  // holds.
  if (mode != kLoadTextsOnly) size_format_image(f, view);
  if (mode != kLoadTextsOnly && mode != kLoadOtherView && main[93] != 0) {
    // The field position table: big-endian offset + 1 and length per field.
    std::vector<uint8_t>& p = f->lists[kListPositions];
    p.clear();
    for (uint32_t n = 1; n <= f->field_count; ++n) {
      const uint8_t* d = format_field(f, n);
      // The length covers all occurrences: a field at offset 0 with length 10 and 3 occurrences
      // gives the entry 00 01 00 1E.
      const uint32_t off = field_offset(d) + 1, len = field_length(d) * field_occurrences(f, n);
      const uint8_t e[4] = {static_cast<uint8_t>(off >> 8), static_cast<uint8_t>(off), static_cast<uint8_t>(len >> 8),
                            static_cast<uint8_t>(len)};
      p.insert(p.end(), e, e + 4);
    }
    f->position_count = f->field_count;
  }
  // Set last, so a load that raises an error on the way does not mark the view as loaded.
  f->kind[view] = kViewLoaded;
}

int32_t format_definition_changed() {
  FormatRecord* f = g_cur_format;
  if (f == nullptr) return 0;
  if (const int32_t err = open_dictionary_file()) return -err;
  DictionarySession session;
  // A remote server reports a changed definition in its load reply.
  if (g_dict_server != 0) return 0;
  std::vector<uint8_t> main;
  const int32_t err = dictionary_lookup('F', f->name, &main);
  if (err == kDictMissingRecord) return -kErrUndefinedFormat;
  if (err != 0) return -err;
  read_dict_change_stamp(main);
  // Only a load strictly later than the change counts as current. Loaded at 12:00:00 with a change
  // at 11:59:59, 500000 against 499988, gives 0; equal stamps give 1, as the change may have
  // followed within the same second. An unreadable change stamp is day 0 and so gives 0 for any
  // load stamp past it.
  const bool later = f->stamp_day > g_dict_change_day ||
                     (f->stamp_day == g_dict_change_day && f->stamp_fraction > g_dict_change_fraction);
  return later ? 0 : 1;
}
