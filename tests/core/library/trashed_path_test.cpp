// A trashed asset's original path that gets a new file: the new file never
// takes the trashed asset back, one path never gets two index rows, the
// library always opens, and an undo that cannot put its file back says so
// and leaves the file staged.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/library/ingest.h"
#include "core/library/trash.h"
#include "core/runtime/file_index.h"
#include "tests/core/library/ingest_fixtures.h"
#include "tests/core/runtime/journal_fixtures.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::FileLibrary;
using test::ProcessResult;

// No path of the file index is recorded for two files.
int64_t paths_held_twice(Connection& db) {
  return test::int_of(db,
                      "SELECT count(*) FROM (SELECT absolute_path FROM file_locations "
                      "GROUP BY absolute_path HAVING count(*)>1)");
}

struct HookGuard {
  ~HookGuard() { set_file_operation_step_hook_for_testing(nullptr); }
};

// The steps a user takes: add a folder, trash one file, save a new file
// under the same name and add it, delete that new file, start again.
TEST(TrashedPath, ANewFileAtATrashedPathLeavesTheLibraryOpenAndTheOriginalRestorable) {
  test::TempDir dir;
  fs::create_directories(dir / "pics");
  const fs::path pics = fs::canonical(dir / "pics");
  const fs::path data = dir / "data";
  ASSERT_TRUE(test::make_png(pics / "a.png", "red"));
  ASSERT_TRUE(test::make_png(pics / "b.png", "green"));
  const std::string original = test::read_file(pics / "a.png");
  const auto call = [&](const std::string& method, const std::string& args) {
    return test::run_core(data, {"--call", method, args});
  };

  ProcessResult added = call("addPaths", to_compact(Json::array({Json::array({pics.string()})})));
  ASSERT_EQ(added.exit_code, 0) << added.err;
  ASSERT_EQ(parse_json(added.out).value(), Json::array({1, 2}));
  ASSERT_EQ(call("trash", "[[1]]").exit_code, 0);
  ASSERT_FALSE(fs::exists(pics / "a.png"));

  ASSERT_TRUE(test::make_png(pics / "a.png", "blue"));
  ASSERT_NE(test::read_file(pics / "a.png"), original);
  added = call("addPaths", to_compact(Json::array({Json::array({(pics / "a.png").string()})})));
  ASSERT_EQ(added.exit_code, 0) << added.err;
  EXPECT_EQ(parse_json(added.out).value(), Json::array());  // the trashed asset is not taken back
  EXPECT_NE(added.err.find("已跳过 " + (pics / "a.png").string() +
                           "：此位置原有的素材在回收站中，请先还原或清除它，未加入资料库\n"),
            std::string::npos)
      << added.err;
  fs::remove(pics / "a.png");

  const ProcessResult version = call("version", "[]");
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_EQ(version.err.find("UNIQUE"), std::string::npos) << version.err;

  const ProcessResult undone = call("undoTrash", "[]");
  ASSERT_EQ(undone.exit_code, 0) << undone.err;
  EXPECT_EQ(parse_json(undone.out).value(), 1);
  EXPECT_EQ(test::read_file(pics / "a.png"), original);

  auto db = test::open_library_db(data / "library.db");
  EXPECT_EQ(test::rows_of(db, "SELECT id||'|'||missing FROM assets ORDER BY id"),
            (std::vector<std::string>{"1|0", "2|0"}));
  EXPECT_EQ(test::rows_of(db,
                          "SELECT l.absolute_path FROM asset_files f JOIN file_locations l ON l.file_id=f.file_id "
                          "WHERE f.asset_id=1"),
            std::vector<std::string>{(pics / "a.png").string()});
  EXPECT_EQ(paths_held_twice(db), 0);
}

// A library left by the earlier behaviour: the add took the trashed asset
// back and recorded the new file at the original path; then that file was
// deleted. Its start-up repair cannot settle the staged entry.
TEST(TrashedPath, ALibraryWhoseStagedEntryCannotBeSettledStillOpens) {
  FileLibrary t;
  const fs::path a = t.files / "a.png";
  const int64_t id = t.add_asset(a, "ORIGINAL");
  ASSERT_EQ(move_to_recoverable_trash(t.state, {id}).value(), 1);
  const std::string staged = t.rows("SELECT dest FROM native_removed")[0];
  test::write_file(a, "NEW FILE");
  t.exec("UPDATE assets SET missing=0 WHERE id=" + std::to_string(id));
  ASSERT_TRUE(record_file_location(t.state, id).ok());
  ASSERT_EQ(t.indexed_path(id), a.string());
  fs::remove(a);
  t.close();

  const ProcessResult run = test::start_core_once(t.lib);
  test::expect_started(run);
  EXPECT_EQ(run.err.find("UNIQUE"), std::string::npos) << run.err;
  t.reopen();
  // The entry and the staged original are kept for the user; the index
  // still has one row per path.
  EXPECT_EQ(t.rows("SELECT dest FROM native_removed"), std::vector<std::string>{staged});
  EXPECT_EQ(test::read_file(staged), "ORIGINAL");
  EXPECT_EQ(t.number("SELECT count(*) FROM file_locations WHERE absolute_path='" + staged + "'"), 1);
  EXPECT_EQ(paths_held_twice(t.state.db), 0);
  // ... and the skipped entry is on record in the diagnostics.
  auto diagnostics = open_database((t.lib / ".diagnostics" / "diagnostics.db").string(), SQLITE_OPEN_READONLY, 20000);
  ASSERT_TRUE(diagnostics.ok());
  EXPECT_GE(test::int_of(*diagnostics, "SELECT count(*) FROM events WHERE code='storage_backfill_failed'"), 1);

  // A second start finds the same entry and opens just as well.
  t.close();
  test::expect_started(test::start_core_once(t.lib));
  t.reopen();
}

// Another file is recorded at the original path: the undo cannot put the
// trashed file back without giving that path two rows, so nothing moves.
TEST(TrashedPath, AnUndoThatCannotPutAFileBackNamesItAndLeavesItStaged) {
  FileLibrary t;
  const fs::path a = t.files / "a.png";
  const int64_t kept = t.add_asset(t.files / "b.png", "B");
  const int64_t id = t.add_asset(a, "ORIGINAL");
  ASSERT_EQ(move_to_recoverable_trash(t.state, {kept, id}).value(), 2);
  const auto before = t.rows("SELECT batch||'|'||id||'|'||source||'|'||dest FROM native_removed ORDER BY id");
  ASSERT_TRUE(register_media_file(t.state, a, 0).ok());

  auto undone = undo_last_trash_batch(t.state);
  ASSERT_FALSE(undone.ok());
  const std::string message = undone.error().joined();
  EXPECT_NE(message.find(a.string()), std::string::npos) << message;
  EXPECT_NE(message.find("该位置已登记为另一个文件"), std::string::npos) << message;

  // All or nothing: both files stay staged, both assets trashed.
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(t.files / "b.png"));
  EXPECT_EQ(t.rows("SELECT batch||'|'||id||'|'||source||'|'||dest FROM native_removed ORDER BY id"), before);
  for (const std::string& row : before) EXPECT_TRUE(fs::exists(row.substr(row.rfind('|') + 1))) << row;
  EXPECT_EQ(t.number("SELECT count(*) FROM assets WHERE missing=2"), 2);
  EXPECT_EQ(paths_held_twice(t.state.db), 0);
}

// A catalogue pass reads its asset snapshot before a trash and indexes the
// file while an undo has moved it back but not yet committed. The write
// re-checks the asset's state, so the trashed asset is left alone and the
// undo commits.
TEST(TrashedPath, IndexingFromAnOldSnapshotDuringAnUndoLeavesTheTrashedAssetToTheUndo) {
  FileLibrary t;
  const fs::path a = t.files / "a.png";
  ASSERT_TRUE(test::make_png(a, "red"));
  ASSERT_EQ(index_path_list(t.state, {a.string()}, std::nullopt).value(), std::vector<int64_t>{1});
  ASSERT_EQ(move_to_recoverable_trash(t.state, {1}).value(), 1);

  HookGuard guard;
  std::optional<Result<std::vector<int64_t>>> indexed;
  set_file_operation_step_hook_for_testing([&](std::string_view step) {
    if (step != "moved 1" || indexed) return;
    ASSERT_TRUE(fs::exists(a));
    AppState pass{t.lib, t.lib / "resources", test::open_library_db(t.lib / "library.db")};
    indexed = index_path_list(pass, {a.string()}, std::nullopt);
  });
  auto undone = undo_last_trash_batch(t.state);
  set_file_operation_step_hook_for_testing(nullptr);

  ASSERT_TRUE(indexed.has_value());
  ASSERT_TRUE(indexed->ok()) << indexed->error().joined();
  EXPECT_EQ(indexed->value(), std::vector<int64_t>{});
  ASSERT_TRUE(undone.ok()) << undone.error().joined();
  EXPECT_EQ(*undone, 1);
  EXPECT_TRUE(fs::exists(a));
  EXPECT_EQ(t.number("SELECT missing FROM assets WHERE id=1"), 0);
  EXPECT_EQ(t.number("SELECT count(*) FROM native_removed"), 0);
  EXPECT_EQ(t.indexed_path(1), a.string());
  EXPECT_EQ(t.number("SELECT count(*) FROM file_locations"), 1);
}

}  // namespace
}  // namespace tovi
