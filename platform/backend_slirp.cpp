/*
 * Connects the card to a libslirp network running inside the process. Frames from the card go
 * straight into slirp_input; frames for the card come back through cb_send_packet and queue until
 * slirp_poll takes them. Nothing runs in the background: slirp's sockets and timers advance only
 * when slirp_poll finds the queue empty and calls drive. The callbacks reach the queue, timer list
 * and descriptor list through the state pointer given to slirp_new.
 */
#include "platform/backend_slirp.h"

#include <poll.h>
#include <slirp/libslirp.h>
#include <time.h>

#include <cstring>
#include <deque>
#include <vector>

#include "platform/machine.h"

namespace emu {
namespace {

struct slirp_timer {
  SlirpTimerCb cb;     // old-style timer, or null for an identified one
  void* cb_opaque;
  SlirpTimerId id;
  int64_t expire_ms;   // -1 = not armed
};

struct slirp_state {
  Slirp* slirp = nullptr;
  // Frames slirp sends to the card. It sends them from inside slirp_input
  // and slirp_pollfds_poll, so they wait here for the next poll.
  std::deque<std::vector<uint8_t>> to_card;
  // Owned here: a timer stays listed until cb_timer_free or slirp_close deletes it.
  std::vector<slirp_timer*> timers;
  std::vector<pollfd> fds;
  int64_t last_drive_ns = 0;
  // Set by slirp_send so that the next drive runs without waiting out the interval.
  bool input_since_drive = false;
};

constexpr size_t queue_limit = 512;       // a stalled card loses the rest, as on a wire
constexpr int64_t drive_interval_ns = 100000;

// slirp talks to real host sockets, so its timers follow the host's clock,
// not the machine's (which tests may stop).
int64_t host_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Reports the full length even when the queue is full, so slirp sees a dropped frame as sent.
ssize_t cb_send_packet(const void* buf, size_t len, void* opaque) {
  auto& s = *static_cast<slirp_state*>(opaque);
  if (s.to_card.size() < queue_limit) {
    const auto* p = static_cast<const uint8_t*>(buf);
    s.to_card.emplace_back(p, p + len);
    device_raise();
  }
  return ssize_t(len);
}

void cb_guest_error(const char*, void*) {}
int64_t cb_clock_get_ns(void*) { return host_ns(); }

void* cb_timer_new(SlirpTimerCb cb, void* cb_opaque, void* opaque) {
  auto& s = *static_cast<slirp_state*>(opaque);
  auto* t = new slirp_timer{cb, cb_opaque, SLIRP_TIMER_NUM, -1};
  s.timers.push_back(t);
  return t;
}

void* cb_timer_new_opaque(SlirpTimerId id, void* cb_opaque, void* opaque) {
  auto& s = *static_cast<slirp_state*>(opaque);
  auto* t = new slirp_timer{nullptr, cb_opaque, id, -1};
  s.timers.push_back(t);
  return t;
}

void cb_timer_free(void* timer, void* opaque) {
  auto& s = *static_cast<slirp_state*>(opaque);
  // Unlisted before it is deleted, or run_timers and slirp_close would use a dead pointer.
  for (auto it = s.timers.begin(); it != s.timers.end(); ++it)
    if (*it == timer) { s.timers.erase(it); break; }
  delete static_cast<slirp_timer*>(timer);
}

// An absolute time in milliseconds, on the same clock as cb_clock_get_ns; run_timers compares it
// with that clock.
void cb_timer_mod(void* timer, int64_t expire_ms, void*) {
  static_cast<slirp_timer*>(timer)->expire_ms = expire_ms;
}

// The descriptors are collected afresh before every poll, so registration
// needs no bookkeeping; slirp still calls these and needs them present.
void cb_register_poll_fd(int, void*) {}
void cb_unregister_poll_fd(int, void*) {}
void cb_notify(void*) {}
void cb_init_completed(Slirp*, void*) {}

// The index returned here is what slirp later passes to get_revents, so entries must keep their
// places until the round ends.
int add_poll(int fd, int events, void* opaque) {
  auto& s = *static_cast<slirp_state*>(opaque);
  short ev = 0;
  if (events & SLIRP_POLL_IN) ev |= POLLIN;
  if (events & SLIRP_POLL_OUT) ev |= POLLOUT;
  if (events & SLIRP_POLL_PRI) ev |= POLLPRI;
  s.fds.push_back(pollfd{fd, ev, 0});
  return int(s.fds.size() - 1);
}

int get_revents(int idx, void* opaque) {
  auto& s = *static_cast<slirp_state*>(opaque);
  if (idx < 0 || size_t(idx) >= s.fds.size()) return 0;
  short re = s.fds[size_t(idx)].revents;
  int r = 0;
  if (re & POLLIN) r |= SLIRP_POLL_IN;
  if (re & POLLOUT) r |= SLIRP_POLL_OUT;
  if (re & POLLPRI) r |= SLIRP_POLL_PRI;
  if (re & POLLERR) r |= SLIRP_POLL_ERR;
  if (re & POLLHUP) r |= SLIRP_POLL_HUP;
  return r;
}

void run_timers(slirp_state& s) {
  // Read once per call: at 5000, a timer that re-arms itself for 5001 waits for a later call
  // instead of holding the loop.
  int64_t now_ms = host_ns() / 1000000;
  // A timer callback may arm, free or create timers: rescan after each.
  bool fired = true;
  while (fired) {
    fired = false;
    for (slirp_timer* t : s.timers) {
      if (t->expire_ms < 0 || t->expire_ms > now_ms) continue;
      // Disarmed before the callback, so a new time set inside it survives. The callback may also
      // free t, so t is not touched afterwards.
      t->expire_ms = -1;
      if (t->cb) t->cb(t->cb_opaque);
      else slirp_handle_timer(s.slirp, t->id, t->cb_opaque);
      fired = true;
      break;
    }
  }
}

// One round of slirp's own work: host sockets that are ready, then timers.
void drive(slirp_state& s) {
  int64_t now = host_ns();
  // 40000 ns after the last round this returns at once, unless the card has sent a frame since
  // then.
  if (!s.input_since_drive && now - s.last_drive_ns < drive_interval_ns) return;
  s.last_drive_ns = now;
  s.input_since_drive = false;
  s.fds.clear();
  uint32_t timeout = 0;
  slirp_pollfds_fill(s.slirp, &timeout, add_poll, &s);
  // A zero timeout means the program never blocks here; the wait time slirp suggests is not used.
  int rc = s.fds.empty() ? 0 : poll(s.fds.data(), nfds_t(s.fds.size()), 0);
  slirp_pollfds_poll(s.slirp, rc < 0, get_revents, &s);
  run_timers(s);
}

int slirp_send(void* st, const uint8_t* frame, size_t len) {
  auto& s = *static_cast<slirp_state*>(st);
  slirp_input(s.slirp, frame, int(len));
  s.input_since_drive = true;
  return 0;
}

long slirp_poll(void* st, uint8_t* buf, size_t room) {
  auto& s = *static_cast<slirp_state*>(st);
  // Queued frames go out first; sockets and timers get their turn once the queue is empty.
  if (s.to_card.empty()) drive(s);
  if (s.to_card.empty()) return 0;
  const auto& f = s.to_card.front();
  // A frame longer than room is cut to fit and the rest is lost with the pop.
  size_t n = f.size() < room ? f.size() : room;
  std::memcpy(buf, f.data(), n);
  s.to_card.pop_front();
  return long(n);
}

int slirp_wait_fd(void*) { return -1; }

void slirp_close(void* st) {
  auto* s = static_cast<slirp_state*>(st);
  // Must come first: slirp may free its timers through cb_timer_free during cleanup, which needs
  // the state and the list intact. The loop below deletes those that remain.
  if (s->slirp) slirp_cleanup(s->slirp);
  for (slirp_timer* t : s->timers) delete t;
  delete s;
}

const backend_ops slirp_ops = {slirp_send, slirp_poll, slirp_wait_fd, slirp_close};

// Filled by position, so the order must match the members of SlirpCb.
const SlirpCb callbacks = {
    cb_send_packet,      cb_guest_error,        cb_clock_get_ns, cb_timer_new,
    cb_timer_free,       cb_timer_mod,          cb_register_poll_fd,
    cb_unregister_poll_fd, cb_notify,           cb_init_completed,
    cb_timer_new_opaque,
};

in_addr ip4(const char* text) {
  in_addr a;
  inet_pton(AF_INET, text, &a);
  return a;
}

in6_addr ip6(const char* text) {
  in6_addr a;
  inet_pton(AF_INET6, text, &a);
  return a;
}

}  // namespace

backend backend_slirp_open() {
  SlirpConfig cfg;
  std::memset(&cfg, 0, sizeof cfg);
  // Version 4 of the configuration is the one that lets slirp use the last two callbacks,
  // init_completed and timer_new_opaque.
  cfg.version = 4;
  cfg.in_enabled = true;
  cfg.vnetwork = ip4("10.0.2.0");
  cfg.vnetmask = ip4("255.255.255.0");
  cfg.vhost = ip4("10.0.2.2");
  cfg.vdhcp_start = ip4("10.0.2.15");
  cfg.vnameserver = ip4("10.0.2.3");
  cfg.in6_enabled = true;
  cfg.vprefix_addr6 = ip6("fec0::");
  cfg.vprefix_len = 64;
  cfg.vhost6 = ip6("fec0::2");
  cfg.vnameserver6 = ip6("fec0::3");
  cfg.if_mtu = 1500;
  cfg.if_mru = 1500;

  auto* s = new slirp_state();
  // The state must exist before this call, because slirp can already call back with it while
  // starting.
  s->slirp = slirp_new(&cfg, &callbacks, s);
  if (!s->slirp) {
    delete s;
    host_failure("libslirp could not start its network: use KIWA_PKTDRV=tap:NAME or wire");
    return {};
  }
  return backend{&slirp_ops, s};
}

}  // namespace emu
