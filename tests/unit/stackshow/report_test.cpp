// The stackshow program, run as the user runs it: a process of its own in a
// prepared directory with its configuration file and environment, its whole
// output compared byte for byte (CR LF where the stack's console writes).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"

// POSIX leaves it to the program to declare this variable. It stands outside the namespace below,
// since it has to name the C library's own object.
extern char** environ;

namespace {

using kiwa_test::child_result;
using kiwa_test::run_child;

// The absolute path still holds after the child has changed into the test's directory.
const std::string program = std::string(KIWA_TEST_BUILD_DIR) + "/programs/stackshow/stackshow";

struct env_var {
  std::string name;
  std::string value;
};

// A directory of its own per test, lower case so that the configuration
// path the program prints (it lowers the case) names it exactly.
class Stackshow : public testing::Test {
 protected:
  void SetUp() override {
    // The process number keeps test processes that run at the same time apart. The directory is
    // removed before it is made, because an earlier process with the same number may have left
    // files behind.
    dir_ = "/tmp/stackshow-test-" + std::to_string(getpid());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write_file(const std::string& name, const std::string& text) {
    // Binary mode keeps the line ends as the case wrote them, and opening the file again replaces
    // its content, so the rows of a table can rewrite the configuration.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
  }

  // Every variable of the emulated machine and of the program is cleared
  // first, so only what the case sets reaches it.
  // argv0: the name the program is started under (it looks for its
  // configuration in that directory); empty: its path.
  child_result run(const std::vector<std::string>& args, const std::vector<env_var>& env,
                   const std::string& argv0 = "") {
    // This body runs in the child process, so the changes to the environment, the directory and
    // standard input do not reach the test itself. It has to end in execv() or _exit(): a return
    // would carry on with the test's code in the child.
    return run_child([&] {
      // The names are gathered first and removed afterwards, because unsetenv() changes the list
      // that the loop walks. The prefix KIWA also covers KIWANO.CFG and KIWANO_CFG.
      std::vector<std::string> names;
      for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "KIWA", 4) == 0) names.emplace_back(*e, std::strcspn(*e, "="));
      for (const std::string& n : names) unsetenv(n.c_str());
      for (const env_var& v : env) setenv(v.name.c_str(), v.value.c_str(), 1);
      // 126 here and 127 after execv() mark a child that did not get as far as the program; the
      // cases expect exit code 0, so either one fails them.
      if (chdir(dir_.c_str()) != 0) _exit(126);
      int null = open("/dev/null", O_RDONLY);
      // With standard input at its end, a read from the keyboard cannot hold up the run.
      dup2(null, 0);
      // Both choices are existing strings, so the pointer stays valid up to execv(). The name
      // given here may differ from the file executed below, which is how a case moves the
      // program's supposed directory.
      std::vector<char*> argv{const_cast<char*>((argv0.empty() ? program : argv0).c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      // The alarm outlasts execv(), so a program that hangs is ended by a signal after 60 seconds.
      alarm(60);
      execv(program.c_str(), argv.data());
      _exit(127);
    });
  }

  // On the in-memory wire, with the driver settings of the case.
  child_result run_on_wire(std::vector<env_var> env) {
    // Added at the end, so that it overrides a KIWA_PKTDRV the case may have set itself.
    env.push_back({"KIWA_PKTDRV", "wire"});
    return run({}, env);
  }

  std::string dir_;
};

// The text between two markers of the output, the first included.
std::string section(const std::string& out, const std::string& from, const std::string& to) {
  // An empty first marker is found at 0 and gives the head of the output. If the second marker is
  // missing the text runs to the end, and if the first is missing the result names it, so the
  // failed comparison tells why.
  const size_t a = out.find(from);
  if (a == std::string::npos) return "<" + from + " missing>";
  const size_t b = out.find(to, a);
  return out.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

std::string label_of(const std::vector<env_var>& env) {
  std::string label;
  for (const env_var& v : env) label += v.name + "=" + v.value + " ";
  return label;
}

// DOS text of a host path, as the configuration search builds it.
std::string dos_lower(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  // The cast is needed because tolower() is undefined for the negative values a plain char can
  // have.
  for (char& c : path) c = char(std::tolower(static_cast<unsigned char>(c)));
  return path;
}

// The leading \a is the bell. EnvironmentWarningsBeforeTheStart counts these to find warnings it
// did not expect, so the text has to keep it.
const std::string no_root_warning =
    "\aWarning: %KIWA_ROOT% not set.\n"
    "This is okay if you're not planning to program with Kiwa-32\n";

// From the IPv6 block to the end, with every setting at its default: the
// link-local address comes from the wire driver's hardware address.
const std::string default_tail =
    "\n"
    "IPv6-address     : FE80::2001:80FF:FE57:4101\n"
    "6-to-4 gateway   : 0.0.0.0\n"
    "\n"
    "Max Seg Size,MSS : 1460 bytes\n"
    "Max Transmit,MTU : 1500 bytes\n"
    "\n"
    "TCP timers       : Sock delay 30s, Inactivity 0s, Keep-alive 120s/30s\n"
    "                 : Open 1000ms, Close 1000ms, RST time 100ms\n"
    "                 : RTO base 10ms, RTO add 100ms, Retrans 10ms\n"
    "\n"
    "_tcp_Socket size : 4460 bytes\n"
    "_udp_Socket size : 1736 bytes\n"
    "\n"
    "HOSTS file       : <NONE>\n"
    "HOSTS6 file      : <NONE>\n"
    "SERVICES file    : <NONE>\n"
    "PROTOCOL file    : <NONE>\n"
    "NETWORKS file    : <NONE>\n"
    "ETHERS file      : <NONE>\n"
    "\n"
    "Version info     : Kiwa-32 (2.2.10), GNU-C 3.4.4 (386), djgpp 2.03, Dec 12 2013\n"
    "Capabilities     : /debug/mcast/bind/BSDsock/BSDfatal/bootp/dhcp/rarp/lang/frag/stat/"
    "fortify/fsext/loopback/tftp/echo/PPPoE/IPv6/RS232/gzip-compr/TCP-MD5/DynIP/profiler/"
    "fast-pkt\n";

// Without a driver the link-local address is formed from a hardware address
// of zeros.
std::string no_driver_tail() {
  // Only the last three bytes differ: 57:41:01 of the wire driver's 02:4B:49:57:41:01 shows as
  // FE57:4101, and zeros in their place show as FE00:0. If the default address were changed
  // without this copy, find() would fail and replace() would throw.
  std::string tail = default_tail;
  const std::string wire = "FE80::2001:80FF:FE57:4101";
  tail.replace(tail.find(wire), wire.size(), "FE80::2001:80FF:FE00:0");
  return tail;
}

// Without a driver BOOTP cannot open its socket and RARP cannot send.
const std::string no_address =
    "Configuring through BOOTP..Packet driver not initialised\r\nfailed\r\nfailed\r\n"
    "Configuring through DHCP..failed\r\n"
    "Configuring through RARP...failed\r\n"
    "All attempt (config-file/DHCP/BOOTP/RARP) to get a IP-address failed.\r\r\n"
    "Check your configuration.\r\n";

TEST_F(Stackshow, WithoutDriverTheReportRunsToTheEndAndAddressConfigurationFailed) {
  // No configuration file anywhere: the search ends in the program's own
  // directory, and the address is to come from the network.
  const std::string cfg = dos_lower(program.substr(0, program.rfind('/') + 1)) + "kiwano.cfg";
  child_result r = run({}, {{"KIWA_PKTDRV", "none"}});
  EXPECT_EQ(r.exit_code, 0);
  // The output is compared whole, so the order of the messages counts too: the configuration
  // search, the KIWA_ROOT warning, the missing driver, the three failed ways to an address, then
  // the report.
  EXPECT_EQ(r.out,
            "Reading configuration file `" + cfg + "'\n" + no_root_warning +
                "NO PACKET DRIVER FOUND.\r\n" + cfg + " not found\r\n" + no_address +
                "PKTDRVR Name     : <NO DRIVER>\n"
                "IP Address       : 0.0.0.0\n"
                "Network Mask     : 255.255.255.0\n"
                "\n"
                "Gateways         : NONE\n"
                "\n"
                "ARP Cache        : IP Address       MAC Address        Type    Timeout\n"
                "                   <None>           <None>\n"
                "\n"
                "Host name        : random-pc.localdomain\n"
                "Domain name      : localdomain\n"
                "Nameserver       : NONE DEFINED\n"
                "\n"
                "BOOTP            : Enabled and FAILED\n"
                "BOOTP Server     : 255.255.255.255\n"
                "BOOTP Timeout    : 15 seconds\n"
                "\n" +
                no_driver_tail());
}

TEST_F(Stackshow, ReasonGivenWhenNoConfigurationPathFits) {
  // The program's directory alone fills the 256-byte path buffer.
  const std::string argv0 = "/" + std::string(253, 'a') + "/stackshow";
  child_result r = run({}, {{"KIWA_PKTDRV", "none"}}, argv0);
  EXPECT_EQ(r.exit_code, 0);
  // The empty marker takes the text from the very start. The report itself is left out here.
  EXPECT_EQ(section(r.out, "", "PKTDRVR Name"),
            "Failed to find KIWANO.CFG; No such file or directory (ENOENT)\n" + no_root_warning +
                "NO PACKET DRIVER FOUND.\r\nKIWANO.CFG not found\r\n" + no_address);
}

TEST_F(Stackshow, OptionsLookOnlyAtTheFirstArgument) {
  const std::string usage =
      " Usage: stackshow [-d]\n"
      "   -d sets debug-mode (KIWANO.CFG \"debug_on = 1\")\n";
  write_file("KIWANO.CFG", "# nothing is set here\n");
  const std::vector<env_var> env{{"KIWA_PKTDRV", "wire"}};
  // A run without arguments is the measure for the rows below. The assertions that follow show
  // that the report ran to its end and that no empty line precedes it, which is what tells the
  // debug report from this one.
  const std::string plain = run_on_wire({}).out;
  ASSERT_NE(plain.find("Capabilities     : "), std::string::npos) << plain;
  ASSERT_EQ(plain.find("\n\nPKTDRVR Name"), std::string::npos) << plain;
  const std::string report = plain.substr(plain.find("PKTDRVR Name"));

  enum outcome { usage_only, debug_report, plain_report };
  struct row { std::vector<std::string> args; outcome expect; };
  // The help option needs only its first two characters, so "-?x" and "/?-d" show the usage; -d
  // must be the whole argument, so "-dd" is ignored. Without - or / the letter counts for nothing,
  // and a second argument is not looked at: "-d -?" reports and "-x -?" shows no usage.
  const row rows[] = {
      {{"-?"}, usage_only},  {{"/?"}, usage_only},  {{"-?x"}, usage_only},
      {{"/?-d"}, usage_only}, {{"-d"}, debug_report}, {{"-D"}, debug_report},
      {{"/d"}, debug_report}, {{"/D"}, debug_report}, {{"-d", "-?"}, debug_report},
      {{"-x"}, plain_report}, {{"-dd"}, plain_report}, {{"d"}, plain_report},
      {{"?"}, plain_report},  {{"-x", "-?"}, plain_report}, {{"*.cfg"}, plain_report},
  };
  for (const row& c : rows) {
    const std::string label = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    child_result r = run(c.args, env);
    EXPECT_EQ(r.exit_code, 0) << label;
    switch (c.expect) {
      case usage_only:
        EXPECT_EQ(r.out, usage) << label;
        break;
      case plain_report:
        // An argument that is not recognised brings no message: the output must equal the plain
        // run to the last byte.
        EXPECT_EQ(r.out, plain) << label;
        break;
      case debug_report:
        // Level 2 shows how the configuration was read, and an empty line
        // sets the report apart from the start-up's diagnostics.
        EXPECT_NE(r.out.find("Parsing `.\\kiwano.cfg'"), std::string::npos) << label;
        EXPECT_NE(r.out.find("\n\nPKTDRVR Name     : KiwaPKT"), std::string::npos) << label;
        // The same report; what the exit processing adds at this level follows it.
        EXPECT_EQ(r.out.substr(r.out.find("PKTDRVR Name"), report.size()), report) << label;
        break;
    }
  }
}

TEST_F(Stackshow, EnvironmentWarningsBeforeTheStart) {
  // An empty configuration in the working directory ends the search there, so the first line of
  // output is known for the rows that do not redirect it.
  write_file("KIWANO.CFG", "# nothing is set here\n");
  // This directory exists and the two called none do not. Together with the two ways of writing
  // the separator this gives the four combinations for KIWA_ROOT.
  std::filesystem::create_directories(dir_ + "/root");
  const std::string dos_dir = dos_lower(dir_);
  const std::string root_dos = dos_dir + "\\root";   // exists, written with '\'
  const std::string root_slash = dir_ + "/root";     // exists, written with '/'
  const std::string wrong_dos = dos_dir + "\\none";
  const std::string wrong_slash = dir_ + "/none";
  const std::string found_here = "Reading configuration file `.\\kiwano.cfg'\n";
  const std::string slash_root =
      "\aWarning: %KIWA_ROOT% contains forward ('/') slashes.\nThis may break some Makefiles.\n";
  const std::string slash_cfg =
      "\aWarning: %KIWANO.CFG% contains forward slashes ('/').\n"
      "This will break non-djgpp Kiwa-32 programs.\n";
  // The warning repeats the value exactly as it was set, with its own separators.
  auto wrong = [](const std::string& v) {
    return "\aWarning: KIWA_ROOT incorrectly set: `" + v + "'.\n";
  };

  struct row { std::vector<env_var> env; std::string head; };
  // The checks are independent of each other: a missing directory written with forward slashes
  // brings both warnings, the wrong value first. The rows for the configuration variable also show
  // the joining: a value ending in a slash gets the file name directly, and one without gets a
  // backslash before it, even where its own separators are forward slashes.
  const row rows[] = {
      {{}, found_here + no_root_warning},
      {{{"KIWA_ROOT", root_dos}}, found_here},
      {{{"KIWA_ROOT", root_slash}}, found_here + slash_root},
      {{{"KIWA_ROOT", wrong_dos}}, found_here + wrong(wrong_dos)},
      {{{"KIWA_ROOT", wrong_slash}}, found_here + wrong(wrong_slash) + slash_root},
      {{{"KIWA_ROOT", root_dos}, {"KIWANO.CFG", dir_ + "/"}},
       "Reading configuration file `" + dir_ + "/kiwano.cfg'\n" + slash_cfg},
      {{{"KIWA_ROOT", root_dos}, {"KIWANO.CFG", dos_dir}},
       "Reading configuration file `" + dos_dir + "\\kiwano.cfg'\n"},
      {{{"KIWA_ROOT", root_slash}, {"KIWANO.CFG", dir_}},
       "Reading configuration file `" + dir_ + "\\kiwano.cfg'\n" + slash_root + slash_cfg},
      // Only the variable with the dot is checked for slashes.
      {{{"KIWA_ROOT", root_dos}, {"KIWANO_CFG", dir_ + "/"}},
       "Reading configuration file `" + dir_ + "/kiwano.cfg'\n"},
  };
  for (const row& c : rows) {
    const std::string label = label_of(c.env);
    child_result r = run_on_wire(c.env);
    EXPECT_EQ(r.exit_code, 0) << label;
    EXPECT_EQ(r.out.substr(0, c.head.size()), c.head) << label;
    // The head is compared only at the start of the output. Counting the bells in the whole text
    // catches a further warning that comes later.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\a'),
              std::count(c.head.begin(), c.head.end(), '\a'))
        << label << "\n" << r.out;
    EXPECT_NE(r.out.find("PKTDRVR Name     : KiwaPKT"), std::string::npos) << label;
  }
}


TEST_F(Stackshow, DriverBlockForEachClassLevelAndIdentity) {
  // A fixed address keeps the BOOTP, DHCP and RARP attempts out of these runs.
  write_file("KIWANO.CFG", "MY_IP = 10.0.0.5\n");
  // This string crosses a line end: it begins behind the level and stops before the receive mode,
  // which some classes do not show. no_mc repeats just its second line, for the rows whose address
  // length, MTU or multicast count differs.
  const std::string params = ", addr-len 6, MTU 1500, MC avail 16\n"
                             "        RX bufs  : 17, TX bufs 9, EOI intr 0";
  const std::string no_mc = "        RX bufs  : 17, TX bufs 9, EOI intr 0";
  const std::string ether_mac = "\n        Address  : 02:4B:49:57:41:01\n\n";
  const std::string kiwa = "PKTDRVR Name     : KiwaPKT, version 1.00, API 1.11, intr 0x60\n";
  struct row { std::vector<env_var> env; std::string block; };
  // Each row sets the emulated driver through its environment, and the block expected follows from
  // that. Version 0x20b reads as major 2 and minor 0x0b, so 2.11 is shown, while 0 gives
  // "unknown". Parameters appear from level 5 on and the receive mode from level 2. For AX25 the
  // length is given as 7, but six bytes of the address are printed.
  const row rows[] = {
      {{}, kiwa + "        Class    : Ethernet, level 6" + params + ", RX mode 5" + ether_mac},
      {{{"KIWA_PKTDRV_CLASS", "3"}},
       kiwa + "        Class    : Token, level 6" + params + ", RX mode 5" + ether_mac},
      {{{"KIWA_PKTDRV_CLASS", "12"}},
       kiwa + "        Class    : FDDI, level 6" + params + ", RX mode 5" + ether_mac},
      {{{"KIWA_PKTDRV_CLASS", "17"}},
       kiwa + "        Class    : Unknown, level 6" + params + ", RX mode 5" + ether_mac},
      // ARCNET stations have a one-byte address.
      {{{"KIWA_PKTDRV_CLASS", "8"}, {"KIWA_PKTDRV_MAC", "2a"}},
       kiwa + "        Class    : Arcnet, level 6, addr-len 1, MTU 1500, MC avail 0\n" + no_mc +
           ", RX mode 5\n        Address  : 2A\n\n"},
      // Serial links have no receive mode to show.
      {{{"KIWA_PKTDRV_CLASS", "6"}},
       kiwa + "        Class    : SLIP, level 6, addr-len 0, MTU 1500, MC avail 0\n" + no_mc +
           "\n        Address  : 00:00:00:00:00:00\n\n"},
      {{{"KIWA_PKTDRV_CLASS", "18"}},
       kiwa + "        Class    : PPP, level 6, addr-len 0, MTU 1500, MC avail 0\n" + no_mc +
           "\n        Address  : 00:00:00:00:00:00\n\n"},
      {{{"KIWA_PKTDRV_CLASS", "9"}, {"KIWA_PKTDRV_MAC", "01:02:03:04:05:06:07"}},
       kiwa + "        Class    : AX25, level 6, addr-len 7, MTU 1500, MC avail 0\n" + no_mc +
           "\n        Address  : 01:02:03:04:05:06\n\n"},
      // A basic driver has neither parameters nor receive modes.
      {{{"KIWA_PKTDRV_LEVEL", "1"}},
       "PKTDRVR Name     : KiwaPKT, version 1.00, API ?, intr 0x60\n"
       "        Class    : Ethernet, level 1, RX mode 0" + ether_mac},
      {{{"KIWA_PKTDRV_LEVEL", "2"}},
       "PKTDRVR Name     : KiwaPKT, version 1.00, API ?, intr 0x60\n"
       "        Class    : Ethernet, level 2, RX mode 5" + ether_mac},
      // High-performance functions without the extended ones: the driver
      // refuses the receive-mode query, and the stack says so there.
      {{{"KIWA_PKTDRV_LEVEL", "5"}, {"KIWA_PKTDRV_VERSION", "0x20b"}},
       "PKTDRVR Name     : KiwaPKT, version 2.11, API 1.11, intr 0x60\n"
       "        Class    : Ethernet, level 5" + params +
           "Error getting receive mode: The command was out of range, or not implemented\r\n"
           ", RX mode 0" + ether_mac},
      {{{"KIWA_PKTDRV_FAULTS", "no_driver_info"}},
       "PKTDRVR Name     : unknown, version unknown, API ?, intr 0x60\n"
       "        Class    : Ethernet, level 1, RX mode 0" + ether_mac},
      {{{"KIWA_PKTDRV_VECTOR", "7e"}, {"KIWA_PKTDRV_NAME", "NDIS3PKT"},
        {"KIWA_PKTDRV_VERSION", "0"}, {"KIWA_PKTDRV_MTU", "4000"}},
       "PKTDRVR Name     : NDIS3PKT, version unknown, API 1.11, intr 0x7E\n"
       "        Class    : Ethernet, level 6, addr-len 6, MTU 4000, MC avail 16\n" + no_mc +
           ", RX mode 5" + ether_mac},
  };
  for (const row& c : rows) {
    const std::string label = label_of(c.env);
    child_result r = run_on_wire(c.env);
    EXPECT_EQ(r.exit_code, 0) << label;
    // The section ends before "IP Address", so the empty line after the driver block belongs to
    // the comparison.
    EXPECT_EQ(section(r.out, "PKTDRVR Name", "IP Address"), c.block) << label;
  }
}

TEST_F(Stackshow, SegmentSizeAndMtuAsTheStartUpLeftThem) {
  const std::string mss_1460 = "Max Seg Size,MSS : 1460 bytes\n";
  struct row { std::string cfg; std::vector<env_var> env; std::string lines; };
  // Without a smaller MSS key the segment size is the MTU less 40: 1500 gives 1460, 576 gives 536
  // and 900 gives 860. In the last row that bound beats the key, so 1000 becomes 860. A driver MTU
  // of 4000 is held to 1500.
  const row rows[] = {
      {"", {}, mss_1460 + "Max Transmit,MTU : 1500 bytes\n\n"},
      {"", {{"KIWA_PKTDRV_MTU", "4000"}}, mss_1460 + "Max Transmit,MTU : 1500 bytes\n\n"},
      {"", {{"KIWA_PKTDRV_MTU", "576"}},
       "Max Seg Size,MSS : 536 bytes\nMax Transmit,MTU : 576 bytes\n\n"},
      {"MSS = 1000\n", {}, "Max Seg Size,MSS : 1000 bytes\nMax Transmit,MTU : 1500 bytes\n\n"},
      // The driver's MTU wins over the key; a basic driver reports none.
      {"MTU = 900\n", {}, mss_1460 + "Max Transmit,MTU : 1500 bytes\n\n"},
      {"MSS = 1000\nMTU = 900\n", {{"KIWA_PKTDRV_LEVEL", "1"}},
       "Max Seg Size,MSS : 860 bytes\nMax Transmit,MTU : 900 bytes\n\n"},
  };
  for (const row& c : rows) {
    // MY_IP comes first in each file, so the rows differ only in the sizes under test.
    write_file("KIWANO.CFG", "MY_IP = 10.0.0.5\n" + c.cfg);
    child_result r = run_on_wire(c.env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(section(r.out, "Max Seg Size", "TCP timers"), c.lines) << c.cfg << label_of(c.env);
  }
}

// The block for a driver with its default settings. It has to be defined before wire_static_head,
// which is put together from it at start-up; strings in one source file are built in the order in
// which they stand.
const std::string wire_driver =
    "PKTDRVR Name     : KiwaPKT, version 1.00, API 1.11, intr 0x60\n"
    "        Class    : Ethernet, level 6, addr-len 6, MTU 1500, MC avail 16\n"
    "        RX bufs  : 17, TX bufs 9, EOI intr 0, RX mode 5\n"
    "        Address  : 02:4B:49:57:41:01\n"
    "\n";

const std::string wire_static_cfg =
    "MY_IP         = 10.0.0.5\n"
    "NETMASK       = 255.255.255.0\n"
    "HOSTNAME      = pc1\n"
    "DOMAIN.SUFFIX = example.lan\n"
    "GATEWAY       = 10.0.0.1\n"
    "GATEWAY       = 10.0.0.2,192.168.5.0\n"
    "GATEWAY       = 10.0.0.3,172.16.0.0,255.255.240.0\n"
    "ETHIP         = 02:00:5E:00:00:11, 10.0.0.17\n"
    "ETHIP         = 02:00:5e:00:00:12 10.0.0.18\n"
    "NAMESERVER    = 10.0.0.53\n";

// Ends after the domain name, because the name server lines that follow differ between the two
// tests using it.
const std::string wire_static_head =
    "Reading configuration file `.\\kiwano.cfg'\n" + no_root_warning + wire_driver +
    "IP Address       : 10.0.0.5\n"
    "Network Mask     : 255.255.255.0\n"
    "\n"
    "Gateways         : GATEWAY'S IP     SUBNET           SUBNET MASK\n"
    "                 : 10.0.0.1         DEFAULT          DEFAULT        \n"
    "                 : 10.0.0.2         192.168.5.0      255.255.255.0  \n"
    "                 : 10.0.0.3         172.16.0.0       255.255.240.0  \n"
    "\n"
    "ARP Cache        : IP Address       MAC Address        Type    Timeout\n"
    "                 : 10.0.0.17        02:00:5E:00:00:11  fixed   N/A\n"
    "                 : 10.0.0.18        02:00:5E:00:00:12  fixed   N/A\n"
    "\n"
    "Host name        : pc1.example.lan\n"
    "Domain name      : example.lan\n";

TEST_F(Stackshow, StaticConfigurationOnTheWireWithOneNameServer) {
  write_file("KIWANO.CFG", wire_static_cfg);
  child_result r = run_on_wire({});
  EXPECT_EQ(r.exit_code, 0);
  // The 120 s are not configured: they are four times the socket delay of 30 s that default_tail
  // shows.
  EXPECT_EQ(r.out, wire_static_head + "Nameserver       : 10.0.0.53  Timeout 120s\n" + default_tail);
}

TEST_F(Stackshow, StaticConfigurationOnTheWireWithTwoNameServersAndOwnTimers) {
  // Added behind the shared configuration, so the second NAMESERVER joins the one already there.
  // With both SOCKDELAY and DOMAIN.TIMEOUT given, the explicit 7 s wins over four times 20.
  write_file("KIWANO.CFG", wire_static_cfg +
                               "NAMESERVER          = 10.0.0.54\n"
                               "DOMAIN.TIMEOUT      = 7\n"
                               "SOCKDELAY           = 20\n"
                               "INACTIVE            = 600\n"
                               "TCP.TIMER.KEEPALIVE = 60\n"
                               "TCP.TIMER.KEEPINTVL = 15\n"
                               "TCP.TIMER.OPEN_TO   = 2000\n"
                               "TCP.TIMER.CLOSE_TO  = 3000\n"
                               "TCP.TIMER.RESET_TO  = 400\n"
                               "TCP.TIMER.RTO_BASE  = 20\n"
                               "TCP.TIMER.RTO_ADD   = 200\n"
                               "TCP.TIMER.RETRAN_TO = 30\n"
                               "MSS                 = 1000\n");
  child_result r = run_on_wire({});
  EXPECT_EQ(r.exit_code, 0);
  std::string tail = default_tail;
  // Changes one piece of the expected text. The assertion catches a piece that is no longer in
  // default_tail, where replace() would throw. It leaves just the lambda, which must return void
  // for this, and the test goes on to the comparison.
  auto swap = [&tail](const std::string& from, const std::string& to) {
    const size_t at = tail.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    tail.replace(at, from.size(), to);
  };
  // Every timer gets a value different from its default and from its neighbours, so two keys that
  // were mixed up would show.
  swap("MSS : 1460", "MSS : 1000");
  swap("Sock delay 30s, Inactivity 0s, Keep-alive 120s/30s",
       "Sock delay 20s, Inactivity 600s, Keep-alive 60s/15s");
  swap("Open 1000ms, Close 1000ms, RST time 100ms", "Open 2000ms, Close 3000ms, RST time 400ms");
  swap("RTO base 10ms, RTO add 100ms, Retrans 10ms", "RTO base 20ms, RTO add 200ms, Retrans 30ms");
  EXPECT_EQ(r.out, wire_static_head +
                       "Nameservers      : 10.0.0.53  Timeout 7s\n"
                       "                 : 10.0.0.54  Timeout 7s\n" +
                       tail);
}

TEST_F(Stackshow, AddressesNamesAndServersAtTheirEdges) {
  // With ".lan" this makes 51 characters, so the report keeps ".l" of the domain.
  const std::string long_host = "a-host-name-long-enough-to-be-cut-by-the-report";   // 47
  // Together with "pc1." this makes 64 characters. The host name line shows 45 of the 60 letters,
  // while the domain line gives <NONE> instead of a shortened name.
  const std::string long_domain(60, 'd');
  struct row { std::string cfg; std::string lines; };
  // MULTIHOMES = 3 adds three addresses to the first, so the range runs from .5 to .8. With both
  // dhcp and bootp asked for, only the BOOTP block is printed. A name server given twice is listed
  // once. SOCKDELAY = 10 gives each of the three servers 40 s, again four times the delay.
  const row rows[] = {
      {"MY_IP = 10.0.0.5\nMULTIHOMES = 3\n",
       "IP Addresses     : 10.0.0.5 - 10.0.0.8\nNetwork Mask     : 255.255.255.0\n\n"},
      {"MY_IP = 10.0.0.5\nNETMASK = 255.255.0.0\n",
       "IP Address       : 10.0.0.5\nNetwork Mask     : 255.255.0.0\n\n"},
      // The host name with its domain is cut to what 49 characters hold.
      {"MY_IP = 10.0.0.5\nHOSTNAME = " + long_host + "\nDOMAIN.SUFFIX = lan\n",
       "Host name        : " + (long_host + ".lan").substr(0, 49) +
           "\nDomain name      : lan\n"},
      // A domain longer than the buffer is not given at all.
      {"MY_IP = 10.0.0.5\nHOSTNAME = pc1\nDOMAIN.SUFFIX = " + long_domain + "\n",
       "Host name        : " + ("pc1." + long_domain).substr(0, 49) +
           "\nDomain name      : <NONE>\n"},
      // The address-configuration block: BOOTP before DHCP, none for a
      // static address.
      {"MY_IP = 10.0.0.5\n", "Nameserver       : NONE DEFINED\n\nIPv6-address"},
      {"MY_IP = dhcp\nDHCP.RETRIES = 1\n",
       "\nDHCP             : Enabled and FAILED\nDHCP Server      : 0.0.0.0\n\nIPv6-address"},
      {"MY_IP = dhcp\nMY_IP = bootp\nDHCP.RETRIES = 1\nBOOTP = 10.0.0.67\nBOOTPTO = 5\n",
       "\nBOOTP            : Enabled and FAILED\nBOOTP Server     : 10.0.0.67\n"
       "BOOTP Timeout    : 5 seconds\n\n\nIPv6-address"},
      {"MY_IP = 10.0.0.5\nNAMESERVER = 10.0.0.53\nNAMESERVER = 10.0.0.53\n",
       "Nameserver       : 10.0.0.53  Timeout 120s\n"},
      {"MY_IP = 10.0.0.5\nNAMESERVER = 10.0.0.53\nNAMESERVER = 10.0.0.54\n"
       "NAMESERVER = 10.0.0.55\nSOCKDELAY = 10\n",
       "Nameservers      : 10.0.0.53  Timeout 40s\n"
       "                 : 10.0.0.54  Timeout 40s\n"
       "                 : 10.0.0.55  Timeout 40s\n"},
  };
  for (const row& c : rows) {
    write_file("KIWANO.CFG", c.cfg);
    child_result r = run_on_wire({});
    EXPECT_EQ(r.exit_code, 0) << c.cfg;
    // Searched for anywhere in the output, because the rows look at different parts of the report.
    // The newlines at the ends of an entry also fix which lines stand next to it.
    EXPECT_NE(r.out.find(c.lines), std::string::npos) << c.cfg << "\n" << r.out;
  }
}

}  // namespace

TEST_F(Stackshow, NetworkDatabaseFilesAndTheirCounts) {
  // The second host line ends in CR LF and the others in LF, so both kinds of line end are read
  // from one file.
  write_file("hosts", "# the lab\n10.0.0.7 printer lp\n10.0.0.8 scanner\r\n1.2.3 broken\n");
  // Four lines but three entries in the report: the sctp line is not counted.
  write_file("services", "echo 7/tcp\necho 7/udp\nsctp-only 9/sctp\nhttp 80/tcp www\n");
  // An empty file is reported with -1 entries, just like networks, which is named in the
  // configuration but does not exist here.
  write_file("protocols", "");
  // The line that is no address is not counted, but the one for "nobody" is, although no such host
  // is known.
  write_file("ethers", "02:00:00:00:00:07 printer\n02:00:00:00:00:09 nobody\nnot a line\n");
  write_file("KIWANO.CFG",
             "MY_IP = 10.0.0.5\n"
             "HOSTS = hosts\n"
             "SERVICES = services\n"
             "PROTOCOLS = protocols\n"
             "NETWORKS = networks\n"
             "ETHERS = ethers\n");
  child_result r = run_on_wire({});
  EXPECT_EQ(r.exit_code, 0);
  // The second marker begins with the newline of the empty line, so the text taken ends right
  // after the ETHERS line.
  EXPECT_EQ(section(r.out, "HOSTS file", "\nVersion info"),
            "HOSTS file       : hosts                                       3 entries\n"
            "HOSTS6 file      : <NONE>\n"
            "SERVICES file    : services                                    3 entries\n"
            "PROTOCOL file    : protocols                                  -1 entries\n"
            "NETWORKS file    : networks                                   -1 entries\n"
            "ETHERS file      : ethers                                      2 entries\n");
  EXPECT_EQ(section(r.out, "ARP Cache", "Host name"),
            "ARP Cache        : IP Address       MAC Address        Type    Timeout\n"
            "                 : 10.0.0.7         02:00:00:00:00:07  fixed   N/A\n"
            "\n");
}
