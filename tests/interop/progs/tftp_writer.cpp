// The boot loader as an application uses it: the writer is installed before
// sock_init, which reads the boot file named by KIWANO.CFG or by DHCP.
//   tftp_writer OUTFILE    writes what the writer was given to OUTFILE and
//                          prints "load RESULT BYTES CALLS", RESULT the
//                          load's outcome (1, 0, -1)
// Exit 0 when the load ran, 1 when it did not or the file could not be
// written, 2 on misuse.
#include <tcp.h>

#include <cstdio>

#include "services/tftp.h"

using namespace kiwa;

namespace {

FILE* out;
long total;
int calls;

int write_block(const void* data, int len) {
  ++calls;
  total += len;
  return fwrite(data, 1, size_t(len), out) == size_t(len) ? len : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: tftp_writer OUTFILE\n");
    return 2;
  }
  out = fopen(argv[1], "wb");
  if (!out) return 1;
  tftp_writer = write_block;
  sock_init(sizeof(_tcp_Socket), sizeof(_udp_Socket));
  if (fclose(out) != 0) return 1;
  printf("load %d %ld %d\n", tftp_load_result, total, calls);
  return tftp_load_ran ? 0 : 1;
}
