// The WAV chunk walker over whole files, a stream's first bytes that end
// inside a chunk, odd-sized chunks and their pad byte, and the format
// chunk's fields.
#include "shared/formats/wav_chunks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovi::wav_chunks_test {
namespace {

// Writes the low `width` bytes of v, lowest first, so le(16, 4) gives 10 00 00 00. Higher bits are
// dropped.
std::string le(uint32_t v, int width) {
  std::string out;
  for (int i = 0; i < width; ++i) out += static_cast<char>(v >> (8 * i));
  return out;
}

// The size field counts the body alone, not the pad byte: "abc" declares size 3 but takes 12
// bytes, 8 of header, 3 of body and 1 of padding. With pad false an odd body ends unpadded.
std::string chunk(const std::string& id, const std::string& body, bool pad = true) {
  return id + le(static_cast<uint32_t>(body.size()), 4) + body + (pad && body.size() % 2 ? std::string(1, '\0') : "");
}

// Byte rate and block align are derived from the other fields: 44100 Hz with 2 channels of 16 bits
// gives 176400 and 4. The body is 16 bytes long.
std::string fmt_body(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits) {
  return le(format, 2) + le(channels, 2) + le(rate, 4) + le(rate * channels * bits / 8, 4) +
         le(channels * bits / 8, 2) + le(bits, 2);
}

// The RIFF size covers "WAVE" and the chunks but not the 8 bytes before them, so a file without
// chunks declares 4.
std::string wav(const std::string& chunks) {
  return "RIFF" + le(static_cast<uint32_t>(4 + chunks.size()), 4) + "WAVE" + chunks;
}

// The three vectors run in parallel, with one entry for each chunk the walk returned.
struct Walked {
  std::vector<std::string> ids;
  std::vector<size_t> sizes;
  std::vector<bool> cut;
  WalkStop stop;
};

Walked walk_all(const std::string& file) {
  Walked out;
  WavWalk walk{file};
  while (const auto c = walk.next()) {
    out.ids.emplace_back(c->id);
    out.sizes.push_back(c->body.size());
    out.cut.push_back(c->cut);
  }
  // Read only after next() has returned nothing, since it tells why the walk ended.
  out.stop = walk.stop;
  return out;
}

TEST(WavChunks, WalksEachChunkAndItsPadByte) {
  const std::string file = wav(chunk("fmt ", fmt_body(1, 1, 16000, 16)) + chunk("LIST", "abc") + chunk("data", "wxyz"));
  const Walked w = walk_all(file);
  EXPECT_EQ(w.ids, (std::vector<std::string>{"fmt ", "LIST", "data"}));
  // LIST reports 3, so its pad byte is skipped without becoming part of the body.
  EXPECT_EQ(w.sizes, (std::vector<size_t>{16, 3, 4}));
  EXPECT_EQ(w.cut, (std::vector<bool>{false, false, false}));
  EXPECT_EQ(w.stop, WalkStop::kEnd);

  WavWalk walk{file};
  const auto fmt = walk.next();
  ASSERT_TRUE(fmt);
  EXPECT_EQ(fmt->offset, kWavHeaderSize);
  EXPECT_EQ(fmt->size, 16u);
  // After one call the walk stands behind the whole chunk: 8 bytes of chunk header plus 16 of
  // body.
  EXPECT_EQ(walk.at, kWavHeaderSize + 24);
}

TEST(WavChunks, EndsWhereTheInputDoes) {
  struct Case {
    const char* label;
    std::string file;
    std::vector<std::string> ids;
    std::vector<bool> cut;
    WalkStop stop;
  };
  const std::string data = chunk("data", "abcdef");
  // The cut at 12 + 8 + 3 keeps the file header, the chunk header and 3 of the 6 body bytes. The
  // size 0xFFFFFFFF would wrap if added to an offset in 32 bits, and must still count as an
  // overrun.
  const std::vector<Case> cases = {
      {"no chunk after the header", wav(""), {}, {}, WalkStop::kEnd},
      {"a few bytes after the last chunk", wav(data + "xyz"), {"data"}, {false}, WalkStop::kEnd},
      {"an odd last chunk without its pad byte", wav(chunk("data", "abc", false)), {"data"}, {false}, WalkStop::kEnd},
      {"a body that runs past the end", wav(data).substr(0, 12 + 8 + 3), {"data"}, {true}, WalkStop::kOverrun},
      {"a size near the largest", wav("data" + le(0xFFFFFFFFu, 4) + "ab"), {"data"}, {true}, WalkStop::kOverrun},
  };
  for (const Case& c : cases) {
    const Walked w = walk_all(c.file);
    EXPECT_EQ(w.ids, c.ids) << c.label;
    EXPECT_EQ(w.cut, c.cut) << c.label;
    EXPECT_EQ(w.stop, c.stop) << c.label;
  }
  // A cut chunk carries the bytes the input has, and its declared size.
  WavWalk walk{wav(data).substr(0, 12 + 8 + 3)};
  const auto cut = walk.next();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->body, "abc");
  EXPECT_EQ(cut->size, 6u);
  EXPECT_FALSE(walk.next());
}

TEST(WavChunks, ReadsTheFormatChunk) {
  const auto f = read_wav_format(fmt_body(1, 2, 44100, 16));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->format, 1);
  EXPECT_EQ(f->channels, 2);
  EXPECT_EQ(f->rate, 44100u);
  EXPECT_EQ(f->byte_rate, 176400u);
  EXPECT_EQ(f->block_align, 4);
  EXPECT_EQ(f->bits, 16);
  // Bytes after the 16 fixed ones are accepted, while a body one byte short is refused.
  EXPECT_TRUE(read_wav_format(fmt_body(3, 1, 8000, 32) + "extra"));
  EXPECT_FALSE(read_wav_format(fmt_body(1, 1, 16000, 16).substr(0, 15)));
}

}  // namespace
}  // namespace tovi::wav_chunks_test
