// CGV(: named string values that every program of the task sees, whatever
// its CALL level and whatever programs it loads (global variables). The
// store keeps the globals in the order they were last set; a set moves a
// global to the end. Names that begin with '!' survive CLEARTO and CLEARALL.
//
//   CGV(name$, n)            the value of the global (49 when unknown)
//   CGV(name$, value$)       sets it; the result is the value
//   CGV("!CLEAR", name$)     deletes that global
//   CGV("!CLEARTO", name$)   deletes it and every later one not named '!...'
//   CGV("!CLEARALL", n)      deletes every global not named '!...'
//   CGV("!LIST", n)          the names in store order, each followed by NUL
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/value_stack.h"
#include "functions/string_result.h"
#include "functions/system_functions.h"

namespace {

constexpr uint32_t kMaxNameLength = 32;
constexpr uint32_t kMaxElementBytes = 65000;

struct Global {
  std::string name;
  std::string value;
};

std::vector<Global> g_globals;

enum class Command { kNone, kClear, kClearTo, kClearAll, kList };

Command command_of(const std::string& name) {
  if (name == "!CLEAR") return Command::kClear;
  if (name == "!CLEARTO") return Command::kClearTo;
  if (name == "!CLEARALL") return Command::kClearAll;
  if (name == "!LIST") return Command::kList;
  return Command::kNone;
}

int find_global(const std::string& name) {
  for (size_t i = 0; i < g_globals.size(); ++i)
    if (g_globals[i].name == name) return static_cast<int>(i);
  return -1;
}

bool kept_by_clear(const Global& g) { return !g.name.empty() && g.name[0] == '!'; }

void clear_globals_from(size_t first) {
  std::vector<Global> kept(g_globals.begin(), g_globals.begin() + static_cast<std::ptrdiff_t>(first));
  for (size_t i = first; i < g_globals.size(); ++i)
    if (kept_by_clear(g_globals[i])) kept.push_back(std::move(g_globals[i]));
  g_globals = std::move(kept);
}

std::string cell_text(const ValueCell& c) {
  return std::string(reinterpret_cast<const char*>(cell_string(c)), c.str_length());
}

ValueCell* leave_text(ValueCell* cell, uint8_t* base, const std::string& text) {
  if (static_cast<size_t>(g_string_end - base) < text.size()) {
    raise_error(kErrMemory);
    return leave_string(cell, base, 0);
  }
  std::memmove(base, text.data(), text.size());
  return leave_string(cell, base, static_cast<uint32_t>(text.size()));
}

}  // namespace

ValueCell* fn_cgv(ValueCell* top) {
  ValueCell* first = top + 1;
  const ValueCell& second = *top;
  uint8_t* base = consumed_strings_base(top, 2);
  auto fail = [&](int32_t error) {
    raise_error(error);
    return leave_string(first, base, 0);
  };
  if (!first->is_string()) return fail(kErrRange);
  if (first->str_length() > kMaxNameLength || first->str_length() == 0) return fail(kErrStringSize);
  const std::string name = cell_text(*first);
  const bool by_name = second.is_string();
  if (!by_name && second.kind() != kCellInteger) return fail(kErrRange);
  switch (command_of(name)) {
    case Command::kClear:
    case Command::kClearTo: {
      if (!by_name) return fail(kErrGlobalVariable);
      const int at = find_global(cell_text(second));
      if (at < 0) return fail(kErrGlobalVariable);
      if (command_of(name) == Command::kClear) {
        g_globals.erase(g_globals.begin() + at);
      } else {
        g_globals.erase(g_globals.begin() + at);
        clear_globals_from(static_cast<size_t>(at));
      }
      return leave_string(first, base, 0);
    }
    case Command::kClearAll:
      if (by_name) return fail(kErrGlobalVariable);
      clear_globals_from(0);
      return leave_string(first, base, 0);
    case Command::kList: {
      if (by_name) return fail(kErrGlobalVariable);
      std::string names;
      for (const Global& g : g_globals) {
        names += g.name;
        names += '\0';
      }
      if (names.size() > kMaxStringLength) return fail(kErrStringSize);
      return leave_text(first, base, names);
    }
    case Command::kNone: break;
  }
  if (!by_name) {
    const int at = find_global(name);
    if (at < 0) return fail(kErrGlobalVariable);
    return leave_text(first, base, g_globals[static_cast<size_t>(at)].value);
  }
  if (name.size() + second.str_length() + 3 > kMaxElementBytes) return fail(kErrRecordTooLarge);
  // The new value is complete before the old one goes, so a failure keeps
  // the global as it was.
  set_global(name, cell_text(second));
  return leave_text(first, base, g_globals.back().value);
}

bool global_value(const std::string& name, std::string* value) {
  const int at = find_global(name);
  if (at < 0) return false;
  *value = g_globals[static_cast<size_t>(at)].value;
  return true;
}

size_t global_count() { return g_globals.size(); }

bool global_at(size_t i, std::string* name, std::string* value) {
  if (i >= g_globals.size()) return false;
  *name = g_globals[i].name;
  *value = g_globals[i].value;
  return true;
}

void set_global(const std::string& name, const std::string& value) {
  Global g{name, value};
  clear_global(name);
  g_globals.push_back(std::move(g));
}

void clear_global(const std::string& name) {
  const int at = find_global(name);
  if (at >= 0) g_globals.erase(g_globals.begin() + at);
}
