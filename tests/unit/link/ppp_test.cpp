// PPP over the session: RFC 1661's automaton cell by cell, then what LCP and
// IPCP answer to what a peer sends, the restart timer, and the debug decoder.
#include "session_fixture.h"

#include <sstream>

#include "core/hostid.h"

namespace session_test {
namespace {

using namespace kiwa;

// --- The automaton against RFC 1661 section 4.1 --------------------------------

// The RFC's table as it prints it, a row per event, a column per state:
// "actions/next state", "-" for an illegal event. The restart, passive and
// crossed-connection notes ("r", "p", "x") are left out.
const char* const rfc1661[PPP_EVENTS][PPP_STATES] = {
    // Initial   Starting     Closed       Stopped          Closing   Stopping  Req-Sent     Ack-Rcvd     Ack-Sent     Opened
    {"2",       "irc,scr/6", "-",         "-",             "-",      "-",      "-",         "-",         "-",         "-"},              // Up
    {"-",       "-",         "0",         "tls/1",         "0",      "1",      "1",         "1",         "1",         "tld/1"},          // Down
    {"tls/1",   "1",         "irc,scr/6", "3",             "5",      "5",      "6",         "7",         "8",         "9"},              // Open
    {"0",       "tlf/0",     "2",         "2",             "4",      "4",      "irc,str/4", "irc,str/4", "irc,str/4", "tld,irc,str/4"},  // Close
    {"-",       "-",         "-",         "-",             "str/4",  "str/5",  "scr/6",     "scr/6",     "scr/8",     "-"},              // TO+
    {"-",       "-",         "-",         "-",             "tlf/2",  "tlf/3",  "tlf/3",     "tlf/3",     "tlf/3",     "-"},              // TO-
    {"-",       "-",         "sta/2",     "irc,scr,sca/8", "4",      "5",      "sca/8",     "sca,tlu/9", "sca/8",     "tld,scr,sca/8"},  // RCR+
    {"-",       "-",         "sta/2",     "irc,scr,scn/6", "4",      "5",      "scn/6",     "scn/7",     "scn/6",     "tld,scr,scn/6"},  // RCR-
    {"-",       "-",         "sta/2",     "sta/3",         "4",      "5",      "irc/7",     "scr/6",     "irc,tlu/9", "tld,scr/6"},      // RCA
    {"-",       "-",         "sta/2",     "sta/3",         "4",      "5",      "irc,scr/6", "scr/6",     "irc,scr/8", "tld,scr/6"},      // RCN
    {"-",       "-",         "sta/2",     "sta/3",         "sta/4",  "sta/5",  "sta/6",     "sta/6",     "sta/6",     "tld,zrc,sta/5"},  // RTR
    {"-",       "-",         "2",         "3",             "tlf/2",  "tlf/3",  "6",         "6",         "8",         "tld,scr/6"},      // RTA
    {"-",       "-",         "scj/2",     "scj/3",         "scj/4",  "scj/5",  "scj/6",     "scj/7",     "scj/8",     "scj/9"},          // RUC
    {"-",       "-",         "2",         "3",             "4",      "5",      "6",         "6",         "8",         "9"},              // RXJ+
    {"-",       "-",         "tlf/2",     "tlf/3",         "tlf/2",  "tlf/3",  "tlf/3",     "tlf/3",     "tlf/3",     "tld,irc,str/5"},  // RXJ-
    {"-",       "-",         "2",         "3",             "4",      "5",      "6",         "7",         "8",         "ser/9"},          // RXR
};

// What the automaton did with one event, in the RFC's notation, read from
// its own trace: the actions it ran and the state it went to.
std::string observed(const std::string& trace, int state_after) {
  // The trace is read a line at a time and only lines starting with "LCP" count, so anything else
  // printed during the event does not enter the cell.
  std::istringstream in(trace);
  std::string line, actions;
  bool illegal = false;
  while (std::getline(in, line)) {
    if (line.rfind("LCP got illegal", 0) == 0) illegal = true;
    const std::string tag = "LCP action ";
    if (line.rfind(tag, 0) == 0) {
      if (!actions.empty()) actions += ",";
      // The action is the word after the tag. With no space behind it find() gives npos, and the
      // count is then large enough for substr to take the rest of the line.
      actions += line.substr(tag.size(), line.find(' ', tag.size()) - tag.size());
    }
  }
  // An illegal event yields a bare "-" without a state, as the table writes it. If actions ran as
  // well, the "-?" prefix makes a string that equals no cell, so the comparison fails and shows
  // them.
  if (illegal) return actions.empty() ? "-" : "-?" + actions;
  // A cell without actions is the state number alone: Down in Closed gives "0", while Open in
  // Closed gives "irc,scr/6". The state constants therefore have to keep the RFC's numbers, 0 for
  // Initial to 9 for Opened.
  return actions.empty() ? std::to_string(state_after) : actions + "/" + std::to_string(state_after);
}

using PppAutomaton = SessionTest;

// Each cell is tried on its own: the state is forced, one event is fed to the automaton, and
// observed() turns the captured trace into the table's notation. Event and state numbers index the
// table as well as the name arrays, so all of them must keep the same order.
TEST_F(PppAutomaton, EveryCellIsRfc1661s) {
  // The cells are read from the trace, so this session is opened with debug 2 where the other
  // tests leave it at 0.
  open_session(2);
  ppp_link& link = ppp_link_state;
  for (int e = 0; e < PPP_EVENTS; ++e) {
    for (int s = 0; s < PPP_STATES; ++s) {
      SCOPED_TRACE(std::string(ppp_event_names[e]) + " in " + ppp_state_names[s]);
      // IPCP in Initial and the phase past Establish: the actions' calls
      // into the other protocol and the phases run no LCP event of their own.
      link.phase = PHASE_NETWORK;
      link.ipcp.state = PPP_INITIAL;
      // State and restart are set again for every cell, because the event before may have changed
      // both; a cell must not depend on the order of the loops.
      link.lcp.state = s;
      link.lcp.restart = 5;
      // The capture starts after the set-up and ends with the iteration, so its text belongs to
      // this one event.
      kiwa_test::output_capture cap;
      ppp_fsm_event(&link, &link.lcp, e);
      EXPECT_EQ(observed(cap.text(), link.lcp.state), rfc1661[e][s]);
      // The "-" carries no state number, so the comparison above cannot tell whether an illegal
      // event moved the automaton. That is checked here.
      if (std::string(rfc1661[e][s]) == "-") {
        EXPECT_EQ(link.lcp.state, s);
      }
    }
  }
}

// --- LCP ------------------------------------------------------------------------

using Lcp = SessionTest;

TEST_F(Lcp, RejectsMruAndMagicNumberAndAsksForNothing) {
  open_session();
  // open_session() has already taken this request off the wire. Its length of 4 is the header
  // alone, which is how LCP shows that it asks for no options.
  ASSERT_EQ(first_request.size(), 1u);
  EXPECT_EQ(first_request[0].protocol, LCP);
  EXPECT_EQ(first_request[0].ppp_code, 1);
  EXPECT_EQ(first_request[0].ppp_length, 4);
  // MRU 0x05D4 (1492) and a magic number, both well formed. The Configure-Reject, code 4, has to
  // return the two unchanged and in the same order, under the request's identifier 0x33.
  const bytes opts = cat({ppp_option(1, {0x05, 0xD4}), ppp_option(5, kiwa_test::be32_bytes(0xCAFEF00D))});
  deliver_ppp(ppp_control(LCP, 1, 0x33, opts));
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ppp_code, 4);
  EXPECT_EQ(out[0].ppp_id, 0x33);
  EXPECT_EQ(out[0].ppp_data, opts);
  // Refusing a request is RCR-, which in Req-Sent runs scn and stays in state 6; LCP still waits
  // for the answer to its own request.
  EXPECT_EQ(ppp_link_state.lcp.state, PPP_REQ_SENT);
}

// A request whose options do not add up is dropped without a word (RFC 1661
// 5.1): no reply from what was built before the bad option, no event.
TEST_F(Lcp, AMalformedRequestIsDiscardedSilently) {
  open_session();
  const bytes mru = ppp_option(1, {0x05, 0xD4});
  struct row {
    const char* what;
    bytes opts;
  } rows[] = {
      {"a lone byte at the end", cat({mru, bytes{0x05}})},
      {"an option running past the end", cat({mru, bytes{0x05, 0x06, 0x00}})},
      {"an option of length 0", cat({mru, bytes{0x05, 0x00, 0x01, 0x02}})},
      {"an option of length 1", cat({mru, bytes{0x05, 0x01, 0x01, 0x02}})},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    deliver_ppp(ppp_control(LCP, 1, 0x34, r.opts));
    // The missing reply is the telling check. Had the request been treated as RCR-, the state
    // would still be Req-Sent (scn/6), so the state check below catches just an event that moves
    // the automaton, such as RCR+.
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(ppp_link_state.lcp.state, PPP_REQ_SENT);
  }
}

TEST_F(Lcp, TenUnansweredRequestsEndInStopped) {
  open_session();
  std::vector<sent_pppoe> requests = first_request;
  // Two minutes of virtual time in 1200 steps, with a tick after each so the restart timer can run
  // out. Frames are collected at every step, and the request sent by open_session() is counted
  // with them.
  for (int ms = 0; ms < 120000; ms += 100) {
    emu::clock_advance_ms(100);
    tcp_tick(nullptr);
    for (const auto& f : sent()) requests.push_back(f);
  }
  // Ten is the total: the first request and nine repeats. As the loop runs on to its end, an exact
  // count also shows that nothing more is sent once LCP has given up.
  ASSERT_EQ(requests.size(), 10u);
  for (const auto& f : requests) {
    EXPECT_EQ(f.ppp_code, 1);
    EXPECT_EQ(f.ppp_id, requests[0].ppp_id) << "a request sent again keeps its identifier";
  }
  // The last timeout is TO-, which in Req-Sent is tlf/3: Stopped, with the phase moved to
  // Terminate.
  EXPECT_EQ(ppp_link_state.lcp.state, PPP_STOPPED);
  EXPECT_EQ(ppp_link_state.phase, PHASE_TERMINATE);
}

TEST_F(Lcp, EchoAndDiscardInTheOpenedState) {
  open_lcp();
  // Read before the rows are built, since the expected replies contain it.
  const uint32_t magic = ppp_link_state.magic;
  struct row {
    const char* what;
    uint8_t code;
    bytes data;
    bool answered;
    bytes reply;
  } rows[] = {
      {"echo", 9, {0, 0, 0, 0, 'p', 'i', 'n', 'g'}, true,
       cat({kiwa_test::be32_bytes(magic), bytes{'p', 'i', 'n', 'g'}})},
      {"echo shorter than its magic number", 9, {0x01, 0x02}, true, kiwa_test::be32_bytes(magic)},
      {"discard", 11, {0, 0, 0, 0, 'x'}, false, {}},
  };
  // An Echo-Reply puts our magic number in place of the request's first four bytes and copies the
  // rest, so "ping" comes back behind it. A request with two bytes of data has nothing to copy,
  // and the reply is the four magic bytes alone. A Discard-Request, code 11, gets no answer.
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    deliver_ppp(ppp_control(LCP, r.code, 0x51, r.data));
    auto out = sent();
    if (!r.answered) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ppp_code, 10);
    EXPECT_EQ(out[0].ppp_id, 0x51);
    EXPECT_EQ(out[0].ppp_data, r.reply);
  }
}

TEST_F(Lcp, PacketLengthsTrimmedAndDropped) {
  open_lcp();
  const bytes data(20, 0x61);   // 24 bytes of packet after the header's 4
  struct row {
    const char* what;
    bytes packet;
    bool answered;
    unsigned reply_len;
    const char* trace;
  } rows[] = {
      {"length 20 in 24 bytes", ppp_control(LCP, 9, 1, data, -4), true, 20,
       "Trimmed negotiation message; 20 < 24"},
      {"length 30 in 24 bytes", ppp_control(LCP, 9, 2, data, 6), false, 0,
       "Truncated negotiation message; 30 > 24"},
      {"length 3", ppp_control(LCP, 9, 3, data, -21), false, 0, "Malformed negotiation message; 3 < 4"},
      {"three bytes", bytes{0xC0, 0x21, 9, 4, 0}, false, 0, "Malformed negotiation message; 3 < 4"},
  };
  // The last argument of ppp_control shifts the length field away from the true 24: -4 claims 20,
  // 6 claims 30, -21 claims 3. A claim that is too small for the bytes present is trimmed, one
  // that is too large is dropped, and below the 4 header bytes the packet is malformed, whether
  // the field says so or the bytes run out.
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    kiwa_test::output_capture cap;
    deliver_ppp(r.packet);
    auto out = sent();
    // These messages are printed even with debug 0, the level open_lcp() uses.
    EXPECT_NE(cap.text().find(r.trace), std::string::npos) << cap.text();
    if (!r.answered) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    // The reply is as long as the trimmed request, 4 header bytes and 16 of data, so the four
    // bytes beyond the claimed length are not echoed.
    EXPECT_EQ(out[0].ppp_length, r.reply_len);
  }
}

// Replies that quote what came in are cut to one frame of the link's MTU
// (RFC 1661: to the peer's MRU); a short quote is never read past.
TEST_F(Lcp, RejectsOfUnknownProtocolsAndCodesFitOneFrame) {
  open_lcp();
  const bytes small_ccp = ppp_control(0x80FD, 1, 7, {0x12, 0x06, 0, 0, 0, 1});
  // A full frame holds 1494 bytes after the PPPoE header: 2 for the protocol, 4 for the PPP header
  // and 1488 of data.
  bytes big(1494 - 6, 0x42);
  const bytes big_ccp = ppp_control(0x80FD, 1, 8, big);
  const bytes big_code = ppp_control(LCP, 0x20, 9, big);
  struct row {
    const char* what;
    bytes frame;
    uint8_t code;
    bytes head;           // what the reply's data starts with
    unsigned data_len;
  } rows[] = {
      {"unknown protocol", small_ccp, 8, small_ccp, unsigned(small_ccp.size())},
      {"unknown protocol in a full frame", big_ccp, 8, bytes{0x80, 0xFD, 1, 8}, 1494 - 6},
      {"unknown code in a full frame", big_code, 7, bytes{0x20, 9}, 1494 - 6},
  };
  // A Protocol-Reject (8) quotes from the protocol field on, a Code-Reject (7) from the code on.
  // The small packet is quoted whole, 12 bytes. The full ones would be 1494 and 1492 bytes, and
  // both are cut to 1488, because the reply needs 6 bytes for its own protocol and header.
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    kiwa_test::output_capture cap;
    deliver_ppp(r.frame);
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].protocol, LCP);
    EXPECT_EQ(out[0].ppp_code, r.code);
    EXPECT_LE(out[0].length, 1494u);
    // The size is asserted before std::equal runs, so that the comparison of the head stays inside
    // the reply's data.
    ASSERT_EQ(out[0].ppp_data.size(), r.data_len);
    EXPECT_TRUE(std::equal(r.head.begin(), r.head.end(), out[0].ppp_data.begin()));
  }
  // Not Opened: an unknown protocol is only named.
  ppp_link_state.lcp.state = PPP_REQ_SENT;
  kiwa_test::output_capture cap;
  deliver_ppp(small_ccp);
  EXPECT_TRUE(sent().empty());
  EXPECT_NE(cap.text().find("Unknown protocol 0x80FD"), std::string::npos);
}

TEST_F(Lcp, ShortRejectsAreDropped) {
  open_lcp();
  // Either packet, if taken for a reject LCP cannot do without (RXJ-), would run tld,irc,str/5 in
  // Opened: a Terminate-Request would go out and the link would come down. Silence and an
  // unchanged state rule that out.
  deliver_ppp(ppp_control(LCP, 7, 1, {}));   // Code-Reject without the rejected code
  deliver_ppp(ppp_control(LCP, 8, 2, {0xC0}));   // Protocol-Reject with half a protocol
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(ppp_link_state.lcp.state, PPP_OPENED);
}

// --- IPCP -------------------------------------------------------------------------

using Ipcp = SessionTest;

// A whole IP-Address option of 6 bytes: type 3, length 6 and the address in network order.
bytes ip_address(uint32_t ip) { return ppp_option(3, kiwa_test::be32_bytes(ip)); }

TEST_F(Ipcp, ThePeersAddressIsNakdUnlessItIsInNetTenAndNotOurs) {
  open_lcp();
  ppp_option_value* v = ppp_find_option(&ppp_link_state.ipcp, 3);
  ASSERT_TRUE(v);
  const uint32_t ours = v->ours, peer = v->peer;
  EXPECT_EQ(ours >> 10, 0x0A000000u >> 10) << "10.0.0.0 plus less than 1000";
  EXPECT_LT(ours - 0x0A000000u, 1000u);
  EXPECT_LT(peer - 0x0A00000Au, 1000u);
  struct row {
    const char* what;
    bytes opts;
    uint8_t code;
    bytes reply;
  } rows[] = {
      {"192.168.1.1", ip_address(kiwa_test::ip4(192, 168, 1, 1)), 3, ip_address(peer)},
      {"0.0.0.0", ip_address(0), 3, ip_address(peer)},
      {"our own", ip_address(ours), 3, ip_address(peer)},
      {"too short", ppp_option(3, {0x0A, 0x01}), 3, bytes{3, 6, 0x0A, 0x01, 0, 0}},
      {"too long", ppp_option(3, {0x0A, 1, 2, 3, 4}), 3, bytes{3, 6, 0x0A, 1, 2, 3}},
      {"VJ compression and an address", cat({ppp_option(2, {0, 0x2D, 0x0F, 0x01}), ip_address(0)}), 4,
       ppp_option(2, {0, 0x2D, 0x0F, 0x01})},
      {"10.1.2.3", ip_address(kiwa_test::ip4(10, 1, 2, 3)), 2, ip_address(kiwa_test::ip4(10, 1, 2, 3))},
  };
  uint8_t id = 0x10;
  // An unacceptable address is answered with the one we chose for the peer. An option of the wrong
  // length is instead returned at the right one: 0A 01 is filled up with zeros, five bytes are cut
  // to four. With VJ compression in the request the answer is a Reject naming that option alone,
  // and the bad address beside it goes unmentioned. The five Nak rows use up the run allowed
  // before Naks turn into Rejects, so another Nak row after them would come back as code 4.
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    deliver_ppp(ppp_control(IPCP, 1, ++id, r.opts));
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].protocol, IPCP);
    EXPECT_EQ(out[0].ppp_code, r.code);
    EXPECT_EQ(out[0].ppp_id, id);
    EXPECT_EQ(out[0].ppp_data, r.reply);
  }
}

// Each too-short option draws a Nak entry of the full length: the Nak stops
// where one frame ends, however many there are.
TEST_F(Ipcp, ANakOfManyShortOptionsFitsOneFrame) {
  open_lcp();
  bytes opts;
  // 600 options of 2 bytes make a request of 1200 bytes, which fits a frame, but 600 Nak entries
  // of 6 bytes would need 3600.
  for (int i = 0; i < 600; ++i) opts = cat({opts, bytes{3, 2}});
  deliver_ppp(ppp_control(IPCP, 1, 0x21, opts));
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ppp_code, 3);
  EXPECT_LE(out[0].length, 1494u);
  // Together the checks leave one possible size: 1494 bytes less 6 of protocol and header hold
  // exactly 248 whole entries of 6 bytes. The Nak neither stops early nor ends in part of an
  // entry.
  EXPECT_GT(out[0].length, 1494u - 6u);
  EXPECT_EQ(out[0].ppp_data.size() % 6, 0u);
}

// After five Naks in a row the sixth goes out as a Configure-Reject carrying
// the option as it came (RFC 1661 Max-Failure); an acknowledged request, or
// irc, starts the count again.
TEST_F(Ipcp, TheSixthNakInARowIsAReject) {
  open_lcp();
  const bytes bad = ip_address(kiwa_test::ip4(192, 168, 1, 1));
  uint8_t id = 0;
  // Sends one request under a new identifier and returns the reply. ASSERT cannot be used in a
  // lambda that returns a value, so a missing reply is recorded as a failure and an empty frame is
  // returned.
  auto answer = [&](const bytes& opts) {
    deliver_ppp(ppp_control(IPCP, 1, ++id, opts));
    auto out = sent();
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? sent_pppoe{} : out[0];
  };
  // The second round repeats the first after an acknowledged request. Its five Naks show that the
  // Ack cleared the count; the seventh request of a round shows that a Reject does not.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(answer(bad).ppp_code, 3) << i;
    sent_pppoe sixth = answer(bad);
    EXPECT_EQ(sixth.ppp_code, 4);
    EXPECT_EQ(sixth.ppp_data, bad);
    EXPECT_EQ(answer(bad).ppp_code, 4) << "still not converging";
    EXPECT_EQ(answer(ip_address(kiwa_test::ip4(10, 1, 2, 3))).ppp_code, 2);
    // The Ack took IPCP to Ack-Sent (sca/8). It is put back so that the next round starts in
    // Req-Sent like the first.
    ppp_link_state.ipcp.state = PPP_REQ_SENT;
  }
  for (int i = 0; i < 5; ++i) answer(bad);
  // Five Naks are spent, so the next bad request would draw a Reject. Running irc directly, with
  // no Ack in between, shows that it clears the count by itself.
  ppp_fsm_action(&ppp_link_state, &ppp_link_state.ipcp, ACT_IRC);
  EXPECT_EQ(answer(bad).ppp_code, 3) << "irc starts the count again";
}

TEST_F(Ipcp, TheAddressThePeerNaksBecomesOursAndTheAckOpens) {
  open_lcp();
  // What open_lcp() collected includes LCP's Ack of the peer's request, so IPCP's own request is
  // picked out by protocol.
  std::vector<sent_pppoe> req;
  for (const auto& f : ipcp_request)
    if (f.protocol == IPCP) req.push_back(f);
  ASSERT_EQ(req.size(), 1u);
  ASSERT_EQ(req[0].ppp_code, 1);
  const uint32_t offered = kiwa_test::ip4(10, 0, 2, 15);
  // A Nak with half an address is not taken.
  deliver_ppp(ppp_control(IPCP, 3, req[0].ppp_id, ppp_option(3, {0x0A, 0x00})));
  // The short Nak still counts as RCN and brings a new request, but the address in it is the old
  // one.
  auto again = sent();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].ppp_data, req[0].ppp_data);
  // The Nak answers the repeated request, so it carries that one's identifier, not the first
  // one's.
  deliver_ppp(ppp_control(IPCP, 3, again[0].ppp_id, ip_address(offered)));
  auto last = sent();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].ppp_data, ip_address(offered));
  // The peer's own request is acknowledged, which puts IPCP in Ack-Sent. Only from there does the
  // Ack below lead to Opened (irc,tlu/9); in Req-Sent it would stop at Ack-Rcvd.
  deliver_ppp(ppp_control(IPCP, 1, 0x77, ip_address(kiwa_test::ip4(10, 0, 2, 2))));
  sent();
  kiwa_test::output_capture cap;
  deliver_ppp(ppp_control(IPCP, 2, last[0].ppp_id, last[0].ppp_data));
  EXPECT_EQ(ppp_link_state.ipcp.state, PPP_OPENED);
  EXPECT_EQ(my_ip_addr, offered);
  EXPECT_EQ(cap.text(), "IPCP up!  Local address 10.0.2.15, remote 10.0.2.2\n");
  EXPECT_EQ(ppp_wait_network(0), 1);
}

TEST_F(Ipcp, AProtocolRejectOfIpcpPutsItBackToInitial) {
  open_lcp();
  // The data is the rejected protocol, 0x8021, and then the start of the packet that was refused.
  // IPCP goes back to Initial while LCP stays Opened, as RXJ+ has it, so waiting for the network
  // gives 0.
  deliver_ppp(ppp_control(LCP, 8, 3, cat({bytes{0x80, 0x21}, bytes{1, 1, 0, 4}})));
  EXPECT_EQ(ppp_link_state.ipcp.state, PPP_INITIAL);
  EXPECT_EQ(ppp_link_state.lcp.state, PPP_OPENED);
  EXPECT_EQ(ppp_wait_network(1000), 0);
}

// --- Debug output -------------------------------------------------------------

TEST(PppDecode, PacketsAsTheTraceShowsThem) {
  ppp_start(0);
  ppp_link& link = ppp_link_state;
  // The Ack row has identifier 4 against this 5, which is what puts **ERR** in its line.
  link.ipcp.identifier = 5;
  struct row {
    const char* what;
    bool ipcp;
    bytes packet;
    const char* text;
  } rows[] = {
      {"LCP request without options", false, {1, 1, 0, 4}, "RCVD LCP Configure-Request ID:1 len:4\n"},
      {"IPCP ack of another id", true, {2, 4, 0, 10, 3, 6, 10, 0, 2, 15},
       "RCVD IPCP Configure-Ack ID:4 **ERR** len:10 IP-Address:10.0.2.15\n"},
      {"unknown option", false, {1, 2, 0, 8, 1, 4, 0x05, 0xD4}, "RCVD LCP Configure-Request ID:2 len:8 01:05D4\n"},
      {"lone byte", false, {1, 2, 0, 5, 7}, "RCVD LCP Configure-Request ID:2 len:5 [trail 07]\n"},
      {"overrun", false, {1, 2, 0, 6, 5, 6}, "RCVD LCP Configure-Request ID:2 len:6 [trunc 05 6>2]\n"},
      {"length 0", false, {1, 2, 0, 6, 5, 0}, "RCVD LCP Configure-Request ID:2 len:6 [bad 05 length 0]\n"},
      {"terminate", false, {5, 3, 0, 7, 'b', 0x01, 0xFF}, "RCVD LCP Terminate-Request ID:3 len:7 \"b\\001\\377\"\n"},
      {"echo", false, {9, 4, 0, 10, 0xCA, 0xFE, 0xF0, 0x0D, 'h', 'i'},
       "RCVD LCP Echo-Request ID:4 len:10 magic CAFEF00D \"hi\"\n"},
      {"short echo", false, {9, 4, 0, 6, 0xCA, 0xFE}, "RCVD LCP Echo-Request ID:4 len:6 \"\\312\\376\"\n"},
      {"code reject", false, {7, 4, 0, 5, 0x20}, "RCVD LCP Code-Reject ID:4 len:5 code 32\n"},
      {"protocol reject", false, {8, 4, 0, 6, 0x80, 0xFD}, "RCVD LCP Protocol-Reject ID:4 len:6 protocol 80FD\n"},
      {"unknown code", false, {0x20, 4, 0, 4}, "RCVD LCP code:32 ID:4 len:4\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    kiwa_test::output_capture cap;
    // The packets begin at the code, without a protocol field, so the row's flag chooses which
    // protocol is named. Options that do not add up are shown and not skipped: type 5 claiming 6
    // bytes with 2 left prints as "05 6>2". Unprintable bytes come out in octal, 0xFF as \377, and
    // an echo too short for a magic number is printed as text.
    ppp_decode("RCVD", &link, r.ipcp ? &link.ipcp : &link.lcp, bounded_reader(r.packet.data(), r.packet.size()));
    EXPECT_EQ(cap.text(), r.text);
  }
  kiwa_test::output_capture cap;
  // Twenty bytes give one full row of 16 and a short one of 4, which ends without padding. The
  // offsets are hexadecimal, so the second row is 0010.
  bytes frame(20);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i);
  ppp_hexdump("Received", bounded_reader(frame.data(), frame.size()));
  EXPECT_EQ(cap.text(),
            "Received 20 bytes:\n"
            "  0000:  00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n"
            "  0010:  10 11 12 13\n");
}

}  // namespace
}  // namespace session_test
