// The packet debugger: its "DEBUG." keys, the choice of output, the capture
// records of every link class, the filter, text headings, write failures and
// the report at exit.
#include "dumps/pcdbug_dump.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <tcp.h>

#include "core/hostid.h"
#include "core/misc.h"
#include "core/pcbreak.h"
#include "core/pcconfig.h"
#include "core/strings.h"
#include "core/timer.h"
#include "core/version.h"
#include "diag/bsddbug.h"
#include "diag/pcdbug.h"
#include "diag/split.h"
#include "link/pcpkt.h"
#include "link/pcsed.h"
#include "net/pcarp.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "startup/sock_ini.h"
#include "support/arp_frames.h"
#include "support/ip4_frames.h"
#include "support/link_wire.h"
#include "support/temp_dir.h"
#include "support/udp_frames.h"
#include "sys/kiwa_errno.h"

namespace kiwa {
namespace {

using kiwa_test::bytes;
using kiwa_test::ip4;

constexpr uint32_t OWN = ip4(10, 0, 0, 2), PEER = ip4(10, 0, 0, 1);
const uint8_t PEER_MAC[6] = {0x02, 0, 0, 0, 0, 0x01};
const uint8_t OTHER_MAC[6] = {0x02, 0, 0, 0, 0, 0x07};
// The low bit of the first address byte marks a group address. It is set in BCAST and GROUP and
// clear in the station addresses, which start with 0x02.
const uint8_t BCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t GROUP[6] = {0x01, 0x00, 0x5E, 0, 0, 1};

// A fresh stack on a fresh machine, between the rows of a table.
void fresh() {
  // gtest builds a new fixture for each test, not for each row. Without this reset a second
  // start() in the same test would find the debugger already initialised, and dbug_init would only
  // print its "already called" line. Links, addresses and clock settings must be made after this
  // call, not before it.
  stack_reset();
  emu::machine_stop();
}

// ---- reading what the debugger wrote -------------------------------------------

struct pcap_file {
  std::string error;            // empty when the file reads as a capture
  uint32_t link_type = 0, snaplen = 0;
  std::vector<bytes> records;
};

// Reads a plain or a gzip-compressed capture: header, then records whose
// lengths agree with what follows them.
pcap_file read_pcap(const std::string& path) {
  pcap_file p;
  // gzread passes a file without a gzip header through unchanged, so one reader serves both kinds.
  // A test that must prove a file is compressed therefore has to look at its raw bytes as well.
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) {
    p.error = "cannot open";
    return p;
  }
  // The file header is 24 bytes, read here as six 32-bit words in host order: magic, version, two
  // words not checked here, snapshot length and link type. On a little-endian host, major 2
  // followed by minor 4 reads as 0x00040002.
  uint32_t h[6];
  if (gzread(f, h, sizeof h) != int(sizeof h) || h[0] != 0xA1B2C3D4 || h[1] != 0x00040002) {
    p.error = "no pcap header";
  } else {
    p.snaplen = h[4];
    p.link_type = h[5];
    // Each record header holds seconds, microseconds, captured length and original length.
    uint32_t r[4];
    while (p.error.empty()) {
      int n = gzread(f, r, sizeof r);
      // Only an end exactly between two records counts as a clean end. One to 15 bytes, or
      // gzread's -1 on a damaged stream, falls through to "record header cut".
      if (n == 0) break;
      if (n != int(sizeof r)) p.error = "record header cut";
      else if (r[2] != r[3]) p.error = "captured and original lengths differ";
      else if (r[2] > p.snaplen) p.error = "record above the snapshot length";
      else if (r[1] >= 1000000) p.error = "microseconds out of range";
      // The length has been checked against the snapshot length by now, so a corrupt header cannot
      // make the next line allocate a huge buffer.
      if (!p.error.empty()) break;
      bytes b(r[2]);
      if (gzread(f, b.data(), r[2]) != int(r[2])) p.error = "record cut";
      // A record whose body was cut short is still appended, and the error then ends the loop.
      // Callers should check error before they trust the contents of records.
      p.records.push_back(b);
    }
  }
  gzclose(f);
  return p;
}

// A file that cannot be opened gives an empty result and no error, so a missing file shows up only
// in the comparison the caller makes.
bytes file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
std::string file_text(const std::string& path) {
  bytes b = file_bytes(path);
  return std::string(b.begin(), b.end());
}

// ---- frames --------------------------------------------------------------------------

bytes udp_to_us(uint16_t sport = 53, size_t data = 20) {
  kiwa_test::udp_addressing u;
  u.src = PEER;
  u.dst = OWN;
  u.sport = sport;   // from a name server: a closed port draws no error
  u.dport = 9;
  return kiwa_test::udp_datagram(u, bytes(data, 'd'));
}

// ---- a debugger writing into a directory of the test's own ------------------------------

class Dbug : public ::testing::Test {
 protected:
  kiwa_test::temp_dir dir{"kiwa-dbug-"};

  // Order matters here. dbug_init clears the filter flags, then the settings go straight into
  // dbug_cfg without the key parser, and dbug_open comes last because it acts on them. A test that
  // wants a filter must therefore set it after start(). A bare name lands in the temporary
  // directory, while a name with a slash, such as /dev/full, and the screen names are used as
  // given.
  std::string start(const std::string& name, int pcap) {
    dbug_init();
    bool screen = !strcasecmp(name.c_str(), "con") || !strcasecmp(name.c_str(), "stdout") ||
                  !strcasecmp(name.c_str(), "stderr");
    std::string path = name.find('/') == std::string::npos && !screen ? dir.file(name) : name;
    str_copy_bounded(dbug_cfg.file, path.c_str(), sizeof dbug_cfg.file);
    dbug_cfg.pcap = pcap;
    stack_start_time = timer_set(0);
    dbug_open();
    return path;
  }
  // Tests that capture open the link before start(), so the link class is known by the time the
  // capture header has to name it. The ASSERT macros return from this helper only; the calling
  // test carries on after a failure.
  void host_on_wire(uint8_t cls = PDCLASS_ETHER) {
    ASSERT_EQ(kiwa_test::open_wire_link(cls), 0);
    my_ip_addr = OWN;
    my_netmask = ip4(255, 255, 255, 0);
    ASSERT_TRUE(_arp_add_cache(PEER, PEER_MAC, 0));
  }
  // A UDP datagram from us through the link; what the driver took.
  bytes send_udp(size_t data = 20, bool must_go = true) {
    kiwa_test::udp_addressing u;
    u.src = OWN;
    u.dst = PEER;
    u.sport = 1024;
    u.dport = 53;
    bytes d = kiwa_test::udp_datagram(u, bytes(data, 's'));
    // _eth_formatpacket prepares the link header and returns the place for the payload, so the
    // datagram is copied in after it and _eth_send is given the payload length alone. The "test"
    // and 1 passed to _eth_send come back in the text headings as "Transmitted: test (1)".
    std::memcpy(_eth_formatpacket(PEER_MAC, net16(0x0800)), d.data(), d.size());
    unsigned went = _eth_send(uint16_t(d.size()), nullptr, "test", 1);
    if (must_go) {
      EXPECT_GT(went, 0u);
    }
    // Reading the list also empties it, so each call sees only the frames of its own send. The
    // last one is returned, or an empty vector when the driver took nothing.
    std::vector<bytes> sent = kiwa_test::wire_sent();
    return sent.empty() ? bytes() : sent.back();
  }
  void receive(const bytes& frame) {
    // Delivery alone does not run the stack. The tcp_tick that follows polls the link, and it is
    // during that poll that the debugger sees the frame.
    kiwa_test::wire_deliver(frame);
    tcp_tick(nullptr);
  }
};

// ---- the keys ----------------------------------------------------------------------------

using flags8 = std::vector<int>;
// Copying the flag array into a vector makes a mismatch print every flag at once. The type is
// shared with proto_flags, whose rows have nine entries in spite of the name.
flags8 filter_flags() { return flags8(dbug_cfg.filter, dbug_cfg.filter + DBUG_FILTER_FLAGS); }
flags8 proto_flags() { return flags8(dbug_cfg.proto, dbug_cfg.proto + DBUG_PROTO_FLAGS); }

TEST(DbugKeys, FilterSetsTheFlagsItsWordsName) {
  struct row {
    std::string value;
    flags8 want;   // ETH ARP RARP IP BCAST MCAST LOOP NONE
  };
  // NONE wins over whatever else is named, and ALL sets the first seven flags but leaves NONE
  // clear. Words are found as substrings after the value is cut to 79 characters: 79 x's push "IP"
  // out entirely, while 77 x's plus "IP" make exactly 79 and still set the flag.
  const row rows[] = {
      {"ALL", {1, 1, 1, 1, 1, 1, 1, 0}},
      {"all, ip", {1, 1, 1, 1, 1, 1, 1, 0}},
      {"none", {0, 0, 0, 0, 0, 0, 0, 1}},
      {"NONE,IP", {0, 0, 0, 0, 0, 0, 0, 1}},
      {"mac", {1, 0, 0, 0, 0, 0, 0, 0}},
      {"eth,bcast", {1, 0, 0, 0, 1, 0, 0, 0}},
      {"RARP", {0, 1, 1, 0, 0, 0, 0, 0}},   // "ARP" lies inside "RARP"
      {"ip loop mcast", {0, 0, 0, 1, 0, 1, 1, 0}},
      {"", {0, 0, 0, 0, 0, 0, 0, 0}},
      {std::string(79, 'x') + "IP", {0, 0, 0, 0, 0, 0, 0, 0}},   // cut at 79
      {std::string(77, 'x') + "IP", {0, 0, 0, 1, 0, 0, 0, 0}},
  };
  for (const row& r : rows) {
    // Every flag starts out set, so a row passes only if the hook clears what the value does not
    // name. The empty value would prove nothing from an all-zero start.
    std::memset(dbug_cfg.filter, 1, sizeof dbug_cfg.filter);
    EXPECT_EQ(dbug_cfg_hook("DEBUG.FILTER", r.value.c_str()), 1);
    EXPECT_EQ(filter_flags(), r.want) << r.value;
  }
}

TEST(DbugKeys, ProtoSetsAllOnlyForAllAlone) {
  struct row {
    const char* value;
    flags8 want;   // ETH LLC ARP RARP IP UDP TCP ICMP IGMP
  };
  // Here ALL counts only as the whole value: "ALL,TCP" sets TCP alone, whereas the filter key
  // takes "all, ip" as everything. RARP again sets ARP too, because the shorter word is part of
  // the longer one.
  const row rows[] = {
      {"ALL", {1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"all", {1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"ALL,TCP", {0, 0, 0, 0, 0, 0, 1, 0, 0}},
      {"icmp igmp", {0, 0, 0, 0, 0, 0, 0, 1, 1}},
      {"udp,tcp,llc,mac", {1, 1, 0, 0, 0, 1, 1, 0, 0}},
      {"rarp", {0, 0, 1, 1, 0, 0, 0, 0, 0}},
      {"IP", {0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"none", {0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const row& r : rows) {
    std::memset(dbug_cfg.proto, 1, sizeof dbug_cfg.proto);
    EXPECT_EQ(dbug_cfg_hook("DEBUG.PROTO", r.value), 1);
    EXPECT_EQ(proto_flags(), r.want) << r.value;
  }
}

// Counts the calls that reach the end of the hook chain. The value 7 is one the debugger's own
// keys do not return, so getting it back shows that the answer came from next_hook.
int passed_on;
int next_hook(const char*, const char*) {
  ++passed_on;
  return 7;
}

TEST(DbugKeys, TheOtherKeysAndWhatIsNotOurs) {
  passed_on = 0;
  // This has to be in place before dbug_init, which keeps the hook it finds and hands it the keys
  // it does not know.
  cfg_hook = next_hook;
  dbug_init();
  // The socket debug log's settings hook in after the debugger's.
  EXPECT_EQ(cfg_hook, bsddbug_cfg_hook);
  EXPECT_EQ(cfg_hook("DEBUG.MODE", "header"), 1);
  EXPECT_EQ(dbug_cfg.hexdump, 0);
  // "both" is not enough to switch the hex dump on. Only "All" does, whatever its case.
  dbug_cfg_hook("DEBUG.MODE", "both");
  EXPECT_EQ(dbug_cfg.hexdump, 0);
  dbug_cfg_hook("DEBUG.MODE", "All");
  EXPECT_EQ(dbug_cfg.hexdump, 1);
  for (const char* k : {"DEBUG.LINEBUF", "DEBUG.STAT", "DEBUG.DNS", "DEBUG.PCAP"})
    EXPECT_EQ(dbug_cfg_hook(k, "5"), 1) << k;
  EXPECT_EQ(dbug_cfg.linebuf, 5);
  EXPECT_EQ(dbug_cfg.stat, 5);
  EXPECT_EQ(dbug_cfg.dns, 5);
  EXPECT_EQ(dbug_cfg.pcap, 5);
  // 300 characters go in and 255 remain, the last byte of the field being left for the terminator.
  std::string long_name(300, 'n');
  dbug_cfg_hook("DEBUG.FILE", long_name.c_str());
  EXPECT_EQ(std::string(dbug_cfg.file), long_name.substr(0, 255));
  // The "DEBUG." prefix alone does not make a key ours. An unknown name under it travels down the
  // chain just like a key of another module, which gives the count of 2 below.
  EXPECT_EQ(dbug_cfg_hook("DEBUG.COLOUR", "1"), 7);
  EXPECT_EQ(dbug_cfg_hook("ARP.TIMEOUT", "1"), 7);
  EXPECT_EQ(passed_on, 2);
}

// ---- turning it on -----------------------------------------------------------------------

TEST(DbugInit, HooksOnFiltersClearedAndOnlyOnce) {
  // Before the first call both hooks are null and six filter flags are set by default. That is
  // what makes the installing and the clearing visible afterwards.
  EXPECT_EQ(dbug_recv_hook, nullptr);
  EXPECT_EQ(dbug_xmit_hook, nullptr);
  EXPECT_EQ(filter_flags(), (flags8{1, 1, 1, 1, 1, 1, 0, 0}));
  dbug_init();
  EXPECT_EQ(dbug_recv_hook, dbug_on_recv);
  EXPECT_EQ(dbug_xmit_hook, dbug_on_xmit);
  EXPECT_EQ(filter_flags(), flags8(8, 0));
  // The capture starts after the first call, so the text can only come from the second.
  kiwa_test::output_capture out;
  dbug_init();
  EXPECT_EQ(out.text(), "dbug_init() already called\r\n");
}

TEST(DbugInit, AfterTheStackIsUpItSaysSoAndOpensNothing) {
  // Setting the flag by hand stands in for a finished sock_init. The filter defaults still being
  // there at the end shows that dbug_init returned before it cleared anything.
  stack_is_up = 1;
  kiwa_test::temp_dir d("kiwa-dbug-");
  // Standard error keeps its own stream (and its buffering): only the
  // descriptor goes to the file, and the test's end puts it back.
  int fd = open(d.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dup2(fd, 2), 2);
  close(fd);
  dbug_init();
  // Whatever the stream still holds must reach the descriptor before the file is read back.
  std::fflush(stderr);
  EXPECT_EQ(file_text(d.file("err")), "`dbug_init()' called after `sock_init()'.\n\a");
  EXPECT_EQ(filter_flags(), (flags8{1, 1, 1, 1, 1, 1, 0, 0}));
  EXPECT_FALSE(dbug_is_open());
}

// The start-up reads the keys with the main pass and opens the file after
// it; the report at exit goes into it.
TEST_F(Dbug, TheStartUpOpensTheFileAndTheExitReportsIntoIt) {
  std::string cfg = "MY_IP = 10.0.0.2\nNETMASK = 255.255.255.0\nETHIP = 02:00:00:00:00:01 10.0.0.1\n"
                    "DEBUG.FILE = " + dir.file("run.dbg") + "\nDEBUG.FILTER = RARP\n";
  dir.write("KIWANO.CFG", cfg);
  // The variable names the directory that holds KIWANO.CFG, not the file itself.
  setenv("KIWANO_CFG", dir.path().c_str(), 1);
  // This must come before sock_init. It hooks in the DEBUG. keys that the configuration pass will
  // meet, and once the stack is up it refuses to start.
  dbug_init();
  kiwa_test::output_capture quiet;
  ASSERT_EQ(sock_init(0, 0), 0);
  EXPECT_TRUE(dbug_text_file());
  EXPECT_EQ(filter_flags(), (flags8{0, 1, 1, 0, 0, 0, 0, 0}));
  // The datagram is dumped although the IP flag is clear. A clear flag means its kind of frame is
  // not examined, not that it is held back, so a RARP filter leaves UDP traffic alone.
  bytes sent = send_udp();
  // A nonzero break count and a pending assertion text each add a line to the exit report. The
  // report also empties assert_text, which is checked after the shutdown.
  ++ctrl_break_count;
  str_copy_bounded(assert_text, "misc (1): Assertion `x' failed.", sizeof assert_text);
  stack_shutdown();
  EXPECT_FALSE(dbug_is_open());
  EXPECT_EQ(assert_text[0], '\0');
  std::string text = file_text(dir.file("run.dbg"));
  const char* const want[] = {
      "\nPKTDRVR: \"KiwaPKT\", ver 1.00, API ver 1.11, mode 3\n\nGateway list:\n  --none--\n",
      "  #000: IP: 10.0.0.1        -> 02:00:00:00:00:01\n",
      "\nTransmitted: test (1), time ",
      "  \nARP-cache:\n      IP: 10.0.0.1        -> 02:00:00:00:00:01, Fixed  , no expiry\n \n"
      "Driver statistics:\n",
      "UDP   output stats:\n      total:                 1\n",
      "\nTerminating on SIGINT\n\nmisc (1): Assertion `x' failed.\n",
  };
  // Each piece may stand anywhere in the file, so this loop does not check their order.
  for (const char* w : want) EXPECT_NE(text.find(w), std::string::npos) << w << "\nin:\n" << text;
  EXPECT_EQ(text.find("overridden by DHCP"), std::string::npos);
}

// ---- where it writes -----------------------------------------------------------------------

TEST_F(Dbug, TheOutputByNameAndMode) {
  struct row {
    const char* name;
    int pcap;
    const char* want;   // "text", "gzip", "pcap", "stdout", "stderr", "screen error"
  };
  // The .gz ending, in either case, matters only in capture mode: "a.gz" without pcap is plain
  // text. Captures may not go to the screen, so the screen names with pcap 1 leave the debugger
  // closed.
  const row rows[] = {
      {"a.gz", 0, "text"},     {"b.gz", 1, "gzip"},          {"c.GZ", 1, "gzip"},
      {"d.pcap", 1, "pcap"},   {"e.dbg", 0, "text"},         {"con", 0, "stdout"},
      {"STDOUT", 0, "stdout"}, {"stderr", 0, "stderr"},      {"con", 1, "screen error"},
      {"stderr", 1, "screen error"},
  };
  for (const row& r : rows) {
    fresh();
    kiwa_test::output_capture out;
    std::string path = start(r.name, r.pcap);
    std::string got;
    // dbug_text_file gives null for a capture as well as for a closed debugger, so dbug_is_open
    // has to tell them apart. When a capture is open, got stays empty and the file's own bytes
    // decide after the close.
    FILE* t = dbug_text_file();
    if (t == stdout) got = "stdout";
    else if (t == stderr) got = "stderr";
    else if (t) got = "text";
    else if (!dbug_is_open()) got = out.contains("ERROR: cannot debug to screen with \"DEBUG.PCAP=1\"\r\n") ? "screen error" : "none";
    dbug_close();
    if (got.empty()) {
      // The bytes are read only after dbug_close has written out what was buffered. 1F 8B is the
      // gzip signature; without it the file is called "pcap", and in both cases read_pcap must
      // accept it, even with no records.
      bytes b = file_bytes(path);
      got = b.size() >= 2 && b[0] == 0x1F && b[1] == 0x8B ? "gzip" : "pcap";
      EXPECT_TRUE(read_pcap(path).error.empty()) << r.name;
    }
    EXPECT_EQ(got, r.want) << r.name << " pcap " << r.pcap;
  }
}

TEST_F(Dbug, AFileThatCannotBeOpenedSaysWhy) {
  // The directory "missing" does not exist. With pcap 0 the name is opened as text and with pcap 1
  // as a gzip capture, and both ways must report the same message.
  for (int pcap : {0, 1}) {
    fresh();
    kiwa_test::output_capture out;
    std::string name = dir.file("missing/x.gz");
    start(name, pcap);
    EXPECT_FALSE(dbug_is_open());
    EXPECT_EQ(out.text(), "ERROR: unable to open debug file " + name +
                              "; No such file or directory (ENOENT)\n");
  }
}

// ---- capture records -------------------------------------------------------------------

// Each class: the header names the link, the snapshot length covers every
// frame, a sent frame is recorded as the driver took it (padding included)
// and a received one as it arrived.
TEST_F(Dbug, OneRecordEachWayOnEveryLinkClass) {
  struct row {
    uint16_t cls;
    uint32_t link_type;
  };
  // The numbers are libpcap link types. Type 101 is raw IP, so SLIP, PPP and AX.25 captures share
  // it.
  const row rows[] = {
      {PDCLASS_ETHER, 1},  {PDCLASS_TOKEN, 6}, {PDCLASS_TOKEN_ALT, 6}, {PDCLASS_FDDI, 10},
      {PDCLASS_ARCNET, 7}, {PDCLASS_SLIP, 101}, {PDCLASS_PPP, 101},   {PDCLASS_AX25, 101},
  };
  for (const row& r : rows) {
    fresh();
    host_on_wire(uint8_t(r.cls));
    std::string path = start("c.pcap", 1);
    // Ten bytes of data make an Ethernet frame of 14 + 20 + 8 + 10 = 52 bytes, below the 60-byte
    // minimum. The record therefore has to match what the driver took, not the length handed to
    // _eth_send.
    bytes sent = send_udp(10);
    ASSERT_FALSE(sent.empty()) << r.cls;
    uint8_t own[6];
    std::memcpy(own, _eth_own_mac, 6);
    bytes in = kiwa_test::link_frame(r.cls, own, PEER_MAC, 0x0800, udp_to_us());
    receive(in);
    dbug_close();
    pcap_file p = read_pcap(path);
    ASSERT_EQ(p.error, "") << r.cls;
    EXPECT_EQ(p.link_type, r.link_type) << r.cls;
    EXPECT_GE(p.snaplen, uint32_t(ETH_MAX_FRAME)) << r.cls;
    EXPECT_GE(p.snaplen, uint32_t(link_mtu) + _pkt_link_hdr_len) << r.cls;
    ASSERT_EQ(p.records.size(), 2u) << r.cls;
    EXPECT_EQ(p.records[0], sent) << r.cls;
    EXPECT_EQ(p.records[1], in) << r.cls;
  }
}

TEST_F(Dbug, ATokenRingFrameIsRecordedWithoutTheRouteTheLinkMovedOver) {
  host_on_wire(PDCLASS_TOKEN);
  std::string path = start("tr.pcap", 1);
  // The top bit of the first source byte says that a route follows the addresses: 0x82 is 0x02
  // with 0x80 added.
  uint8_t routed_src[6] = {0x82, 0, 0, 0, 0, 0x01};
  bytes in = kiwa_test::link_frame(PDCLASS_TOKEN, _eth_own_mac, routed_src, 0x0800, udp_to_us());
  const bytes route = {0x06, 0x30, 0x00, 0x10, 0x00, 0x20};
  // Offset 14 is just past the two control bytes and the two 6-byte addresses, where a source
  // route belongs. Its first byte gives the length, 6, which covers the whole field.
  in.insert(in.begin() + 14, route.begin(), route.end());
  receive(in);
  dbug_close();
  bytes want = kiwa_test::link_frame(PDCLASS_TOKEN, _eth_own_mac, PEER_MAC, 0x0800, udp_to_us());
  // Byte 8 is the first source byte, after two control bytes and the 6-byte destination. It must
  // be recorded with the route bit gone, since the route is gone too.
  want[8] = 0x02;
  pcap_file p = read_pcap(path);
  ASSERT_EQ(p.records.size(), 1u);
  EXPECT_EQ(p.records[0], want);
}

TEST_F(Dbug, AnArcnetFrameTheLinkCannotTypeIsRecordedWhole) {
  host_on_wire(PDCLASS_ARCNET);
  std::string path = start("arc.pcap", 1);
  // An ARCNET frame begins with source station, destination station and protocol, one byte each,
  // so only the first byte of our address is used.
  bytes rarp = {0x01, _eth_own_mac[0], 0xD6, 0, 0, 0, 1, 2, 3};
  bytes exception = {0x01, _eth_own_mac[0], 0xD4, 0xFF, 0, 0};
  receive(rarp);
  receive(exception);
  dbug_close();
  pcap_file p = read_pcap(path);
  ASSERT_EQ(p.records.size(), 2u);
  EXPECT_EQ(p.records[0], rarp);
  EXPECT_EQ(p.records[1], exception);
}

// A loopback send is recorded as the frame that went to the device, not with
// the length of the frame sent before it; what comes back is a frame of its
// own.
TEST_F(Dbug, ALoopbackSendAndWhatComesBack) {
  host_on_wire();
  std::string path = start("lo.pcap", 1);
  // This send leaves a last length of 14 + 28 + 100 = 142 bytes behind. The loopback frame after
  // it has only 14 + 28 + 4 = 46, so a stale length would show at once in its record.
  send_udp(100);
  kiwa_test::udp_addressing u;
  u.src = OWN;
  u.dst = ip4(127, 0, 0, 1);
  u.sport = 53;
  u.dport = 9;
  bytes d = kiwa_test::udp_datagram(u, bytes(4, 'l'));
  std::memcpy(_eth_formatpacket(PEER_MAC, net16(0x0800)), d.data(), d.size());
  ASSERT_GT(_eth_send(uint16_t(d.size()), nullptr, "test", 2), 0u);
  EXPECT_EQ(_eth_last_tx_len, 14 + d.size());
  tcp_tick(nullptr);
  dbug_close();
  pcap_file p = read_pcap(path);
  // The three are the first send, the loopback send and the frame that came back on the tick. The
  // last is told apart by its source address at offset 6, which is the loopback device's.
  ASSERT_EQ(p.records.size(), 3u);
  EXPECT_EQ(p.records[1], kiwa_test::eth_frame(PEER_MAC, _eth_own_mac, 0x0800, d));
  ASSERT_EQ(p.records[2].size(), 14 + d.size());
  EXPECT_EQ(std::memcmp(p.records[2].data() + 6, _eth_loop_addr, 6), 0);
}

TEST_F(Dbug, AFrameIsRecordedOnceHoweverOftenItIsHooked) {
  host_on_wire();
  std::string path = start("once.pcap", 1);
  receive(kiwa_test::eth_frame(_eth_own_mac, PEER_MAC, 0x0800, udp_to_us()));
  // The frame was already recorded during receive, and the payload pointer still refers to it, so
  // these two calls must add nothing. The second delivery checks that a new arrival is not
  // mistaken for a repeat.
  dbug_recv_hook(nullptr, _eth_rx.payload, "again", 1);
  dbug_recv_hook(nullptr, _eth_rx.payload, "again", 2);
  receive(kiwa_test::eth_frame(_eth_own_mac, PEER_MAC, 0x0800, udp_to_us(53, 30)));
  dbug_close();
  EXPECT_EQ(read_pcap(path).records.size(), 2u);
}

TEST_F(Dbug, ASendThatFailedIsNotRecorded) {
  host_on_wire();
  std::string path = start("fail.pcap", 1);
  // A sink that reports 0 makes the link treat the send as failed, so send_udp is told not to
  // expect success.
  _eth_frame_sink_hook = [](const void*, unsigned) { return 0; };
  kiwa_test::output_capture quiet;
  send_udp(20, false);
  dbug_close();
  pcap_file p = read_pcap(path);
  EXPECT_EQ(p.error, "");
  EXPECT_TRUE(p.records.empty());
}

// With the clock standing still between the runs, the compressed capture
// holds the very bytes of the plain one.
TEST_F(Dbug, TheCompressedCaptureDecompressesToThePlainOne) {
  auto scenario = [&](const char* name) {
    fresh();
    // The clock has to be set after fresh(), which stops the machine. Both runs then stamp their
    // records with the same time; without that the two files could not be equal byte for byte.
    emu::clock_use_virtual(true);
    emu::clock_set_wall(1700000000, 250000);
    host_on_wire();
    std::string path = start(name, 1);
    for (int i = 0; i < 20; ++i) {
      send_udp(size_t(10 * i));
      receive(kiwa_test::eth_frame(_eth_own_mac, PEER_MAC, 0x0800, udp_to_us(53, size_t(i))));
    }
    dbug_close();
    return path;
  };
  std::string plain = scenario("s.pcap");
  std::string packed = scenario("s.pcap.gz");
  bytes raw = file_bytes(plain);
  gzFile f = gzopen(packed.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // The spare 100 bytes let a compressed file that holds too much show as a longer result. A
  // buffer of the exact size would cut it to a match.
  bytes out(raw.size() + 100);
  int n = gzread(f, out.data(), unsigned(out.size()));
  gzclose(f);
  out.resize(size_t(n > 0 ? n : 0));
  // gzread would accept an uncompressed file too, so this byte is what shows that compression took
  // place.
  EXPECT_EQ(file_bytes(packed)[0], 0x1F);
  EXPECT_EQ(read_pcap(plain).records.size(), 40u);
  EXPECT_EQ(out, raw);
}

TEST(DbugGzip, PercentSavedInSixtyFourBits) {
  struct row {
    uint64_t raw, size;
    unsigned long want;
  };
  // 1000 bytes packed into 250 save 75 percent. A file that grew gives 0, and so does a raw size
  // of 0, which must not be divided by. 100000000 times 100 no longer fits in 32 bits, so the
  // larger rows fail if the arithmetic is done in that width.
  const row rows[] = {
      {1000, 250, 75},          {1000, 1000, 0},   {1000, 1500, 0},
      {100000000, 50000000, 50}, {3000000000u, 30000000, 99}, {0, 10, 0},
  };
  for (const row& r : rows) EXPECT_EQ(dbug_gzip_percent(r.raw, r.size), r.want) << r.raw << " " << r.size;
}

// ---- write failures ---------------------------------------------------------------------------

TEST_F(Dbug, AFullDeviceEndsTheDebugFileOnceAndTheStackRunsOn) {
  // /dev/full can be opened, but every write to it fails with ENOSPC. "/dev/full.gz" is just a
  // label for the compressed case, which goes through a symlink with a .gz name.
  for (const char* name : {"/dev/full", "/dev/full.gz"}) {
    for (int pcap : {0, 1}) {
      if (!pcap && std::strstr(name, ".gz")) continue;
      fresh();
      host_on_wire();
      if (std::strstr(name, ".gz")) {
        // gzip keeps its own buffer: the failure shows when it is written out.
        ASSERT_EQ(symlink("/dev/full", dir.file("full.gz").c_str()), 0);
        start(dir.file("full.gz"), pcap);
      } else {
        start(name, pcap);
      }
      ASSERT_TRUE(dbug_is_open()) << name;
      kiwa_test::output_capture out;
      // This value has to survive the failed write, so ENOSPC must not leak into the caller's
      // errno.
      errno = E_PERM;
      // The loop ends as soon as the debugger closes itself. The limit of 3000 frames of 1442
      // bytes, over 4 MB, leaves room for gzip to fill its buffer even with such repetitive data.
      for (int i = 0; i < 3000 && dbug_is_open(); ++i) send_udp(1400);
      EXPECT_EQ(errno, E_PERM);
      EXPECT_FALSE(dbug_is_open()) << name << " pcap " << pcap;
      // These sends must still go out, which send_udp checks itself, and they must not repeat the
      // message.
      for (int i = 0; i < 3; ++i) send_udp(10);
      EXPECT_EQ(out.text(), "\ndbug_dump: write failed; No space left on drive (ENOSPC)\n")
          << name << " pcap " << pcap;
      EXPECT_EQ(kiwa_test::wire_sent().size(), 0u);   // taken by send_udp as it went
      unlink(dir.file("full.gz").c_str());
    }
  }
}

// ---- the filter -----------------------------------------------------------------------------

struct filter_row {
  const char* name;
  const char* filter;      // the DEBUG.FILTER value
  bool sent;
  bytes frame;
  // 1 when dbug_filter lets the frame through, 0 when it is held back.
  int want;
};

bytes cut(bytes b, size_t n) {
  b.resize(n);
  return b;
}
bytes to(const uint8_t* dst, const uint8_t* src, uint16_t type, const bytes& body) {
  return kiwa_test::eth_frame(dst, src, type, body);
}
bytes arp_body(uint16_t op, const uint8_t* sender, const uint8_t* target) {
  kiwa_test::arp_fields a;
  a.opcode = op;
  std::memcpy(a.sender_hw, sender, 6);
  std::memcpy(a.target_hw, target, 6);
  return kiwa_test::arp_packet_bytes(a);
}
bytes ip_body(uint32_t src, uint32_t dst) {
  kiwa_test::udp_addressing u;
  u.src = src;
  u.dst = dst;
  u.sport = 1;
  u.dport = 2;
  return kiwa_test::udp_datagram(u, {});
}
// The smallest IPv6 packet: a bare 40-byte header with version 6, next header 59 for "nothing
// follows", and the destination at offset 24.
bytes ip6_body(const uint8_t dst[16]) {
  bytes h(40, 0);
  h[0] = 0x60;
  h[6] = 59;
  std::memcpy(h.data() + 24, dst, 16);
  return h;
}

TEST(DbugFilter, WhatEachSettingLetsThrough) {
  static const uint8_t own[6] = {0x02, 0x4B, 0x49, 0x57, 0x41, 0x01};
  static const uint8_t zero[6] = {};
  static const uint8_t own6[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  static const uint8_t other6[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  // The low half of the second byte is the scope of the group: E is global, 5 is site. The IP
  // filter passes the first and drops the second.
  static const uint8_t global6[16] = {0xFF, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const uint8_t site6[16] = {0xFF, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const bytes ip_ok = ip_body(PEER, OWN);
  // ETH, ARP and IP narrow received frames to those meant for us, while BCAST, MCAST and LOOP drop
  // what they name. At the Ethernet level a broadcast goes only when BCAST and MCAST are both set;
  // for ARP and IP, BCAST is enough. The sent rows all pass. The cut row keeps 24 bytes, 14 of
  // link header and 10 of IPv4, too few to read a destination, so it is held back.
  const filter_row rows[] = {
      {"unicast to us", "ETH", false, to(own, PEER_MAC, 0x0800, ip_ok), 1},
      {"unicast to another", "ETH", false, to(OTHER_MAC, PEER_MAC, 0x0800, ip_ok), 0},
      {"broadcast, BCAST clear", "ETH", false, to(BCAST, PEER_MAC, 0x0800, ip_ok), 1},
      {"broadcast, BCAST set", "ETH BCAST MCAST", false, to(BCAST, PEER_MAC, 0x0800, ip_ok), 0},
      {"broadcast, BCAST set, MCAST clear", "ETH BCAST", false, to(BCAST, PEER_MAC, 0x0800, ip_ok), 1},
      {"group, MCAST set", "ETH MCAST", false, to(GROUP, PEER_MAC, 0x0800, ip_ok), 0},
      {"unicast to another, sent", "ETH", true, to(OTHER_MAC, own, 0x0800, ip_ok), 1},
      {"from ourselves, LOOP", "LOOP", false, to(own, own, 0x0800, ip_ok), 0},
      {"from ourselves, no LOOP", "ETH", false, to(own, own, 0x0800, ip_ok), 1},
      {"ARP request (target unknown)", "ARP", false, to(BCAST, PEER_MAC, 0x0806, arp_body(1, PEER_MAC, zero)), 0},
      {"ARP reply to us", "ARP", false, to(own, PEER_MAC, 0x0806, arp_body(2, PEER_MAC, own)), 1},
      {"ARP to broadcast hardware", "ARP", false, to(BCAST, PEER_MAC, 0x0806, arp_body(1, PEER_MAC, BCAST)), 1},
      {"ARP to broadcast hardware, BCAST", "ARP BCAST", false, to(BCAST, PEER_MAC, 0x0806, arp_body(1, PEER_MAC, BCAST)), 0},
      {"ARP from us, LOOP", "LOOP", false, to(own, PEER_MAC, 0x0806, arp_body(2, own, own)), 0},
      {"ARP of 3 bytes", "ARP", false, to(own, PEER_MAC, 0x0806, {0, 1, 8}), 0},
      {"ARP sent", "ARP", true, to(BCAST, own, 0x0806, arp_body(1, own, zero)), 1},
      {"IPv4 to us", "IP", false, to(own, PEER_MAC, 0x0800, ip_ok), 1},
      {"IPv4 to another", "IP", false, to(own, PEER_MAC, 0x0800, ip_body(PEER, ip4(10, 0, 0, 9))), 0},
      {"IPv4 to loopback", "IP", false, to(own, PEER_MAC, 0x0800, ip_body(PEER, ip4(127, 0, 0, 1))), 1},
      {"IPv4 broadcast", "IP", false, to(BCAST, PEER_MAC, 0x0800, ip_body(PEER, ip4(10, 0, 0, 255))), 1},
      {"IPv4 broadcast, BCAST", "IP BCAST", false, to(BCAST, PEER_MAC, 0x0800, ip_body(PEER, ip4(255, 255, 255, 255))), 0},
      {"IPv4 from us, LOOP", "LOOP", false, to(own, PEER_MAC, 0x0800, ip_body(OWN, OWN)), 0},
      {"IPv4 to another, sent", "IP", true, to(PEER_MAC, own, 0x0800, ip_body(OWN, ip4(1, 2, 3, 4))), 1},
      {"IPv4 header cut at 10 bytes", "IP", false, cut(to(own, PEER_MAC, 0x0800, ip_ok), 24), 0},
      {"IPv6 to us", "IP", false, to(own, PEER_MAC, 0x86DD, ip6_body(own6)), 1},
      {"IPv6 to another", "IP", false, to(own, PEER_MAC, 0x86DD, ip6_body(other6)), 0},
      {"IPv6 to a global group", "IP", false, to(own, PEER_MAC, 0x86DD, ip6_body(global6)), 1},
      {"IPv6 to a site group", "IP", false, to(own, PEER_MAC, 0x86DD, ip6_body(site6)), 0},
      {"unknown type", "ALL", false, to(own, PEER_MAC, 0x9000, bytes(46, 0)), 1},
  };
  for (const filter_row& r : rows) {
    fresh();
    std::memcpy(_eth_own_mac, own, 6);
    my_ip_addr = OWN;
    my_netmask = ip4(255, 255, 255, 0);
    std::memcpy(my_ip6_addr, own6, 16);
    dbug_set_filter(r.filter, 0);
    // Splitting the frame fills in the layers that dbug_filter looks at, so no link or hook is
    // needed. The filter itself is told only the direction, which has to agree with the split used
    // here.
    if (r.sent)
      _split_frame_out(r.frame.data(), unsigned(r.frame.size()));
    else
      _split_frame_in(r.frame.data(), unsigned(r.frame.size()));
    EXPECT_EQ(dbug_filter(r.sent), r.want) << r.name;
  }
}

// With PROTO's ARP and RARP flags cleared their frames are not dumped.
TEST(DbugFilter, ArpFramesOnlyWhenProtoNamesThem) {
  dbug_set_proto("IP", 0);
  bytes f = to(BCAST, PEER_MAC, 0x0806, arp_body(1, PEER_MAC, BCAST));
  _split_frame_in(f.data(), unsigned(f.size()));
  EXPECT_EQ(dbug_filter(0), 0);
  _split_frame_out(f.data(), unsigned(f.size()));
  EXPECT_EQ(dbug_filter(1), 0);
  dbug_set_proto("ARP", 0);
  // The frame split as sent is still in place, so the change of flags alone turns the 0 into a 1.
  EXPECT_EQ(dbug_filter(1), 1);
}

// A host alone on a /32 link has no "local" addresses: what is sent to its
// own address still passes the IP filter.
TEST_F(Dbug, TheIpFilterUnderAHostMask) {
  host_on_wire(PDCLASS_SLIP);
  my_netmask = 0xFFFFFFFF;
  std::string path = start("p2p.pcap", 1);
  dbug_set_filter("IP", 0);
  receive(udp_to_us());
  kiwa_test::udp_addressing u;
  u.src = PEER;
  u.dst = ip4(10, 0, 0, 9);
  u.sport = 53;
  u.dport = 9;
  receive(kiwa_test::udp_datagram(u, {}));
  dbug_close();
  pcap_file p = read_pcap(path);
  ASSERT_EQ(p.records.size(), 1u);
  EXPECT_EQ(p.records[0], udp_to_us());
}

// ---- the text file ---------------------------------------------------------------------------

TEST_F(Dbug, TheHeadComesFirstEvenWhenTheFirstFrameIsFilteredOut) {
  host_on_wire();
  // This adds the note about DHCP below the gateway list. The start-up test, which leaves it off,
  // checks that the note is absent.
  dhcp_on = 1;
  std::string path = start("head.dbg", 0);
  dbug_set_filter("ETH BCAST MCAST", 0);
  receive(kiwa_test::eth_frame(BCAST, PEER_MAC, 0x0800, udp_to_us()));
  dbug_close();
  std::string text = file_text(path);
  std::string version = std::string(stack_version_string()) + "\n";
  // Searching backwards from position 0 can only match at the very start, so this is a test for a
  // prefix.
  EXPECT_EQ(text.rfind(version + "PKTDRVR: \"KiwaPKT\", ver 1.00, API ver 1.11, mode 3\n\nGateway list:\n", 0), 0u)
      << text;
  EXPECT_NE(text.find("       Above routing data may be overridden by DHCP/BOOTP/RARP\n"), std::string::npos);
  EXPECT_EQ(text.find("Received"), std::string::npos) << text;
}

TEST_F(Dbug, HeadingsNameTheDirectionTheCallerAndTheTime) {
  host_on_wire();
  std::string path = start("h.dbg", 0);
  send_udp();
  receive(kiwa_test::eth_frame(_eth_own_mac, PEER_MAC, 0x0800, udp_to_us()));
  dbug_close();
  std::string text = file_text(path);
  size_t at = text.find("\nTransmitted: test (1), time ");
  ASSERT_NE(at, std::string::npos) << text;
  // Each heading follows an empty line; the frame's layers follow it.
  std::istringstream lines(text.substr(at));
  std::string empty, sent_line, recv_line;
  // The text from this position begins with a newline, so the first line read is empty and the
  // second is the heading.
  std::getline(lines, empty);
  std::getline(lines, sent_line);
  size_t recv_at = text.find("\nReceived: ", at);
  ASSERT_NE(recv_at, std::string::npos) << text;
  std::istringstream rest(text.substr(recv_at + 1));
  std::getline(rest, recv_line);
  // The clock digits vary, so only the length is compared. It holds as long as every time field
  // has a fixed width and nothing follows the time.
  EXPECT_EQ(sent_line.size(), std::string("Transmitted: test (1), time 00:00:00.000").size()) << sent_line;
  EXPECT_EQ(recv_line.rfind("Received: pctcp (", 0), 0u) << recv_line;
}

TEST_F(Dbug, ALinkLayerLoopIsAFrameOfOursThatIsNotOurOwnDatagram) {
  struct row {
    const char* name;
    bool from_us;
    uint16_t type;
    uint32_t ip_src;
    bool loop;
  };
  // A frame is marked as a loop when its source hardware address is ours and, if it carries IPv4,
  // its source IP address is ours too. The ARP row has no IPv4 source, so its 0 is not used.
  const row rows[] = {
      {"from another station", false, 0x0800, PEER, false},
      {"our address, our IPv4 datagram", true, 0x0800, OWN, true},
      {"our address, another's datagram", true, 0x0800, PEER, false},
      {"our address, ARP", true, 0x0806, 0, true},
  };
  for (const row& r : rows) {
    fresh();
    host_on_wire();
    std::string path = start("loop.dbg", 0);
    const uint8_t* src = r.from_us ? _eth_own_mac : PEER_MAC;
    bytes body = r.type == 0x0800 ? ip_body(r.ip_src, OWN) : arp_body(2, PEER_MAC, _eth_own_mac);
    receive(kiwa_test::eth_frame(_eth_own_mac, src, r.type, body));
    dbug_close();
    std::string text = file_text(path);
    // The frame must be dumped in every row; only the mark at the end of the heading differs.
    EXPECT_NE(text.find("\nReceived: "), std::string::npos) << r.name;
    EXPECT_EQ(text.find(", Link-layer loop!\n") != std::string::npos, r.loop) << r.name;
  }
}

// A datagram reassembled from fragments is dumped whole where its handler is
// done with it: the link header saved with it, the header of the whole, the
// message and its checksum.
TEST_F(Dbug, AReassembledDatagramIsDumpedWhole) {
  host_on_wire();
  std::string path = start("frag.dbg", 0);
  // Switched on so that the dump includes the link header lines looked for below.
  dbug_cfg.proto[DBUG_P_ETH] = 1;
  kiwa_test::ip4_fields f;
  f.src = PEER;
  f.dst = OWN;
  f.proto = 1;
  f.id = 0x4242;
  bytes echo = kiwa_test::icmp_echo(8, 7, 1, bytes(40, 'e'));
  for (const bytes& piece : kiwa_test::ip4_fragments(f, echo, 24))
    receive(kiwa_test::eth_frame(_eth_own_mac, PEER_MAC, 0x0800, piece));
  dbug_close();
  std::string text = file_text(path);
  size_t at = text.find("\nReceived: pcicmp (");
  ASSERT_NE(at, std::string::npos) << text;
  // The cut stops at the next transmitted frame, so nothing from it can satisfy the checks. With
  // no such frame the count becomes huge and substr runs to the end.
  std::string whole = text.substr(at, text.find("\nTransmitted", at) - at);
  std::string link = std::string("ETH:   destin ") + mac_to_text(_eth_own_mac) + " \n       source 02:00:00:00:00:01 \n";
  EXPECT_NE(whole.find(link), std::string::npos) << whole;
  // 72 is the 20-byte IPv4 header plus the 52-byte ICMP message, and the same 52 stands in front
  // of the hex dump. Offset 0 likewise belongs to the rebuilt header.
  EXPECT_NE(whole.find(", len 72, ttl 64, prot ICMP, chksum "), std::string::npos) << whole;
  EXPECT_NE(whole.find("       id 4242, ofs 0\n"), std::string::npos) << whole;
  EXPECT_NE(whole.find("       Echo Request (8), code 0, chksum "), std::string::npos) << whole;
  EXPECT_NE(whole.find(" (ok)\n52:    0000: 08 00 "), std::string::npos) << whole;
}

TEST_F(Dbug, TheLinkAndThePollLoopWriteTheirOwnLines) {
  host_on_wire(PDCLASS_TOKEN);
  std::string path = start("lines.dbg", 0);
  bytes tr = kiwa_test::link_frame(PDCLASS_TOKEN, _eth_own_mac, PEER_MAC, 0x9000, bytes(40, 0xAB));
  receive(tr);
  _eth_frame_sink_hook = [](const void*, unsigned) { return 0; };
  {
    kiwa_test::output_capture quiet;
    send_udp(20, false);
  }
  dbug_close();
  std::string text = file_text(path);
  std::string first;
  // The frame has 14 bytes of Token Ring header, 8 of LLC and SNAP and 40 of data, 62 in all, so
  // 50 stays inside it. Each byte prints as two digits and a space, which with the terminator
  // fills b exactly.
  for (size_t i = 0; i < 50; ++i) {
    char b[4];
    std::snprintf(b, sizeof b, "%02X ", tr[i]);
    first += b;
  }
  EXPECT_NE(text.find(first + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("): Unhandled Rx packet, type 9000, broadcast 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n** Transmit fault **\n"), std::string::npos) << text;
}

TEST_F(Dbug, ADumpKeepsTheCallersErrorNumber) {
  host_on_wire();
  start("e.dbg", 0);
  // An error number set by the caller must still be there after a send that was also dumped.
  errno = E_MSGSIZE;
  send_udp();
  EXPECT_EQ(errno, E_MSGSIZE);
  dbug_close();
}

TEST_F(Dbug, TheExitReportOnlyWithStatAndOnlyInText) {
  host_on_wire();
  std::string path = start("nostat.dbg", 0);
  dbug_cfg.stat = 0;
  dbug_exit();
  EXPECT_FALSE(dbug_is_open());
  EXPECT_EQ(file_text(path).find("ARP-cache"), std::string::npos);

  // The second half needs a new stack, since dbug_init will not run twice on the same one.
  fresh();
  host_on_wire();
  std::string cap = start("stat.pcap", 1);
  // The break count would add a line to a text report. In a capture that line would break the
  // record structure, so the file must still parse and hold no records.
  ++ctrl_break_count;
  dbug_exit();
  EXPECT_FALSE(dbug_is_open());
  pcap_file p = read_pcap(cap);
  EXPECT_EQ(p.error, "");
  EXPECT_TRUE(p.records.empty());
}

}  // namespace
}  // namespace kiwa
