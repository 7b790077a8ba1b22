/*
 * Builds runs of entries, each E bytes long, from existing ones: two runs joined around a
 * separator, or one run with an entry put in or taken out. The sources are only read, and the
 * output must not overlap them. The vector forms of the single-run functions size their output and
 * leave the copying to the place_ forms, whose callers provide the room.
 */
#include "channels/entry_runs.h"

#include <cstring>

namespace {

// Copies n bytes; an empty run may come with no buffer at all.
void copy(uint8_t* to, const uint8_t* from, size_t n) {
  if (n != 0) std::memcpy(to, from, n);
}

}  // namespace

// All callers share this one object, so its contents last only until its next use.
EntryScratch& entry_scratch() {
  static EntryScratch s;
  return s;
}

uint32_t gather_pair(std::vector<uint8_t>& out, uint32_t E, const uint8_t* left, uint32_t left_count,
                     const uint8_t* separator, const uint8_t* right, uint32_t right_count, const uint8_t* added,
                     uint32_t at) {
  const size_t n = left_count + 1 + right_count;
  out.resize((n + (added != nullptr ? 1 : 0)) * E);
  uint8_t* p = out.data();
  copy(p, left, static_cast<size_t>(left_count) * E);
  copy(p + static_cast<size_t>(left_count) * E, separator, E);
  copy(p + static_cast<size_t>(left_count + 1) * E, right, static_cast<size_t>(right_count) * E);
  uint32_t separator_at = left_count;
  if (added != nullptr) {
    // at may be at most n; at n the entry is simply appended.
    if (n > at) std::memmove(p + static_cast<size_t>(at + 1) * E, p + static_cast<size_t>(at) * E, (n - at) * E);
    copy(p + static_cast<size_t>(at) * E, added, E);
    // With 2 left entries the separator is at 2; an entry added at 2 goes before it and moves it
    // to 3.
    if (at <= left_count) ++separator_at;
  }
  return separator_at;
}

void place_entries_with(uint8_t* out, uint32_t E, const uint8_t* entries, uint32_t count, uint32_t slot,
                        const uint8_t* added) {
  copy(out, entries, static_cast<size_t>(slot) * E);
  copy(out + static_cast<size_t>(slot) * E, added, E);
  copy(out + static_cast<size_t>(slot + 1) * E, entries + static_cast<size_t>(slot) * E,
       static_cast<size_t>(count - slot) * E);
}

// slot must be below count, so the run cannot be empty; otherwise the count of the tail would wrap
// around.
void place_entries_without(uint8_t* out, uint32_t E, const uint8_t* entries, uint32_t count, uint32_t slot) {
  copy(out, entries, static_cast<size_t>(slot) * E);
  copy(out + static_cast<size_t>(slot) * E, entries + static_cast<size_t>(slot + 1) * E,
       static_cast<size_t>(count - slot - 1) * E);
}

void entries_with(std::vector<uint8_t>& out, uint32_t E, const uint8_t* entries, uint32_t count, uint32_t slot,
                  const uint8_t* added) {
  out.resize(static_cast<size_t>(count + 1) * E);
  place_entries_with(out.data(), E, entries, count, slot, added);
}

void entries_without(std::vector<uint8_t>& out, uint32_t E, const uint8_t* entries, uint32_t count, uint32_t slot) {
  out.resize(static_cast<size_t>(count - 1) * E);
  place_entries_without(out.data(), E, entries, count, slot);
}
