// The PC speaker and the run-time's version: a program beeps to warn, and
// the host has no speaker, so the tone is only remembered.
#include "platform/dos.h"
#include "platform/machine.h"
#include "platform/services.h"

namespace emu {
namespace {

int& tone() {
  static int hz = 0;
  return hz;
}

struct version { int major, minor; };
constexpr version made_for = {2, 3};
version& running() {
  static version v = made_for;
  return v;
}

}  // namespace

void sound(int hz) {
  machine_init();
  tone() = hz > 0 ? hz : 0;
}

void nosound() { tone() = 0; }
int speaker_frequency() { return tone(); }
void speaker_reset() {
  tone() = 0;
  running() = made_for;
}

void runtime_version(int* major, int* minor) {
  if (major) *major = running().major;
  if (minor) *minor = running().minor;
}

void runtime_set_version(int major, int minor) { running() = {major, minor}; }

}  // namespace emu
