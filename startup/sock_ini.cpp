// Start-up and shut-down of the stack. sock_init runs the start-up steps in
// their fixed order; the shut-down is registered with the C library's exit
// processing and ends with the exit list.
#include "startup/sock_ini.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <tcp.h>

#include "core/crc.h"
#include "startup/cfgkeys.h"
#include "core/daemon.h"
#include "core/errtext.h"
#include "core/fortify.h"
#include "core/hostid.h"
#include "core/language.h"
#include "core/misc.h"
#include "core/netaddr.h"
#include "core/pcbreak.h"
#include "core/pcconfig.h"
#include "core/profile.h"
#include "core/strings.h"
#include "core/trace2com.h"
#include "core/version.h"
#include "diag/bsddbug.h"
#include "diag/pcdbug.h"
#include "dumps/pcdbug_dump.h"
#include "dumps/pcdbug_proto.h"
#include "diag/pcstat.h"
#include "diag/split.h"
#include "link/asmpkt.h"
#include "link/pcpkt.h"
#include "link/pcqueue.h"
#include "link/pcsed.h"
#include "link/ppp.h"
#include "link/pppoe.h"
#include "net/ip4_frag.h"
#include "net/ip4_in.h"
#include "net/ip4_out.h"
#include "net/ip6_in.h"
#include "net/loopback.h"
#include "net/pcarp.h"
#include "net/pcicmp.h"
#include "net/pcicmp6.h"
#include "net/pcmulti.h"
#include "net/pcping.h"
#include "platform/signals.h"
#include "resolver/getaddrinfo.h"
#include "resolver/geteth.h"
#include "resolver/gethost.h"
#include "resolver/gethost6.h"
#include "resolver/getnet.h"
#include "resolver/getprot.h"
#include "resolver/getserv.h"
#include "resolver/idna.h"
#include "resolver/netdb.h"
#include "resolver/res_init.h"
#include "resolver/udp_dom.h"
#include "resolver/udp_rev.h"
#include "services/dynip.h"
#include "services/echo.h"
#include "services/pcbootp.h"
#include "services/pcdhcp.h"
#include "services/pcrarp.h"
#include "services/syslog.h"
#include "services/tftp.h"
#include "transport/pcrecv.h"
#include "transport/pctcp.h"
#include "transport/ports.h"
#include "transport/sock_io.h"
#include "transport/tcp_fsm.h"

namespace kiwa {

int sock_init_called = 0;
int sock_init_result_code = 0;
int link_opened = 0;

int exit_on_init_error = 1;
int survive_init_errors = 0;
int dhcp_after_bootp = 1;
int rarp_after_dhcp = 1;
int rarp_fail_code8 = 0;

int catch_fatal_signals = 1;
int saved_break_state = -1;
void (*post_config_hook)() = nullptr;

namespace {

constexpr int fatal_signals[] = {SIGSEGV, SIGTRAP, SIGFPE, SIGILL};

// The C library's exit processing holds the shut-down once it is
// registered, for the rest of the process; no reset takes it back.
bool shutdown_registered = false;
volatile sig_atomic_t fatal_handler_entered = 0;
// The hook chain as it was before the modules hooked in.
bool chain_noted = false;
config_hook chain_before_modules = nullptr;

// The shut-down is registered once per program: every later exit, also a
// failed start-up that exits after the link opened, then releases the driver.
void register_shutdown() {
  if (shutdown_registered) return;
  shutdown_registered = true;
  atexit(stack_shutdown);
}

[[noreturn]] void record_too_small(const char* record, size_t needed) {
  (*print_hook)("Kiwa-32 development error: sizeof(%s) in <tcp> too small. %d bytes needed\n",
                record, int(needed));
  exit(255);
}

// An application compiled against smaller socket records would have the
// stack write past their ends. 0 skips the check. The public records pass.
static_assert(sizeof(_tcp_Socket) >= TCP_SOCKET_USED && sizeof(_udp_Socket) >= UDP_SOCKET_USED);
static_assert(TCP_SOCKET_USED == 4460 && UDP_SOCKET_USED == 1736);

void check_record_sizes(size_t tcp_size, size_t udp_size) {
  if (tcp_size >= 1 && tcp_size < TCP_SOCKET_USED) record_too_small("_tcp_Socket", TCP_SOCKET_USED);
  if (udp_size >= 1 && udp_size < UDP_SOCKET_USED) record_too_small("_udp_Socket", UDP_SOCKET_USED);
}

void install_fatal_signals() {
  if (getenv("KIWA32-NOEXC") || getenv("KIWA32-NOEXCEPT")) catch_fatal_signals = 0;
  if (!catch_fatal_signals) return;
  for (int sig : fatal_signals) emu::install_signal(sig, fatal_signal_handler);
}

// --- The start-up steps, in their order ------------------------------------
//
// Each step returns a start-up code to record, or no_outcome. A recorded
// non-zero code ends the start-up unless survive_init_errors is set. A
// module's step goes where its work falls in the start-up order.

constexpr int no_outcome = -1;

using startup_step = int (*)();

// The link: the packet driver, found and opened with its receive ring. A
// second opening of a link that is already open reports no driver. The
// shut-down is registered first, so that an exit after any later failed
// step still releases the driver; an open that failed half-way gives back
// at once what it took (the handle, the DOS block of the receiver).
int open_link() {
  if (link_opened) return SOCK_INIT_NO_PKTDRVR;
  register_shutdown();
  link_opened = 1;
  int code = _eth_init();
  if (code != 0) {
    pkt_release();
    return code;
  }
  nameserver_count = 0;
  cookie_count = 0;
  if (!init_localport()) return SOCK_INIT_NO_MEMORY;
  if (!strcmp(host_name, "random-pc")) get_dos_machine_name(host_name, sizeof host_name);
  return code;
}

// From here on the stack counts as up: the debug writer and the process times
// read stack_is_up, and the day count of the statistics starts here.
int mark_stack_up() {
  stack_is_up = 1;
  stack_start_time = timer_set(0);
  stack_start_day = day_number();
  return no_outcome;
}

// The modules hook into the configuration before the main pass reads it:
// each puts its section hook at the head of the hook chain, keeping the
// previous head. A start-up after a shut-down builds the chain again from
// what it was before the modules came, so that no module finds its own hook
// as the one to pass unknown keys on to.
int init_modules() {
  if (!chain_noted) {
    chain_before_modules = cfg_hook;
    chain_noted = true;
  } else {
    cfg_hook = chain_before_modules;
  }
  cfg_mark_secrets();
  _arp_init();
  dhcp_cfg_init();
  syslog_cfg_init();
  res_cfg_init();
  tftp_cfg_init();
  echo_cfg_init();
  pppoe_init();
  dynip_cfg_init();
  _ip6_cfg_init();
  return no_outcome;
}

// Host names are typed in the active DOS code page: its converter serves the
// international names.
int choose_code_page() {
  iconv_init(0);
  return no_outcome;
}

// Ctrl-Break from here on shuts the stack down (or ends a wait); the DOS
// break-checking state found is put back at exit.
int handle_breaks() {
  saved_break_state = install_break_handler(BREAK_SAY_INTERRUPTING);
  return no_outcome;
}

// The shut-down at program exit, and the signal handlers put back from the
// exit list.
int register_exit_processing() {
  register_shutdown();
  rundown_add(restore_sig_handlers, "restore_sig_handlers", 3, KIWA_SOURCE, __LINE__);
  return no_outcome;
}

// The main pass over the configuration. Without a configuration (no file,
// an empty one, or nothing an application reader supplied) the address is
// to come from the network.
int read_configuration() {
  if (no_config_file && !cfg_reader_hook) {
    if (my_ip_addr == 0) {
      bootp_on = dhcp_on = rarp_on = 1;
    } else if (debug_level != 0) {
      con_putsnl("Fixed IP configuration.");
    }
  } else if (cfg_read_file(nullptr) == 0) {
    bootp_on = dhcp_on = rarp_on = 1;
  }
  return no_outcome;
}

// A segment must fit in the link's MTU behind the IP and TCP headers.
void fit_mss_to_link() {
  if (tcp_mss_default > link_mtu - 40) tcp_mss_default = link_mtu - 40;
}

// The debug file and the socket debug log, when the application turned the
// debugger on first.
int open_debug_output() {
  if (!dbug_xmit_hook) return no_outcome;
  dbug_open();
  bsddbug_open();
  return no_outcome;
}

// A lease saved by an earlier run and still running is taken up again: no
// address method runs in this start-up then.
int resume_lease() {
  if (dhcp_on && dhcp_resume()) dhcp_on = bootp_on = rarp_on = 0;
  return no_outcome;
}

// With the link open: the hosts the ethers file names become fixed ARP entries.
int load_ethers() {
  if (_eth_opened) load_ethers_file();
  return no_outcome;
}

// The 6-to-4 gateway is found by ARP, which needs an own IPv4 address: one
// that BOOTP, DHCP or RARP bring later gets it entered once they are done.
bool six_to_four_waits = false;

void enter_6to4_gateway() {
  six_to_four_waits = !_ip6_init_6to4() && _ip6_6to4_gateway != 0 && my_ip_addr == 0;
}

int retry_6to4_gateway() {
  if (six_to_four_waits && my_ip_addr != 0) enter_6to4_gateway();
  return no_outcome;
}

// With the link open: the driver's MTU replaces the configured one, capped at
// what an Ethernet frame carries, and the segment size follows. NDIS3PKT
// loses frames in bursts: the window is kept to six segments there. Then the
// application's hook, once the configuration stands.
int apply_link_settings() {
  if (!_eth_opened) return no_outcome;
  if (profile_enable) profile_init();
  enter_6to4_gateway();
  if (debug_level > 2) rundown_dump();
  int mtu = pkt_get_mtu();
  if (mtu > 0 && mtu < MIN_LINK_MTU) {
    if (debug_level >= 0) (*print_hook)("Driver MTU %d below %d ignored\n", mtu, MIN_LINK_MTU);
  } else if (mtu > 0) {
    link_mtu = mtu;
  }
  if (link_mtu > 1500) link_mtu = 1500;
  fit_mss_to_link();
  if (_eth_is_ndis3pkt && tcp_recv_win > 6 * tcp_mss_default) tcp_recv_win = 6 * tcp_mss_default;
  if (post_config_hook) post_config_hook();
  return no_outcome;
}

// The address from the network: the first method that is on, each falling
// back to the next as its "after" setting allows, whether or not that next
// method was on.
struct address_method {
  int (*configure)();
  const int* fall_back;   // go on with the next method; null: the last
  int fail_code;
};
const address_method address_methods[] = {
    {bootp_configure, &dhcp_after_bootp, SOCK_INIT_BOOTP_FAILED},
    {dhcp_configure, &rarp_after_dhcp, SOCK_INIT_DHCP_FAILED},
    {rarp_configure, nullptr, SOCK_INIT_RARP_FAILED},
};

int acquire_address() {
  size_t i = bootp_on ? 0 : dhcp_on ? 1 : rarp_on ? 2 : sizeof address_methods / sizeof address_methods[0];
  for (; i < sizeof address_methods / sizeof address_methods[0]; ++i) {
    const address_method& m = address_methods[i];
    if (m.configure()) return SOCK_INIT_OK;
    con_putsnl(lang_translate("failed"));
    if (m.fall_back && *m.fall_back) continue;
    if (!m.fall_back && rarp_fail_code8) return SOCK_INIT_NO_ADDRESS;
    return m.fail_code;
  }
  return no_outcome;
}

// IPCP has the session's address to give: without waiting for it the
// address check after this step would always fail. The wait ends when IPCP is
// Opened, LCP or IPCP gave up, the session ended, or after this bound, which
// leaves a silent or dropping peer a few of IPCP's retransmissions.
constexpr uint32_t PPP_NETWORK_WAIT_MS = 30000;

int discover_pppoe() {
  if (!pppoe_discovery()) {
    con_putsnl(lang_translate("Timeout waiting for PADS/PADO"));
    return SOCK_INIT_PPPOE_TIMEOUT;
  }
  if (pppoe_state != PPPOE_STATE_SESSION) return no_outcome;
  fit_mss_to_link();   // the session took 8 bytes of the MTU
  ppp_wait_network(PPP_NETWORK_WAIT_MS);
  return no_outcome;
}

int require_address() {
  if (my_ip_addr != 0) return no_outcome;
  con_putsnl("All attempt (config-file/DHCP/BOOTP/RARP) to get a IP-address failed.\r\n"
             "Check your configuration.");
  return SOCK_INIT_NO_ADDRESS;
}

// A driver is open: warn about settings that leave the host unreachable.
int warn_about_routing() {
  if (!_pkt_inf) return no_outcome;
  if (my_netmask == 0) con_putsnl("Warning: \"NETMASK\" is 0.0.0.0 !");
  if (!_arp_check_gateways()) con_putsnl("Warning: multiple or no default gateway!");
  return no_outcome;
}

// DYNAMIC_HOST: the host is named by what DNS calls its address.
int name_own_address() {
  if (dynamic_host && !resolve_my_fqdn())
    con_putsnl(lang_translate("Cannot reverse resolve local IP-address. Set \"DYNAMIC_HOST\" = 0."));
  return no_outcome;
}

// Datagrams under reassembly are given up when their time runs out. A start-up
// after a shut-down finds the daemon still in the table: it runs once a pass.
int register_reassembly_daemon() {
  tcp_daemon_remove(_ip4_frag_check_timeouts);
  tcp_daemon_add(_ip4_frag_check_timeouts);
  return no_outcome;
}

// Optional services, once the address stands: a host that asks learns of a
// router's opinion of its netmask (the answer is only compared, RFC 950).
int request_netmask() {
  if (icmp_mask_req) icmp_send_mask_req();
  return no_outcome;
}

// The all-hosts group: queries go to 224.0.0.1, and the driver filters out
// what the host has not joined.
int join_all_hosts() {
  if (_mcast_enabled) _mcast_join_group(IGMP_ALL_HOSTS);
  return no_outcome;
}

// The boot file, when the application installed a writer; the outcome is
// kept for it to read, and start-up goes on whatever it is.
int boot_load() {
  if (!tftp_writer) return no_outcome;
  tftp_load_ran = 1;
  tftp_load_result = tftp_boot_load();
  return no_outcome;
}

int start_small_servers() {
  echo_discard_start();
  return no_outcome;
}

// Last: the public address and name go to the dynamic-DNS service; start-up
// goes on whatever the service said.
int update_dynamic_dns() {
  dynip_update();
  return no_outcome;
}

const startup_step startup_steps[] = {
    open_link,
    mark_stack_up,
    init_modules,
    choose_code_page,
    handle_breaks,
    register_exit_processing,
    read_configuration,
    open_debug_output,
    resume_lease,
    load_ethers,
    apply_link_settings,
    acquire_address,
    discover_pppoe,
    require_address,
    retry_6to4_gateway,
    warn_about_routing,
    name_own_address,
    join_all_hosts,
    register_reassembly_daemon,
    request_netmask,
    boot_load,
    start_small_servers,
    update_dynamic_dns,
};

// The socket debug log's report at exit reads the resolver's caches and the
// transport's port table.
const bsddbug_exit_report log_exit_report = {dump_hosts_cache, dump_hosts6_cache,
                                             release_localport};

}  // namespace

namespace {

// The bind functions of the layers above this code, lowest first; written by
// their registrations while the program starts, never by a reset.
constexpr int upper_bind_rows = 4;
void (*upper_binds[upper_bind_rows])();
int upper_bind_count;

}  // namespace

bool stack_add_layer_bind(void (*fn)()) {
  if (!fn || upper_bind_count == upper_bind_rows) return false;
  upper_binds[upper_bind_count++] = fn;
  fn();
  return true;
}

void stack_bind_layers() {
  cfg_main_table = main_cfg_table;
  if (!cfg_table) cfg_table = main_cfg_table;
  cfg_resolve_hook = resolve;
  sock_init_hook = sock_init;
  stack_ready_hook = stack_ready;
  break_fatal_exit = stack_fatal_exit;
  loopback_bind();
  ip4_in_bind();
  _ip6_hosts_hook = load_hosts6_file;
  pctcp_bind();
  bsddbug_set_exit_report(&log_exit_report);
  for (int i = 0; i < upper_bind_count; ++i) upper_binds[i]();
}

namespace {

void sock_ini_reset() {
  sock_init_called = 0;
  sock_init_result_code = 0;
  link_opened = 0;
  exit_on_init_error = 1;
  survive_init_errors = 0;
  dhcp_after_bootp = 1;
  rarp_after_dhcp = 1;
  rarp_fail_code8 = 0;
  catch_fatal_signals = 1;
  saved_break_state = -1;
  post_config_hook = nullptr;
  fatal_handler_entered = 0;
  chain_noted = false;
  chain_before_modules = nullptr;
  six_to_four_waits = false;
}

// Every module's reset, in the order of the layers from the bottom; the
// heap checker comes first in its layer, so that it is reset last, after
// every module has forgotten its blocks.
using reset_fn = void (*)();
const reset_fn module_resets[] = {
    fortify_reset, misc_reset, timer_reset, errtext_reset, strings_reset, crc_reset,
    language_reset, trace2com_reset, netaddr_reset, pcconfig_reset, hostid_reset, pcbreak_reset,
    profile_reset, version_reset, daemon_reset,
    pcstat_reset, split_reset, pcdbug_reset, bsddbug_reset,
    pcpkt_reset, asmpkt_reset, pcqueue_reset, pcsed_reset, pppoe_reset, ppp_reset,
    pcarp_reset, ip4_in_reset, ip4_out_reset, ip4_frag_reset, pcicmp_reset, pcping_reset,
    loopback_reset, pcmulti_reset, ip6_in_reset, pcicmp6_reset,
    ports_reset, pctcp_reset, tcp_fsm_reset, sock_io_reset, pcrecv_reset,
    udp_dom_reset, netdb_reset, gethost_reset, gethost6_reset, getserv_reset, getprot_reset,
    getnet_reset, geteth_reset, res_init_reset, idna_reset, getaddrinfo_reset,
    pcbootp_reset, pcdhcp_reset, pcdhcp_cfg_reset, pcrarp_reset, tftp_reset, echo_reset, syslog_reset,
    dynip_reset,
    pcdbug_file_reset, pcdbug_dump_reset, pcdbug_ip_reset,
    cfgkeys_reset, sock_ini_reset,
};

// The layers above this code, lowest first. Written by registrations while
// the program starts, never by a reset.
constexpr int upper_reset_rows = 4;
reset_fn upper_resets[upper_reset_rows];
int upper_reset_count;

}  // namespace

bool stack_add_layer_reset(void (*fn)()) {
  if (!fn || upper_reset_count == upper_reset_rows) return false;
  upper_resets[upper_reset_count++] = fn;
  return true;
}

void stack_reset() {
  for (int i = upper_reset_count; i-- > 0;) upper_resets[i]();
  for (size_t i = sizeof module_resets / sizeof module_resets[0]; i-- > 0;) module_resets[i]();
  stack_bind_layers();
}

int sock_init(size_t tcp_size, size_t udp_size) {
  if (sock_init_called) return sock_init_result_code;
  stack_bind_layers();
  sock_init_called = 1;
  sock_init_result_code = 0;
  fortify_setup();
  // The heap checker reports to the socket debug log, once there is one.
  fortify_set_output(bsddbug_heap_output);
  check_record_sizes(tcp_size, udp_size);
  misc_init();
  install_fatal_signals();
  for (startup_step step : startup_steps) {
    int code = step();
    if (code == no_outcome) continue;
    sock_init_result_code = code;
    if (code != 0 && !survive_init_errors) return init_fail_exit(code);
  }
  return sock_init_result_code;
}

int sock_init_unchecked() { return sock_init(0, 0); }

int stack_ready() {
  int keep = exit_on_init_error;
  exit_on_init_error = 0;
  int code = sock_init(0, 0);
  exit_on_init_error = keep;
  return code == 0 ? 1 : 0;
}

const char* sock_init_result_text(int code) {
  static const char* const texts[] = {
      "No error",
      "Illegal DOS-extender and library combination",
      "No memory for buffers",
      "No PKTDRVR found",
      "Error in PKTDRVR interface",
      "BOOTP protocol failed",
      "DHCP protocol failed",
      "RARP protocol failed",
      "Failed to get an IP-address",
      "Timeout in PPPoE discovery",
  };
  if (code < 0 || code >= int(sizeof texts / sizeof texts[0])) code = 0;
  return texts[code];
}

int init_fail_exit(int code) {
  if (exit_on_init_error) exit(code);
  return code;
}

void stack_shutdown() {
  if (!stack_is_up && !sock_init_called) return;
  // A break that arrives now changes nothing: the program is ending
  // already, and ending it again would leave the exit processing that runs
  // this shut-down, with the exit list half done.
  break_hold();
  stack_is_up = 0;
  sock_init_called = 0;
  if (!in_fatal_signal && link_opened) {
    while (tcp_socket_list) TCP_ABORT(tcp_socket_list);
    udp_socket_list = nullptr;
    dhcp_release(0);
    pppoe_exit();
    link_opened = 0;
  }
  rundown_run();
  break_forget();
  break_release();
}

void fatal_signal_handler(int sig) {
  in_fatal_signal = 1;
  if (!fatal_handler_entered) {
    fatal_handler_entered = 1;
    // A second fault of the same kind inside the exit list must come back
    // here rather than kill the program on the spot.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    psignal(sig, "TCP/IP shutdown");
    rundown_run();
    abort();
  }
  // Fault inside the exit list: the report of the first fault stands.
  fatal_handler_entered = 0;
  emu::install_signal(sig, SIG_DFL);
  abort();
}

void restore_sig_handlers() {
  if (ctrl_break_count == 0) emu::install_signal(SIGINT, SIG_DFL);
  if (saved_break_state >= 0) set_break_checking(saved_break_state);
  if (!catch_fatal_signals) return;
  for (int sig : fatal_signals) emu::install_signal(sig, SIG_DFL);
}

void stack_fatal_exit(const char* message, int sig) {
  if (sig == SIGINT) ++ctrl_break_count;
  stack_shutdown();
  if (message) con_putsnl(message);
  fflush(stdout);
  fflush(stderr);
  exit(255);
}

}  // namespace kiwa
