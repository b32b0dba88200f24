/* What every end of a benchmark measures alike: elapsed seconds, its own CPU
 * seconds, and the byte pattern of the bulk transfers (period 251, a prime, so
 * it never lines up with a segment or buffer size). C and C++ alike. */
#pragma once
#include <stdint.h>
#include <sys/resource.h>
#include <time.h>

static inline double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static inline double cpu_s(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

static inline uint8_t pattern_at(uint64_t i) { return (uint8_t)(i % 251); }
