// The sender's real UDP socket on loopback, unicast only; what it emits is read
// back by an independent MessagePack implementation (python3-msgpack).

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "qtn/sender.h"
#include "sender_support.h"
#include "support/log_capture.h"
#include "support/msgpack_describe.h"
#include "udp_receiver.h"

namespace {

using qtn_test::run;
using qtn_test::UdpReceiver;

// Builds the expected wire form by hand: the type byte first, then the packet's MessagePack
// encoding. Comparing against it checks the framing as well as the body.
std::vector<std::uint8_t> datagram(std::uint8_t type, const qtn::DeckPacket& p) {
  auto b = qtn::encode(p).value();
  b.insert(b.begin(), type);
  return b;
}

TEST(QtnSenderSocket, UnicastOnlyDeliversToTheQtnAddress) {
  UdpReceiver rx("127.0.0.1");
  // Capture has to begin before the sender is made, since the check further down is that
  // construction with multicast off logs nothing that mentions it.
  test_support::LogCapture logs;
  auto created = qtn::QtnSender::new_with_multicast("127.0.0.1", rx.port(), false);
  ASSERT_TRUE(created.has_value()) << created.error();
  auto sender = *created;
  EXPECT_EQ(sender->unicast_target(), "127.0.0.1:" + std::to_string(rx.port()));
  EXPECT_FALSE(sender->multicast_enabled());
  EXPECT_FALSE(sender->multicast_target().has_value());
  EXPECT_FALSE(sender->shift_decks.load());
  EXPECT_EQ(sender->unicast_failures.load(), 0u);
  EXPECT_FALSE(logs.contains("multicast"));

  qtn::DeckPacket p;
  p.deck = 3;
  p.pitch = 1.0;
  ASSERT_TRUE(run(sender->send_deck(p)));
  auto got = rx.receive();
  ASSERT_TRUE(got.has_value());
  // The shift is off here, so deck 3 must arrive as 3 and the bytes match an encoding of the
  // unchanged packet.
  EXPECT_EQ(got->bytes, datagram(qtn::kTypeDeck, p));
  EXPECT_EQ(got->from, "127.0.0.1");
}

// The target text keeps the name "localhost" rather than a resolved address, and three sends in a
// row each have to find the receiver through that name.
TEST(QtnSenderSocket, HostNameTargetsAreResolvedAtSendTime) {
  UdpReceiver rx("127.0.0.1");
  auto sender = qtn::QtnSender::new_with_multicast("localhost", rx.port(), false).value();
  EXPECT_EQ(sender->unicast_target(), "localhost:" + std::to_string(rx.port()));
  // The datagrams are sent first and read afterwards; they wait in the receiver's socket buffer in
  // between.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(sender->send_control(qtn::ControlPacket{})));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rx.receive().has_value());
}

// Runs the independent reader over the datagrams; its output lines.
std::vector<std::string> describe(const std::vector<std::vector<std::uint8_t>>& dgrams) {
  return test_support::msgpack_describe(dgrams);
}

// Two lowercase digits per byte, high half first: "A" (0x41) becomes "41". Reading as unsigned
// char keeps bytes above 0x7f from turning into a negative index.
std::string ascii_hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

TEST(QtnSenderSocket, AnIndependentReaderSeesTheExactFormsAndKeyOrder) {
  // A non-zero status means the import failed, so the test is skipped instead of reporting an
  // encoding fault.
  if (std::system("/usr/bin/python3 -c 'import msgpack' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-msgpack missing";
  UdpReceiver rx("127.0.0.1");
  auto sender = qtn::QtnSender::new_with_multicast("127.0.0.1", rx.port(), false).value();
  const std::string key = qtn::track_key("abc");

  // Deck 200 is chosen above 127: it no longer fits MessagePack's one-byte integer, so the reader
  // must report it as int(200)#2, while Beat 3 and State 4 stay at #1.
  qtn::DeckPacket deck{1.02, 12.5, 3.25, 0.5, 126.0, 300.0, 0.25f, 0.5f, 1.0f, 200, 3, 4};
  ASSERT_TRUE(run(sender->send_deck(deck)));
  ASSERT_TRUE(run(sender->send_meta({2, "Título ☕", "A", "", ""})));
  ASSERT_TRUE(run(sender->send_event("loop_enter", 3, {12.5f, 14.0f})));
  ASSERT_TRUE(run(sender->send_control({1.0, 0.5, 0.0, 0.25, 0.5, 0, ""})));
  ASSERT_TRUE(run(sender->send_cues(key, {{1.0f, "A", true}, {2.5f, "B", false}})));
  ASSERT_TRUE(run(sender->send_beatgrid(key, {{128.0f, 0.25f, false, 32}, {130.0f, 15.25f, true, 0}}, 64)));
  ASSERT_TRUE(run(sender->send_waveform(key, std::vector<std::uint8_t>(3000, 9), false)));

  std::vector<std::vector<std::uint8_t>> got;
  // Nine datagrams are due: deck, metadata, event and control make four, cues and beatgrid fit one
  // chunk each, and the waveform takes three. A missing one ends the test here instead of leaving
  // the loop waiting.
  while (got.size() < 9) {
    auto r = rx.receive();
    ASSERT_TRUE(r.has_value()) << "after " << got.size() << " datagrams";
    got.push_back(r->bytes);
  }
  auto lines = describe(got);
  // The chunk Hash depends on the whole payload; the reader checks it itself ("sha-ok").
  const std::regex chunk_hash("\"Hash\": bin\\(32:[0-9a-f]{64}\\)");
  for (auto& l : lines)
    if (l.rfind("5 ", 0) == 0) l = std::regex_replace(l, chunk_hash, "\"Hash\": bin(32:*)");

  // The payload Hash is the key's 32 characters taken as bytes, so the reader prints the hex of
  // those characters and not the key itself.
  const std::string kh = "bin(32:" + ascii_hex(key) + ")";
  // total_size is the encoded width of Total, which grows with the value: 98 takes 1 byte, 150
  // takes 2 and 3057 takes 3. Order and TotalPackets are small enough here to stay at 1.
  auto chunk = [](const char* type, int total, int total_size, int order, int packets, int data) {
    return "5 {\"Type\": str(\"" + std::string(type) + "\"), \"Hash\": bin(32:*), \"Total\": int(" +
           std::to_string(total) + ")#" + std::to_string(total_size) + ", \"Order\": int(" +
           std::to_string(order) + ")#1, \"TotalPackets\": int(" + std::to_string(packets) +
           ")#1, \"Data\": bin(" + std::to_string(data) + ")}";
  };
  // Lines follow the send order, and a payload line comes after the last chunk of its train. The
  // waveform record is 3057 bytes, 3000 of data plus 57 for the map, keys, hash and flag, cut into
  // 1200 + 1200 + 657.
  const std::vector<std::string> want = {
      "1 {\"Pitch\": f64(1.02), \"Position\": f64(12.5), \"Position2\": f64(3.25), \"NormalizedPosition\": "
      "f64(0.5), "
      "\"BPM\": f64(126.0), \"Length\": f64(300.0), \"EQLow\": f32(0.25), \"EQMid\": f32(0.5), \"EQHigh\": "
      "f32(1.0), "
      "\"Deck\": int(200)#2, \"Beat\": int(3)#1, \"State\": int(4)#1}",
      "2 {\"Deck\": int(2)#1, \"Title\": str(\"Título ☕\"), \"Artist\": str(\"A\"), \"Album\": str(\"\"), "
      "\"FilePath\": str(\"\")}",
      "4 {\"Event\": str(\"loop_enter\"), \"Deck\": int(3)#1, \"Values\": [f32(12.5), f32(14.0)]}",
      "0 {\"UpfaderA\": f64(1.0), \"UpfaderB\": f64(0.5), \"UpfaderC\": f64(0.0), \"UpfaderD\": f64(0.25), "
      "\"Crossfader\": f64(0.5), \"Active\": int(0)#1, \"AppState\": str(\"\")}",
      chunk("cues", 98, 1, 0, 1, 98),
      "payload cues sha-ok {\"Hash\": " + kh +
          ", \"Cues\": [{\"Time\": f32(1.0), \"Name\": str(\"A\"), \"Hotcue\": true}, "
          "{\"Time\": f32(2.5), \"Name\": str(\"B\"), \"Hotcue\": false}]}",
      chunk("beatgrid", 150, 2, 0, 1, 150),
      "payload beatgrid sha-ok {\"Hash\": " + kh +
          ", \"Total\": int(64)#1, \"Markers\": [{\"Bpm\": f32(128.0), \"Position\": f32(0.25), "
          "\"Terminal\": false, "
          "\"BeatsToNext\": int(32)#1}, {\"Bpm\": f32(130.0), \"Position\": f32(15.25), \"Terminal\": true, "
          "\"BeatsToNext\": int(0)#1}]}",
      chunk("waveform", 3057, 3, 0, 3, 1200),
      chunk("waveform", 3057, 3, 1, 3, 1200),
      chunk("waveform", 3057, 3, 2, 3, 657),
      "payload waveform sha-ok {\"Hash\": " + kh + ", \"Data\": bin(3000), \"Replace\": false}",
  };
  // Comparing text lines makes key order, float width and integer width part of the check, which a
  // comparison of decoded values would miss.
  EXPECT_EQ(lines, want);
}

}  // namespace
