// Full backups and restores through the real tovi-core on real folders: the
// manifest checked with sha256sum, the restored library listed and its
// linked folder reconnected after a move, damaged backups refused before
// anything is written, a failure after staging that names the staging
// folder, a restore killed half way, and a backup made on Windows.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/library/ingest_fixtures.h"
#include "tests/core/library/storage_fixtures.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::call_core;
using test::CoreCall;
using test::StorageLibrary;

// Runs the outside program and keeps the first 64 characters it prints: a SHA-256 is 32 bytes, so
// 64 hex digits, and the file name follows it. GNU sha256sum puts a backslash before the digest
// when the file name holds a backslash or a newline, which would shift the cut, so pass paths
// without them. A failed run records a failure but does not stop the test.
std::string sha256sum(const fs::path& path) {
  const auto run = test::run_process({"sha256sum", path.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.out.substr(0, 64);
}

// Works on the running library as well as on a restored one. The connection is local, so it is
// gone before the caller starts the next core call on that folder. Each row comes back as one
// string with its columns joined by "|", for example "linked|/some/path", which is the form the
// expectations use.
std::vector<std::string> restored_rows(const fs::path& lib, const std::string& sql) {
  Connection db = test::open_library_db(lib / "library.db");
  return test::rows_of(db, sql);
}

// The entries of a folder whose names start with ".tovi-restore-".
std::vector<std::string> staging_folders(const fs::path& parent) {
  // A parent that does not exist counts as holding no staging folders, because a refused restore
  // may leave nothing at all behind and the callers still want an empty list then.
  std::vector<std::string> out;
  if (!fs::exists(parent)) return out;
  for (const std::string& name : test::names_in(parent))
    if (name.starts_with(".tovi-restore-")) out.push_back(name);
  return out;
}

// Takes one library through the whole cycle: back up, compare the manifest with the copied bytes,
// restore, start the core on the new folder, then move the linked folder and reconnect it. The
// steps depend on each other, so the ASSERTs stop the test where a later step would have nothing
// to work on.
TEST(BackupRestoreTest, BacksUpRestoresIntoANewFolderAndReconnectsTheMovedLinkedFolder) {
  StorageLibrary t;
  const fs::path backup = t.base / "backup";
  const CoreCall made = call_core(t.lib, "storageBackup", Json::array({backup.string()}));
  ASSERT_TRUE(made.ok) << made.error;
  // The three files are the managed ones, a.png, b.png and the already trashed c.png. The linked
  // file is counted apart, because the backup records its path in the manifest but does not copy
  // it.
  EXPECT_EQ(made.result, (Json{{"files", 3}, {"linkedFiles", 1}, {"ok", true}, {"path", backup.string()}}));

  // The manifest: pretty, keys in order, no trailing newline, every file
  // and the database proved by an outside tool.
  const std::string text = test::read_file(backup / "manifest.json");
  EXPECT_TRUE(text.starts_with("{\n  \"createdAt\": ")) << text.substr(0, 40);
  EXPECT_NE(text.back(), '\n');
  const Json manifest = test::read_json(backup / "manifest.json");
  EXPECT_EQ(manifest["databaseSha256"], sha256sum(backup / "library.db"));
  EXPECT_EQ(manifest["format"], "ToviDesignLibrary");
  EXPECT_EQ(manifest["version"], 1);
  EXPECT_EQ(manifest["note"], "外部链接原件不包含在备份中；恢复后可重连外部来源");
  EXPECT_EQ(manifest["originalDataDir"], t.lib.string());
  EXPECT_EQ(manifest["linkedFiles"], Json::array({(t.files / "linked.png").string()}));
  std::set<std::string> listed;
  for (const Json& entry : manifest["files"]) {
    const std::string path = entry["path"];
    // Keeps the first folder and the file name and drops what lies between: "工具产物/deep/b.png"
    // becomes "工具产物/b.png". That way the expected set does not depend on the subfolder a trashed
    // file was put in.
    listed.insert(path.substr(0, path.find('/')) + "/" + fs::path(path).filename().string());
    // Hash and size are taken from the copy inside the backup, not from the library, so the
    // manifest is shown to describe the bytes a restore will read.
    EXPECT_EQ(entry["sha256"], sha256sum(backup / "files" / path)) << path;
    EXPECT_EQ(entry["size"], fs::file_size(backup / "files" / path)) << path;
  }
  EXPECT_EQ(listed, (std::set<std::string>{"collected/a.png", "recoverable-files/c.png", "工具产物/b.png"}));

  // Restore into a folder that does not exist yet, below a parent that
  // does not either.
  const fs::path target = t.base / "elsewhere" / "restored";
  const CoreCall restored = call_core(t.lib, "storageRestore", Json::array({backup.string(), target.string()}));
  ASSERT_TRUE(restored.ok) << restored.full_error;
  EXPECT_EQ(
      restored.result,
      (Json{{"dataDir", target.string()},
            {"files", 3},
            {"instruction", "恢复已完成并写入独立新目录。可在安装版中确认下次启动使用此资料库；当前资料库保持不变。"},
            {"ok", true},
            {"restartRequired", true}}));
  EXPECT_TRUE(staging_folders(t.base / "elsewhere").empty());
  // The stage file moves into place with the folder and stays in the restored library. Its phase
  // is "ready" here; a restore that fails after staging leaves it at "staging", as a later test
  // checks. The text is compared byte for byte, so a change of key order or spacing in the core
  // shows up here.
  EXPECT_EQ(test::read_file(target / ".tovi-restore-stage.json"), to_compact(Json{{"backup", backup.string()},
                                                                                  {"format", "ToviDesignRestoreStage"},
                                                                                  {"phase", "ready"},
                                                                                  {"target", target.string()},
                                                                                  {"version", 1}}));
  EXPECT_EQ(test::read_file(target / "collected/a.png"), "AAAA");

  // The restored library runs: it lists the present assets, its managed
  // paths lie in the new folder and the linked one is where it was.
  const CoreCall list = call_core(target, "list", Json::array({Json::object()}));
  ASSERT_TRUE(list.ok) << list.error;
  // A set, since the order of the list is not the point. c.png is missing from it because it was
  // in the trash when the backup was made; its file is checked further down through
  // native_removed.
  std::set<std::string> names;
  for (const Json& item : list.result["items"]) names.insert(item["n"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"a.png", "b.png", "linked.png"}));
  // The ids come from the source library and are used unchanged on the restored one, so this also
  // shows that a restore keeps asset ids. The answer follows the order of the ids asked for.
  const CoreCall paths = call_core(target, "paths", Json::array({Json::array({t.a, t.b, t.linked})}));
  ASSERT_TRUE(paths.ok) << paths.error;
  EXPECT_EQ(paths.result, Json::array({(target / "collected/a.png").string(), (target / "工具产物/deep/b.png").string(),
                                       (t.files / "linked.png").string()}));
  // The trash record holds an absolute path of its own, which has to be relocated like the asset
  // paths. Reading "CCC" through the stored value shows that the new path leads to the restored
  // file and not just that its prefix was replaced.
  const auto trashed = restored_rows(target, "SELECT dest FROM native_removed");
  ASSERT_EQ(trashed.size(), 1u);
  EXPECT_TRUE(trashed[0].starts_with((target / "recoverable-files").string() + "/")) << trashed[0];
  EXPECT_EQ(test::read_file(trashed[0]), "CCC");
  // Sorting by kind in descending order puts "owned" before "linked". The owned root has become
  // the new folder, while the linked root keeps the path it had in the source library.
  EXPECT_EQ(restored_rows(target, "SELECT kind,path FROM storage_roots ORDER BY kind DESC"),
            (std::vector<std::string>{"owned|" + target.string(), "linked|" + t.files.string()}));
  // The running library was not written.
  EXPECT_EQ(restored_rows(t.lib, "SELECT path FROM storage_roots WHERE kind='owned'"),
            (std::vector<std::string>{t.lib.string()}));

  // The linked folder moves; the restored library is pointed at it.
  const fs::path moved = t.base / "moved-files";
  // The folder is renamed before the roots are listed, so the restored library still stores the
  // old path and must report that root as offline.
  fs::rename(t.files, moved);
  const CoreCall roots = call_core(target, "storageRoots", Json::array());
  ASSERT_TRUE(roots.ok) << roots.error;
  int64_t linked_root = 0;
  for (const Json& root : roots.result) {
    if (root["kind"] != "linked") continue;
    linked_root = root["id"];
    // The id is read from the same row it is compared with, so this comparison pins the other
    // fields: one file, offline, and the path from before the move.
    EXPECT_EQ(
        root,
        (Json{{"files", 1}, {"id", linked_root}, {"kind", "linked"}, {"online", false}, {"path", t.files.string()}}));
  }
  const CoreCall reconnected = call_core(target, "storageReconnect", Json::array({linked_root, moved.string()}));
  ASSERT_TRUE(reconnected.ok) << reconnected.error;
  EXPECT_EQ(reconnected.result,
            (Json{{"files", 1}, {"ok", true}, {"path", moved.string()}, {"verification", "sha256"}}));
  // The same asset id now answers with the new location: reconnecting changes where the file is
  // found and leaves the asset itself in place.
  const CoreCall after = call_core(target, "paths", Json::array({Json::array({t.linked})}));
  EXPECT_EQ(after.result, Json::array({(moved / "linked.png").string()}));
}

// Damaged backups: each refused with its message before anything is
// written, so there is neither a staging folder nor a target.
TEST(BackupRestoreTest, RefusesEveryDamagedBackupBeforeWritingAnything) {
  StorageLibrary t;
  const fs::path good = t.base / "good";
  t.backup(good);
  const Json manifest = test::read_json(good / "manifest.json");
  Json a_entry;
  for (const Json& entry : manifest["files"])
    if (entry["path"] == "collected/a.png") a_entry = entry;
  // A default Json is null, so this fails if the search found no a.png entry. Without it, the
  // cases built from a_entry would be refused for a malformed entry instead of for their path.
  ASSERT_TRUE(a_entry.is_object());
  // The same four bytes as a.png, so the hash and size copied from its entry also fit this file.
  // In the symlink case below, the location is then the one thing left to refuse.
  test::write_file(t.base / "outside.png", "AAAA");

  // A manifest with one more entry (the a.png entry under another path).
  auto with_entry = [&](const std::string& path) {
    // Captures by value because the returned function outlives this call and its path argument; a
    // reference to the path would dangle by the time a case runs.
    return [=](const fs::path& backup) {
      Json m = manifest;
      Json entry = a_entry;
      entry["path"] = path;
      // The entry is added after the genuine ones, which stay in the list. The duplicate case
      // relies on that: "collected//a.png" names the same file as the existing "collected/a.png",
      // though the two strings differ.
      m["files"].push_back(entry);
      test::write_manifest(backup, m);
    };
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"flipped byte in a file", [](const fs::path& b) { test::flip_byte(b / "files/collected/a.png", 2); },
       "备份文件校验失败：collected/a.png"},
      {"flipped byte in library.db", [](const fs::path& b) { test::flip_byte(b / "library.db", 200); },
       "备份数据库校验失败"},
      {"folder alone", with_entry("collected"), "完整备份仅允许托管媒体文件，不能导入配置或程序状态文件"},
      {"database", with_entry("library.db"), "完整备份仅允许托管媒体文件，不能导入配置或程序状态文件"},
      {"parent", with_entry("../x"), "备份含无效相对路径"},
      {"drive", with_entry("C:/x"), "备份相对路径含不受支持的分隔符或设备路径"},
      {"backslash", with_entry("collected\\a.png"), "备份相对路径含不受支持的分隔符或设备路径"},
      {"dot start", with_entry("./collected/a.png"), "备份含无效相对路径"},
      {"rooted", with_entry("/collected/a.png"), "备份含无效相对路径"},
      {"duplicate", with_entry("collected//a.png"), "备份包含重复路径"},
      {"link out of files",
       [&](const fs::path& b) {
         fs::create_symlink(t.base / "outside.png", b / "files/collected/out.png");
         // The link alone would change nothing in the manifest, so the entry for it is added as
         // well. Both happen on the copy handed in, after the link is in place.
         with_entry("collected/out.png")(b);
       },
       "备份文件超出备份目录"},
      {"version 1.0",
       [&](const fs::path& b) {
         Json m = manifest;
         // Equal in value to the supported 1 but stored as a floating-point number, so the refusal
         // shows that the type of the version counts too.
         m["version"] = 1.0;
         test::write_manifest(b, m);
       },
       "备份格式不受支持"},
      {"Windows-looking original folder that is relative",
       [&](const fs::path& b) {
         Json m = manifest;
         // Has a backslash like a Windows path but neither a drive letter nor a leading separator,
         // so a check that looked for backslashes alone would wrongly accept it.
         m["originalDataDir"] = "Users\\me";
         test::write_manifest(b, m);
       },
       "备份中的原资料库路径不是有效绝对路径"},
      {"manifest of 16 MiB + 1 byte",
       [&](const fs::path& b) {
         std::string text = manifest.dump(2);
         // Trailing spaces are valid JSON whitespace, so the content stays correct and the size is
         // the one thing wrong: 16 * 1024 * 1024 + 1 = 16,777,217 bytes. The subtraction is
         // unsigned, so the manifest must be shorter than that before padding.
         text.append(16 * 1024 * 1024 + 1 - text.size(), ' ');
         fs::remove(b / "manifest.json");
         test::write_file(b / "manifest.json", text);
       },
       "备份清单过大"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path backup = t.base / "damaged";
    // Each case starts from a new copy of the good backup; otherwise the damage of one case would
    // still be there in the next and could be refused first, with the wrong message.
    fs::remove_all(backup);
    fs::copy(good, backup, fs::copy_options::recursive);
    c.damage(backup);
    const fs::path parent = t.base / "out";
    const CoreCall call = call_core(t.lib, "storageRestore", Json::array({backup.string(), (parent / "lib").string()}));
    EXPECT_FALSE(call.ok);
    // The exact text matters: it shows that the backup was refused by the check the case is aimed
    // at and not by an earlier or later one.
    EXPECT_EQ(call.error, c.message);
    EXPECT_FALSE(fs::exists(parent / "lib"));
    EXPECT_TRUE(staging_folders(parent).empty());
  }

  // A manifest of exactly 16 MiB is still read, and restores.
  const fs::path padded = t.base / "padded";
  fs::copy(good, padded, fs::copy_options::recursive);
  std::string text = manifest.dump(2);
  // One byte less than in the refused case above, 16,777,216 in all. The two together fix the
  // limit as inclusive, so changing the comparison in the core by one breaks one of them.
  text.append(16 * 1024 * 1024 - text.size(), ' ');
  fs::remove(padded / "manifest.json");
  test::write_file(padded / "manifest.json", text);
  const CoreCall call =
      call_core(t.lib, "storageRestore", Json::array({padded.string(), (t.base / "padded-lib").string()}));
  EXPECT_TRUE(call.ok) << call.full_error;

  // Checks on the target come before the manifest is read.
  const CoreCall exists = call_core(t.lib, "storageRestore", Json::array({good.string(), t.base.string()}));
  // t.base is an existing folder, and the backup given is a good one, so the target is the sole
  // reason to refuse.
  EXPECT_EQ(exists.error, "恢复到新目录，目标必须尚不存在");
  const CoreCall relative = call_core(t.lib, "storageRestore", Json::array({good.string(), "lib2"}));
  EXPECT_EQ(relative.error, "恢复目标必须是绝对路径");
}

// Runs two attempts on the same backup and target. The first must leave a staging folder and no
// target; the second, once the backup is repaired, must succeed at the same target path without
// touching what the first left.
TEST(BackupRestoreTest, AFailureAfterStagingNamesTheStagingFolderAndALaterRestoreSucceeds) {
  StorageLibrary t;
  const fs::path backup = t.base / "backup";
  t.backup(backup);
  // A backup whose database still holds an unfinished file operation,
  // with a manifest that vouches for it: found only once it is staged.
  auto set_operations = [&](const std::string& sql) {
    {
      // The inner block closes this connection before the hash below is taken, since the manifest
      // must describe the file as the restore will find it.
      Connection db = test::open_library_db(backup / "library.db");
      test::exec_ok(db, sql);
    }
    Json m = test::read_json(backup / "manifest.json");
    // Without the new hash, the restore would stop at the database checksum, before staging, and
    // the test would never reach the failure it is about.
    m["databaseSha256"] = sha256sum(backup / "library.db");
    test::write_manifest(backup, m);
  };
  // The journal mode comes first so that the row is written to library.db itself. In WAL mode it
  // could still be in a separate -wal file, which the hash of library.db does not cover.
  set_operations(
      "PRAGMA journal_mode=DELETE; INSERT INTO file_operations(id,kind,state,payload,created_at,updated_at) "
      "VALUES('op','trash','prepared','{}',0,0)");

  const fs::path target = t.base / "out" / "lib";
  const CoreCall failed = call_core(t.lib, "storageRestore", Json::array({backup.string(), target.string()}));
  ASSERT_FALSE(failed.ok);
  const auto staged = staging_folders(t.base / "out");
  // Exactly one folder, because the expected message is built from its name.
  ASSERT_EQ(staged.size(), 1u);
  const fs::path staging = t.base / "out" / staged[0];
  EXPECT_EQ(failed.error,
            "恢复未完成，原资料库及已有目标已保留；暂存数据位于 " + staging.string() + "，请勿将它作为资料库打开");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(test::read_json(staging / ".tovi-restore-stage.json")["phase"], "staging");

  set_operations("DELETE FROM file_operations");
  const CoreCall second = call_core(t.lib, "storageRestore", Json::array({backup.string(), target.string()}));
  ASSERT_TRUE(second.ok) << second.full_error;
  EXPECT_TRUE(fs::exists(target / "library.db"));
  EXPECT_TRUE(fs::exists(staging));  // the first attempt's folder is left for the user
}

// A backup whose database stores an owned file as
// "<library>/zurar-media/<stem>/../../../victim.png": by text it lies in a
// managed folder, to the kernel it is a file beside the restored library.
// The restore refuses it, and a library holding such a row anyway refuses
// to rename or trash the file.
TEST(BackupRestoreTest, AStoredOwnedPathLeadingOutOfTheLibraryIsRefused) {
  StorageLibrary t;
  const fs::path out = t.base / "out";
  test::write_file(out / "victim.png", "VICTIM");
  // Gives the library a real zurar-media/stem folder. The kernel resolves ".." one step at a time,
  // so the crafted path leads somewhere only if the folders before the dots exist.
  test::write_file(t.lib / "zurar-media/stem/x.png", "X");
  const fs::path backup = t.base / "backup";
  t.backup(backup);
  // Joining and string() leave the ".." parts as they are; normalizing would remove what is
  // tested. Two folders down and three up ends one level above the library: below the target
  // out/lib that is out/victim.png, the file written above.
  const std::string crafted = (t.lib / "zurar-media/stem/../../../victim.png").string();
  {
    Connection db = test::open_library_db(backup / "library.db");
    test::exec_ok(db, "PRAGMA journal_mode=DELETE; UPDATE file_locations SET absolute_path='" + crafted +
                          "',relative_path='zurar-media/stem/../../../victim.png' WHERE absolute_path='" +
                          (t.lib / "collected/a.png").string() + "'; UPDATE assets SET path='" + crafted +
                          "' WHERE id=" + std::to_string(t.a));
  }
  Json m = test::read_json(backup / "manifest.json");
  m["databaseSha256"] = sha256sum(backup / "library.db");
  test::write_manifest(backup, m);

  const fs::path target = out / "lib";
  const CoreCall call = call_core(t.lib, "storageRestore", Json::array({backup.string(), target.string()}));
  ASSERT_FALSE(call.ok);
  EXPECT_NE(call.full_error.find("托管原件"), std::string::npos) << call.full_error;
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(test::read_file(out / "victim.png"), "VICTIM");

  // The running library: the same row planted in place, where it leads to
  // a file beside the library folder.
  test::write_file(t.base / "victim.png", "VICTIM");
  {
    // This time only the two absolute paths are changed; relative_path keeps its old value. The
    // refusals below therefore have to come from where the stored absolute path leads.
    Connection db = test::open_library_db(t.lib / "library.db");
    test::exec_ok(db, "UPDATE file_locations SET absolute_path='" + crafted + "' WHERE absolute_path='" +
                          (t.lib / "collected/a.png").string() + "'; UPDATE assets SET path='" + crafted +
                          "' WHERE id=" + std::to_string(t.a));
  }
  const CoreCall renamed = call_core(t.lib, "renameAsset", Json::array({t.a, "renamed"}));
  EXPECT_FALSE(renamed.ok);
  EXPECT_EQ(renamed.error, "托管原件不在资料库的托管目录中，已拒绝操作：" + crafted);
  const CoreCall trashed = call_core(t.lib, "trash", Json::array({Json::array({t.a})}));
  EXPECT_FALSE(trashed.ok);
  EXPECT_EQ(trashed.error, "托管原件不在资料库的托管目录中，已拒绝操作：" + crafted);
  EXPECT_EQ(test::read_file(t.base / "victim.png"), "VICTIM");
  // A rename that went through would have put the new name beside the old one, outside the
  // library, so that is where its trace is looked for.
  EXPECT_FALSE(fs::exists(t.base / "renamed.png"));
  EXPECT_EQ(test::files_by_hash(t.lib / "recoverable-files").size(), 1u);  // c.png only
}

// Objects planted in a backup's database that this build never makes: the
// restore refuses the backup before a statement of its own runs there (the
// path relocation rewrites every asset row, which an AFTER UPDATE trigger
// would have turned into a write of the attacker's choosing).
TEST(BackupRestoreTest, ABackupWhoseDatabaseHoldsForeignTriggersViewsOrIndexesIsRefused) {
  StorageLibrary t;
  const fs::path good = t.base / "good";
  t.backup(good);
  struct Case {
    std::string sql;
    std::string named;
  };
  const std::vector<Case> cases = {
      {"CREATE TRIGGER planted AFTER UPDATE ON assets BEGIN INSERT INTO tags(name) VALUES('planted'); END;",
       "触发器 planted"},
      {"CREATE VIEW planted_view AS SELECT id FROM assets;", "视图 planted_view"},
      {"CREATE INDEX planted_index ON assets(name);", "索引 planted_index"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    const fs::path backup = t.base / "planted";
    fs::remove_all(backup);
    fs::copy(good, backup, fs::copy_options::recursive);
    {
      Connection db = test::open_library_db(backup / "library.db");
      test::exec_ok(db, "PRAGMA journal_mode=DELETE; " + c.sql);
    }
    Json m = test::read_json(backup / "manifest.json");
    m["databaseSha256"] = sha256sum(backup / "library.db");
    test::write_manifest(backup, m);
    const fs::path parent = t.base / "out";
    // A refused restore leaves its staging folder behind here, so the parent is emptied before
    // each case; otherwise the count of one below would fail from the second case on.
    fs::remove_all(parent);
    const CoreCall call = call_core(t.lib, "storageRestore", Json::array({backup.string(), (parent / "lib").string()}));
    ASSERT_FALSE(call.ok);
    // The reason is looked for in full_error, because for a failure after staging the plain error
    // is the general message that names the staging folder.
    EXPECT_NE(call.full_error.find("备份数据库含本程序不会创建的" + c.named + "，恢复未发布"), std::string::npos)
        << call.full_error;
    EXPECT_FALSE(fs::exists(parent / "lib"));
    const auto staged = staging_folders(parent);
    ASSERT_EQ(staged.size(), 1u);
    // Looks into the staged database itself: had an asset row been updated while the planted
    // trigger was present, its tag would be stored here. For the view and the index the count is
    // zero in any case.
    EXPECT_EQ(restored_rows(parent / staged[0], "SELECT count(*) FROM tags WHERE name='planted'"),
              (std::vector<std::string>{"0"}));
  }
}

// A trigger of the schema's own name with another body is dropped before
// the relocation; the restored library's first start makes this build's.
TEST(BackupRestoreTest, ARedefinedTriggerOfTheSchemaIsReplacedByTheBuildsOwn) {
  StorageLibrary t;
  const fs::path backup = t.base / "backup";
  t.backup(backup);
  {
    Connection db = test::open_library_db(backup / "library.db");
    test::exec_ok(db,
                  "PRAGMA journal_mode=DELETE; DROP TRIGGER asset_list_counts_update; "
                  "CREATE TRIGGER asset_list_counts_update AFTER UPDATE ON assets BEGIN "
                  "INSERT INTO tags(name) VALUES('planted'); END;");
  }
  Json m = test::read_json(backup / "manifest.json");
  m["databaseSha256"] = sha256sum(backup / "library.db");
  test::write_manifest(backup, m);

  const fs::path target = t.base / "out" / "lib";
  const CoreCall call = call_core(t.lib, "storageRestore", Json::array({backup.string(), target.string()}));
  ASSERT_TRUE(call.ok) << call.full_error;
  EXPECT_EQ(restored_rows(target, "SELECT count(*) FROM tags WHERE name='planted'"), (std::vector<std::string>{"0"}));
  // Checked before the core is started on the restored folder, so it shows that the restore
  // removed the foreign body itself and did not leave that to the first start.
  EXPECT_EQ(restored_rows(target, "SELECT count(*) FROM sqlite_master WHERE sql LIKE '%planted%'"),
            (std::vector<std::string>{"0"}));
  const CoreCall list = call_core(target, "list", Json::array({Json::object()}));
  ASSERT_TRUE(list.ok) << list.full_error;
  // The call to list above started the core there, which puts the trigger back. One row with this
  // name and without the planted text means that it exists again with another body.
  EXPECT_EQ(restored_rows(target,
                          "SELECT count(*) FROM sqlite_master WHERE name='asset_list_counts_update' AND "
                          "sql NOT LIKE '%planted%'"),
            (std::vector<std::string>{"1"}));
}

// A managed file whose name a restore would refuse fails the backup, by name.
TEST(BackupRestoreTest, AManagedFileWithANameNoRestoreAcceptsFailsTheBackup) {
  // A colon, a backslash and a byte that is not valid UTF-8. The first two match the manifest
  // paths refused in the damaged-backup test, "C:/x" and "collected\a.png", so a backup holding
  // such names could not be restored.
  const std::vector<std::string> names = {"a:b.png", "a\\b.png", std::string("bad-\xff.png")};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    StorageLibrary t;
    test::write_file(t.lib / "collected" / name, "X");
    const fs::path backup = t.base / "backup";
    const CoreCall call = call_core(t.lib, "storageBackup", Json::array({backup.string()}));
    ASSERT_FALSE(call.ok);
    // The answer is JSON text and cannot carry the raw 0xff byte, so the name is searched for in
    // the form to_valid_utf8 gives it; the other two names are plain ASCII.
    EXPECT_NE(call.error.find(to_valid_utf8(name)), std::string::npos) << call.error;
    EXPECT_FALSE(fs::exists(backup));
  }
}

TEST(BackupRestoreTest, BackupRefusals) {
  StorageLibrary t;
  fs::create_directories(t.base / "taken");
  // The link is present for all four cases. The first three still answer with their message about
  // the target, which shows that the target is checked before the managed folders are searched for
  // links.
  fs::create_symlink(t.files, t.lib / "zurar-media");
  struct Case {
    std::string target;
    std::string message;
  };
  const std::vector<Case> cases = {
      {(t.base / "taken").string(), "备份目标已存在"},
      {"relative/backup", "备份目标必须是绝对路径"},
      {(t.lib / "collected/backup").string(), "备份目标不能放在托管素材目录中"},
      {(t.base / "fresh").string(), "托管目录含符号链接，备份已停止：" + (t.lib / "zurar-media").string()},
  };
  for (const Case& c : cases) {
    const CoreCall call = call_core(t.lib, "storageBackup", Json::array({c.target}));
    EXPECT_EQ(call.error, c.message) << c.target;
  }
  // A backup that stopped removes the folder it made.
  EXPECT_FALSE(fs::exists(t.base / "fresh"));
  // Removes the link and not the folder it points to. It has to go before the next call, which
  // would otherwise stop at it like the last case.
  fs::remove(t.lib / "zurar-media");

  // No argument: a new folder below backups/ of the library.
  const CoreCall call = call_core(t.lib, "storageBackup", Json::array());
  ASSERT_TRUE(call.ok) << call.full_error;
  const std::string path = call.result["path"];
  // Only the prefix is fixed; the rest of the folder name is left open. A target below backups/
  // inside the library is accepted, unlike the one below collected/ refused above.
  EXPECT_TRUE(path.starts_with((t.lib / "backups/library-").string())) << path;
  EXPECT_TRUE(fs::exists(fs::path(path) / "manifest.json"));
}

// A restore killed half way leaves no target: the library is published
// by one rename only once it is complete.
TEST(BackupRestoreTest, ARestoreKilledHalfWayLeavesNoTarget) {
  StorageLibrary t;
  // 240 files of 256 KiB make about 60 MiB, to keep the copy busy long enough for the kill to land
  // in the middle. The number added at the end gives each file different content.
  const std::string chunk(256 * 1024, 'x');
  for (int i = 0; i < 240; ++i)
    test::write_file(t.lib / "collected/bulk" / (std::to_string(i) + ".bin"), chunk + std::to_string(i));
  const fs::path backup = t.base / "backup";
  t.backup(backup);

  const fs::path parent = t.base / "out";
  const fs::path target = parent / "lib";
  // A session instead of call_core, because the test must act while the call is still running and
  // needs the process id for the kill.
  test::CoreSession core(t.lib);
  core.send_line(
      to_compact(Json{{"id", 1}, {"method", "storageRestore"}, {"args", {backup.string(), target.string()}}}));
  const bool staged = test::eventually(
      [&] {
        const auto found = staging_folders(parent);
        // The bulk folder inside the staging folder means that copying has begun; the staging
        // folder alone could be seen before a single file was written.
        return !found.empty() && fs::exists(parent / found[0] / "collected/bulk");
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(staged);
  ::kill(core.pid(), SIGKILL);
  core.finish();
  EXPECT_FALSE(fs::exists(target));
  // SIGKILL cannot be caught, so the core had no chance to tidy up: the unfinished staging folder
  // stays, under a name that cannot be mistaken for the target.
  EXPECT_EQ(staging_folders(parent).size(), 1u);
}

// A backup made on Windows, built here by hand: drive-letter original
// folder, backslashes and extended-length paths in the database.
TEST(BackupRestoreTest, ABackupMadeOnWindowsRestoresWithEveryManagedPathInTheNewFolder) {
  test::TempDir dir;
  const fs::path backup = dir / "backup";
  {
    AppState made = test::open_test_library(dir / "made");
    test::exec_ok(made.db, R"sql(
      INSERT INTO storage_roots(id,path,kind,created_at) VALUES
        (1,'\\?\C:\Users\me\ToviDesign','owned',0),(2,'D:\Photos','linked',0);
      INSERT INTO media_files(id,ownership,hash,size,created_at) VALUES (1,'owned','',4,0),(2,'owned','',2,0),(3,'linked','',3,0);
      INSERT INTO file_locations(file_id,root_id,relative_path,absolute_path) VALUES
        (1,1,'collected\a.png','\\?\C:\Users\me\ToviDesign\collected\a.png'),
        (2,1,'调色板\sub\p.png','C:\Users\me\ToviDesign\调色板\sub\p.png'),
        (3,2,'x.png','D:\Photos\x.png');
      INSERT INTO assets(id,path,dir,name,ext,kind,size,mtime,added_at,status) VALUES
        (1,'c:\users\me\tovidesign\collected\a.png','C:\Users\me\ToviDesign\collected','a.png','png','image',4,0,0,1),
        (2,'C:/Users/me/ToviDesign/调色板/sub/p.png','C:\Users\me\ToviDesign\调色板\sub','p.png','png','image',2,0,0,1),
        (3,'D:\Photos\x.png','D:\Photos','x.png','png','image',3,0,0,1),
        (4,'C:\Users\me\ToviDesign\notes\n.png','C:\Users\me\ToviDesign\notes','n.png','png','image',1,0,0,1);
      INSERT INTO asset_files(asset_id,file_id) VALUES (1,1),(2,2),(3,3);
      PRAGMA journal_mode=DELETE;
    )sql");
  }
  fs::create_directories(backup);
  // Copied after the block above has closed the database; its last statement leaves WAL mode, so
  // this single file holds all the rows.
  fs::copy_file(dir / "made/library.db", backup / "library.db");
  test::write_file(backup / "files/collected/a.png", "AAAA");
  test::write_file(backup / "files/调色板/sub/p.png", "PP");
  auto entry = [&](const std::string& path, const std::string& content) {
    return Json{{"path", path}, {"sha256", test::sha_of(content)}, {"size", content.size()}};
  };
  test::write_manifest(backup, Json{{"createdAt", 1},
                                    {"databaseSha256", sha256sum(backup / "library.db")},
                                    {"files", {entry("collected/a.png", "AAAA"), entry("调色板/sub/p.png", "PP")}},
                                    {"format", "ToviDesignLibrary"},
                                    {"linkedFiles", {"D:\\Photos\\x.png"}},
                                    {"note", "外部链接原件不包含在备份中；恢复后可重连外部来源"},
                                    {"originalDataDir", "C:\\Users\\me\\ToviDesign"},
                                    {"version", 1}});

  AppState running = test::open_test_library(dir / "running");
  // Replaces the open connection with an empty one, so this process no longer holds the running
  // library when the core opens it.
  running.db = Connection();
  const fs::path target = dir / "restored";
  const CoreCall call = call_core(dir / "running", "storageRestore", Json::array({backup.string(), target.string()}));
  ASSERT_TRUE(call.ok) << call.full_error;
  const std::string t = target.string();
  EXPECT_EQ(
      restored_rows(target, "SELECT id,path,dir FROM assets ORDER BY id"),
      (std::vector<std::string>{"1|" + t + "/collected/a.png|" + t + "/collected",
                                "2|" + t + "/调色板/sub/p.png|" + t + "/调色板/sub", "3|D:\\Photos\\x.png|D:\\Photos",
                                "4|C:\\Users\\me\\ToviDesign\\notes\\n.png|C:\\Users\\me\\ToviDesign\\notes"}));
  // For the owned files, backslashes in the relative path become slashes, and the absolute path is
  // the target plus that relative path. The linked row keeps its Windows path until it is
  // reconnected.
  EXPECT_EQ(restored_rows(target, "SELECT file_id,relative_path,absolute_path FROM file_locations ORDER BY file_id"),
            (std::vector<std::string>{"1|collected/a.png|" + t + "/collected/a.png",
                                      "2|调色板/sub/p.png|" + t + "/调色板/sub/p.png", "3|x.png|D:\\Photos\\x.png"}));
  EXPECT_EQ(restored_rows(target, "SELECT id,path FROM storage_roots ORDER BY id"),
            (std::vector<std::string>{"1|" + t, "2|D:\\Photos"}));
  EXPECT_EQ(test::read_file(target / "调色板/sub/p.png"), "PP");
}

}  // namespace
}  // namespace tovi
