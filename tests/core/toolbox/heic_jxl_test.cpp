// HEIC and JPEG XL in the toolbox: the real tovi-core indexing a folder of
// HEIC and JPEG XL files (sizes from the HEIF helper, previews in the
// cache), converting HEIC to PNG and PNG to HEIC; and the checks on what
// the helper and jxlinfo answer, with a canned-answer stand-in installed
// in their place and Debian's ffmpeg and djxl doing the real work.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/toolbox/toolbox_heif.h"
#include "core/toolbox/toolbox_jxl.h"
#include "shared/platform_texts.h"
#include "tests/core/library/ingest_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi::test {
namespace {

// The helper from the build tree. It makes the HEIC fixtures, is copied into the test
// installation, and reads results back.
const fs::path kRealHelper = fs::path(TOVI_BINARY_DIR) / "native/bin/tovi-heif";

// Files with `marker` in their name anywhere below `folder`.
std::vector<fs::path> files_named(const fs::path& folder, const std::string& marker) {
  // Directories match as well as files, which the checks for leftover decode folders need.
  std::vector<fs::path> found;
  std::error_code ec;
  // The error_code forms do not throw: a missing folder gives an empty list, and an error on the
  // way ends the walk with what was found so far.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().find(marker) != std::string::npos) found.push_back(it->path());
  return found;
}

// Width and height of a PNG from its header.
std::pair<uint32_t, uint32_t> png_size(const fs::path& file) {
  const std::string bytes = read_file(file);
  // The comparison starts at byte 1 because a PNG begins with a non-ASCII byte before the letters.
  // A short or foreign file gives 0 x 0.
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  const auto be32 = [&](size_t at) {
    uint32_t v = 0;
    // The cast keeps bytes of 0x80 and above from being sign-extended into the higher bits.
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

// Encodes a plain grey picture with the real helper. Alpha is 0x80 too, so the file has real
// transparency, which the metadata check on photo.heic expects.
bool make_heic(const fs::path& out, int width, int height) {
  fs::create_directories(out.parent_path());
  // The cast comes first so that the whole product is computed as size_t: 80 x 60 needs 19200
  // bytes.
  std::string rgba(static_cast<size_t>(width) * height * 4, '\x80');
  return run_process(
             {kRealHelper.string(), "encode", std::to_string(width), std::to_string(height), "80", out.string()}, {},
             rgba)
             .exit_code == 0;
}

bool make_jxl(const fs::path& png, const fs::path& out) {
  // The parent folder may not exist yet, and cjxl is taken from PATH.
  fs::create_directories(out.parent_path());
  return run_process({"cjxl", png.string(), out.string(), "-q", "90"}).exit_code == 0;
}

// ---------------------------------------------------------------------------
// Through the real tovi-core

struct HeicLibrary {
  // The helper must be in place before the service starts. Nothing else is installed, so the other
  // tools come from PATH. `media` is just a path at this point; make_heic and make_jxl create the
  // folder.
  explicit HeicLibrary(const fs::path& root) : media(root / "media") {
    const fs::path bin = root / "data" / "resources" / "native" / "bin";
    fs::create_directories(bin);
    fs::copy_file(kRealHelper, bin / "tovi-heif");
    lib = std::make_unique<LibraryService>(root / "data");
  }
  int64_t add(const fs::path& file) {
    const Json ids = lib->result("addPaths", Json::array({Json::array({file.string()}), Json::object()}));
    // Anything but exactly one id gives 0, for instance a file that was not accepted.
    return ids.is_array() && ids.size() == 1 ? ids[0].get<int64_t>() : 0;
  }
  fs::path media;
  std::unique_ptr<LibraryService> lib;
};

TEST(HeicJxlCoreTest, AddingAFolderIndexesSizesAndCachesPreviews) {
  TempDir dir;
  HeicLibrary t(dir.path());
  ASSERT_TRUE(make_heic(t.media / "photo.heic", 80, 60));
  ASSERT_TRUE(make_png(t.media / "plain.png", "blue", "40x30"));
  // A file from a second encoder, with an upper-case .HEIF ending, so indexing is not tested on
  // the project's own helper's output alone.
  ASSERT_EQ(
      run_process({"heif-enc", "-q", "80", (t.media / "plain.png").string(), "-o", (t.media / "phone.HEIF").string()})
          .exit_code,
      0);
  // Kept outside the media folder so that it is not indexed with the rest.
  ASSERT_TRUE(make_png(dir / "still.png", "green", "48x32"));
  ASSERT_TRUE(make_jxl(dir / "still.png", t.media / "still.jxl"));
  // It was needed as heif-enc's input; left here it would be a fourth asset and break the count
  // below.
  fs::remove(t.media / "plain.png");

  const Json ids = t.lib->result("addPaths", Json::array({Json::array({t.media.string()}), Json::object()}));
  ASSERT_EQ(ids.size(), 3u) << ids;
  struct Expect {
    const char* name;
    int width;
    int height;
    const char* codec;
  };
  // Names and sizes as the fixtures were made; .heic and .HEIF must both report the codec as hevc.
  for (const Expect& e : {Expect{"photo.heic", 80, 60, "hevc"}, Expect{"phone.HEIF", 40, 30, "hevc"},
                          Expect{"still.jxl", 48, 32, "jpegxl"}}) {
    const auto rows = t.lib->rows("SELECT width,height,codec,status,meta FROM assets WHERE name=?", {e.name});
    ASSERT_EQ(rows.size(), 1u) << e.name;
    EXPECT_EQ(rows[0]["width"], e.width) << e.name;
    EXPECT_EQ(rows[0]["height"], e.height) << e.name;
    EXPECT_EQ(rows[0]["codec"], e.codec) << e.name;
    EXPECT_EQ(rows[0]["status"], 1) << e.name << " " << rows[0]["meta"];
  }
  // The helper's facts stand for a HEIC file.
  const Json meta =
      parse_json(t.lib->rows("SELECT meta FROM assets WHERE name='photo.heic'")[0]["meta"].get<std::string>()).value();
  EXPECT_EQ(meta["format"]["format_name"], "heif");
  // True because make_heic feeds the encoder RGBA pixels.
  EXPECT_EQ(meta["streams"][0]["alpha"], true);
  EXPECT_EQ(meta["streams"][0]["bits_per_raw_sample"], 8);

  const auto heic_previews = files_named(dir / "data", "-heic-");
  const auto jxl_previews = files_named(dir / "data", "-jxl-");
  // One preview for photo.heic and one for phone.HEIF; both share the "-heic-" marker.
  ASSERT_EQ(heic_previews.size(), 2u);
  ASSERT_EQ(jxl_previews.size(), 1u);
  EXPECT_EQ(png_size(jxl_previews[0]), std::pair(48u, 32u));
  // png_size gives 0 for a file that is no PNG, so this checks that the previews are real pictures
  // without fixing their size.
  for (const fs::path& p : heic_previews) EXPECT_NE(png_size(p).first, 0u) << p;
  // The decode folders are gone.
  EXPECT_TRUE(files_named(dir / "data", ".heic-decode-").empty());
  EXPECT_EQ(t.lib->core.finish().exit_code, 0);
}

TEST(HeicJxlCoreTest, ConvertsHeicToPngAndPngToHeic) {
  TempDir dir;
  HeicLibrary t(dir.path());
  ASSERT_TRUE(make_heic(t.media / "photo.heic", 64, 48));
  ASSERT_TRUE(make_png(t.media / "flat.png", "red", "50x40"));
  const int64_t heic = t.add(t.media / "photo.heic");
  const int64_t png = t.add(t.media / "flat.png");

  const Json list = t.lib->result("toolboxList", Json::array());
  for (const Json& tool : list)
    if (tool["id"] == "convert")
      for (const Json& format : tool["options"]["format"])
        if (format["value"] == "heic") {
          // The real helper is installed here, so its probe must succeed; the next test expects
          // the opposite from a canned one.
          EXPECT_EQ(format["available"], true) << format;
        }

  const Json to_png = t.lib->result("toolboxRun", Json::array({"convert", Json::array({heic}), {{"format", "png"}}}));
  ASSERT_EQ(to_png["created"].size(), 1u) << to_png;
  const std::string png_path =
      t.lib->rows("SELECT path FROM assets WHERE id=?", {to_png["created"][0]})[0]["path"].get<std::string>();
  // Converted at full size, without scaling.
  EXPECT_EQ(png_size(png_path), std::pair(64u, 48u));

  const Json to_heic =
      t.lib->result("toolboxRun", Json::array({"convert", Json::array({png}), {{"format", "heic"}, {"quality", 60}}}));
  ASSERT_EQ(to_heic["created"].size(), 1u) << to_heic;
  const std::string heic_path =
      t.lib->rows("SELECT path FROM assets WHERE id=?", {to_heic["created"][0]})[0]["path"].get<std::string>();
  EXPECT_TRUE(heic_path.ends_with(".heic")) << heic_path;
  // The new asset is indexed with the helper's size and a poster.
  const Json made = t.lib->rows("SELECT width,height,codec,status FROM assets WHERE id=?", {to_heic["created"][0]})[0];
  EXPECT_EQ(made, (Json{{"width", 50}, {"height", 40}, {"codec", "hevc"}, {"status", 1}}));
  // Read back with the helper directly, not through the core. Alpha is true even for a plain red
  // PNG, because the pixels reach the encoder as RGBA.
  const ProcessResult info = run_process({kRealHelper.string(), "info", heic_path});
  EXPECT_EQ(info.out, "{\"width\":50,\"height\":40,\"alpha\":true,\"bits\":8}") << info.err;
  // The raw pixel file is a working file of the conversion and must be gone once it is done.
  EXPECT_TRUE(files_named(dir / "data", "heic-input.rgba").empty());
  EXPECT_EQ(t.lib->core.finish().exit_code, 0);
}

TEST(HeicJxlCoreTest, AHelperOfAnotherVersionIsNotOffered) {
  TempDir dir;
  const fs::path bin = dir / "data" / "resources" / "native" / "bin";
  fs::create_directories(bin);
  fs::copy_file(TOVI_TEST_CANNED_TOOL, bin / "tovi-heif");
  write_file(
      dir / "tovi-heif--runtime-info",
      R"({"protocolVersion":1,"version":"1.23.7","hevcEncoder":true,"hevcDecoder":true,"cpu":true,"alpha":true})");
  LibraryService lib(dir / "data", {{"TOVI_TEST_CANNED_DIR", dir.path().string()}});
  // Without this flag the loops would pass silently if the list had no heic entry at all.
  bool seen = false;
  for (const Json& tool : lib.result("toolboxList", Json::array()))
    if (tool["id"] == "convert")
      for (const Json& format : tool["options"]["format"])
        if (format["value"] == "heic") {
          seen = true;
          EXPECT_EQ(format["available"], false);
          EXPECT_EQ(format["reason"], "HEIC 编解码组件不完整或版本不兼容");
        }
  EXPECT_TRUE(seen);
  EXPECT_EQ(lib.core.finish().exit_code, 0);
}

TEST(HeicJxlCoreTest, JxlinfoLimitsDecideWhetherAPreviewIsMade) {
  TempDir dir;
  const fs::path bin = dir / "data" / "resources" / "native" / "bin";
  fs::create_directories(bin);
  fs::create_directories(dir / "answers");
  fs::copy_file(TOVI_TEST_CANNED_TOOL, bin / "jxlinfo");
  ASSERT_TRUE(make_png(dir / "s.png", "green", "24x16"));
  // A real JPEG XL file, since an accepted one goes on to the real djxl; just the jxlinfo answer
  // is made up.
  ASSERT_TRUE(make_jxl(dir / "s.png", dir / "media" / "refused.jxl"));
  // The same bytes under a second name, so that the second call adds a new asset instead of
  // meeting the first one again.
  fs::copy_file(dir / "media" / "refused.jxl", dir / "media" / "passed.jxl");
  LibraryService lib(dir / "data", {{"TOVI_TEST_CANNED_DIR", (dir / "answers").string()}});
  std::string frames;
  // 21 frames of 1000 x 1000 are 21 million pixels, over the limit of 20 million in total.
  for (int i = 0; i < 21; ++i) frames += "Frame: full image size\n";
  write_file(dir / "answers" / "jxlinfo-v", "JPEG XL animation, 1000x1000, lossy\n" + frames);
  // The file is still added and gets its id; what the limit prevents is the preview.
  ASSERT_EQ(lib.result("addPaths", Json::array({Json::array({(dir / "media" / "refused.jxl").string()})})).size(), 1u);
  EXPECT_TRUE(files_named(dir / "data", "-jxl-").empty());

  write_file(dir / "answers" / "jxlinfo-v",
             "JPEG XL animation, 1000x1000, lossy\n" + frames.substr(frames.find('\n') + 1));
  ASSERT_EQ(lib.result("addPaths", Json::array({Json::array({(dir / "media" / "passed.jxl").string()})})).size(), 1u);
  EXPECT_EQ(files_named(dir / "data", "-jxl-").size(), 1u);
  const Json row = lib.rows("SELECT width,height,codec,status FROM assets WHERE name='passed.jxl'")[0];
  // The size is that of the real picture, 24 x 16, not the 1000 x 1000 that the canned answer
  // claims.
  EXPECT_EQ(row, (Json{{"width", 24}, {"height", 16}, {"codec", "jpegxl"}, {"status", 1}}));
  EXPECT_EQ(lib.core.finish().exit_code, 0);
}

// ---------------------------------------------------------------------------
// The checks on the programs' answers, called directly with a stand-in

// An installation whose tovi-heif or jxlinfo is the canned-answer stand-in,
// answering from files in `answers`.
struct CannedInstall {
  // Declared first because the paths, the variable and the state below are built from it; it is
  // also destroyed last.
  TempDir dir;
  fs::path answers = dir / "answers";
  fs::path bin = dir / "resources" / "native" / "bin";
  ScopedEnv env{"TOVI_TEST_CANNED_DIR", (dir / "answers").c_str()};
  // The Connection is default-constructed: these checks need the two folders, not a library
  // database.
  AppState state{dir / "data", dir / "resources", Connection()};

  explicit CannedInstall(const std::string& program) {
    fs::create_directories(answers);
    fs::create_directories(bin);
    fs::create_directories(state.data_dir);
    fs::copy_file(TOVI_TEST_CANNED_TOOL, bin / program);
  }
  // `name` is the program name and its first argument joined without a separator, such as
  // "jxlinfo-v" or "tovi-heifdecode".
  void answer(const std::string& name, const std::string& bytes) { write_file(answers / name, bytes); }
  // The command lines the stand-in was started with, one per line.
  std::string calls() const { return fs::exists(answers / "calls.log") ? read_file(answers / "calls.log") : ""; }
};

// The record the probe accepts. Tests that look at a later step lay it down first so that the
// probe does not decide their outcome.
const std::string kGoodProbe =
    R"({"protocolVersion":1,"kind":"tovi-heif","version":"1.15.1","hevcEncoder":true,"hevcDecoder":true,"cpu":true,"alpha":true})";

// Turns success and failure into one string, so that a table can hold "ok" or the exact message in
// the same column.
std::string outcome(const Status& s) { return s ? "ok" : s.error().message; }
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : r.error().message;
}

TEST(HeifHelperChecksTest, ProbeRecordTable) {
  struct Case {
    std::string record;
    std::string expected;
  };
  const std::string refused = "HEIC 编解码组件不完整或版本不兼容";
  // The refused records differ in version, cpu, protocol or encoder. A missing flag counts like a
  // false one, and valid JSON that is not an object is refused with the same message.
  const std::vector<Case> cases = {
      {kGoodProbe, "ok"},
      {R"({"protocolVersion":1,"version":"1.23.7","hevcEncoder":true,"hevcDecoder":true,"cpu":true,"alpha":true})",
       refused},
      {R"({"protocolVersion":1,"version":"1.15.1","hevcEncoder":true,"hevcDecoder":true,"cpu":false,"alpha":true})",
       refused},
      {R"({"protocolVersion":2,"version":"1.15.1","hevcEncoder":true,"hevcDecoder":true,"cpu":true,"alpha":true})",
       refused},
      {R"({"protocolVersion":1,"version":"1.15.1","hevcEncoder":false,"hevcDecoder":true,"cpu":true,"alpha":true})",
       refused},
      {R"({"protocolVersion":1,"version":"1.15.1","hevcDecoder":true,"cpu":true,"alpha":true})", refused},
      {"[1]", refused},
  };
  for (const Case& c : cases) {
    // A new installation for each record, so that no answer or log carries over from the case
    // before.
    CannedInstall install("tovi-heif");
    install.answer("tovi-heif--runtime-info", c.record);
    EXPECT_EQ(outcome(probe_heif_helper(install.state)), c.expected) << c.record;
  }
  // Output that is not JSON fails with the JSON reader's own error.
  CannedInstall garbled("tovi-heif");
  garbled.answer("tovi-heif--runtime-info", "tovi-heif 1.15.1");
  const auto result = probe_heif_helper(garbled.state);
  ASSERT_FALSE(result.ok());
  // The record table's message is for answers that could be read; unreadable ones must keep the
  // parser's error so that the cause is not hidden.
  EXPECT_NE(result.error().message, refused);
  EXPECT_NE(result.error().joined(), "");
}

TEST(HeifHelperChecksTest, OnlyANativeProgramInTheInstallationIsUsed) {
  TempDir dir;
  AppState state{dir / "data", dir / "resources", Connection()};
  EXPECT_EQ(outcome(probe_heif_helper(state)), kHeifHelperMissing);  // none, and no PATH search
  const fs::path bin = dir / "resources" / "native" / "bin";
  fs::create_directories(bin);
  // A shell script with the right name in the right place. The chmod makes it executable, so it is
  // turned down for not being a native program, not for its permissions.
  write_file(bin / "tovi-heif", "#!/bin/sh\necho '{}'\n");
  ::chmod((bin / "tovi-heif").c_str(), 0755);
  EXPECT_EQ(outcome(probe_heif_helper(state)), kHeifHelperMissing);
}

TEST(HeifHelperChecksTest, InfoTable) {
  struct Case {
    std::string info;
    std::string expected;
  };
  // The message for values of the right kind but out of range, and for a wrong alpha or bits. A
  // width or height that is no non-negative whole number has a message of its own.
  const std::string invalid = "HEIC 图片信息无效或超过2000万像素";
  // 5000 x 4000 is exactly 20 million pixels and passes; 5001 x 4000 is 20,004,000 and fails.
  // 32769 x 1 has few pixels but too long a side. Bits of 0 and 17 are both refused. A width of 0
  // counts as a readable number and so gets the general message, unlike -1 or 10.5.
  const std::vector<Case> cases = {
      {R"({"width":5000,"height":4000,"alpha":false,"bits":10,"extra":1})", "ok"},
      {R"({"width":5001,"height":4000,"alpha":false,"bits":8})", invalid},
      {R"({"width":32769,"height":1,"alpha":false,"bits":8})", invalid},
      {R"({"width":0,"height":1,"alpha":false,"bits":8})", invalid},
      {R"({"width":10,"height":10,"alpha":false,"bits":0})", invalid},
      {R"({"width":10,"height":10,"alpha":false,"bits":17})", invalid},
      {R"({"width":10,"height":10,"alpha":"no","bits":8})", invalid},
      {R"({"width":10,"height":10,"alpha":true,"bits":8.5})", invalid},
      {R"({"width":-1,"height":10,"alpha":true,"bits":8})", "HEIC 图片宽度无效"},
      {R"({"width":10.5,"height":10,"alpha":true,"bits":8})", "HEIC 图片宽度无效"},
      {R"({"height":10,"alpha":true,"bits":8})", "HEIC 图片宽度无效"},
      {R"({"width":10,"height":"10","alpha":true,"bits":8})", "HEIC 图片高度无效"},
  };
  for (const Case& c : cases) {
    CannedInstall install("tovi-heif");
    install.answer("tovi-heif--runtime-info", kGoodProbe);
    install.answer("tovi-heifinfo", c.info);
    const auto got = heic_info(install.state, "/photos/a.heic");
    EXPECT_EQ(outcome(got), c.expected) << c.info;
    if (got) {
      // The record is passed on whole, including the unknown "extra" field.
      EXPECT_EQ(*got, parse_json(c.info).value());
    }
  }
}

TEST(HeifHelperChecksTest, DecodedFramesAreCheckedBeforeFfmpegRuns) {
  // Eight zero bytes: a header that says 0 x 0. It is a case of its own and the base for
  // one_by_one.
  const std::string frame_1x1(8, '\0');
  std::string one_by_one = frame_1x1;
  // Width and height are 32-bit little-endian numbers at offsets 0 and 4, so setting these low
  // bytes makes the header 1 x 1, with no pixels behind it.
  one_by_one[0] = 1;
  one_by_one[4] = 1;
  // The length is given because the literal contains zero bytes, at which a plain C string would
  // end.
  std::string two_by_one("\x02\0\0\0\x01\0\0\0", 8);
  // Two RGBA pixels: opaque red and half-transparent green.
  two_by_one += std::string("\xff\0\0\xff\0\xff\0\x80", 8);
  struct Case {
    std::string frame;
    std::string expected;
  };
  // Fewer than 8 bytes cannot hold the header and give the first message. After that the length
  // must be exactly 8 + width * height * 4: a 2 x 1 frame needs 16 bytes, so the one with an extra
  // "x", at 17, is refused like one that is too short.
  const std::vector<Case> cases = {
      {std::string(7, '\x01'), "HEIC 解码结果不完整"},
      {"", "HEIC 解码结果不完整"},
      {one_by_one, "HEIC 解码尺寸超过2000万像素或数据不完整"},  // 12 bytes were due
      {frame_1x1, "HEIC 解码尺寸超过2000万像素或数据不完整"},   // 0 x 0
      {two_by_one + "x", "HEIC 解码尺寸超过2000万像素或数据不完整"},
      {two_by_one, "ok"},
  };
  for (const Case& c : cases) {
    CannedInstall install("tovi-heif");
    install.answer("tovi-heif--runtime-info", kGoodProbe);
    install.answer("tovi-heifdecode", c.frame);
    const fs::path work = install.dir / "work";
    fs::create_directories(work);
    const fs::path out = work / "out.png";
    EXPECT_EQ(outcome(decode_heic(install.state, "/photos/a.heic", out, work)), c.expected) << c.frame.size();
    if (c.expected == "ok") {
      // The real ffmpeg made this PNG from the raw pixels, so its size shows that the header was
      // read correctly.
      EXPECT_EQ(png_size(out), std::pair(2u, 1u));
      // The raw pixels stay in the caller's work folder.
      EXPECT_EQ(files_named(work, ".rgba").size(), 1u);
    } else {
      // A refused frame must not leave an output file that could pass for a result.
      EXPECT_FALSE(fs::exists(out));
    }
  }
}

TEST(HeifHelperChecksTest, PreviewDecodingLeavesNoWorkFolder) {
  for (const bool good : {true, false}) {
    CannedInstall install("tovi-heif");
    install.answer("tovi-heif--runtime-info", kGoodProbe);
    // A complete 1 x 1 frame, 8 + 4 bytes. Cut to 7 it does not even hold the header.
    std::string frame("\x01\0\0\0\x01\0\0\0\x10\x20\x30\xff", 12);
    install.answer("tovi-heifdecode", good ? frame : frame.substr(0, 7));
    const fs::path out = install.dir / "preview.png";
    EXPECT_EQ(decode_heic_preview(install.state, "/photos/a.heic", out).ok(), good);
    EXPECT_EQ(fs::exists(out), good);
    // Unlike decode_heic, which works in a folder given by its caller, the preview call has to
    // clean up by itself, after a failure as well as after success.
    EXPECT_EQ(names_in(install.state.data_dir), std::vector<std::string>{});
  }
}

TEST(HeifHelperChecksTest, EncodePassesTheRoundedQualityAndChecksTheOutput) {
  struct Case {
    Json options;
    std::string quality;
  };
  // Without an option the quality is 80; 99.5 rounds up to 100 and 1.4 down to 1. The helper gets
  // whole numbers.
  for (const Case& c : {Case{Json::object(), "80"}, Case{{{"quality", 99.5}}, "100"}, Case{{{"quality", 1.4}}, "1"}}) {
    CannedInstall install("tovi-heif");
    install.answer("tovi-heif--runtime-info", kGoodProbe);
    install.answer("tovi-heifencode", "");  // answers, but writes no file
    const fs::path work = install.dir / "work";
    fs::create_directories(work);
    ASSERT_TRUE(make_png(work / "in.png", "red", "6x4"));
    const fs::path out = work / "out.heic";
    EXPECT_EQ(outcome(encode_heic(install.state, work / "in.png", out, c.options, work)), "HEIC 输出过大或未生成");
    // Tabs separate the arguments in the log. The 6 and 4 were measured from the PNG, and the
    // closing newline makes sure that the output path is the last argument.
    EXPECT_NE(install.calls().find("tovi-heif\tencode\t6\t4\t" + c.quality + "\t" + out.string() + "\n"),
              std::string::npos)
        << install.calls();
    // Raw RGBA, four bytes a pixel: 96 bytes. The file stays because the work folder belongs to
    // the caller.
    EXPECT_EQ(fs::file_size(work / "heic-input.rgba"), 6u * 4 * 4);
  }
  // Too many pixels: refused after the measurement, before any conversion.
  CannedInstall install("tovi-heif");
  install.answer("tovi-heif--runtime-info", kGoodProbe);
  const fs::path work = install.dir / "work";
  fs::create_directories(work);
  // 24 million pixels, over the limit of 20 million.
  ASSERT_TRUE(make_png(work / "big.png", "red", "6000x4000"));
  EXPECT_EQ(outcome(encode_heic(install.state, work / "big.png", work / "out.heic", Json::object(), work)),
            "HEIC 转换最多处理2000万像素，请先缩小图片");
  EXPECT_FALSE(fs::exists(work / "heic-normalized.png"));
}

// ---------------------------------------------------------------------------
// JPEG XL

std::string frame_lines(int count, const char* prefix = "Frame:") {
  std::string lines;
  // The prefix lets a case vary the spelling: "Frame:" and "frame:" are counted, " Frame:" with a
  // leading blank is not.
  for (int i = 0; i < count; ++i) lines += std::string(prefix) + " full image size, duration: 40.0 ms\n";
  return lines;
}

TEST(JxlPreviewTest, JxlinfoAnswersTable) {
  TempDir fixtures;
  ASSERT_TRUE(make_png(fixtures / "s.png", "green", "24x16"));
  ASSERT_TRUE(make_jxl(fixtures / "s.png", fixtures / "s.jxl"));
  // Applies to the size in the header line: 5000 x 4001 is 20,005,000 pixels, 32769 x 1 has too
  // long a side, and a side of 0 is refused as well.
  const std::string too_big = "JPEG XL 预览画面最多2000万像素，请先缩小图片";
  // Two limits share this text. 21 frames of 1000 x 1000 exceed the pixel total, while 65 frames
  // of 100 x 100 are just 650,000 pixels but one frame too many.
  const std::string too_long = "JPEG XL 动画最多64帧，合计预览画面最多2000万像素";
  // The header line has to match exactly: a capital in "Image", a leading blank or a missing third
  // part makes it unknown.
  const std::string unknown = "JPEG XL 组件未返回已知的图片信息";
  struct Case {
    std::string info;
    std::string expected;
  };
  // The first case ends its line with CR LF and must still be read. An animation without countable
  // frame lines is refused as incomplete, not taken for a still picture. A width with too many
  // digits fails as a number before the size limits apply, and an empty answer has its own
  // message.
  const std::vector<Case> cases = {
      {"JPEG XL image, 4000x3000, lossy\r\nnum_color_channels: 3\n", "ok"},
      {"JPEG XL image, 5000x4000, lossless\n", "ok"},
      {"JPEG XL image, 5000x4001, lossless\n", too_big},
      {"JPEG XL image, 32769x1, lossless\n", too_big},
      {"JPEG XL image, 0x10, lossless\n", too_big},
      {"JPEG XL animation, 1000x1000, lossy\n" + frame_lines(20), "ok"},
      {"JPEG XL animation, 1000x1000, lossy\n" + frame_lines(21), too_long},
      {"JPEG XL animation, 1000x1000, lossy\n" + frame_lines(10) + frame_lines(11, "frame:"), too_long},
      {"JPEG XL animation, 1000x1000, lossy\n", "JPEG XL 动画帧信息不完整"},
      {"JPEG XL animation, 100x100, lossy\n" + frame_lines(65, "frame:"), too_long},
      {"JPEG XL animation, 100x100, lossy\n" + frame_lines(64), "ok"},
      {"JPEG XL animation, 100x100, lossy\n" + frame_lines(3, " Frame:"), "JPEG XL 动画帧信息不完整"},
      {"JPEG XL Image, 10x10, lossy\n", unknown},
      {" JPEG XL image, 10x10, lossy\n", unknown},
      {"JPEG XL image, 10x10\n", unknown},
      {"JPEG XL image, 99999999999999999999999x1, lossy\n", "数值超出范围：99999999999999999999999"},
      {"", "无法读取 JPEG XL 图片信息"},
  };
  for (const Case& c : cases) {
    // Only jxlinfo is canned; djxl is looked up on PATH and really decodes s.jxl.
    CannedInstall install("jxlinfo");
    install.answer("jxlinfo-v", c.info);
    const fs::path out = install.dir / "preview.png";
    EXPECT_EQ(outcome(jxl_preview(install.state, fixtures / "s.jxl", out)), c.expected) << c.info.substr(0, 40);
    // djxl (Debian's, from PATH) ran only for a file within every limit.
    EXPECT_EQ(fs::exists(out), c.expected == "ok") << c.info.substr(0, 40);
    if (c.expected == "ok") {
      // 24 x 16 whatever size the canned answer claimed: the picture comes from the real file.
      EXPECT_EQ(png_size(out), std::pair(24u, 16u));
    }
    // The whole log is compared, so jxlinfo must have run exactly once, for refused answers too.
    EXPECT_EQ(install.calls(), "jxlinfo\t-v\t" + (fixtures / "s.jxl").string() + "\n");
  }
}

TEST(JxlPreviewTest, MissingProgramsAndOversizedFiles) {
  TempDir fixtures;
  ASSERT_TRUE(make_png(fixtures / "s.png", "green", "24x16"));
  ASSERT_TRUE(make_jxl(fixtures / "s.png", fixtures / "s.jxl"));
  fs::create_directories(fixtures / "empty-path");
  // PATH is replaced only after the fixtures are made, because make_jxl needs cjxl from it.
  ScopedEnv path("PATH", (fixtures / "empty-path").c_str());
  {
    // Neither program installed nor on PATH.
    CannedInstall none("unrelated");
    EXPECT_EQ(outcome(jxl_preview(none.state, fixtures / "s.jxl", none.dir / "p.png")),
              "JPEG XL 预览需要 jxlinfo 图片信息组件");
    // The installation still lacks both tools, yet the unreadable file is what gets reported: the
    // file is looked at before the programs.
    EXPECT_TRUE(
        outcome(jxl_preview(none.state, fixtures / "gone.jxl", none.dir / "p.png")).starts_with("无法读取文件"));
  }
  CannedInstall install("jxlinfo");
  install.answer("jxlinfo-v", "JPEG XL image, 24x16, lossy\n");
  // jxlinfo is installed and its answer passes, so the call gets as far as looking for djxl, which
  // the empty PATH cannot supply.
  EXPECT_EQ(outcome(jxl_preview(install.state, fixtures / "s.jxl", install.dir / "p.png")),
            "需要 JPEG XL 的 djxl 解码组件");
  // Over 128 MiB: refused before jxlinfo runs.
  write_file(fixtures / "big.jxl", "");
  // 128 * 1024 * 1024 + 1, one byte over the limit. truncate extends the empty file without
  // writing that much data.
  ASSERT_EQ(::truncate((fixtures / "big.jxl").c_str(), 134217729), 0);
  EXPECT_EQ(outcome(jxl_preview(install.state, fixtures / "big.jxl", install.dir / "p.png")),
            "JPEG XL 文件超过128 MiB预览上限");
  // The one line is from s.jxl above; the oversized file added none.
  EXPECT_EQ(install.calls(), "jxlinfo\t-v\t" + (fixtures / "s.jxl").string() + "\n");
}

}  // namespace
}  // namespace tovi::test
