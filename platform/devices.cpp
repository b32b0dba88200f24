// Devices chosen by the layer's settings, started once the machine's own
// services stand. Each entry starts its device from the environment
// settings it owns, and stops it at machine_reset.
#include "platform/pktdrv.h"
#include "platform/services.h"

namespace emu {
namespace {

struct device_startup {
  const char* name;
  void (*start)();
  void (*stop)();
};

const device_startup startups[] = {
    {"pktdrv", pktdrv_startup, pktdrv_shutdown},
};

}  // namespace

void startup_devices() {
  for (const auto& d : startups)
    if (d.start) d.start();
}

void shutdown_devices() {
  for (const auto& d : startups)
    if (d.stop) d.stop();
}

}  // namespace emu
