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

}  // namespace

void sound(int hz) {
  machine_init();
  tone() = hz > 0 ? hz : 0;
}

void nosound() { tone() = 0; }
int speaker_frequency() { return tone(); }
void speaker_reset() { tone() = 0; }

void runtime_version(int* major, int* minor) {
  if (major) *major = 2;
  if (minor) *minor = 3;
}

}  // namespace emu
