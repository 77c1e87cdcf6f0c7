/*
 * Checks reads, slices and writes in both byte orders over one array holding 1 to 8, so each value
 * read shows which offsets it came from. The free functions report a short buffer by returning no
 * value. The field reader and the cursor return zero or an empty span instead and clear a flag,
 * which the caller tests once after a run of reads.
 */
#include "rt/bytes.h"

#include <gtest/gtest.h>

namespace {

const std::uint8_t kData[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

TEST(Bytes, ReadsBothOrdersAtOffsets) {
  rt::ByteSpan b(kData);
  EXPECT_EQ(rt::be16_at(b, 0), 0x0102);
  EXPECT_EQ(rt::le16_at(b, 0), 0x0201);
  EXPECT_EQ(rt::be32_at(b, 4), 0x05060708u);
  EXPECT_EQ(rt::le32_at(b, 4), 0x08070605u);
  EXPECT_EQ(rt::be64_at(b, 0), 0x0102030405060708ull);
  EXPECT_EQ(rt::le64_at(b, 0), 0x0807060504030201ull);
}

TEST(Bytes, ShortBufferIsAnErrorNeverAnOverRead) {
  rt::ByteSpan b(kData);
  // Offset 6 leaves two bytes, enough for 16 bits only. SIZE_MAX - 1 plus 2 wraps to 0, so a
  // bounds check that adds offset and width would wrongly accept it.
  struct Case {
    std::size_t off;
    bool be16, be32, be64;
  } cases[] = {{6, true, false, false}, {7, false, false, false}, {4, true, true, false},
               {8, false, false, false}, {SIZE_MAX, false, false, false}, {SIZE_MAX - 1, false, false, false}};
  for (auto c : cases) {
    EXPECT_EQ(rt::be16_at(b, c.off).has_value(), c.be16) << c.off;
    EXPECT_EQ(rt::be32_at(b, c.off).has_value(), c.be32) << c.off;
    EXPECT_EQ(rt::be64_at(b, c.off).has_value(), c.be64) << c.off;
  }
  EXPECT_FALSE(rt::slice_at(b, 4, UINT64_MAX).has_value());
  EXPECT_FALSE(rt::slice_at(b, UINT64_MAX, 1).has_value());
  // One past the last byte is still a valid place for an empty slice.
  EXPECT_EQ(rt::slice_at(b, 8, 0)->size(), 0u);
}

TEST(Bytes, FieldReaderFailureIsSticky) {
  rt::FieldReader r{rt::ByteSpan(kData)};
  EXPECT_EQ(r.be16(0), 0x0102);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.be32(6), 0u);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.u8(0), 1);
  EXPECT_FALSE(r.ok());
}

TEST(Bytes, CursorAdvancesOnlyOnSuccess) {
  rt::Cursor c{rt::ByteSpan(kData)};
  EXPECT_EQ(c.be16(), 0x0102);
  EXPECT_EQ(c.le16(), 0x0403);
  EXPECT_EQ(c.remaining(), 4u);
  // Four bytes are left, so asking for five fails, and from then on remaining() gives 0, not 4.
  EXPECT_EQ(c.bytes(5).size(), 0u);
  EXPECT_FALSE(c.ok());
  EXPECT_EQ(c.remaining(), 0u);
}

TEST(Bytes, WriterProducesBothOrders) {
  rt::ByteWriter w;
  w.be16(0x0102).le16(0x0102).be32(0xA1B2C3D4).u8(9).text("ab").zeros(2);
  const std::vector<std::uint8_t> want = {0x01, 0x02, 0x02, 0x01, 0xA1, 0xB2, 0xC3, 0xD4, 9, 'a', 'b', 0, 0};
  EXPECT_EQ(w.take(), want);
}

}  // namespace
