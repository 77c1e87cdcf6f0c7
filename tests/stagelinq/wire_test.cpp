/*
 * Pins the StageLinQ byte layouts by comparing the encoders and parsers with bytes assembled by
 * hand. The expected packets come from cat, u32 and ascii16 in wire_bytes.h rather than from the
 * encoder under test, so a mistake in the encoder cannot hide in the expectation. Strings are
 * covered first, then the discovery and directory messages built from them, and last the client
 * token that observers share.
 */
#include "stagelinq/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stagelinq/observer.h"
#include "wire_bytes.h"

namespace stagelinq {
namespace {

using namespace stagelinq::test;
// Differs from a default Instant, so the last_seen check fails if the parser does not store the
// time it was given.
const rt::Instant kNow = rt::Instant{} + std::chrono::hours(2);
const Token kTok = {0x11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

B token_bytes() { return B(kTok.begin(), kTok.end()); }

// The length prefix counts bytes, not characters: "Ab" gives 4. For U+1F3B5, subtracting 0x10000
// leaves 0xF3B5; its upper ten bits, 0x3C, give D83C and its lower ten, 0x3B5, give DFB5. Each row
// is also decoded back.
TEST(NetworkString, EncodeTable) {
  struct Case {
    std::string text;
    B bytes;
  } cases[] = {
      {"", {0, 0, 0, 0}},
      {"Ab", {0, 0, 0, 4, 0, 'A', 0, 'b'}},
      {"\xC3\xA9", {0, 0, 0, 2, 0x00, 0xE9}},                      // é
      {"\xF0\x9F\x8E\xB5", {0, 0, 0, 4, 0xD8, 0x3C, 0xDF, 0xB5}},  // U+1F3B5 as a surrogate pair
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_network_string(c.text), c.bytes) << c.text;
    auto d = decode_network_string(c.bytes);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(d->text, c.text);
    EXPECT_EQ(d->consumed, c.bytes.size());
  }
}

// consumed includes the four prefix bytes, so an announced length of 5 gives 9. The needed size is
// also prefix plus length: 0xFFFFFFFF must yield 4294967299, which a 32-bit sum would wrap to 3.
TEST(NetworkString, DecodeTable) {
  struct Case {
    B bytes;
    std::string text;  // or the error
    std::size_t consumed;
    bool ok;
  } cases[] = {
      {{0, 0, 0, 5, 0, 'h', 0, 'i', 0x41, 0xFF}, "hi", 9, true},  // odd length: last byte counted, not used
      {{0, 0, 0, 2, 0, 'x', 9, 9}, "x", 6, true},                 // bytes after the string untouched
      {{0, 0, 0}, "buffer too short for network string length", 0, false},
      {{0, 0, 0, 8, 0, 'a'}, "buffer too short for network string: need 12 have 6", 0, false},
      {{0xFF, 0xFF, 0xFF, 0xFF}, "buffer too short for network string: need 4294967299 have 4", 0, false},
      {{0, 0, 0, 2, 0xD8, 0x00}, "utf16 decode: invalid utf-16: lone surrogate found", 0, false},
      {{0, 0, 0, 4, 0xDC, 0x00, 0, 'a'}, "utf16 decode: invalid utf-16: lone surrogate found", 0, false},
  };
  for (const auto& c : cases) {
    auto d = decode_network_string(c.bytes);
    ASSERT_EQ(d.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(d->text, c.text);
      EXPECT_EQ(d->consumed, c.consumed);
    } else {
      EXPECT_EQ(d.error(), c.text);
    }
  }
  // The lossy decoder takes bare UTF-16 without a length prefix. The lone surrogate becomes U+FFFD
  // and the odd last byte is dropped. The expected literal is split because "a" would otherwise be
  // read as part of the \xBD escape.
  EXPECT_EQ(decode_utf16be_lossy(B{0xD8, 0x00, 0, 'a', 7}),
            "\xEF\xBF\xBD"
            "a");
}

TEST(Discovery, BridgeAnnouncementsFollowTheLayout) {
  const B howdy = cat({{'a', 'i', 'r', 'D'},
                       token_bytes(),
                       ascii16("ro2"),
                       ascii16("DISCOVERER_HOWDY_"),
                       ascii16("vururerezu"),
                       ascii16("2.2.0"),
                       {0, 0}});
  // 4 magic + 16 token + 10 + 38 + 24 + 14 for the four strings with their prefixes + 2 port bytes
  // = 108. EXIT is one letter shorter than HOWDY, hence 106 below.
  EXPECT_EQ(howdy.size(), 108u);
  EXPECT_EQ(build_discovery_packet(kTok, "ro2", "DISCOVERER_HOWDY_", 0), howdy);
  EXPECT_EQ(build_discovery_packet(kTok, "ro2", "DISCOVERER_EXIT_", 0).size(), 106u);
}

TEST(Discovery, ParseTable) {
  const auto ip = asio::ip::make_address_v4("169.254.0.9");
  // The port is passed as raw bytes so that rows can shorten or omit it; the default 0xC3 0x50 is
  // 50000.
  auto packet = [](const std::string& action, B port = {0xC3, 0x50}, const std::string& name = "JP11") {
    return cat({{'a', 'i', 'r', 'D'},
                token_bytes(),
                ascii16("src"),
                ascii16(action),
                ascii16(name),
                ascii16("4.0"),
                port});
  };
  // The smallest complete packet: 4 + 16 + four empty strings of 4 bytes + 2 = 38. It is refused
  // for its action, not its size, as the 48-byte one with HOWDY shows.
  B empty38 = cat({{'a', 'i', 'r', 'D'}, token_bytes(), u32(0), u32(0), u32(0), u32(0), {0, 1}});
  B empty_howdy =
      cat({{'a', 'i', 'r', 'D'}, token_bytes(), u32(0), ascii16("HOWDY"), u32(0), u32(0), {0, 1}});
  B thirty_three(33, 0);
  std::copy_n("airD", 4, thirty_three.begin());
  B bad_magic = packet("DISCOVERER_HOWDY_");
  bad_magic[0] = 'x';
  // Byte 23 is the low byte of the source name's length, which starts at offset 20. The name then
  // claims 255 bytes where 68 follow.
  B broken_string = packet("DISCOVERER_HOWDY_");
  broken_string[23] = 0xFF;  // the source name announces far more bytes than there are
  struct Case {
    const char* what;
    B bytes;
    bool ok;
  } cases[] = {
      {"howdy", packet("DISCOVERER_HOWDY_"), true},
      {"howdy inside a longer action", packet("xxHOWDYxx"), true},
      {"trailing bytes after the port", cat({packet("DISCOVERER_HOWDY_"), {1, 2, 3}}), true},
      {"exit", packet("DISCOVERER_EXIT_"), false},
      {"lower-case howdy", packet("howdy"), false},
      {"one port byte", packet("DISCOVERER_HOWDY_", {0xC3}), false},
      {"no port", packet("DISCOVERER_HOWDY_", {}), false},
      {"33 bytes", thirty_three, false},
      {"38 bytes, empty action", empty38, false},
      {"48 bytes, action HOWDY", empty_howdy, true},
      {"wrong magic", bad_magic, false},
      {"string past the end", broken_string, false},
  };
  // An action is accepted when it contains HOWDY anywhere, in upper case.
  for (const auto& c : cases) {
    auto d = parse_discovery_packet(c.bytes, ip, kNow);
    EXPECT_EQ(d.has_value(), c.ok) << c.what;
  }
  auto d = parse_discovery_packet(packet("DISCOVERER_HOWDY_"), ip, kNow);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->source_name, "src");
  EXPECT_EQ(d->software_name, "JP11");
  EXPECT_EQ(d->software_version, "4.0");
  EXPECT_EQ(d->token, kTok);
  EXPECT_EQ(d->ip, ip);
  EXPECT_EQ(d->port, 50000);
  EXPECT_EQ(d->last_seen, kNow);
}

TEST(Directory, MessagesFollowTheLayout) {
  // The leading number tells the directory messages apart: 0 announces a service, 1 carries a
  // timestamp, 2 requests services.
  EXPECT_EQ(build_service_request(kTok), cat({u32(2), token_bytes()}));
  const B announcement = cat({u32(0), token_bytes(), ascii16("StateMap"), {0xA4, 0x55}});
  EXPECT_EQ(announcement.size(), 42u);
  EXPECT_EQ(build_service_announcement(kTok, "StateMap", 0xA455), announcement);
  EXPECT_EQ(build_service_announcement(kTok, "FileTransfer", 1).size(), 50u);

  const auto wall =
      std::chrono::system_clock::time_point(std::chrono::seconds(2) + std::chrono::nanoseconds(5));
  // 2 s and 5 ns are 2000000005 ns, or 0x77359405, sent as eight big-endian bytes after the token
  // and 16 zero bytes.
  EXPECT_EQ(build_timestamp_message(kTok, wall),
            cat({u32(1), token_bytes(), B(16, 0), {0, 0, 0, 0, 0x77, 0x35, 0x94, 0x05}}));
  const auto before_1970 = std::chrono::system_clock::time_point(-std::chrono::seconds(10));
  const B early = build_timestamp_message(kTok, before_1970);
  ASSERT_EQ(early.size(), 44u);
  // A time before 1970 is sent as zero; a negative count cast to unsigned would become a huge one.
  EXPECT_EQ(B(early.end() - 8, early.end()), B(8, 0));
}

TEST(Directory, HexPreview) {
  EXPECT_EQ(hex_preview(B{0x0A, 0xFF}), "0aff");
  EXPECT_EQ(hex_preview(B{}), "");
}

TEST(ClientToken, IsFixedAndLooksLikeADevicesToken) {
  const Token t = client_token();
  EXPECT_EQ(t, client_token());
  // The top bit of byte 0 and the top two bits of byte 8 must be clear.
  EXPECT_LT(t[0], 0x80);
  EXPECT_EQ(t[8] & 0xC0, 0);
  auto a = StageLinqObserver::create("10.0.0.1");
  auto b = StageLinqObserver::create("10.0.0.2");
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->token(), (*b)->token());
}

}  // namespace
}  // namespace stagelinq
