/* The floor of the remote file-server benchmark: a plain request/reply
 * ping-pong over loopback TCP with the message sizes of the remote READ and
 * WRITE of a 100-byte record, one send and one receive per message on each
 * side, no framing work beyond the 4-byte header.
 *
 *   remote_pingpong [requests]
 *
 * A forked server answers each request (header: type, u24 length) with a
 * reply of the size the request's type byte asks for. Prints one line per
 * kind: requests, microseconds per request. Run it under `strace -c -f` for
 * the system calls per request. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Sizes as the client sends them at level 1 (a READ by key: the fixed
 * part and a 10-byte key, packed; a WRITE: fixed part, key and record) and
 * as the server answers (a READ: header and the record; a WRITE: header). */
#define READ_REQUEST 55
#define READ_REPLY (4 + 100)
#define WRITE_REQUEST (43 + 10 + 100)
#define WRITE_REPLY 4

static int read_full(int s, unsigned char* p, size_t n) {
  while (n > 0) {
    const ssize_t k = recv(s, p, n, 0);
    if (k <= 0) return -1;
    p += k;
    n -= (size_t)k;
  }
  return 0;
}

static void serve(int s) {
  unsigned char in[65536], out[65536];
  memset(out, 'R', sizeof out);
  for (;;) {
    /* One receive takes the whole message in the common case. */
    ssize_t got = recv(s, in, sizeof in, 0);
    if (got <= 0) return;
    if (got < 4) {
      if (read_full(s, in + got, (size_t)(4 - got)) != 0) return;
      got = 4;
    }
    const size_t length = (size_t)in[1] << 16 | (size_t)in[2] << 8 | in[3];
    if (length > sizeof in || length < 4) return;
    if ((size_t)got < length && read_full(s, in + got, length - (size_t)got) != 0) return;
    const size_t reply = in[0] == 'R' ? READ_REPLY : WRITE_REPLY;
    out[0] = 0;
    out[1] = 0;
    out[2] = (unsigned char)((reply - 4) >> 8);
    out[3] = (unsigned char)(reply - 4);
    if (send(s, out, reply, MSG_NOSIGNAL) != (ssize_t)reply) return;
  }
}

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static double run(int s, char kind, size_t request, size_t reply, long count) {
  unsigned char out[65536], in[65536];
  memset(out, 'Q', request);
  out[0] = (unsigned char)kind;
  out[1] = (unsigned char)(request >> 16);
  out[2] = (unsigned char)(request >> 8);
  out[3] = (unsigned char)request;
  const double start = now_us();
  for (long i = 0; i < count; ++i) {
    if (send(s, out, request, MSG_NOSIGNAL) != (ssize_t)request) return -1;
    ssize_t got = recv(s, in, sizeof in, 0);
    if (got <= 0) return -1;
    if ((size_t)got < reply && read_full(s, in + got, reply - (size_t)got) != 0) return -1;
  }
  return (now_us() - start) / (double)count;
}

int main(int argc, char** argv) {
  const long count = argc > 1 ? atol(argv[1]) : 100000;
  const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (l < 0 || bind(l, (struct sockaddr*)&a, sizeof a) != 0 || listen(l, 1) != 0 ||
      getsockname(l, (struct sockaddr*)&a, &len) != 0)
    return 1;
  const pid_t child = fork();
  if (child == 0) {
    const int c = accept(l, NULL, NULL);
    const int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    serve(c);
    _exit(0);
  }
  close(l);
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(s, (struct sockaddr*)&a, sizeof a) != 0) return 1;
  const double read_us = run(s, 'R', READ_REQUEST, READ_REPLY, count);
  const double write_us = run(s, 'W', WRITE_REQUEST, WRITE_REPLY, count);
  close(s);
  waitpid(child, NULL, 0);
  printf("read  %ld requests %.2f us/request\n", count, read_us);
  printf("write %ld requests %.2f us/request\n", count, write_us);
  return read_us < 0 || write_us < 0;
}
