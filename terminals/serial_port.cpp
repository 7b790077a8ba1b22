// Serial ports through termios. Each COM port is a device path; the port
// is opened exclusively and reads never block, so that waits can watch the
// escape flag and the time-out themselves.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "engine/console_output.h"
#include "engine/main_loop.h"
#include "platform/host_window.h"
#include "startup/device_table.h"
#include "startup/host_time.h"
#include "terminals/terminal_model.h"
#include "terminals/terminal_transport.h"

namespace {

struct BaudSpeed {
  uint32_t baud;
  speed_t speed;
};
// The rates of the configuration that Linux can set; 14400, 56000, 128000
// and 256000 have no termios speed.
constexpr BaudSpeed kSpeeds[] = {{110, B110},     {150, B150},       {300, B300},     {600, B600},
                                 {1200, B1200},   {2400, B2400},     {4800, B4800},   {9600, B9600},
                                 {19200, B19200}, {38400, B38400},   {57600, B57600}, {115200, B115200}};

bool speed_of(uint32_t baud, speed_t* out) {
  for (const BaudSpeed& s : kSpeeds)
    if (s.baud == baud) {
      *out = s.speed;
      return true;
    }
  return false;
}

void pump() {
  host_pump_messages();
  pump_messages();
}

int fail_with(TerminalState& s, int base) {
  const int e = errno;
  s.serial_errno = e;
  if (s.serial_fd >= 0) ::close(s.serial_fd);
  s.serial_fd = -1;
  errno = e + base;
  return -1;
}

}  // namespace

bool serial_baud_supported(uint32_t baud) {
  speed_t unused;
  return baud == 0 || speed_of(baud, &unused);
}

std::string serial_port_path(int32_t port_number) {
  const std::string name = "KSTRL_COM" + std::to_string(port_number);
  if (const char* v = std::getenv(name.c_str()); v != nullptr && *v != 0) return v;
  return "/dev/ttyS" + std::to_string(port_number > 0 ? port_number - 1 : 0);
}

int serial_open(DeviceRecord* device) {
  TerminalState& s = terminal_state(device);
  if (s.serial_fd >= 0) return 1;
  if (s.serial_path.empty()) s.serial_path = serial_port_path(device->port_number);
  s.serial_fd = ::open(s.serial_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (s.serial_fd < 0) return fail_with(s, 100);
  if (ioctl(s.serial_fd, TIOCEXCL) != 0 && errno != ENOTTY) return fail_with(s, 100);
  s.eight_bit = device->serial_mode & 1 ? 0 : 1;
  if (device->baud_rate != 0) {
    speed_t speed;
    if (!speed_of(device->baud_rate, &speed)) {
      errno = EINVAL;
      return fail_with(s, 500);
    }
    termios t{};
    if (tcgetattr(s.serial_fd, &t) != 0) return fail_with(s, 500);
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    const uint16_t line = device->line_settings;
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
    switch (line & 3) {
      case 2: t.c_cflag |= CS7; break;
      case 3: t.c_cflag |= CS8; break;
      default: t.c_cflag |= CS8; break;
    }
    if (line & 4) t.c_cflag |= CSTOPB; else t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    const int parity = (line >> 3) & 3;
    t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD);
    if (parity == 1) t.c_cflag |= PARENB | PARODD;
    if (parity == 2) t.c_cflag |= PARENB;
    if (parity != 0) t.c_iflag |= INPCK;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    if (tcsetattr(s.serial_fd, TCSANOW, &t) != 0) return fail_with(s, 500);
  }
  return 1;
}

void serial_close(DeviceRecord* device) {
  TerminalState& s = terminal_state(device);
  if (s.serial_fd >= 0) {
    // The exclusive mark stays on the line while anyone else holds it open.
    ioctl(s.serial_fd, TIOCNXCL);
    ::close(s.serial_fd);
  }
  s.serial_fd = -1;
}

void serial_purge_input(DeviceRecord* device) {
  TerminalState& s = terminal_state(device);
  if (s.serial_fd >= 0) tcflush(s.serial_fd, TCIFLUSH);
}

int serial_read_byte(DeviceRecord* device, bool escape_flag, int timeout_seconds) {
  TerminalState& s = terminal_state(device);
  if (s.serial_fd < 0) return -1;
  const uint64_t deadline = host_clock_ms() + static_cast<uint64_t>(timeout_seconds > 0 ? timeout_seconds : 0) * 1000;
  for (;;) {
    pump();
    if (escape_flag && g_escape_pending) return -1;
    uint8_t b = 0;
    const ssize_t r = ::read(s.serial_fd, &b, 1);
    if (r == 1) {
      g_serial_byte = s.eight_bit ? b : static_cast<uint8_t>(b & 0x7F);
      return 1;
    }
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != EIO) return -1;
    int wait = 50;
    if (timeout_seconds > 0) {
      const uint64_t now = host_clock_ms();
      if (now >= deadline) return -1;
      if (deadline - now < static_cast<uint64_t>(wait)) wait = static_cast<int>(deadline - now);
    }
    pollfd p{s.serial_fd, POLLIN, 0};
    if (poll(&p, 1, wait) > 0 && (p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLIN)) {
      // The other side of a pseudo-terminal is closed: wait, as a port
      // without a cable does, but without spinning.
      usleep(static_cast<useconds_t>(wait) * 1000);
    }
  }
}

int serial_write(DeviceRecord* device, bool escape_flag, const uint8_t* bytes, size_t length) {
  TerminalState& s = terminal_state(device);
  if (s.serial_fd < 0) return -1;
  // Whole runs go out at once; the escape flag and message pumping are
  // checked between them, as the byte-at-a-time loop would between bytes.
  size_t done = 0;
  int stalls = 0;
  while (done < length) {
    if (escape_flag && g_escape_pending) break;
    const ssize_t w = ::write(s.serial_fd, bytes + done, length - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      stalls = 0;
      continue;
    }
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      // The write constant of one second per stalled write.
      pollfd p{s.serial_fd, POLLOUT, 0};
      pump();
      if (poll(&p, 1, 1000) <= 0 && ++stalls >= 1) break;
      continue;
    }
    break;
  }
  return static_cast<int>(done);
}
