/*
 * Wraps a packet backend so that its traffic is also written to a pcap file. The wrapper writes
 * the file header once, then its send and poll hand each frame to record and to the inner backend.
 * The state owns both the inner backend and the open file, and closing the wrapper releases both.
 */
#include "platform/backend_capture.h"

#include <errno.h>

#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/machine.h"

namespace emu {
namespace {

struct capture_state {
  backend inner;
  FILE* file;
};

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put_le16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

// Writes the 16-byte record header, then the frame. The length appears twice, as bytes saved and
// bytes on the wire, because frames are stored whole.
void record(capture_state& s, const uint8_t* frame, size_t len) {
  wall_time t = wall_now();
  uint8_t h[16];
  put_le32(h, uint32_t(t.sec));
  put_le32(h + 4, t.usec);
  put_le32(h + 8, uint32_t(len));
  put_le32(h + 12, uint32_t(len));
  std::fwrite(h, 1, sizeof h, s.file);
  std::fwrite(frame, 1, len, s.file);
  // Flushed per frame: a test reads the file while the program still runs.
  std::fflush(s.file);
}

// Recorded before the inner send, so a frame that backend fails to send is in the file as well.
int capture_send(void* st, const uint8_t* frame, size_t len) {
  auto& s = *static_cast<capture_state*>(st);
  record(s, frame, len);
  return s.inner.ops->send(s.inner.state, frame, len);
}

long capture_poll(void* st, uint8_t* buf, size_t room) {
  auto& s = *static_cast<capture_state*>(st);
  long n = s.inner.ops->poll(s.inner.state, buf, room);
  // Zero (no frame) and negative results pass through unrecorded.
  if (n > 0) record(s, buf, size_t(n));
  return n;
}

int capture_wait_fd(void* st) {
  auto& s = *static_cast<capture_state*>(st);
  return s.inner.ops->wait_fd(s.inner.state);
}

void capture_close(void* st) {
  auto* s = static_cast<capture_state*>(st);
  backend_close(s->inner);
  std::fclose(s->file);
  delete s;
}

const backend_ops capture_ops = {capture_send, capture_poll, capture_wait_fd, capture_close};

}  // namespace

backend backend_capture_wrap(backend inner, const char* path, uint16_t pcap_link_type) {
  FILE* f = std::fopen(path, "wb");
  if (!f) {
    host_failure("cannot write the capture file %s (%s): name a writable file in "
                 "KIWA_PKTDRV_CAPTURE",
                 path, std::strerror(errno));
    return inner;
  }
  uint8_t h[24];
  // Written low byte first whatever the host's byte order; readers tell the file's byte order from
  // this magic number.
  put_le32(h, 0xA1B2C3D4);     // microsecond time stamps
  put_le16(h + 4, 2);
  put_le16(h + 6, 4);
  put_le32(h + 8, 0);
  put_le32(h + 12, 0);
  put_le32(h + 16, 65535);
  put_le32(h + 20, pcap_link_type);
  std::fwrite(h, 1, sizeof h, f);
  std::fflush(f);
  return backend{&capture_ops, new capture_state{inner, f}};
}

}  // namespace emu
