#include "platform/backend_tuntap.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/host_call.h"
#include "platform/machine.h"

namespace emu {
namespace {

struct tuntap_state {
  int fd;
};

int tuntap_send(void* st, const uint8_t* frame, size_t len) {
  auto& s = *static_cast<tuntap_state*>(st);
  for (;;) {
    const long n = host_write(s.fd, frame, len);
    if (n == long(len)) return 0;
    if (n == -EINTR) continue;
    return -1;   // down interface (EIO), full queue: the frame is lost
  }
}

long tuntap_poll(void* st, uint8_t* buf, size_t room) {
  auto& s = *static_cast<tuntap_state*>(st);
  for (;;) {
    const long n = host_read(s.fd, buf, room);
    if (n >= 0) return n;
    if (n == -EINTR) continue;
    if (n == -EAGAIN || n == -EWOULDBLOCK) return 0;
    return -1;
  }
}

int tuntap_wait_fd(void* st) { return static_cast<tuntap_state*>(st)->fd; }

void tuntap_close(void* st) {
  auto* s = static_cast<tuntap_state*>(st);
  close(s->fd);
  delete s;
}

const backend_ops tuntap_ops = {tuntap_send, tuntap_poll, tuntap_wait_fd, tuntap_close};

struct ifreq named_request(const char* name) {
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::memcpy(ifr.ifr_name, name, std::strlen(name));
  return ifr;
}

// 0 when this network namespace has an interface of that name and it is up;
// else ENODEV (none), ENETDOWN (down) or why it could not be asked.
int device_state(const char* name) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  struct ifreq ifr = named_request(name);
  int err = ioctl(s, SIOCGIFFLAGS, &ifr) < 0 ? errno : (ifr.ifr_flags & IFF_UP) ? 0 : ENETDOWN;
  close(s);
  return err;
}

const char* kind_name(tuntap_mode mode) { return mode == tuntap_mode::tap ? "TAP" : "TUN"; }
const char* mode_word(tuntap_mode mode) { return mode == tuntap_mode::tap ? "tap" : "tun"; }

}  // namespace

std::string tuntap_failure_text(tuntap_mode mode, const char* name, const char* step, int err,
                                bool as_root) {
  char line[320];
  const char* k = kind_name(mode);
  const char* m = mode_word(mode);
  if (std::strcmp(step, "open") == 0) {
    if (err == ENOENT || err == ENODEV || err == ENXIO)
      std::snprintf(line, sizeof line,
                    "cannot open /dev/net/tun (%s): load the tun module (modprobe tun) "
                    "or run where /dev/net/tun exists",
                    std::strerror(err));
    else if (err == EACCES || err == EPERM)
      std::snprintf(line, sizeof line,
                    "cannot open /dev/net/tun (%s): run as root, or give your user "
                    "read and write access to /dev/net/tun",
                    std::strerror(err));
    else
      std::snprintf(line, sizeof line, "cannot open /dev/net/tun: %s", std::strerror(err));
    return line;
  }
  if (err == ENODEV && as_root)
    std::snprintf(line, sizeof line,
                  "%s device %s does not exist: create it and bring it up first "
                  "(ip tuntap add dev %s mode %s && ip link set %s up)",
                  k, name, name, m, name);
  else if (err == ENODEV)
    std::snprintf(line, sizeof line,
                  "%s device %s does not exist: as root, create it for your user and bring "
                  "it up first (ip tuntap add dev %s mode %s user $USER && ip link set %s up)",
                  k, name, name, m, name);
  else if (err == ENETDOWN)
    std::snprintf(line, sizeof line, "%s device %s is down: bring it up first (%sip link set %s up)",
                  k, name, as_root ? "" : "as root: ", name);
  else if (err == ENAMETOOLONG)
    std::snprintf(line, sizeof line,
                  "%s device name '%s' is too long: use at most %d characters", k, name,
                  IFNAMSIZ - 1);
  else if (err == EPERM || err == EACCES)
    std::snprintf(line, sizeof line,
                  "not permitted to attach to %s device %s: run as root, or create it for "
                  "your user first (ip tuntap add dev %s mode %s user $USER)",
                  k, name, name, m);
  else if (err == EBUSY)
    std::snprintf(line, sizeof line,
                  "%s device %s is in use by another program: stop that program or use "
                  "another name",
                  k, name);
  else if (err == EINVAL)
    std::snprintf(line, sizeof line,
                  "cannot attach to %s device %s: a device of another kind has that name "
                  "(ip -d link show %s); use another name",
                  k, name, name);
  else
    std::snprintf(line, sizeof line, "cannot attach to %s device %s: %s", k, name,
                  std::strerror(err));
  return line;
}

backend backend_tuntap_open(tuntap_mode mode, const char* name) {
  const bool as_root = geteuid() == 0;
  auto fail = [&](const char* step, int err) {
    host_failure("%s", tuntap_failure_text(mode, name, step, err, as_root).c_str());
    return backend{};
  };
  if (std::strlen(name) >= IFNAMSIZ) return fail("attach", ENAMETOOLONG);
  // Attaching to a name the kernel does not know would create a device of
  // our own, down and unaddressed: the user named one that is to be there.
  if (int err = device_state(name)) return fail("attach", err);
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail("open", errno);
  struct ifreq ifr = named_request(name);
  // No packet-information prefix and no virtio header: the card sees exactly
  // the frames (TAP) or IP packets (TUN) that cross the wire.
  ifr.ifr_flags = short((mode == tuntap_mode::tap ? IFF_TAP : IFF_TUN) | IFF_NO_PI);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int err = errno;
    close(fd);
    return fail("attach", err);
  }
  // A device made with "ip tuntap add" persists. One that does not was made
  // just now, the named one having gone since the check: closing our only
  // descriptor on it removes it again.
  if (ioctl(fd, TUNGETIFF, &ifr) < 0 || !(ifr.ifr_flags & IFF_PERSIST)) {
    close(fd);
    return fail("attach", ENODEV);
  }
  return backend{&tuntap_ops, new tuntap_state{fd}};
}

}  // namespace emu
