#include "terminals/window_system.h"

#include <map>

#include "channels/channel_layer.h"
#include "channels/io_status.h"
#include "engine/errors.h"

WindowSystem* g_window_system = nullptr;

namespace {
std::map<DeviceRecord*, std::unique_ptr<WindowSystem>> s_systems;
}  // namespace

WindowSystem* window_system_of(DeviceRecord* device) {
  if (device == nullptr) return nullptr;
  std::unique_ptr<WindowSystem>& ws = s_systems[device];
  if (!ws) {
    ws = std::make_unique<WindowSystem>();
    ws->device = device;
  }
  return ws.get();
}

void reset_window_systems() {
  s_systems.clear();
  g_window_system = nullptr;
}

void window_error(int32_t error) {
  g_error_number = static_cast<uint16_t>(error);
  g_io_status |= kStatusFailed | kStatusErrorNumber;
}
