// Purging trash to the system trash through the real tovi-recycle and a
// private XDG_DATA_HOME: what is recycled, what stays (board references, a
// missing or failing helper, young entries), and what a crash on either
// side of the helper leaves for the next start to settle.
#include "core/library/purge.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/library/trash.h"
#include "shared/platform_desktop.h"
#include "tests/core/runtime/journal_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::FileLibrary;

// The helper built alongside the tests. Its path below the build folder ends like the one
// install() creates below the library's resources, which is where the purge looks for it.
const fs::path kHelper = fs::path(TOVI_BINARY_DIR) / "native/bin/tovi-recycle";

// A library whose resources hold the recycle helper (or a stand-in), with
// the system trash in a private folder.
struct PurgeLibrary : FileLibrary {
  // Stands in for the user's data folder, so recycled files land in the test's own directory and
  // not in the real system trash.
  fs::path xdg;

  // The base class has already made dir when this body runs. The last argument of setenv
  // overwrites an earlier value, so a loop that builds a new library for each case also moves the
  // trash to that library's folder. Processes started afterwards inherit the variable.
  PurgeLibrary() {
    xdg = dir / "xdg";
    fs::create_directories(xdg);
    ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  }

  void install_helper() { install(kHelper); }
  // Wraps the body in a shell script that takes the helper's place. The owner needs the execute
  // permission, otherwise the start itself would fail and the exit code under test would never be
  // reached.
  void install_script(const std::string& body) {
    const fs::path script = dir / "fake-recycle";
    test::write_file(script, "#!/bin/sh\n" + body + "\n");
    fs::permissions(script, fs::perms::owner_all);
    install(script);
  }
  // Call this at most once per library, through install_helper() or install_script():
  // create_symlink throws when the link already exists. A library on which neither was called has
  // no helper at all.
  void install(const fs::path& program) {
    fs::create_directories(lib / "resources/native/bin");
    fs::create_symlink(program, lib / "resources/native/bin/tovi-recycle");
  }

  // Reads the staged path from the trash entry and gives an empty string once the entry is gone.
  // Tests that look at the file after a successful purge must therefore save the path first.
  std::string staged(int64_t id) {
    const auto r = rows("SELECT dest FROM native_removed WHERE id=" + std::to_string(id));
    return r.empty() ? "" : r[0];
  }
  // Like staged(), this answers only while the entry exists, so read the batch before purging.
  std::string batch(int64_t id) {
    const auto r = rows("SELECT batch FROM native_removed WHERE id=" + std::to_string(id));
    return r.empty() ? "" : r[0];
  }
  // The system trash keeps the files under Trash/files and a matching .trashinfo description under
  // Trash/info.
  fs::path trashed(const std::string& name) { return xdg / "Trash/files" / name; }

  // Gives the asset's entry another batch id, moving its staged folder along.
  void rebatch(int64_t id, const std::string& new_batch) {
    // The layout is root/batch/asset id/file name, so three parent steps from the file lead to the
    // root. For asset 7, root/old/7/a.png becomes root/new/7/a.png. File and row have to change
    // together, since an entry whose path does not match its file is kept by the purge.
    const fs::path old_file = staged(id);
    const fs::path root = old_file.parent_path().parent_path().parent_path();
    const fs::path new_file = root / new_batch / std::to_string(id) / old_file.filename();
    fs::create_directories(new_file.parent_path());
    fs::rename(old_file, new_file);
    exec("UPDATE native_removed SET batch='" + new_batch + "',dest='" + new_file.string() +
         "' WHERE id=" + std::to_string(id));
  }

  // Stores a board whose only node refers to the asset, which is enough for the purge to count the
  // asset as still in use.
  void show_on_board(int64_t id) {
    exec(
        "INSERT INTO tovi_boards(id,name,data,rev,updated) VALUES('board-1','b','{\"nodes\":[{\"type\":\"asset\","
        "\"asset\":" +
        std::to_string(id) + "}]}',1,0)");
  }
};

TEST(PurgeTest, RecyclesEveryStagedFileAndRemovesEmptiedBatchFolders) {
  PurgeLibrary t;
  t.install_helper();
  const int64_t a = t.add_asset(t.files / "a.png", "A");
  const int64_t b = t.add_asset(t.files / "b.png", "B");
  ASSERT_TRUE(move_to_recoverable_trash(t.state, {a, b}).ok());
  // Both assets were trashed in one call and share this batch. It is read now because the purge
  // deletes the rows it comes from.
  const std::string batch = t.batch(a);

  // An empty id list means the whole trash, so the count is 2 here.
  auto purged = purge_trash(t.state, {});
  ASSERT_TRUE(purged.ok()) << purged.error().joined();
  EXPECT_EQ(*purged, 2);
  EXPECT_EQ(test::read_file(t.trashed("a.png")), "A");
  EXPECT_EQ(test::read_file(t.trashed("b.png")), "B");
  // The description file shows that the helper did a proper trash operation and not merely a move
  // into the folder.
  EXPECT_TRUE(fs::exists(t.xdg / "Trash/info/a.png.trashinfo"));
  // State 3 marks an asset as gone from the library, while 2 means it waits in the recoverable
  // trash.
  EXPECT_EQ(t.rows("SELECT missing FROM assets ORDER BY id"), (std::vector<std::string>{"3", "3"}));
  EXPECT_EQ(t.number("SELECT count(*) FROM native_removed"), 0);
  // Each file gets its own journal operation, named from the batch and the asset id. One file can
  // thus be committed or rolled back without touching the others of its batch.
  EXPECT_EQ(t.rows("SELECT id,kind,state FROM file_operations WHERE kind='trashRecycle' ORDER BY id"),
            (std::vector<std::string>{"trash-recycle-" + batch + "-" + std::to_string(a) + "|trashRecycle|committed",
                                      "trash-recycle-" + batch + "-" + std::to_string(b) + "|trashRecycle|committed"}));
  EXPECT_FALSE(fs::exists(t.lib / "recoverable-files" / batch));
  EXPECT_TRUE(fs::is_directory(t.lib / "recoverable-files"));
}

// Files that something still needs, or that cannot be proved staged, stay.
TEST(PurgeTest, KeepsWhatIsStillNeededOrCannotBeVerified) {
  struct Case {
    const char* name;
    // Runs after both assets are staged and before the purge, and spoils only the asset that must
    // stay.
    std::function<void(PurgeLibrary&, int64_t kept)> meddle;
  } cases[] = {
      {"shown on a board", [](PurgeLibrary& t, int64_t id) { t.show_on_board(id); }},
      {"staged file vanished", [](PurgeLibrary& t, int64_t id) { fs::remove(t.staged(id)); }},
      {"staged file replaced by a link",
       [](PurgeLibrary& t, int64_t id) {
         // The link points to a real, readable file. A purge that followed links would find
         // something to recycle, so the last check of the loop makes sure this file is untouched.
         test::write_file(t.dir / "elsewhere.png", "precious");
         fs::remove(t.staged(id));
         fs::create_symlink(t.dir / "elsewhere.png", t.staged(id));
       }},
      {"held by another prepared operation",
       [](PurgeLibrary& t, int64_t id) {
         // The payload names the staged file as the source of an undo. The insert gives no state,
         // so the row starts as prepared and still has a claim on the file.
         const Json payload = Json::array({Json{{"source", t.staged(id)}, {"destination", "/x"}, {"hash", "h"}}});
         t.exec("INSERT INTO file_operations(id,kind,payload,created_at,updated_at) VALUES('other','undoTrash','" +
                to_compact(payload) + "',1,1)");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PurgeLibrary t;
    t.install_helper();
    const int64_t kept = t.add_asset(t.files / "kept.png", "K");
    // The second asset is the control: it must be recycled in every case, which shows that an
    // entry that has to stay does not stop the rest of the purge.
    const int64_t gone = t.add_asset(t.files / "gone.png", "G");
    ASSERT_TRUE(move_to_recoverable_trash(t.state, {kept, gone}).ok());
    // Saved before the meddling so that the later comparison proves the trash entry itself
    // survived, even in the case where its file has vanished.
    const std::string staged = t.staged(kept);
    c.meddle(t, kept);
    auto purged = purge_trash(t.state, {});
    ASSERT_TRUE(purged.ok()) << purged.error().joined();
    // Only the control counts. The skipped entry is neither an error nor part of the number.
    EXPECT_EQ(*purged, 1);
    EXPECT_FALSE(fs::exists(t.trashed("kept.png")));
    EXPECT_EQ(t.rows("SELECT id,missing FROM assets ORDER BY id"),
              (std::vector<std::string>{std::to_string(kept) + "|2", std::to_string(gone) + "|3"}));
    EXPECT_EQ(t.staged(kept), staged);
    if (std::string(c.name) == "staged file replaced by a link") {
      EXPECT_EQ(test::read_file(t.dir / "elsewhere.png"), "precious");
    }
  }
}

// No helper is installed here. That fails the whole call, unlike a helper that runs and fails,
// which only lowers the count.
TEST(PurgeTest, WithoutTheHelperTheFirstFileFailsTheCallAndStaysStaged) {
  PurgeLibrary t;
  const int64_t a = t.add_asset(t.files / "a.png", "A");
  const int64_t b = t.add_asset(t.files / "b.png", "B");
  ASSERT_TRUE(move_to_recoverable_trash(t.state, {a, b}).ok());
  auto purged = purge_trash(t.state, {});
  ASSERT_FALSE(purged.ok());
  EXPECT_EQ(purged.error().message, "当前安装缺少系统回收组件，文件仍在待撤回位置");
  EXPECT_TRUE(fs::exists(t.staged(a)));
  EXPECT_TRUE(fs::exists(t.staged(b)));
  // Exactly one journal row exists although two files were due: the purge stopped at the first
  // file and never began an operation for the second.
  EXPECT_EQ(t.rows("SELECT state FROM file_operations WHERE kind='trashRecycle'"),
            std::vector<std::string>{"rolled_back"});
  EXPECT_EQ(t.number("SELECT count(*) FROM native_removed"), 2);
  // The expiry waits for the helper instead.
  t.rebatch(a, "1000-1-00000000000000000001");
  // The new batch id starts with 1000, read as milliseconds since the epoch, so the entry is
  // decades past its expiry. Only the absent helper keeps it, and the expiry reports success all
  // the same.
  EXPECT_TRUE(purge_expired_trash(t.state).ok());
  EXPECT_EQ(t.number("SELECT count(*) FROM native_removed"), 2);
}

TEST(PurgeTest, AFailingOrHungHelperLeavesTheFileStagedAndTheRowRolledBack) {
  for (const char* body : {"exit 1", "exit 0"}) {
    SCOPED_TRACE(body);
    PurgeLibrary t;
    t.install_script(body);  // "exit 0" claims success but leaves the file
    const int64_t a = t.add_asset(t.files / "a.png", "A");
    ASSERT_TRUE(move_to_recoverable_trash(t.state, {a}).ok());
    auto purged = purge_trash(t.state, {a});
    ASSERT_TRUE(purged.ok()) << purged.error().joined();
    // The call succeeds with a count of 0. The purge checks whether the file really left instead
    // of relying on the exit code, which is why "exit 0" ends just like "exit 1".
    EXPECT_EQ(*purged, 0);
    EXPECT_EQ(test::read_file(t.staged(a)), "A");
    EXPECT_EQ(t.rows("SELECT missing FROM assets"), std::vector<std::string>{"2"});
    EXPECT_EQ(t.rows("SELECT state FROM file_operations WHERE kind='trashRecycle'"),
              std::vector<std::string>{"rolled_back"});
  }
  // A helper that never ends is killed at its deadline and counts as failed.
  PurgeLibrary t;
  const fs::path script = t.dir / "hang";
  // The sleep runs as a child of the shell while the shell waits, so two processes are alive when
  // the deadline passes.
  test::write_file(script, "#!/bin/sh\nsleep 600 & wait\n");
  fs::permissions(script, fs::perms::owner_all);
  // Called directly because the deadline can be passed in here: 300 ms instead of a wait of ten
  // minutes. The script ignores its arguments, so the staged file does not have to exist.
  auto done = recycle_helper_command(script, t.lib / "recoverable-files", t.lib / "recoverable-files/1/2/a.png",
                                     std::chrono::milliseconds(300));
  ASSERT_TRUE(done.ok());
  // A helper that ran and failed gives a false value inside a good result. One that cannot be
  // started at all, as in the next call, gives an error.
  EXPECT_FALSE(*done);
  auto missing = recycle_helper_command(t.dir / "no-such-helper", t.lib, t.lib / "x");
  EXPECT_FALSE(missing.ok());
}

TEST(PurgeTest, ExpiryRecyclesOnlyEntriesOlderThanThirtyDays) {
  PurgeLibrary t;
  t.install_helper();
  const int64_t young = t.add_asset(t.files / "young.png", "Y");
  const int64_t old = t.add_asset(t.files / "old.png", "O");
  const int64_t odd = t.add_asset(t.files / "odd.png", "D");
  ASSERT_TRUE(move_to_recoverable_trash(t.state, {young, old, odd}).ok());
  // One day is 86,400,000 milliseconds, the unit of now_ms() and of the number that opens a batch
  // id.
  const int64_t day = 24 * 3600 * 1000;
  // The ages of 29 and 31 days lie on either side of the limit. They are written into the batch
  // ids because the expiry takes an entry's age from there.
  t.rebatch(young, std::to_string(now_ms() - 29 * day) + "-1-00000000000000000001");
  t.rebatch(old, std::to_string(now_ms() - 31 * day) + "-1-00000000000000000002");
  // At 40 days this would be old enough, but the leading x keeps the id from being read as a time.
  // An entry of unknown age stays.
  t.rebatch(odd, "x" + std::to_string(now_ms() - 40 * day));
  ASSERT_TRUE(purge_expired_trash(t.state).ok());
  EXPECT_EQ(
      t.rows("SELECT id,missing FROM assets ORDER BY id"),
      (std::vector<std::string>{std::to_string(young) + "|2", std::to_string(old) + "|3", std::to_string(odd) + "|2"}));
  EXPECT_EQ(test::read_file(t.trashed("old.png")), "O");
}

// A crash before the helper ran leaves the file staged; a crash after it
// moved the file leaves it in the system trash. Either way the next start
// settles the row by what it finds on disk.
TEST(PurgeTest, ACrashAroundTheHelperIsSettledAtTheNextStart) {
  struct Case {
    // The point in the purge at which the process is made to stop. The flag beside it says whether
    // the helper had already moved the file by then.
    const char* step;
    bool recycled;
  } cases[] = {{"recycle-prepared", false}, {"recycled", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    PurgeLibrary t;
    t.install_helper();
    const int64_t a = t.add_asset(t.files / "a.png", "A");
    ASSERT_TRUE(move_to_recoverable_trash(t.state, {a}).ok());
    // Kept for the checks after the restart, when a committed recycling has deleted the entry that
    // holds the path.
    const std::string staged = t.staged(a);
    ASSERT_TRUE(test::crash_at(t, c.step, [&](AppState& s) { (void)purge_trash(s, {a}); }));
    // The row reads prepared on both sides of the helper, so recovery cannot tell the two crashes
    // apart by the journal and has to look at the disk.
    EXPECT_EQ(t.rows("SELECT state FROM file_operations WHERE kind='trashRecycle'"),
              std::vector<std::string>{"prepared"});

    test::expect_started(test::start_core_once(t.lib));
    if (c.recycled) {
      EXPECT_EQ(test::read_file(t.trashed("a.png")), "A");
      EXPECT_FALSE(fs::exists(staged));
      EXPECT_EQ(t.rows("SELECT missing FROM assets"), std::vector<std::string>{"3"});
      EXPECT_EQ(t.number("SELECT count(*) FROM native_removed"), 0);
      EXPECT_EQ(t.rows("SELECT state FROM file_operations WHERE kind='trashRecycle'"),
                std::vector<std::string>{"committed"});
    } else {
      EXPECT_EQ(test::read_file(staged), "A");
      EXPECT_FALSE(fs::exists(t.trashed("a.png")));
      EXPECT_EQ(t.rows("SELECT missing FROM assets"), std::vector<std::string>{"2"});
      EXPECT_EQ(t.rows("SELECT state FROM file_operations WHERE kind='trashRecycle'"),
                std::vector<std::string>{"rolled_back"});
      // The entry can be purged again.
      auto again = purge_trash(t.state, {a});
      // The batch and the asset are unchanged, so this purge has the same operation id as the
      // rolled-back row, which must not stand in its way.
      ASSERT_TRUE(again.ok()) << again.error().joined();
      EXPECT_EQ(*again, 1);
    }
  }
}

TEST(PurgeTest, RecoveryRefusesARowWhoseFileIsOutsideTheStagingLayout) {
  PurgeLibrary t;
  test::write_file(t.files / "a.png", "A");
  // Batch and asset agree with the operation id below; only the location is wrong. The source is
  // the user's original file, not one under recoverable-files, so acting on this row would recycle
  // a file that was never staged.
  const Json entry{{"source", (t.files / "a.png").string()},
                   {"original", (t.files / "a.png").string()},
                   {"batch", "1-2-3"},
                   {"asset", 7}};
  t.exec(
      "INSERT INTO file_operations(id,kind,payload,created_at,updated_at) VALUES('trash-recycle-1-2-3-7',"
      "'trashRecycle','" +
      to_compact(Json::array({entry})) + "',1,1)");
  const auto run = test::start_core_once(t.lib);
  // The start is refused and no guess is made. The file stays where it is and the row stays
  // prepared, so the next start meets the same question again.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("文件操作 trash-recycle-1-2-3-7 尚需恢复"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("无法验证文件回收日志的暂存位置"), std::string::npos) << run.err;
  EXPECT_EQ(test::read_file(t.files / "a.png"), "A");
  EXPECT_EQ(t.rows("SELECT state FROM file_operations"), std::vector<std::string>{"prepared"});
}

TEST(PurgeServiceTest, PurgeTrashTakesTheChosenAssets) {
  test::TempDir dir;
  fs::create_directories(dir / "files");
  fs::create_directories(dir / "xdg");
  ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
  fs::create_directories(dir / "lib/resources/native/bin");
  fs::create_symlink(kHelper, dir / "lib/resources/native/bin/tovi-recycle");
  // canonical() resolves symbolic links and needs an existing folder, which is why the folders are
  // created first.
  const fs::path files = fs::canonical(dir / "files");
  test::LibraryService lib(dir / "lib");
  const int64_t a = test::add_test_asset(lib.state, files / "a.png", "A");
  const int64_t b = test::add_test_asset(lib.state, files / "b.png", "B");
  EXPECT_EQ(lib.result("trash", Json::array({Json::array({a, b})})), 2);
  // An argument that is not a list of ids is refused. It must not be taken for the empty list,
  // which would purge everything.
  EXPECT_EQ(lib.error("purgeTrash", Json::array({Json::object()})), "请指定回收站素材");
  EXPECT_EQ(lib.result("purgeTrash", Json::array({Json::array({b})})), 1);
  EXPECT_EQ(test::read_file(dir / "xdg/Trash/files/b.png"), "B");
  // Purging b leaves the rest of its batch undoable: a is still staged, and the undo below brings
  // it back to its old place.
  EXPECT_EQ(lib.result("canUndoTrash", Json::array()), 1);
  EXPECT_EQ(lib.result("undoTrash", Json::array()), 1);
  EXPECT_EQ(test::read_file(files / "a.png"), "A");
}

}  // namespace
}  // namespace tovi
