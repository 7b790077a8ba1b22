#include "formats/format_services.h"

uint8_t g_format_state = 0;
int32_t g_cur_format_index = 0;
FormatRecord* g_cur_format = nullptr;
int32_t g_cur_field_index = 0;
uint8_t g_view_percent = 0;
uint8_t g_view_ampersand = 0;

FormatRecord* find_format(const ValueCell*) {
  // No format table yet: nothing is INCLUDEd.
  g_cur_format = nullptr;
  return nullptr;
}

int find_format_field(const FormatRecord* format, const uint8_t*, uint32_t) {
  return format == nullptr ? 0 : 0;
}

const uint8_t* nth_list_item(const uint8_t* list, int n) {
  if (list == nullptr || n < 1) return nullptr;
  const uint8_t* p = list;
  for (int i = 1; *p != 0; ++i) {
    if (i == n) return p;
    p += 1 + *p;
  }
  return nullptr;
}

int bind_data_name_refs() {
  // Without a format table there is nothing to bind; the references keep
  // their zero reserved bytes.
  return 0;
}
