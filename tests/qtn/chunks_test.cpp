// Chunking of payloads: piece boundaries, integer forms and the payload hash.

#include <gtest/gtest.h>

#include <numeric>

#include "mp_builder.h"
#include "qtn/decode.h"
#include "qtn/messages.h"

namespace {

using qtn_test::Mp;
using qtn_test::to_hex;

// Byte i is seed + 7i modulo 256. As 7 is odd, the pattern repeats only after 256 bytes, and since
// 1200 is no multiple of 256 the second piece starts at 208 instead of 0. Pieces that are swapped
// or cut one byte off therefore show up when bytes are compared.
std::vector<std::uint8_t> payload_of(std::size_t n, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(seed + i * 7);
  return p;
}

// The first byte of a datagram stands outside the msgpack map, so it is dropped before decoding;
// `dgram` must not be empty. A failed decode marks the test as failed but still returns a default
// message, so the caller's later checks run on empty fields.
qtn::BinaryMessage decoded(const std::vector<std::uint8_t>& dgram) {
  auto m = qtn::decode_binary_message(std::span(dgram).subspan(1));
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error());
  return m.value_or(qtn::BinaryMessage{});
}

TEST(QtnChunks, ThreeBytePayloadIsOneChunkWithTheSha256PrefixAsHash) {
  const std::vector<std::uint8_t> abc{'a', 'b', 'c'};
  auto chunks = qtn::build_chunks(5, "waveform", abc).value();
  ASSERT_EQ(chunks.size(), 1u);
  Mp want;
  // 0x05 is the first argument of build_chunks and 0x86 opens a map of six entries. Small integers
  // take one byte, so Total 3 is just 03.
  want.raw({0x05, 0x86})
      .fixstr("Type")
      .fixstr("waveform")
      .fixstr("Hash")
      .bin8("ba7816bf8f01cfea414140de5dae2223")
      .fixstr("Total")
      .raw({0x03})
      .fixstr("Order")
      .raw({0x00})
      .fixstr("TotalPackets")
      .raw({0x01})
      .fixstr("Data")
      .raw({0xc4, 0x03, 'a', 'b', 'c'});
  EXPECT_EQ(to_hex(chunks[0]), to_hex(want.bytes()));
  const auto h = qtn::chunk_hash(abc);
  // The hash travels as text: 32 hexadecimal characters for the first 16 of the digest's 32 bytes.
  EXPECT_EQ(std::string(h.begin(), h.end()), "ba7816bf8f01cfea414140de5dae2223");
}

TEST(QtnChunks, EmptyPayloadMakesNoDatagram) {
  auto chunks = qtn::build_chunks(5, "cues", {});
  // An empty payload is a success with no chunks, not an error.
  ASSERT_TRUE(chunks.has_value());
  EXPECT_TRUE(chunks->empty());
}

TEST(QtnChunks, PiecesAre1200BytesAndTheLastOneShorter) {
  struct Case {
    std::size_t size;
    // The count is the size divided by 1200, rounded up: 1200 gives 1, 1201 gives 2, and 2401
    // gives 3 with one byte in the last.
    std::size_t chunks;
  } cases[] = {{1, 1}, {1199, 1}, {1200, 1}, {1201, 2}, {2400, 2}, {2401, 3}, {240000, 200}};
  for (const auto& c : cases) {
    const auto payload = payload_of(c.size);
    auto chunks = qtn::build_chunks(5, "beatgrid", payload).value();
    ASSERT_EQ(chunks.size(), c.chunks) << c.size;
    std::vector<std::uint8_t> joined;
    const auto hash = decoded(chunks[0]).hash;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      // 1307 is 1200 data bytes plus 107 around them: the leading byte, the map with an
      // eight-character Type, Total as uint 64, and Order and TotalPackets as uint 32. The
      // 240000-byte case stays below this with its shorter integers.
      EXPECT_LE(chunks[i].size(), 1307u);
      EXPECT_EQ(chunks[i][0], 5);
      auto m = decoded(chunks[i]);
      EXPECT_EQ(m.type, "beatgrid");
      EXPECT_EQ(m.order, i);
      EXPECT_EQ(m.total, c.size);
      EXPECT_EQ(m.total_packets, c.chunks);
      EXPECT_EQ(m.hash, hash);
      // Each piece but the last must be full. For 2401 bytes the last has i = 2 and holds 2401 -
      // 2400 = 1 byte.
      EXPECT_EQ(m.data.size(), i + 1 < chunks.size() ? 1200u : c.size - 1200 * i);
      joined.insert(joined.end(), m.data.begin(), m.data.end());
    }
    EXPECT_EQ(joined, payload);
  }
}

TEST(QtnChunks, BoundaryForms) {
  // Exactly 1200 bytes: one chunk whose Data is bin 16.
  auto one = qtn::build_chunks(5, "waveform", payload_of(1200)).value();
  const std::string h1 = to_hex(one[0]);
  // 04 b0 is 1200, too long for bin 8, whose length ends at 255.
  EXPECT_NE(
      h1.find(to_hex(Mp().fixstr("TotalPackets").raw({0x01}).fixstr("Data").raw({0xc5, 0x04, 0xb0}).bytes())),
      std::string::npos);

  // 1201 bytes: the second chunk carries one byte in bin 8; Total is uint 16.
  const auto p = payload_of(1201);
  auto two = qtn::build_chunks(5, "waveform", p).value();
  ASSERT_EQ(two.size(), 2u);
  Mp tail;
  tail.fixstr("Total")
      .raw({0xcd, 0x04, 0xb1})
      .fixstr("Order")
      .raw({0x01})
      .fixstr("TotalPackets")
      .raw({0x02})
      .fixstr("Data")
      .raw({0xc4, 0x01, p[1200]});
  // Comparing the end of the datagram also proves that Data is the last entry and that nothing
  // follows it. 04 b1 is 1201, and p[1200] is the one byte left over.
  EXPECT_EQ(to_hex(std::span(two[1]).last(tail.bytes().size())), to_hex(tail.bytes()));

  // 300 bytes: Total is cd 01 2c, Order 0 is one byte.
  auto small = qtn::build_chunks(5, "cues", payload_of(300)).value();
  EXPECT_NE(to_hex(small[0]).find(
                to_hex(Mp().fixstr("Total").raw({0xcd, 0x01, 0x2c}).fixstr("Order").raw({0x00}).bytes())),
            std::string::npos);

  // 200 chunks: TotalPackets is cc c8, Total uint 32.
  auto many = qtn::build_chunks(5, "cues", payload_of(240000)).value();
  // 00 03 a9 80 is 240000, beyond the 65535 of uint 16. The last Order is 199 (c7), above 127, so
  // it needs the cc prefix.
  EXPECT_NE(to_hex(many[199]).find(to_hex(Mp().fixstr("Total")
                                              .raw({0xce, 0x00, 0x03, 0xa9, 0x80})
                                              .fixstr("Order")
                                              .raw({0xcc, 0xc7})
                                              .fixstr("TotalPackets")
                                              .raw({0xcc, 0xc8})
                                              .bytes())),
            std::string::npos);
}

TEST(QtnChunks, HashCoversTheWholePayload) {
  auto a = payload_of(2000);
  auto b = a;
  // Byte 1500 lies in the second piece, so a hash taken over each piece alone would leave the
  // first chunks identical.
  b[1500] ^= 1;
  auto ca = qtn::build_chunks(5, "waveform", a).value();
  auto cb = qtn::build_chunks(5, "waveform", b).value();
  const auto ha = decoded(ca[0]).hash;
  const auto hb = decoded(cb[0]).hash;
  EXPECT_NE(ha, hb);
  // First pieces are equal, only the hash differs.
  EXPECT_EQ(decoded(ca[0]).data, decoded(cb[0]).data);
  // Always bin 8 of 32 lowercase hexadecimal characters.
  ASSERT_EQ(ha.size(), 32u);
  for (auto c : ha) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  const std::string text = to_hex(ca[0]);
  // c4 is bin 8 and 0x20 its length, 32.
  EXPECT_NE(text.find(to_hex(Mp().fixstr("Hash").raw({0xc4, 0x20}).bytes())), std::string::npos);
}

}  // namespace

namespace {

// A payload in parts is cut exactly as the same bytes in one piece, wherever
// the parts meet a chunk's edge.
TEST(QtnChunks, PartsAreCutAsTheirConcatenation) {
  const auto whole = payload_of(5000);
  // Each split must add up to 5000. The part edges fall inside a chunk (10), exactly on chunk
  // edges (1200 and 2400), and around one: after an empty part and 1199 bytes, the two-byte part
  // straddles offset 1200.
  const std::vector<std::vector<std::size_t>> splits = {
      {5000}, {10, 4990}, {1200, 1200, 2600}, {0, 1199, 2, 3799}};
  const auto expected = qtn::build_chunks(5, "waveform", whole).value();
  for (const auto& split : splits) {
    std::vector<std::span<const std::uint8_t>> parts;
    std::size_t at = 0;
    for (const std::size_t n : split) {
      parts.emplace_back(whole.data() + at, n);
      at += n;
    }
    const auto cutter = qtn::ChunkCutter::create(5, "waveform", parts).value();
    ASSERT_EQ(cutter.count(), expected.size());
    // One buffer serves all calls, so build must replace what the previous chunk left there; the
    // last chunk carries only 200 data bytes after a full one.
    std::vector<std::uint8_t> dgram;
    for (std::uint32_t i = 0; i < cutter.count(); ++i) {
      ASSERT_TRUE(cutter.build(i, dgram));
      EXPECT_EQ(dgram, expected[i]) << "chunk " << i << " of a split into " << split.size();
    }
  }
}

}  // namespace
