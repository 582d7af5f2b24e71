// Web media detection: real files made by ffmpeg and heif-enc at test
// time, and byte-built files for the container rules.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <string>

#include "core/library/web_media_detect.h"
#include "tests/core/library/ingest_fixtures.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {

namespace fs = std::filesystem;

// This one means that no type was recognised, and it also answers for broken movie and sound
// containers. A still image whose type is recognised but whose data is cut gets the next message
// instead.
constexpr const char* kNotSupported = "网页内容不是支持的图片、视频或音频";
constexpr const char* kIncomplete = "网页图片数据不完整";
constexpr const char* kTooLarge = "网页图片的文件或像素尺寸超出限制";
constexpr const char* kMismatch = "网页素材类型与内容不一致";

// Shifting gives the same byte order on every host, and the braces build the string from single
// chars, so zero bytes are kept: 100 becomes 00 00 00 64.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string le32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

// The size counts its own 8 header bytes, so two bytes of data give a size of 10 and an empty box
// has size 8. `type` must have four characters for that to hold.
std::string box(const std::string& type, const std::string& data) {
  return be32(uint32_t(data.size() + 8)) + type + data;
}
// The four zero bytes are the minor version between the major brand and the compatible list. They
// come from a counted string because a literal of zeros would end at once.
std::string ftyp(const std::string& major, const std::string& compatible) {
  return box("ftyp", major + std::string(4, '\0') + compatible);
}
// Eight bytes of version, flags and a predefined field come before the handler type, and twelve
// reserved bytes follow it.
std::string hdlr(const std::string& handler) {
  return box("hdlr", std::string(8, '\0') + handler + std::string(12, '\0'));
}
std::string trak(const std::string& handler) { return box("trak", box("mdia", hdlr(handler))); }
std::string movie(const std::string& major, const std::string& compatible, const std::string& tracks,
                  const std::string& media = "frames") {
  // The media data comes before the track list, so detection can't rely on meeting moov first. An
  // empty `media` still writes an mdat box, with no data in it.
  return ftyp(major, compatible) + box("mdat", media) + box("moov", tracks);
}
std::string heif(const std::string& major, const std::string& compatible) {
  // A meta box starts with four bytes of version and flags, so its child boxes begin only after
  // them.
  const std::string meta = std::string(4, '\0') + hdlr("pict") + box("iloc", std::string(8, '\0'));
  return ftyp(major, compatible) + box("meta", meta) + box("mdat", "coded image");
}

std::string png_chunk(const std::string& type, const std::string& data) {
  // The CRC covers the type and the data but not the length, while the length counts the data
  // alone.
  const std::string typed = type + data;
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(typed.data()), uInt(typed.size()));
  return be32(uint32_t(data.size())) + typed + be32(uint32_t(crc));
}
std::string png(uint32_t width, uint32_t height) {
  // The five bytes are bit depth 8, colour type 2 for RGB, and zeros for compression, filter and
  // interlace. They need the explicit count, since the literal would otherwise stop at its first
  // zero. With two 4-byte sides this makes the 13 bytes of an IHDR.
  const std::string ihdr = be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
  return "\x89PNG\r\n\x1a\n" + png_chunk("IHDR", ihdr) + png_chunk("IDAT", "pixels") + png_chunk("IEND", "");
}

// EBML: one-byte sizes with the marker bit, IDs written as they are.
std::string ebml(const std::string& id, const std::string& data) {
  // The data may hold at most 126 bytes, as 127 would give 0xFF, the reserved unknown size. One
  // byte "t" under ID AE becomes AE 81 74.
  return id + static_cast<char>(0x80 | data.size()) + data;
}
// The caller picks the cluster's size byte: "\x83" fits the three bytes that follow it, and "\xFF"
// claims an unknown size.
std::string webm(const std::string& doc_type, const std::string& cluster_size_byte) {
  const std::string header = ebml("\x1A\x45\xDF\xA3", ebml("\x42\x86", "\x01") + ebml("\x42\x82", doc_type));
  const std::string tracks = ebml("\x16\x54\xAE\x6B", ebml("\xAE", "t"));
  const std::string cluster = std::string("\x1F\x43\xB6\x75") + cluster_size_byte + std::string("\xE7\x81\x00", 3);
  // A Void before the Segment, whose size is the reserved unknown value.
  return header + ebml("\xEC", "pad") + std::string("\x18\x53\x80\x67\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 12) + tracks +
         cluster;
}

std::string wav(int riff_size_delta) {
  const std::string fmt = "fmt " + le32(16) + std::string(16, '\1');
  const std::string data = "data" + le32(3) + "abc" + std::string(1, '\0');  // odd size: one pad byte
  // The pad byte is left out of the data chunk's own size but counts in the RIFF size. The body is
  // 4 + 24 + 12 = 40 bytes, so a delta of 0 writes the true size and a delta of 1 writes 41.
  const std::string body = "WAVE" + fmt + data;
  return "RIFF" + le32(uint32_t(body.size() + riff_size_delta)) + body;
}

// An MPEG 1 Layer III frame at 128 kbit/s and 44100 Hz: 417 bytes.
std::string mp3_frame() { return std::string("\xFF\xFB\x90\x00", 4) + std::string(413, '\0'); }
// Flag 0x10 announces the footer. The size of 5 covers only "tags!", so the audio starts at 10 + 5
// + 10 = 25, and a reader that forgets the footer lands on "3DI" at 15.
std::string id3v24_with_footer() {
  return std::string("ID3\x04\x00\x10\x00\x00\x00\x05", 10) + "tags!" +
         std::string("3DI\x04\x00\x10\x00\x00\x00\x05", 10);
}

TEST(WebMediaDetect, RealFilesOfEveryType) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string source;
    std::vector<std::string> extra;
    const char* ext;
  };
  const Case cases[] = {
      {"a.jpg", "testsrc=s=96x64", {"-frames:v", "1"}, "jpg"},
      {"a.png", "testsrc=s=96x64", {"-frames:v", "1"}, "png"},
      {"a.gif", "testsrc=s=96x64", {"-frames:v", "1"}, "gif"},
      {"a.bmp", "testsrc=s=96x64", {"-frames:v", "1"}, "bmp"},
      {"a.webp", "testsrc=s=96x64", {"-frames:v", "1"}, "webp"},
      {"a.mp4", "testsrc=s=64x48:d=0.5:r=10", {"-pix_fmt", "yuv420p"}, "mp4"},
      {"a.mov", "testsrc=s=64x48:d=0.5:r=10", {"-pix_fmt", "yuv420p"}, "mov"},
      {"a.m4a", "sine=d=0.5", {}, "m4a"},
      {"a.webm", "testsrc=s=64x48:d=0.5:r=10", {"-c:v", "libvpx", "-deadline", "realtime"}, "webm"},
      {"a.wav", "sine=d=0.5", {}, "wav"},
      {"a.mp3", "sine=d=0.5", {}, "mp3"},
  };
  for (const auto& c : cases) {
    // Later steps reuse these files, a.png as the source for heif-enc and others for the damaged
    // copies, so a failed conversion ends the test here.
    ASSERT_TRUE(ffmpeg_make(dir / c.name, c.source, c.extra)) << c.name;
    // With no declared type, the bytes alone decide the answer.
    const auto detected = detect_web_media(read_file(dir / c.name), "");
    ASSERT_TRUE(detected.ok()) << c.name << ": " << detected.error().joined();
    EXPECT_EQ(*detected, c.ext) << c.name;
  }
  for (const char* ext : {"heic", "avif"}) {
    const fs::path out = dir / (std::string("b.") + ext);
    const auto made = run_process({"heif-enc", "-o", out.string(), (dir / "a.png").string()});
    if (made.exit_code != 0) {
      // A missing or failing encoder is reported without ending the test, so the other format and
      // the damaged files are still checked.
      ADD_FAILURE() << "heif-enc (Debian's libheif-examples) could not make " << ext << ": " << made.err;
      continue;
    }
    const auto detected = detect_web_media(read_file(out), "");
    ASSERT_TRUE(detected.ok()) << ext << ": " << detected.error().joined();
    EXPECT_EQ(*detected, ext);
  }

  // A cut or damaged file fails the completeness rule of its type.
  const std::string png_file = read_file(dir / "a.png");
  const std::string jpg_file = read_file(dir / "a.jpg");
  std::string bad_crc = png_file;
  const size_t idat = bad_crc.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  // IDAT takes four bytes, so this flips one bit in the third byte of the chunk's data. The
  // lengths stay right and only the stored CRC no longer fits.
  bad_crc[idat + 6] ^= 0x01;
  struct Damaged {
    std::string name;
    std::string bytes;
  };
  // Each copy keeps its opening bytes, so the type is still recognised and the answer is that the
  // data is incomplete, not that the type is unsupported. Cutting three bytes from the PNG reaches
  // only the CRC of its IEND chunk.
  const Damaged damaged[] = {
      {"png cut in its last chunk", png_file.substr(0, png_file.size() - 3)},
      {"png with a wrong IDAT CRC", bad_crc},
      {"png with bytes after IEND", png_file + "x"},
      {"jpg without its end marker", jpg_file.substr(0, jpg_file.size() - 1)},
      {"gif without its trailer", read_file(dir / "a.gif").substr(0, read_file(dir / "a.gif").size() - 1)},
      {"bmp cut short", read_file(dir / "a.bmp").substr(0, read_file(dir / "a.bmp").size() - 1)},
      {"webp cut short", read_file(dir / "a.webp").substr(0, read_file(dir / "a.webp").size() - 1)},
  };
  for (const auto& d : damaged) {
    const auto detected = detect_web_media(d.bytes, "");
    ASSERT_FALSE(detected.ok()) << d.name;
    EXPECT_EQ(detected.error().message, kIncomplete) << d.name;
  }
}

TEST(WebMediaDetect, ByteBuiltContainers) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  const std::string two_frames = mp3_frame() + mp3_frame();
  // A video track decides before sound in whatever order the tracks stand, and sound alone gives
  // m4a even under the QuickTime brand. Among the refusals, the box past the end claims 100 bytes
  // but has 8, and the odd ftyp holds 4 + 4 + 3 = 11 bytes. A single MP3 frame is not enough: a
  // second one has to follow where the first ends.
  const Case cases[] = {
      {"sound only", movie("isom", "isommp42", trak("soun")), "m4a"},
      {"video and sound", movie("isom", "isommp42", trak("soun") + trak("vide")), "mp4"},
      {"quicktime video", movie("qt  ", "qt  ", trak("vide")), "mov"},
      {"quicktime sound only", movie("qt  ", "qt  ", trak("soun")), "m4a"},
      {"empty mdat", movie("isom", "mp42", trak("vide"), ""), kNotSupported},
      {"no track handler", movie("isom", "mp42", box("trak", box("mdia", ""))), kNotSupported},
      {"unknown brands", movie("abcd", "efgh", trak("vide")), kNotSupported},
      {"box past the end", movie("isom", "mp42", trak("vide")) + be32(100) + "free", kNotSupported},
      {"ftyp data not a multiple of 4", box("ftyp", std::string("isom\0\0\0\0mp4", 11)) + box("mdat", "x"),
       kNotSupported},
      {"heif", heif("mif1", "mif1"), "heic"},
      {"heif with an avif brand", heif("mif1", "mif1avif"), "avif"},
      {"heif without iloc", ftyp("heic", "mif1") + box("meta", std::string(4, '\0') + hdlr("pict")) + box("mdat", "x"),
       kNotSupported},
      {"webm", webm("webm", "\x83"), "webm"},
      {"webm cluster of unknown size", webm("webm", "\xFF"), kNotSupported},
      {"matroska doc type", webm("mkvx", "\x83"), kNotSupported},
      {"wav", wav(0), "wav"},
      {"wav size off by one", wav(1), kNotSupported},
      {"mp3 two frames", two_frames, "mp3"},
      {"mp3 one frame", mp3_frame(), kNotSupported},
      {"mp3 after an ID3v2.4 tag and footer", id3v24_with_footer() + two_frames, "mp3"},
      {"mp3 ID3 of version 5", "ID3\x05" + std::string(6, '\0') + two_frames, kNotSupported},
      {"mp3 ID3 with a size byte over 7 bits", std::string("ID3\x03\x00\x00\x00\x00\x00\x80", 10) + two_frames,
       kNotSupported},
      {"empty", "", kNotSupported},
      {"text", "hello, world", kNotSupported},
  };
  for (const auto& c : cases) {
    const auto detected = detect_web_media(c.bytes, "");
    EXPECT_EQ(detected ? *detected : detected.error().message, c.expected) << c.name;
  }
}

TEST(WebMediaDetect, SizeLimits) {
  // The frame header gives 96 by 64 pixels, so only the 20 MiB of filling can make this file too
  // large.
  const std::string big_jpeg =
      std::string("\xFF\xD8\xFF\xC0\x00\x11\x08\x00\x40\x00\x60\x03", 12) + std::string(20 << 20, '\0') + "\xFF\xD9";
  const auto jpeg = detect_web_media(big_jpeg, "");
  ASSERT_FALSE(jpeg.ok());
  EXPECT_EQ(jpeg.error().message, kTooLarge);

  // 8000 * 7000 is 56 million pixels and is refused, while 7000 * 7000, at 49 million, passes.
  // Neither file holds real pixel data, so the answer comes from the header sizes.
  const auto huge = detect_web_media(png(8000, 7000), "");
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().message, kTooLarge);
  EXPECT_EQ(detect_web_media(png(7000, 7000), "").value(), "png");

  // As much filling as in the JPEG above is accepted in a movie, so the limit on image files must
  // not be applied to video.
  const auto big_movie = detect_web_media(movie("isom", "mp42", trak("vide"), std::string(20 << 20, 'm')), "");
  ASSERT_TRUE(big_movie.ok()) << big_movie.error().joined();
  EXPECT_EQ(*big_movie, "mp4");

  // Zero bytes match no type, so getting the size message shows that the overall limit is checked
  // before detection. The figure in the message has to follow `kWebMediaMaxBytes` if that changes.
  const auto over = detect_web_media(std::string(kWebMediaMaxBytes + 1, '\0'), "");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, "网页素材超过 48 MiB");
}

TEST(WebMediaDetect, DeclaredTypeMustFitExactly) {
  const std::string image = png(4, 4);
  // The major brand alone is enough here, as the compatible list is empty. The content is detected
  // as m4a, yet video/quicktime is accepted beside the audio types.
  const std::string sound = movie("qt  ", "", trak("soun"));
  struct Case {
    std::string declared;
    const std::string* bytes;
    bool accepted;
  };
  // An empty type and application/octet-stream claim nothing and pass. The rest are compared
  // exactly, so capitals or a parameter after the type cause a refusal even when the content is
  // right.
  const Case cases[] = {
      {"", &image, true},
      {"application/octet-stream", &image, true},
      {"image/png", &image, true},
      {"image/jpeg", &image, false},
      {"image/PNG", &image, false},
      {"image/png; charset=binary", &image, false},
      {"image/x-unknown", &image, false},
      {"video/quicktime", &sound, true},
      {"audio/mp4", &sound, true},
      {"audio/x-m4a", &sound, true},
      {"video/mp4", &sound, false},
  };
  for (const auto& c : cases) {
    const auto detected = detect_web_media(*c.bytes, c.declared);
    if (c.accepted) {
      EXPECT_TRUE(detected.ok()) << c.declared;
    } else {
      ASSERT_FALSE(detected.ok()) << c.declared;
      EXPECT_EQ(detected.error().message, kMismatch) << c.declared;
    }
  }
}

TEST(WebMediaDetect, IsoBoxSplitting) {
  EXPECT_TRUE(parse_iso_boxes("").value().empty());
  const std::string two_boxes = box("free", "ab") + box("mdat", "");
  const auto two = parse_iso_boxes(two_boxes);
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].type, "free");
  EXPECT_EQ((*two)[0].data, "ab");
  // A 64-bit size, and a last box that runs to the end.
  const std::string large_boxes = be32(1) + "mdat" + be32(0) + be32(18) + "xy" + be32(0) + "skip" + "rest";
  // Size 1 means that a 64-bit size follows the type, and its 18 covers a 16-byte header plus
  // "xy". Size 0 gives the last box the remaining four bytes.
  const auto large = parse_iso_boxes(large_boxes);
  ASSERT_TRUE(large.has_value());
  ASSERT_EQ(large->size(), 2u);
  EXPECT_EQ((*large)[0].data, "xy");
  EXPECT_EQ((*large)[1].data, "rest");

  EXPECT_FALSE(parse_iso_boxes(box("free", "ab") + "xyz").has_value());  // leftover bytes
  EXPECT_FALSE(parse_iso_boxes(be32(7) + "free").has_value());           // smaller than its header
  // With a 64-bit size the header alone is 16 bytes, so 15 can't be valid.
  EXPECT_FALSE(parse_iso_boxes(be32(1) + "mdat" + be32(0) + be32(15)).has_value());
  std::string many;
  // 2048 boxes is the most one call accepts. One more makes the whole parse fail rather than
  // return a shortened list.
  for (int i = 0; i < 2048; ++i) many += box("free", "");
  EXPECT_EQ(parse_iso_boxes(many).value().size(), 2048u);
  EXPECT_FALSE(parse_iso_boxes(many + box("free", "")).has_value());
}

TEST(WebMediaDetect, Mp3FrameHeaders) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view header;
    std::optional<size_t> length;
  };
  // The `sv` suffix keeps the final zero byte, without which a header would have three bytes and
  // be refused like the last row. In the third byte, 0x90 holds bitrate index 9 and 0x92 adds the
  // padding bit, worth one byte. Index 9 means 128 kbit/s in MPEG 1 but 80 in MPEG 2 and 2.5,
  // where the factor is 72 instead of 144: 72 * 80000 / 11025 gives 522.
  const Case cases[] = {
      {"\xFF\xFB\x90\x00"sv, 417},           // MPEG 1, 128 kbit/s, 44100 Hz
      {"\xFF\xFB\x92\x00"sv, 418},           // the same with padding
      {"\xFF\xF3\x90\x00"sv, 261},           // MPEG 2, 80 kbit/s, 22050 Hz: 72 * 80000 / 22050
      {"\xFF\xE3\x90\x00"sv, 522},           // MPEG 2.5, 11025 Hz
      {"\xFF\xFB\x00\x00"sv, std::nullopt},  // free format
      {"\xFF\xFB\xF0\x00"sv, std::nullopt},  // bad bitrate index
      {"\xFF\xFB\x9C\x00"sv, std::nullopt},  // reserved sample rate
      {"\xFF\xEB\x90\x00"sv, std::nullopt},  // reserved version
      {"\xFF\xFD\x90\x00"sv, std::nullopt},  // Layer II
      {"\xFE\xFB\x90\x00"sv, std::nullopt}, {"\xFF\xFB\x90"sv, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mp3_frame_length(c.header), c.length) << testing::PrintToString(c.header);
}

// Inputs that once crashed or stalled the detection fuzzer
// (fuzz/run_web_media.sh keeps them in tests/fixtures/web_media/), and
// shapes that claim far more than they hold.
TEST(WebMediaDetect, HostileInputsEndQuickly) {
  // With an error code, a folder that can't be opened gives an empty loop instead of an exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path(TOVI_SOURCE_DIR) / "tests/fixtures/web_media", ec)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_FALSE(detect_web_media(read_file(entry.path()), "").ok()) << entry.path().filename();
  }
  std::string nested = box("mdat", "x");
  // Each round wraps the whole of the last result, giving 1000 levels of correctly sized boxes,
  // which would strain a reader that recurses into every moov.
  for (int i = 0; i < 1000; ++i) nested = box("moov", nested);
  std::string tracks;
  // 2000 stays under the 2048 boxes a parse accepts, so the refusal has to come from the missing
  // handlers and not from the count.
  for (int i = 0; i < 2000; ++i) tracks += box("trak", box("mdia", ""));
  // Most rows claim a size near the top of its field, where adding an offset could wrap around and
  // look small. In the ID3 row, four size bytes of 0x7F carry 7 bits each and claim 268435455
  // bytes after a header of 10.
  const std::string hostile[] = {
      ftyp("isom", "mp42") + be32(1) + "mdat" + be32(0xFFFFFFFF) + be32(0xFFFFFFFF),
      ftyp("isom", "mp42") + nested,
      movie("isom", "mp42", tracks),
      "RIFF" + le32(0xFFFFFFF7) + "WAVE" + "data" + le32(0xFFFFFFFF),
      std::string("\x1A\x45\xDF\xA3\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 12),
      std::string("\x89PNG\r\n\x1a\n", 8) + be32(0xFFFFFFFF) + "IDAT",
      "ID3\x04" + std::string(2, '\0') + std::string(4, '\x7F'),
  };
  for (const auto& bytes : hostile) EXPECT_FALSE(detect_web_media(bytes, "").ok()) << testing::PrintToString(bytes);
}

}  // namespace
}  // namespace tovi::test
