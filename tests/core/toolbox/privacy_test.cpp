// The privacy tool through a real tovi-core, on JPEG, PNG and WebP files
// whose metadata the test writes byte by byte around pictures that ffmpeg
// encodes. Debian's exiftool reads what the copies still say, and ffmpeg
// decodes input and copy to compare their pixels.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/core/toolbox/tool_library.h"

namespace tovi::test {
namespace {

// Builds small JPEG, PNG and WebP files with planted metadata, runs the privacy tool on them and
// compares the copies, mostly byte for byte. Bytes writes integers in a chosen order; tiff() and
// the segment and chunk helpers use it to build metadata blocks, which the tests splice around a
// picture from encoded(). Privacy::run stores such a file, adds it to the library, runs the tool
// and returns the copy's path or the first error. Expected files are assembled from the same
// pieces as the inputs, so changing a helper's layout shifts the fixed offsets used in the tests.
struct Bytes {
  bool big_endian = false;
  std::string data;
  Bytes& u8(uint8_t v) {
    data += static_cast<char>(v);
    return *this;
  }
  // Both orders go through u8, and u32 goes through here, so `big_endian` has to be set before the
  // first number is written.
  Bytes& u16(uint16_t v) {
    return big_endian ? u8(static_cast<uint8_t>(v >> 8)).u8(v & 0xFF) : u8(v & 0xFF).u8(static_cast<uint8_t>(v >> 8));
  }
  Bytes& u32(uint32_t v) {
    return big_endian ? u16(static_cast<uint16_t>(v >> 16)).u16(v & 0xFFFF)
                      : u16(v & 0xFFFF).u16(static_cast<uint16_t>(v >> 16));
  }
  Bytes& text(std::string_view s) {
    data += s;
    return *this;
  }
  // One 12-byte directory entry: tag, type, count, then four bytes holding the value or an offset
  // from the start of the TIFF data. A single SHORT fills the first two of the four in either byte
  // order, so orientation 6 is 06 00 00 00 or 00 06 00 00.
  Bytes& entry(uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    u16(tag).u16(type).u32(count);
    if (type == 3 && count == 1) return u16(static_cast<uint16_t>(value)).u16(0);  // a SHORT sits left-aligned
    return u32(value);
  }
};

// The explicit length keeps the two NUL bytes; without it the view would end after "Exif".
constexpr std::string_view kExifPrefix{"Exif\0\0", 6};
// Where the GPS directory ends in tiff(): it starts at 106 and takes 2 + 2 * 12 + 4 = 30 bytes.
constexpr uint32_t kLatitudeAt = 136;

// A TIFF structure: IFD0 (Make, Orientation, the Exif and GPS pointers),
// the Exif directory (DateTimeOriginal), the GPS directory (latitude
// reference and three rationals). `latitude_at` moves the latitude's
// values, onto the Exif directory for the overlap case.
std::string tiff(bool big_endian, uint16_t orientation, uint32_t latitude_at = kLatitudeAt) {
  // Offsets are written as literals, so adding an entry or lengthening a string means recomputing
  // the pointers (62, 68, 86, 106, 136) and the ranges the tests patch. The byte order changes no
  // length: the result is 160 bytes either way.
  Bytes b{big_endian, {}};
  b.text(big_endian ? "MM" : "II").u16(42).u32(8);
  // IFD0 takes 2 bytes of count, 4 entries of 12 and 4 for the next directory's offset, 54 in
  // total, which brings the end from 8 to 62. The GPS pointer is last on purpose of the layout:
  // its entry lies at 46..58.
  b.u16(4)
      .entry(0x010F, 2, 6, 62)
      .entry(0x0112, 3, 1, orientation)
      .entry(0x8769, 4, 1, 68)
      .entry(0x8825, 4, 1, 106)
      .u32(0);                                                                 // 8..62
  b.text(std::string_view("Canon\0", 6));                                      // 62..68
  b.u16(1).entry(0x9003, 2, 20, 86).u32(0);                                    // 68..86
  b.text(std::string_view("2024:05:06 07:08:09\0", 20));                       // 86..106
  b.u16(2).entry(0x0001, 2, 2, 0x4E).entry(0x0002, 5, 3, latitude_at).u32(0);  // 106..136
  // Numerator and denominator pairs for 48 degrees, 51 minutes and 2958/100 = 29.58 seconds. They
  // are always written here, even when `latitude_at` points the entry elsewhere.
  for (uint32_t v : {48u, 1u, 51u, 1u, 2958u, 100u}) b.u32(v);                 // 136..160
  return b.data;
}

// Carries a longitude as well, which tiff() lacks, so a longitude in exiftool's answer proves that
// the XMP was read.
std::string xmp_packet() {
  return "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
         "<rdf:Description xmlns:exif='http://ns.adobe.com/exif/1.0/' exif:GPSLatitude='48,51.5N' "
         "exif:GPSLongitude='2,17.6E'/></rdf:RDF></x:xmpmeta>";
}

// The length field counts its own two bytes but not the marker, and it is 16 bits wide, so a
// payload may have at most 65533 bytes.
std::string jpeg_segment(uint8_t marker, std::string_view payload) {
  Bytes b{true, {}};
  b.u8(0xFF).u8(marker).u16(static_cast<uint16_t>(payload.size() + 2)).text(payload);
  return b.data;
}

// The bitwise, reflected CRC-32 that PNG uses. `0u - (crc & 1)` is all ones when the low bit is
// set and zero otherwise, so the polynomial is applied without a branch.
uint32_t crc32_of(std::string_view bytes) {
  uint32_t crc = 0xFFFFFFFF;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// The length covers the data alone, while the CRC covers type and data but not the length.
std::string png_chunk(std::string_view type, std::string_view data) {
  Bytes b{true, {}};
  b.u32(static_cast<uint32_t>(data.size())).text(type).text(data).u32(crc32_of(std::string(type) + std::string(data)));
  return b.data;
}

// compress() takes the buffer's capacity in `size` and leaves the real length there, hence the
// resize afterwards.
std::string deflated(const std::string& text) {
  uLongf size = compressBound(text.size());
  std::string out(size, '\0');
  EXPECT_EQ(
      compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()), text.size()),
      Z_OK);
  out.resize(size);
  return out;
}

// An odd-sized chunk gets a zero byte of padding that its size field does not count; webp_chunks()
// skips it the same way.
std::string webp_chunk(std::string_view fourcc, std::string_view data) {
  Bytes b{false, {}};
  b.text(fourcc).u32(static_cast<uint32_t>(data.size())).text(data);
  if (data.size() & 1) b.u8(0);
  return b.data;
}

// The chunk types of a PNG or the fourccs of a WebP, in order.
std::vector<std::string> png_chunks(const std::string& png) {
  // Starts after the 8-byte signature. Each step is 12 bytes (length, type, CRC) plus the data,
  // and the walk ends when fewer than 12 bytes remain. CRCs are not checked.
  std::vector<std::string> types;
  for (size_t p = 8; p + 12 <= png.size();) {
    const uint32_t n = static_cast<uint8_t>(png[p]) << 24 | static_cast<uint8_t>(png[p + 1]) << 16 |
                       static_cast<uint8_t>(png[p + 2]) << 8 | static_cast<uint8_t>(png[p + 3]);
    types.push_back(png.substr(p + 4, 4));
    p += 12 + n;
  }
  return types;
}

std::vector<std::string> webp_chunks(const std::string& webp) {
  std::vector<std::string> types;
  // Starts after "RIFF", the size and "WEBP". The step adds `n & 1` for the padding: a chunk of 5
  // bytes moves 8 + 5 + 1 = 14.
  for (size_t p = 12; p + 8 <= webp.size();) {
    const uint32_t n = static_cast<uint8_t>(webp[p + 4]) | static_cast<uint8_t>(webp[p + 5]) << 8 |
                       static_cast<uint8_t>(webp[p + 6]) << 16 |
                       static_cast<uint32_t>(static_cast<uint8_t>(webp[p + 7])) << 24;
    types.push_back(webp.substr(p, 4));
    p += 8 + n + (n & 1);
  }
  return types;
}

// What exiftool reads from the file, numbers as numbers.
Json exiftool(const fs::path& file) {
  // With -n the orientation comes back as 6 instead of a phrase, so tests can compare it with a
  // number. The JSON is an array with one object per file; output that does not parse gives a null
  // value.
  const ProcessResult r = run_process({"exiftool", "-j", "-n", file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const Json all = Json::parse(r.out, nullptr, false);
  return all.is_array() && !all.empty() ? all[0] : Json();
}

// Matches by prefix, so it catches positions from EXIF and XMP alike, as well as those exiftool
// derives from them.
bool has_gps(const Json& tags) {
  for (const auto& [key, value] : tags.items())
    if (key.starts_with("GPS")) return true;
  return false;
}

// The decoded pixels' digest.
std::string pixels(const fs::path& file) {
  // The md5 muxer hashes the decoded frames rather than the file, so two files with different
  // metadata but the same picture give the same text.
  const ProcessResult r = run_process({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "md5", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

std::string encoded(const fs::path& folder, const std::string& name, const Args& extra) {
  const fs::path file = folder / name;
  // The bitexact flags keep ffmpeg from writing its own version text into the picture, which would
  // be metadata the expected files do not account for.
  Args args{"-frames:v", "1", "-flags:v", "+bitexact", "-fflags", "+bitexact"};
  args.insert(args.end(), extra.begin(), extra.end());
  EXPECT_TRUE(ffmpeg_make(file, "testsrc=s=32x16", args));
  return read_file(file);
}

// Members are initialised in this order: the library and `media` both need `dir`, and the library
// is torn down before the folder is removed.
struct Privacy {
  TempDir dir;
  ToolLibrary t{dir.path()};
  fs::path media = dir / "media";

  // Runs the tool on `bytes` stored as `name`; the copy's path, or the error.
  std::pair<fs::path, std::string> run(const std::string& name, const std::string& bytes, const std::string& scope) {
    const fs::path file = media / name;
    fs::create_directories(media);
    write_file(file, bytes);
    const int64_t id = t.add(file);
    const Json result = t.run("privacy", Json::array({id}), {{"scope", scope}});
    // A refusal is returned before the checks on the created asset, so callers must test the error
    // before reading the path.
    if (!result["errors"].empty()) return {fs::path(), result["errors"][0].get<std::string>()};
    EXPECT_EQ(result["created"].size(), 1u) << result;
    const auto rows = t.lib->rows("SELECT path FROM assets WHERE id=?", {result["created"][0]});
    EXPECT_EQ(read_file(file), bytes);  // the input is never touched
    return {fs::path(rows.at(0)["path"].get<std::string>()), ""};
  }
};

// The pieces are kept apart so that a test can join just those it expects to survive.
struct JpegFixture {
  std::string body;  // the encoded picture after its SOI
  std::string exif_app1;
  std::string xmp_app1;
  std::string icc_app2;
  std::string trailer = "TRAILING-BYTES";
  std::string bytes;
};

JpegFixture jpeg_fixture(const fs::path& folder, const std::string& exif_tiff) {
  JpegFixture f;
  // Drops the two SOI bytes, so that segments can be put between a new SOI and the rest of the
  // picture.
  f.body = encoded(folder, "base.jpg", {}).substr(2);
  f.exif_app1 = jpeg_segment(0xE1, std::string(kExifPrefix) + exif_tiff);
  // 29 is the 28-character namespace plus the NUL that separates it from the packet.
  f.xmp_app1 = jpeg_segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + xmp_packet());
  // The two 01 bytes mean part 1 of 1. The 128 filler bytes are no real profile; the tests only
  // compare them byte for byte.
  f.icc_app2 = jpeg_segment(0xE2, std::string("ICC_PROFILE\0\x01\x01", 14) + std::string(128, 'p'));
  f.bytes = "\xFF\xD8" + f.exif_app1 + f.xmp_app1 + f.icc_app2 + f.body + f.trailer;
  return f;
}

TEST(Privacy, JpegScopeAllKeepsOnlyTheOrientationAndEveryOtherSegment) {
  Privacy p;
  for (const bool big_endian : {false, true}) {
    const JpegFixture f = jpeg_fixture(p.dir.path(), tiff(big_endian, 6));
    const auto [copy, error] = p.run(big_endian ? "mm.jpg" : "ii.JPG", f.bytes, "all");
    ASSERT_EQ(error, "");
    // One APP1 of length 34, little-endian whatever the source's order;
    // the XMP, the comment-free picture and the ICC profile stay in place.
    const std::string app1 =
        std::string("\xFF\xE1\x00\x22", 4) + std::string(kExifPrefix) +
        std::string("II\x2A\x00\x08\x00\x00\x00\x01\x00\x12\x01\x03\x00\x01\x00\x00\x00\x06\x00", 20) +
        std::string(6, '\0');
    // The expected copy has neither the XMP segment nor the trailer: in scope "all" the file ends
    // with the picture. The APP1 length is 2 + 6 for the prefix + 26 for a TIFF with one entry =
    // 34, or 0x22.
    EXPECT_EQ(read_file(copy), "\xFF\xD8" + app1 + f.icc_app2 + f.body) << big_endian;
    const Json tags = exiftool(copy);
    EXPECT_EQ(tags["Orientation"], 6);
    EXPECT_FALSE(has_gps(tags)) << tags;
    EXPECT_FALSE(tags.contains("Make"));
    EXPECT_EQ(pixels(copy), pixels(p.media / (big_endian ? "mm.jpg" : "ii.JPG")));
  }
}

TEST(Privacy, JpegWithoutAnOrientationToKeepLosesItsExif) {
  Privacy p;
  // 1 is the upright default, and 9 lies outside the valid 1 to 8; neither is worth an EXIF block,
  // so no APP1 remains.
  for (const uint16_t orientation : {1, 9}) {
    const JpegFixture f = jpeg_fixture(p.dir.path(), tiff(false, orientation));
    const auto [copy, error] = p.run("o" + std::to_string(orientation) + ".jpg", f.bytes, "all");
    ASSERT_EQ(error, "");
    EXPECT_EQ(read_file(copy), "\xFF\xD8" + f.icc_app2 + f.body) << orientation;
  }
}

TEST(Privacy, JpegScopeGpsErasesThePositionFromExifAndXmpAndKeepsTheRest) {
  Privacy p;
  const JpegFixture f = jpeg_fixture(p.dir.path(), tiff(false, 6));
  const auto [copy, error] = p.run("gps.jpg", f.bytes, "gps");
  ASSERT_EQ(error, "");
  // Checks on the input first: both sources of a position must be readable there, or their absence
  // from the copy would prove nothing. 2 degrees and 17.6 minutes is 2 + 17.6 / 60 = 2.2933.
  const Json before = exiftool(p.media / "gps.jpg");
  EXPECT_EQ(before["GPSLatitudeRef"], "N") << before;                       // the EXIF's position
  EXPECT_NEAR(before.value("GPSLongitude", 0.0), 2.2933, 0.001) << before;  // the XMP's alone
  const std::string out = read_file(copy);
  // Only the XMP packet that carried the position is gone; the EXIF block
  // keeps its length, IFD0 loses the pointer and the GPS bytes are zero.
  std::string exif = tiff(false, 6);
  std::string expected_tiff = exif;
  const std::string kept_entries = exif.substr(10, 36);  // Make, Orientation, Exif pointer
  // The entry count at offset 8 goes from 4 to 3. The three kept entries stay at 10..46 because
  // the GPS pointer came after them.
  expected_tiff.replace(8, 2, std::string("\x03\x00", 2));
  expected_tiff.replace(10, 36, kept_entries);
  // With one entry fewer, the next directory's offset moves up from 58 to 46. The 12 bytes it
  // leaves at 50..62 are cleared, so the block's length and the offsets to "Canon" and the Exif
  // directory still hold.
  expected_tiff.replace(46, 4, std::string(4, '\0'));  // next directory: none
  expected_tiff.replace(50, 12, std::string(12, '\0'));
  // 54 bytes are the GPS directory (30, from 106) and its rationals (24, from 136), up to the end
  // at 160.
  expected_tiff.replace(106, 54, std::string(54, '\0'));
  EXPECT_EQ(
      out, "\xFF\xD8" + jpeg_segment(0xE1, std::string(kExifPrefix) + expected_tiff) + f.icc_app2 + f.body + f.trailer);
  const Json tags = exiftool(copy);
  EXPECT_FALSE(has_gps(tags)) << tags;
  EXPECT_EQ(tags["Orientation"], 6);
  EXPECT_EQ(tags["Make"], "Canon");
  EXPECT_EQ(tags["DateTimeOriginal"], "2024:05:06 07:08:09");
  EXPECT_EQ(pixels(copy), pixels(p.media / "gps.jpg"));
}

TEST(Privacy, JpegScopeGpsWithoutExifIsAnExactCopy) {
  Privacy p;
  const std::string body = encoded(p.dir.path(), "base.jpg", {});
  // The bytes after the end of the picture must survive too, unlike in scope "all".
  const std::string bytes = body + "after the end";
  const auto [copy, error] = p.run("plain.jpg", bytes, "gps");
  ASSERT_EQ(error, "");
  EXPECT_EQ(read_file(copy), bytes);
}

TEST(Privacy, RefusedFilesLeaveNothingBehind) {
  Privacy p;
  const std::string body = encoded(p.dir.path(), "base.jpg", {}).substr(2);
  const std::string mpf = "\xFF\xD8" + jpeg_segment(0xE2, std::string("MPF\0II*\0", 8)) + body;
  // Pointing the latitude at 68 makes its 24 bytes cover 68..92: the whole Exif directory and the
  // start of the date.
  const std::string overlap = "\xFF\xD8" + jpeg_segment(0xE1, std::string(kExifPrefix) + tiff(false, 6, 68)) + body;
  const std::string bad_pointer = [&] {
    std::string t = tiff(true, 6);
    // 8 for the header, 2 for the count and 36 for three entries reach the GPS entry at 46; its
    // type is at 48..49. In big-endian order the low byte is the second, at 49, so this turns type
    // 4 into 13.
    t[8 + 2 + 36 + 3] = 13;  // the GPS pointer's type: not LONG
    return "\xFF\xD8" + jpeg_segment(0xE1, std::string(kExifPrefix) + t) + body;
  }();
  const std::string png = encoded(p.dir.path(), "base.png", {});
  struct Case {
    std::string name, bytes, scope, error;
  };
  const std::vector<Case> cases = {
      {"mpf.jpg", mpf, "all", "多图 JPEG/MPO 请先导出单张图片后清除元数据"},
      {"mpf2.jpg", mpf, "gps", "多图 JPEG/MPO 请先导出单张图片后清除元数据"},
      // The latitude's values lie on the Exif directory: zeroing them
      // would break the copy's remaining metadata.
      {"overlap.jpg", overlap, "gps", "GPS 数据与主目录重叠，未修改文件"},
      {"type.jpg", bad_pointer, "gps", "GPS 目录类型无效"},
      {"cut.jpg", "\xFF\xD8" + body.substr(0, body.size() - 2), "all", "JPEG 扫描内容截断"},
      {"tail.png", png + "x", "all", "PNG 文件不完整或含尾随内容"},
      {"tail2.png", png + "x", "gps", "PNG 文件不完整或含尾随内容"},
  };
  for (const Case& c : cases) {
    const auto [copy, error] = p.run(c.name, c.bytes, c.scope);
    EXPECT_EQ(error, c.name + "：" + c.error) << c.name;
  }
  // The overlapping file is fine where nothing is zeroed.
  EXPECT_EQ(p.run("overlap-all.jpg", overlap, "all").second, "");
  // Counted last: the one product is the copy of overlap-all.jpg, so none of the refused files
  // above left one.
  EXPECT_TRUE(p.t.products().size() == 1) << p.t.products().size();
}

TEST(Privacy, PngScopesDropTextOrOnlyThePosition) {
  Privacy p;
  const std::string base = encoded(p.dir.path(), "base.png", {"-pix_fmt", "rgb24"});
  // The IHDR chunk is 4 + 4 + 13 + 4 = 25 bytes, so the signature and it end at 33. The metadata
  // goes between it and the remaining chunks.
  const std::string signature = base.substr(0, 8), ihdr = base.substr(8, 25), rest = base.substr(33);
  // 22 is the 17-character keyword and its NUL, the compression flag and method, and the NULs of
  // an empty language and an empty translated keyword.
  const std::string xmp = png_chunk("iTXt", std::string("XML:com.adobe.xmp\0\0\0\0\0", 22) + xmp_packet());
  const std::string exif = png_chunk("eXIf", tiff(false, 6));
  const std::string iccp = png_chunk("iCCP", std::string("icc\0\0", 5) + deflated(std::string(40, 'x')));
  const std::string bytes = signature + ihdr + exif + png_chunk("tEXt", std::string("Author\0Someone", 14)) + xmp +
                            png_chunk("zTXt", std::string("Comment\0\0", 9) + deflated("private note")) +
                            png_chunk("tIME", std::string("\x07\xe8\x05\x06\x07\x08\x09", 7)) + iccp + rest;

  const auto [all, all_error] = p.run("all.png", bytes, "all");
  ASSERT_EQ(all_error, "");
  EXPECT_TRUE(has_gps(exiftool(p.media / "all.png")));
  const std::string all_bytes = read_file(all);
  const std::string orientation_only =
      std::string("II\x2A\x00\x08\x00\x00\x00\x01\x00\x12\x01\x03\x00\x01\x00\x00\x00\x06\x00", 20) +
      std::string(6, '\0');
  // Text, time and XMP chunks are gone, while the colour profile stays because it affects how the
  // picture looks.
  EXPECT_EQ(all_bytes, signature + ihdr + png_chunk("eXIf", orientation_only) + iccp + rest);

  const auto [gps, gps_error] = p.run("gps.png", bytes, "gps");
  ASSERT_EQ(gps_error, "");
  const std::string gps_bytes = read_file(gps);
  std::vector<std::string> kept{"IHDR", "eXIf", "tEXt", "zTXt", "tIME", "iCCP"};
  // `rest` starts at a chunk, so the signature is put back for png_chunks() to skip.
  for (const std::string& type : png_chunks(signature + rest)) kept.push_back(type);
  EXPECT_EQ(png_chunks(gps_bytes), kept);
  // The XMP chunk accounts for the whole difference in size, so the eXIf chunk was cleaned without
  // changing its length.
  EXPECT_EQ(gps_bytes.size(), bytes.size() - xmp.size());
  for (const fs::path& copy : {all, gps}) {
    const Json tags = exiftool(copy);
    EXPECT_FALSE(has_gps(tags)) << tags;
    EXPECT_EQ(tags["Orientation"], 6) << copy;
    // Both inputs had the same bytes, so all.png serves as the reference for both copies.
    EXPECT_EQ(pixels(copy), pixels(p.media / "all.png"));
  }
  EXPECT_EQ(exiftool(gps)["Author"], "Someone");
}

TEST(Privacy, WebpFlagsFollowTheChunksThatStay) {
  Privacy p;
  const std::string base = encoded(p.dir.path(), "base.webp", {"-c:v", "libwebp"});
  const std::string image = base.substr(12);  // the VP8 chunk
  Bytes vp8x{false, {}};
  // Flags 0x08 for EXIF and 0x04 for XMP, three reserved bytes, then width and height less one in
  // 24 bits each: 31 and 15 for the 32x16 picture.
  vp8x.u8(0x08 | 0x04).u8(0).u8(0).u8(0).u8(31).u8(0).u8(0).u8(15).u8(0).u8(0);
  const std::string exif = webp_chunk("EXIF", tiff(false, 3));
  const std::string xmp = webp_chunk("XMP ", xmp_packet());
  const std::string chunks = webp_chunk("VP8X", vp8x.data) + image + exif + xmp;
  Bytes riff{false, {}};
  // The RIFF size counts "WEBP" and the chunks, but not the first 8 bytes.
  riff.text("RIFF").u32(static_cast<uint32_t>(chunks.size() + 4)).text("WEBP").text(chunks);

  for (const std::string scope : {"all", "gps"}) {
    const auto [copy, error] = p.run(scope + ".webp", riff.data, scope);
    ASSERT_EQ(error, "") << scope;
    const std::string out = read_file(copy);
    EXPECT_EQ(webp_chunks(out), (std::vector<std::string>{"VP8X", "VP8 ", "EXIF"})) << scope;
    // Offset 20 is the first byte of the VP8X data: 12 bytes of file header plus 8 of chunk
    // header. It was 0x0C in the input.
    EXPECT_EQ(static_cast<uint8_t>(out[20]), 0x08) << scope;  // EXIF set, XMP clear
    EXPECT_TRUE(has_gps(exiftool(p.media / (scope + ".webp"))));
    const Json tags = exiftool(copy);
    EXPECT_FALSE(has_gps(tags)) << tags;
    EXPECT_EQ(tags["Orientation"], 3) << scope;
    EXPECT_EQ(pixels(copy), pixels(p.media / (scope + ".webp")));
  }
  // Orientation 1 leaves no EXIF, and the flag goes with it.
  Bytes plain{false, {}};
  const std::string upright = webp_chunk("VP8X", vp8x.data) + image + webp_chunk("EXIF", tiff(false, 1)) + xmp;
  plain.text("RIFF").u32(static_cast<uint32_t>(upright.size() + 4)).text("WEBP").text(upright);
  const auto [copy, error] = p.run("upright.webp", plain.data, "all");
  ASSERT_EQ(error, "");
  const std::string out = read_file(copy);
  EXPECT_EQ(webp_chunks(out), (std::vector<std::string>{"VP8X", "VP8 "}));
  EXPECT_EQ(static_cast<uint8_t>(out[20]), 0x00);
}

}  // namespace
}  // namespace tovi::test
