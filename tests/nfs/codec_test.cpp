/*
 * Hand-built byte strings go through the encoders and parsers of nfs/rpc.h, and the tests compare
 * exact bytes, values and error texts, without a socket or a client. The helpers build a reply
 * piece by piece: words writes big-endian 32-bit words, cat joins pieces, and read_reply and
 * dir_entry add READ and READDIR results. The six words that open a plain reply are xid, message
 * type, reply status, verifier flavour, verifier length and accept status.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nfs/rpc.h"

namespace {

using nfs::Bytes;

Bytes words(std::initializer_list<std::uint32_t> ws) {
  Bytes out;
  for (auto w : ws) nfs::put_be32(out, w);
  return out;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RpcCodec, CallMessageLayout) {
  const Bytes args = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
  // After the procedure come the credential (flavour 1, length 20, then the five words from
  // 0xDEADBEEF on) and an empty verifier of two zero words. That makes 15 words, so the arguments
  // start at byte 60; their 5 bytes are padded with zeros to 8.
  const Bytes expected = cat(words({7, 0, 2, 100003, 2, 6, 1, 20, 0xDEADBEEF, 0, 0, 0, 0, 0, 0}),
                             Bytes{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0, 0, 0});
  EXPECT_EQ(nfs::encode_call(7, 100003, 2, 6, args), expected);
}

TEST(RpcCodec, MountExportTravelsAsUtf16Name) {
  Bytes out;
  nfs::put_xdr_opaque(out, nfs::enc16("/C/"));
  EXPECT_EQ(out, (Bytes{0, 0, 0, 6, 0x2F, 0, 0x43, 0, 0x2F, 0, 0, 0}));
}

TEST(RpcCodec, ParseReplyCases) {
  struct Case {
    Bytes reply;
    std::string error;
    std::size_t offset;
  };
  // 23 bytes is one short of the six header words. In the truncated case the verifier claims 8
  // bytes, so the accept status would end at 20 + 8 + 4 = 32, but the reply has 24.
  const std::vector<Case> cases = {
      {Bytes(23, 0), "reply too short: 23 bytes", 0},
      {words({1, 0, 0, 0, 0, 0}), "not a REPLY", 0},
      {words({1, 1, 1, 0, 0, 0}), "RPC rejected", 0},
      {words({1, 1, 0, 0, 8, 0}), "reply truncated", 0},
      {words({1, 1, 0, 0, 0, 1}), "RPC accept error", 0},
      {words({1, 1, 0, 0, 0, 0}), "", 24},
      // A verifier of 6 bytes is padded to 8: accept status at 28, results at 32.
      {cat(words({1, 1, 0, 0, 6}), Bytes{1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0}), "", 32},
      {cat(words({1, 1, 0, 0, 6}), Bytes{1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 1}), "RPC accept error", 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto r = nfs::parse_reply(cases[i].reply);
    if (cases[i].error.empty()) {
      ASSERT_TRUE(r) << i << ": " << r.error();
      EXPECT_EQ(*r, cases[i].offset) << i;
    } else {
      ASSERT_FALSE(r) << i;
      EXPECT_EQ(r.error(), cases[i].error) << i;
    }
  }
}

// Without a length the reply stops right after the status word. Otherwise a zeroed attribute
// block, the length and the data follow; length and data are not matched or padded, so a test can
// announce more than it holds.
Bytes read_reply(std::uint32_t status, std::optional<std::uint32_t> length, const Bytes& data) {
  Bytes r = words({9, 1, 0, 0, 0, 0, status});
  if (!length) return r;
  r.resize(r.size() + nfs::kAttrBytes, 0);
  nfs::put_be32(r, *length);
  return cat(r, data);
}

TEST(RpcCodec, ReadReplyCases) {
  EXPECT_EQ(nfs::parse_read_data(words({9, 1, 0, 0, 0, 0})).error(), "read reply truncated");
  EXPECT_EQ(nfs::parse_read_data(read_reply(70, std::nullopt, {})).error(), "read failed");
  EXPECT_EQ(nfs::parse_read_data(read_reply(0, std::nullopt, {})).error(), "read data length missing");
  EXPECT_EQ(nfs::parse_read_data(Bytes(5, 0)).error(), "reply too short: 5 bytes");
  // The data is a view into the reply, which must outlive it.
  const Bytes full_reply = read_reply(0, 3, {1, 2, 3, 0});
  const auto full = nfs::parse_read_data(full_reply);
  ASSERT_TRUE(full);
  EXPECT_EQ(Bytes(full->begin(), full->end()), (Bytes{1, 2, 3}));
  // Fewer bytes present than announced: the bytes present.
  const Bytes part_reply = read_reply(0, 100, {1, 2});
  const auto part = nfs::parse_read_data(part_reply);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->size(), 2u);
}

// The leading 1 says that an entry follows; a 0 in its place ends the list, and the word after
// that 0 is the end-of-directory flag.
Bytes dir_entry(std::uint32_t id, const std::string& name, std::uint32_t cookie) {
  Bytes out = words({1, id});
  nfs::put_xdr_opaque(out, nfs::enc16(name));
  nfs::put_be32(out, cookie);
  return out;
}

TEST(RpcCodec, ReadDirReplyCases) {
  const Bytes head = words({9, 1, 0, 0, 0, 0, 0});
  const Bytes two = cat(dir_entry(5, "a.mp3", 1), dir_entry(6, "Zoë", 2));
  {
    const auto p = nfs::parse_read_dir(cat(cat(head, two), words({0, 1})));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->entries, (std::vector<nfs::DirEntry>{{"a.mp3", 5, 1}, {"Zoë", 6, 2}}));
    EXPECT_FALSE(p->more);
  }
  {
    const auto p = nfs::parse_read_dir(cat(cat(head, two), words({0, 0})));
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->more);
  }
  {
    // No entries and no end flag: the listing ends (nothing to continue from).
    const auto p = nfs::parse_read_dir(cat(head, words({0, 0})));
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->more);
  }
  {
    // A reply that ends inside the second entry keeps the first; no end word means no more.
    Bytes cut = cat(head, two);
    // Three of the four bytes of the last cookie go, so the second entry is incomplete although
    // its name is whole.
    cut.resize(cut.size() - 3);
    const auto p = nfs::parse_read_dir(cut);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->entries.size(), 1u);
    EXPECT_FALSE(p->more);
  }
  {
    // A hostile name length cannot reach past the datagram.
    const auto p = nfs::parse_read_dir(cat(head, words({1, 5, 0xFFFFFFF0, 0})));
    // The name would start at byte 40 of a 44-byte reply. In 32 bits 40 + 0xFFFFFFF0 wraps to 24,
    // which would look in range, so the length has to be held against the bytes left. The reply
    // still parses, without the entry.
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->entries.empty());
  }
  EXPECT_EQ(nfs::parse_read_dir(words({9, 1, 0, 0, 0, 0})).error(), "readdir reply truncated");
  EXPECT_EQ(nfs::parse_read_dir(words({9, 1, 0, 0, 0, 0, 2})).error(), "readdir failed");
}

TEST(RpcCodec, Utf16Names) {
  struct Case {
    Bytes bytes;
    std::string text;
  };
  // The bytes are little-endian 16-bit units. For the pair, 0xD83D and 0xDE0A give 0x10000 + (0x3D
  // << 10) + 0x20A = 0x1F60A, which takes four bytes in UTF-8.
  const std::vector<Case> cases = {
      {{0x41, 0, 0x42, 0, 0, 0, 0, 0}, "AB"},
      {{0x41, 0, 0x00, 0xD8}, "A\xEF\xBF\xBD"},        // unpaired high surrogate
      {{0x41, 0, 0x42}, "A"},                          // odd last byte ignored
      {{0x3D, 0xD8, 0x0A, 0xDE}, "\xF0\x9F\x98\x8A"},  // surrogate pair
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(nfs::dec16(c.bytes), c.text);
  EXPECT_EQ(nfs::enc16("A\xF0\x9F\x98\x8A"), (Bytes{0x41, 0, 0x3D, 0xD8, 0x0A, 0xDE}));
  EXPECT_EQ(nfs::dec16(nfs::enc16("Zoë/x.mp3")), "Zoë/x.mp3");
}

TEST(RpcCodec, PathExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Track.MP3", ".MP3"}, {"a.b.FLAC", ".FLAC"}, {"song", ""}, {".x.mp3", ".mp3"}, {"x.", "."}};
  for (const auto& [name, ext] : cases) EXPECT_EQ(nfs::path_ext(name), ext) << name;
}

TEST(RpcCodec, AttributeBlock) {
  // The block is 17 big-endian words, so byte 4n + 3 is the low byte of word n: byte 23 sets word
  // 5, the size, to 0x10, and byte 43 sets word 10, the file id, to 9.
  Bytes block(nfs::kAttrBytes, 0);
  block[3] = 2;
  block[7] = 0x55;
  block[23] = 0x10;
  block[43] = 9;
  block[52] = 0x65;  // modification time 0x65000102 s, 7 us
  block[54] = 1;
  block[55] = 2;
  block[59] = 7;
  block[47] = 0xAA;  // access and change times are not read
  block[63] = 0xBB;
  EXPECT_EQ(nfs::parse_attr(block), (nfs::FileAttr{2, 0x55, 0x10, 9, 0x65000102, 7}));
  EXPECT_EQ(nfs::parse_attr(std::span(block).first(67)), nfs::FileAttr{});
}

}  // namespace
