// The bounds-checked byte-order reader: both orders, every width, and reads
// at or past the end answering none instead of reading out of bounds.
#include "shared/formats/byte_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace tovi {
namespace {

const std::string kBytes("\x01\x02\x03\x04\x05\x06\x07\x08\x09", 9);

TEST(ByteReader, ReadsBothOrdersAtOffsets) {
  EXPECT_EQ(u8_at(kBytes, 8), 0x09);
  EXPECT_EQ(be16_at(kBytes, 0), 0x0102);
  EXPECT_EQ(le16_at(kBytes, 0), 0x0201);
  EXPECT_EQ(be24_at(kBytes, 1), 0x020304u);
  EXPECT_EQ(le24_at(kBytes, 1), 0x040302u);
  EXPECT_EQ(be32_at(kBytes, 5), 0x06070809u);
  EXPECT_EQ(le32_at(kBytes, 5), 0x09080706u);
  EXPECT_EQ(be64_at(kBytes, 1), 0x0203040506070809u);
  EXPECT_EQ(le64_at(kBytes, 0), 0x0807060504030201u);
  EXPECT_EQ(u16_at(kBytes, 2, true), 0x0304);
  EXPECT_EQ(u32_at(kBytes, 2, false), 0x06050403u);
  EXPECT_EQ(bytes_at(kBytes, 7, 2), std::string_view("\x08\x09", 2));
}

TEST(ByteReader, ReadsPastTheEndAnswerNone) {
  struct Case {
    uint64_t at;
    uint64_t count;
  };
  const Case cases[] = {{8, 2}, {9, 1}, {10, 0}, {UINT64_MAX, 1}, {1, UINT64_MAX}, {UINT64_MAX - 1, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.at) + "+" + std::to_string(c.count));
    EXPECT_FALSE(bytes_at(kBytes, c.at, c.count).has_value());
  }
  EXPECT_FALSE(be16_at(kBytes, 8).has_value());
  EXPECT_FALSE(le32_at(kBytes, 6).has_value());
  EXPECT_FALSE(be64_at(kBytes, 2).has_value());
  EXPECT_FALSE(u8_at("", 0).has_value());
  EXPECT_EQ(bytes_at(kBytes, 9, 0), std::string_view());  // an empty span at the very end is there
}

TEST(ByteReader, CursorStopsWhereAReadDoesNotFit) {
  ByteReader r{kBytes};
  EXPECT_EQ(r.be32(), 0x01020304u);
  EXPECT_EQ(r.le16(), 0x0605);
  EXPECT_EQ(r.left(), 3u);
  EXPECT_FALSE(r.short_input);
  EXPECT_FALSE(r.le32().has_value());
  EXPECT_TRUE(r.short_input);
  EXPECT_EQ(r.at, 6u);  // the failed read moved nothing
  EXPECT_EQ(r.take(3), std::string_view("\x07\x08\x09", 3));
  EXPECT_TRUE(r.done());
  EXPECT_FALSE(r.skip(1));
  EXPECT_FALSE(r.seek(10));
  EXPECT_TRUE(r.seek(0));
  EXPECT_EQ(r.u8(), 0x01);
}

}  // namespace
}  // namespace tovi
