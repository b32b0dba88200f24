#include "platform/pktdrv.h"

#include <cstring>
#include <deque>
#include <vector>

#include "platform/backend_capture.h"
#include "platform/backend_wire.h"
#include "platform/dpmi.h"
#include "platform/machine.h"
#include "platform/memory.h"
#include "platform/pktdrv_backend.h"
#include "platform/pktdrv_link.h"
#include "platform/pktdrv_settings.h"
#include "platform/pktdrv_vj.h"

namespace emu {
namespace {

// The driver's resident block: the handler with its signature, then the
// records whose addresses the functions hand out.
constexpr uint16_t off_name = 0x010;        // 32 bytes, NUL padded
constexpr uint16_t off_params = 0x030;      // 14 bytes
constexpr uint16_t off_stats = 0x040;       // 28 bytes
constexpr uint16_t off_mcast = 0x060;       // up to 32 addresses
constexpr uint16_t off_vj = 0x120;
constexpr int resident_paragraphs = int((off_vj + vj_memory_len + 15) / 16);
constexpr unsigned mcast_max = 32;
constexpr int max_handles = 4;
constexpr size_t max_type_len = 8;
constexpr unsigned wire_frames_per_pump = 256;
constexpr size_t async_queue_max = 8;

struct handle_rec {
  bool open;
  uint8_t type[max_type_len];
  uint8_t type_len;
  uint16_t recv_seg, recv_off;
  pktdrv_counters counters;
};

struct async_send {
  std::vector<uint8_t> frame;
  uint32_t descriptor;   // linear address of the caller's descriptor
};

struct driver {
  pktdrv_settings settings;
  uint8_t link_class;          // as driver_info reports it
  const link_geometry* geo;    // how the card reads frames
  backend wire;
  uint16_t seg;
  int device_id;
  uint32_t saved_vector;
  uint8_t mac[7];
  uint8_t mode;
  std::vector<uint8_t> mcast;  // addr_len bytes per address
  handle_rec handles[max_handles];
  int typed_open;              // open handles that asked for one type
  std::deque<async_send> async_q;
  bool vj;
  vj_state vj_counts;
  std::vector<uint8_t> rx_buf;
  std::vector<uint8_t> tx_frame;
  unsigned frames_per_pump;
};

driver* drv = nullptr;
uint16_t resident_seg = 0;     // kept across reinstalls within one machine
pktdrv_faults no_faults;

// ---- handles, filters and counters ------------------------------------------------

handle_rec* find_handle(driver& d, uint16_t number) {
  if (number < 1 || number > max_handles) return nullptr;
  handle_rec& h = d.handles[number - 1];
  return h.open ? &h : nullptr;
}

uint16_t handle_number(const driver& d, const handle_rec& h) {
  return uint16_t(&h - d.handles + 1);
}

int open_count(const driver& d) {
  int n = 0;
  for (const auto& h : d.handles) n += h.open;
  return n;
}

// The handle a frame belongs to: the one whose type matches it, else the
// one that asked for every type.
handle_rec* owner_by_type(driver& d, const uint8_t* frame, size_t len) {
  const link_geometry& g = *d.geo;
  handle_rec* any = nullptr;
  for (auto& h : d.handles) {
    if (!h.open) continue;
    if (h.type_len == 0) {
      if (!any) any = &h;
      continue;
    }
    if (len >= size_t(g.type_offset) + h.type_len &&
        link_bytes_equal(frame + g.type_offset, h.type, h.type_len))
      return &h;
  }
  return any;
}

// Asked for every frame each way. With no handle of one type open (a stack
// that takes every type alone, the usual case) it is the first open one.
inline handle_rec* owner_of(driver& d, const uint8_t* frame, size_t len) {
  if (d.typed_open) return owner_by_type(d, frame, len);
  for (auto& h : d.handles)
    if (h.open) return &h;
  return nullptr;
}

bool listed_multicast(const driver& d, const uint8_t* frame, size_t len) {
  const link_geometry& g = *d.geo;
  for (size_t i = 0; i + g.addr_len <= d.mcast.size(); i += g.addr_len)
    if (link_dst_equals(g, frame, len, d.mcast.data() + i)) return true;
  return false;
}

// Receive modes: 1 nothing, 2 our own address, 3 and broadcasts, 4 and the
// listed multicasts, 5 and every multicast, 6 everything.
bool accepted(const driver& d, const uint8_t* frame, size_t len) {
  const link_geometry& g = *d.geo;
  if (d.mode <= 1) return false;
  if (d.mode >= 6 || link_is_serial(g)) return true;
  if (link_dst_equals(g, frame, len, d.mac)) return true;
  if (d.mode >= 3 && link_dst_is_broadcast(g, frame, len)) return true;
  if (d.mode >= 5 && link_dst_is_multicast(g, frame, len)) return true;
  return d.mode == 4 && listed_multicast(d, frame, len);
}

size_t max_frame(const driver& d) { return size_t(d.geo->header_len) + d.settings.identity.mtu; }

// ---- the wire ------------------------------------------------------------------------

int put_on_wire(driver& d, const uint8_t* frame, size_t len) {
  handle_rec* h = owner_of(d, frame, len);
  if (d.wire.ops->send(d.wire.state, frame, len) < 0) {
    if (h) ++h->counters.errors_out;
    return -1;
  }
  device_sent();
  if (h) {
    ++h->counters.packets_out;
    h->counters.bytes_out += uint32_t(len);
  }
  if (d.vj) {
    vj_note(d.vj_counts, true, *d.geo, frame, len);
    vj_publish(d.vj_counts, d.seg, off_vj);
  }
  return 0;
}

// Asynchronous sends go out in order at the next interrupt point; then the
// status byte of each caller's descriptor gets its "done" bit.
[[gnu::noinline]] void send_async_queue(driver& d) {
  if (d.settings.faults.async_stuck) return;
  while (!d.async_q.empty()) {
    async_send a = std::move(d.async_q.front());
    d.async_q.pop_front();
    put_on_wire(d, a.frame.data(), a.frame.size());
    pokeb(a.descriptor + 6, uint8_t(peekb(a.descriptor + 6) | 0x01));
    device_worked();
  }
}

// Asked at every look and every send, and the queue is nearly always empty.
inline void complete_async(driver& d) {
  if (!d.async_q.empty()) send_async_queue(d);
}

// The receiver upcall pair, as a driver makes it inside its interrupt: ask
// for a buffer, copy exactly the frame, then hand the buffer back. Nothing of
// the main program runs between the two calls.
void hand_up(driver& d, handle_rec& h, const uint8_t* frame, size_t len) {
  const uint16_t number = handle_number(d, h);
  disable();
  dpmi_regs r;
  std::memset(&r, 0, sizeof r);
  r.x.ax = 0;
  r.x.bx = number;
  r.x.cx = uint16_t(len);
  r.x.cs = h.recv_seg;
  r.x.ip = h.recv_off;
  dpmi_call_far(&r);
  const uint16_t es = r.x.es, di = r.x.di;
  if (es == 0 && di == 0) {
    ++h.counters.lost;
    enable();
    return;
  }
  dosmemput(frame, len, linear(es, di));
  std::memset(&r, 0, sizeof r);
  r.x.ax = 1;
  r.x.bx = number;
  r.x.cx = uint16_t(len);
  r.x.ds = es;
  r.x.si = di;
  r.x.cs = h.recv_seg;
  r.x.ip = h.recv_off;
  dpmi_call_far(&r);
  ++h.counters.packets_in;
  h.counters.bytes_in += uint32_t(len);
  enable();
}

void receive(driver& d, const uint8_t* frame, size_t len) {
  if (!accepted(d, frame, len)) return;
  handle_rec* h = owner_of(d, frame, len);
  if (!h) return;
  if (len == 0 || len > 0xFFFF) {
    ++h->counters.errors_in;
    return;
  }
  if (d.vj) {
    vj_note(d.vj_counts, false, *d.geo, frame, len);
    vj_publish(d.vj_counts, d.seg, off_vj);
  }
  hand_up(d, *h, frame, len);
  device_worked();
}

// A card takes in frames at line rate and holds what the program has not yet
// taken in its own buffer; the backend's queue stands for that buffer. So a
// host device hands over one frame each time the machine looks at it: a
// burst reaches the receive ring as the program runs, not all at once. The
// test wire hands over everything it holds, as tests expect of it.
void pump(void* ctx) {
  driver& d = *static_cast<driver*>(ctx);
  complete_async(d);
  for (unsigned i = 0; i < d.frames_per_pump; ++i) {
    if (!interrupts_enabled()) {
      device_raise();   // the rest as interrupts come back on
      break;
    }
    long n = d.wire.ops->poll(d.wire.state, d.rx_buf.data(), d.rx_buf.size());
    if (n <= 0) break;
    receive(d, d.rx_buf.data(), size_t(n));
  }
}

int wait_fd(void* ctx) {
  driver& d = *static_cast<driver*>(ctx);
  return d.wire.ops->wait_fd(d.wire.state);
}

// ---- the driver functions -------------------------------------------------------------

enum class group { basic, high_performance, extended, vendor };

bool available(const driver& d, group g) {
  const uint8_t level = d.settings.identity.level;
  switch (g) {
    case group::basic: return true;
    case group::high_performance: return level >= 5;
    case group::extended: return level >= 2 && level != 5;
    case group::vendor: return d.vj;
  }
  return false;
}

bool multicast_possible(const driver& d) {
  return !d.settings.faults.no_multicast && !link_is_serial(*d.geo) && d.geo->addr_len == 6 &&
         d.geo->group_bit != 0;
}

// Addresses the multicast list holds: none where the card has no multicast.
unsigned multicast_capacity(const driver& d) {
  if (!multicast_possible(d)) return 0;
  return d.settings.faults.multicast_capacity < mcast_max ? d.settings.faults.multicast_capacity
                                                          : mcast_max;
}

void write_params(driver& d) {
  uint8_t p[14] = {};
  p[0] = 1;    // interface version 1.11
  p[1] = 11;
  p[2] = sizeof p;
  p[3] = d.geo->addr_len;
  p[4] = uint8_t(d.settings.identity.mtu);
  p[5] = uint8_t(d.settings.identity.mtu >> 8);
  const uint16_t mc = uint16_t(multicast_capacity(d));
  p[6] = uint8_t(mc);
  p[7] = uint8_t(mc >> 8);
  p[8] = 16;   // receive buffers
  p[10] = uint8_t(async_queue_max);
  // p[12..13]: no interrupt to hook after EOI
  dosmemput(p, sizeof p, linear(d.seg, off_params));
}

uint8_t fn_driver_info(driver& d, dpmi_regs& r) {
  if (d.settings.faults.no_driver_info || r.h.al != 0xFF) return pd_bad_command;
  r.x.bx = d.settings.identity.version;
  r.h.ch = d.link_class;
  r.h.cl = 0;              // interface number
  r.x.dx = 1;              // interface type
  r.x.ds = d.seg;
  r.x.si = off_name;
  r.h.al = d.settings.identity.level;
  return 0;
}

uint8_t fn_access_type(driver& d, dpmi_regs& r) {
  if (d.settings.faults.refuse_access) return d.settings.faults.refuse_access;
  if (r.h.al != d.link_class) return pd_no_class;
  if (r.x.bx != 0xFFFF && r.x.bx != 1) return pd_no_type;
  if (r.h.dl != 0) return pd_no_number;
  const size_t type_len = r.x.cx;
  if (type_len > max_type_len || (type_len && (link_is_serial(*d.geo) || d.geo->type_len == 0)))
    return pd_bad_type;
  uint8_t type[max_type_len] = {};
  if (type_len) dosmemget(linear(r.x.ds, r.x.si), type_len, type);
  for (const auto& h : d.handles)
    if (h.open && h.type_len == type_len && std::memcmp(h.type, type, type_len) == 0)
      return pd_type_inuse;
  for (auto& h : d.handles) {
    if (h.open) continue;
    h = handle_rec{};
    h.open = true;
    std::memcpy(h.type, type, type_len);
    h.type_len = uint8_t(type_len);
    if (type_len) ++d.typed_open;
    h.recv_seg = r.x.es;
    h.recv_off = r.x.di;
    r.x.ax = handle_number(d, h);
    return 0;
  }
  return pd_no_space;
}

uint8_t fn_release_type(driver& d, dpmi_regs& r) {
  handle_rec* h = find_handle(d, r.x.bx);
  if (!h) return pd_bad_handle;
  h->open = false;
  if (h->type_len) --d.typed_open;
  return 0;
}

// A send the test settings refuse.
uint8_t refused(driver& d) {
  if (!d.settings.faults.refuse_sends) return 0;
  --d.settings.faults.refuse_sends;
  return pd_cant_send;
}

// Copies the frame at DS:SI, or answers why it cannot go.
uint8_t take_frame(driver& d, const dpmi_regs& r, std::vector<uint8_t>* frame) {
  const size_t len = r.x.cx;
  if (len == 0 || len > max_frame(d)) return pd_cant_send;
  frame->resize(len);
  dosmemget(linear(r.x.ds, r.x.si), len, frame->data());
  return refused(d);
}

// A synchronous send is over before the call returns, so the card reads the
// frame where the caller left it, as a bus-master card reads DOS memory: null
// when it cannot go or does not lie in plain memory (it is copied then).
const uint8_t* frame_in_place(const driver& d, const dpmi_regs& r) {
  const size_t len = r.x.cx;
  const uint32_t at = linear(r.x.ds, r.x.si);
  if (len == 0 || len > max_frame(d) || !detail::plain_read(at, len)) return nullptr;
  return detail::conv_bytes + at;
}

uint8_t count_refusal(driver& d, const uint8_t* frame, size_t len, uint8_t err) {
  if (handle_rec* h = owner_of(d, frame, len)) ++h->counters.errors_out;
  return err;
}

uint8_t fn_send_pkt(driver& d, dpmi_regs& r) {
  const uint8_t* frame = frame_in_place(d, r);
  size_t len = r.x.cx;
  if (!frame) {
    // One buffer for every synchronous send that is copied.
    std::vector<uint8_t>& copy = d.tx_frame;
    if (uint8_t err = take_frame(d, r, &copy)) return count_refusal(d, copy.data(), copy.size(), err);
    frame = copy.data();
    len = copy.size();
  } else if (uint8_t err = refused(d)) {
    return count_refusal(d, frame, len, err);
  }
  complete_async(d);   // frames leave in the order they were handed over
  return put_on_wire(d, frame, len) < 0 ? pd_cant_send : 0;
}

// The frame is taken from DS:SI and CX as for send_pkt; of the caller's
// descriptor at ES:DI only the status byte (offset 6) is the driver's.
uint8_t fn_as_send_pkt(driver& d, dpmi_regs& r) {
  if (d.settings.faults.async_unsupported) return pd_bad_command;
  std::vector<uint8_t> frame;
  if (uint8_t err = take_frame(d, r, &frame)) return count_refusal(d, frame.data(), frame.size(), err);
  if (d.async_q.size() >= async_queue_max) return pd_no_space;
  d.async_q.push_back(async_send{std::move(frame), linear(r.x.es, r.x.di)});
  device_raise();   // it goes out at the next interrupt point
  return 0;
}

uint8_t fn_get_address(driver& d, dpmi_regs& r) {
  if (!find_handle(d, r.x.bx)) return pd_bad_handle;
  if (d.settings.faults.fail_get_address) return d.settings.faults.fail_get_address;
  const uint8_t n = d.geo->addr_len;
  if (r.x.cx < n) return pd_no_space;
  if (n) dosmemput(d.mac, n, linear(r.x.es, r.x.di));
  r.x.cx = n;
  return 0;
}

uint8_t fn_reset_interface(driver& d, dpmi_regs& r) {
  if (!find_handle(d, r.x.bx)) return pd_bad_handle;
  if (open_count(d) > 1) return pd_cant_reset;   // other programs still use the card
  d.mode = 3;
  d.mcast.clear();
  return 0;
}

uint8_t fn_get_parameters(driver& d, dpmi_regs& r) {
  write_params(d);
  r.x.es = d.seg;
  r.x.di = off_params;
  return 0;
}

uint8_t fn_set_rcv_mode(driver& d, dpmi_regs& r) {
  if (!find_handle(d, r.x.bx)) return pd_bad_handle;
  if (r.x.cx < 1 || r.x.cx > 6) return pd_bad_mode;
  d.mode = uint8_t(r.x.cx);
  return 0;
}

uint8_t fn_get_rcv_mode(driver& d, dpmi_regs& r) {
  if (!find_handle(d, r.x.bx)) return pd_bad_handle;
  r.x.ax = d.mode;
  return 0;
}

uint8_t fn_set_multicast_list(driver& d, dpmi_regs& r) {
  if (!multicast_possible(d)) return pd_no_multicast;
  const size_t len = r.x.cx;
  if (len % 6) return pd_bad_address;
  if (len / 6 > multicast_capacity(d)) return pd_no_space;
  std::vector<uint8_t> list(len);
  if (len) dosmemget(linear(r.x.es, r.x.di), len, list.data());
  for (size_t i = 0; i < len; i += 6)
    if (!(list[i] & d.geo->group_bit)) return pd_bad_address;
  d.mcast = std::move(list);
  return 0;
}

uint8_t fn_get_multicast_list(driver& d, dpmi_regs& r) {
  if (!multicast_possible(d)) return pd_no_multicast;
  if (!d.mcast.empty()) dosmemput(d.mcast.data(), d.mcast.size(), linear(d.seg, off_mcast));
  r.x.es = d.seg;
  r.x.di = off_mcast;
  r.x.cx = uint16_t(d.mcast.size());
  return 0;
}

uint8_t fn_get_statistics(driver& d, dpmi_regs& r) {
  handle_rec* h = find_handle(d, r.x.bx);
  if (!h) return pd_bad_handle;
  const pktdrv_counters& c = h->counters;
  const uint32_t v[7] = {c.packets_in, c.packets_out, c.bytes_in, c.bytes_out,
                         c.errors_in,  c.errors_out,  c.lost};
  for (int i = 0; i < 7; ++i) pokel(linear(d.seg, uint16_t(off_stats + 4 * i)), v[i]);
  r.x.ds = d.seg;
  r.x.si = off_stats;
  return 0;
}

uint8_t fn_set_address(driver& d, dpmi_regs& r) {
  const uint8_t n = d.geo->addr_len;
  if (n == 0) return pd_cant_set;
  if (r.x.cx != n) return pd_bad_address;
  if (open_count(d) > 1) return pd_cant_set;     // others rely on the address they read
  uint8_t addr[7] = {};
  dosmemget(linear(r.x.es, r.x.di), n, addr);
  if (n == 6 && (addr[0] & d.geo->group_bit)) return pd_bad_address;
  std::memcpy(d.mac, addr, n);
  r.x.cx = n;
  return 0;
}

uint8_t fn_vj_statistics(driver& d, dpmi_regs& r) {
  if (r.h.al != 0x00) return pd_bad_command;
  if (r.x.cx < vj_record_len) return pd_no_space;
  vj_publish(d.vj_counts, d.seg, off_vj);
  r.x.es = d.seg;
  r.x.di = off_vj;
  r.x.cx = uint16_t(vj_record_len);
  return 0;
}

struct function_entry {
  uint8_t ah;
  group needs;
  uint8_t (*run)(driver&, dpmi_regs&);
};

constexpr function_entry functions[] = {
    {0x01, group::basic, fn_driver_info},
    {0x02, group::basic, fn_access_type},
    {0x03, group::basic, fn_release_type},
    {0x04, group::basic, fn_send_pkt},
    {0x06, group::basic, fn_get_address},
    {0x07, group::basic, fn_reset_interface},
    {0x0A, group::high_performance, fn_get_parameters},
    {0x0C, group::high_performance, fn_as_send_pkt},
    {0x14, group::extended, fn_set_rcv_mode},
    {0x15, group::extended, fn_get_rcv_mode},
    {0x16, group::extended, fn_set_multicast_list},
    {0x17, group::extended, fn_get_multicast_list},
    {0x18, group::extended, fn_get_statistics},
    {0x19, group::extended, fn_set_address},
    {0x81, group::vendor, fn_vj_statistics},
};

// The row of each function number, + 1 (0: none): the entry is called for
// every frame sent, and a walk of the table cost as much as the send's own
// checks.
struct function_index {
  uint8_t row[256] = {};
  constexpr function_index() {
    for (size_t i = 0; i < sizeof functions / sizeof functions[0]; ++i)
      row[functions[i].ah] = uint8_t(i + 1);
  }
};
constexpr function_index function_rows{};

void driver_entry(dpmi_regs& r, void* ctx) {
  driver& d = *static_cast<driver*>(ctx);
  uint8_t err = pd_bad_command;
  if (const uint8_t k = function_rows.row[r.h.ah]) {
    const function_entry& f = functions[k - 1];
    if (available(d, f.needs)) err = f.run(d, r);
  }
  if (err) {
    r.x.flags |= flag_carry;
    r.h.dh = err;
  } else {
    r.x.flags &= uint16_t(~flag_carry);
  }
}

// ---- installation ---------------------------------------------------------------------

void write_resident(driver& d) {
  // A short jump over the signature, as the interface asks of a driver.
  static const uint8_t head[12] = {0xEB, 0x0A, 0x90, 'P', 'K', 'T', ' ',
                                   'D',  'R',  'V',  'R', 0x00};
  dosmemset(linear(d.seg, 0), 0, size_t(resident_paragraphs) * 16);
  dosmemput(head, sizeof head, linear(d.seg, 0));
  char name[32] = {};
  std::strncpy(name, d.settings.identity.name.c_str(), sizeof name - 1);
  dosmemput(name, sizeof name, linear(d.seg, off_name));
  write_params(d);
  if (d.vj) vj_publish(d.vj_counts, d.seg, off_vj);
}

}  // namespace

bool pktdrv_install(const pktdrv_settings& settings) {
  machine_init();   // may install the driver of the environment first
  pktdrv_remove();
  backend_choice choice;
  if (!backend_parse(settings.backend.c_str(), &choice)) return false;
  if (choice.kind == backend_kind::none) return false;

  auto* d = new driver();
  d->settings = settings;
  d->link_class = settings.identity.link_class ? settings.identity.link_class
                                               : choice.default_class;
  d->geo = link_find(d->link_class);
  if (!d->geo) d->geo = link_find(link_ethernet);   // reported as is, framed as Ethernet
  d->wire = backend_open(choice, d->link_class);
  if (!d->wire) {
    delete d;
    return false;
  }
  if (settings.lossy.any()) d->wire = backend_lossy_wrap(d->wire, settings.lossy);
  if (!settings.capture.empty())
    d->wire = backend_capture_wrap(d->wire, settings.capture.c_str(), d->geo->pcap_type);

  if (!resident_seg) resident_seg = reserve_resident(resident_paragraphs);
  d->seg = resident_seg;
  std::memcpy(d->mac, settings.identity.mac, sizeof d->mac);
  d->mode = 3;
  d->vj = vj_driver_name(settings.identity.name.c_str());
  d->rx_buf.resize(backend_max_frame);
  // Every frame of the test wire is announced; a host device is looked at.
  const bool host = choice.kind != backend_kind::wire;
  d->frames_per_pump = host ? 1 : wire_frames_per_pump;
  write_resident(*d);

  rm_bind(d->seg, 0, driver_entry, d);
  d->saved_vector = get_rm_vector(settings.identity.vector);
  set_rm_vector(settings.identity.vector, d->seg, 0);
  d->device_id = device_register(
      device_ops{"pktdrv", pump, wait_fd, d, host ? device_wake::line_or_sample : device_wake::line});
  drv = d;
  return true;
}

void pktdrv_remove() {
  if (!drv) return;
  driver* d = drv;
  drv = nullptr;
  device_unregister(d->device_id);
  set_rm_vector(d->settings.identity.vector, uint16_t(d->saved_vector >> 16),
                uint16_t(d->saved_vector));
  rm_unbind(d->seg, 0);
  backend_close(d->wire);
  delete d;
}

bool pktdrv_installed() { return drv != nullptr; }

pktdrv_faults& pktdrv_fault_settings() { return drv ? drv->settings.faults : no_faults; }

bool pktdrv_handle_counters(uint16_t handle, pktdrv_counters* out) {
  if (!drv) return false;
  handle_rec* h = find_handle(*drv, handle);
  if (!h) return false;
  *out = h->counters;
  return true;
}

int pktdrv_open_handles() { return drv ? open_count(*drv) : 0; }
uint8_t pktdrv_receive_mode() { return drv ? drv->mode : 0; }
uint16_t pktdrv_segment() { return drv ? drv->seg : 0; }

void pktdrv_startup() {
  pktdrv_settings s;
  if (!pktdrv_settings_from_env(&s)) return;
  pktdrv_install(s);
}

void pktdrv_shutdown() {
  pktdrv_remove();
  resident_seg = 0;   // the machine's memory goes with it
}

}  // namespace emu
