// FILE: creates a file like the one a file description (the record FID(
// returns) describes, native or ISAM.
#include <cstring>

#include "channels/access_methods.h"
#include "channels/channel_layer.h"
#include "engine/big_endian.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "statements/stmt_file_create.h"
#include "statements/stmt_file_create_internal.h"

namespace {

// Creates a file from the bytes of a description string. stmt_file looks for a NUL from byte 20
// on: a long enough tail behind it leads to the ISAM path, otherwise the type byte chooses a
// native kind. ISAM creation fills the shared sort table, create block and record mode before
// calling create_on_disk. Most native kinds are pushed as DIRECT's six values and go through
// direct_values_error, while text and type 254 files go straight to create_on_disk. Both paths
// push the name, so stmt_file puts the string and value stacks back before it finishes.
constexpr uint32_t kIsamPartMinimum = 91;
constexpr uint32_t kSortRecordsAt = 44;

// A view into the string stack that owns nothing; it holds only while the description string stays
// there.
struct Description {
  const uint8_t* bytes;
  uint32_t length;
  uint32_t name_end;  // where the name part ends (the NUL, or the length)
};

// The values every kind takes from the description.
CreateValues description_values(const Description& d) {
  const uint8_t* b = d.bytes;
  CreateValues v{};
  v.disk = b[19];
  v.record_length = load_be16(b + 14);
  v.record_count = load_be24(b + 11);
  // This comes before the key calculation, which depends on the record count.
  if (v.record_count == 0 && b[0] == 'B') v.record_count = 1;
  const int32_t key_size = b[10];
  // The stored size includes an overhead of 4 bytes, or 6 above 32767 records. A size of 24 gives
  // key length 20 with 1000 records and 18 with 40000; a size of 0 means no key.
  const int32_t key = key_size == 0 ? 0 : key_size - (v.record_count > 32767 ? 6 : 4);
  // A key size below its own overhead cannot describe a key: it reads as a
  // length no file takes.
  v.key_length = key < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(key);
  return v;
}

// The file name a description holds, pushed as a string cell.
ValueCell* push_description_name(const Description& d) {
  const uint8_t* b = d.bytes;
  // Four 0xFF bytes in the name field mean that the whole name stands from byte 32 to the end. A
  // description of 32 bytes or fewer then gives an empty name.
  if (b[3] == 0xFF && b[4] == 0xFF && b[5] == 0xFF && b[6] == 0xFF)
    return push_string(d.length > 32 ? b + 32 : b, d.length > 32 ? d.length - 32 : 0);
  uint8_t name[6 + 65536];
  uint32_t n = 0;
  // The first six characters stand in bytes 3 to 8 and the rest from byte 20 to the name's end,
  // with number fields between them. Blanks and NULs are trimmed only from the end of the joined
  // name.
  for (int i = 3; i <= 8; ++i) name[n++] = b[i];
  for (uint32_t i = 20; i < d.name_end; ++i) name[n++] = b[i];
  while (n > 0 && (name[n - 1] == ' ' || name[n - 1] == 0)) --n;
  return push_string(name, n);
}

int32_t create_isam_from_description(const Description& d) {
  const uint8_t* b = d.bytes;
  // The ISAM part (the FinRecord that XFD( gives behind the file id and
  // its NUL) begins after the NUL.
  const uint8_t* part = b + d.name_end + 1;
  // stmt_file lets in only tails of 91 bytes or more counting the NUL, so this is at least 90. The
  // fixed fields can be read and taking off kSortRecordsAt cannot wrap.
  const uint32_t part_length = d.length - d.name_end - 1;
  const uint8_t type = b[9];
  uint8_t access = kAccessNative;
  int32_t variant = 0;
  if (b[1] == 0x80) return kErrAccess;
  // Only an MSORT type changes the access row: a KISAM description keeps native access whatever
  // its first byte. For 'C', byte 1 is the layout variant, 0 to 3.
  if (b[0] == 'C' && type == kTypeMsort) {
    if (b[1] > 3) return kErrAccess;
    access = kAccessCompatIsam;
    variant = b[1];
  } else if (b[0] == 'B' && type == kTypeMsort) {
    access = kAccessBtrieve;
  }
  if (type != kTypeMsort && type != kTypeKisam) return kErrParameter;
  const int sorts = part[2];
  // The sort count must be checked before parsing, since the parser trusts it as an index limit
  // for the table.
  if (sorts > kMaxSorts) return kErrParameter;
  CreateValues v = description_values(d);
  const uint16_t node_size = load_be16(part + 12);
  const uint16_t second_size = load_be16(part + 14);
  if (access == kAccessCompatIsam && second_size > v.record_length) return kErrParameter;
  for (int s = 0; s < kMaxSorts; ++s) g_sort_table[s] = IsamKeyDescription{};
  const int32_t error =
      parse_key_definitions(part + kSortRecordsAt, part_length - kSortRecordsAt, g_sort_table, sorts, type);
  if (error != 0) return error;
  g_sort_count = sorts;
  g_isam_create_block = IsamCreateBlock{v.record_count, static_cast<uint16_t>(v.record_length), second_size,
                                        node_size, static_cast<uint8_t>(sorts), 2};
  v.layout = variant;
  g_isam_record_mode = variant;
  v.isam_type = type;
  v.isam_access_kind = access;
  // Makes create_on_disk use its separate error mapping for a failed create.
  v.isam_description = 1;
  const ValueCell* name = push_description_name(d);
  return create_on_disk(*name, CreateKind::kIsam, v);
}

}  // namespace

ValueCell* stmt_file(ValueCell* top) {
  ValueCell* result = top + 1;
  const ValueCell desc = *top;
  if (!desc.is_string()) return finish_create(result, kErrParameter);
  Description d{cell_string(desc), desc.str_length(), desc.str_length()};
  // Lengths 20, 22 and above go on; 21 is refused.
  if (d.length < 20 || d.length == 21) return finish_create(result, kErrStringSize);
  uint8_t* const strings_at = g_string_top;
  g_eval_top = top;
  bool extended = false;
  if (d.length != 22) {
    // The search starts at byte 20 because the number fields before it can hold zero bytes. With
    // length 20 or 22 the name simply ends with the string.
    const void* nul = std::memchr(d.bytes + 20, 0, d.length - 20);
    if (nul != nullptr) {
      d.name_end = static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - d.bytes);
      // The count includes the NUL. With the NUL at byte 26, a length of 120 leaves 94 and is
      // ISAM; a length of 110 leaves 84 and must have a second NUL at byte 27.
      if (d.length - d.name_end >= kIsamPartMinimum) {
        const int32_t error = create_isam_from_description(d);
        g_string_top = strings_at;
        g_eval_top = top;
        return finish_create(result, error);
      }
      const uint32_t next = d.name_end + 1;
      if (next < d.length && d.bytes[next] == 0) {
        extended = true;
      } else if (next < d.length) {
        return finish_create(result, kErrParameter);
      }
    }
  }

  const uint8_t type = d.bytes[9];
  CreateKind kind;
  uint8_t code;
  switch (type) {
    case 0: kind = CreateKind::kIndexed; code = kStmtIndexed; break;
    case 1: kind = CreateKind::kSerial; code = kStmtSerial; break;
    // Type 2 covers both SORT and DIRECT, and a record length of 0 means SORT.
    case 2: kind = load_be16(d.bytes + 14) != 0 ? CreateKind::kDirect : CreateKind::kSort;
            code = kind == CreateKind::kDirect ? kStmtDirect : kStmtSort; break;
    case 3: kind = CreateKind::kText; code = kStmtText; break;
    case 4: kind = CreateKind::kProgram; code = kStmtProgram; break;
    case 8:
      if (!extended) return finish_create(result, kErrParameter);
      kind = load_be16(d.bytes + 14) != 0 ? CreateKind::kDirect : CreateKind::kSort;
      code = kind == CreateKind::kDirect ? kStmtDirect : kStmtSort;
      break;
    case 254:
      if (!extended) return finish_create(result, kErrParameter);
      kind = CreateKind::kOther;
      code = kStmtFile;
      break;
    default: return finish_create(result, kErrParameter);
  }
  g_stmt_code = code;

  int32_t error = 0;
  const ValueCell* name = push_description_name(d);
  CreateValues v = description_values(d);
  if (kind == CreateKind::kText || kind == CreateKind::kOther) {
    error = create_on_disk(*name, kind, v);
  } else {
    // The name must be the deepest of the six cells. The pushes then follow from key length to
    // layout, so that the layout 0 ends up on top, as direct_values_error expects.
    g_eval_top = const_cast<ValueCell*>(name);
    push_integer(static_cast<int32_t>(v.key_length));
    push_integer(static_cast<int32_t>(v.record_count));
    push_integer(static_cast<int32_t>(v.record_length));
    push_integer(static_cast<int32_t>(v.disk));
    ValueCell* values = push_integer(0);
    error = direct_values_error(values, kind);
  }
  g_string_top = strings_at;
  g_eval_top = top;
  return finish_create(result, error);
}
