#include "channels/text_access.h"

#include "channels/channel_layer.h"

void text_access() { g_io_status = kStatusFailed | kStatusNotValidFile; }
