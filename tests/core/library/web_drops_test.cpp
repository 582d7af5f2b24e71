// Saving media the page holds: nativeSaveBlob on a real tovi-core, and the
// staging folder checks and names.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <string>

#include "core/library/web_drops.h"
#include "tests/core/library/ingest_fixtures.h"
#include "tests/support/library_service.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {

namespace fs = std::filesystem;

// Standard padded base64 on a single line, the form the accepted saves send. The buffer holds four
// characters for each started group of three bytes, so 14 bytes give 4 * (16 / 3) = 20.
std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock also writes a closing NUL that its result doesn't count. It lands on the
  // string's own terminator, so the buffer needs no spare byte.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(WebDrops, SavedBytesBecomeNewFilesNamedFromThePage) {
  TempDir dir;
  ASSERT_TRUE(make_png(dir / "pic.png"));
  const std::string bytes = read_file(dir / "pic.png");
  const fs::path data = dir / "data";
  LibraryService lib(data);
  const fs::path drops = data / "collected" / "web-drops";

  const Json first =
      lib.result("nativeSaveBlob", Json::array({"../../evil/My Photo 2024.final.png", "image/png", base64(bytes)}));
  ASSERT_TRUE(first.is_array() && first.size() == 1) << first;
  const fs::path saved = first[0].get<std::string>();
  // The "../../evil/" in the given name must not steer the file out of the staging folder.
  EXPECT_EQ(saved.parent_path(), drops);
  const std::string name = saved.filename().string();
  ASSERT_EQ(name.size(), std::string("MyPhoto2024final-").size() + 32 + 4) << name;
  EXPECT_TRUE(name.starts_with("MyPhoto2024final-")) << name;
  EXPECT_TRUE(name.ends_with(".png")) << name;
  // "MyPhoto2024final-" is 17 characters long, so the token starts at index 17. The first
  // character that isn't lowercase hex must be the dot of ".png", at 17 + 32 = 49 in a name of 53.
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 17), name.size() - 4) << name;
  EXPECT_EQ(read_file(saved), bytes);

  // The same bytes again: a second file with its own token, and no
  // temporary file left behind; the type comes from the bytes, not the name.
  const Json second = lib.result("nativeSaveBlob", Json::array({nullptr, 7, base64(bytes)}));
  // A null name and a number for the type still save: the stem falls back to "image", and the type
  // counts as undeclared.
  ASSERT_TRUE(second.is_array() && second.size() == 1) << second;
  EXPECT_NE(second[0], first[0]);
  EXPECT_TRUE(fs::path(second[0].get<std::string>()).filename().string().starts_with("image-"));
  EXPECT_EQ(names_in(drops).size(), 2u);
  // Nothing was added to the library: the page adds the staged file itself.
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets"), 0);
}

TEST(WebDrops, RefusesBadDataBeforeTouchingAnyFolder) {
  TempDir dir;
  ASSERT_TRUE(make_png(dir / "pic.png"));
  const std::string png = base64(read_file(dir / "pic.png"));
  const fs::path data = dir / "data";
  LibraryService lib(data);
  struct Case {
    std::string name;
    Json args;
    std::string error;
  };
  // The two size cases sit on either side of the check made before decoding. 16 MiB is 16777216
  // bytes, which take 22369624 characters. One character more is refused for its size even though
  // '!' isn't base64, so the length is checked first. Exactly 22369624 letters without padding
  // pass that check but decode to 16777218 bytes, two over. "QR==" decodes to one byte and leaves
  // the bits 0001 over; the strict spelling of that byte is "QQ==".
  const Case cases[] = {
      {"no data", Json::array({"a.png", "image/png"}), "缺少网页图片内容"},
      {"data not a text", Json::array({"a.png", "image/png", 12}), "缺少网页图片内容"},
      {"too long to decode", Json::array({"a", "", std::string(22369625, '!')}), "网页素材超过 16 MiB"},
      {"over 16 MiB decoded", Json::array({"a", "", std::string(22369624, 'A')}), "网页素材超过 16 MiB"},
      {"line break", Json::array({"a", "", png.substr(0, 8) + "\n" + png.substr(8)}), "网页素材编码无效"},
      {"no padding",
       Json::array({"a", "",
                    "QUJD"
                    "QQ"}),
       "网页素材编码无效"},
      {"url-safe alphabet", Json::array({"a", "", "-_-_"}), "网页素材编码无效"},
      {"bits after the last byte", Json::array({"a", "", "QR=="}), "网页素材编码无效"},
      {"declared another type", Json::array({"a.png", "image/jpeg", png}), "网页素材类型与内容不一致"},
      {"not media", Json::array({"a.txt", "", base64("just some text")}), "网页内容不是支持的图片、视频或音频"},
  };
  for (const auto& c : cases) {
    const std::string error = lib.error("nativeSaveBlob", c.args);
    EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
  }
  // Checked once after the loop, since all cases share one library: a folder made by any of them
  // would still be here.
  EXPECT_FALSE(fs::exists(data / "collected")) << "a refused save made the staging folder";
}

TEST(WebDrops, LinkedStagingFolderIsRefusedAndNothingWritten) {
  TempDir dir;
  ASSERT_TRUE(make_png(dir / "pic.png"));
  const std::string png = base64(read_file(dir / "pic.png"));
  const fs::path data = dir / "data";
  LibraryService lib(data);
  // A real folder as the link's target, so that a save following the link would leave a file to
  // find.
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", data / "collected");
  EXPECT_EQ(lib.error("nativeSaveBlob", Json::array({"a.png", "", png})), "素材暂存目录必须是普通文件夹");
  EXPECT_TRUE(names_in(dir / "elsewhere").empty());

  // web-drops itself linked away, or a file in its place.
  fs::remove(data / "collected");
  fs::create_directories(data / "collected");
  fs::create_directory_symlink(dir / "elsewhere", data / "collected" / "web-drops");
  EXPECT_EQ(lib.error("nativeSaveBlob", Json::array({"a.png", "", png})), "素材暂存目录必须是普通文件夹");
  EXPECT_TRUE(names_in(dir / "elsewhere").empty());
  // This removes the link itself and leaves its target, freeing the name for a plain file.
  fs::remove(data / "collected" / "web-drops");
  write_file(data / "collected" / "web-drops", "not a folder");
  EXPECT_EQ(lib.error("nativeSaveBlob", Json::array({"a.png", "", png})), "素材暂存目录必须是普通文件夹");
}

TEST(WebDrops, StagingFolderMustBeReachedByItsOwnPath) {
  TempDir dir;
  fs::create_directories(dir / "real" / "collected");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  // The temporary folder's own path may run through a link, which would make even the good path
  // below count as moved.
  const fs::path root = fs::canonical(dir.path());
  EXPECT_TRUE(check_staging_dir(root / "real" / "collected").ok());
  // Here the last folder is real and a parent is the link, hence "moved" and not the message for a
  // folder that is itself a link.
  const auto moved = check_staging_dir(root / "alias" / "collected");
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().message, "素材暂存目录已移动");
  EXPECT_FALSE(check_staging_dir(root / "real" / "missing").ok());

  // "collected" exists already, so this also shows that an existing folder is accepted and its
  // path returned.
  const auto made = ensure_staging_subdir(root / "real", "collected");
  ASSERT_TRUE(made.ok()) << made.error().joined();
  EXPECT_EQ(*made, root / "real" / "collected");
  const auto through_alias = ensure_staging_subdir(root / "alias" / "collected", "new");
  ASSERT_FALSE(through_alias.ok());
  EXPECT_EQ(through_alias.error().message, "素材暂存目录已移动");
  EXPECT_FALSE(fs::exists(root / "real" / "collected" / "new"));
  // Now the parent handed in is itself the link, so the other message comes back, again before
  // anything is made behind it.
  const auto linked = ensure_staging_subdir(root / "alias", "new");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().message, "素材暂存目录必须是普通文件夹");
  EXPECT_FALSE(fs::exists(root / "real" / "new"));
}

TEST(WebDrops, StemsKeepLettersNumbersDashesAndUnderscores) {
  struct Case {
    const char* name;
    const char* stem;
  };
  // Both slashes and backslashes separate folders, and the last extension goes before other
  // characters are dropped: "a/b\c.d.png" gives "c.d", then "cd". If nothing is left, the stem is
  // "image". The two long names show the cut at 40 characters, counted as characters and not
  // bytes: the 40 Chinese ones kept take 120 bytes in UTF-8.
  const Case cases[] = {
      {"", "image"},
      {".png", "image"},
      {"photo", "photo"},
      {"a/b\\c.d.png", "cd"},
      {"C:\\Users\\me\\猫 照片_01.jpeg", "猫照片_01"},
      {"../..", "image"},
      {"dir/", "image"},
      {"Ünïcödé-２０２４ ½.webp", "Ünïcödé-２０２４½"},
      {"emoji 😀 name.png", "emojiname"},
      {"aaaaaaaaaabbbbbbbbbbccccccccccddddddddddeeeee.png", "aaaaaaaaaabbbbbbbbbbccccccccccdddddddddd"},
      {"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十零.png",
       "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十"},
  };
  for (const auto& c : cases) EXPECT_EQ(staged_stem(c.name), c.stem) << c.name;
}

}  // namespace
}  // namespace tovi::test
