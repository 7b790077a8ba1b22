// The OPT= list of ERASE, INITFILE and RENAME, read by OPEN's option
// parser. Dictionary links and shared-memory areas come with the layers
// that hold them; until then those options are refused as not provided.
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "statements/stmt_file_maint.h"
#include "statements/stmt_open.h"

namespace {


// 0, or the error of a refused option text; *bits gets the parse.
int32_t parse_change_options(uint32_t* bits) {
  *bits = 0;
  if (!g_opt_opt_set) return 0;
  *bits = parse_open_options();
  if (*bits & (kOptConflict | kOptUnknown)) return kErrParameter;
  if (*bits & kOptExclusiveStop) return kErrNotProvided;
  return 0;
}

}  // namespace

int32_t erase_options(const ValueCell& name, bool erase) {
  (void)name;
  uint32_t bits = 0;
  if (const int32_t error = parse_change_options(&bits)) return error;
  if (bits & kOptShmem) return erase ? kErrNotProvided : kErrSyntax;
  if (bits & (kOptLink | kOptDlink)) return kErrNotProvided;
  return 0;
}

int32_t rename_options() {
  uint32_t bits = 0;
  if (const int32_t error = parse_change_options(&bits)) return error;
  if (bits & (kOptLink | kOptDlink)) return kErrNotProvided;
  return 0;
}
