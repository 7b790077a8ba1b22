/* The C client of the socket benchmark: N lines of 100 bytes (99 letters
 * and LF) written to the echo peer in batches and read back line by line
 * through a 1500-byte read buffer, as the BASIC program does through a
 * socket channel. Prints "socket_lines N seconds per-second".
 * Usage: socket_line_client PORT N BATCH */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "peer_common.h"

static char buf[1500];
static size_t have = 0, next = 0;

/* One line into out (LF dropped); its length, or -1 at the end. */
static int read_line(int fd, char* out) {
  int n = 0;
  for (;;) {
    if (next == have) {
      const ssize_t k = recv(fd, buf, sizeof buf, 0);
      if (k <= 0) return -1;
      have = (size_t)k;
      next = 0;
    }
    const char c = buf[next++];
    if (c == '\n') return n;
    out[n++] = c;
  }
}

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const int port = atoi(argv[1]);
  const uint32_t n = (uint32_t)strtoul(argv[2], NULL, 10), batch = (uint32_t)strtoul(argv[3], NULL, 10);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((uint16_t)port);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) return 1;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char line[100], got[200];
  memset(line, 'x', 99);
  line[99] = '\n';
  const double start = now_seconds();
  for (uint32_t i = 0; i < n; i += batch) {
    for (uint32_t j = 0; j < batch; ++j)
      if (send(fd, line, sizeof line, MSG_NOSIGNAL) != (ssize_t)sizeof line) return 1;
    for (uint32_t j = 0; j < batch; ++j)
      if (read_line(fd, got) != 99) return 1;
  }
  report("socket_lines", n, now_seconds() - start);
  close(fd);
  return 0;
}
