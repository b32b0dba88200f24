/*
 * Builds the two texts the stack shows about itself and holds the start-up hooks. Both texts are
 * written into static buffers that each call fills again from constants, so a returned pointer
 * stays valid and needs no freeing. The environment hook acts only on a bit in the start-up flags,
 * which must therefore be set before it runs.
 */
#include "core/version.h"

#include <cstdio>
#include <cstring>

#include "platform/memory.h"

namespace kiwa {

namespace {

// The release, and the tool chain and date of the build it names.
constexpr int release_major = 2, release_minor = 2, release_patch = 10;
constexpr const char* release_suffix = "";
constexpr int gcc_major = 3, gcc_minor = 4, gcc_patch = 4;
constexpr int djgpp_major = 2, djgpp_minor = 3;
constexpr const char* build_date = "Dec 12 2013";

constexpr size_t capability_buf_size = 240;

}  // namespace

const char* const stack_capability_names[] = {
    "debug", "mcast",   "bind",       "BSDsock", "BSDfatal", "bootp",    "dhcp",    "rarp",
    "lang",  "frag",    "stat",       "fortify", "fsext",    "loopback", "tftp",    "echo",
    "PPPoE", "IPv6",    "RS232",      "gzip-compr", "TCP-MD5", "DynIP",  "profiler", "fast-pkt",
    nullptr,
};

const char* stack_version_string() {
  // n is the running end of the text, 60 characters in all with these constants. snprintf returns
  // the length it wanted, so the whole must stay below 100 or the remaining size would wrap.
  static char buf[100];
  int n = std::snprintf(buf, sizeof buf, "Kiwa-32 (%d.%d.%d", release_major, release_minor,
                        release_patch);
  n += std::snprintf(buf + n, sizeof buf - size_t(n), "%s), ", release_suffix);
  n += std::snprintf(buf + n, sizeof buf - size_t(n), "GNU-C %d.%d", gcc_major, gcc_minor);
  n += std::snprintf(buf + n, sizeof buf - size_t(n), ".%d", gcc_patch);
  n += std::snprintf(buf + n, sizeof buf - size_t(n), " (386), ");
  n += std::snprintf(buf + n, sizeof buf - size_t(n), "djgpp %d.%02d, ", djgpp_major,
                     djgpp_minor);
  std::snprintf(buf + n, sizeof buf - size_t(n), "%s", build_date);
  return buf;
}

char* capabilities_text(const char* const* names, char* buf, size_t size) {
  if (size == 0) return buf;
  buf[0] = '\0';
  size_t used = 0;
  for (; *names; ++names) {
    const size_t len = std::strlen(*names);
    // A name goes in only while ".." and the terminator still fit behind it,
    // so the cut is always marked.
    if (used + 1 + len + 2 >= size) {
      // After each stored name used + 2 < size holds, so this fails only for a size of 1 or 2,
      // which leaves the text empty. With size 10, "debug" gives used = 6 and "mcast" needs 14, so
      // the result is "/debug..".
      if (used + 2 < size) std::memcpy(buf + used, "..", 3);
      break;
    }
    buf[used] = '/';
    // The terminator is copied too, and the next '/' overwrites it.
    std::memcpy(buf + used + 1, *names, len + 1);
    used += 1 + len;
  }
  return buf;
}

const char* stack_capabilities() {
  static char buf[capability_buf_size];
  return capabilities_text(stack_capability_names, buf, sizeof buf);
}

uint32_t startup_flags = 0;

char** startup_glob_hook(char*) { return nullptr; }

void startup_env_hook() {
  if (!(startup_flags & STARTUP_NEARPTR)) return;
  if (emu::nearptr_enable())
    std::fputs("Enabled near-pointers okay\n", stderr);
  else
    std::fprintf(stderr, "Failed to enable near-pointers (DPMI err %d)\n",
                 int(emu::dpmi_last_error()));
}

void version_reset() {
  startup_flags = 0;
}

}  // namespace kiwa
