/* The responder's share of an echo, to a tenth of a microsecond: sends N
 * echo requests one at a time over a raw ICMP socket and takes, for each
 * reply, the time from just before the send to the kernel's receive time
 * stamp of the reply (SO_TIMESTAMPNS, taken as the responder's write hands
 * the reply to the kernel). The flood ping's rate adds this pinger's own
 * wake-up, which on a virtual machine varies far more than the responders
 * differ; this does not.
 *
 *   echo_rtt ADDRESS COUNT
 *
 * Prints "echo_rtt: R replies of N, mean M us, median D us, p10 A us,
 * p90 B us". A reply missing for 100 ms counts as lost; ten lost in a row
 * end the run. */
#include <arpa/inet.h>
#include <netinet/ip_icmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double realtime_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t); /* the clock the kernel stamps with */
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int by_value(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static uint16_t checksum(const uint8_t* p, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += (uint32_t)(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return (uint16_t)~sum;
}

/* The reply's kernel time stamp in microseconds, or 0 when it is not ours. */
static double reply_stamp(int s, uint16_t id, uint16_t seq) {
  uint8_t buf[256];
  char control[256];
  struct iovec io = {buf, sizeof buf};
  struct msghdr m;
  memset(&m, 0, sizeof m);
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t n = recvmsg(s, &m, 0);
  if (n < 0) return -1;
  if (n < 20) return 0;
  size_t ihl = (size_t)(buf[0] & 0x0F) * 4;
  if ((size_t)n < ihl + 8) return 0;
  const uint8_t* icmp = buf + ihl;
  if (icmp[0] != ICMP_ECHOREPLY || (icmp[4] << 8 | icmp[5]) != id || (icmp[6] << 8 | icmp[7]) != seq)
    return 0;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
      struct timespec t;
      memcpy(&t, CMSG_DATA(c), sizeof t);
      return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: echo_rtt ADDRESS COUNT\n");
    return 2;
  }
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) {
    fprintf(stderr, "echo_rtt: bad address %s\n", argv[1]);
    return 2;
  }
  int count = atoi(argv[2]);
  if (count <= 0) {
    fprintf(stderr, "echo_rtt: bad count %s\n", argv[2]);
    return 2;
  }
  int s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (s < 0) {
    perror("echo_rtt: raw socket");
    return 1;
  }
  int on = 1;
  struct timeval wait = {0, 100000};
  if (setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) < 0 ||
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) < 0) {
    perror("echo_rtt: setsockopt");
    return 1;
  }
  double* rtt = malloc(sizeof *rtt * (size_t)count);
  if (!rtt) return 1;
  const uint16_t id = (uint16_t)getpid();
  int got = 0, lost_in_row = 0;
  for (int i = 0; i < count && lost_in_row < 10; ++i) {
    uint8_t req[64];
    memset(req, 0, sizeof req);
    const uint16_t seq = (uint16_t)i;
    req[0] = ICMP_ECHO;
    req[4] = (uint8_t)(id >> 8);
    req[5] = (uint8_t)id;
    req[6] = (uint8_t)(seq >> 8);
    req[7] = (uint8_t)seq;
    uint16_t sum = checksum(req, sizeof req);
    req[2] = (uint8_t)(sum >> 8);
    req[3] = (uint8_t)sum;
    const double sent = realtime_us();
    if (sendto(s, req, sizeof req, 0, (struct sockaddr*)&to, sizeof to) != (ssize_t)sizeof req) {
      perror("echo_rtt: sendto");
      return 1;
    }
    for (;;) {
      double stamp = reply_stamp(s, id, seq);
      if (stamp < 0) { /* lost */
        ++lost_in_row;
        break;
      }
      if (stamp == 0) continue;
      rtt[got++] = stamp - sent;
      lost_in_row = 0;
      break;
    }
  }
  if (got == 0) {
    printf("echo_rtt: 0 replies of %d\n", count);
    return 1;
  }
  qsort(rtt, (size_t)got, sizeof *rtt, by_value);
  double total = 0;
  for (int i = 0; i < got; ++i) total += rtt[i];
  printf("echo_rtt: %d replies of %d, mean %.2f us, median %.2f us, p10 %.2f us, p90 %.2f us\n", got,
         count, total / got, rtt[got / 2], rtt[got / 10], rtt[got * 9 / 10]);
  return 0;
}
