// The profiler: when PROFILE.ENABLE asks for it and the time-stamp counter
// is the time base, selected operations (the packet driver's calls, the
// time a received frame waited in the ring) are measured in CPU clocks, one
// line each in the profile file.
#pragma once
#include <cstdint>
#include <cstdio>

#include "core/timer.h"

namespace kiwa {

extern int profile_enable;            // PROFILE.ENABLE
extern char profile_file_name[80];    // PROFILE.FILE

// 1 when profiling started (the file is open), else 0.
int profile_init();
// A measurement: the label and the counter at its start, then the line.
void profile_start(const char* label);
void profile_stop();
// The profile file while profiling runs, else null.
extern std::FILE* profile_file;
// The wait of a received frame between the receiver's upcall and its
// removal from the ring (the slot's two stamps; 0 = not stamped). Tested in
// line: every frame received asks.
void profile_recv_latency_write(const uint64_t* put_stamp, const uint64_t* get_stamp);
inline void profile_recv_latency(const uint64_t* put_stamp, const uint64_t* get_stamp) {
  if (profile_file && cpu_mhz != 0) profile_recv_latency_write(put_stamp, get_stamp);
}
void profile_dump(const uint64_t* clocks, unsigned count);
int profile_file_open();
void profile_exit();   // exit list, order 90

// A measured section, for calls with several ways out.
struct profile_section {
  explicit profile_section(const char* label) { profile_start(label); }
  ~profile_section() { profile_stop(); }
  profile_section(const profile_section&) = delete;
  profile_section& operator=(const profile_section&) = delete;
};

// Back to the state at program start (the stack's reset).
void profile_reset();

}  // namespace kiwa
