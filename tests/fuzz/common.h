// What every fuzz entry point shares.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kiwa_fuzz {

// Each input runs against a fresh stack on a fresh machine, so an input that
// fails fails again when it is replayed alone.
void fresh_stack();

// A fresh stack on an open link of the in-memory wire, with the driver
// settings' defaults but for the class and the MTU (0: the driver's own).
void fresh_wire_link(uint8_t link_class = 1, uint16_t mtu = 0);

// fresh_wire_link with a virtual clock, quiet output, the local port table
// and ARP: the ground a UDP client of the stack (BOOTP, DHCP) runs on.
void fresh_udp_client_stack();

// Console and diagnostics go nowhere (set again after every reset).
void quiet_output();

// The input as a network database file, on a fresh stack: each line as the
// files' line reader gives it (checked to be one line of at most 159
// characters) goes to parse, which may split it in place.
void netdb_file_input(const uint8_t* data, size_t size, void (*parse)(char* line));

// Hand-built texts for the mutations to start from (kiwa_fuzz_seed).
template <size_t N> size_t text_seed(const char* const (&texts)[N], unsigned index, const uint8_t** data) {
  if (index >= N) return 0;
  *data = reinterpret_cast<const uint8_t*>(texts[index]);
  return std::strlen(texts[index]);
}

// A seed of an entry whose first input byte chooses how the rest is fed.
struct control_seed {
  uint8_t ctl;
  std::vector<uint8_t> bytes;
};

// The seeds as inputs: the control byte, then the bytes.
template <size_t N>
std::vector<std::vector<uint8_t>> control_inputs(const control_seed (&list)[N]) {
  std::vector<std::vector<uint8_t>> out;
  for (const control_seed& s : list) {
    std::vector<uint8_t> in{s.ctl};
    in.insert(in.end(), s.bytes.begin(), s.bytes.end());
    out.push_back(in);
  }
  return out;
}

// Hands out seed number index of a list (kiwa_fuzz_seed).
inline size_t list_seed(const std::vector<std::vector<uint8_t>>& seeds, unsigned index,
                        const uint8_t** data) {
  if (index >= seeds.size()) return 0;
  *data = seeds[index].data();
  return seeds[index].size();
}

// A line record's name and its aliases (at most five) end inside their buffers.
template <class L> bool names_within(const L& l) {
  if (!memchr(l.name, '\0', sizeof l.name) || l.naliases < 0 || l.naliases > 5) return false;
  for (int i = 0; i < l.naliases; ++i)
    if (!memchr(l.aliases[i], '\0', sizeof l.aliases[i])) return false;
  return true;
}

// The two functions of a database file's fuzz entry: every line of the input
// goes to parse; the seeds are the texts.
#define KIWA_NETDB_FUZZ_ENTRY(parse, texts)                                      \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {      \
    kiwa_fuzz::netdb_file_input(data, size, parse);                              \
    return 0;                                                                    \
  }                                                                              \
  extern "C" size_t kiwa_fuzz_seed(unsigned index, const uint8_t** data) {       \
    return kiwa_fuzz::text_seed(texts, index, data);                             \
  }

// A name server's reply of exactly the input's bytes (at most the reply
// buffer's 524); when the first byte is odd, the question behind the header
// is ours, so the fuzzer reaches the answer records quickly.
std::vector<uint8_t> dns_reply_input(const uint8_t* data, size_t size, const uint8_t* question,
                                     size_t question_len);

// The text at s ends within size bytes.
bool ends_within(const char* s, size_t size);

// `len` bytes of the `have` bytes at `src` over and over (zeros when there
// are none): an input states a frame's length apart from its bytes.
std::vector<uint8_t> repeated(const uint8_t* src, size_t have, size_t len);

// A text of the stack's (a host name, a log host) is terminated within its
// buffer and holds no control byte.
bool clean_text(const char* s, size_t size);

// One frame onto the wire and the poll loop over it, as the driver's upcall
// at an interrupt point hands it to the stack.
void deliver_frame(const std::vector<uint8_t>& frame);
// The same for an Ethernet frame of the given type around a payload.
void deliver_ether(const uint8_t dst[6], const uint8_t src[6], uint16_t type, const std::vector<uint8_t>& payload);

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
