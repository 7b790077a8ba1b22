#include "channels/native_access.h"

#include "channels/channel_layer.h"

void native_access() { g_io_status = kStatusFailed | kStatusNotValidFile; }

void compat_msort_access() { g_io_status = kStatusFailed | kStatusNotValidFile; }
