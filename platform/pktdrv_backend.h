// What stands behind the emulated packet driver's wire: a record of a few
// functions and their state. The driver never knows which backend it has;
// decorators (loss, corruption, capture) wrap one backend in another.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace emu {

struct backend_ops {
  // Put one frame (link header first, no FCS) on the wire: 0, or -1 when it
  // could not go out.
  int (*send)(void* state, const uint8_t* frame, size_t len);
  // Take the next frame that arrived: its length (<= room), 0 when none
  // waits, -1 on a failure of the medium. Longer frames are cut to room.
  long (*poll)(void* state, uint8_t* buf, size_t room);
  // A descriptor that becomes readable when a frame may be waiting, or -1.
  int (*wait_fd)(void* state);
  void (*close)(void* state);
};

struct backend {
  const backend_ops* ops = nullptr;
  void* state = nullptr;
  explicit operator bool() const { return ops != nullptr; }
};

// Closes the backend (decorators close what they wrap) and empties the record.
inline void backend_close(backend& b) {
  if (b.ops) b.ops->close(b.state);
  b = backend{};
}

// Room a backend frame buffer needs: the largest frame any medium here gives.
constexpr size_t backend_max_frame = 65536;

}  // namespace emu
