// The packet debugger's output side: the "DEBUG." settings, the debug file
// with text dumps or pcap capture records (gzip-compressed on request), the
// dump of one frame with its filter, and the report at exit. It reads every
// layer it shows; the layers reach it only through the hooks of
// diag/pcdbug.h, which dbug_init fills.
#pragma once
#include <cstdint>

namespace kiwa {

// The FILTER flags: which received frames are suppressed.
enum dbug_filter_flag : int {
  DBUG_F_ETH, DBUG_F_ARP, DBUG_F_RARP, DBUG_F_IP, DBUG_F_BCAST, DBUG_F_MCAST, DBUG_F_LOOP,
  DBUG_F_NONE, DBUG_FILTER_FLAGS,
};
// The PROTO flags: which layers are dumped.
enum dbug_proto_flag : int {
  DBUG_P_ETH, DBUG_P_LLC, DBUG_P_ARP, DBUG_P_RARP, DBUG_P_IP, DBUG_P_UDP, DBUG_P_TCP,
  DBUG_P_ICMP, DBUG_P_IGMP, DBUG_PROTO_FLAGS,
};

// The "DEBUG." settings.
struct dbug_config {
  char    file[256];                   // FILE; "con", "stdout", "stderr" name the screen
  int     hexdump;                     // MODE: 1 ALL, 0 HEADER
  int     linebuf;                     // LINEBUF
  uint8_t filter[DBUG_FILTER_FLAGS];   // FILTER
  uint8_t proto[DBUG_PROTO_FLAGS];     // PROTO
  int     stat;                        // STAT: the ARP cache and statistics at exit
  int     dns;                         // DNS
  int     pcap;                        // PCAP: capture records instead of text
};
extern dbug_config dbug_cfg;

// Turns the debugger on; an application calls it before sock_init.
void dbug_init();
// The "DEBUG." section hook; unknown pairs go on down the chain.
int  dbug_cfg_hook(const char* key, const char* value);
// The value handlers of FILE, MODE, FILTER and PROTO.
int  dbug_set_file(const char* value, int len);
int  dbug_set_mode(const char* value, int len);
int  dbug_set_filter(const char* value, int len);
int  dbug_set_proto(const char* value, int len);

// Opens the debug file (once; the start-up and the EADDR key call it).
void dbug_open();
// Closes it; the screen's streams stay open.
void dbug_close();
// A debug file is open (text, or capture records).
int  dbug_is_open();
// The exit-list function (order 5): the report, then the file is closed.
void dbug_exit();

// One frame: outbound 1 for the frame _eth_send handled, 0 for the one
// _eth_arrived handed up. The caller's C library error number survives it.
void dbug_dump(const void* sock, const void* packet, const char* file, unsigned line,
               int outbound);
// The hooks dbug_init installs.
void dbug_on_recv(const void* sock, const void* packet, const char* file, unsigned line);
void dbug_on_xmit(const void* sock, const void* packet, const char* file, unsigned line);
// 1 when the frame passes the FILTER flags (the split list of its direction).
int  dbug_filter(int outbound);

// Capture records: the frame's bytes from its first one, with the driver's
// time stamp (0: none). 1 written, 0 nothing to write, -1 the write failed.
int  dbug_write_record(const uint8_t* frame, unsigned len, uint64_t tsc);
// The pcap header's link type and snapshot length for the open link.
uint32_t dbug_pcap_link_type();
uint32_t dbug_pcap_snaplen();
// Percent saved by the compression: 0 when the file is not smaller.
unsigned long dbug_gzip_percent(uint64_t raw, uint64_t size);

// Back to the state at program start (the stack's reset); an open debug
// file is closed.
void pcdbug_dump_reset();
void pcdbug_file_reset();

}  // namespace kiwa
