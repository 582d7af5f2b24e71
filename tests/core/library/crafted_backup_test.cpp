// A backup is only data. Real backups made by tovi-core are altered with
// SQLite so that their rows point where the library never writes (a
// trashed file's way back leading outside the new library, a linked file
// recorded inside a managed folder); the real restore refuses each before
// it publishes anything, naming the row. The untouched backup restores, and
// the restored library, run as a service, puts its trash back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/core/library/storage_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::call_core;
using test::CoreCall;
using test::StorageLibrary;

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Runs `sql` on the backup's database and lets the manifest vouch for it
// again, as its author would.
void alter(const fs::path& backup, const std::string& sql) {
  {
    Connection db = test::open_library_db(backup / "library.db");
    test::exec_ok(db, "PRAGMA journal_mode=DELETE; " + sql);
  }
  Json manifest = test::read_json(backup / "manifest.json");
  const auto run = test::run_process({"sha256sum", (backup / "library.db").string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  manifest["databaseSha256"] = run.out.substr(0, 64);
  test::write_manifest(backup, manifest);
}

std::string backup_row(const fs::path& backup, const std::string& sql) {
  Connection db = test::open_library_db(backup / "library.db");
  const auto rows = test::rows_of(db, sql);
  return rows.empty() ? "" : rows[0];
}

TEST(CraftedBackupTest, RowsPointingWhereTheLibraryNeverWritesAreRefusedBeforePublication) {
  StorageLibrary t;
  // Places a put-back must never reach: a file in a folder that does not
  // exist, and one beside the library folder.
  const fs::path absent = t.base / "home/.ssh/authorized_keys";
  const fs::path beside = t.lib / "notes/c.png";
  const std::string c = std::to_string(t.c);
  const std::string file_of_c = "(SELECT file_id FROM asset_files WHERE asset_id=" + c + ")";
  const std::string trash_row = "素材 " + c + " 的回收站记录";
  const std::string stored_linked = (t.files / "linked.png").string();
  const std::string climbing = (t.files / "../lib/collected/linked.png").string();

  struct Case {
    const char* name;
    std::string sql;
    std::string refusal;  // with the relocated staged path written as {staged}
  };
  const std::vector<Case> cases = {
      {"a trashed file turned linked with its way back outside",
       "UPDATE media_files SET ownership='linked' WHERE id=" + file_of_c +
           "; UPDATE assets SET path=" + quoted(absent) + ",storage='linked' WHERE id=" + c +
           "; UPDATE native_removed SET source=" + quoted(absent) + " WHERE id=" + c,
       "备份数据库把托管目录中的文件记为外部链接原件，恢复未发布：{staged}"},
      {"an owned trashed file whose way back leads outside",
       "UPDATE assets SET path=" + quoted(absent) + " WHERE id=" + c +
           "; UPDATE native_removed SET source=" + quoted(absent) + " WHERE id=" + c,
       "备份中" + trash_row + "的暂存文件在资料库内，原位置却不是恢复目录中的托管路径，恢复未发布：" + absent.string()},
      {"a way back into the old library folder outside its managed folders",
       "UPDATE assets SET path=" + quoted(beside) + " WHERE id=" + c +
           "; UPDATE native_removed SET source=" + quoted(beside) + " WHERE id=" + c,
       "备份中" + trash_row + "的暂存文件在资料库内，原位置却不是恢复目录中的托管路径，恢复未发布：" + beside.string()},
      {"a trash row whose way back is not where its asset lies",
       "UPDATE native_removed SET source=" + quoted(absent) + " WHERE id=" + c,
       "备份中" + trash_row + "的原位置与素材记录的位置不符，恢复未发布：" + absent.string()},
      {"a linked file recorded inside a managed folder",
       "UPDATE file_locations SET absolute_path=" + quoted(t.lib / "collected/linked.png") + " WHERE absolute_path='" +
           stored_linked + "'",
       "备份数据库把托管目录中的文件记为外部链接原件，恢复未发布：{target}/collected/linked.png"},
      {"a linked file whose path climbs into the library",
       "UPDATE file_locations SET absolute_path='" + climbing + "' WHERE absolute_path='" + stored_linked + "'",
       "备份数据库把托管目录中的文件记为外部链接原件，恢复未发布：" + climbing},
  };

  int n = 0;
  for (const Case& crafted : cases) {
    SCOPED_TRACE(crafted.name);
    const fs::path backup = t.base / ("backup-" + std::to_string(++n));
    t.backup(backup);
    const std::string staged = backup_row(backup, "SELECT dest FROM native_removed WHERE id=" + c);
    ASSERT_TRUE(staged.starts_with(t.lib.string() + "/recoverable-files/")) << staged;
    alter(backup, crafted.sql);

    const fs::path target = t.base / ("restored-" + std::to_string(n));
    std::string refusal = crafted.refusal;
    const std::string relocated = target.string() + staged.substr(t.lib.string().size());
    if (const auto at = refusal.find("{staged}"); at != std::string::npos) refusal.replace(at, 8, relocated);
    if (const auto at = refusal.find("{target}"); at != std::string::npos) refusal.replace(at, 8, target.string());

    const CoreCall call = call_core(t.lib, "storageRestore", Json::array({backup.string(), target.string()}));
    ASSERT_FALSE(call.ok);
    EXPECT_TRUE(call.error.starts_with("恢复未完成，原资料库及已有目标已保留；暂存数据位于 ")) << call.error;
    EXPECT_NE(call.full_error.find(refusal), std::string::npos) << call.full_error << "\nwanted: " << refusal;
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(absent.parent_path()));
    EXPECT_FALSE(fs::exists(beside.parent_path()));
  }
  // Nothing reached the running library either.
  EXPECT_EQ(test::read_file(t.files / "linked.png"), "LINKED");
  EXPECT_EQ(test::names_in(t.lib / "collected"), std::vector<std::string>{"a.png"});
}

// The road a real backup takes: restored, then run as a service that puts
// the trashed file back into the new library and trashes and restores it
// again, and renames the linked file, which is still the one recorded.
TEST(CraftedBackupTest, AnUntouchedBackupRestoresAndItsTrashComesBack) {
  StorageLibrary t;
  const fs::path backup = t.base / "backup";
  t.backup(backup);
  const fs::path target = t.base / "restored";
  const CoreCall restored = call_core(t.lib, "storageRestore", Json::array({backup.string(), target.string()}));
  ASSERT_TRUE(restored.ok) << restored.full_error;
  EXPECT_EQ(restored.result["dataDir"], target.string());

  test::LibraryService lib(target);
  lib.result("setPaused", Json::array({true}));
  EXPECT_EQ(lib.result("undoTrash", Json::array()), 1);
  EXPECT_EQ(test::read_file(target / "collected/c.png"), "CCC");
  EXPECT_EQ(lib.count("SELECT missing FROM assets WHERE id=" + std::to_string(t.c)), 0);
  EXPECT_EQ(lib.result("trash", Json::array({Json::array({t.c})})), 1);
  EXPECT_FALSE(fs::exists(target / "collected/c.png"));
  EXPECT_EQ(lib.result("restoreTrash", Json::array({Json::array({t.c})})), 1);
  EXPECT_EQ(test::read_file(target / "collected/c.png"), "CCC");

  EXPECT_EQ(lib.result("renameAsset", Json::array({t.linked, "kept"})), (Json{{"name", "kept.png"}, {"ok", true}}));
  EXPECT_EQ(test::read_file(t.files / "kept.png"), "LINKED");
  EXPECT_EQ(lib.count("SELECT count(*) FROM native_removed"), 0);
}

}  // namespace
}  // namespace tovi
