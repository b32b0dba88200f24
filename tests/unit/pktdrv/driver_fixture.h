// A program's view of the emulated packet driver: register blocks through
// the driver's interrupt, and a small receiver in DOS memory that logs the
// driver's upcalls and keeps the frames it was handed.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "platform/backend_wire.h"
#include "platform/dpmi.h"
#include "platform/machine.h"
#include "platform/memory.h"
#include "platform/pktdrv.h"

namespace pktdrv_test {

using bytes = std::vector<uint8_t>;

struct upcall {
  uint16_t ax, bx, cx, ds, si;
  bool interrupts_on;
};

struct receiver {
  uint16_t seg = 0;
  static constexpr uint16_t entry = 0x000C;
  static constexpr uint16_t buffer = 0x0100;
  static constexpr size_t buffer_room = 1600;
  bool refuse = false;            // answer the first call with 0:0
  std::vector<upcall> calls;
  std::vector<bytes> frames;      // committed by a second call
};

inline void receiver_entry(emu::dpmi_regs& r, void* ctx) {
  auto& rx = *static_cast<receiver*>(ctx);
  rx.calls.push_back({r.x.ax, r.x.bx, r.x.cx, r.x.ds, r.x.si, emu::interrupts_enabled()});
  if (r.x.ax == 0) {
    if (rx.refuse || r.x.cx > receiver::buffer_room) {
      r.x.es = 0;
      r.x.di = 0;
    } else {
      r.x.es = rx.seg;
      r.x.di = receiver::buffer;
    }
    return;
  }
  bytes f(r.x.cx);
  emu::dosmemget(emu::linear(r.x.ds, r.x.si), f.size(), f.data());
  rx.frames.push_back(std::move(f));
}

// Whether the handler a vector points at carries the packet-driver signature.
inline bool signature_at(int vector) {
  uint32_t v = emu::get_rm_vector(vector);
  char sig[9] = {};
  emu::dosmemget(emu::linear(uint16_t(v >> 16), uint16_t(v)) + 3, 8, sig);
  return std::strcmp(sig, "PKT DRVR") == 0;
}

inline emu::pktdrv_settings wire_settings() {
  emu::pktdrv_settings s;
  s.backend = "wire";
  return s;
}

class DriverTest : public ::testing::Test {
 protected:
  receiver rx;
  emu::pktdrv_settings settings = wire_settings();

  void SetUp() override { install(); }

  void install() {
    ASSERT_TRUE(emu::pktdrv_install(settings));
    if (!rx.seg) {
      int sel = 0;
      int seg = emu::dpmi_allocate_dos_memory(256, &sel);
      ASSERT_GT(seg, 0);
      rx.seg = uint16_t(seg);
      emu::rm_bind(rx.seg, receiver::entry, receiver_entry, &rx);
    }
  }

  emu::dpmi_regs call(uint8_t ah, emu::dpmi_regs r = {}) {
    r.h.ah = ah;
    emu::dpmi_int(settings.identity.vector, &r);
    return r;
  }
  static bool failed(const emu::dpmi_regs& r) { return (r.x.flags & emu::flag_carry) != 0; }
  static uint8_t error(const emu::dpmi_regs& r) { return failed(r) ? r.h.dh : 0; }

  // The receiver at ES is rx's unless recv_seg names another.
  emu::dpmi_regs access_type(uint8_t cls, const bytes& type = {}, uint16_t recv_seg = 0) {
    emu::dpmi_regs r{};
    r.h.al = cls;
    r.x.bx = 0xFFFF;
    r.h.dl = 0;
    r.x.cx = uint16_t(type.size());
    if (!type.empty()) {
      emu::dosmemput(type.data(), type.size(), emu::linear(rx.seg, 0x0760));
      r.x.ds = rx.seg;
      r.x.si = 0x0760;
    }
    r.x.es = recv_seg ? recv_seg : rx.seg;
    r.x.di = receiver::entry;
    return call(0x02, r);
  }
  uint16_t last_handle = 0;
  uint16_t open(uint8_t cls = 1) {
    auto r = access_type(cls);
    EXPECT_FALSE(failed(r)) << "access_type error " << int(r.h.dh);
    last_handle = r.x.ax;
    return r.x.ax;
  }
  void set_promiscuous() {
    emu::dpmi_regs in{};
    in.x.bx = last_handle;
    in.x.cx = 6;
    ASSERT_FALSE(failed(call(0x14, in)));
  }

  // A frame placed in DOS memory and handed to send_pkt (AH 04h) or
  // as_send_pkt (AH 0Ch, with its descriptor at the scratch offset).
  static constexpr uint16_t tx_off = 0x0800;
  static constexpr uint16_t desc_off = 0x0780;
  emu::dpmi_regs send(const bytes& f, uint8_t ah = 0x04) {
    emu::dosmemput(f.data(), f.size(), emu::linear(rx.seg, tx_off));
    emu::dosmemset(emu::linear(rx.seg, desc_off), 0, 24);
    emu::dpmi_regs r{};
    r.x.cx = uint16_t(f.size());
    r.x.ds = rx.seg;
    r.x.si = tx_off;
    r.x.es = rx.seg;
    r.x.di = desc_off;
    return call(ah, r);
  }
  uint8_t async_status() { return emu::peekb(emu::linear(rx.seg, desc_off + 6)); }

  void arrive(const bytes& f) {
    emu::wire_inject(f.data(), f.size());
    emu::interrupt_point();
  }
  std::vector<bytes> sent() {
    std::vector<bytes> out;
    bytes f;
    while (emu::wire_take_sent(&f)) out.push_back(f);
    return out;
  }
};

inline const uint8_t own_mac[6] = {0x02, 0x4B, 0x49, 0x57, 0x41, 0x01};
inline const uint8_t peer_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
inline const uint8_t broadcast_mac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// An Ethernet frame: destination, source, type, then payload bytes 0, 1, 2...
inline bytes ether(const uint8_t* dst, const uint8_t* src, uint16_t type, size_t payload = 46) {
  bytes f(14 + payload);
  std::memcpy(f.data(), dst, 6);
  std::memcpy(f.data() + 6, src, 6);
  f[12] = uint8_t(type >> 8);
  f[13] = uint8_t(type);
  for (size_t i = 0; i < payload; ++i) f[14 + i] = uint8_t(i);
  return f;
}

inline bytes mac_bytes(std::initializer_list<uint8_t> b) { return bytes(b); }

}  // namespace pktdrv_test
