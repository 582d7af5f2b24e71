// The path methods through the real service: what inspectPaths and
// previewPaths tell about a drop, and what rescan re-reads and marks gone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "tests/core/library/library_methods_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi::test {
namespace {

TEST(InspectPaths, NamesAndFoldersOfEachPath) {
  TempDir dir;
  const fs::path media = dir / "media";
  ASSERT_TRUE(make_png(media / "a.png"));
  fs::create_directory_symlink(media, dir / "linked");
  LibraryService lib(dir / "data");
  struct Case {
    // Held as JSON so that a case can send something other than text; `sent` is the path the
    // answer must carry, which is empty for the number 5.
    Json path;
    std::string sent;
    std::string name;
    bool folder;
  };
  // The name is the last part of the path text: a trailing slash is dropped, a file that does not
  // exist still gets one, and a link keeps its own name while counting as the folder it leads to.
  // The root and a path ending in ".." have no name but are folders.
  const Case cases[] = {
      {media.string(), media.string(), "media", true},
      {media.string() + "/", media.string() + "/", "media", true},
      {(media / "a.png").string(), (media / "a.png").string(), "a.png", false},
      {(dir / "nowhere" / "草图.png").string(), (dir / "nowhere" / "草图.png").string(), "草图.png", false},
      {(dir / "linked").string(), (dir / "linked").string(), "linked", true},
      {(media / "..").string(), (media / "..").string(), "", true},
      {"/", "/", "", true},
      {"", "", "", false},
      {5, "", "", false},
  };
  Json paths = Json::array();
  for (const auto& c : cases) paths.push_back(c.path);
  const Json answer = lib.result("inspectPaths", Json::array({paths}));
  // Bad entries are answered too, so answer i belongs to path i. The size must hold before the
  // loop indexes by it.
  ASSERT_EQ(answer.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(answer[i], (Json{{"path", cases[i].sent}, {"name", cases[i].name}, {"dir", cases[i].folder}}))
        << cases[i].path;
  }
  // An argument that is no list gives an empty list, not an error.
  EXPECT_EQ(lib.result("inspectPaths", Json::array({"not a list"})), Json::array());
}

TEST(PreviewPaths, CountsMediaFilesByKindWithTheirSize) {
  TempDir dir;
  const fs::path drop = dir / "drop";
  ASSERT_TRUE(make_png(drop / "a.png"));
  ASSERT_TRUE(make_jpeg(drop / "deep" / "b.jpg"));
  // The extension counts whatever its case, so this is one of the 3 images expected below.
  ASSERT_TRUE(make_png(drop / "deep" / "c.PNG"));
  ASSERT_TRUE(make_mp4(drop / "clip.mp4"));
  write_file(drop / "notes.txt", "not media");
  // Real images, but a dot folder and node_modules are left out of both the counts and the bytes.
  ASSERT_TRUE(make_png(drop / ".hidden" / "h.png"));
  ASSERT_TRUE(make_png(drop / "node_modules" / "n.png"));
  ASSERT_TRUE(make_wav(dir / "loose.wav"));
  // The link is not followed: otherwise b.jpg and c.PNG would count twice and the drop would show
  // 5 images instead of 3.
  fs::create_directory_symlink(drop / "deep", drop / "link-to-deep");
  LibraryService lib(dir / "data");

  const auto size = [&](const fs::path& p) { return static_cast<int64_t>(fs::file_size(p)); };
  const int64_t folder_bytes =
      size(drop / "a.png") + size(drop / "deep" / "b.jpg") + size(drop / "deep" / "c.PNG") + size(drop / "clip.mp4");
  struct Case {
    Json paths;
    Json expected;
  };
  // Folders and single files add up to one total. notes.txt adds nothing even when named directly,
  // and a missing path, a number or an empty text counts as zero without failing the call.
  const Case cases[] = {
      {Json::array({drop.string()}), {{"image", 3}, {"video", 1}, {"audio", 0}, {"bytes", folder_bytes}}},
      {Json::array({drop.string(), (dir / "loose.wav").string(), (drop / "notes.txt").string()}),
       {{"image", 3}, {"video", 1}, {"audio", 1}, {"bytes", folder_bytes + size(dir / "loose.wav")}}},
      {Json::array({(dir / "nowhere").string(), 7, ""}), {{"image", 0}, {"video", 0}, {"audio", 0}, {"bytes", 0}}},
      {"not a list", {{"image", 0}, {"video", 0}, {"audio", 0}, {"bytes", 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(lib.result("previewPaths", Json::array({c.paths})), c.expected) << c.paths;
}

TEST(Rescan, MarksDeletedFilesGoneButNotThoseOfAnUnpluggedFolder) {
  TempDir dir;
  LibraryService lib(dir / "data");
  auto ids = add_sample_media(lib, dir.path());
  lib.exec("UPDATE sources SET pmode='paused_watch'");
  fs::remove(dir / "media" / "海报_V2.png");
  // Deleted before its folder is renamed, so this file is truly gone. With the whole source folder
  // out of reach the rescan must still leave its row at 0.
  fs::remove(dir / "other" / "other.png");
  fs::rename(dir / "other", dir / "unplugged");  // the whole folder is out of reach
  ASSERT_TRUE(make_png(dir / "media" / "new.png", "purple"));

  EXPECT_TRUE(lib.result("rescan", Json::array()).is_null());
  std::map<std::string, int64_t> missing;
  for (const Json& row : lib.rows("SELECT name,missing FROM assets")) missing[row["name"]] = row["missing"];
  EXPECT_EQ(missing["海报_V2.png"], 1);
  EXPECT_EQ(missing["other.png"], 0);
  EXPECT_EQ(missing["海报_V1.png"], 0);
  // The reachable source was read again and its new file taken in.
  EXPECT_EQ(missing.count("new.png"), 1u);
  // Read only after count(), because operator[] would insert new.png with 0 and both checks would
  // then pass without a row.
  EXPECT_EQ(missing["new.png"], 0);
  // The mode was set on every source, so 0 means it is cleared for the unreachable one as well.
  EXPECT_EQ(lib.count("SELECT count(*) FROM sources WHERE pmode='paused_watch'"), 0);

  // A file that comes back is present again after the next rescan.
  ASSERT_TRUE(make_png(dir / "media" / "海报_V2.png", "blue", "64x48"));
  EXPECT_TRUE(lib.result("rescan", Json::array()).is_null());
  // Looked up by the id from before the deletion: the returning file must revive its old row.
  EXPECT_EQ(lib.count("SELECT missing FROM assets WHERE id=?", {ids["海报_V2.png"]}), 0);
}

TEST(Rescan, RemakesAMissingThumbnailAndLeavesTheOthersAlone) {
  TempDir dir;
  LibraryService lib(dir / "data");
  auto ids = add_sample_media(lib, dir.path());
  auto thumbnail = [&](const std::string& name, const char* ext) {  // as the library names them
    char folder[8];
    // The folder is the low byte of the id in hex: id 300 gives 300 % 256 = 44, so
    // thumbs/2c/300_t.jpg.
    std::snprintf(folder, sizeof folder, "%02x", static_cast<unsigned>(ids[name] % 256));
    return lib.data_dir / "thumbs" / folder / (std::to_string(ids[name]) + "_t." + ext);
  };
  const fs::path gone = thumbnail("海报_V1.png", "jpg");
  const fs::path kept = thumbnail("海报_V2.png", "jpg");
  ASSERT_TRUE(fs::remove(gone));
  // An hour back, so that a rewrite of the kept thumbnail would show as a newer time.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(kept, old);

  EXPECT_TRUE(lib.result("rescan", Json::array()).is_null());
  EXPECT_TRUE(fs::is_regular_file(gone));
  EXPECT_EQ(fs::last_write_time(kept), old);
  // Losing a thumbnail neither marks its asset gone nor adds a row.
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets WHERE missing=0"), static_cast<int64_t>(ids.size()));
}

TEST(Rescan, LeavesSourcesBeingRemovedAlone) {
  TempDir dir;
  LibraryService lib(dir / "data");
  add_sample_media(lib, dir.path());
  // Source 2 is the folder "other". It stays reachable here, so only the removing flag can keep
  // the rescan away from it.
  lib.exec("UPDATE sources SET removing=1,pmode='paused_watch' WHERE id=2");
  fs::remove(dir / "other" / "other.png");
  ASSERT_TRUE(make_png(dir / "other" / "late.png"));
  EXPECT_TRUE(lib.result("rescan", Json::array()).is_null());
  EXPECT_EQ(lib.count("SELECT missing FROM assets WHERE name='other.png'"), 0);
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets WHERE name='late.png'"), 0);
  // A rescan clears this mode on the sources it handles, so the one left shows that source 2 was
  // passed over.
  EXPECT_EQ(lib.count("SELECT count(*) FROM sources WHERE pmode='paused_watch'"), 1);
}

}  // namespace
}  // namespace tovi::test
