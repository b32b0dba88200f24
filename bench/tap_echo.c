/* The floor for anything attached through TAP: one thread that reads a frame
 * from the TAP descriptor, answers ARP requests for its address and ICMP echo
 * requests to it, and writes the answer back. Nothing else.
 *
 *   tap_echo TAPNAME ADDRESS [--block] [--seconds N]
 *
 * By default the descriptor is non-blocking and the loop polls it, as the
 * stack's poll loop does; --block waits in read() instead. Ends after N
 * seconds (default 60) or on SIGTERM and prints the echoes answered. */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

static const uint8_t own_mac[6] = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x01};

static uint16_t be16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
static void put_be16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}

static uint16_t checksum(const uint8_t* p, size_t len) {
  uint32_t sum = 0;
  for (; len > 1; p += 2, len -= 2) sum += be16(p);
  if (len) sum += (uint32_t)p[0] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return (uint16_t)~sum;
}

static volatile sig_atomic_t stop;
static void on_stop(int sig) {
  (void)sig;
  stop = 1;
}

/* Returns the length of the answer built in place, or 0 for no answer. */
static size_t answer(uint8_t* f, size_t n, const uint8_t own_ip[4]) {
  if (n < 14) return 0;
  uint16_t type = be16(f + 12);
  uint8_t* p = f + 14;
  size_t len = n - 14;
  if (type == 0x0806) {
    if (len < 28 || be16(p) != 1 || be16(p + 2) != 0x0800 || p[4] != 6 || p[5] != 4 ||
        be16(p + 6) != 1 || memcmp(p + 24, own_ip, 4) != 0)
      return 0;
    put_be16(p + 6, 2);
    memcpy(p + 18, p + 8, 10); /* requester's address pair becomes the target */
    memcpy(p + 8, own_mac, 6);
    memcpy(p + 14, own_ip, 4);
  } else if (type == 0x0800) {
    if (len < 20 || (p[0] >> 4) != 4) return 0;
    size_t ihl = (size_t)(p[0] & 0x0F) * 4;
    size_t total = be16(p + 2);
    if (ihl < 20 || total < ihl + 8 || total > len || p[9] != 1 || memcmp(p + 16, own_ip, 4) != 0)
      return 0;
    uint8_t* icmp = p + ihl;
    if (icmp[0] != 8) return 0;
    uint8_t src[4];
    memcpy(src, p + 12, 4);
    memcpy(p + 12, p + 16, 4);
    memcpy(p + 16, src, 4);
    p[8] = 64;
    put_be16(p + 10, 0);
    put_be16(p + 10, checksum(p, ihl));
    icmp[0] = 0;
    put_be16(icmp + 2, 0);
    put_be16(icmp + 2, checksum(icmp, total - ihl));
    n = 14 + total;
  } else {
    return 0;
  }
  memcpy(f, f + 6, 6);
  memcpy(f + 6, own_mac, 6);
  return n;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: tap_echo TAPNAME ADDRESS [--block] [--seconds N]\n");
    return 2;
  }
  int block = 0;
  unsigned seconds = 60;
  for (int i = 3; i < argc; ++i) {
    if (!strcmp(argv[i], "--block"))
      block = 1;
    else if (!strcmp(argv[i], "--seconds") && i + 1 < argc)
      seconds = (unsigned)atoi(argv[++i]);
    else {
      fprintf(stderr, "tap_echo: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  uint8_t own_ip[4];
  if (inet_pton(AF_INET, argv[2], own_ip) != 1) {
    fprintf(stderr, "tap_echo: bad address %s\n", argv[2]);
    return 2;
  }
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | (block ? 0 : O_NONBLOCK));
  if (fd < 0) {
    perror("tap_echo: /dev/net/tun");
    return 1;
  }
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  strncpy(ifr.ifr_name, argv[1], IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    perror("tap_echo: TUNSETIFF");
    return 1;
  }
  /* No SA_RESTART: the signal cuts a blocking read short. */
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop;
  sigaction(SIGALRM, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);
  alarm(seconds);
  printf("tap_echo: ready\n");
  fflush(stdout);
  uint8_t frame[2048];
  unsigned long answered = 0;
  while (!stop) {
    ssize_t n = read(fd, frame, sizeof frame);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) {
        perror("tap_echo: read");
        return 1;
      }
      continue;
    }
    size_t out = answer(frame, (size_t)n, own_ip);
    if (out && write(fd, frame, out) == (ssize_t)out && frame[12] == 0x08 && frame[13] == 0x00)
      ++answered;
  }
  printf("tap_echo: %lu echoes answered\n", answered);
  return 0;
}
