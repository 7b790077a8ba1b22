/* The reference for the remote-console output benchmark: writes `bytes`
   bytes (lines of 99 characters and LF) to the descriptor it is given, as
   fast as plain send() calls of 64 KB allow. It first sends one byte and
   waits for one, so that the peer times the sends alone, from its go byte
   to the last byte, as it times the task from RUN to READY. */
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const int fd = atoi(argv[1]);
  long left = atol(argv[2]);
  static char block[65536];
  for (size_t i = 0; i < sizeof block; ++i) block[i] = (i % 100) == 99 ? '\n' : 'X';
  char go = '>';
  if (send(fd, &go, 1, MSG_NOSIGNAL) != 1 || recv(fd, &go, 1, 0) != 1) return 1;
  while (left > 0) {
    const size_t n = left < (long)sizeof block ? (size_t)left : sizeof block;
    const ssize_t w = send(fd, block, n, MSG_NOSIGNAL);
    if (w <= 0) return 1;
    left -= w;
  }
  return 0;
}
