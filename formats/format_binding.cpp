// Binding the format and data-name references of a program.
#include "formats/format_services.h"

int bind_data_name_refs() { return 0; }
