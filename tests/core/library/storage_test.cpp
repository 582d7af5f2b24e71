// Storage roots and reconnection: relocate_storage's rebasing in both modes
// on a real library, and storageRoots and storageReconnect as the real
// tovi-core answers them, every refusal leaving the library as it was.
#include "core/library/storage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/core/library/storage_fixtures.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::call_core;
using test::CoreCall;
using test::StorageLibrary;

// One row of the relocation table: `stored` goes into assets.path, relocate_storage moves
// `old_root` to "/new" in the mode `restore` selects, and the path read back must equal
// `expected`.
struct RelocateCase {
  std::string name;
  bool restore;
  std::string old_root;
  std::string stored;
  std::string expected;  // empty: left as it was
};

// One stored path in assets.path, one relocation, the path read back.
std::string relocated(AppState& state, const RelocateCase& c, const std::string& new_root) {
  // The cases share one database, so the previous row has to go first: the read-back below takes
  // row 0 and would otherwise return an earlier case's path.
  test::exec_ok(state.db, "DELETE FROM assets");
  auto insert = prepare(state.db, "INSERT INTO assets(path,name,kind,added_at,status) VALUES(?,'x','image',0,1)");
  EXPECT_TRUE(insert.ok());
  insert->bind(1, c.stored);
  EXPECT_TRUE(insert->run().ok());
  // The relocation runs inside an immediate transaction opened here, and the path is read only
  // after the commit, so the case sees what was really stored.
  auto tx = begin_immediate(state.db);
  EXPECT_TRUE(tx.ok());
  auto done = relocate_storage(state.db, c.old_root, new_root, c.restore);
  EXPECT_TRUE(done.ok()) << (done ? "" : done.error().joined());
  EXPECT_TRUE(tx->commit().ok());
  return test::rows_of(state.db, "SELECT path FROM assets")[0];
}

TEST(StorageTest, RelocateRebasesStoredPathsByTheRulesOfEachMode) {
  test::TempDir dir;
  // Roots and stored paths are built as text from this base. Resolving it first leaves lib-link as
  // the one deliberate link among them.
  const fs::path base = fs::canonical(dir.path());
  fs::create_directories(base / "lib/collected");
  fs::create_directory_symlink(base / "lib", base / "lib-link");
  AppState state = test::open_test_library(base / "data");
  const std::string lib = (base / "lib").string();
  // For example, "D:\\Photos\\a.png" matches the root "d:/photos" and keeps its rest, "a.png",
  // which gives "/new/a.png". "D:\\Photos2\\a.png" shares the same leading letters, but the next
  // character is "2" and not a separator, so it stays.
  const std::vector<RelocateCase> cases = {
      {"drive path, case and separators ignored", false, "d:/photos", "D:\\Photos\\a.png", "/new/a.png"},
      {"drive path, match must end at a separator", false, "d:/photos", "D:\\Photos2\\a.png", ""},
      {"extended-length prefix", false, "C:\\Lib", "\\\\?\\C:\\Lib\\sub\\a.png", "/new/sub/a.png"},
      {"reconnect moves any path below", false, lib, lib + "/notes/a.png", "/new/notes/a.png"},
      {"restore moves a managed path", true, lib, lib + "/collected/a.png", "/new/collected/a.png"},
      {"restore leaves other paths", true, lib, lib + "/notes/a.png", ""},
      {"restore through a '.' in the old root", true, base.string() + "/./lib", lib + "/collected/a.png",
       "/new/collected/a.png"},
      {"restore through a link in the old root", true, (base / "lib-link").string(), lib + "/collected/a.png",
       "/new/collected/a.png"},
      {"the fallback never takes '..'", true, base.string() + "/./lib", lib + "/x/../collected/a.png", ""},
      {"the fallback is for restores only", false, base.string() + "/./lib", lib + "/collected/a.png", ""},
  };
  for (const RelocateCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relocated(state, c, "/new"), c.expected.empty() ? c.stored : c.expected);
  }
}

TEST(StorageTest, RelocateTakesTheOwnedRootAndTheFilesTablesAndRefusesANonTextPath) {
  test::TempDir dir;
  AppState state = test::open_test_library(dir / "data");
  // Root 2 is a linked root nested below the owned one. The extra tables vary one thing each: a
  // plain name, a name that needs quoting in SQL, and a table without a path column, which must
  // not make the relocation fail.
  test::exec_ok(state.db, R"sql(
    INSERT INTO storage_roots(id,path,kind,created_at) VALUES (1,'/old','owned',0),(2,'/old/collected/x','linked',0);
    CREATE TABLE extra_files(path TEXT);
    CREATE TABLE "odd-name_files"(path TEXT);
    CREATE TABLE nopath_files(other TEXT);
    INSERT INTO extra_files VALUES ('/old/collected/a.png'), ('/old/b.png');
    INSERT INTO "odd-name_files" VALUES ('/old/collected/a.png');
    INSERT INTO nopath_files VALUES ('/old/collected/a.png');
  )sql");
  // A restore moves the owned root itself and paths in managed folders such as collected. The
  // linked root stays although it lies below /old/collected, and so does /old/b.png, which is in
  // no managed folder.
  ASSERT_TRUE(relocate_storage(state.db, "/old", "/new", true).ok());
  EXPECT_EQ(test::rows_of(state.db, "SELECT path FROM storage_roots ORDER BY id"),
            (std::vector<std::string>{"/new", "/old/collected/x"}));
  EXPECT_EQ(test::rows_of(state.db, "SELECT path FROM extra_files"),
            (std::vector<std::string>{"/new/collected/a.png", "/old/b.png"}));
  // This row held the same path as the one that moved in extra_files, so only the table's name can
  // explain why it stayed.
  EXPECT_EQ(test::rows_of(state.db, "SELECT path FROM \"odd-name_files\""),
            (std::vector<std::string>{"/old/collected/a.png"}));

  // In reconnect mode a nested root moves with its parent.
  ASSERT_TRUE(relocate_storage(state.db, "/old", "/moved", false).ok());
  // Root 1 became /new in the first relocation and no longer matches /old, so this second pass
  // changes root 2 alone.
  EXPECT_EQ(test::rows_of(state.db, "SELECT path FROM storage_roots ORDER BY id"),
            (std::vector<std::string>{"/new", "/moved/collected/x"}));

  // An X'...' literal is a blob, and SQLite keeps it a blob even in a TEXT column. Such a path
  // makes the whole call fail instead of being skipped.
  test::exec_ok(state.db, "INSERT INTO extra_files VALUES (X'2f6f6c64')");
  EXPECT_FALSE(relocate_storage(state.db, "/old", "/new", false).ok());
}

TEST(StorageTest, ReconnectRefusesEachBadPickAndWritesNothing) {
  StorageLibrary t;
  const fs::path wrong = t.base / "wrong";
  // The fixture's linked file holds the six bytes "LINKED". "LINK" has four and fails on size,
  // while "LINKEX" also has six and can only be caught by the checksum.
  test::write_file(wrong / "short/linked.png", "LINK");
  test::write_file(wrong / "changed/linked.png", "LINKEX");
  test::write_file(wrong / "dir/linked.png/inner", "x");
  test::write_file(t.base / "plain-file", "x");
  fs::create_directories(wrong / "empty");
  fs::create_directories(wrong / "link");
  // The link leads to the genuine file, so its content would pass; it has to be refused for being
  // a link.
  fs::create_symlink(t.files / "linked.png", wrong / "link/linked.png");
  Connection db = test::open_library_db(t.lib / "library.db");
  // Root 77 gets no file locations, which sets up the refusal of a source without files.
  test::exec_ok(db, "INSERT INTO storage_roots(id,path,kind,created_at) VALUES (77,'/nowhere','linked',0)");
  const int64_t owned = test::int_of(db, "SELECT id FROM storage_roots WHERE kind='owned'");
  const int64_t linked = test::int_of(db, "SELECT id FROM storage_roots WHERE kind='linked' AND id<>77");
  // The snapshot covers both roots with their file locations and the assets. The LEFT JOIN keeps
  // root 77 in it although it has no location, and sorting by all four columns makes two snapshots
  // comparable line by line.
  const std::string stored =
      "SELECT r.id,r.path,l.relative_path,l.absolute_path FROM storage_roots r LEFT JOIN file_locations l "
      "ON l.root_id=r.id UNION ALL SELECT id,path,dir,name FROM assets ORDER BY 1,2,3,4";
  const auto before = test::rows_of(db, stored);

  struct Case {
    int64_t root;
    fs::path folder;
    std::string message;
  };
  const std::vector<Case> cases = {
      {owned, wrong / "empty", "应用托管根目录通过完整恢复迁移，不能作为外部来源重连"},
      {linked, t.base / "absent", "无法解析路径：" + (t.base / "absent").string()},
      {linked, t.base / "plain-file", "请选择已有目录"},
      {linked, t.files, "新旧目录相同"},
      {77, wrong / "empty", "此来源没有文件"},
      {linked, wrong / "empty", "新目录缺少 " + (wrong / "empty/linked.png").string()},
      {linked, wrong / "short", "新目录文件大小不符：" + (wrong / "short/linked.png").string()},
      {linked, wrong / "dir", "新目录文件大小不符：" + (wrong / "dir/linked.png").string()},
      {linked, wrong / "link", "新目录文件大小不符：" + (wrong / "link/linked.png").string()},
      {linked, wrong / "changed", "新目录文件校验不符：" + (wrong / "changed/linked.png").string()},
  };
  // All cases run against the same library, which works only because a refused call changes
  // nothing for the next one.
  for (const Case& c : cases) {
    const CoreCall call = call_core(t.lib, "storageReconnect", Json::array({c.root, c.folder.string()}));
    EXPECT_EQ(call.error, c.message) << c.folder;
  }
  EXPECT_FALSE(call_core(t.lib, "storageReconnect", Json::array({999, t.base.string()})).ok);
  EXPECT_EQ(test::rows_of(db, stored), before);
}

TEST(StorageTest, ReconnectWithoutChecksumsSaysSoAndRewritesPathsAndTheirSearchText) {
  StorageLibrary t;
  {
    // With no checksum stored for the linked file, the reconnection can compare only size and
    // relative path, and its answer has to say so.
    Connection db = test::open_library_db(t.lib / "library.db");
    test::exec_ok(db, "UPDATE media_files SET hash='' WHERE ownership='linked'");
  }
  // The new folder name appears in no stored path yet, so a later search hit on it proves that the
  // search text was rewritten along with the paths.
  const fs::path moved = t.base / "renamedfolder";
  fs::rename(t.files, moved);
  const CoreCall roots = call_core(t.lib, "storageRoots", Json::array());
  ASSERT_TRUE(roots.ok) << roots.error;
  ASSERT_EQ(roots.result.size(), 2u);
  // The count of 3 includes the trashed c.png besides a.png and b.png. The id is compared with
  // itself, so its value is not checked here.
  EXPECT_EQ(
      roots.result[0],
      (Json{
          {"files", 3}, {"id", roots.result[0]["id"]}, {"kind", "owned"}, {"online", true}, {"path", t.lib.string()}}));
  const int64_t linked = roots.result[1]["id"];
  const CoreCall call = call_core(t.lib, "storageReconnect", Json::array({linked, moved.string()}));
  ASSERT_TRUE(call.ok) << call.full_error;
  EXPECT_EQ(call.result["verification"], "size-and-relative-path");
  const CoreCall found = call_core(t.lib, "list", Json::array({Json{{"q", "renamedfolder"}}}));
  ASSERT_TRUE(found.ok) << found.error;
  ASSERT_EQ(found.result["items"].size(), 1u) << to_compact(found.result);
  EXPECT_EQ(found.result["items"][0]["n"], "linked.png");
}

}  // namespace
}  // namespace tovi
