/* A loopback echo peer for the socket benchmark: listens on 127.0.0.1 and a
 * port the system chooses (printed on the first line), and sends back every
 * byte each client sends, one client after another. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

int main(void) {
  const int l = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (l < 0 || bind(l, (struct sockaddr*)&a, sizeof a) != 0 || listen(l, 4) != 0 ||
      getsockname(l, (struct sockaddr*)&a, &len) != 0)
    return 1;
  printf("%d\n", ntohs(a.sin_port));
  fflush(stdout);
  for (;;) {
    const int c = accept(l, NULL, NULL);
    if (c < 0) continue;
    const int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[65536];
    ssize_t n;
    while ((n = recv(c, buf, sizeof buf, 0)) > 0) {
      ssize_t sent = 0;
      while (sent < n) {
        const ssize_t k = send(c, buf + sent, (size_t)(n - sent), MSG_NOSIGNAL);
        if (k <= 0) break;
        sent += k;
      }
    }
    close(c);
  }
}
