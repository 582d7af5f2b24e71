// Live Photo pairs on the core library: the pairing check on JPEGs and MOVs
// built here (tests/core/toolbox/live_fixtures.h), the readers of its
// pieces, and the combined preview that is handed out once.
#include <gtest/gtest.h>

#include "core/runtime/db.h"
#include "core/toolbox/toolbox_live.h"
#include "core/toolbox/toolbox_workflows.h"
#include "tests/core/toolbox/live_fixtures.h"

namespace tovi::test {
namespace {
namespace fs = std::filesystem;

// The same UUID in both cases. Photos carry the upper-case form and clips the lower-case one, so a
// pair passes only if the check folds case, and its report is expected to hold the lower-case
// form.
const std::string kUpperId = "ABCDEF01-2345-6789-ABCD-EF0123456789";
const std::string kLowerId = "abcdef01-2345-6789-abcd-ef0123456789";

// `dir` is declared before `state` because members are built in declaration order and destroyed in
// reverse: the library opens inside the directory and must be gone before the directory is.
struct LiveFixture {
  TempDir dir;
  AppState state = open_test_library(dir / "lib");

  // Writes to one default name, so a second call replaces the first photo. The ffmpeg base picture
  // stays in `dir`, so one fixture encodes it once however many photos it makes.
  fs::path photo(const std::vector<std::string>& segments, const std::string& name = "p.jpg") {
    write_file(dir / name, live_jpeg(dir.path(), segments));
    return dir / name;
  }
  // Like `photo`, but the cached base clip depends on the identifier: specs that differ only in
  // duration, samples, key or padding are put together again from one encode.
  fs::path clip(const ClipSpec& spec, const std::string& name = "c.mov") {
    write_file(dir / name, live_mov(dir.path(), spec));
    return dir / name;
  }
};

// Starts from a pair that passes and changes one property per refused case, so the expected
// message can be put down to that property. The messages are compared in full, so rewording one in
// the core needs the same edit here.
TEST(LivePhoto, ChecksPairsByTheirCameraMetadata) {
  LiveFixture f;
  const std::string apple = exif_segment({.identifier = kUpperId});
  struct Case {
    std::string label;
    std::vector<std::string> photo;
    ClipSpec clip;
    std::string error;  // empty: pairs
  };
  // Boundary values sit next to each other: 10000 ms passes and 10010 ms fails. The identifier
  // with a blank has 17 characters, like the accepted-length "0123456789abcdef0", so the blank and
  // not the length refuses it; the one with 15 is refused for being short. Sample "\xFF" is -1 as
  // SInt8, while "\x01" is refused. Padding of 8 << 20 bytes already fills 8 MiB, so the rest of
  // moov pushes it over.
  const std::vector<Case> cases = {
      {"UUID case folded", {apple}, {.identifier = kLowerId}, ""},
      {"same id twice", {apple, apple}, {.identifier = kLowerId}, ""},
      {"10.0 s", {apple}, {.identifier = kLowerId, .duration_ms = 10000}, ""},
      {"10.01 s", {apple}, {.identifier = kLowerId, .duration_ms = 10010}, "配对预览目前支持不超过10秒的实况短片"},
      {"no EXIF", {}, {.identifier = kLowerId}, "此 JPEG 没有 Apple 实况照片配对标识；不会按文件名猜测配对"},
      {"no tag 17",
       {exif_segment({})},
       {.identifier = kLowerId},
       "此 JPEG 没有 Apple 实况照片配对标识；不会按文件名猜测配对"},
      {"other maker note",
       {exif_segment({.identifier = kUpperId, .signature = std::string("Nikon\0\0\0\0\0", 10)})},
       {.identifier = kLowerId},
       "照片缺少 Apple 实况 MakerNote"},
      {"conflicting ids",
       {apple, exif_segment({.identifier = "0123456789abcdef0"})},
       {.identifier = kLowerId},
       "照片存在冲突的配对标识"},
      {"15 characters",
       {exif_segment({.identifier = "0123456789abcde"})},
       {.identifier = kLowerId},
       "实况配对标识无效"},
      {"blank inside",
       {exif_segment({.identifier = "0123456789 abcdef"})},
       {.identifier = kLowerId},
       "实况配对标识无效"},
      {"id not text",
       {exif_segment({.identifier = kUpperId, .id_type = 7})},
       {.identifier = kLowerId},
       "照片配对标识不是字符串"},
      {"key not SInt8",
       {apple},
       {.identifier = kLowerId, .data_type = std::string("\0\0\0\0\0\0\0\x4B", 8)},
       "照片时间键不是 SInt8 类型"},
      {"two samples",
       {apple},
       {.identifier = kLowerId, .samples = {"\xFF", "\xFF"}},
       "MOV 必须有唯一有效的照片时间样本"},
      {"sample value", {apple}, {.identifier = kLowerId, .samples = {"\x01"}}, "MOV 照片时间样本值无效"},
      {"other key",
       {apple},
       {.identifier = kLowerId, .key = "mdtacom.apple.quicktime.live-photo-info"},
       "MOV 没有真实 still-image-time 时间轨"},
      {"no metadata track",
       {apple},
       {.identifier = kLowerId, .add_track = false},
       "MOV 没有真实 still-image-time 时间轨"},
      {"moov over 8 MiB",
       {apple},
       {.identifier = kLowerId, .moov_padding = size_t{8} << 20},
       "MOV 结构元数据重复或超过8 MiB上限"},
      {"clip without id", {apple}, {}, "MOV 缺少内容配对标识"},
      {"ids differ", {apple}, {.identifier = "0123456789abcdef0"}, "照片与 MOV 的真实配对标识不一致，不能组合预览"},
  };
  // Both files are rewritten under the same names in each round, so the check has to read them
  // afresh. A failed ASSERT leaves the whole test, and the cases after it do not run.
  for (const Case& c : cases) {
    const auto report = inspect_live_pair(f.state, f.photo(c.photo), f.clip(c.clip));
    if (c.error.empty()) {
      ASSERT_TRUE(report) << c.label << ": " << report.error().joined();
      EXPECT_EQ((*report)["identifier"], kLowerId) << c.label;
      // The added track has a single sample, which starts at track time 0, hence a still time of
      // 0.0.
      EXPECT_EQ((*report)["stillTime"], 0.0) << c.label;
      EXPECT_EQ((*report)["binding"], "Apple MakerNote17 + MOV mdta/mebx SInt8 sample") << c.label;
    } else {
      ASSERT_FALSE(report) << c.label;
      EXPECT_EQ(report.error().message, c.error) << c.label;
    }
  }
  // The loop does not look at the duration, so the longest accepted clip is inspected once more:
  // 10000 ms in the movie header must come back as 10.0 seconds.
  const auto ten = inspect_live_pair(f.state, f.photo({apple}), f.clip({.identifier = kLowerId, .duration_ms = 10000}));
  ASSERT_TRUE(ten);
  EXPECT_EQ((*ten)["duration"], 10.0);
}

TEST(LivePhoto, RefusesFilesThatAreNoJpegOrMov) {
  LiveFixture f;
  const fs::path good_clip = f.clip({.identifier = kLowerId});
  const fs::path photo = f.photo({exif_segment({.identifier = kUpperId})});
  // A PNG signature under a .jpg name: the content has to decide, not the extension.
  write_file(f.dir / "png.jpg", "\x89PNG\r\n\x1a\n");
  write_file(f.dir / "short.mov", "12345678");
  // The explicit length keeps the zero byte, which would otherwise end the literal. After the
  // start marker FF D8 a segment must begin with FF, and here 00 follows.
  write_file(f.dir / "bad-segment.jpg", std::string("\xFF\xD8\x00", 3));
  // FF D0 is a restart marker. It belongs inside scan data and has no length field, so it cannot
  // be a header segment.
  write_file(f.dir / "bad-marker.jpg", std::string("\xFF\xD8\xFF\xD0", 4));
  // The atom claims 100 bytes, but only 9 exist: 4 of size, 4 of type and 1 of payload.
  write_file(f.dir / "bad-atom.mov", be32(100) + "free" + "x");
  struct Case {
    fs::path photo, clip;
    std::string error;
  };
  // One side of each pair is good, so the error must come from the other. The 8-byte clip expects
  // the text about the 128 MiB limit, so that text does not stand for large files alone.
  const Case cases[] = {
      {f.dir / "png.jpg", good_clip, "请选择实际 JPEG 照片"},
      {f.dir / "bad-segment.jpg", good_clip, "JPEG 段标记无效"},
      {f.dir / "bad-marker.jpg", good_clip, "JPEG 照片头无效"},
      {photo, f.dir / "short.mov", "MOV 配对短片超过128 MiB上限"},
      {photo, f.dir / "bad-atom.mov", "MOV 文件原子越界"},
  };
  for (const Case& c : cases) {
    const auto report = inspect_live_pair(f.state, c.photo, c.clip);
    ASSERT_FALSE(report) << c.photo << " " << c.clip;
    EXPECT_EQ(report.error().message, c.error);
  }
}

TEST(LivePhoto, ReadsMetadataSampleDumps) {
  struct Case {
    std::string dump, bytes, error;
  };
  // A dump line is an offset, a colon, hex groups, then two blanks and a text column that must not
  // be read as data. The good cases also cover blank lines, CRLF and groups of one byte. The bad
  // ones lack the colon, have a non-hex offset, an odd number of digits ("000") and a non-hex
  // digit.
  const Case cases[] = {
      {"\n00000000: 0000 0009 0000 0001 ff                   .........\n", std::string("\0\0\0\x09\0\0\0\x01\xff", 9),
       ""},
      {"00000000: 00 01\r\n\n00000002: 0203  ..\n", std::string("\0\x01\x02\x03", 4), ""},
      {"0000 0009", "", "MOV 元数据样本十六进制无效"},
      {"0000000g: 00", "", "MOV 样本偏移无效"},
      {"00000000: 000", "", "MOV 样本十六进制无效"},
      {"00000000: 0g", "", "MOV 样本十六进制无效"},
  };
  for (const Case& c : cases) {
    const auto bytes = read_mov_metadata_samples(c.dump);
    if (c.error.empty()) {
      ASSERT_TRUE(bytes) << c.dump;
      EXPECT_EQ(*bytes, c.bytes);
    } else {
      ASSERT_FALSE(bytes) << c.dump;
      EXPECT_EQ(bytes.error().message, c.error);
    }
  }
  // 4097 lines of 16 bytes make 65552 bytes, one line more than 64 KiB. The offset is the same on
  // each line, yet the size error is the one expected.
  std::string big;
  for (int line = 0; line < 4097; ++line)
    big += "00000000: 0001 0203 0405 0607 0809 0a0b 0c0d 0e0f  ................\n";
  const auto over = read_mov_metadata_samples(big);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "MOV 时间样本过大");
}

TEST(LivePhoto, ParsesAtomsWithinTheirBounds) {
  struct Case {
    std::string bytes, error;
    size_t count = 0;
  };
  // Size 0 means the atom runs to the end of the data, so "skip" takes "rest" and two atoms are
  // found. Size 1 means a 64-bit size follows the type; here it is 16, exactly the long header
  // with no payload. The refused sizes are 9 with 8 bytes present, and 4, which is less than the
  // 8-byte header. The last case leaves 4 stray bytes, too few for a header.
  const Case cases[] = {
      {atom("free", "ab") + be32(0) + "skip" + "rest", "", 2},
      {be32(1) + "wide" + std::string(8, '\0').replace(7, 1, "\x10"), "", 1},
      {be32(1) + "wide" + "1234", "MOV 大原子头不完整"},
      {be32(9) + "free", "MOV 元数据原子越界"},
      {be32(4) + "free", "MOV 元数据原子越界"},
      {atom("free", "") + "1234", "MOV 元数据原子无效或过多"},
  };
  for (const Case& c : cases) {
    const auto atoms = parse_mov_atoms(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(atoms) << atoms.error().joined();
      EXPECT_EQ(atoms->size(), c.count);
    } else {
      ASSERT_FALSE(atoms);
      EXPECT_EQ(atoms.error().message, c.error);
    }
  }
  // A lookup needs exactly one match: a second atom of the type is an error rather than a silent
  // choice of the first, and a missing one is named in the message.
  const auto twice = find_mov_atom(atom("tkhd", "") + atom("tkhd", ""), "tkhd");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "MOV 存在重复结构元数据");
  const auto none = find_mov_atom(atom("free", ""), "mdia");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "MOV 缺少 mdia 元数据");
}

TEST(LivePhoto, APreviewIsReadOnce) {
  LiveFixture f;
  const fs::path photo = f.photo({exif_segment({.identifier = kUpperId})});
  const fs::path clip = f.clip({.identifier = kLowerId});
  const auto built = build_live_preview(f.state, photo, clip);
  ASSERT_TRUE(built) << built.error().joined();
  EXPECT_EQ((*built)["mode"], "live-pair-ready");
  const std::string token = (*built)["token"];
  EXPECT_EQ(names_in(f.state.data_dir / ".live-previews"), std::vector<std::string>{token});
  // The trailing dash matters: it matches leftover working entries but not the `.live-previews`
  // directory, which has to exist at this point.
  for (const auto& name : names_in(f.state.data_dir)) EXPECT_FALSE(name.starts_with(".live-preview-")) << name;

  const auto read = read_live_preview(f.state, token);
  ASSERT_TRUE(read) << read.error().joined();
  EXPECT_EQ((*read)["identifier"], kLowerId);
  EXPECT_EQ((*read)["mode"], "live-pair");
  EXPECT_EQ((*read)["protocolVersion"], 1);
  // "iVBORw0KGgo" is the PNG signature in base64, so the JPEG photo is handed out as PNG, and the
  // MOV clip as MP4.
  EXPECT_TRUE((*read)["image"].get<std::string>().starts_with("data:image/png;base64,iVBORw0KGgo"));
  EXPECT_TRUE((*read)["video"].get<std::string>().starts_with("data:video/mp4;base64,"));
  EXPECT_TRUE(names_in(f.state.data_dir / ".live-previews").empty());

  // A token already used and a well-formed one that never existed get the same answer.
  for (const std::string& again : {token, std::string("ffff-1")}) {
    const auto second = read_live_preview(f.state, again);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "配对预览已过期或已读取，请重新选择文件");
  }
  // These fail on their form, with another message than an unknown token. "../x" would lead out of
  // the previews directory if it were used as a path.
  for (const std::string& bad : {std::string("../x"), std::string("a.b"), std::string(""), std::string(81, 'a')}) {
    const auto refused = read_live_preview(f.state, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "配对预览标识无效");
  }
}

TEST(LivePhoto, ASourceChangedDuringABuildFailsItAndLeavesNothing) {
  LiveFixture f;
  const fs::path photo = f.photo({exif_segment({.identifier = kUpperId})});
  const fs::path clip = f.clip({.identifier = kLowerId});
  // The hook runs while the build is under way and adds one byte to the clip, so the source no
  // longer matches what was read before.
  set_live_preview_rehash_hook([&] { write_file(clip, read_file(clip) + "x"); });
  const auto built = build_live_preview(f.state, photo, clip);
  // Reset before the first ASSERT, which may leave the test: the hook outlives the call and refers
  // to the local `clip`.
  set_live_preview_rehash_hook(nullptr);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message, "配对源文件在读取期间发生变化，请重试");
  // Without the trailing dash the prefix also covers `.live-previews`, so a failed build may not
  // even leave that directory behind.
  for (const auto& name : names_in(f.state.data_dir)) EXPECT_FALSE(name.starts_with(".live-preview")) << name;
}

TEST(LivePhoto, PruneRemovesOnlyOldOwnedPreviews) {
  TempDir dir;
  const fs::path previews = dir / ".live-previews";
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::minutes(11);
  auto make = [&](const std::string& name, bool owned, bool old) {
    fs::create_directories(previews / name);
    if (owned) write_file(previews / name / ".owned", "ToviDesignLivePreviewV1\n");
    // The time is set last because creating `.owned` inside the directory renews the directory's
    // own modification time.
    if (old) fs::last_write_time(previews / name, old_time);
  };
  make("1-2-3", true, true);        // removed
  make("1-2-4", true, false);       // young
  make("1-2-5", false, true);       // not ours
  make("not-a-token", true, true);  // not a preview name
  make("1-2-6", true, true);
  write_file(previews / "1-2-6" / ".owned", "ToviDesignLivePreviewV2\n");
  // The link's target meets the other conditions, with marker and age, so only its being a link
  // protects it. Following it would delete a directory outside the previews.
  fs::create_directories(dir / "elsewhere");
  write_file(dir / "elsewhere" / ".owned", "ToviDesignLivePreviewV1\n");
  fs::last_write_time(dir / "elsewhere", old_time);
  fs::create_directory_symlink(dir / "elsewhere", previews / "1-2-7");
  prune_live_previews(dir.path());
  EXPECT_EQ(names_in(previews), (std::vector<std::string>{"1-2-4", "1-2-5", "1-2-6", "1-2-7", "not-a-token"}));
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / ".owned"));
}

}  // namespace
}  // namespace tovi::test
