// XCALL: the argument layout string, the conversion of BASIC values into
// words, references and descriptors, the call and the results stored back.
#include "startup/xcall.h"

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "channels/os_file.h"
#include "engine/decimal.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "engine/variables.h"
#include "startup/environment.h"
#include "startup/library_calls.h"

namespace {

// A longer name, like an empty one, is not looked up at all and ends in kErrNotFound.
constexpr uint32_t kMaxProcedureName = 32;
constexpr uint32_t kMaxLibraries = 18;
constexpr uint32_t kMaxExternalValue = 519;

// One data type of a layout item. The size is in bytes; 0 marks types without a fixed size. The
// code is what a descriptor carries.
struct XcallType {
  const char* name;
  uint8_t code;
  uint8_t size;
};

// Searched in this order; a name matches whole.
constexpr XcallType kXcallTypes[] = {
    {"Z", 0, 8},    {"BU", 2, 1},  {"WU", 3, 2},   {"LU", 4, 4},   {"QU", 5, 8},  {"OU", 25, 16}, {"B", 6, 1},
    {"W", 7, 2},    {"L", 8, 4},   {"Q", 9, 8},    {"O", 26, 16},  {"F", 10, 4},  {"D", 11, 8},   {"G", 27, 8},
    {"H", 28, 16},  {"FC", 12, 8}, {"DC", 13, 16}, {"GC", 29, 16}, {"HC", 30, 32}, {"CIT", 31, 12}, {"T", 14, 0},
    {"VT", 37, 0},  {"NU", 15, 0}, {"NL", 16, 0},  {"NLO", 17, 0}, {"NR", 18, 0}, {"NRO", 19, 0}, {"NZ", 20, 0},
    {"P", 21, 0},   {"V", 1, 0},   {"VU", 34, 0},  {"ZI", 22, 0},  {"ZEM", 23, 2}, {"DSC", 24, 8}, {"BPV", 32, 8},
    {"BLV", 33, 8}, {"ADT", 35, 8},
};
constexpr uint8_t kTypeZ = 0, kTypeT = 14;

// How a number is converted for its type. Types of class kOther are accepted in a layout, yet by
// reference or by descriptor they work only with string values.
enum class TypeClass { kCell, kUnsigned, kSigned, kFloat, kOther };

TypeClass class_of(uint8_t code) {
  switch (code) {
    case 0: return TypeClass::kCell;
    case 2: case 3: case 4: case 5: case 25: return TypeClass::kUnsigned;
    case 6: case 7: case 8: case 9: case 26: return TypeClass::kSigned;
    case 10: case 11: case 27: case 28: return TypeClass::kFloat;
    default: return TypeClass::kOther;
  }
}

// One argument from evaluation to result: eval_xcall_arg fills value, bare and ref,
// parse_xcall_arg_spec the mode, type and size, and build_xcall_descriptor the rest.
struct XcallArgument {
  ValueCell value{};      // the value (a bare variable's value fetched)
  bool bare = false;      // a bare variable: results go back into it
  ValueCell ref{};        // its reference
  char mode = 'R';
  uint8_t type = kTypeZ;
  uint8_t size = 8;
  XcallDescriptor descriptor{};
  uint8_t* data = nullptr;  // in the workspace
  uint32_t length = 0;
  intptr_t word = 0;
};

// Sized once and not resized afterwards, so the data addresses handed to a procedure stay valid
// during the call.
std::vector<uint8_t> g_xcall_workspace;
uint32_t g_xcall_used = 0;
std::vector<void*> g_external_libraries;
bool g_external_loaded = false;
// Holds only procedures that were found. The libraries are not closed here, so the cached
// addresses stay usable.
std::unordered_map<std::string, LibraryProc> g_external_procs;

// Clears only the part the previous call used, since g_xcall_used marks how far allocation went;
// the rest is still zero from the first assign.
void init_xcall_workspace() {
  if (g_xcall_workspace.empty()) g_xcall_workspace.assign(kXcallWorkspaceBytes, 0);
  std::memset(g_xcall_workspace.data(), 0, g_xcall_used);
  g_xcall_used = 0;
}

uint8_t* xcall_workspace_alloc(uint32_t n) {
  // Each block starts at a multiple of 8: with 5 bytes used, a request for 4 starts at 8 and
  // leaves 12 used.
  const uint32_t at = (g_xcall_used + 7u) & ~7u;
  // The room left is compared with n, rather than at + n with the limit, so a huge n cannot wrap
  // round.
  if (at > kXcallWorkspaceBytes || kXcallWorkspaceBytes - at < n) throw_error(kErrRecordTooLarge);
  g_xcall_used = at + n;
  return g_xcall_workspace.data() + at;
}

void load_external_dlls() {
  // Set before anything can fail, so the variable is read once per process, even when it is
  // absent.
  g_external_loaded = true;
  const char* value = environment_value("KSTRL_EXTERNAL");
  if (value == nullptr) return;
  std::string text(value);
  // A longer value is cut, which may shorten the last name in it.
  if (text.size() > kMaxExternalValue) text.resize(kMaxExternalValue);
  size_t i = 0;
  while (i < text.size() && g_external_libraries.size() < kMaxLibraries) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ';')) ++i;
    if (i >= text.size()) break;
    std::string name;
    if (text[i] == '"') {
      // Without a closing quote the name runs to the end of the text. Inside quotes, blanks, tabs
      // and semicolons belong to the name.
      const size_t end = text.find('"', i + 1);
      name = text.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
      i = end == std::string::npos ? text.size() : end + 1;
    } else {
      while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != ';') name += text[i++];
    }
    // An empty pair of quotes gives no name; i already stands behind it, so the loop moves on.
    if (name.empty()) continue;
    // A library that cannot be opened is passed over and does not count towards kMaxLibraries.
    // RTLD_NOW makes unresolved symbols fail here instead of in the middle of a call.
    if (void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) g_external_libraries.push_back(handle);
  }
}

// The libraries are searched in the order KSTRL_EXTERNAL names them, so the first one exporting
// the name wins. A miss is not remembered and is searched again next time.
LibraryProc find_external_proc(const std::string& name) {
  auto it = g_external_procs.find(name);
  if (it != g_external_procs.end()) return it->second;
  for (void* handle : g_external_libraries) {
    if (LibraryProc proc = dlsym(handle, name.c_str())) {
      g_external_procs.emplace(name, proc);
      return proc;
    }
  }
  return nullptr;
}

// The next comma-separated item of the layout string (empty when absent).
std::string next_comma_item(const std::string& layout, size_t* pos) {
  // A position beyond the size means the layout is used up. For "V,R" the positions run 0, 2, 4,
  // and from 4 on each item is empty and takes the defaults.
  if (*pos > layout.size()) return "";
  const size_t end = layout.find(',', *pos);
  std::string item = layout.substr(*pos, end == std::string::npos ? std::string::npos : end - *pos);
  *pos = end == std::string::npos ? layout.size() + 1 : end + 1;
  return item;
}

// Fields count from 0: in "R:WU" field 0 is "R" and field 1 is "WU". A field that is not there
// comes back empty.
std::string nth_colon_field(const std::string& item, int n) {
  size_t from = 0;
  for (int i = 0; i < n; ++i) {
    from = item.find(':', from);
    if (from == std::string::npos) return "";
    ++from;
  }
  const size_t end = item.find(':', from);
  return item.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// The value must be fetched already, as it decides the default type. Names are compared exactly,
// without trimming, so the second item of "V, R" is " R" and fails.
void parse_xcall_arg_spec(const std::string& item, XcallArgument* a) {
  const bool is_string = a->value.is_string();
  a->mode = 'R';
  a->type = is_string ? kTypeT : kTypeZ;
  a->size = is_string ? 0 : 8;
  if (item.empty()) return;
  const std::string mode = nth_colon_field(item, 0);
  if (mode != "V" && mode != "R" && mode != "D") throw_error(kErrParameter);
  a->mode = mode[0];
  // A mode alone keeps the default type, but "R:" names an empty type, which matches nothing and
  // raises kErrParameter.
  if (item.find(':') == std::string::npos) return;
  const std::string type = nth_colon_field(item, 1);
  for (const XcallType& t : kXcallTypes) {
    if (type == t.name) {
      a->type = t.code;
      a->size = t.size;
      return;
    }
  }
  throw_error(kErrParameter);
}

// The number's integer value (fractions cut off); 40 past 64 bits.
int64_t number_value(const ValueCell& c) {
  if (c.kind() == kCellInteger) return c.int_value();
  // Hundredths are divided towards zero: -199, which is -1.99, gives -1.
  if (c.kind() == kCellHundredths) return c.int_value() / 100;
  int64_t m = c.mantissa();
  int e = c.exponent();
  for (; e < 0; ++e) m /= 10;
  for (; e > 0; --e) {
    // Tested before multiplying, because signed overflow would be undefined.
    if (m > INT64_MAX / 10 || m < INT64_MIN / 10) throw_error(kErrOverflow);
    m *= 10;
  }
  return m;
}

// Values in the 32-bit range become integer cells and larger ones decimal cells, up to
// kMaxMantissa; a 64-bit result beyond that raises kErrOverflow.
ValueCell number_cell(int64_t v) {
  if (v >= INT32_MIN && v <= INT32_MAX) return make_integer_cell(static_cast<int32_t>(v));
  if (v > kMaxMantissa || v < -kMaxMantissa) throw_error(kErrOverflow);
  ValueCell c = make_decimal_cell(v, 0);
  normalise_number(&c);
  return c;
}

// The number as `size` little-endian two's-complement bytes.
void store_number_bytes(const ValueCell& c, TypeClass cls, uint8_t* out, uint32_t size) {
  const int64_t v = number_value(c);
  if (cls == TypeClass::kUnsigned && v < 0) throw_error(kErrOverflow);
  // Only the low bytes are kept, so 300 as BU is stored as 0x2C. From byte 8 on the sign is filled
  // in, since shifting a 64-bit value by 64 or more is undefined.
  for (uint32_t i = 0; i < size; ++i) out[i] = i < 8 ? static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)) : (v < 0 ? 0xFF : 0);
}

// Turns the value into the word passed to the procedure. Mode V puts the value itself into the
// word and uses no workspace; the other modes copy it there first.
void build_xcall_descriptor(XcallArgument* a) {
  if (a->value.is_string()) {
    const uint32_t n = a->value.str_length();
    if (a->mode == 'V') {
      // The bytes travel in a 32-bit word with unused ones zero, so on a little-endian host "AB"
      // becomes 0x4241.
      if (n > 4) throw_error(kErrStringSize);
      uint32_t word = 0;
      std::memcpy(&word, cell_string(a->value), n);
      a->word = static_cast<intptr_t>(word);
      return;
    }
    // The extra byte stays zero from the clearing, so the procedure sees a terminated string,
    // while the length leaves it out.
    a->data = xcall_workspace_alloc(n + 1);
    std::memcpy(a->data, cell_string(a->value), n);
    a->length = n;
  } else {
    const TypeClass cls = class_of(a->type);
    if (cls == TypeClass::kFloat) throw_error(kErrOverflow);
    if (a->mode == 'V') {
      a->word = a->type == kTypeZ ? static_cast<int32_t>(a->value.low_word()) : static_cast<intptr_t>(number_value(a->value));
      return;
    }
    // By reference, type Z passes just the cell's 4-byte low word, although the table gives Z 8
    // bytes; return_xcall_results reads the same four bytes back. By descriptor, the whole cell is
    // passed.
    if (a->mode == 'R' && a->type == kTypeZ) {
      a->data = xcall_workspace_alloc(4);
      const uint32_t word = a->value.low_word();
      std::memcpy(a->data, &word, 4);
      a->length = 4;
    } else {
      if ((cls != TypeClass::kCell && cls != TypeClass::kUnsigned && cls != TypeClass::kSigned) || a->size == 0)
        throw_error(kErrNotProvided);
      a->data = xcall_workspace_alloc(a->size);
      a->length = a->size;
      if (cls == TypeClass::kCell) {
        std::memcpy(a->data, a->value.b, 8);
      } else {
        store_number_bytes(a->value, cls, a->data, a->size);
      }
    }
  }
  // The length fits 16 bits because the data had to fit the 12288-byte workspace.
  a->descriptor = XcallDescriptor{static_cast<uint16_t>(a->length), a->type, 0, 0,
                                  reinterpret_cast<uint64_t>(a->data)};
  a->word = a->mode == 'D' ? reinterpret_cast<intptr_t>(&a->descriptor) : reinterpret_cast<intptr_t>(a->data);
}

// A number read back from `size` little-endian bytes.
ValueCell convert_xcall_result(const XcallArgument& a) {
  const TypeClass cls = class_of(a.type);
  if (cls == TypeClass::kCell) {
    ValueCell c;
    std::memcpy(c.b, a.data, 8);
    // The procedure may have overwritten the cell, so its kind and mantissa are checked before it
    // can reach a variable.
    const bool ok = c.kind() == kCellInteger || c.kind() == kCellHundredths ||
                    (c.kind() == kCellDecimal && c.mantissa() >= -kMaxMantissa && c.mantissa() <= kMaxMantissa);
    if (!ok) throw_error(kErrVariableUsage);
    return c;
  }
  if (cls == TypeClass::kFloat) throw_error(kErrOverflow);
  if (cls != TypeClass::kUnsigned && cls != TypeClass::kSigned) throw_error(kErrNotProvided);
  uint64_t u = 0;
  for (uint32_t i = 0; i < a.size && i < 8; ++i) u |= static_cast<uint64_t>(a.data[i]) << (8 * i);
  const bool negative = cls == TypeClass::kSigned && (a.data[a.size - 1] & 0x80) != 0;
  for (uint32_t i = 8; i < a.size; ++i)
    if (a.data[i] != (negative ? 0xFF : 0)) throw_error(kErrOverflow);
  // Fills the upper bits of a short negative number: the single byte 0xFE becomes -2. The size
  // test keeps the shift below 64.
  if (cls == TypeClass::kSigned && a.size < 8 && negative) u |= ~0ULL << (8 * a.size);
  // Such a value would turn negative in the cast below.
  if (cls == TypeClass::kUnsigned && u > static_cast<uint64_t>(INT64_MAX)) throw_error(kErrOverflow);
  return number_cell(static_cast<int64_t>(u));
}

// Variables are assigned in argument order, so one passed twice keeps the later result, and an
// error leaves the earlier ones already changed.
void return_xcall_results(const std::vector<XcallArgument>& args) {
  for (const XcallArgument& a : args) {
    if (!a.bare || a.mode == 'V') continue;
    const uint16_t number = a.ref.var_number();
    if (a.value.is_string()) {
      // The length is the one passed in; a length the procedure writes into the descriptor has no
      // effect.
      assign_string(number, a.data, a.length);
    } else if (a.mode == 'R' && a.type == kTypeZ) {
      int32_t v;
      std::memcpy(&v, a.data, 4);
      assign_numeric(number, make_integer_cell(v));
    } else {
      assign_numeric(number, convert_xcall_result(a));
    }
  }
}

bool is_separator(uint8_t b) { return b == kCodeItem || b == kCodeStmtSep || b == kCodeLineEnd; }

// One argument's value: a bare variable's through its reference, any
// other argument evaluated. The code pointer ends behind its separator.
void eval_xcall_arg(XcallArgument* a) {
  const uint8_t* p = g_code_ptr;
  const bool integer = *p == kCodeIntVar;
  const uint8_t* ref = integer ? p + 1 : p;
  ValueCell* saved_top = g_eval_top;
  // The reference takes three bytes, so a separator in the fourth shows that the variable is the
  // whole argument. Anything else is evaluated as an expression.
  if (*ref >= 0xC8 && *ref <= 0xCF && is_separator(ref[3])) {
    ValueCell* r = push_variable_reference(g_eval_top, ref, integer, true);
    if ((r->ref_flags() & (kRefSubscriptMask | kRefSubstringMask)) != 0) throw_error(kErrNotProvided);
    a->bare = true;
    a->ref = *r;
    a->value = *fetch_variable_value(r);
    g_code_ptr = ref + 4;
  } else {
    ValueCell* v = run_main_loop(kLoopValues);
    // The stack grows downwards, so exactly one value must lie just below the old top.
    if (v != saved_top - 1) throw_error(kErrSyntax);
    // An array element named alone cannot take a result.
    const uint8_t* end = g_code_ptr - 1;
    // The first test keeps the look back within this argument's own code.
    if (end - 3 >= p && end[-3] >= 0xC8 && end[-3] <= 0xCF && (load_be16(end - 3) & kRefSubscriptMask) != 0)
      throw_error(kErrNotProvided);
    a->value = *v;
  }
  // The value stays on the stack, so a string keeps its bytes until the call.
  if (g_eval_top == saved_top) g_eval_top = push_cell(a->value);
}

}  // namespace

ValueCell* exec_xcall(ValueCell* top) {
  // The steps run in a fixed order: clear the workspace, load the libraries on first use, prepare
  // the arguments, find the procedure, call it and store the results. Argument errors therefore
  // come before kErrNotFound.
  if (!top->is_string()) throw_error(kErrSyntax);
  uint8_t* strings = cell_string(*top);
  init_xcall_workspace();
  if (!g_external_loaded) load_external_dlls();
  std::vector<XcallArgument> args;
  if (g_code_ptr[-1] == kCodeItem) {
    ValueCell* layout_cell = run_main_loop(kLoopValues);
    if (!layout_cell->is_string()) throw_error(kErrParameter);
    const std::string layout(reinterpret_cast<const char*>(cell_string(*layout_cell)), layout_cell->str_length());
    size_t pos = 0;
    while (g_code_ptr[-1] == kCodeItem) {
      // The words array below has exactly this many places.
      if (args.size() == kMaxXcallArguments) throw_error(kErrMismatch);
      args.emplace_back();
      XcallArgument& a = args.back();
      // The order matters: the value decides the default type, and the type and mode decide how
      // the data is laid out.
      eval_xcall_arg(&a);
      parse_xcall_arg_spec(next_comma_item(layout, &pos), &a);
      build_xcall_descriptor(&a);
    }
  }
  const uint8_t end_code = g_code_ptr[-1];
  const std::string name(reinterpret_cast<const char*>(strings), top->str_length());
  LibraryProc proc = name.empty() || name.size() > kMaxProcedureName ? nullptr : find_external_proc(name);
  if (proc == nullptr) throw_error(kErrNotFound);
  intptr_t words[kMaxXcallArguments] = {};
  for (size_t i = 0; i < args.size(); ++i) words[i] = args[i].word;
  // The return value is cut to 32 bits and replaces the last system error.
  g_os_error = static_cast<int32_t>(call_dll_proc(proc, static_cast<int>(args.size()), words));
  return_xcall_results(args);
  // Drops the name and the argument cells; resetting the string top to the name's first byte
  // releases their text too.
  g_eval_top = top + 1;
  g_string_top = strings;
  g_io_end_code = end_code;
  if (end_code == kCodeLineEnd) continue_with_next_line();
  return top + 1;
}
