// The engine's operations on an open ISAM pair: open, build, close, the
// cursor steps, write, rewrite, delete, adding and removing indexes.
// Updating operations end by raising the header's change counter. A write
// stores its data before its keys and a delete removes its keys before its
// data, so an interrupted operation leaves at worst a record no key reaches,
// never a key that reaches stale bytes.
#include "isam/isam_engine.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "engine/big_endian.h"
#include "isam/isam_files.h"
#include "statements/stmt_file_create.h"

// Set by fail(), and cleared on entry by the updating operations, open and build. isam_step does
// not clear it, so after a step it means something only when 0 came back.
int32_t g_isam_errno = 0;
// Owns the open pair: isam_open stores it here once complete, and isam_close deletes it.
IsamOpenFile* g_cur_isam_file = nullptr;

namespace {

int32_t fail(int32_t error) {
  g_isam_errno = error;
  return -1;
}

IsamKeyDescription& current(IsamOpenFile& f) { return f.keys[f.current_index]; }

// An index without key parts has no tree to follow, so steps in it go by record number, or by slot
// offset in kind 191.
bool record_order(IsamOpenFile& f) { return current(f).part_count == 0; }

int32_t bump_change_counter(IsamOpenFile& f) {
  // A set flag stands in for one raise: it is cleared and the counter left alone, and the next
  // call raises again.
  if (f.counter_raised) {
    f.counter_raised = false;
    return 0;
  }
  if (f.kind == kIsamKindCompat) {
    char text[14];
    isam_time_text(text);
    if (isam_put_header_bytes(f, kHdr191ModifiedText, reinterpret_cast<const uint8_t*>(text), 14) != 0) return -1;
  }
  const uint32_t c = isam_header_u32(f, f.hdr.change_counter);
  if (isam_put_header_u32(f, f.hdr.change_counter, c + 1) != 0) return -1;
  // The cached value follows what was just written to the header, so the two agree after this
  // file's own updates.
  f.cached_counter = c + 1;
  return 0;
}


// Record-number order: the next record in use from r (inclusive) upward or
// downward. 1 found, 0 none, -1 error. Kind 191 walks its slots upward
// only: a slot is found only through the ones before it.
int32_t scan_records(IsamOpenFile& f, int64_t r, int direction, uint32_t* out) {
  if (f.kind == kIsamKindCompat) {
    if (direction < 0) return 0;
    const uint32_t from = static_cast<uint32_t>(r);
    // A start below the header's end is no slot. It falls through to isam_next_record_after, which
    // begins at the first one.
    if (from >= kIsamDataHeader) {
      const int32_t u = isam_record_in_use(f, from);
      if (u != 0) {
        if (u == 1) *out = from;
        return u;
      }
    }
    return isam_next_record_after(f, from, out);
  }
  const uint32_t high = isam_highest_record(f);
  // r is signed and 64 bits wide, so a downward scan from record 1 reaches 0 and stops instead of
  // wrapping.
  for (; r >= 1 && r <= static_cast<int64_t>(high); r += direction) {
    const int32_t u = isam_record_in_use(f, static_cast<uint32_t>(r));
    if (u < 0) return -1;
    if (u == 1) {
      *out = static_cast<uint32_t>(r);
      return 1;
    }
  }
  return 0;
}

// Returns the record number, or 0 with g_isam_errno set. A step that finds nothing leaves the
// cursor's record and key in place and changes just its boundary flags.
uint32_t step_record_order(IsamOpenFile& f, IsamStep step, const uint8_t* key) {
  IsamCursor& c = f.cursor;
  uint32_t found = 0;
  int32_t r = 0;
  switch (step) {
    case IsamStep::kFirst:
      r = scan_records(f, f.kind == kIsamKindCompat ? 0 : 1, 1, &found);
      break;
    case IsamStep::kLast:
      r = f.kind == kIsamKindCompat ? 0 : scan_records(f, isam_highest_record(f), -1, &found);
      break;
    case IsamStep::kNext:
      if (c.at_end) return fail(kIsamEEndFile), 0;
      // In kind 191 the slot after c.record is not at c.record + 1, so the walk needs that slot's
      // size. In the other kinds a cursor on record 5 scans from 6, or from 5 itself when
      // next_inclusive is set.
      if (f.kind == kIsamKindCompat && c.valid && !c.next_inclusive)
        r = isam_next_record_after(f, c.record, &found);
      else
        r = scan_records(f, c.valid ? c.record + (c.next_inclusive ? 0 : 1) : 1, 1, &found);
      break;
    case IsamStep::kPrevious:
      // A cursor without a position has nothing before it. Stepping back does not start from the
      // last record, whereas stepping forward does start from the first.
      if (c.at_start || !c.valid) return fail(kIsamEEndFile), 0;
      r = scan_records(f, static_cast<int64_t>(c.record) - (c.prev_inclusive ? 0 : 1), -1, &found);
      break;
    // The three keyed steps share this case: the key is a four-byte big-endian record number, and
    // it has to be in use. A greater-than step does not search onward here.
    default: {
      const uint32_t want = key != nullptr ? load_be32(key) : 0;
      if (want == 0) return fail(kIsamENoRec), 0;
      r = isam_record_in_use(f, want);
      if (r == 1) found = want;
      if (r == 0) return fail(kIsamENoRec), 0;
      break;
    }
  }
  if (r < 0) return 0;
  // Running off an end makes the opposite direction inclusive. With records 1 to 3 and the cursor
  // on 3, a next step fails, and the previous step after it returns 3 rather than 2.
  if (r == 0) {
    if (step == IsamStep::kPrevious) {
      c.at_start = true;
      c.next_inclusive = true;
    } else {
      c.at_end = true;
      c.prev_inclusive = true;
    }
    return fail(kIsamEEndFile), 0;
  }
  c.valid = true;
  c.next_inclusive = c.prev_inclusive = c.at_end = c.at_start = false;
  c.record = found;
  c.serial = 0;
  // The cursor's key holds the record number in the same big-endian form that a keyed step reads.
  put_be32(c.key, found);
  f.current_record = found;
  return found;
}

}  // namespace

// Takes one step in the current index and returns the record, or 0 with g_isam_errno set. key
// matters for the equal and greater steps alone.
uint32_t isam_step(IsamOpenFile& f, IsamStep step, const uint8_t* key) {
  if (record_order(f)) return step_record_order(f, step, key);
  IsamKeyDescription& d = current(f);
  IsamCursor& c = f.cursor;
  IsamEntry e{};
  int32_t r = 0;
  switch (step) {
    case IsamStep::kFirst:
      r = isam_tree_first(f, d, &e);
      break;
    case IsamStep::kLast:
      r = isam_tree_last(f, d, &e);
      break;
    case IsamStep::kNext:
      if (c.at_end) return fail(kIsamEEndFile), 0;
      // A later next step searches from the saved key and serial, not from a place in a node, so
      // it still works after the entry itself was deleted. The sixth argument asks for an entry
      // strictly past that position, unless next_inclusive is set.
      if (!c.valid)
        r = isam_tree_first(f, d, &e);
      else
        r = isam_tree_seek_forward(f, d, c.key, c.serial, IsamSerialBound::kExact, !c.next_inclusive, &e);
      break;
    case IsamStep::kPrevious:
      if (c.at_start || !c.valid) return fail(kIsamEEndFile), 0;
      r = isam_tree_seek_backward(f, d, c.key, c.serial, IsamSerialBound::kExact, !c.prev_inclusive, &e);
      break;
    case IsamStep::kEqual:
    case IsamStep::kGreaterEqual:
      // Serial 0 with the low bound lands on the first entry at or above the key, ahead of its
      // duplicates.
      r = isam_tree_seek_forward(f, d, key, 0, IsamSerialBound::kLow, false, &e);
      // The comparison uses compare_length, which may be shorter than the key, so an entry can
      // match on its leading bytes. The value 2 marks an entry found but not equal, and it ends as
      // "no record" below.
      if (r == 1 && step == IsamStep::kEqual && isam_compare_keys(d, e.key, key, d.compare_length) != 0) r = 2;
      break;
    case IsamStep::kGreater:
      // The high bound, taken exclusively, passes over all duplicates of the key.
      r = isam_tree_seek_forward(f, d, key, 0, IsamSerialBound::kHigh, true, &e);
      break;
  }
  // An error leaves the cursor as it was. Of the searches that merely find nothing, a next or
  // previous step changes the boundary flags and the others change nothing.
  if (r < 0) return 0;
  if (r != 1) {
    if (step == IsamStep::kNext) {
      c.at_end = true;
      c.prev_inclusive = true;
      return fail(kIsamEEndFile), 0;
    }
    if (step == IsamStep::kPrevious) {
      c.at_start = true;
      c.next_inclusive = true;
      return fail(kIsamEEndFile), 0;
    }
    return fail(step == IsamStep::kFirst || step == IsamStep::kLast ? kIsamEEndFile : kIsamENoRec), 0;
  }
  // Record numbers start at 1 and slot offsets at the end of the data header, so an entry naming
  // record 0 cannot be genuine.
  if (e.record == 0) return fail(kIsamEDamaged), 0;
  // A step that does not move past the entry it left is a damaged tree (a
  // branch key that sends the descent back): reading on would never end.
  if ((step == IsamStep::kNext || step == IsamStep::kPrevious) && c.valid) {
    // The position is compared by full key, then by serial where duplicates are allowed.
    int32_t order = isam_compare_keys(d, e.key, c.key, d.key_length);
    if (order == 0 && (d.flags & kIsamDuplicates)) order = e.serial < c.serial ? -1 : e.serial > c.serial ? 1 : 0;
    // An equal position held by another record counts as movement, so an entry replaced since the
    // last step is not taken for damage.
    if (order == 0 && e.record != c.record) order = step == IsamStep::kNext ? 1 : -1;
    // An inclusive step may return the very entry the cursor stands on, so equality is accepted
    // then.
    const bool inclusive = step == IsamStep::kNext ? c.next_inclusive : c.prev_inclusive;
    const bool moved = step == IsamStep::kNext ? order > 0 : order < 0;
    if (!moved && !(inclusive && order == 0)) return fail(kIsamEDamaged), 0;
  }
  isam_set_cursor(f, e);
  return e.record;
}

// Runs a real step and puts the cursor and current_record back. out receives the cursor as the
// step left it, boundary flags included, while g_isam_errno keeps what the step set.
uint32_t isam_peek(IsamOpenFile& f, IsamStep step, const uint8_t* key, IsamCursor* out) {
  const IsamCursor saved = f.cursor;
  const uint32_t saved_record = f.current_record;
  const uint32_t r = isam_step(f, step, key);
  if (out != nullptr) *out = f.cursor;
  f.cursor = saved;
  f.current_record = saved_record;
  return r;
}

void isam_set_cursor(IsamOpenFile& f, const IsamEntry& e) {
  IsamCursor& c = f.cursor;
  c.valid = true;
  // With the inclusive flags off, the next step in either direction leaves this entry instead of
  // returning it again.
  c.next_inclusive = c.prev_inclusive = c.at_end = c.at_start = false;
  std::memcpy(c.key, e.key, sizeof c.key);
  c.serial = e.serial;
  c.record = e.record;
  f.current_record = e.record;
}

// n may equal key_count, which selects the entry behind the counted indexes. Choosing the index
// already current keeps the position. A change clears the cursor but leaves current_record alone.
int32_t isam_select_index(IsamOpenFile& f, int32_t n) {
  if (n < 0 || n > f.key_count) return fail(kIsamEBadArg);
  if (n != f.current_index) {
    f.current_index = static_cast<int16_t>(n);
    f.cursor = IsamCursor{};
  }
  return 0;
}

// rec must hold the bytes the record is filed under, because its key is built from them. Entries
// sharing that key are walked until one names this record, so the cost grows with the number of
// duplicates.
int32_t isam_position_on_record(IsamOpenFile& f, uint32_t record, const uint8_t* rec) {
  IsamCursor& c = f.cursor;
  if (record_order(f)) {
    c = IsamCursor{};
    c.valid = true;
    c.record = record;
    put_be32(c.key, record);
    f.current_record = record;
    return 0;
  }
  IsamKeyDescription& d = current(f);
  uint8_t key[kIsamMaxKeyLength + 1];
  if (isam_build_key(d, rec, f.record_length, key) != 0) return -1;
  IsamEntry e{};
  int32_t r = isam_tree_seek_forward(f, d, key, 0, IsamSerialBound::kLow, false, &e);
  while (r == 1) {
    if (isam_compare_keys(d, e.key, key, d.key_length) != 0) break;
    if (e.record == record) {
      isam_set_cursor(f, e);
      return 0;
    }
    const uint32_t serial = e.serial;
    r = isam_tree_seek_forward(f, d, e.key, serial, IsamSerialBound::kExact, true, &e);
    // Each step goes to a higher serial of the key; a tree out of order
    // would send the walk round in a circle.
    if (r == 1 && isam_compare_keys(d, e.key, key, d.key_length) == 0 && e.serial <= serial) return fail(kIsamEDamaged);
  }
  if (r < 0) return -1;
  // The key is missing, or no entry under it names this record.
  return fail(kIsamENoCurr);
}

namespace {

// One slot per index in the key buffers, large enough for the longest key, so index i's key starts
// at i x kKeySlot.
constexpr uint32_t kKeySlot = kIsamMaxKeyLength + 1;

// isam_find_duplicate, leaving the key of each unique sort i it built at
// keys + i * kKeySlot.
int64_t find_duplicate(IsamOpenFile& f, const uint8_t* record, int32_t* index, bool keep_descent, uint8_t* keys) {
  int64_t holder = 0;
  *index = -1;
  // Going from the last index down makes index 0 the last one searched, so a kept descent fits the
  // first insert when that index is unique. It also leaves *index at the lowest index in conflict.
  for (int32_t i = f.key_count - 1; i >= 0; --i) {
    IsamKeyDescription& d = f.keys[i];
    if (d.flags & kIsamDuplicates) continue;
    uint8_t* key = keys + static_cast<uint32_t>(i) * kKeySlot;
    if (isam_build_key(d, record, f.record_length, key) != 0) return -1;
    IsamEntry e{};
    const int32_t r = keep_descent ? isam_tree_seek_new_key(f, d, key, &e)
                                   : isam_tree_seek_forward(f, d, key, 0, IsamSerialBound::kLow, false, &e);
    if (r < 0) return -1;
    if (r == 1 && isam_compare_keys(d, e.key, key, d.key_length) == 0) {
      // If record 7 holds the key in index 1 and record 9 the key in index 0, the result is 7 and
      // *index is key_count, which is no valid index position.
      if (holder != 0 && holder != e.record) {
        // Two different records hold the keys: no single record to replace.
        *index = f.key_count;
        return holder;
      }
      holder = e.record;
      *index = i;
    }
  }
  return holder;
}

}  // namespace

int64_t isam_find_duplicate(IsamOpenFile& f, const uint8_t* record, int32_t* index, bool keep_descent) {
  // The buffer below holds kIsamMaxKeys slots, so a larger count has to be refused before it is
  // filled.
  if (f.key_count > kIsamMaxKeys) return fail(kIsamEBadFile);
  uint8_t keys[kIsamMaxKeys * kKeySlot];
  return find_duplicate(f, record, index, keep_descent, keys);
}

namespace {

// The number of a new record that could not be stored. The highest one
// just taken goes back by lowering the count, which needs no room on a
// disk that may just have run full; any other joins the free list.
int32_t give_back_number(IsamOpenFile& f, uint32_t n) {
  // Kind 191 names records by slot offset, so lowering a highest number does not apply to it and
  // the slot goes to the free list.
  if (f.kind != kIsamKindCompat && isam_header_u32(f, kHdrHighRecord) == n)
    return isam_put_header_u32(f, kHdrHighRecord, n - 1);
  return isam_free_record_number(f, n);
}

// A new record; *current takes its entry in the current index (when that
// is a tree), so the cursor can stand on it without a search.
int32_t add_new_record(IsamOpenFile& f, const uint8_t* record, uint32_t length, IsamEntry* current) {
  g_isam_errno = 0;
  int32_t index = -1;
  constexpr uint32_t K = kKeySlot;
  uint8_t keys[kIsamMaxKeys * K];
  if (f.key_count > kIsamMaxKeys) return fail(kIsamEBadFile);
  // Whole slots are copied into the cursor's entry later, so the bytes beyond each key's own
  // length are set to zero first.
  if (f.key_count > 0) std::memset(keys, 0, static_cast<size_t>(f.key_count) * K);
  // The search for a duplicate leaves its descent for the first key's
  // insert, and the keys of the unique sorts it built.
  const int64_t holder = find_duplicate(f, record, &index, true, keys);
  if (holder < 0) return -1;
  if (holder > 0) return fail(kIsamEDupl);
  if (f.key_count < 0) return fail(kIsamEBadFile);
  // The search skipped the indexes that allow duplicates, so their keys are built here. This comes
  // before the update mark, so a key that cannot be built fails with nothing to undo.
  for (int32_t i = 0; i < f.key_count; ++i)
    if ((f.keys[i].flags & kIsamDuplicates) && isam_build_key(f.keys[i], record, f.record_length, keys + i * K) != 0)
      return -1;
  // The mark follows the write: 1 without a record before a number is taken, 2 with the number
  // while the data is stored, 1 with the number while keys go in, and 0 once all is done.
  if (isam_mark_update(f, 1, 0) != 0) return -1;
  const uint32_t n = isam_new_record_number(f, length);
  if (n == 0) return -1;
  if (isam_mark_update(f, 2, n) != 0) return -1;
  // The data first: a key never reaches bytes that are not there yet.
  if (isam_write_data(f, n, record, length) != 0) {
    // Saved first, because the undo calls below can overwrite g_isam_errno.
    const int32_t err = g_isam_errno;
    const bool undone = isam_mark_deleted(f, n) == 0 && give_back_number(f, n) == 0;
    bump_change_counter(f);
    // An undo that failed leaves the mark for the repair.
    if (undone) isam_mark_update(f, 0, 0);
    return fail(err);
  }
  if (isam_mark_update(f, 1, n) != 0) return -1;
  for (int32_t i = 0; i < f.key_count; ++i) {
    uint32_t serial = 0;
    if (isam_tree_insert(f, f.keys[i], keys + i * K, n, UINT32_MAX, &serial) != 0) {
      const int32_t err = g_isam_errno;
      // Undo: the keys already in, the data, the number.
      bool undone = true;
      // undone stands to the right of &&, so each key is removed even after an earlier removal
      // failed. The number, by contrast, is given back on the next line only if the data was
      // marked deleted.
      for (int32_t k = 0; k < i; ++k) undone = isam_tree_remove(f, f.keys[k], keys + k * K, n) == 1 && undone;
      undone = isam_mark_deleted(f, n) == 0 && give_back_number(f, n) == 0 && undone;
      bump_change_counter(f);
      if (undone) isam_mark_update(f, 0, 0);
      return fail(err);
    }
    // Keeps the key and the serial the insert reported. The serial lets later steps resume at the
    // right place among duplicates.
    if (i == f.current_index && current != nullptr) {
      std::memcpy(current->key, keys + i * K, K);
      current->serial = serial;
      current->record = n;
    }
  }
  f.current_record = n;
  if (bump_change_counter(f) != 0) return -1;
  return isam_mark_update(f, 0, 0);
}

// A kept descent lasts no longer than the write it was kept for.
int32_t write_new_record(IsamOpenFile& f, const uint8_t* record, uint32_t length, IsamEntry* current) {
  const int32_t r = add_new_record(f, record, length, current);
  isam_tree_forget_descent();
  return r;
}

}  // namespace

// current_record becomes the new record, but the cursor stays on its old entry, so stepping goes
// on from there.
int32_t isam_write_record(IsamOpenFile& f, const uint8_t* record, uint32_t length) {
  return write_new_record(f, record, length, nullptr);
}

// Unlike isam_write_record, this also moves the cursor onto the new record. In record order there
// is no tree entry to take, so the position is set from the number.
int32_t isam_write_current(IsamOpenFile& f, const uint8_t* record, uint32_t length) {
  IsamEntry entry{};
  if (write_new_record(f, record, length, &entry) != 0) return -1;
  if (record_order(f)) return isam_position_on_record(f, f.current_record, record);
  isam_set_cursor(f, entry);
  return 0;
}

int32_t isam_rewrite(IsamOpenFile& f, const uint8_t* record, uint32_t length) {
  g_isam_errno = 0;
  const uint32_t n = f.current_record;
  if (n == 0) return fail(kIsamENoCurr);
  // The old bytes are needed because each old key has to be rebuilt before it can be found and
  // removed.
  std::vector<uint8_t> old(f.record_length);
  uint32_t old_length = 0;
  if (isam_read_data(f, n, old.data(), false, &old_length) != 0)
    return fail(g_isam_errno == kIsamENoRec ? kIsamENoCurr : g_isam_errno);
  // A variable-length record whose slot size changes moves to a new slot
  // at the data end; every index then files it under its new number.
  const bool moves = f.kind == kIsamKindCompat && isam_slot_size(f, length) != isam_slot_size(f, old_length);
  constexpr uint32_t K = kIsamMaxKeyLength + 1;
  std::vector<uint8_t> okeys(static_cast<size_t>(f.key_count) * K), nkeys(static_cast<size_t>(f.key_count) * K);
  // All keys are built and checked before the update mark is set, so a duplicate or a bad key
  // leaves the file untouched.
  for (int32_t i = 0; i < f.key_count; ++i) {
    IsamKeyDescription& d = f.keys[i];
    if (isam_build_key(d, old.data(), f.record_length, okeys.data() + i * K) != 0) return -1;
    if (isam_build_key(d, record, f.record_length, nkeys.data() + i * K) != 0) return -1;
    // The vectors start as zeros, so whole slots can be compared. An unchanged key needs no
    // search, since the entry found would be the record's own.
    if ((d.flags & kIsamDuplicates) || std::memcmp(okeys.data() + i * K, nkeys.data() + i * K, K) == 0) continue;
    IsamEntry e{};
    const int32_t r = isam_tree_seek_forward(f, d, nkeys.data() + i * K, 0, IsamSerialBound::kLow, false, &e);
    if (r < 0) return -1;
    if (r == 1 && e.record != n && isam_compare_keys(d, e.key, nkeys.data() + i * K, d.key_length) == 0)
      return fail(kIsamEDupl);
  }
  if (isam_mark_update(f, 1, n) != 0) return -1;
  uint32_t to = n;
  if (moves) {
    to = isam_alloc_data_space(f, length);
    if (to == 0) return -1;
  }
  if (isam_write_data(f, to, record, length) != 0) {
    const int32_t err = g_isam_errno;
    // The old slot has not been touched yet and still holds the record, so giving back the new one
    // is enough.
    if (moves) {
      isam_mark_deleted(f, to);
      isam_free_record_number(f, to);
    }
    bump_change_counter(f);
    // In place, a failed write changed no byte of the record.
    if (!moves) isam_mark_update(f, 0, 0);
    return fail(err);
  }
  int32_t first_error = 0;
  bool current_moved = false;
  for (int32_t i = 0; i < f.key_count; ++i) {
    // A moved record is filed again even under an unchanged key, because each entry carries the
    // record number.
    if (!moves && std::memcmp(okeys.data() + i * K, nkeys.data() + i * K, K) == 0) continue;
    // A failure in one index does not stop the others, and the first error is the one reported.
    // Only a negative result counts as failure, so a key that was already absent is tolerated.
    if (isam_tree_remove(f, f.keys[i], okeys.data() + i * K, n) < 0) {
      if (first_error == 0) first_error = g_isam_errno;
      continue;
    }
    if (isam_tree_insert(f, f.keys[i], nkeys.data() + i * K, to, UINT32_MAX, nullptr) != 0 && first_error == 0)
      first_error = g_isam_errno;
    if (i == f.current_index) current_moved = true;
  }
  // The old slot joins its free chain once no key reaches it.
  if (moves && first_error == 0 && (isam_mark_deleted(f, n) != 0 || isam_free_record_number(f, n) != 0))
    first_error = g_isam_errno;
  bump_change_counter(f);
  // After an error the mark stays set, as the indexes and the data may no longer agree.
  if (first_error == 0) isam_mark_update(f, 0, 0);
  f.current_record = to;
  // If the current index kept its entry, the cursor's key and serial still hold and no search is
  // needed.
  if (current_moved || moves) isam_position_on_record(f, to, record);
  return first_error != 0 ? fail(first_error) : 0;
}

int32_t isam_delete_current(IsamOpenFile& f) {
  g_isam_errno = 0;
  const uint32_t n = f.current_record;
  // A successful delete leaves current_record at 0, so a second delete without a step in between
  // ends here.
  if (n == 0) return fail(kIsamENoCurr);
  // Kept from call to call: its room is not asked for again.
  static std::vector<uint8_t> old;
  old.resize(f.record_length);
  if (isam_read_data(f, n, old.data(), false) != 0) return fail(g_isam_errno == kIsamENoRec ? kIsamENoCurr : g_isam_errno);
  if (isam_mark_update(f, 1, n) != 0) return -1;
  int32_t first_error = 0;
  uint8_t key[kIsamMaxKeyLength + 1];
  // The remaining indexes are still worked through after an error, so as few keys as possible go
  // on pointing at the record.
  for (int32_t i = 0; i < f.key_count; ++i) {
    if (isam_build_key(f.keys[i], old.data(), f.record_length, key) != 0 ||
        isam_tree_remove(f, f.keys[i], key, n) < 0) {
      if (first_error == 0) first_error = g_isam_errno;
    }
  }
  // Data and number are given back only when no key can reach them.
  if (first_error == 0) {
    if (isam_mark_deleted(f, n) != 0 || isam_free_record_number(f, n) != 0) first_error = g_isam_errno;
  }
  bump_change_counter(f);
  if (first_error == 0) isam_mark_update(f, 0, 0);
  // The cursor stays where the record was, so that stepping goes on.
  f.cursor.next_inclusive = f.cursor.prev_inclusive = false;
  // A rewrite or another delete now fails with "no current record" until a step or a write sets
  // one. The cursor's saved key still serves for stepping.
  f.current_record = 0;
  return first_error != 0 ? fail(first_error) : 0;
}

int32_t isam_add_index(IsamOpenFile& f, const IsamKeyDescription& desc) {
  g_isam_errno = 0;
  if (f.key_count >= kIsamMaxKeys) return fail(kIsamEBadKey);
  if (isam_match_key_description(&f, desc, 1, 0) != 0) return -1;
  // Mode 2 yields the position of a matching description, as isam_delete_index uses it, so zero or
  // more means the index exists already.
  if (isam_match_key_description(&f, desc, 2, 0) >= 0) return fail(kIsamEBadKey);
  IsamKeyDescription d = desc;
  // The length is summed from the parts whatever the caller supplied. Parts of 10 and 4 bytes give
  // 14.
  d.key_length = 0;
  for (int16_t i = 0; i < d.part_count; ++i) d.key_length = static_cast<int16_t>(d.key_length + d.parts[i].length);
  d.compare_length = d.key_length;
  // Here the caller's name is replaced by the index's position, counted from 0 and written in
  // decimal.
  if (f.kind != kIsamKindMsort) {
    std::memset(d.name, 0, sizeof d.name);
    write_small_decimal(d.name, f.key_count);
  }
  if (isam_mark_update(f, 1, 0) != 0) return -1;
  if (isam_write_key_description(f, d, true) != 0) return -1;
  // The entry behind the counted indexes moves up one, since isam_select_index can still choose
  // it. The limit checked above leaves room for it.
  f.keys[f.key_count + 1] = f.keys[f.key_count];
  f.keys[f.key_count] = d;
  ++f.key_count;
  IsamKeyDescription& added = f.keys[f.key_count - 1];
  std::vector<uint8_t> rec(f.record_length);
  uint8_t key[kIsamMaxKeyLength + 1];
  int32_t error = 0;
  // n is both the place to search from and the result, so each pass goes on after the record just
  // filed. Zero starts before the first record in either numbering.
  for (uint32_t n = 0; error == 0;) {
    const int32_t u = isam_next_record_after(f, n, &n);
    if (u < 0) {
      error = g_isam_errno;
      break;
    }
    if (u == 0) break;
    if (isam_read_data(f, n, rec.data(), false) != 0 || isam_build_key(added, rec.data(), f.record_length, key) != 0) {
      error = g_isam_errno;
      break;
    }
    // Existing records may already share a key, and this is where that shows. The new index then
    // remains in the file, partly filled.
    if (!(added.flags & kIsamDuplicates)) {
      IsamEntry e{};
      const int32_t r = isam_tree_seek_forward(f, added, key, 0, IsamSerialBound::kLow, false, &e);
      if (r < 0 || (r == 1 && isam_compare_keys(added, e.key, key, added.key_length) == 0)) {
        error = r < 0 ? g_isam_errno : kIsamEDupl;
        break;
      }
    }
    if (isam_tree_insert(f, added, key, n, UINT32_MAX, nullptr) != 0) error = g_isam_errno;
  }
  bump_change_counter(f);
  // A sort left half built stays marked until it is deleted again.
  if (error == 0) isam_mark_update(f, 0, 0);
  return error != 0 ? fail(error) : 0;
}

int32_t isam_delete_index(IsamOpenFile& f, const IsamKeyDescription& d) {
  g_isam_errno = 0;
  const int32_t n = isam_match_key_description(&f, d, 2, 0);
  if (n < 0) return fail(kIsamEBadKey);
  // The index at position 0 is the primary one and cannot be removed.
  if (n == 0) return fail(kIsamEPrimKey);
  // Copied because the entry leaves f.keys before isam_tree_free needs it.
  const IsamKeyDescription gone = f.keys[n];
  if (isam_mark_update(f, 1, 0) != 0) return -1;
  // The description goes before the nodes, so an interruption leaves nodes that nothing refers to
  // rather than a description leading to freed ones.
  if (isam_remove_key_description(f, n) != 0) return -1;
  const bool freed = isam_tree_free(f, gone) == 0;
  // Losing the current index falls back to index 0 with a fresh cursor. When a lower one goes, the
  // number follows the shift: with index 3 current, deleting index 1 makes it 2 and the position
  // is kept.
  if (f.current_index == n) {
    f.current_index = 0;
    f.cursor = IsamCursor{};
  } else if (f.current_index > n) {
    --f.current_index;
  }
  bump_change_counter(f);
  if (freed) isam_mark_update(f, 0, 0);
  return 0;
}

// n counts from 1 here, unlike in isam_select_index. Zero succeeds and leaves out untouched.
int32_t isam_key_info(IsamOpenFile& f, IsamKeyDescription* out, int32_t n) {
  if (n < 0) return fail(kIsamEBadArg);
  if (n == 0) return 0;
  if (n > f.key_count) return fail(kIsamENoIndex);
  *out = f.keys[n - 1];
  return 0;
}

// Compares the whole name field, so name must supply that many bytes, padding included. The result
// counts from 1, as isam_key_info expects, and of two equal names the later index is found.
int32_t isam_find_key_by_name(IsamOpenFile& f, IsamKeyDescription* out, const char* name) {
  for (int32_t i = f.key_count - 1; i >= 0; --i) {
    if (std::memcmp(f.keys[i].name, name, sizeof f.keys[i].name) == 0) {
      if (out != nullptr) *out = f.keys[i];
      return i + 1;
    }
  }
  return fail(kIsamENoIndex);
}

int64_t isam_record_count() {
  IsamOpenFile* f = g_cur_isam_file;
  if (f == nullptr) return -1;
  // Kind 191's records are counted by walking the slots, so the cost grows with the file. The
  // other kinds subtract: a highest number of 10 with 3 free leaves 7.
  if (f->kind == kIsamKindCompat) {
    int64_t count = 0;
    for (uint32_t n = 0;;) {
      const int32_t u = isam_next_record_after(*f, n, &n);
      if (u < 0) return -1;
      if (u == 0) return count;
      ++count;
    }
  }
  const uint32_t high = isam_header_u32(*f, kHdrHighRecord);
  const int64_t free_count = isam_count_free_records(*f);
  // More free numbers than were ever given out means damage, and the subtraction would go below
  // zero.
  if (free_count < 0 || free_count > high) return -1;
  return high - free_count;
}

int32_t isam_open() {
  g_isam_errno = 0;
  // Held by the smart pointer until the end, so each early return frees it and g_cur_isam_file is
  // left unchanged.
  std::unique_ptr<IsamOpenFile> f(new (std::nothrow) IsamOpenFile());
  if (!f) return fail(kIsamEBadMem);
  uint8_t h[kIsamHeaderRead] = {};
  if (pread_retry(0, h, kIsamHeaderRead, 0) != kIsamHeaderRead) return fail(kIsamEBadFile);
  const uint16_t magic = isam_current_files().kisam_magic;
  int32_t kind = isam_kind_from_header(h);
  // When the current magic is not 0xFE53, it alone decides: the file must begin with it, and the
  // kind found from the header is dropped.
  if (magic != 0xFE53) kind = load_be16(h) == magic ? kIsamKindKisam : -1;
  uint32_t first_description = 0;
  if (kind == kIsamKindCompat) {
    // Kind 191 stores the node size less 2 and the other kinds less 1, so a 1024-byte node appears
    // as 1022 or 1023.
    isam_set_geometry(*f, kIsamKindCompat, load_be16(h + 174) + 2u);
    f->record_length = load_be16(h + 56);
    f->min_length = load_be16(h + 60);
    f->record_mode = h[48];
    // A 12-bit length reaches 4095, so longer records need the four-byte prefix. isam_build
    // applies the same rule, as the width is not read from the header.
    f->prefix_width = f->record_length <= 4095 ? 2 : 4;
    f->serial_width = h[143];
    f->key_count = static_cast<int16_t>(load_be16(h + 140));
    first_description = load_be32(h + 148);
    if (f->record_mode > 1 || f->min_length > f->record_length || first_description % f->node_size != 0)
      return fail(kIsamEBadFile);
  } else if (kind == kIsamKindMsort || kind == kIsamKindKisam) {
    isam_set_geometry(*f, static_cast<uint8_t>(kind), load_be16(h + 6) + 1u);
    f->record_length = load_be16(h + 13);
    f->serial_width = h[11];
    f->key_count = static_cast<int16_t>(load_be16(h + 8));
    f->record_limit = kind == kIsamKindMsort ? load_be32(h + kHdrRecordLimit) : 0;
    first_description = load_be32(h + 15);
  } else {
    return fail(kIsamEBadFile);
  }
  // Checked before the node size is used for the buffer and the key count for reading
  // descriptions.
  if (f->node_size < 128 || (f->node_size & 1) || f->key_count > kIsamMaxKeys ||
      (f->serial_width != 2 && f->serial_width != 4))
    return fail(kIsamEBadFile);
  if (f->record_length > kIsamMaxRecord || f->record_length == 0) return fail(kIsamEBadKey);
  // The buffer takes the larger size, because the header bytes copied into it next may be more
  // than one node holds.
  f->node.assign(std::max<uint32_t>(f->node_size, kIsamHeaderRead), 0);
  std::memcpy(f->node.data(), h, kIsamHeaderRead);
  if (isam_read_key_descriptions(*f, first_description) != 0) return -1;
  f->current_index = 0;
  // Without a mapping the engine reads and writes the index file itself.
  if (const IsamFiles files = isam_current_files(); files.mappable) {
    f->map.map(files.index_fd, files.writable);
    // Kind 191's data file stays unmapped, because record_span finds bytes by fixed record length
    // and its slots vary in size.
    if (kind != kIsamKindCompat) f->data_map.map(files.data_fd, files.writable);
  }
  // The pointer is overwritten without a delete, so a pair opened earlier must have been closed by
  // then.
  g_cur_isam_file = f.release();
  return 0;
}

void isam_close() {
  // Done before the delete, so that no remembered insert path outlives the pair it was taken from.
  isam_tree_forget_insert_path();
  delete g_cur_isam_file;
  g_cur_isam_file = nullptr;
}

namespace {

// Kind 191's headers: the data file's 128 bytes, then the index header
// that repeats them. The free-space table of variable-length records is
// the first slot.
int32_t build_compat_headers(IsamOpenFile& f, uint8_t* b) {
  // b must arrive zeroed, since just the fields that differ from zero are set. One buffer serves
  // both headers.
  char text[14];
  isam_time_text(text);
  b[0] = 0x30;
  b[1] = 0x7E;
  std::memcpy(b + 8, text, 14);
  std::memcpy(b + 22, text, 14);
  b[37] = 0x3E;
  b[39] = 0x02;
  b[48] = f.record_mode;
  put_be16(b + 56, f.record_length);
  put_be16(b + 60, f.min_length);
  b[76] = 0x04;
  put_be32(b + 108, 0x410001C7);
  // Written before the index fields are added below, so the data file's header does not carry
  // them. The first two bytes are then changed for the index file.
  if (pwrite_retry(0, b, kIsamDataHeader, 1) != kIsamDataHeader) return fail(kIsamEBadFile);
  b[0] = 0x31;
  b[1] = 0xFE;
  put_be32(b + 104, 1);
  put_be32(b + 112, 0x410001C7);
  put_be32(b + kHdr191IndexEnd, 3 * f.node_size);
  uint32_t data_end = kIsamDataHeader;
  if (f.record_mode == 1) {
    // The free-space table: state 3, length L, every chain empty.
    std::vector<uint8_t> table(isam_slot_size(f, f.record_length), 0);
    // The length equals record_length, the largest slot_extent accepts, so walks can size this
    // slot. Its state is not "in use", so they pass over it.
    const uint32_t v = (3u << (f.prefix_width == 2 ? 12 : 28)) | f.record_length;
    if (f.prefix_width == 2)
      put_be16(table.data(), static_cast<uint16_t>(v));
    else
      put_be32(table.data(), v);
    if (pwrite_retry(kIsamDataHeader, table.data(), static_cast<uint32_t>(table.size()), 1) !=
        static_cast<int64_t>(table.size()))
      return fail(kIsamEBadFile);
    put_be32(b + f.hdr.free_records, kIsamDataHeader);
    data_end += static_cast<uint32_t>(table.size());
  }
  // The end lies behind the table when there is one, so the first new record does not overwrite
  // it.
  put_be32(b + kHdr191DataEnd, data_end);
  put_be32(b + 136, 0x02020404);
  b[143] = 2;
  put_be32(b + f.hdr.first_description, f.node_size);
  // Stored less 2, matching what isam_open adds back.
  put_be16(b + 174, static_cast<uint16_t>(f.node_size - 2));
  return 0;
}

void build_classic_header(IsamOpenFile& f, uint8_t* b, uint32_t record_limit) {
  put_be16(b, f.kind == kIsamKindMsort ? 0xD4C2 : isam_current_files().kisam_magic);
  b[2] = b[3] = 0x02;
  b[4] = b[5] = 0x04;
  // Stored less 1, matching what isam_open adds back for these kinds.
  put_be16(b + 6, static_cast<uint16_t>(f.node_size - 1));
  b[10] = 0x07;
  b[11] = f.serial_width;
  put_be16(b + 13, f.record_length);
  put_be32(b + f.hdr.first_description, 2);
  put_be32(b + kHdrHighNode, 3);
  put_be32(b + f.hdr.change_counter, 1);
  put_be32(b + 45, 1);
  if (f.kind == kIsamKindMsort) put_be32(b + kHdrRecordLimit, record_limit);
}

}  // namespace

int32_t isam_build(uint16_t record_length, const IsamKeyDescription& first, uint32_t record_limit, uint32_t node_size,
                   uint8_t serial_width, uint8_t kind, uint16_t min_length) {
  g_isam_errno = 0;
  // The caller's width is overridden before the check, so an unsuitable value does no harm for
  // this kind.
  if (kind == kIsamKindCompat) serial_width = 2;
  if (serial_width != 2 && serial_width != 4) return fail(kIsamEBadArg);
  if (record_length == 0 || record_length > kIsamMaxRecord) return fail(kIsamEBadKey);
  // Kind 191's header fields run to byte 176 of the first node.
  if ((kind == kIsamKindCompat && node_size < kIsamHeaderRead) || node_size < 128 || (node_size & 1))
    return fail(kIsamEBadArg);
  IsamOpenFile f{};
  isam_set_geometry(f, kind, node_size);
  f.record_length = record_length;
  f.serial_width = serial_width;
  if (kind == kIsamKindCompat) {
    // A global mode of 2 or more gives variable-length records. From 3 on, min_length is honoured
    // if it does not exceed record_length. Otherwise the minimum is the full length.
    f.record_mode = g_isam_record_mode >= 2 ? 1 : 0;
    f.min_length = g_isam_record_mode >= 3 && min_length <= record_length ? min_length : record_length;
    f.prefix_width = record_length <= 4095 ? 2 : 4;
  }
  // A first key without parts means record order, so there is no description to check.
  if (first.part_count != 0 && isam_match_key_description(&f, first, 0, record_length) != 0) return -1;
  std::vector<uint8_t> b(node_size, 0);
  if (kind == kIsamKindCompat) {
    if (build_compat_headers(f, b.data()) != 0) return -1;
  } else {
    build_classic_header(f, b.data(), record_limit);
  }
  if (isam_write_node(f, f.header_node, b.data()) != 0) return -1;
  std::memset(b.data(), 0, node_size);
  put_be16(b.data(), 6);
  b[f.trailer] = 0xFF;
  b[f.trailer + 1] = 0x7E;
  // Kind 191 names nodes by byte offset and the other kinds by number, so the second node is
  // node_size in one and 2 in the others.
  const uint32_t desc_node = kind == kIsamKindCompat ? node_size : 2;
  if (isam_write_node(f, desc_node, b.data()) != 0) return -1;
  IsamKeyDescription d = first;
  if (isam_write_key_description(f, d, false) != 0) return -1;
  // The local f served the writing alone. Opening reads the new files back, so a fresh pair passes
  // the same checks as an existing one.
  return isam_open();
}
