// The dynamic-DNS update client against a scripted HTTP server on the wire
// with a virtual clock: the request bytes it sends (with and without a
// password), the URL parser's limits, the address taken from a page, the
// answers it takes as success, and what its traces never show.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <tcp.h>

#include "core/fortify.h"
#include "core/pcconfig.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "services/dynip.h"
#include "startup/sock_ini.h"
#include "support/http_peer.h"
#include "support/link_wire.h"
#include "support/tcp_peer.h"
#include "transport/pctcp.h"

namespace {

using kiwa_test::output_capture;

// The body is 16 characters and a newline, 17 bytes on the wire. The tests below lean on both
// counts: a Content-Length of 17 draws no warning, while get_url returns 16 because the line end
// is not counted.
const char* const GOOD = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\ngood 203.0.113.7\n";

// The 400 bytes hold the text of up to 297 input bytes: 99 groups of three give 396 characters and
// a terminator. A longer input needs a larger buffer here, or the expectation fails.
std::string base64(const std::string& s) {
  char out[400];
  EXPECT_GE(kiwa::base64_encode(reinterpret_cast<const uint8_t*>(s.data()), s.size(), out, sizeof out), 0);
  return out;
}

// The tests compare whole requests, so the order of the headers and the final blank line are part
// of what is pinned. The auth text must already be Base64; null leaves the entire header line out,
// not just its value.
std::string request_bytes(const std::string& path, const char* auth) {
  std::string r = "GET " + path + " HTTP/1.0\r\nHost: 10.0.0.1\r\nUser-Agent: Kiwa-32/DynIP-client 0.5\r\n";
  if (auth) r += std::string("Authorization: Basic ") + auth + "\r\n";
  return r + "Connection: close\r\n\r\n";
}

// Client and server share one thread. The client blocks inside dynip_update or get_url, and the
// yield hook is what moves the clock and the scripted peer while it waits, so a test sets its keys
// and the peer's script first, makes one call, then inspects the recorded requests.
class Dynip : public kiwa_test::tcp_fixture {
 protected:
  void SetUp() override {
    tcp_fixture::SetUp();
    // Without the hook a waiting client would see neither an answer nor the passing of time, so no
    // exchange could end.
    emu::set_yield_hook(&Dynip::on_yield, this);
    kiwa::dynip_cfg_init();
    set("DYNIP.ENABLE", "1");
    set("DYNIP.MY_HOSTNAME", "myhost.example");
    set("DYNIP.UPDATE", "http://10.0.0.1/nic/update?hostname=%s&myip=%s");
    // The usual script is one successful answer; a test that needs other answers replaces the list
    // before it calls the client.
    peer.responses = {GOOD};
  }
  // The hook holds a raw pointer to this fixture, so it has to be gone before the object is.
  void TearDown() override { emu::set_yield_hook(nullptr, nullptr); }

  static void on_yield(void* self) {
    // Ten virtual milliseconds pass at each yield, so a ten-second timeout takes about 1000 yields
    // and no real waiting.
    emu::clock_advance_ms(10);
    static_cast<Dynip*>(self)->peer.turn();
  }
  static void set(const char* key, const char* value) { kiwa::dynip_cfg_hook(key, value); }

  // The next case of a table starts again from a fresh stack.
  void restart() {
    // The hook goes first, so that nothing done while the machine stops can reach a peer about to
    // be replaced. The new peer starts with no recorded requests, which lets each row count from
    // zero. SetUp then puts the default keys back, so a row must set its own keys after this call,
    // not before.
    TearDown();
    kiwa::stack_reset();
    emu::machine_stop();
    peer = {};
    SetUp();
  }

  kiwa_test::http_peer peer;
};

TEST_F(Dynip, TheRequestCarriesNameAddressAndCredentials) {
  struct row {
    const char* user;
    const char* passwd;
    const char* auth;   // the Base64 text expected, null: no header
  } rows[] = {
      {"alice", "s3cret", "YWxpY2U6czNjcmV0"},
      {"alice", "", "YWxpY2U="},
      {"", "s3cret", nullptr},
  };
  // The user name decides whether there is a header: with an empty password the text encoded is
  // still "alice:", colon included, while a password without a user sends no credentials at all.
  for (const row& r : rows) {
    restart();
    set("DYNIP.USER", r.user);
    set("DYNIP.PASSWD", r.passwd);
    set("DYNIP.MY_IPADDRESS", "203.0.113.7");
    EXPECT_EQ(kiwa::dynip_update(), 1) << r.user;
    ASSERT_EQ(peer.requests.size(), 1u) << r.user << ": the address was given, no page is asked";
    EXPECT_EQ(peer.requests[0], request_bytes("/nic/update?hostname=myhost.example&myip=203.0.113.7", r.auth))
        << r.user;
  }
  // Ties the literal in the table to the helper, so a later test may use either form.
  EXPECT_EQ(base64("alice:s3cret"), "YWxpY2U6czNjcmV0");
}

TEST_F(Dynip, WithoutAnAddressTheAddressParameterIsLeftOut) {
  struct row {
    const char* update;
    const char* path;
  } rows[] = {
      {"http://10.0.0.1/nic/update?system=dyndns&hostname=%s", "/nic/update?system=dyndns&hostname=myhost.example"},
      {"http://10.0.0.1/nic/update?hostname=%s&myip=%s", "/nic/update?hostname=myhost.example"},
      {"10.0.0.1/u?x=%20&h=%s", "/u?x=%20&h=myhost.example"},
  };
  // With no address known, the second "%s" goes together with its "&myip=" and leaves no empty
  // parameter behind. The "%20" in the last row must come through unchanged, as only "%s" is a
  // placeholder.
  for (const row& r : rows) {
    restart();
    set("DYNIP.UPDATE", r.update);
    EXPECT_EQ(kiwa::dynip_update(), 1) << r.update;
    ASSERT_EQ(peer.requests.size(), 1u) << r.update;
    EXPECT_EQ(peer.requests[0], request_bytes(r.path, nullptr)) << r.update;
  }
}

TEST_F(Dynip, TheBuiltInUpdateUrlIsTheServicesOwn) {
  // SetUp has put its own URL in DYNIP.UPDATE; the reset brings the built-in one back.
  kiwa::stack_reset();
  EXPECT_STREQ(kiwa::dynip_update_url.host, kiwa::DYNIP_DEFAULT_HOST);
  EXPECT_STREQ(kiwa::dynip_update_url.request, "/nic/update?system=dyndns&hostname=%s");
  EXPECT_EQ(kiwa::dynip_update_url.port, 80);
  EXPECT_EQ(kiwa::dynip_update_url.owned, 0);
  kiwa::dynip_exit();   // the built-in texts are not the heap's
  EXPECT_STREQ(kiwa::dynip_update_url.host, kiwa::DYNIP_DEFAULT_HOST);
}

TEST_F(Dynip, UpdatesThatCannotBeSentAreRefusedBeforeAnyConnection) {
  // The URL itself is acceptable; it is the request built from it, with 600 characters of path,
  // that exceeds the client's limit.
  std::string long_path = "http://10.0.0.1/" + std::string(600, 'a') + "?h=%s";
  struct row {
    std::string update;
    const char* hostname;
    const char* trace;
  } rows[] = {
      {"http://10.0.0.1/u?a=%s&b=%s&c=%s", "h", "Update URL (/u?a=%s&b=%s&c=%s) must contain 1 or 2 \"%s\" parameters\n"},
      {"http://10.0.0.1/u?a=1", "h", "Update URL (/u?a=1) must contain 1 or 2 \"%s\" parameters\n"},
      {long_path, "h", "Update request too long\n"},
      {"http://10.0.0.1", "h", ""},
      {"http://10.0.0.1/u?h=%s", "", ""},
  };
  // The last two rows, a URL without a request part and an empty host name, give no trace text to
  // look for, so they rest on the 0 result and the empty request list.
  for (const row& r : rows) {
    restart();
    set("DYNIP.TRACE", "1");
    set("DYNIP.UPDATE", r.update.c_str());
    set("DYNIP.MY_HOSTNAME", r.hostname);
    output_capture out;
    EXPECT_EQ(kiwa::dynip_update(), 0) << r.update;
    EXPECT_TRUE(out.contains(r.trace)) << out.text();
    EXPECT_TRUE(peer.requests.empty()) << r.update;
  }
  // The defaults would make a complete update, as other tests show, so DYNIP.ENABLE alone is what
  // stops this one.
  restart();
  set("DYNIP.ENABLE", "0");
  EXPECT_EQ(kiwa::dynip_update(), 0);
  EXPECT_TRUE(peer.requests.empty());
}

// Pins the edges of the parser: 256 characters of host pass and 257 do not, ports run from 1 to
// 65535, the scheme is matched without regard to case, and a "://" after the first slash belongs
// to the request rather than naming a scheme.
TEST_F(Dynip, UrlParseTakesHostPortAndRequest) {
  std::string host256(256, 'h'), host257(257, 'h');
  struct row {
    std::string text;
    int ok;
    const char* host;
    unsigned port;
    const char* request;
  } rows[] = {
      {"http://members.example:8080/nic/update?x=1", 1, "members.example", 8080, "/nic/update?x=1"},
      {"HTTP://example.org", 1, "example.org", 80, nullptr},
      {"example.org/", 1, "example.org", 80, "/"},
      {"example.org:65535/a", 1, "example.org", 65535, "/a"},
      {"example.org/go?to=http://x/", 1, "example.org", 80, "/go?to=http://x/"},
      {host256 + "/a", 1, host256.c_str(), 80, "/a"},
      {host257 + "/a", 0, nullptr, 80, nullptr},
      {"https://example.org/", 0, nullptr, 80, nullptr},
      {std::string(21, 's') + "://example.org/", 0, nullptr, 80, nullptr},
      {"/nic/update", 0, nullptr, 80, nullptr},
      {"http://", 0, nullptr, 80, nullptr},
      {"example.org:0/", 0, nullptr, 80, nullptr},
      {"example.org:65536/", 0, nullptr, 80, nullptr},
      {"example.org:/", 0, nullptr, 80, nullptr},
      {"example.org:8x/", 0, nullptr, 80, nullptr},
      {":8080/", 0, nullptr, 80, nullptr},
  };
  for (const row& r : rows) {
    // The port starts at 0 here, so the 80 expected of refused texts is written by the parser
    // itself. A refusal also leaves both texts null and owned at 0.
    kiwa::dynip_url u{};
    EXPECT_EQ(kiwa::url_parse(&u, r.text.c_str()), r.ok) << r.text;
    EXPECT_EQ(u.port, r.port) << r.text;
    EXPECT_EQ(u.owned, r.ok) << r.text;
    if (r.host) EXPECT_STREQ(u.host, r.host) << r.text;
    else EXPECT_EQ(u.host, nullptr) << r.text;
    if (r.request) EXPECT_STREQ(u.request, r.request) << r.text;
    else EXPECT_EQ(u.request, nullptr) << r.text;
    // Called for refused texts too: freeing a URL that holds nothing must be harmless.
    kiwa::url_free(&u);
    EXPECT_EQ(u.owned, 0);
    EXPECT_EQ(u.host, nullptr);
  }
}

TEST_F(Dynip, UrlParseGivesBackWhatItReplaces) {
  kiwa::dynip_url u{};
  ASSERT_EQ(kiwa::url_parse(&u, "example.org/first"), 1);
  // The heap in use with one parsed URL held. Parsing the same text again must free the old copies
  // first, or the figure would grow with each of the five rounds.
  unsigned long held = kiwa::fortify_get_current();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(kiwa::url_parse(&u, "example.org/first"), 1);
  EXPECT_EQ(kiwa::fortify_get_current(), held);
  // A refused text still gives up the URL held before, so the caller is left with no host rather
  // than a stale one, and the heap figure falls below the earlier mark.
  EXPECT_EQ(kiwa::url_parse(&u, "ftp://example.org/"), 0);
  EXPECT_EQ(u.host, nullptr);
  EXPECT_LT(kiwa::fortify_get_current(), held);
  set("DYNIP.TRACE", "1");
  output_capture out;
  kiwa::url_parse(&u, "gopher://example.org/");
  kiwa::url_parse(&u, "/x");
  EXPECT_EQ(out.text(), "Unsupported scheme `gopher'\nMalformed URL `/x'\r\n");
}

TEST_F(Dynip, TheAddressComesFromThePageWithoutCredentials) {
  set("DYNIP.MY_IPADDRESS", "http://10.0.0.1/ip");
  set("DYNIP.USER", "alice");
  set("DYNIP.PASSWD", "s3cret");
  // The answers are used in order, one per connection: the page first, then the reply to the
  // update.
  peer.responses = {"HTTP/1.0 200 OK\r\n\r\n<html><head><title>IP</title></head>\r\n"
                    "<BODY>Current IP Address: 198.51.100.4</BODY></html>\r\n",
                    GOOD};
  EXPECT_EQ(kiwa::dynip_update(), 1);
  ASSERT_EQ(peer.requests.size(), 2u);
  // The page's server is not the update service, so it must not receive the user's credentials
  // even though they are configured.
  EXPECT_EQ(peer.requests[0], request_bytes("/ip", nullptr));
  EXPECT_EQ(peer.requests[1],
            request_bytes("/nic/update?hostname=myhost.example&myip=198.51.100.4", "YWxpY2U6czNjcmV0"));
  EXPECT_STREQ(kiwa::dynip_my_ip, "198.51.100.4");
}

TEST_F(Dynip, PageGarbageGivesNoAddressAndNoUpdate) {
  struct row {
    const char* body;
    const char* address;   // null: none, and no update request
  } rows[] = {
      {"no body here 1.2.3.4", nullptr},
      {"<body>1.2.3.4", nullptr},
      {"<body>no address at all</body>", nullptr},
      {"<body>256.1.1.1</body>", nullptr},
      {"<body>1.2.3.4.5</body>", nullptr},
      {"<body>12345.1.2.3 v1.2</body>", nullptr},
      {"<body>1.2.3</body>", nullptr},
      {"<body>Your address is 10.1.2.3.</body>", "10.1.2.3"},
      {"<body>build 7, 1.2.3.4 HTTP/1.0\r\nX-Injected: yes\r\n</body>", "1.2.3.4"},
      {"<body>\r\n1.2.3.4\r\nX-Injected: yes</body>", "1.2.3.4"},
  };
  for (const row& r : rows) {
    restart();
    set("DYNIP.MY_IPADDRESS", "10.0.0.1/ip");
    // GOOD stands ready in every row, so when no update is sent it is for want of an address, not
    // of an answer.
    peer.responses = {std::string("HTTP/1.0 200 OK\r\n\r\n") + r.body + "\r\n", GOOD};
    EXPECT_EQ(kiwa::dynip_update(), r.address ? 1 : 0) << r.body;
    if (!r.address) {
      EXPECT_EQ(peer.requests.size(), 1u) << r.body;
      continue;
    }
    ASSERT_EQ(peer.requests.size(), 2u) << r.body;
    // The whole request is compared, which proves that line ends and header text following the
    // address on the page do not get into it.
    EXPECT_EQ(peer.requests[1],
              request_bytes(std::string("/nic/update?hostname=myhost.example&myip=") + r.address, nullptr))
        << r.body;
  }
}

TEST_F(Dynip, AddressTextsAreDottedQuadsOnly) {
  struct row {
    const char* text;
    int quad;
  } rows[] = {
      {"0.0.0.0", 1}, {"255.255.255.255", 1}, {"203.0.113.7", 1}, {"256.0.0.1", 0},
      {"1.2.3", 0},   {"1.2.3.4.", 0},        {"1..2.3", 0},      {"1.2.3.4 ", 0},
      {"0001.2.3.4", 0}, {"", 0},             {"a.b.c.d", 0},
  };
  // The length is passed apart from the text, and the whole of it must match: a trailing dot or
  // space is enough to refuse. A group has at most three digits, so "0001" fails although its
  // value is in range.
  for (const row& r : rows) EXPECT_EQ(kiwa::dynip_is_dotted_quad(r.text, std::strlen(r.text)), r.quad) << r.text;
  set("DYNIP.MY_IPADDRESS", "203.0.113.7");
  EXPECT_STREQ(kiwa::dynip_my_ip, "203.0.113.7");
  // One key takes either form: a dotted quad is stored as the address and leaves the page URL
  // empty, other text is parsed as the URL of a page to ask.
  EXPECT_EQ(kiwa::dynip_page_url.host, nullptr);
  set("DYNIP.MY_IPADDRESS", "whatismyip.example/ip");
  EXPECT_STREQ(kiwa::dynip_page_url.host, "whatismyip.example");
}

TEST_F(Dynip, Base64IsTheStandardAlphabetWithPadding) {
  const char* const vectors[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                    {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                    {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}};
  // The last vector reaches the end of the alphabet: ff fe fd splits into the six-bit values 63,
  // 63, 59 and 61, which are "/", "/", "7" and "9".
  for (const auto& v : vectors) EXPECT_EQ(base64(v[0]), v[1]) << v[0];
  // Three bytes make four characters, and the terminator needs a fifth place, so the encoder
  // refuses with -1 instead of leaving the text unterminated.
  char small[4];
  EXPECT_EQ(kiwa::base64_encode(reinterpret_cast<const uint8_t*>("foo"), 3, small, sizeof small), -1);
}

// Success needs a 200 status on a proper HTTP/1.x line; a wrong Content-Length only draws a
// warning. The row with chunks of 7 splits header lines across segments, so lines must be put
// together again. In the last row control bytes are traced as dots, which keeps an answer from
// driving the terminal.
TEST_F(Dynip, AnswersDecideTheOutcome) {
  struct row {
    std::string response;
    size_t chunk;
    int result;
    const char* trace;      // in the output at DYNIP.TRACE 1
    const char* absent;     // never in it
  } rows[] = {
      {GOOD, 536, 1, "DynDNS resp: `good 203.0.113.7'\n", "Warning"},
      {GOOD, 7, 1, "HTTP: `Content-Type: text/plain'\r\n", "Warning"},
      {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\nbadauth\n", 536, 0,
       "Authorisation failed\n", "Warning"},
      {"ICY 200 OK\r\nnot a web server\r\n", 536, 0, "Not a HTTP/1.[01] server\n", "Authorisation"},
      {"HTTP/1.0 200 OK\r\nContent-Length: 40\r\n\r\ngood 203.0.113.7\n", 536, 1,
       "Warning, actual length = 17, content length = 40\n", "No memory"},
      {"HTTP/1.0 200 OK\r\nContent-Length: 17\r\n\r\ngood 203.0.113.7\n", 536, 1, "DynDNS resp", "Warning"},
      {"HTTP/1.0 302 Found\r\nLocation: http://elsewhere.example/\r\n\r\nmoved\n", 536, 0,
       "Location at http://elsewhere.example/\n", "Authorisation"},
      {"HTTP/1.0 500 Oops\r\n\r\n911\n", 536, 0, "Unexpected response  500 Oops\n", "DynDNS resp: `good"},
      {"HTTP/1.0200 OK\r\n\r\n", 536, 0, "Malformed HTTP/1.[01] line\n", "DynDNS resp"},
      {"", 536, 0, "EOF from server\n", "DynDNS resp"},
      {"HTTP/1.0 200 OK\r\n\r\ngood\x01\x1b[2J\n", 536, 1, "DynDNS resp: `good..[2J'", "\x1b"},
  };
  for (const row& r : rows) {
    restart();
    set("DYNIP.TRACE", "1");
    set("DYNIP.USER", "alice");
    set("DYNIP.MY_IPADDRESS", "203.0.113.7");
    peer.responses = {r.response};
    peer.chunk = r.chunk;
    output_capture out;
    EXPECT_EQ(kiwa::dynip_update(), r.result) << r.response;
    EXPECT_TRUE(out.contains(r.trace)) << r.response << "\n" << out.text();
    EXPECT_FALSE(out.contains(r.absent)) << r.response << "\n" << out.text();
    EXPECT_EQ(peer.requests.size(), 1u) << r.response << ": a redirect is never followed";
  }
}

TEST_F(Dynip, ABodyIsKeptToItsBuffer) {
  std::string line(100, 'x');
  std::string body;
  // Forty lines of 102 bytes make 4080 bytes, meant to be more than the buffer takes. The excess
  // is dropped from the end, and the last place is kept for the terminator.
  for (int i = 0; i < 40; ++i) body += line + "\r\n";
  peer.responses = {"HTTP/1.0 200 OK\r\n\r\n" + body};
  int n = kiwa::get_url("10.0.0.1", 80, "/big", nullptr);
  EXPECT_EQ(n, kiwa::DYNIP_BODY_SIZE - 1);
  EXPECT_EQ(std::strlen(kiwa::dynip_body), size_t(n));
  EXPECT_EQ(std::string(kiwa::dynip_body, 100), line);
}

TEST_F(Dynip, ASilentServerTimesOutAndAnUnreachableOneFails) {
  set("DYNIP.TRACE", "2");
  // The connection still opens; only the answer to the request is missing.
  peer.answer_request = false;
  {
    output_capture out;
    uint64_t start = emu::now_ns();
    EXPECT_EQ(kiwa::get_url("10.0.0.1", 80, "/", nullptr), 0);
    EXPECT_GE(emu::now_ns() - start, 10'000'000'000ull);
    EXPECT_TRUE(out.contains("get_url(): 10.0.0.1, Connection timed out, got 0 bytes\n")) << out.text();
    // The client has returned and yields no more, so the peer needs one turn by hand to read the
    // reset sent at the timeout.
    peer.turn();
    EXPECT_EQ(peer.resets, 1);
  }
  restart();
  peer.answer_syn = false;
  EXPECT_EQ(kiwa::get_url("10.0.0.1", 80, "/", nullptr), 0);
  EXPECT_TRUE(peer.requests.empty());
  set("DYNIP.TRACE", "1");
  output_capture out;
  // A missing host gives -1, unlike the 0 of an exchange that was tried and brought nothing.
  EXPECT_EQ(kiwa::get_url(nullptr, 80, "/", nullptr), -1);
  EXPECT_TRUE(out.contains("get_url: NULL host\n"));
}

TEST_F(Dynip, AServerThatResetsEndsTheExchange) {
  for (size_t chunk : {size_t(536), size_t(5)}) {
    restart();
    peer.responses = {GOOD};
    peer.chunk = chunk;
    peer.reset_after = true;
    // How much of the body is read before the reset depends on the chunks, so any count from 0 to
    // the full 16 is accepted. What must hold is that the call returns and leaves no socket in the
    // list.
    int n = kiwa::get_url("10.0.0.1", 80, "/", nullptr);
    EXPECT_GE(n, 0) << chunk;
    EXPECT_LE(n, 16) << chunk;
    EXPECT_EQ(kiwa::tcp_socket_list, nullptr) << chunk;
  }
}

TEST_F(Dynip, RequestsBeyondTheirBoundsAreAbandoned) {
  std::string at_limit(kiwa::DYNIP_CREDENTIALS_MAX, 'c');
  EXPECT_EQ(kiwa::get_url("10.0.0.1", 80, "/u", at_limit.c_str()), 16);
  ASSERT_EQ(peer.requests.size(), 1u);
  EXPECT_NE(peer.requests[0].find("Authorization: Basic " + base64(at_limit) + "\r\n"), std::string::npos);
  restart();
  std::string over(kiwa::DYNIP_CREDENTIALS_MAX + 1, 'c');
  EXPECT_EQ(kiwa::get_url("10.0.0.1", 80, "/u", over.c_str()), 0);
  ASSERT_EQ(peer.requests.size(), 1u);
  // The one empty entry shows that the connection was made and then given up before a byte of the
  // request went out. A request is sent whole or not at all.
  EXPECT_TRUE(peer.requests[0].empty());
  peer.turn();
  EXPECT_EQ(peer.resets, 1);

  restart();
  set("DYNIP.TRACE", "1");
  // get_url has a limit of its own, checked after connecting; dynip_update refuses its long
  // requests earlier, without a connection.
  std::string path = "/" + std::string(1000, 'p');
  output_capture out;
  EXPECT_EQ(kiwa::get_url("10.0.0.1", 80, path.c_str(), nullptr), 0);
  EXPECT_TRUE(out.contains("get_url: request too long\n")) << out.text();
  ASSERT_EQ(peer.requests.size(), 1u);
  EXPECT_TRUE(peer.requests[0].empty());
}

TEST_F(Dynip, NoTraceShowsThePasswordOrTheAuthorizationValue) {
  set("DYNIP.TRACE", "2");
  set("DYNIP.USER", "alice");
  set("DYNIP.PASSWD", "Pa55word!");
  set("DYNIP.MY_IPADDRESS", "http://10.0.0.1/ip");
  peer.responses = {"HTTP/1.0 200 OK\r\n\r\n<body>198.51.100.4</body>\r\n", GOOD};
  // The highest trace settings used in this test give a leak the most chances to show.
  kiwa::debug_level = 3;
  output_capture out;
  EXPECT_EQ(kiwa::dynip_update(), 1);
  std::string text = out.text();
  EXPECT_NE(text.find("Sent: GET /nic/update?hostname=myhost.example&myip=198.51.100.4 HTTP/1.0\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Authorization: Basic\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Pa55word!"), std::string::npos) << text;
  EXPECT_EQ(text.find(base64("alice:Pa55word!")), std::string::npos) << text;
  // The request did carry the credentials, so their absence from the trace comes from the masking
  // and not from their never having been sent.
  EXPECT_NE(peer.requests[1].find(base64("alice:Pa55word!")), std::string::npos);
}

TEST_F(Dynip, TheKeysAreReadFromTheConfiguration) {
  set("DYNIP.REFRESH", "600");
  set("DYNIP.CONFIG", "C:\\DYN.TMP");
  set("DYNIP.USER", std::string(100, 'u').c_str());
  EXPECT_EQ(kiwa::dynip_refresh, 600);
  EXPECT_STREQ(kiwa::dynip_config, "C:\\DYN.TMP");
  // A user name of 100 characters is cut to 79 and stays terminated.
  EXPECT_EQ(std::strlen(kiwa::dynip_user), 79u);
  EXPECT_EQ(kiwa::dynip_cfg_hook("DYNIP.NOPE", "1"), 0);
}

}  // namespace
