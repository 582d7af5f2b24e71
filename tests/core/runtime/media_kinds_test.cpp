// Which files are media: the extension table of the three kinds, decided by
// the extension alone and without regard to letter case.
#include "core/runtime/media_kinds.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tovi {
namespace {

// Reading with the stream operator splits on any run of white space, so doubled or trailing spaces
// in a list give no empty words.
std::vector<std::string> split_words(const char* list) {
  std::istringstream in(list);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

TEST(MediaKindTest, ThirtyEightExtensionsInThreeKinds) {
  const auto images = split_words(kImageExtensions);
  const auto videos = split_words(kVideoExtensions);
  const auto audios = split_words(kAudioExtensions);
  EXPECT_EQ(images.size(), 16u);
  EXPECT_EQ(videos.size(), 12u);
  EXPECT_EQ(audios.size(), 10u);
  std::set<std::string> all;
  for (const auto* list : {&images, &videos, &audios})
    for (const auto& ext : *list) {
      all.insert(ext);
      // The kind is found by comparing the address of the current list, so the loop works only on
      // the three vectors themselves, not on copies.
      const std::string kind = list == &images ? "image" : list == &videos ? "video" : "audio";
      EXPECT_EQ(asset_kind_for_extension("x." + ext), kind) << ext;
      std::string upper = ext;
      // std::toupper is undefined for negative values, hence the cast to unsigned char first.
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      EXPECT_EQ(asset_kind_for_extension("/some/dir/X." + upper), kind) << upper;
    }
  // 16 + 12 + 10 is 38, so a set of that size proves that no extension is listed twice, within a
  // kind or across two.
  EXPECT_EQ(all.size(), 38u);
}

TEST(MediaKindTest, DecidesByTheExtensionAlone) {
  // The last extension decides, so archive.png.zip is no image. A leading dot starts a name and no
  // extension: .png has none, .hidden.png has one. clip.MTS is video, but names ending in .d.mts
  // are excluded in either case. Bytes that are not valid UTF-8 give no kind.
  struct Case {
    const char* path;
    std::optional<std::string> kind;
  } cases[] = {
      {"photo.JPG", "image"},         {"clip.MTS", "video"},       {"types.d.mts", std::nullopt},
      {"TYPES.D.MTS", std::nullopt},  {"notes.txt", std::nullopt}, {"scan.pdf", std::nullopt},
      {"raw.cr2", std::nullopt},      {".png", std::nullopt},      {"/lib/.hidden.png", "image"},
      {"song.Opus", "audio"},         {"a.b.webm", "video"},       {"archive.png.zip", std::nullopt},
      {"noext", std::nullopt},        {"trailing.", std::nullopt}, {"folder.png/file", std::nullopt},
      {"bad.\xff\xfe", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_kind_for_extension(c.path), c.kind) << c.path;
}

}  // namespace
}  // namespace tovi
