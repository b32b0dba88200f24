/*
 * Plays the network in memory, with a test at the other end. Frames the card sends pile up in one
 * queue until wire_take_sent removes them, and frames given to wire_inject wait in another until
 * the card polls. The test's functions find the queues through the active pointer, so a wire must
 * be open before they are called, except for wire_active.
 */
#include "platform/backend_wire.h"

#include <cstring>
#include <deque>

#include "platform/machine.h"
#include "platform/pktdrv_link.h"

namespace emu {
namespace {

using frame_bytes = std::vector<uint8_t>;

struct wire_state {
  const link_geometry* geometry;
  bool echo_broadcasts;
  std::deque<frame_bytes> inbound;
  std::deque<frame_bytes> sent;
};

// The card has one wire at a time; the test's calls reach it here.
wire_state* active = nullptr;

wire_state& need_active(const char* what) {
  if (!active) fatal("%s: the packet driver's backend is not the wire", what);
  return *active;
}

int wire_send(void* st, const uint8_t* frame, size_t len) {
  auto& w = *static_cast<wire_state*>(st);
  w.sent.emplace_back(frame, frame + len);
  // With echo on, the card also receives its own broadcasts, as a copy behind the frames already
  // waiting.
  if (w.echo_broadcasts && link_dst_is_broadcast(*w.geometry, frame, len)) {
    w.inbound.emplace_back(frame, frame + len);
    device_raise();
  }
  return 0;
}

long wire_poll(void* st, uint8_t* buf, size_t room) {
  auto& w = *static_cast<wire_state*>(st);
  if (w.inbound.empty()) return 0;
  const frame_bytes& f = w.inbound.front();
  size_t n = f.size() < room ? f.size() : room;
  // An empty frame may have a null data pointer, which memcpy must not get. It is still removed,
  // and its result of 0 looks like no frame.
  if (n) std::memcpy(buf, f.data(), n);
  w.inbound.pop_front();
  return long(n);
}

int wire_wait_fd(void*) { return -1; }

void wire_close(void* st) {
  auto* w = static_cast<wire_state*>(st);
  // A wire opened later may have taken over; closing the older one must not detach it.
  if (active == w) active = nullptr;
  delete w;
}

const backend_ops wire_ops = {wire_send, wire_poll, wire_wait_fd, wire_close};

}  // namespace

backend backend_wire_open(const wire_options& opt) {
  const link_geometry* g = link_find(opt.link_class);
  // A link class with no known geometry is treated as Ethernet.
  if (!g) g = link_find(link_ethernet);
  auto* w = new wire_state{g, opt.echo_broadcasts, {}, {}};
  active = w;
  return backend{&wire_ops, w};
}

void wire_inject(const void* frame, size_t len) {
  auto& w = need_active("wire_inject");
  const auto* p = static_cast<const uint8_t*>(frame);
  w.inbound.emplace_back(p, p + len);
  device_raise();
}

size_t wire_pending() { return need_active("wire_pending").inbound.size(); }

// Hands over the oldest sent frame; when there is none, *frame is left as it was.
bool wire_take_sent(std::vector<uint8_t>* frame) {
  auto& w = need_active("wire_take_sent");
  if (w.sent.empty()) return false;
  *frame = std::move(w.sent.front());
  w.sent.pop_front();
  return true;
}

size_t wire_sent_count() { return need_active("wire_sent_count").sent.size(); }

void wire_set_echo_broadcasts(bool on) { need_active("wire_set_echo_broadcasts").echo_broadcasts = on; }

bool wire_active() { return active != nullptr; }

}  // namespace emu
