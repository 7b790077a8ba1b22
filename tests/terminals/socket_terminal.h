// A terminal device on the shipped WINDOWS model whose transport is a
// connector socket: the tests and the benchmark read what the driver sends
// from the socket's far end and type keys into it.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "channels/channel_layer.h"
#include "engine/big_endian.h"
#include "engine/main_loop.h"
#include "startup/device_table.h"
#include "terminals/terminal_model.h"
#include "terminals/window_system.h"

// The model text of WINDOWS in the shipped configuration's source.
inline std::string windows_model_text() {
  std::ifstream in(std::string(KB_SOURCE_DIR) + "/tools/tconfig_build/models.txt");
  const std::string all((std::istreambuf_iterator<char>(in)), {});
  const size_t body = all.find('\n', all.find("MODEL WINDOWS")) + 1;
  return all.substr(body, all.find("\nEND", body) - body + 1);
}

// A model as the hexadecimal text an SL ... EL load takes.
inline std::string model_hex(const std::vector<uint8_t>& model) {
  std::string hex;
  for (uint8_t b : model) {
    hex += "0123456789ABCDEF"[b >> 4];
    hex += "0123456789ABCDEF"[b & 15];
  }
  return hex;
}

struct SocketTerminal {
  DeviceRecord dev{};
  int far_end = -1;
  AccessRoutine driver = nullptr;

  // False when the model or the socket cannot be had.
  bool open(AccessRoutine access) {
    driver = access;
    reset_terminal_states();
    reset_window_systems();
    if (grow_io_buffer(40000) != 0) return false;
    std::vector<uint8_t> model;
    std::string error;
    if (!assemble_model_text(windows_model_text(), model, error)) return false;
    std::memcpy(dev.name, "T1", 2);
    dev.in_use = 1;
    dev.device_class = kClassTerminal;
    dev.window_kind = 1;
    dev.port_number = -1;  // neither the process console nor a serial port
    dev.driver = access;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
    far_end = sv[1];
    TerminalState& ts = terminal_state(&dev);
    ts.transport = kTransportConnector;
    ts.socket = sv[0];
    set_device_model(&dev, model.data(), model.size());
    if (apply_terminal_model(&dev) != 1) return false;
    g_cur_channel = ChannelBlock{};
    g_cur_channel.device = &dev;
    g_channel_number = 1;
    g_stmt_code = 0;
    g_io_status = 0;
    return true;
  }

  void close_all() {
    if (far_end < 0) return;
    ::close(terminal_state(&dev).socket);
    ::close(far_end);
    far_end = -1;
    g_cur_channel = ChannelBlock{};
    reset_window_systems();
    reset_terminal_states();
  }

  // A write request of the bytes; the status word.
  uint32_t write(const std::string& bytes) {
    put_le16(g_io_buffer, static_cast<uint16_t>(bytes.size()));
    std::memcpy(g_io_buffer + 2, bytes.data(), bytes.size());
    g_io_op = kOpWrite;
    g_cur_channel.device = &dev;
    driver();
    return g_io_status;
  }

  // Everything sent to the terminal since the last call.
  std::string sent() {
    std::string out;
    char buf[65536];
    pollfd p{far_end, POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
      const ssize_t n = read(far_end, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};
