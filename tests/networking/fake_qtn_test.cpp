/*
 * Checks the QTN receiver that other network tests lean on: first its decoder on hand-built
 * MessagePack bytes, then the joining of chunks into payloads, and last the UDP socket from end to
 * end. A datagram is one type byte followed by one MessagePack value, and decode_datagram gives
 * back both or an error. The socket tests share a fixture with a running receiver and a plain
 * sending socket, so the same byte constants go through the decoder directly and over loopback.
 * Datagrams arrive apart from the test body, which therefore waits for a count before it reads the
 * recorded list.
 */
#include "fake-qtn/fake_qtn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qtn/messages.h"

namespace fake_qtn {
namespace {

using namespace std::chrono_literals;
using K = Value::Kind;

// Appends the raw text to the MessagePack string marker in head. The length sits in the marker and
// is not worked out here: 0xa5 announces 5 bytes, so it must go with a text such as "Event".
Bytes with_text(Bytes head, std::string_view text) {
  head.insert(head.end(), text.begin(), text.end());
  return head;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Type 4, {"Event": "loop_enter", "Deck": 2, "Values": [1.5f32, 2.0f32]}
const Bytes kLoopEnter = cat({{0x04, 0x83},
                              with_text({0xa5}, "Event"),
                              with_text({0xaa}, "loop_enter"),
                              with_text({0xa4}, "Deck"),
                              {0x02},
                              with_text({0xa6}, "Values"),
                              {0x92, 0xca, 0x3f, 0xc0, 0x00, 0x00, 0xca, 0x40, 0x00, 0x00, 0x00}});
// Type 1, {"Pitch": 1.0f64, "Deck": 200, "X": -3, "B": bin[1, 2], "N": nil, "T": true}
const Bytes kMixed = cat({{0x01, 0x86},
                          with_text({0xa5}, "Pitch"),
                          {0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0},
                          with_text({0xa4}, "Deck"),
                          {0xcc, 0xc8},
                          with_text({0xa1}, "X"),
                          {0xfd},
                          with_text({0xa1}, "B"),
                          {0xc4, 0x02, 0x01, 0x02},
                          with_text({0xa1}, "N"),
                          {0xc0},
                          with_text({0xa1}, "T"),
                          {0xc3}});

// Checks numbers by kind as well as by value: 0x3fc00000 after 0xca is 1.5 as float32, and the
// eight bytes after 0xcb are 1.0 as float64. field() returns null for a missing key, which is why
// "Values" is asserted before it is used.
TEST(FakeQtnDecode, DecodesTypeByteAndTree) {
  const auto e = decode_datagram(kLoopEnter);
  ASSERT_TRUE(e.has_value()) << e.error();
  EXPECT_EQ(e->first, 4);
  const Value& v = e->second;
  EXPECT_EQ(v.kind, K::map);
  EXPECT_EQ(v.keys(), (std::vector<std::string>{"Event", "Deck", "Values"}));
  EXPECT_EQ(v.field("Event")->as_text(), "loop_enter");
  EXPECT_EQ(v.field("Deck")->as_uint(), 2u);
  const Value* values = v.field("Values");
  ASSERT_NE(values, nullptr);
  ASSERT_EQ(values->array.size(), 2u);
  EXPECT_EQ(values->array[0].kind, K::float32);
  EXPECT_EQ(values->array[0].number, 1.5);
  EXPECT_EQ(values->array[1].as_double(), 2.0);
  EXPECT_EQ(v.field("Missing"), nullptr);

  const auto m = decode_datagram(kMixed);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->first, 1);
  EXPECT_EQ(m->second.field("Pitch")->kind, K::float64);
  EXPECT_EQ(m->second.field("Pitch")->as_double(), 1.0);
  EXPECT_EQ(m->second.field("Deck")->as_uint(), 200u);
  EXPECT_EQ(m->second.field("X")->kind, K::sint);
  EXPECT_EQ(m->second.field("X")->sint, -3);
  // as_uint answers a negative number with nullopt instead of wrapping it; 0xfd is the one-byte
  // form of -3.
  EXPECT_EQ(m->second.field("X")->as_uint(), std::nullopt);
  EXPECT_EQ(m->second.field("B")->bin, (Bytes{1, 2}));
  EXPECT_EQ(m->second.field("N")->kind, K::nil);
  EXPECT_TRUE(m->second.field("T")->boolean);
}

// Exactly one complete value must follow the type byte. In the truncated case 0x83 promises three
// pairs and 0xa5 a five-byte key, of which one byte is there. In the trailing case 0x80 is already
// a whole empty map, so the extra 0x00 is too much.
TEST(FakeQtnDecode, RefusesMalformedDatagrams) {
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"type byte only", {0x04}},
      {"truncated map", {0x04, 0x83, 0xa5, 'E'}},
      {"trailing bytes", {0x04, 0x80, 0x00}},
      {"array header claiming 4 G elements", {0x04, 0xdd, 0xff, 0xff, 0xff, 0xff, 0x00}},
      {"str header claiming 4 GB", {0x04, 0xdb, 0xff, 0xff, 0xff, 0xff, 'a'}},
      {"nesting beyond the depth limit", cat({Bytes(40, 0x91), {0xc0}})},
      {"reserved byte", {0x04, 0xc1}},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_datagram(c.bytes).has_value()) << c.what;
  // The first 0x91 is taken as the type byte, so 20 of them make 19 nested one-element arrays
  // around nil, and the 40 above make 39. The depth limit lies between the two.
  EXPECT_TRUE(decode_datagram(cat({Bytes(20, 0x91), {0xc0}})).has_value()) << "moderate nesting is fine";
}

// Chunks out of order, a chunk twice, another kind between them and the same
// payload sent again: each complete set is one payload, whole and decoded.
TEST(FakeQtnAssemble, PutsChunkSetsBackTogether) {
  qtn::WaveformPayload w;
  w.data.resize(3000);
  for (std::size_t i = 0; i < w.data.size(); ++i) w.data[i] = static_cast<std::uint8_t>(i * 13);
  w.replace = true;
  Bytes encoded;
  ASSERT_TRUE(qtn::encode_into(w, encoded));
  const auto chunks = qtn::build_chunks(5, "waveform", encoded).value();
  ASSERT_EQ(chunks.size(), 3u);
  const auto other = qtn::build_chunks(5, "cues", Bytes{0x90}).value();
  std::vector<Datagram> all;
  // The first payload is complete at the fifth datagram: chunks 2 and 0, the other kind, chunk 0
  // again, then chunk 1. The repeated chunk must not stand in for the missing one. The last three
  // datagrams form the second payload.
  for (const auto* c :
       {&chunks[2], &chunks[0], &other[0], &chunks[0], &chunks[1], &chunks[0], &chunks[1], &chunks[2]}) {
    Datagram d;
    d.bytes = *c;
    d.type = (*c)[0];
    d.value = decode_datagram(*c).value().second;
    all.push_back(std::move(d));
  }
  const auto payloads = assemble(all, "waveform");
  ASSERT_EQ(payloads.size(), 2u);
  for (const auto& p : payloads) {
    EXPECT_EQ(p.bytes, encoded);
    ASSERT_NE(p.field("Data"), nullptr);
    EXPECT_EQ(p.field("Data")->bin, w.data);
    EXPECT_TRUE(p.field("Replace")->boolean);
  }
  EXPECT_EQ(assemble(all, "cues").size(), 1u);
  // Takes away the final chunk 2, so the second set is left with 0 and 1.
  all.pop_back();
  EXPECT_EQ(assemble(all, "waveform").size(), 1u) << "an incomplete set is no payload";
}

class FakeQtnSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = FakeQtn::start();
    ASSERT_TRUE(f.has_value()) << f.error();
    fake_ = std::move(*f);
    sender_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sender_, 0);
  }
  void TearDown() override {
    if (sender_ >= 0) ::close(sender_);
  }
  void send(const Bytes& b) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(fake_->port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(sender_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(b.size()));
  }

  std::unique_ptr<FakeQtn> fake_;
  // Starts at -1 because TearDown also runs after a failed SetUp and must not close a descriptor
  // that was never opened.
  int sender_ = -1;
};

TEST_F(FakeQtnSocket, ReceivesDecodesAndWaits) {
  ASSERT_NE(fake_->port(), 0);
  send(kMixed);
  send(kLoopEnter);
  send({0x05, 0x81});  // does not decode, still recorded
  ASSERT_TRUE(fake_->wait_for(4, 1, 5s));
  // Type 4 is the second of the three sends, so the third may still be on its way and the total
  // has to be awaited too.
  ASSERT_TRUE(fake_->wait_for_total(3, 5s));
  EXPECT_FALSE(fake_->wait_for(9, 1, 0ms)) << "no discovery datagram was sent";

  const auto all = fake_->datagrams();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].type, 1);
  EXPECT_EQ(all[0].field("Deck")->as_uint(), 200u);
  EXPECT_EQ(all[1].field("Event")->as_text(), "loop_enter");
  EXPECT_EQ(all[1].bytes, kLoopEnter);
  EXPECT_EQ(all[1].from_ip, "127.0.0.1");
  EXPECT_NE(all[1].from_port, 0);
  EXPECT_LE(all[0].arrived, all[1].arrived);
  EXPECT_EQ(all[2].type, 5);
  EXPECT_FALSE(all[2].value.has_value());
  EXPECT_FALSE(all[2].error.empty());
  EXPECT_EQ(all[2].field("Type"), nullptr);

  EXPECT_EQ(fake_->count(4), 1u);
  EXPECT_EQ(fake_->of_type(1).size(), 1u);
  const auto match = fake_->wait_for_match([](const Datagram& d) { return d.type == 4; }, 1s);
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(match->field("Deck")->as_uint(), 2u);

  fake_->clear();
  EXPECT_EQ(fake_->size(), 0u);
  send(kLoopEnter);
  const auto taken = fake_->take_all(5s);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].type, 4);
  EXPECT_EQ(fake_->size(), 0u);
}

TEST(FakeQtnStart, RefusesBadOptions) {
  EXPECT_FALSE(FakeQtn::start(Options{.bind_address = "not an address"}).has_value());
  // The bind address is valid here, so the refusal comes from the group text.
  EXPECT_FALSE(
      FakeQtn::start(Options{.bind_address = "0.0.0.0", .join_multicast = true, .multicast_group = "x"})
          .has_value());
}

}  // namespace
}  // namespace fake_qtn
