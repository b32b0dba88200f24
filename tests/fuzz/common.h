// What every fuzz entry point shares.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kiwa_fuzz {

// Each input runs against a fresh stack on a fresh machine, so an input that
// fails fails again when it is replayed alone.
void fresh_stack();

// A fresh stack on an open link of the in-memory wire, with the driver
// settings' defaults but for the class and the MTU (0: the driver's own).
void fresh_wire_link(uint8_t link_class = 1, uint16_t mtu = 0);

// Console and diagnostics go nowhere (set again after every reset).
void quiet_output();

// `len` bytes of the `have` bytes at `src` over and over (zeros when there
// are none): an input states a frame's length apart from its bytes.
std::vector<uint8_t> repeated(const uint8_t* src, size_t have, size_t len);

// One frame onto the wire and the poll loop over it, as the driver's upcall
// at an interrupt point hands it to the stack.
void deliver_frame(const std::vector<uint8_t>& frame);

// The input from `at` on as pieces, each a 16-bit big-endian length and that
// many bytes (the last cut at the input's end); empty pieces are passed by.
template <typename Fn>
void for_each_piece(const uint8_t* data, size_t size, size_t at, Fn&& fn) {
  while (at + 3 <= size) {
    size_t n = size_t(data[at]) << 8 | data[at + 1];
    at += 2;
    if (n > size - at) n = size - at;
    if (n != 0) fn(data + at, n);
    at += n;
  }
}

}  // namespace kiwa_fuzz
