// Rings of fixed-size frame slots: near rings in the program's own memory and
// the one far ring in DOS memory that the real-mode receiver fills.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kiwa {

// Interrupts off for the life of the object, restored as they were: ring
// indices shared with the real-mode receiver are touched only this way.
class irq_off {
 public:
  irq_off();
  ~irq_off();
  irq_off(const irq_off&) = delete;
  irq_off& operator=(const irq_off&) = delete;
 private:
  bool was_on_;
};

// The ring header, byte for byte as the real-mode receiver reads it.
struct __attribute__((packed)) pkt_ringbuf {
  uint16_t in_slot;      // slot the producer fills next
  uint16_t out_slot;     // oldest slot, taken next by the consumer
  uint16_t slot_size;    // bytes per slot, end marker included
  uint16_t slot_count;
  uint32_t drop_count;   // frames refused because the ring was full
  uint32_t buf_start;    // slot 0: a pointer (near ring) or linear address (far ring)
  uint16_t first_ofs;    // far ring: offset of slot 0 from the start of pkt_info
};
static_assert(sizeof(pkt_ringbuf) == 18);
static_assert(offsetof(pkt_ringbuf, in_slot) == 0);
static_assert(offsetof(pkt_ringbuf, out_slot) == 2);
static_assert(offsetof(pkt_ringbuf, slot_size) == 4);
static_assert(offsetof(pkt_ringbuf, slot_count) == 6);
static_assert(offsetof(pkt_ringbuf, drop_count) == 8);
static_assert(offsetof(pkt_ringbuf, buf_start) == 12);
static_assert(offsetof(pkt_ringbuf, first_ofs) == 16);

constexpr uint32_t PKTQ_MARKER = 0xDEAFBABEu;
// Where the far ring's header lies inside pkt_info, and where its slots start.
constexpr uint32_t PKTQ_FAR_HEADER_OFS = 18;
constexpr uint32_t PKTQ_FAR_FIRST_SLOT = 36;

// Near rings: the caller owns the record and the slot memory.
int      pktq_init(pkt_ringbuf* q, int size, int num, uint8_t* buf);
int      pktq_check(const pkt_ringbuf* q);
unsigned pktq_in_index(const pkt_ringbuf* q);
unsigned pktq_inc_in(pkt_ringbuf* q);
unsigned pktq_inc_out(pkt_ringbuf* q);
uint8_t* pktq_in_buf(const pkt_ringbuf* q);
uint8_t* pktq_out_buf(const pkt_ringbuf* q);
int      pktq_queued(const pkt_ringbuf* q);

// The far ring (header at offset 18 of pkt_info in DOS memory).
int  pktq_far_init(int size, int num, uint32_t pkt_info_linear);
int  pktq_far_check(const pkt_ringbuf* pm_copy);
// Callers may name a ring; only the DOS ring is ever cleared.
void pktq_far_clear(const pkt_ringbuf* ignored = nullptr);
uint32_t pktq_far_header();   // linear address of the far ring's header, 0 before init

// Back to the state at program start (the stack's reset): the driver
// and its memory are forgotten, not released.
void pcqueue_reset();

}  // namespace kiwa
