// Import of another library (nativeMigrate) through the real tovi-core: an
// older library built by SQL is copied by the columns both have, its assets
// get file-index and full-text rows in the same transaction, and the
// refusals leave both libraries exactly as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shared/hash.h"
#include "tests/core/library/storage_fixtures.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::call_core;
using test::CoreCall;

// A library of an older form: fewer asset columns, one this build never
// had, and versions that point at files of the old file index.
void build_old_library(const fs::path& path, const fs::path& media, bool with_asset_tags = true) {
  // The byte lengths matter: "CAT" is 3 bytes and "DOGS" is 4, the same numbers bound below as the
  // size of rows 10 and 11, so the rows agree with the files on disk.
  test::write_file(media / "cat.png", "CAT");
  test::write_file(media / "dog.png", "DOGS");
  Connection db = test::open_library_db(path);
  // No foreign keys are declared, so asset_projects can name asset 10 before that row exists. The
  // ids start at 3, 5 and 10 rather than 1, which lets the tests notice an import that renumbers
  // rows.
  test::exec_ok(db, R"sql(
    CREATE TABLE projects(id INTEGER PRIMARY KEY, name TEXT UNIQUE, created_at INTEGER);
    CREATE TABLE sources(id INTEGER PRIMARY KEY, path TEXT UNIQUE, kind TEXT, added_at INTEGER);
    CREATE TABLE assets(id INTEGER PRIMARY KEY, path TEXT UNIQUE, dir TEXT, name TEXT, ext TEXT, kind TEXT,
      size INTEGER, mtime INTEGER, added_at INTEGER, status INTEGER, prompt TEXT, legacy_score REAL);
    CREATE TABLE asset_projects(asset_id INTEGER, project_id INTEGER, PRIMARY KEY(asset_id, project_id));
    CREATE TABLE tags(id INTEGER PRIMARY KEY, name TEXT UNIQUE);
    CREATE TABLE asset_versions(id INTEGER PRIMARY KEY, asset_id INTEGER, ver_no INTEGER, label TEXT, path TEXT,
      created_at INTEGER, file_id INTEGER);
    INSERT INTO projects VALUES (3,'旧项目',0);
    INSERT INTO tags VALUES (5,'猫');
    INSERT INTO asset_projects VALUES (10,3);
  )sql");
  // Leaving this table out gives a database that is complete except for asset_tags, which the
  // refusal test needs.
  if (with_asset_tags) {
    test::exec_ok(db,
                  "CREATE TABLE asset_tags(asset_id INTEGER, tag_id INTEGER, PRIMARY KEY(asset_id, tag_id));"
                  "INSERT INTO asset_tags VALUES (10,5);");
  }
  auto insert = prepare(db,
                        "INSERT INTO assets(id,path,dir,name,ext,kind,size,mtime,added_at,status,prompt,legacy_score) "
                        "VALUES(?,?,?,?,'png','image',?,0,0,1,?,0.5)");
  // The ASSERT macros return from the enclosing function on failure, so this helper has to stay
  // void.
  ASSERT_TRUE(insert.ok());
  insert->bind(1, 10).bind(2, (media / "cat.png").string()).bind(3, media.string()).bind(4, "cat.png");
  insert->bind(5, 3).bind(6, "赛博朋克 neon alley");
  ASSERT_TRUE(insert->run().ok());
  // SQLite rejects new bindings on a statement that has been stepped and not reset. A reset keeps
  // the old values, so all six parameters are bound again for the second row.
  sqlite3_reset(insert->get());
  insert->bind(1, 11).bind(2, (media / "dog.png").string()).bind(3, media.string()).bind(4, "dog.png");
  insert->bind(5, 4).bind(6, "a quiet meadow");
  ASSERT_TRUE(insert->run().ok());
  // File id 999 matches nothing: this database has no file index table at all. An import that
  // copied the number as it stands would fail the file_locations join in the first test.
  test::exec_ok(db, "INSERT INTO asset_versions VALUES (1,10,1,'v1','" + (media / "cat.png").string() + "',0,999)");
}

TEST(ImportLibraryTest, CopiesAnOlderLibraryAndItsAssetsCanBeFoundByText) {
  test::TempDir dir;
  // Resolving symlinks first matters because the stored paths are later compared as plain strings.
  const fs::path base = fs::canonical(dir.path());
  build_old_library(base / "old.db", base / "media");
  test::open_test_library(base / "lib");

  const CoreCall call = call_core(base / "lib", "nativeMigrate", Json::array({(base / "old.db").string()}));
  ASSERT_TRUE(call.ok) << call.full_error;
  EXPECT_EQ(call.result, 2);

  Connection db = test::open_library_db(base / "lib/library.db");
  // The ids survive the copy, and missing, a column the old table lacks, must come out as 0.
  EXPECT_EQ(test::rows_of(db, "SELECT id,name,prompt,missing FROM assets ORDER BY id"),
            (std::vector<std::string>{"10|cat.png|赛博朋克 neon alley|0", "11|dog.png|a quiet meadow|0"}));
  // These are inner joins, so the single row appears only if both link rows and the project and
  // tag they point at arrived with matching ids. Asset 11 has no links and drops out.
  EXPECT_EQ(test::rows_of(db,
                          "SELECT p.name,t.name FROM asset_projects ap JOIN projects p ON p.id=ap.project_id "
                          "JOIN asset_tags at ON at.asset_id=ap.asset_id JOIN tags t ON t.id=at.tag_id"),
            (std::vector<std::string>{"旧项目|猫"}));
  // The version's file comes from this library's index, never the old one.
  EXPECT_EQ(test::rows_of(db,
                          "SELECT l.absolute_path FROM asset_versions v JOIN file_locations l "
                          "ON l.file_id=v.file_id WHERE v.id=1"),
            (std::vector<std::string>{(base / "media/cat.png").string()}));
  // One row for each of the two assets. The full-text query after this shifts the rowid right by
  // four bits to get the asset id, so rowids 160 to 175 all belong to asset 10.
  EXPECT_EQ(test::int_of(db, "SELECT count(*) FROM asset_files"), 2);
  // The full-text rows are written by the import itself, not left to a
  // later start.
  EXPECT_EQ(test::rows_of(db, "SELECT rowid>>4 FROM assets_fts WHERE assets_fts MATCH '\"neon\"'"),
            (std::vector<std::string>{"10"}));

  // Both words occur only in the prompt of asset 10. The second is a two-character piece of a
  // longer Chinese run, so the search must also match inside unspaced text.
  for (const char* text : {"neon", "赛博"}) {
    const CoreCall found = call_core(base / "lib", "list", Json::array({Json{{"q", text}}}));
    ASSERT_TRUE(found.ok) << found.error;
    ASSERT_EQ(found.result["items"].size(), 1u) << text << " " << to_compact(found.result);
    EXPECT_EQ(found.result["items"][0]["id"], 10);
  }
}

TEST(ImportLibraryTest, RefusalsWriteNothing) {
  test::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  build_old_library(base / "old.db", base / "media");
  build_old_library(base / "no-tags.db", base / "media2", false);
  {
    AppState lib = test::open_test_library(base / "lib");
    // Leaving WAL mode folds the log back into library.db, so the file is complete by itself when
    // reached through another name. The block then closes the connection before any import runs.
    test::exec_ok(lib.db, "PRAGMA journal_mode=DELETE;");
  }
  fs::create_symlink(base / "lib/library.db", base / "own-link.db");
  AppState full = test::open_test_library(base / "full");
  // One project row is enough to make this library count as non-empty, even with no assets.
  test::exec_ok(full.db, "PRAGMA journal_mode=DELETE; INSERT INTO projects(name,created_at) VALUES('已有',0)");
  full.db = Connection();

  const std::string old_sha = *sha256_file(base / "old.db");
  struct Case {
    fs::path data;
    fs::path chosen;
    std::string message;
  };
  // The first three entries reach the target's own file directly, through a symlink and through a
  // ".." path. Next come a directory and a path that does not exist. In the last entry the source
  // is importable and the target is the reason for refusal.
  const std::vector<Case> cases = {
      {base / "lib", base / "lib/library.db", "请选择另一份已有资料库"},
      {base / "lib", base / "own-link.db", "请选择另一份已有资料库"},
      {base / "lib", base / "lib/../lib/library.db", "请选择另一份已有资料库"},
      {base / "lib", base / "media", "请选择另一份已有资料库"},
      {base / "lib", base / "absent.db", "请选择另一份已有资料库"},
      {base / "lib", base / "no-tags.db", "所选数据库缺少 asset_tags"},
      {base / "full", base / "old.db", "请在空的原生资料库中执行首次迁移，现有内容已保留"},
  };
  // What an import would write; start-up's own upkeep may touch other rows.
  auto content = [](const fs::path& data) {
    Connection db = test::open_library_db(data / "library.db");
    return test::rows_of(db,
                         "SELECT (SELECT count(*) FROM assets),(SELECT count(*) FROM projects),"
                         "(SELECT count(*) FROM tags),(SELECT count(*) FROM asset_versions),"
                         "(SELECT count(*) FROM media_files)");
  };
  for (const Case& c : cases) {
    // The counts are taken afresh for each case because six cases share one library, so a stray
    // write is blamed on the case that made it.
    const auto before = content(c.data);
    const CoreCall call = call_core(c.data, "nativeMigrate", Json::array({c.chosen.string()}));
    EXPECT_EQ(call.error, c.message) << c.chosen;
    EXPECT_EQ(content(c.data), before) << c.chosen;
  }
  EXPECT_EQ(*sha256_file(base / "old.db"), old_sha);
}

// A chosen library holding a trigger or view this build never makes is
// refused before anything is read from it.
TEST(ImportLibraryTest, RefusesALibraryWithForeignTriggersOrViews) {
  struct Case {
    std::string sql;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"CREATE TRIGGER planted AFTER INSERT ON tags BEGIN DELETE FROM assets; END;",
       "所选数据库含本程序不会创建的触发器 planted，未导入"},
      {"CREATE VIEW planted_view AS SELECT 1;", "所选数据库含本程序不会创建的视图 planted_view，未导入"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A new directory for each pass keeps the trigger of the first case out of the second.
    test::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    build_old_library(base / "old.db", base / "media");
    {
      Connection db = test::open_library_db(base / "old.db");
      test::exec_ok(db, c.sql);
    }
    AppState state = test::open_test_library(base / "lib");
    // Assigning an empty Connection gives up this handle while state itself lives on, so the
    // import does not run beside it.
    state.db = Connection();
    const CoreCall call = call_core(base / "lib", "nativeMigrate", Json::array({(base / "old.db").string()}));
    EXPECT_FALSE(call.ok);
    EXPECT_EQ(call.error, c.message);
    Connection lib = test::open_library_db(base / "lib" / "library.db");
    EXPECT_EQ(test::rows_of(lib, "SELECT count(*) FROM assets"), (std::vector<std::string>{"0"}));
  }
}

}  // namespace
}  // namespace tovi
