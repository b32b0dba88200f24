/* The Linux side of a bulk transfer: one TCP connection, BYTES bytes of a
 * fixed pattern one way, checked by the receiver.
 *
 *   tcp_peer listen PORT send|recv BYTES [--window W]
 *   tcp_peer connect ADDRESS PORT send|recv BYTES [--window W]
 *
 * --window W clamps the window this end advertises to W bytes (and gives it
 * a receive buffer that can hold it), so that two kernels can be compared
 * with a peer whose window is W. The receiver times from its first byte to
 * the sender's close; the sender from the connection to the receiver's
 * close. Prints "tcp_peer: N bytes in S s, cpu C s" (exit 0), or the
 * offset of the first wrong byte (exit 1). */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "bench_clock.h"

static int usage(void) {
  fprintf(stderr,
          "usage: tcp_peer listen PORT send|recv BYTES [--window W]\n"
          "       tcp_peer connect ADDRESS PORT send|recv BYTES [--window W]\n");
  return 2;
}

static void clamp_window(int fd, int window) {
  int rcvbuf = window * 4;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) < 0)
    perror("tcp_peer: SO_RCVBUF");
  if (setsockopt(fd, IPPROTO_TCP, TCP_WINDOW_CLAMP, &window, sizeof window) < 0)
    perror("tcp_peer: TCP_WINDOW_CLAMP");
}

static int do_send(int fd, uint64_t bytes) {
  static uint8_t buf[65536 + 251];
  for (size_t i = 0; i < sizeof buf; ++i) buf[i] = pattern_at(i);
  double t0 = now_s(), c0 = cpu_s();
  uint64_t sent = 0;
  while (sent < bytes) {
    /* The pattern repeats every 251 bytes: start each write at its phase. */
    size_t phase = (size_t)(sent % 251);
    size_t n = bytes - sent < 65536 ? (size_t)(bytes - sent) : 65536;
    ssize_t w = write(fd, buf + phase, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      perror("tcp_peer: write");
      return 1;
    }
    sent += (uint64_t)w;
  }
  shutdown(fd, SHUT_WR);
  /* Done when the receiver has everything and closes its side. */
  uint8_t sink[4096];
  while (read(fd, sink, sizeof sink) > 0) {
  }
  double t1 = now_s(), c1 = cpu_s();
  printf("tcp_peer: %llu bytes in %.6f s, cpu %.6f s\n", (unsigned long long)sent, t1 - t0,
         c1 - c0);
  return 0;
}

static int do_recv(int fd, uint64_t bytes) {
  static uint8_t buf[65536];
  /* What a read must hold, from each phase of the pattern on: a comparison
     with it keeps the check off the receiver's critical path (a 64-bit
     remainder per byte held every sender to the checker's pace). */
  static uint8_t want[65536 + 251];
  for (size_t i = 0; i < sizeof want; ++i) want[i] = pattern_at(i);
  uint64_t got = 0;
  double t0 = 0, c0 = 0;
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      perror("tcp_peer: read");
      return 1;
    }
    if (r == 0) break;
    if (got == 0) {
      t0 = now_s();
      c0 = cpu_s();
    }
    const uint8_t* expect = want + (size_t)(got % 251);
    if (memcmp(buf, expect, (size_t)r) != 0) {
      ssize_t i = 0;
      while (buf[i] == expect[i]) ++i;
      printf("tcp_peer: wrong byte at offset %llu\n", (unsigned long long)(got + (uint64_t)i));
      return 1;
    }
    got += (uint64_t)r;
  }
  double t1 = now_s(), c1 = cpu_s();
  close(fd);
  printf("tcp_peer: %llu bytes in %.6f s, cpu %.6f s\n", (unsigned long long)got, t1 - t0, c1 - c0);
  return got == bytes ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc < 5) return usage();
  int listening = strcmp(argv[1], "listen") == 0;
  if (!listening && strcmp(argv[1], "connect") != 0) return usage();
  int a = listening ? 2 : 3;
  if (argc < a + 3) return usage();
  const char* address = listening ? NULL : argv[2];
  int port = atoi(argv[a]);
  int sending = strcmp(argv[a + 1], "send") == 0;
  if (!sending && strcmp(argv[a + 1], "recv") != 0) return usage();
  uint64_t bytes = strtoull(argv[a + 2], NULL, 10);
  int window = 0;
  for (int i = a + 3; i < argc; ++i) {
    if (!strcmp(argv[i], "--window") && i + 1 < argc)
      window = atoi(argv[++i]);
    else
      return usage();
  }

  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    perror("tcp_peer: socket");
    return 1;
  }
  if (window) clamp_window(fd, window);
  if (listening) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, (struct sockaddr*)&sa, sizeof sa) < 0 || listen(fd, 1) < 0) {
      perror("tcp_peer: listen");
      return 1;
    }
    printf("tcp_peer: listening\n");
    fflush(stdout);
    int c = accept(fd, NULL, NULL);
    if (c < 0) {
      perror("tcp_peer: accept");
      return 1;
    }
    close(fd);
    fd = c;
  } else {
    if (inet_pton(AF_INET, address, &sa.sin_addr) != 1) return usage();
    if (connect(fd, (struct sockaddr*)&sa, sizeof sa) < 0) {
      perror("tcp_peer: connect");
      return 1;
    }
  }
  return sending ? do_send(fd, bytes) : do_recv(fd, bytes);
}
