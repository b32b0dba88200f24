#include "diag/pcdbug.h"

namespace kiwa {

dbug_hook_fn dbug_recv_hook;

namespace {

struct code_name {
  uint8_t code;
  const char* name;
};
const code_name pppoe_codes[] = {
    {0x09, "PADI"}, {0x07, "PADO"}, {0x19, "PADR"}, {0x65, "PADS"},
    {0xA7, "PADT"}, {0xD3, "PADM"}, {0xD4, "PADN"},
};

}  // namespace

const char* pppoe_code_name(uint8_t code) {
  for (const code_name& c : pppoe_codes)
    if (c.code == code) return c.name;
  return "??";
}

void pcdbug_reset() { dbug_recv_hook = nullptr; }

}  // namespace kiwa
