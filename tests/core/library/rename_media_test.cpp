// Renaming an asset's file (the name rules, and everything that follows the
// file through the journal) and resolving the files that show an asset.
#include "core/library/rename_media.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/library/classify.h"
#include "core/library/fts.h"
#include "core/library/trash.h"
#include "tests/core/runtime/journal_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi::rename_media_test {
namespace {

namespace fs = std::filesystem;
using test::FileLibrary;

TEST(RenameTest, KeepsTheExtensionAndRefusesUnsafeNames) {
  // The requested extension is dropped when it matches the file's, whatever its case, and the
  // file's own spelling is put back: b.png for a.PNG gives b.PNG. Another extension stays part of
  // the name, so b.jpg gives b.jpg.PNG. Refused are names that are blank or start with a dot, and
  // names with a slash, backslash, colon or control character, U+0085 included.
  struct Case {
    // Without a dot, as the asset row stores it. An empty one means that the name is taken as
    // requested.
    const char* stored_ext;
    const char* file;
    const char* requested;
    const char* result;  // nullptr: "文件名无效"
  } cases[] = {
      {"png", "a.PNG", "b.png", "b.PNG"},     {"png", "a.PNG", "b", "b.PNG"},
      {"png", "a.PNG", "b.jpg", "b.jpg.PNG"}, {"", "notes", "x.txt", "x.txt"},
      {"png", "a.png", "  c  ", "c.png"},     {"png", "a.png", "\u3000海报 .png", "海报.png"},
      {"jpg", "a.png", "b", "b.jpg"},  // the stored extension wins when they differ
      {"png", "a.png", ".png", nullptr},      {"png", "a.png", ".secret", nullptr},
      {"png", "a.png", "a/b", nullptr},       {"png", "a.png", "a:b", nullptr},
      {"png", "a.png", "a\\b", nullptr},      {"png", "a.png", "a\tb", nullptr},
      {"png", "a.png", "a\u0085b", nullptr},  {"png", "a.png", "   ", nullptr},
  };
  for (const Case& c : cases) {
    // The file name comes first here and the stored extension second, the reverse of the table's
    // columns.
    auto name = renamed_file_name(c.file, c.stored_ext, c.requested);
    if (c.result) {
      ASSERT_TRUE(name.ok()) << c.requested;
      EXPECT_EQ(*name, c.result) << c.requested;
    } else {
      ASSERT_FALSE(name.ok()) << c.requested;
      EXPECT_EQ(name.error().message, "文件名无效");
    }
  }
}

std::vector<int64_t> search(FileLibrary& t, const std::string& words) {
  std::vector<int64_t> ids;
  // The index keeps the asset id above the lowest four bits of its rowid, so the shift recovers
  // it: rowids 80 to 95 all belong to asset 5.
  auto stmt = prepare(t.state.db, "SELECT rowid>>4 FROM assets_fts WHERE assets_fts MATCH ?");
  EXPECT_TRUE(stmt.ok());
  // The words must yield a match expression, since the result is used without a check.
  stmt->bind(1, *fts_match_expression(words));
  while (*stmt->step()) ids.push_back(stmt->int64(0));
  return ids;
}

TEST(RenameTest, TheFileAndEverythingThatNamesItFollowTheNewName) {
  FileLibrary t;
  const fs::path old_path = t.files / "sunset_V1.png";
  const int64_t id = t.add_asset(old_path, "pixels");
  const std::string id_text = std::to_string(id);
  // This source is the single file itself and not a folder, so its path has to change along with
  // the asset.
  t.exec("INSERT INTO sources(id,path,kind) VALUES(5,'" + old_path.string() + "','file')");
  t.exec("UPDATE assets SET source_id=5 WHERE id=" + id_text);
  // The version and the capture row below repeat the old path in tables of their own. Any that
  // kept it would point to a file that no longer exists.
  t.exec("INSERT INTO asset_versions(asset_id,ver_no,path,ext,size,created_at) VALUES(" + id_text + ",1,'" +
         old_path.string() + "','png',6,0)");
  t.exec("INSERT INTO tovi_capture(name,kind,file,asset) VALUES('sunset_V1.png','image','" + old_path.string() + "'," +
         id_text + ")");

  auto renamed = rename_asset(t.state, id, "harbour night");
  ASSERT_TRUE(renamed.ok()) << renamed.error().joined();
  EXPECT_EQ(*renamed, (Json{{"ok", true}, {"name", "harbour night.png"}}));
  const fs::path new_path = t.files / "harbour night.png";
  // Compares the whole folder: exactly one file is left, under the new name and with the same
  // content, so nothing was copied or left over.
  EXPECT_EQ(test::files_by_hash(t.files),
            (std::map<std::string, std::string>{{new_path.string(), test::sha_of("pixels")}}));
  const std::string p = new_path.string();
  // The version group is derived from the file name, so the key is worked out again from the new
  // path.
  EXPECT_EQ(t.rows("SELECT name,path,grp FROM assets"),
            std::vector<std::string>{"harbour night.png|" + p + "|" + *version_group_key(new_path, "image")});
  EXPECT_EQ(t.rows("SELECT path FROM sources"), std::vector<std::string>{p});
  EXPECT_EQ(t.rows("SELECT path FROM asset_versions"), std::vector<std::string>{p});
  EXPECT_EQ(t.rows("SELECT file,name FROM tovi_capture"), std::vector<std::string>{p + "|harbour night.png"});
  EXPECT_EQ(t.indexed_path(id), p);
  // Finding the new word is not enough. The old word must be gone from the index too, or searches
  // would still lead to the former name.
  EXPECT_EQ(search(t, "harbour"), std::vector<int64_t>{id});
  EXPECT_TRUE(search(t, "sunset").empty());
  // The file move and the row updates run as one journal operation, and it is finished by the time
  // the call returns.
  EXPECT_EQ(t.rows("SELECT kind,state FROM file_operations"), std::vector<std::string>{"rename|committed"});
}

TEST(RenameTest, AManualGroupStaysAndASharedSourceKeepsItsPath) {
  FileLibrary t;
  const int64_t id = t.add_asset(t.files / "a.png", "A");
  const int64_t other = t.add_asset(t.files / "b.png", "B");
  // The source's path is the folder and both assets belong to it, so renaming one file must leave
  // it unchanged.
  t.exec("INSERT INTO sources(id,path,kind) VALUES(5,'" + t.files.string() + "','file')");
  t.exec("UPDATE assets SET source_id=5");
  // The manual flag shields a group chosen by the user from being recomputed out of the new file
  // name.
  t.exec("UPDATE assets SET grp='mine',grp_manual=1 WHERE id=" + std::to_string(id));
  ASSERT_TRUE(rename_asset(t.state, id, "c").ok());
  EXPECT_EQ(t.rows("SELECT grp FROM assets WHERE id=" + std::to_string(id)), std::vector<std::string>{"mine"});
  EXPECT_EQ(t.rows("SELECT path FROM sources"), std::vector<std::string>{t.files.string()});
  EXPECT_EQ(test::read_file(t.files / "b.png"), "B");
  (void)other;
}

TEST(RenameTest, TheSameNameChangesNothingAndATakenNameIsRefused) {
  FileLibrary t;
  const int64_t id = t.add_asset(t.files / "a.png", "A");
  // This file exists only on disk and has no asset row, so the check for a taken name has to look
  // at the folder and not just at the database.
  test::write_file(t.files / "b.png", "someone else's");
  // The spaces are trimmed before the comparison, which makes this the current name: the call
  // succeeds without moving anything.
  auto same = rename_asset(t.state, id, " a.png ");
  ASSERT_TRUE(same.ok());
  EXPECT_EQ((*same)["name"], "a.png");
  auto taken = rename_asset(t.state, id, "b");
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().message, "原件不存在或目标已存在");
  EXPECT_EQ(test::read_file(t.files / "a.png"), "A");
  EXPECT_EQ(test::read_file(t.files / "b.png"), "someone else's");
  EXPECT_EQ(t.rows("SELECT path FROM assets"), std::vector<std::string>{(t.files / "a.png").string()});
  // Neither the unchanged name nor the taken one began a journal operation, so a restart has
  // nothing to settle.
  EXPECT_EQ(t.number("SELECT count(*) FROM file_operations"), 0);
  EXPECT_FALSE(rename_asset(t.state, 999, "x").ok());
}

TEST(ResolveMediaTest, AnswersTheFileThatShowsAnAsset) {
  FileLibrary t;
  // The id exceeds 255 on purpose, so that the thumbnail folder differs from the id itself.
  t.exec("INSERT INTO assets(id,path,name,ext,kind,status) VALUES(300,'" + (t.files / "v.mp4").string() +
         "','v.mp4','mp4','video',1)");
  test::write_file(t.files / "v.mp4", "video");
  // The row was inserted by hand, so the file's location is recorded separately, after the file
  // has been written.
  ASSERT_TRUE(record_file_location(t.state, 300).ok());
  test::write_file(t.lib / "prompt_thumbs/p/7.jpg", "thumb");
  t.exec("INSERT INTO prompts(id) VALUES(7)");
  t.exec("INSERT INTO prompt_thumbs(prompt_id,local_rel) VALUES(7,'p/7.jpg')");
  t.exec("INSERT INTO prompts(id) VALUES(8)");
  // This path climbs out of the prompt thumbnail folder. It is refused with the same message as
  // prompt 9, which has no thumbnail at all.
  t.exec("INSERT INTO prompt_thumbs(prompt_id,local_rel) VALUES(8,'../library.db')");

  // The folder is the id's lowest byte in hexadecimal: 300 is 256 + 44, and 44 is 2c.
  const std::string thumbs = (t.lib / "thumbs/2c").string();
  // For assets, frame and thumb answer with a path even though the test writes no such image. A
  // frame number that is not an integer counts as 0, "a" selects the PNG thumbnail, and "p" makes
  // the id that of a prompt instead of an asset.
  struct Case {
    Json args;
    std::string answer;  // a path, or the error message
    bool ok;
  } cases[] = {
      {Json::array({"file", 300}), (t.files / "v.mp4").string(), true},
      {Json::array({"display", 300}), (t.files / "v.mp4").string(), true},
      {Json::array({"frame", 300, 2}), thumbs + "/300_f2.jpg", true},
      {Json::array({"frame", 300, "x"}), thumbs + "/300_f0.jpg", true},
      {Json::array({"thumb", 300}), thumbs + "/300_t.jpg", true},
      {Json::array({"thumb", 300, "a"}), thumbs + "/300_t.png", true},
      {Json::array({"thumb", 7, "p"}), (t.lib / "prompt_thumbs/p/7.jpg").string(), true},
      {Json::array({"thumb", 8, "p"}), "找不到提示词本地缩略图", false},
      {Json::array({"thumb", 9, "p"}), "找不到提示词本地缩略图", false},
      {Json::array({"video", 300}), "未知媒体", false},
  };
  for (const Case& c : cases) {
    auto answer = resolve_media(t.state, args_of(c.args));
    if (c.ok) {
      ASSERT_TRUE(answer.ok()) << to_compact(c.args) << ": " << answer.error().joined();
      EXPECT_EQ(*answer, c.answer) << to_compact(c.args);
    } else {
      ASSERT_FALSE(answer.ok()) << to_compact(c.args);
      EXPECT_EQ(answer.error().message, c.answer) << to_compact(c.args);
    }
  }
}

TEST(ResolveMediaTest, ATrashedAssetIsShownOnlyAsAThumbnailOrOnItsBoard) {
  FileLibrary t;
  const int64_t id = t.add_asset(t.files / "a.png", "A");
  ASSERT_TRUE(move_to_recoverable_trash(t.state, {id}).ok());
  t.exec(
      "INSERT INTO tovi_boards(id,name,data,rev,updated) VALUES('board-1','b','{\"nodes\":[{\"type\":\"asset\","
      "\"asset\":" +
      std::to_string(id) + "}]}',1,0)");
  // An existing board that does not show the asset, so naming just any board is not enough.
  t.exec("INSERT INTO tovi_boards(id,name,data,rev,updated) VALUES('board-2','b','{\"nodes\":[]}',1,0)");
  const auto resolve = [&](Json args) { return resolve_media(t.state, args_of(args)); };

  auto file = resolve(Json::array({"file", id}));
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message, "请先还原回收站里的素材");
  // In turn: a board without the asset, an id with a space, an id of 129 characters, and a number
  // where text is expected. Each is answered as if no board had been named.
  for (const Json& board : {Json("board-2"), Json("board 1"), Json(std::string(129, 'b')), Json(1)}) {
    auto refused = resolve(Json::array({"frame", id, 0, board}));
    ASSERT_FALSE(refused.ok()) << board;
    EXPECT_EQ(refused.error().message, "请先还原回收站里的素材");
  }
  // The board is the fourth argument, so a null fills the place of the frame number.
  auto on_board = resolve(Json::array({"file", id, nullptr, "board-1"}));
  ASSERT_TRUE(on_board.ok());
  // The answer is the staged copy, because the original path is empty while the asset is in the
  // trash.
  EXPECT_EQ(*on_board, t.indexed_path(id));  // the staged file
  auto thumb = resolve(Json::array({"thumb", id}));
  ASSERT_TRUE(thumb.ok());

  // Purged (removed) assets have no thumbnail either.
  t.exec("DELETE FROM native_removed; UPDATE assets SET missing=3");
  // State 3 without a trash entry is what a purge leaves behind. Thumbnails are answered for state
  // 2 but no longer for this one.
  EXPECT_FALSE(resolve(Json::array({"thumb", id})).ok());
}

TEST(RenameServiceTest, MethodsTakeTheirPositionalArguments) {
  test::TempDir dir;
  fs::create_directories(dir / "files");
  const fs::path files = fs::canonical(dir / "files");
  test::LibraryService lib(dir / "lib");
  const int64_t id = test::add_test_asset(lib.state, files / "a.png", "A");
  EXPECT_EQ(lib.result("renameAsset", Json::array({id, "b"})), (Json{{"ok", true}, {"name", "b.png"}}));
  // A number is not turned into the name 5.png but refused like any other invalid name.
  EXPECT_EQ(lib.error("renameAsset", Json::array({id, 5})), "文件名无效");
  // Asked after the rename, so the answer has to be the new path.
  EXPECT_EQ(lib.result("resolveMedia", Json::array({"file", id})), (files / "b.png").string());
  EXPECT_EQ(lib.error("resolveMedia", Json::array({"other", id})), "未知媒体");
}

}  // namespace
}  // namespace tovi::rename_media_test
