// TEXT: a new, empty text file on a disk.
#include "engine/error_numbers.h"
#include "engine/value_stack.h"
#include "statements/stmt_file_create.h"
#include "statements/stmt_file_create_internal.h"
#include "statements/stmt_settings.h"

namespace {

constexpr uint32_t kHighestDisk = 61;

}  // namespace

ValueCell* stmt_text(ValueCell* top) {
  // top: a leading value, the disk number, the name deepest.
  const ValueCell& disk = top[1];
  const ValueCell& name = top[2];
  ValueCell* result = top + 3;
  if (disk.kind() != kCellInteger || (disk.low_word() & 0xFF) > kHighestDisk) return finish_create(result, kErrRange);
  CreateValues v{};
  v.disk = disk.low_word() & 0xFF;
  const int32_t error = create_on_disk(name, CreateKind::kText, v);
  if (name.is_string()) g_string_top = cell_string(name);
  return finish_create(result, error);
}
