/* A second reference on the TAP path: lwIP (Debian's shared library) driven
 * by a main loop of its own that polls the TAP descriptor as the stack's
 * poll loop does: read a frame if one waits, run lwIP's timers, again; it
 * never sleeps.
 *
 *   lwip_tap TAPNAME ADDRESS echo [--seconds N]
 *   lwip_tap TAPNAME ADDRESS connect PEER PORT send|recv BYTES [--seconds N]
 *
 * echo: lwIP answers ARP and ICMP echo requests to ADDRESS until N seconds
 * passed (default 60) or SIGTERM; prints "lwip_tap: ready", then the echo
 * requests it took in. connect: an active open to PEER:PORT (bench/tcp_peer),
 * then BYTES bytes of tcp_peer's pattern one way, the receiver checking every
 * byte; prints "lwip_tap: N bytes in S s, cpu C s, window W" and exits 0 when
 * everything went and the connection closed, 3 when the time ran out. */
#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "bench_clock.h"
#include "lwip/init.h"
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "lwip/timeouts.h"
#include "netif/etharp.h"
#include "netif/ethernet.h"

static const uint8_t own_mac[6] = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x02};

static int tap_fd = -1;
static volatile sig_atomic_t stop;
static void on_stop(int sig) {
  (void)sig;
  stop = 1;
}

/* ---- the TAP device as an lwIP network interface ---------------------------------- */

static err_t tap_linkoutput(struct netif* netif, struct pbuf* p) {
  (void)netif;
  static uint8_t frame[2048];
  const void* data = p->payload;
  if (p->next) {
    if (p->tot_len > sizeof frame) return ERR_BUF;
    pbuf_copy_partial(p, frame, p->tot_len, 0);
    data = frame;
  }
  return write(tap_fd, data, p->tot_len) == (ssize_t)p->tot_len ? ERR_OK : ERR_IF;
}

static err_t tap_netif_init(struct netif* netif) {
  netif->name[0] = 't';
  netif->name[1] = 'p';
  netif->mtu = 1500;
  netif->hwaddr_len = 6;
  memcpy(netif->hwaddr, own_mac, 6);
  netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET;
  netif->output = etharp_output;
  netif->linkoutput = tap_linkoutput;
  return ERR_OK;
}

static unsigned long echo_requests;

static void count_echo_request(const uint8_t* f, size_t n) {
  if (n >= 14 + 20 + 8 && f[12] == 0x08 && f[13] == 0x00 && f[14 + 9] == 1) {
    size_t ihl = (size_t)(f[14] & 0x0F) * 4;
    if (14 + ihl < n && f[14 + ihl] == 8) ++echo_requests;
  }
}

/* One pass of the main loop: a frame from the descriptor if one waits (into a
 * PBUF_RAM pbuf: the library's pool pbufs are smaller than a frame), then the
 * timers. */
static void poll_once(struct netif* netif) {
  static uint8_t frame[2048];
  ssize_t n = read(tap_fd, frame, sizeof frame);
  if (n > 0) {
    count_echo_request(frame, (size_t)n);
    struct pbuf* p = pbuf_alloc(PBUF_RAW, (u16_t)n, PBUF_RAM);
    if (p) {
      pbuf_take(p, frame, (u16_t)n);
      if (netif->input(p, netif) != ERR_OK) pbuf_free(p);
    }
  } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
    perror("lwip_tap: read");
    exit(1);
  }
  sys_check_timeouts();
}

/* ---- the bulk transfer ------------------------------------------------------------ */

struct transfer {
  struct tcp_pcb* pcb;
  int sending;
  uint64_t bytes, done;
  int connected, peer_closed, failed, closed;
};

static struct transfer xfer;
static uint8_t out_pattern[65536 + 251];

static err_t on_recv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t err) {
  struct transfer* t = arg;
  (void)err;
  if (!p) {
    t->peer_closed = 1;
    return ERR_OK;
  }
  for (struct pbuf* q = p; q; q = q->next) {
    const uint8_t* b = q->payload;
    for (u16_t i = 0; i < q->len; ++i) {
      if (b[i] != pattern_at(t->done + i)) {
        printf("lwip_tap: wrong byte at offset %llu\n", (unsigned long long)(t->done + i));
        t->failed = 1;
        break;
      }
    }
    t->done += q->len;
  }
  tcp_recved(pcb, p->tot_len);
  pbuf_free(p);
  return ERR_OK;
}

static err_t on_connected(void* arg, struct tcp_pcb* pcb, err_t err) {
  (void)pcb;
  struct transfer* t = arg;
  if (err != ERR_OK) t->failed = 1;
  t->connected = 1;
  return ERR_OK;
}

static void on_error(void* arg, err_t err) {
  struct transfer* t = arg;
  (void)err;
  t->pcb = NULL;   /* lwIP has freed it */
  t->failed = 1;
}

/* Queues as much of the rest as the send buffer takes. */
static void send_more(struct transfer* t) {
  int queued = 0;
  while (t->done < t->bytes) {
    u32_t room = tcp_sndbuf(t->pcb);
    if (room == 0) break;
    uint64_t left = t->bytes - t->done;
    u16_t n = (u16_t)(left < room ? left : room);
    if (n > 65535 - 251) n = 65535 - 251;
    if (tcp_write(t->pcb, out_pattern + t->done % 251, n, TCP_WRITE_FLAG_COPY) != ERR_OK) break;
    t->done += n;
    queued = 1;
  }
  if (queued) tcp_output(t->pcb);
}

static int run_transfer(struct netif* netif, const char* peer, int port, int sending,
                        uint64_t bytes, double seconds) {
  for (size_t i = 0; i < sizeof out_pattern; ++i) out_pattern[i] = pattern_at(i);
  ip_addr_t addr;
  if (!ipaddr_aton(peer, &addr)) return 2;
  xfer.sending = sending;
  xfer.bytes = bytes;
  xfer.pcb = tcp_new();
  tcp_arg(xfer.pcb, &xfer);
  tcp_recv(xfer.pcb, on_recv);
  tcp_err(xfer.pcb, on_error);
  if (tcp_connect(xfer.pcb, &addr, (u16_t)port, on_connected) != ERR_OK) {
    printf("lwip_tap: connect failed\n");
    return 1;
  }
  const double open_by = now_s() + 20;
  while (!xfer.connected && !xfer.failed && now_s() < open_by) poll_once(netif);
  if (!xfer.connected || xfer.failed) {
    printf("lwip_tap: not connected\n");
    return 1;
  }
  double t0 = now_s(), c0 = cpu_s();
  const double deadline = t0 + seconds;
  unsigned long passes = 0;
  int late = 0;
  while (!xfer.failed) {
    poll_once(netif);
    if (sending && xfer.pcb) {
      if (xfer.done < xfer.bytes) {
        send_more(&xfer);
      } else if (!xfer.closed) {
        tcp_close(xfer.pcb);   /* the FIN follows the data */
        xfer.closed = 1;
      }
      if (xfer.closed && xfer.peer_closed) break;
    } else if (!sending && xfer.peer_closed) {
      if (xfer.pcb) tcp_close(xfer.pcb);
      break;
    }
    if ((++passes & 0x3FF) == 0 && now_s() > deadline) {
      late = 1;
      break;
    }
  }
  double t1 = now_s(), c1 = cpu_s();
  printf("lwip_tap: %llu bytes in %.6f s, cpu %.6f s, window %u%s\n",
         (unsigned long long)xfer.done, t1 - t0, c1 - c0, (unsigned)TCP_WND,
         late ? ", time limit" : "");
  if (late) {
    if (xfer.pcb) tcp_abort(xfer.pcb);
    return 3;
  }
  /* Let the last acknowledgements go. */
  const double linger = now_s() + 0.2;
  while (now_s() < linger) poll_once(netif);
  return !xfer.failed && xfer.done == xfer.bytes ? 0 : 1;
}

/* ---- start-up ---------------------------------------------------------------------- */

static int usage(void) {
  fprintf(stderr,
          "usage: lwip_tap TAPNAME ADDRESS echo [--seconds N]\n"
          "       lwip_tap TAPNAME ADDRESS connect PEER PORT send|recv BYTES [--seconds N]\n");
  return 2;
}

static int open_tap(const char* name) {
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    perror("lwip_tap: /dev/net/tun");
    return -1;
  }
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    perror("lwip_tap: TUNSETIFF");
    close(fd);
    return -1;
  }
  return fd;
}

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const char* tap = argv[1];
  ip4_addr_t own, mask, gw;
  if (!ip4addr_aton(argv[2], &own)) return usage();
  IP4_ADDR(&mask, 255, 255, 255, 0);
  ip4_addr_set_zero(&gw);
  int echo = strcmp(argv[3], "echo") == 0;
  int a = 4;
  const char* peer = NULL;
  int port = 0, sending = 0;
  uint64_t bytes = 0;
  if (!echo) {
    if (strcmp(argv[3], "connect") != 0 || argc < 8) return usage();
    peer = argv[4];
    port = atoi(argv[5]);
    sending = strcmp(argv[6], "send") == 0;
    if (!sending && strcmp(argv[6], "recv") != 0) return usage();
    bytes = strtoull(argv[7], NULL, 10);
    a = 8;
  }
  double seconds = 60;
  for (int i = a; i < argc; ++i) {
    if (!strcmp(argv[i], "--seconds") && i + 1 < argc)
      seconds = atof(argv[++i]);
    else
      return usage();
  }
  tap_fd = open_tap(tap);
  if (tap_fd < 0) return 1;

  /* This build of the library checks that its core lock is held, and only
   * tcpip_init makes that lock: the loop takes it once and keeps it, so
   * lwIP's own thread never runs and everything happens here. */
  tcpip_init(NULL, NULL);
  LOCK_TCPIP_CORE();
  static struct netif netif;
  netif_add(&netif, &own, &mask, &gw, NULL, tap_netif_init, ethernet_input);
  netif_set_default(&netif);
  netif_set_link_up(&netif);
  netif_set_up(&netif);

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop;
  sigaction(SIGTERM, &sa, NULL);
  if (!echo) return run_transfer(&netif, peer, port, sending, bytes, seconds);

  printf("lwip_tap: ready\n");
  fflush(stdout);
  const double end = now_s() + seconds;
  unsigned long passes = 0;
  while (!stop) {
    poll_once(&netif);
    if ((++passes & 0x3FF) == 0 && now_s() > end) break;
  }
  printf("lwip_tap: %lu echo requests taken in\n", echo_requests);
  return 0;
}
