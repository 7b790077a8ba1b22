// The request gate without a journal or transaction log behind it: nothing
// is recorded, the request goes straight to the channel's access routine.
#include "channels/channel_layer.h"

void channel_gate() {
  if (g_cur_access != nullptr)
    g_cur_access();
  else
    g_io_status |= kStatusFailed;
}
