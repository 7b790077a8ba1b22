// The OPT= list of ERASE, INITFILE and RENAME, read by OPEN's option
// parser: LINK and DLINK name a dictionary link whose files the statement
// works on. ERASE of a shared-memory name changes nothing.
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "formats/file_links.h"
#include "statements/stmt_file_maint.h"
#include "statements/stmt_open.h"
#include "statements/stmt_open_special.h"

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

int32_t link_names(uint32_t bits, const ValueCell& name, std::vector<std::string>* linked) {
  if (!name.is_string()) return kErrSyntax;
  try {
    *linked = linked_file_names(cell_string(name), name.str_length(), (bits & kOptDlink) != 0,
                                parsed_link_file_names(bits));
  } catch (const BasicError& e) {
    return e.number;
  }
  return 0;
}

}  // namespace

int32_t erase_options(const ValueCell& name, bool erase, std::vector<std::string>* linked) {
  uint32_t bits = 0;
  if (const int32_t error = parse_change_options(&bits)) return error;
  if (bits & kOptShmem) {
    if (!erase) return kErrSyntax;
    const int32_t error = erase_shmem_area(name);
    return error != 0 ? error : kOptionsHandled;
  }
  if (bits & (kOptLink | kOptDlink)) return link_names(bits, name, linked);
  return 0;
}

int32_t rename_options(const ValueCell& old_name, std::vector<std::string>* linked) {
  uint32_t bits = 0;
  if (const int32_t error = parse_change_options(&bits)) return error;
  if (bits & (kOptLink | kOptDlink)) return link_names(bits, old_name, linked);
  return 0;
}
