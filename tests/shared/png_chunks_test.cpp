// The PNG chunk walker over whole files, cut files and chunks that claim
// more than the file holds.
#include "shared/formats/png_chunks.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace tovi {
namespace {

// PNG stores its numbers high byte first; each cast keeps the low eight bits of the shifted value,
// so 42 becomes 00 00 00 2A.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The CRC covers type and data but not the length, which counts the data alone. A chunk without
// data is therefore 12 bytes: 4 of length, 4 of type and 4 of CRC.
std::string chunk(const std::string& type, const std::string& data) {
  const std::string typed = type + data;
  const auto crc =
      static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size())));
  return be32(static_cast<uint32_t>(data.size())) + typed + be32(crc);
}

struct Walked {
  std::vector<std::string> types;
  WalkStop stop;
};

Walked walk_all(const std::string& file) {
  Walked out;
  PngWalk walk{file};
  while (const auto c = walk.next()) out.types.emplace_back(c->type);
  // Read only after next() has returned nothing, when it tells why the walk ended.
  out.stop = walk.stop;
  return out;
}

TEST(PngChunks, WalksEveryChunkWithItsPlaceAndCrc) {
  const std::string ihdr = chunk("IHDR", std::string(13, '\x01'));
  const std::string file = std::string(kPngSignature) + ihdr + chunk("tEXt", "k\0v") + chunk("IEND", "");
  PngWalk walk{file};
  const auto first = walk.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->type, "IHDR");
  EXPECT_EQ(first->offset, 8u);
  EXPECT_EQ(first->length, 13u);
  EXPECT_EQ(first->data, std::string(13, '\x01'));
  // The whole chunk includes its framing: 13 data bytes plus 12 make 25.
  EXPECT_EQ(first->whole, ihdr);
  EXPECT_TRUE(png_crc_matches(*first));
  std::string damaged = file;
  // Skips the 8-byte signature, then 4 bytes of length and 4 of type, to hit the first data byte
  // while the stored CRC stays as it was.
  damaged[8 + 8] = '\x02';
  PngWalk damaged_walk{damaged};
  // The walk still hands out the damaged chunk; comparing the CRC is left to the caller.
  EXPECT_FALSE(png_crc_matches(*damaged_walk.next()));

  const auto all = walk_all(file);
  EXPECT_EQ(all.types, (std::vector<std::string>{"IHDR", "tEXt", "IEND"}));
  EXPECT_EQ(all.stop, WalkStop::kEnd);
}

TEST(PngChunks, StopsOnCutOrOverlongChunks) {
  const std::string sig(kPngSignature);
  const std::string iend = chunk("IEND", "");
  struct Case {
    const char* name;
    std::string file;
    size_t chunks;
    WalkStop stop;
  };
  // An empty IEND cut to 7 bytes lacks part of its header, and cut to 11 part of its CRC: both are
  // truncated. A length of 1 with 4 bytes left needs 5, which is an overrun. The length 0xFFFFFFFF
  // would wrap to 11 if 12 were added in 32 bits, and must still be caught.
  const Case cases[] = {
      {"signature only", sig, 0, WalkStop::kEnd},
      {"shorter than the signature", sig.substr(0, 5), 0, WalkStop::kTruncated},
      {"cut header", sig + iend.substr(0, 7), 0, WalkStop::kTruncated},
      {"cut CRC", sig + iend.substr(0, 11), 0, WalkStop::kTruncated},
      {"length past the end", sig + be32(0xFFFFFFFF) + "IDAT" + std::string(8, 'x'), 0, WalkStop::kOverrun},
      {"length one past", sig + be32(1) + "IDAT" + be32(0), 0, WalkStop::kOverrun},
      {"trailing bytes", sig + iend + "xyz", 1, WalkStop::kTruncated},
      {"walks past IEND", sig + iend + iend, 2, WalkStop::kEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto walked = walk_all(c.file);
    EXPECT_EQ(walked.types.size(), c.chunks);
    EXPECT_EQ(walked.stop, c.stop);
  }
}

TEST(PngChunks, ChunkHeadsForStreamingReaders) {
  const auto head = read_png_chunk_head(be32(42) + "zTXt");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->length, 42u);
  EXPECT_EQ(head->type, "zTXt");
  // Seven bytes are one short of a head, which needs 8; the 42 data bytes need not be there in
  // either call.
  EXPECT_FALSE(read_png_chunk_head(be32(42) + "zTX").has_value());
}

}  // namespace
}  // namespace tovi
