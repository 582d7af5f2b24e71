/*
 * Checks where thumbnails and decoded previews are kept, and when a kept preview is used again.
 * The first two tests map an id or a file name straight to a result. The cache tests use a
 * temporary folder as the library folder, plant files in it and compare the returned path with a
 * cache name written out by hand. The last test covers the move of a finished temporary file to
 * its final name.
 */
#include "core/library/file_layout.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::names_in;
using test::read_file;
using test::write_file;

TEST(ThumbnailPathTest, OneByteFolderPerIdAndPngOnlyForAudio) {
  AppState state{"/data/lib", "/res", Connection()};
  struct Case {
    // The folder is the low byte of the id in two hex digits: 256 is 0x100 and falls in 00, 42 is
    // 0x2a.
    int64_t id;
    const char* kind;
    const char* path;
  } cases[] = {
      {255, "image", "/data/lib/thumbs/ff/255_t.jpg"}, {256, "image", "/data/lib/thumbs/00/256_t.jpg"},
      {1, "video", "/data/lib/thumbs/01/1_t.jpg"},     {42, "audio", "/data/lib/thumbs/2a/42_t.png"},
      {42, "video", "/data/lib/thumbs/2a/42_t.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(thumbnail_path(state, c.id, c.kind), fs::path(c.path)) << c.id;
  EXPECT_FALSE(fs::exists("/data/lib/thumbs"));
}

TEST(PreviewFormatTest, HeicHeifAndJpegXlOnly) {
  struct Case {
    const char* path;
    std::optional<std::string> format;
  } cases[] = {
      {"a.heic", "heic"},      {"a.HEIF", "heic"},     {"a.JxL", "jxl"},
      {"a.png", std::nullopt}, {"heic", std::nullopt}, {".jxl", std::nullopt},
  };
  // A name that is just a dot and a word has no extension, so .jxl gives no format, like the bare
  // heic.
  for (const auto& c : cases) EXPECT_EQ(preview_format(c.path), c.format) << c.path;
}

class PreviewCacheTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  AppState state_{dir_.path(), dir_.path() / "resources", Connection()};
};

TEST_F(PreviewCacheTest, AnOrdinaryImageIsItsOwnPreview) {
  write_file(dir_ / "a.png", "png");
  auto got = preview_cache_path(state_, 7, dir_ / "a.png");
  ASSERT_TRUE(got.ok()) << got.error().joined();
  EXPECT_EQ(*got, dir_ / "a.png");
  EXPECT_FALSE(fs::exists(dir_ / "thumbs"));
}

TEST_F(PreviewCacheTest, ACachedPreviewIsReusedUntilTheSourceChanges) {
  const fs::path source = dir_ / "photo.HEIC";
  write_file(source, "not really heic");
  const struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  // The name joins the id, the format, the modification time in nanoseconds and the size: "not
  // really heic" is 15 bytes long.
  const fs::path cached = dir_ / "thumbs" / "07" / "7-heic-1700000000123456789-15.png";
  fs::create_directories(cached.parent_path());
  // The source cannot be decoded, so a good result can come only from finding this planted file.
  write_file(cached, "decoded");

  auto got = preview_cache_path(state_, 7, source);
  ASSERT_TRUE(got.ok()) << got.error().joined();
  EXPECT_EQ(*got, cached);

  // A touched source needs a new preview under a new name; this file cannot
  // be decoded, and the failed attempt leaves no temporary file behind.
  const struct timespec later[2] = {{1700000001, 0}, {1700000001, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), later, 0), 0);
  auto again = preview_cache_path(state_, 7, source);
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(names_in(cached.parent_path()), std::vector<std::string>{cached.filename().string()});
}

TEST_F(PreviewCacheTest, AMissingSourceIsAnError) {
  EXPECT_FALSE(preview_cache_path(state_, 7, dir_ / "gone.jxl").ok());
}

TEST(ReplacePreviewTest, LosingTheRaceToAFinishedPreviewIsSuccess) {
  test::TempDir dir;
  write_file(dir / "tmp.png", "mine");
  write_file(dir / "final.png", "theirs");
  EXPECT_TRUE(replace_preview(dir / "tmp.png", dir / "final.png").ok());
  EXPECT_EQ(read_file(dir / "final.png"), "mine");
  EXPECT_FALSE(fs::exists(dir / "tmp.png"));

  // With its source gone the move still succeeds, because a final file exists; without one, as
  // next, it fails.
  EXPECT_TRUE(replace_preview(dir / "gone.png", dir / "final.png").ok());
  EXPECT_FALSE(replace_preview(dir / "gone.png", dir / "other.png").ok());
}

}  // namespace
}  // namespace tovi
