// Replays the inputs that once failed the metadata stripping and live photo
// fuzzers (kept in tests/fixtures/privacy/ and tests/fixtures/live_photo/ by
// fuzz/run_privacy.sh and fuzz/run_live_photo.sh) the way the fuzzers read
// them, plus a few hostile shapes built here: each must end with an answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/toolbox/toolbox_live.h"
#include "core/toolbox/toolbox_privacy.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> kept_inputs(const char* folder) {
  std::vector<std::string> inputs;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path(TOVI_SOURCE_DIR) / "tests/fixtures" / folder, ec))
    if (entry.is_regular_file()) inputs.push_back(test::read_file(entry.path()));
  return inputs;
}

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::vector<std::string> hostile_pictures() {
  std::string nested = "x";
  for (int i = 0; i < 200; ++i) nested = be32(static_cast<uint32_t>(nested.size() + 8)) + "moov" + nested;
  return {
      "",
      std::string("\xFF\xD8", 2) + std::string(70000, '\xFF'),
      std::string("\xFF\xD8\xFF\xDA\x00\x02", 6) + std::string(5000, '\x00'),
      std::string("\xFF\xD8\xFF\xE1\x00\x10"
                  "Exif\0\0MM\0*\xFF\xFF\xFF\xF0",
                  22),
      std::string("\x89PNG\r\n\x1a\n", 8) + be32(0xFFFFFFF0) + "eXIf",
      "RIFF" + std::string("\xF0\xFF\xFF\xFF", 4) + "WEBP",
      nested,
      be32(1) + "moov" + be32(0xFFFFFFFF) + be32(0xFFFFFFFF),
  };
}

TEST(PictureReadersFuzzReplay, StrippingEndsOnKeptAndHostileInputs) {
  test::TempDir dir;
  std::vector<std::string> inputs = kept_inputs("privacy");
  for (auto& input : hostile_pictures()) inputs.push_back(std::move(input));
  for (const auto& input : inputs) {
    for (const char* ext : {"jpg", "png", "webp"}) {
      const fs::path picture = dir / (std::string("in.") + ext);
      test::write_file(picture, input);
      for (const char* scope : {"all", "gps"}) {
        SCOPED_TRACE(std::string(ext) + " " + scope + " " + testing::PrintToString(input.substr(0, 32)));
        const auto stripped = strip_metadata(picture, dir / "out", scope);
        if (input.empty()) {
          EXPECT_FALSE(stripped.ok());
        }
      }
    }
    (void)rewrite_exif(input, true);
    (void)rewrite_exif(input, false);
  }
}

TEST(PictureReadersFuzzReplay, LivePairReadersEndOnKeptAndHostileInputs) {
  test::TempDir dir;
  const fs::path file = dir / "input";
  for (const auto& input : kept_inputs("live_photo")) {
    test::write_file(file, input);
    (void)live_photo_identifier(file);
    (void)live_clip_still_tracks(file);
    (void)read_mov_metadata_samples(input);
  }
  // None of these is a photo with a pair identifier or a clip with a still
  // time.
  for (const auto& input : hostile_pictures()) {
    SCOPED_TRACE(testing::PrintToString(input.substr(0, 32)));
    test::write_file(file, input);
    EXPECT_FALSE(live_photo_identifier(file).ok());
    EXPECT_FALSE(live_clip_still_tracks(file).ok());
  }
}

}  // namespace
}  // namespace tovi
