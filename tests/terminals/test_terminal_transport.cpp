// The transports: serial ports on a pseudo-terminal, the connector socket
// with a peer that goes away, the interrupt-key counts, and the status and
// error-number mappings.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "channels/os_file.h"
#include "frontend/gui_settings.h"
#include "tests/terminals/terminal_fixture.h"

namespace {

struct Pty {
  int master = -1;
  std::string slave;
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) slave = ptsname(master);
  }
  ~Pty() {
    if (master >= 0) close(master);
  }
};

}  // namespace

TEST_F(TerminalTest, SerialPortOnAPseudoTerminal) {
  Pty pty;
  ASSERT_FALSE(pty.slave.empty());
  setenv("KSTRL_COM3", pty.slave.c_str(), 1);
  EXPECT_EQ(serial_port_path(3), pty.slave);
  unsetenv("KSTRL_COM3");
  EXPECT_EQ(serial_port_path(3), "/dev/ttyS2");

  dev.port_number = 3;
  state().transport = kTransportCharacter;
  state().serial_path = pty.slave;
  dev.baud_rate = 19200;
  dev.line_settings = 0x12 | 3 | 4;  // even parity, 8 data bits, 2 stop bits
  ASSERT_EQ(write(std::string("\x1b" "CS") + "HI"), 0u);
  ASSERT_GE(state().serial_fd, 0);
  termios t{};
  ASSERT_EQ(tcgetattr(state().serial_fd, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
  EXPECT_TRUE(t.c_cflag & CSTOPB);
  char buf[64];
  const ssize_t n = ::read(pty.master, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), std::string("\x1b" "3\0" "HI", 5));

  ASSERT_EQ(::write(pty.master, "ok\r", 3), 3);
  std::string got;
  EXPECT_EQ(read(got), 0u);
  EXPECT_EQ(got, "ok");
  // A byte with the eighth bit set reaches a 7-bit port masked.
  dev.serial_mode = 1;
  dev.baud_rate = 0;
  serial_close(&dev);
  ASSERT_EQ(serial_open(&dev), 1) << errno;
  ASSERT_EQ(::write(pty.master, "\xC1", 1), 1);
  ASSERT_EQ(serial_read_byte(&dev, true, 2), 1);
  EXPECT_EQ(g_serial_byte, 0x41);
  // Nothing within the time-out.
  EXPECT_EQ(serial_read_byte(&dev, true, 1), -1);
  // An escape gives up at once.
  g_escape_pending = 1;
  EXPECT_EQ(serial_read_byte(&dev, true, 0), -1);
  g_escape_pending = 0;
  serial_close(&dev);
}

TEST_F(TerminalTest, SerialBaudRates) {
  Pty pty;
  ASSERT_FALSE(pty.slave.empty());
  dev.port_number = 1;
  state().transport = kTransportCharacter;
  state().serial_path = pty.slave;
  // No baud rate: the port keeps its own settings.
  {
    const int fd = open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    tcgetattr(fd, &t);
    cfsetospeed(&t, B2400);
    cfsetispeed(&t, B2400);
    tcsetattr(fd, TCSANOW, &t);
    close(fd);
  }
  dev.baud_rate = 0;
  ASSERT_EQ(serial_open(&dev), 1);
  termios t{};
  tcgetattr(state().serial_fd, &t);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B2400));
  serial_close(&dev);
  // Rates the configuration accepts but Linux cannot set are refused.
  for (uint32_t baud : {14400u, 56000u, 128000u, 256000u}) {
    dev.baud_rate = baud;
    EXPECT_FALSE(serial_baud_supported(baud));
    EXPECT_EQ(serial_open(&dev), -1) << baud;
    EXPECT_EQ(errno, 500 + EINVAL);
    EXPECT_LT(state().serial_fd, 0);
  }
  EXPECT_TRUE(serial_baud_supported(115200));
  // A port that does not exist fails the driver's open as a missing file
  // (error 12); one that cannot be used for another reason as an
  // operating-system error.
  state().serial_path = "/nonexistent/tty";
  dev.baud_rate = 0;
  EXPECT_EQ(write("x"), kStatusFailed | kStatusNotFound);
  state().serial_path = "/proc/self/status";
  EXPECT_EQ(write("x"), kStatusFailed | kStatusOsError);
}

TEST_F(TerminalTest, ConnectorPeerThatGoesAway) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  state().socket = sv[0];
  ASSERT_EQ(::write(sv[1], "ab\0\0", 4), 4);
  uint8_t buf[16];
  EXPECT_EQ(connector_read(&dev, buf, sizeof buf, 1), 2);  // trailing zero bytes dropped
  EXPECT_EQ(connector_read(&dev, buf, sizeof buf, -1), 0);  // a single look
  EXPECT_EQ(connector_send(&dev, reinterpret_cast<const uint8_t*>("xyz"), 3), 3);
  // The interrupt character arriving alone signals an escape.
  ASSERT_EQ(::write(sv[1], "\x03", 1), 1);
  EXPECT_EQ(connector_read(&dev, buf, sizeof buf, 1), -1);
  EXPECT_EQ(g_escape_pending, 1);
  g_escape_pending = 0;
  close(sv[1]);
  EXPECT_EQ(connector_read(&dev, buf, sizeof buf, 1), -2);
  // Sending to a closed peer reports it instead of killing the process.
  EXPECT_EQ(connector_send(&dev, reinterpret_cast<const uint8_t*>("xyz"), 3), -2);
  close(sv[0]);
}

TEST_F(TerminalTest, WindowReadTimeOuts) {
  uint8_t b = 0;
  EXPECT_EQ(termwin_read_byte(&b, -1), 0);  // a look without waiting
  g_opt_tim_set = 1;
  g_opt_tim = 0;
  EXPECT_EQ(termwin_read_byte(&b, 0), 0);  // TIM=0 returns at once
  g_opt_tim_set = 0;
  type("k");
  EXPECT_EQ(termwin_read_byte(&b, 0), 1);
  EXPECT_EQ(b, 'k');
  // The message loop has ended: the read says so.
  EXPECT_EQ(termwin_read_byte(&b, 0), -2);
}

TEST(InterruptKey, PressesEscapeThenReleaseThenEnd) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (int i = 1; i <= 8; ++i) {
      handle_interrupt_key();
      if (!g_escape_pending || g_escape_count != i) _exit(10 + i);
    }
    handle_interrupt_key();  // the ninth releases the task
    _exit(50);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const pid_t late = fork();
  ASSERT_GE(late, 0);
  if (late == 0) {
    g_escape_count = 15;
    handle_interrupt_key();  // the sixteenth ends the process
    _exit(50);
  }
  waitpid(late, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(TransportMappings, PlatformErrorsToStatusAndErrno) {
  const struct {
    uint32_t error;
    uint32_t status;
    int err;
  } cases[] = {{2, 0x40000800, 2},  {19, 0x40000800, 5}, {12, 0x40000200, 13}, {16, 0x40002000, 16},
               {24, 0x40000040, 24}, {1, 0x40000001, 22}, {4, 0x40000001, 24},  {6, 0x40000001, 9},
               {8, 0x40000001, 12}, {18, 0x40000001, 23}, {99, 0x40000001, 99}};
  for (const auto& c : cases) {
    g_io_status = 0;
    set_status_from_win32(c.error);
    EXPECT_EQ(g_io_status, c.status) << c.error;
    set_errno_from_win32(c.error);
    EXPECT_EQ(errno, c.err) << c.error;
    EXPECT_EQ(g_os_error, static_cast<int32_t>(c.error));
  }
  g_io_status = 0;
}

TEST(MessageBoxes, HeadlessBoxIsALineOnStandardError) {
  install_message_box_shower();
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const int saved = dup(2);
  dup2(pipe_fds[1], 2);
  const uint8_t text[] = "Disk not ready\nRetry later";
  EXPECT_EQ(show_error_box(text, sizeof text - 1), static_cast<int>(sizeof text - 1));
  dup2(saved, 2);
  close(saved);
  close(pipe_fds[1]);
  char buf[256];
  const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
  close(pipe_fds[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "Kestrelmount Error: Disk not ready Retry later\n");
  EXPECT_EQ(g_host_last_box.caption, "Kestrelmount Error");
}

TEST_F(TerminalTest, TerminalWindowTakesTheWindowSizeSettings) {
  // The window settings give its columns and its rows above the bottom row.
  EXPECT_EQ(tw->rows, 25);
  terminal_session_stage(5);
  const uint16_t columns = g_window_hsize, rows = g_window_vsize;
  g_window_hsize = 160;
  g_window_vsize = 30;
  terminal_session_stage(1);
  g_window_hsize = columns;
  g_window_vsize = rows;
  const TermWindow* sized = termwin_from_hwnd(g_terminal_window);
  ASSERT_NE(sized, nullptr);
  EXPECT_EQ(sized->rows, 31);
  EXPECT_EQ(sized->cells.size(), 160u * 31u);
}
