// MD5 as RFC 1321 has it, and the TCP signature option (RFC 2385) that the
// stack builds on it: what a keyed socket sends, what it takes, and how long
// its key lives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <tcp.h>

#include "core/fortify.h"
#include "net/ip4_in.h"
#include "support/link_wire.h"
#include "support/tcp_peer.h"
#include "sys/kiwa_errno.h"
#include "transport/pctcp.h"
#include "transport/tcp_md5.h"

namespace kiwa {
namespace {

using namespace kiwa_test;

// Checks the digest code against known answers first, then the TCP signatures that rest on it. The
// signature tests play a peer that shares a key with the stack: signed_with puts the option and
// the key into a segment to be sent, and md5_signed checks what the stack sent back. A keyed
// socket has to be opened first, given its key second, and then exchange segments, since a record
// that is not open refuses a key and opening it again drops the one it had. The lifetime tests
// compare fortify_get_current() with an earlier reading to see that the copy of the key is freed.
std::string hex(const uint8_t* d, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

// The whole input goes in with one update, so this gives the reference path; the test that splits
// its input drives the context itself.
std::string md5_hex(const uint8_t* data, size_t len) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, data, unsigned(len));
  uint8_t d[16];
  md5_final(d, &ctx);
  return hex(d, sizeof d);
}

// Takes its length from size(), so the empty string is hashed as zero bytes. The string literals
// of the suite convert to this overload.
std::string md5_hex(const std::string& s) {
  return md5_hex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// --- MD5 -----------------------------------------------------------------------

TEST(Md5, ReproducesTheTestSuiteOfRfc1321) {
  // The last two inputs need a second block. 62 characters fit in one, but with the marker byte
  // and the 8-byte length they make 71; 80 characters are longer than a block by themselves.
  const struct {
    const char* input;
    const char* digest;
  } suite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : suite) EXPECT_EQ(md5_hex(c.input), c.digest) << '"' << c.input << '"';
}

// Python's hashlib over the first n bytes of pattern(200, 0x5A), n = 0..200:
// every way the last block can be padded, one block and more.
const char* const hashlib_digests[201] = {
    "d41d8cd98f00b204e9800998ecf8427e", "21c2e59531c8710156d34a3c30ac81d5", "10a5b7c7562cf98f9866a73a1b5994a0",
    "3a9dd55249bd8a099be9668fde69e14a", "f66d23b57c1d115ef3f8370194711093", "ba238e79d106f9b1cd8755c187735a25",
    "5a88a281f11a09c5449e8bb517d5c447", "703e4d9179d647ca8c975df085ae5ade", "3689b5c2c55128b8d86f2e4c6043ad30",
    "4c949e0b97dd6971beb5dc4ce186d3ad", "f3dab085a3b1722aa377c1d02ef70d42", "4a3c573574c6ddc62f668b06edc83d97",
    "694e02d7763a0488967d26f76cd6d67d", "386432c1adea166e2b231c8b5299554e", "5d75e5585964501902ac0ea5f396df91",
    "833830326a2eed26f5b17a9f86dfde97", "b53b3d8e17e109e5deb0b4f0a075462d", "e1c41ff35e44bdb73f20009387734082",
    "47427bc7ed4c8fca58877fac52b7b062", "05b159cccee39bb03b07903cf1e47136", "abbf3683ce35c1fd3bdfc64c4fdbfdf6",
    "211705199e5f22f49906c61649289518", "79f1dfbfe2b849d6e33d6306dbe044d1", "7b170eaac961c4cb5aae42a0965e1542",
    "875008aa2c06720288dfd1c4ef79ef58", "d5fb0378327ae39b07b11764eb2ca010", "af2cd8cbb3624b0ee9fbe43a6f544be0",
    "59def900db4d3db29bb839268872c96c", "2fe06e48137bf84c6567ea50815dff79", "69db94c5a69b2b6ead78c4bf50385027",
    "6e931f762f19088cf5527dbaae61a342", "d5b34befbfd61b5ad7b0f39139cb1c74", "5055f639f28ee80d6c6fca33eb3c8fd3",
    "eac188813548bbfa2cf65cf4465635fd", "8cd12b431a78e762de0821a06c9a8425", "1c60cf829b4da4c29e17edb7d3f7a6b8",
    "0610fe8749e32a33af7b3bb752426524", "af25307594b953054865f9fa9ccc98d2", "2cddae16ff6f12cd231a594e1e44827e",
    "f0f8a07aa2db72d7e9e754df05c2c54d", "51953ad77493534b2da54ee3d651f36e", "0db6a91f3ad24acae316779a15b33e60",
    "4f8074ace13cb38268200b3b035d09d5", "4f3fd2a4c04008bac91265ccd4afe561", "677e62ecdccb5bcfc3c9053170481be2",
    "85490ca6ef87c2bc4b2444868f8d0b1f", "303bc3e9280a787d4ce3ea09e03c4bb5", "0e8578ee83807f5fa4203271e4a1ccde",
    "b2c286e5e8fdfb2297e04914d4e85e04", "eefecb4978d59c0180c21248d2dca497", "206ed7f667a834f051ab2e6a3196f74f",
    "f859fc97e41e4d58bf351e1cff1c6ab7", "c3217a61af6ca84ddb05950c1ec572cc", "fd3edfed382716f1fa8cde616a2d2741",
    "5924ebbbc8e58a72c402e88933b933e6", "ec1ae3cf810998b099ee20b50547859d", "574e513e508e5c13eb6fa7391098e517",
    "482ca46ad8733005394c038738588c3d", "11f819665b95ede90a71d8dfe16dbe4d", "0f839e7d61407076d91dfd456f10b5c9",
    "517e7580ec69e276be00668c2047aa9a", "f7e286ebfe9cc317754af3613f20ec7b", "75d611d9f1b45f5acf219b775202e3a8",
    "46c559682c2d3ec7230777ff2418ee69", "8b277abdfa83cd7671fae7bd5f839bec", "18ac6c220c4a52caf745bc3fa7e34097",
    "9a643200174d93c765c91af6ac770881", "80347f2ebe726aaa856a5889a701bcef", "c5b735a8abe6240dcb8ac613890adbc7",
    "5d21e6aeb77e3f63fdf47e6dcd335d3d", "01f23ff5db0348572c9726134a30278a", "4d45ca462419daae9dfc4ad5db554f28",
    "caba2bc0ab51d3be878b95e22d80472b", "b52c13d535bae5e2db8097fa6e7950ac", "4511fd4d8d49731c9b2080b39a062ffb",
    "a8c505fbc9ee432ae16eba38094fe95c", "9ea7879f4b3aca35ab6d222d79011ed5", "763ef3d6c6d5062acd796fc86cd8f061",
    "b67eaeec8530914d924336c2f367c44e", "c99940a8c2373918e8edd50a69726f6d", "a61602d136456d0adb010a2f937c59d4",
    "1de7f972c660cc3ca53b8c2c8ab74037", "6447f8acc2215b21885654f609890486", "a68623e794c99423b82901d04f0da27b",
    "c3c8dfc87be938b18b8bbe4bb0581324", "f70ef8a0e97a5dadbc6e1587b84af975", "4fbecdd5efc5cc999f86cc3a95425e90",
    "de36e009c79061cf903a2325acda7961", "0bae3bd25b6c8aead55bc7e60300b7e7", "2ec696143d7e9df96e5ff87b40ea21d3",
    "60d00e2d8aea91a0bb6299d41587fcde", "82590664b3efe593f82b3f709bb3a982", "76fe341989327b2bedf57e565e715a66",
    "27726b2c99d0913c687a5f255ea3ae2a", "d96093cbfeeca3469e113a207bdc0850", "4bb0fd5bb36c57da9a2b80391db94347",
    "ca1f7d58755b8d989ea928292fb95142", "c82d51fac062559cb6bc129f84e5d168", "1035c16477ab2cc40da8a3ed92b7f1b4",
    "4dbf4c2d0eb51c0e4ad51008f8f521c3", "f9d8c4e76896506c9169f259669a95de", "16ecb6fad809204727ccb4c208abe933",
    "9c17955695f9c6684d6eb69408bcd521", "9b52f71db7b7463d76e1af732a7d2f5d", "a054b3f3ef2211d906bf2b735a809385",
    "8ec54801af136def25e1897828300529", "86a329db8305d348665ca9997dc031b8", "dc7b2e14ff8729e3e1b8e39cc5747359",
    "8bc28130bbc48adff439b776fe6efc56", "7d8dc134ee290ec4ea3bbd90bd5b1984", "0c3c7e7f92da164b1b76bf472e54d975",
    "946ec1cfb85b406f5bd42e3636f20332", "9038531b5a6aa0db3dbba42d53ae225a", "d4e41470d1f2d430eca899cc1ae6e120",
    "755ab9d55bf6d8d650a882a466866e09", "a523a5b745aeeec74c12575d0d6fdeac", "c0ec0a214fcd9fdb5b8b6ea386ce8cb9",
    "21606c3bcb98198ad94813c87b550374", "27138b23f24093210b2f59ce89cbd494", "ad1ead10bfd261d336285814e936e55f",
    "c8ce83bbf6c61364ec65cf27cc0f8ec0", "0524de005b7cabc86023e528ff63b03f", "72797c5f4f73918a59fcbcd05cc6720a",
    "faefde2766d9734bf91dfdc71e42a8dc", "ca94181d1a54301cccca29f6360f6424", "9a7a7c5fb0e407a3adfbcc4f6476ca69",
    "20e26d4660afd0f7ff8937fa064d8895", "34a8f6d4b607ad3abbb4c4a2dfff2c8a", "cc5fda8676315d109c44ce49b6a31954",
    "0b8f652ab62c72707aaeb7640e083e18", "b0ce766d0aa16c069a5d25bcb0968d17", "a58e1f96175071467a1168c882414769",
    "c2be1965c0ba7eb74ce5ec24da58c7eb", "88df1b49257821807d7297930d65cc75", "27a38c9a68ef65c49b35653e4dda1523",
    "5be49e8020f1474727aa97a83881b0af", "734bb7a7493b9b69a64f0e92fb3b9f13", "be3b2d0a1773a81583a2d9acd6dbedf4",
    "b36c788ae6b508a3494d243c0dd3809c", "1e93c42843e58100adda3e2629ae7cdd", "0b367567252c81371fbd76096d633eca",
    "e7ea7b0c2b586e14c2475cb83439c73d", "2b0967a504c58351441bf64504b5d1b4", "64593d58757f9b5db6df2dc2d581f860",
    "1c9f1d70c5ed9f261942eee511e5b2f7", "5ffd9fbc0393fe853de5c21e96541014", "948dc2eb7fc3c6515d2a6b5536830fa4",
    "80e7244780a19c5369441a090221669d", "1c64d0421c1dfd46cc7003a50f5d0b59", "3a0870e687c9406c2f081d7260be5802",
    "2c31118bff7798fdce56766d4b468215", "ef0a88b56f5f939a560d72f04f60717b", "e1e8a52e4d867fa1af0479dd4e8c9b49",
    "673f0276b5fb4a69569c786e8d328519", "994b1a227ce02a1b5db2327780643b22", "0034d547ce83598d2fde906e1a3f8c52",
    "ffeddd509b950c22cbe1192b16094c20", "52b04a553cfa3055abd718ff312e6159", "de73bdf8e66172ce21cf379fa5fe59df",
    "816842902b8541bc6e251f9df3997eb7", "4e698e625c192065c4f61965f896103e", "f3002ab12260b60fd89d34b181011eb7",
    "35314d4ffaabdf2ffecb1275b703bf3a", "a849de53555a2f5a41682407b3aaf2f4", "96f7a2756ee3a1492c61f1c91de808e2",
    "2862ee2e28f5f3ec8b3e72f64e6a1f16", "9dc7bb57c77611440e011c6734fdfcf3", "73da9845fa52981ccf576c02a46eeaa1",
    "36e985e76631671812a86d474187eb85", "5574a1f779f577e91fe4819f215dcd34", "23a6d55ea3e0136e6d488d9e29020966",
    "fd100650e2b2d964797c0a4ec566b2ca", "e74569152715df56697d5a2691a4c331", "1f31d458357dca4a3210dce55715ff9d",
    "17da0b718fa183841396b8c032003f77", "84597fd1a39f53350c9fd17cfc546249", "aef15ee3a01257eb18be021e40931e7f",
    "b7446ff0acda4b4ac34b27fd120d84c9", "83a32618c00e9dc6941fff954f04f9de", "f3acd91bb24f393d7365bcf456ebbfca",
    "7e0b3f6cbeeaae0c9879ff4e10445372", "9c0f5ab5b8498471ccb1e571af7c7823", "931a36ec255d71fde39281248a8efef4",
    "6d4d7de9cd08507727943cca23d78c25", "4c4842f6b084935dd32fd0d7029d05ca", "99d3c0360066685dde1aa3ef8f80bc92",
    "994845f2a98df21af3412a9f46853194", "d4afa833a77d18614b92eed3f246fdd8", "f823b470d53062b17572210d4714fb02",
    "1145362951101212565c0e73ab2aa43b", "0a3bff71d4e845d3063f6492601499d2", "990ad8c25668836e3d7eb2ab7d916297",
    "793cfcd33d7e9bd897321c80af356761", "c59153d4e22bf069c76c089cf4810294", "4f81670c0b668ba9aceaa72e8e278f03",
    "70cc81ea3c59ad6013d1e87d5a8e6918", "767feca71e5cbdc03da40e8492ab0861", "bae79b067427f9db963a4d01155d5308",
    "e2788cc2e374c115aa363d5ca5cdd156", "a77e0c0cfb058b1f1becf1473d3afd41", "8b27765f3e81f42b2d6254efba50f586",
};

TEST(Md5, AgreesWithHashlibOverEveryLengthUpTo200Bytes) {
  // Length and seed must stay as they were when the digest table was made; another pattern would
  // fail at every length but 0.
  const bytes input = pattern(200, 0x5A);
  // The bound is inclusive: lengths 0 to 200 use all 201 entries of the table.
  for (size_t n = 0; n <= 200; ++n) EXPECT_EQ(md5_hex(input.data(), n), hashlib_digests[n]) << n << " bytes";
}

TEST(Md5, InputInPiecesGivesTheDigestOfTheWhole) {
  const bytes input = pattern(200, 0x5A);
  // These lie around the points where padding changes. 55 + 1 + 8 = 64 just fits one block, 56
  // spills into a second, 63 to 65 straddle a full block, and 119 is 64 + 55, the same edge one
  // block later.
  for (size_t n : {55u, 56u, 63u, 64u, 65u, 119u, 128u, 200u}) {
    // Cuts at 0 and at n are included, so an update with no bytes must leave the digest unchanged,
    // both before and after the data.
    for (size_t cut = 0; cut <= n; ++cut) {
      md5_ctx ctx;
      md5_init(&ctx);
      md5_update(&ctx, input.data(), unsigned(cut));
      md5_update(&ctx, input.data() + cut, unsigned(n - cut));
      uint8_t d[16];
      md5_final(d, &ctx);
      ASSERT_EQ(hex(d, 16), hashlib_digests[n]) << n << " bytes cut at " << cut;
    }
  }
}

TEST(Md5, FinalClearsTheContext) {
  md5_ctx ctx;
  md5_init(&ctx);
  // Six bytes are less than a block, so they wait in the context's buffer until the end, which is
  // where a leftover copy could remain.
  md5_update(&ctx, reinterpret_cast<const uint8_t*>("secret"), 6);
  uint8_t d[16];
  md5_final(d, &ctx);
  const md5_ctx zero{};
  // Compares the full size of the context, so chaining values, length and buffer must all be zero
  // once the digest is out.
  EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
}

// --- The signature option ----------------------------------------------------------

constexpr const char* KEY = "kiwa and the kernel";

// The first argument is a copy, so the caller's bytes stay as they are and the copy can be
// extended and returned.
bytes cat_bytes(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Helpers for a peer that shares a key with the stack. They keep our_port, our_seq and peer_ack in
// step with the socket, because the fixture builds the peer's next segments from them.
class TcpMd5 : public tcp_fixture {
 protected:
  // The peer signs its segments with the key (null: unsigned).
  static tcp_change signed_with(const char* key, const bytes& before = {}) {
    // Captured by value because the change runs after this call has returned. For the key that
    // copies just the pointer, so its text has to live until then; string literals do.
    return [key, before](tcp_fields& f) {
      // Replaces whatever options the segment had, so an MSS has to be passed in as before to be
      // sent along.
      f.options = cat_bytes(before, opt_md5());
      f.md5_key = key;
    };
  }
  // A keyed active open: the key goes in between the open and the SYN.
  sent_tcp keyed_start(_tcp_Socket& s, const char* key = KEY) {
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has one
    // to return.
    EXPECT_EQ(tcp_open(&s, 0, TCP_PEER, TCP_PEER_PORT, nullptr), 1);
    // The open has made the record ready but the SYN has not been taken from the wire yet, so
    // setting the key here gets the SYN signed too.
    tcp_md5_secret(&s, key);
    our_port = s.own_port;
    return wait_for_syn();
  }
  void keyed_open(_tcp_Socket& s) {
    sent_tcp syn = keyed_start(s);
    ASSERT_TRUE(md5_signed(syn, KEY));
    // The SYN takes one sequence number, so the peer acknowledges syn.seq + 1.
    our_seq = syn.seq + 1;
    peer_ack = our_seq;
    peer_sends(SYN | ACK, {}, signed_with(KEY, opt_mss(1460)));
    ASSERT_EQ(s.state, ESTAB);
    // Takes the final ACK of the handshake out of the collected segments, so a test that opens
    // with this starts with none waiting.
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(md5_signed(out[0], KEY));
  }
  // A keyed listener on TCP_SERVICE.
  void keyed_listen(_tcp_Socket& s) {
    // The key can be set only now: a record that is not open refuses it.
    ASSERT_EQ(tcp_listen(&s, TCP_SERVICE, 0, 0, nullptr, 0), 1);
    tcp_md5_secret(&s, KEY);
    our_port = TCP_SERVICE;
  }
};

// A row builds one datagram and states what tcp_md5_verify returns for it: 1 for a good signature,
// 0 otherwise. The options are given apart from the key, so that a row can place the signature
// badly or leave it out.
struct verify_case {
  const char* name;
  bytes options;
  const char* key;       // the peer's signing key, null: none
  bytes data;
  int want;
  // Runs on the finished datagram, which makes the change look like damage on the way rather than
  // something the peer signed.
  std::function<void(bytes& datagram)> after = nullptr;   // changes made after signing
};

TEST_F(TcpMd5, VerifyFindsAndChecksTheSignature) {
  bytes nop_nop_md5 = cat_bytes({1, 1}, opt_md5());
  // The option block already ends in two NOPs, so with two in front it is 22 bytes. Cutting it to
  // 20 drops the trailing pair and leaves a whole number of header words.
  nop_nop_md5.resize(20);
  // The right kind but 16 long instead of 18, so it has room for 14 digest bytes and not 16. Four
  // NOPs fill it up to 20 bytes.
  bytes md5_16 = {19, 16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 1, 1, 1, 1};
  // The rows with lengths 0 and 1 must end the search, since neither covers its own two-byte head.
  // {30, 24} spans itself and the 20 bytes after it, so the signature there is just another
  // option's content. In the edits, 20 skips the IP header: byte 1 is the low half of the source
  // port, and bytes 16 and 17 are the checksum, which the signature counts as zero, so changing it
  // does no harm.
  const verify_case cases[] = {
      {"no option", {}, nullptr, text("abc"), 0},
      {"MD5 NOP NOP", opt_md5(), KEY, text("abc"), 1},
      {"NOP NOP MD5", nop_nop_md5, KEY, text("abc"), 1},
      {"behind MSS and timestamps", cat_bytes(cat_bytes(opt_mss(1400), opt_timestamp(1, 2)), opt_md5()), KEY,
       text("abc"), 1},
      {"no data", opt_md5(), KEY, {}, 1},
      {"wrong key", opt_md5(), "another key", text("abc"), 0},
      {"option of length 16", md5_16, KEY, text("abc"), 0},
      {"end of options before it", cat_bytes({0, 0, 0, 0}, opt_md5()), KEY, text("abc"), 0},
      {"length 0 before it", cat_bytes({8, 0, 1, 1}, opt_md5()), KEY, text("abc"), 0},
      {"length 1 before it", cat_bytes({8, 1, 1, 1}, opt_md5()), KEY, text("abc"), 0},
      {"inside another option", cat_bytes({30, 24, 1, 1}, opt_md5()), KEY, text("abc"), 0},
      {"data changed after signing", opt_md5(), KEY, text("abc"),
       0, [](bytes& d) { d.back() ^= 1; }},
      {"port changed after signing", opt_md5(), KEY, text("abc"),
       0, [](bytes& d) { d[20 + 1] ^= 1; }},
      {"checksum field changed after signing", opt_md5(), KEY, text("abc"),
       1, [](bytes& d) { d[20 + 16] ^= 0xFF; }},
  };
  _tcp_Socket s;
  // The verifier is called directly and never sees a state change, so one listener with a key
  // serves all rows.
  ASSERT_EQ(tcp_listen(&s, TCP_SERVICE, 0, 0, nullptr, 0), 1);
  tcp_md5_secret(&s, KEY);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcp_fields f;
    f.src = TCP_PEER;
    f.dst = TCP_OWN;
    f.sport = TCP_PEER_PORT;
    f.dport = TCP_SERVICE;
    f.seq = 1000;
    f.ack = 2000;
    f.flags = ACK;
    f.options = c.options;
    f.md5_key = c.key;
    bytes d = tcp_datagram(f, c.data);
    if (c.after) c.after(d);
    const auto* ip = reinterpret_cast<const ip4_header*>(d.data());
    // The verifier gets the IP header for its addresses and a reader that starts at the TCP
    // header.
    EXPECT_EQ(tcp_md5_verify(&s, ip, bounded_reader(d.data() + 20, d.size() - 20)), c.want);
  }
}

TEST_F(TcpMd5, VerifyWithoutAKeyLooksAtNothing) {
  _tcp_Socket s;
  ASSERT_EQ(tcp_listen(&s, TCP_SERVICE, 0, 0, nullptr, 0), 1);
  // An IPv6 header and no segment at all: a look would stop at the assertion.
  const uint8_t ip6[40] = {0x60};
  // Without a key the answer is 0 before the header's version is looked at, so sockets that use no
  // signatures are not touched by the IPv4 assertion.
  EXPECT_EQ(tcp_md5_verify(&s, reinterpret_cast<const ip4_header*>(ip6), bounded_reader()), 0);
  tcp_md5_secret(&s, KEY);
  // The death test matches what the dying process writes to standard error, so the assertion text
  // has to go there.
  print_to_stderr();
  EXPECT_DEATH(tcp_md5_verify(&s, reinterpret_cast<const ip4_header*>(ip6), bounded_reader()),
               "tcp_md5 \\([0-9]+\\): Assertion `ip->ver == 4' failed");
}

TEST_F(TcpMd5, VerifyReadsNothingPastTheHeader) {
  _tcp_Socket s;
  ASSERT_EQ(tcp_listen(&s, TCP_SERVICE, 0, 0, nullptr, 0), 1);
  tcp_md5_secret(&s, KEY);
  // A signature option cut by the end of the header: the segment is held in
  // a block of exactly its size, so a read past it is a sanitizer report.
  for (const bytes& options : {bytes{1, 1, 19, 18}, bytes{19, 18, 0, 0}, bytes{1, 1, 1, 19}}) {
    // No signing key is set, so the options go out exactly as written above.
    tcp_fields f;
    f.src = TCP_PEER;
    f.dst = TCP_OWN;
    f.flags = ACK;
    f.options = options;
    bytes d = tcp_datagram(f, {});
    std::vector<uint8_t> exact(d.begin() + 20, d.end());
    exact.shrink_to_fit();
    // Copied out of the datagram, where the bytes would sit behind the IP header in a larger
    // block.
    auto* block = new uint8_t[exact.size()];
    std::memcpy(block, exact.data(), exact.size());
    EXPECT_EQ(tcp_md5_verify(&s, reinterpret_cast<const ip4_header*>(d.data()),
                             bounded_reader(block, exact.size())), 0);
    delete[] block;
  }
}

TEST_F(TcpMd5, EveryKindOfSegmentOfAKeyedSocketIsSigned) {
  for (int ts : {0, 1}) {
    SCOPED_TRACE(ts ? "with timestamps" : "without timestamps");
    // Set before the opens, because the SYN is what offers timestamps.
    tcp_opt_ts = ts;
    advance(200);   // resets are spaced apart
    std::vector<sent_tcp> all;
    // Collects across the steps of this pass, so that signatures and flags can be checked together
    // at the end.
    auto take = [&] {
      auto out = sent();
      all.insert(all.end(), out.begin(), out.end());
    };
    // Active: SYN, the ACK of the SYN-ACK, data, FIN, and the abort's RST.
    _tcp_Socket a;
    sent_tcp syn = keyed_start(a);
    all.push_back(syn);
    // 20 bytes of header, 4 of MSS and 20 for the padded signature make 44; timestamps with their
    // padding add 12 and make 56.
    EXPECT_EQ(syn.hlen, ts ? 56u : 44u);
    // The announced MSS stays 1460: the room the signature takes is not subtracted from it.
    EXPECT_EQ(syn.mss, 1460);
    our_seq = syn.seq + 1;
    peer_ack = our_seq;
    peer_sends(SYN | ACK, {}, signed_with(KEY, opt_mss(1460)));
    ASSERT_EQ(a.state, ESTAB);
    take();
    ASSERT_EQ(sock_fastwrite(&a, text("signed data").data(), 11), 11);
    take();
    // Acknowledges the 11 bytes of "signed data", so they are not sent again and counted as a
    // second data segment.
    peer_ack += 11;
    peer_sends(ACK, {}, signed_with(KEY));
    // A signed reset inside the window but not at its edge: asked about
    // with a bare acknowledgement.
    deliver([&] {
      // 100 past the expected number is inside the window but not at rcv_nxt. Such a reset could
      // be a stray, so it is questioned and the connection stays up.
      tcp_fields f = segment(RST | ACK);
      f.seq += 100;
      signed_with(KEY)(f);
      return f;
    }());
    auto challenge = sent();
    ASSERT_EQ(challenge.size(), 1u);
    EXPECT_EQ(challenge[0].flags, ACK);
    // 20 bytes of header and 20 of signature: the challenge carries no other option, in either
    // pass.
    EXPECT_EQ(challenge[0].hlen, 40u);
    all.insert(all.end(), challenge.begin(), challenge.end());
    _tcp_close(&a);
    take();
    TCP_ABORT(&a);
    take();
    // Passive: the SYN-ACK, and the reset a SYN-SENT socket gives a stray ACK.
    _tcp_Socket p;
    keyed_listen(p);
    // The first connection moved this on; the second peer starts from its own initial number
    // again.
    peer_seq = TCP_PEER_ISN;
    peer_sends(SYN, {}, [&](tcp_fields& f) {
      // A port of its own keeps this peer apart from the first connection.
      f.sport = 4001;
      signed_with(KEY, opt_mss(1460))(f);
    });
    take();
    _tcp_Socket r;
    keyed_start(r);
    peer_sends(ACK, {}, [&](tcp_fields& f) {
      f.dport = r.own_port;
      // Matches nothing the socket has sent, so in SYNSENT it is answered with a reset, which has
      // to be signed as well.
      f.ack = 12345;
      signed_with(KEY)(f);
    });
    take();
    // Gathers the flags seen, so the test fails if one of the kinds was never sent and its
    // signature therefore never checked.
    uint8_t kinds = 0;
    for (const auto& t : all) {
      EXPECT_TRUE(md5_signed(t, KEY)) << "flags " << int(t.flags);
      kinds |= t.flags;
      if (t.flags & RST) {
        // A reset carries the signature and nothing else, so its header is 40 bytes even when
        // timestamps are on.
        EXPECT_EQ(t.hlen, 40u);
      }
    }
    EXPECT_EQ(kinds & (SYN | ACK | FIN | RST), SYN | ACK | FIN | RST);
    // The flags alone would not show where they came from. One data segment, one SYN-ACK from the
    // listener and two resets, the abort's and the one for the stray ACK, confirm that each step
    // did send its segment.
    size_t data_segments = 0, syn_acks = 0, resets = 0;
    for (const auto& t : all) {
      data_segments += !t.data.empty();
      syn_acks += (t.flags & (SYN | ACK)) == (SYN | ACK);
      resets += (t.flags & RST) != 0;
    }
    EXPECT_EQ(data_segments, 1u);
    EXPECT_EQ(syn_acks, 1u);
    EXPECT_EQ(resets, 2u);
    sock_abort(&p);
    sock_abort(&r);
    // Clears the frames the two aborts may have left, so that they do not count in the next pass.
    wire_sent();
  }
}

TEST_F(TcpMd5, AKeyedConnectionTakesOnlySegmentsSignedWithItsKey) {
  // The accepted row comes last because it moves rcv_nxt and leaves 5 bytes in the buffer, while
  // the rows before it expect an empty one.
  const struct {
    const char* name;
    tcp_change sign;
    bool taken;
  } cases[] = {
      {"unsigned", nullptr, false},
      {"another key", signed_with("another key"), false},
      {"option of length 16",
       [](tcp_fields& f) { f.options = {19, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1}; },
       false},
      {"signed", signed_with(KEY), true},
  };
  _tcp_Socket s;
  keyed_open(s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t before = s.rcv_nxt;
    tcp_fields f = segment(ACK | PSH);
    // A null change leaves the std::function empty, which tests false, and the segment goes out
    // unsigned.
    if (c.sign) c.sign(f);
    deliver(f, text("hello"));
    // Long enough for a delayed acknowledgement to appear, so an empty result means no answer at
    // all and not one still to come.
    advance(300);
    auto out = sent();
    if (c.taken) {
      EXPECT_EQ(s.rx_len, 5);
      EXPECT_EQ(s.rcv_nxt, before + 5);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].ack, before + 5);
      EXPECT_TRUE(md5_signed(out[0], KEY));
    } else {
      EXPECT_EQ(s.rx_len, 0);
      EXPECT_EQ(s.rcv_nxt, before);
      // A segment with a bad signature is dropped in silence: not even a duplicate acknowledgement
      // goes back.
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST_F(TcpMd5, OnlyASignedResetEndsAKeyedConnection) {
  _tcp_Socket s;
  keyed_open(s);
  // Right in sequence, but forged: no signature.
  deliver(segment(RST | ACK));
  EXPECT_EQ(s.state, ESTAB);
  EXPECT_TRUE(tcp_linked(&s));
  // The three resets have the same flags and sequence number and differ only in their signature,
  // so that alone decides the outcome.
  tcp_fields forged = segment(RST | ACK);
  signed_with("guessed key")(forged);
  deliver(forged);
  EXPECT_EQ(s.state, ESTAB);
  tcp_fields real = segment(RST | ACK);
  signed_with(KEY)(real);
  deliver(real);
  // The signed reset is obeyed at once: the record leaves the list of sockets and keeps the reason
  // as its error text.
  EXPECT_FALSE(tcp_linked(&s));
  EXPECT_STREQ(sock_error_text(&s), "Remote reset connection");
}

TEST_F(TcpMd5, AKeyedListenerStaysUnboundUntilASignedSyn) {
  _tcp_Socket s;
  keyed_listen(s);
  // The cast gives both elements the type const char*; a bare nullptr beside a string literal has
  // no common type for the list.
  for (const char* key : {static_cast<const char*>(nullptr), "another key"}) {
    SCOPED_TRACE(key ? key : "unsigned");
    tcp_fields syn = segment(SYN);
    // The unsigned SYN still offers an MSS, so apart from the signature it is an ordinary opening.
    syn.options = opt_mss(1460);
    if (key) signed_with(key, opt_mss(1460))(syn);
    deliver(syn);
    EXPECT_EQ(s.state, LISTEN);
    // The signature has to be checked before the listener takes over any address. Otherwise a SYN
    // without the key would occupy it and keep the real peer out.
    EXPECT_EQ(s.peer_ip, 0u);
    EXPECT_EQ(s.peer_port, 0);
    EXPECT_EQ(s.own_ip, 0u);
    EXPECT_TRUE(sent().empty());
  }
  peer_sends(SYN, {}, signed_with(KEY, opt_mss(1460)));
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, SYN | ACK);
  EXPECT_TRUE(md5_signed(out[0], KEY));
  // Past our SYN, which takes one number, so the peer's signed ACK completes the handshake.
  our_seq = out[0].seq + 1;
  peer_ack = our_seq;
  peer_sends(ACK, {}, signed_with(KEY));
  EXPECT_EQ(s.state, ESTAB);
  EXPECT_EQ(s.peer_port, TCP_PEER_PORT);
}

// --- The key's lifetime ----------------------------------------------------------

TEST_F(TcpMd5, ReplacingTheKeyKeepsOneCopy) {
  _tcp_Socket s;
  ASSERT_EQ(tcp_open(&s, 0, TCP_PEER, TCP_PEER_PORT, nullptr), 1);
  // Read after the open, so that what follows measures the key's copy alone.
  const unsigned long base = fortify_get_current();
  // The result is null when there was no key before and non-null when one was replaced. It is null
  // for a refusal on a closed record too, so failures have to be read from stack_errno.
  EXPECT_EQ(tcp_md5_secret(&s, "first"), nullptr);
  EXPECT_NE(tcp_md5_secret(&s, "second key"), nullptr);
  EXPECT_NE(tcp_md5_secret(&s, "third"), nullptr);
  // sizeof counts the terminator, so 6 bytes are held. Had the first or second copy stayed behind,
  // the sum would be larger.
  EXPECT_EQ(fortify_get_current(), base + sizeof "third");
  EXPECT_STREQ(s.secret, "third");
  // A null key takes the signature off the socket and frees the copy.
  EXPECT_NE(tcp_md5_secret(&s, nullptr), nullptr);
  EXPECT_EQ(s.secret, nullptr);
  EXPECT_EQ(fortify_get_current(), base);
}

TEST_F(TcpMd5, TheKeyGoesWithTheRecordAndStaysWithAListener) {
  // Measured before the first open. Each ending below must bring the count back to this value, so
  // a leaked key would show at the very step that lost it.
  const unsigned long base = fortify_get_current();
  // Ended by an abort, by the peer's reset, and by opening the record again.
  _tcp_Socket a;
  keyed_open(a);
  TCP_ABORT(&a);
  EXPECT_EQ(a.secret, nullptr);
  EXPECT_EQ(fortify_get_current(), base);
  wire_sent();

  _tcp_Socket b;
  keyed_open(b);
  // The peer's reset frees the key on its own, without a call from the application.
  peer_sends(RST | ACK, {}, signed_with(KEY));
  EXPECT_FALSE(tcp_linked(&b));
  EXPECT_EQ(fortify_get_current(), base);

  _tcp_Socket c;
  keyed_start(c);
  // Opening a record that is still waiting for its SYN-ACK starts it afresh: the earlier key is
  // freed and not carried into the new connection.
  ASSERT_EQ(tcp_open(&c, 0, TCP_PEER, TCP_PEER_PORT, nullptr), 1);
  EXPECT_EQ(c.secret, nullptr);
  EXPECT_EQ(fortify_get_current(), base);
  sock_abort(&c);
  wire_sent();

  // A listener whose half-open connection is reset takes the next peer with
  // the same key.
  _tcp_Socket l;
  keyed_listen(l);
  // The address is kept as well as the text: equal pointers later show that the listener held on
  // to the same copy and did not make another.
  const char* key = l.secret;
  peer_sends(SYN, {}, signed_with(KEY));
  ASSERT_EQ(l.state, SYNREC);
  // at(0) throws if no SYN-ACK was sent, which ends the test there instead of reading an empty
  // list.
  peer_ack = sent().at(0).seq + 1;
  // Ends the half-open connection. Here the record goes back to LISTEN and is used again, so its
  // key must survive, unlike in the cases above.
  peer_sends(RST | ACK, {}, signed_with(KEY));
  ASSERT_EQ(l.state, LISTEN);
  EXPECT_EQ(l.secret, key);
  EXPECT_STREQ(l.secret, KEY);
  advance(200);
  // A different initial number makes this a new connection attempt and not a repeat of the first
  // SYN.
  peer_seq = TCP_PEER_ISN + 100;
  peer_sends(SYN, {}, signed_with(KEY));
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, SYN | ACK);
  EXPECT_TRUE(md5_signed(out[0], KEY));
  // Ending the listener itself does free the key, which the count below confirms.
  sock_abort(&l);
  EXPECT_EQ(fortify_get_current(), base);
}

TEST_F(TcpMd5, AKeyIsRefusedWhereItCouldNotHold) {
  const unsigned long base = fortify_get_current();
  // A record that is not open keeps nothing.
  _tcp_Socket idle{};
  // Cleared first, so that an error left from earlier cannot pass for the one expected here.
  set_stack_errno(0);
  EXPECT_EQ(tcp_md5_secret(&idle, KEY), nullptr);
  EXPECT_EQ(stack_errno, E_BADF);
  EXPECT_EQ(idle.secret, nullptr);
  // An IPv6 socket: its segments could not be signed.
  _tcp_Socket six;
  ASSERT_EQ(tcp_listen(&six, TCP_SERVICE, 0, 0, nullptr, 0), 1);
  // Set by hand after an ordinary listen, so that this flag is what the refusal depends on.
  six.is_ip6 = 1;
  set_stack_errno(0);
  tcp_md5_secret(&six, KEY);
  EXPECT_EQ(stack_errno, E_AFNOSUPPORT);
  EXPECT_EQ(six.secret, nullptr);
  // No memory for the copy: said so, and the socket has no key.
  _tcp_Socket t;
  // The next port, because the listener above is still open on TCP_SERVICE.
  ASSERT_EQ(tcp_listen(&t, TCP_SERVICE + 1, 0, 0, nullptr, 0), 1);
  // The listener is opened before this, so the failure falls on the copy of the key and not on the
  // open.
  int old = fortify_set_fail_rate(100);
  set_stack_errno(0);
  tcp_md5_secret(&t, KEY);
  // Put back before the checks, so that later allocations work whatever their outcome.
  fortify_set_fail_rate(old);
  EXPECT_EQ(stack_errno, E_NOMEM);
  EXPECT_EQ(t.secret, nullptr);
  // None of the three refusals left a copy behind.
  EXPECT_EQ(fortify_get_current(), base);
}

}  // namespace
}  // namespace kiwa
