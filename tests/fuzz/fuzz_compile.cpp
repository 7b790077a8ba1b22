// libFuzzer target: arbitrary bytes as the text of a statement line. The
// compiler must return a well-formed compiled line or error record, never
// crash, hang or write outside its areas. The first byte selects the
// variable-name mode and the line number's kind, the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/big_endian.h"
#include "engine/compile_statement.h"
#include "engine/lexer.h"
#include "engine/value_stack.h"

namespace {

bool well_formed(const std::vector<uint8_t>& rec) {
  if (rec.size() >= 3 && rec[2] == 0xF3) return rec.size() >= 20;
  size_t end = rec.size();
  for (int t = 0; t < 4; ++t) {
    if (end < 3) return false;
    uint16_t len = load_be16(rec.data() + end - 2);
    if (len == 0 || end < 2u + len || rec[end - 3] != 0) return false;
    end -= 2u + len;
  }
  if (end < 5) return false;
  uint16_t code_len = load_be16(rec.data() + end - 2);
  return code_len + 2u == end && rec[code_len - 1] == 0xF2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    init_value_regions(1u << 20);
    return true;
  }();
  (void)ready;
  if (size == 0 || size > 4000) return 0;
  g_prm_shortvar = data[0] & 1;
  uint16_t line = (data[0] & 2) ? 0 : 10;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  reset_value_regions();
  std::vector<uint8_t> rec = compile_line_text(line, text);
  if (!well_formed(rec)) std::abort();
  return 0;
}
