// What backups, restores and media workers stage outside the library,
// found again: a real tovi-core killed mid-run leaves a record (or a name
// with its pid) by which the next start reclaims the folder, and nothing
// else of the same name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/runtime/db.h"
#include "shared/platform_desktop.h"
#include "tests/core/library/ingest_fixtures.h"
#include "tests/support/library_service.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {

int64_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Ends a service once it answers: its start-up sweep has run by then.
void start_once(const fs::path& data, EnvChanges env = {}) { LibraryService core(data, std::move(env)); }

// Read beside the service, not through one: a start would sweep first.
int64_t staging_rows(const fs::path& data) {
  auto db = open_database((data / "library.db").string(), SQLITE_OPEN_READWRITE, 20000);
  EXPECT_TRUE(db.ok());
  if (!db) return -1;
  auto count = query_count(*db, "SELECT count(*) FROM tovi_staging_folders");
  return count ? *count : -1;
}

// A file of `size` bytes that no two runs fill alike.
void write_big_file(const fs::path& path, size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i += 4096) bytes[i] = static_cast<char>(i / 4096 + now_ms());
  write_file(path, bytes);
}

// Sends `method` to a fresh service on `data` and kills it with SIGKILL as
// soon as `caught` holds; false when the call ended first.
bool kill_during(const fs::path& data, const std::string& method, const Json& args,
                 const std::function<bool()>& caught) {
  LibraryService core(data);
  core.core.send_line(to_compact(Json{{"id", 1}, {"method", method}, {"args", args}}));
  const bool seen = eventually(caught, std::chrono::seconds(300));
  ::kill(core.core.pid(), SIGKILL);
  return seen;
}

std::vector<std::string> restore_staging_in(const fs::path& folder) {
  std::vector<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const std::string& name : names_in(folder))
    if (name.starts_with(".tovi-restore-")) out.push_back(name);
  return out;
}

TEST(StagingSweep, ABackupKilledInAChosenFolderIsReclaimedAndTheFolderCanBeUsedAgain) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path lib = root / "lib";
  start_once(lib);
  const fs::path target = root / "chosen" / "backup";
  bool killed = false;
  // A machine fast enough to finish first gets a larger file next time.
  for (size_t size = size_t{64} << 20; !killed && size <= size_t{512} << 20; size *= 2) {
    write_big_file(lib / "collected" / "big.bin", size);
    fs::remove_all(target);
    killed = kill_during(lib, "storageBackup", Json::array({target.string()}),
                         [&] { return fs::exists(target / "files" / "collected" / "big.bin"); }) &&
             !fs::exists(target / "manifest.json");
  }
  ASSERT_TRUE(killed);
  ASSERT_TRUE(fs::exists(target / "library.db"));
  EXPECT_EQ(staging_rows(lib), 1);

  start_once(lib);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::exists(target.parent_path()));
  EXPECT_EQ(staging_rows(lib), 0);

  LibraryService core(lib);
  const Json made = core.result("storageBackup", Json::array({target.string()}));
  EXPECT_EQ(made["ok"], true) << made;
  EXPECT_TRUE(fs::exists(target / "manifest.json"));
  EXPECT_EQ(core.count("SELECT count(*) FROM tovi_staging_folders"), 0);
  // The copy never carries the running library's records.
  auto copy = open_database((target / "library.db").string(), SQLITE_OPEN_READONLY, 1000);
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(*query_count(*copy, "SELECT count(*) FROM tovi_staging_folders"), 0);
}

TEST(StagingSweep, ARestoreKilledBesideATargetOutsideTheLibraryIsReclaimed) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path lib = root / "lib";
  start_once(lib);
  const fs::path restored = root / "restored";

  // A finished restore: its folder, once the staging folder, stays.
  write_big_file(lib / "collected" / "small.bin", 4096);
  {
    LibraryService core(lib);
    core.result("storageBackup", Json::array({(root / "small-backup").string()}));
    const Json done =
        core.result("storageRestore", Json::array({(root / "small-backup").string(), (restored / "done").string()}));
    EXPECT_EQ(done["ok"], true) << done;
  }

  bool killed = false;
  for (size_t size = size_t{64} << 20; !killed && size <= size_t{512} << 20; size *= 2) {
    write_big_file(lib / "collected" / "big.bin", size);
    const fs::path backup = root / ("backup-" + std::to_string(size));
    {
      LibraryService core(lib);
      core.result("storageBackup", Json::array({backup.string()}));
    }
    const fs::path target = restored / ("lib-" + std::to_string(size));
    killed = kill_during(lib, "storageRestore", Json::array({backup.string(), target.string()}),
                         [&] {
                           for (const std::string& name : restore_staging_in(restored))
                             if (fs::exists(restored / name / "collected" / "big.bin")) return true;
                           return false;
                         }) &&
             !fs::exists(target);
    fs::remove_all(target);
  }
  ASSERT_TRUE(killed);
  EXPECT_EQ(restore_staging_in(restored).size(), 1u);
  EXPECT_EQ(staging_rows(lib), 1);

  start_once(lib);
  EXPECT_EQ(restore_staging_in(restored), std::vector<std::string>());
  EXPECT_EQ(staging_rows(lib), 0);
  EXPECT_TRUE(fs::exists(restored / "done" / "library.db"));
  EXPECT_TRUE(fs::exists(restored / "done" / ".tovi-restore-stage.json"));
}

// Records of runs that are gone, pointing at what stands there now: only
// the folder the work made, as the work left it, goes.
TEST(StagingSweep, ARecordRemovesOnlyTheFolderItsWorkMade) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path lib = root / "lib";
  start_once(lib);
  const int64_t dead = dead_pid();
  const int64_t now = now_ms();
  const std::string restore_name = ".tovi-restore-" + std::to_string(dead) + "-" + std::to_string(now) + "-1.part";
  fs::create_directories(root / "real");
  fs::create_directory_symlink(root / "real", root / "link");

  struct Case {
    const char* what;
    std::string kind;
    fs::path path;
    std::vector<std::string> files;  // made below the folder
    bool identity;                   // the record holds the folder's identity
    bool replaced;                   // the folder was made again after the record
    int64_t pid;
    bool reclaimed;
    bool cleared;
  };
  const std::vector<Case> cases = {
      {"a killed backup",
       "backup",
       root / "b1",
       {"library.db", "files/collected/a.png"},
       true,
       false,
       dead,
       true,
       true},
      {"a killed restore",
       "restore",
       root / "r1" / restore_name,
       {"library.db", "collected/a.png"},
       true,
       false,
       dead,
       true,
       true},
      {"killed before it saw its empty folder", "backup", root / "b2", {}, false, false, dead, true, true},
      {"killed before it saw its folder, now filled",
       "backup",
       root / "b3",
       {"notes.txt"},
       false,
       false,
       dead,
       false,
       true},
      {"a folder made again since", "backup", root / "b4", {"library.db"}, true, true, dead, false, true},
      {"a finished backup", "backup", root / "b5", {"library.db", "manifest.json"}, true, false, dead, false, true},
      {"a user's file put in", "backup", root / "b6", {"library.db", "mine.txt"}, true, false, dead, false, true},
      {"a restore not named as one", "restore", root / "r2" / "mine", {"library.db"}, true, false, dead, false, true},
      {"a path through a link made since",
       "backup",
       root / "link" / "b7",
       {"library.db"},
       true,
       false,
       dead,
       false,
       true},
      {"a run still going", "backup", root / "b8", {"library.db"}, true, false, ::getpid(), false, false},
  };
  {
    LibraryService core(lib);
    for (const Case& c : cases) {
      fs::create_directories(c.path);
      for (const std::string& file : c.files) write_file(c.path / file, "F");
      struct stat st {};
      ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
      if (c.replaced) {
        // The old folder stays until the new one has its own inode.
        const fs::path old = c.path.string() + ".old";
        fs::rename(c.path, old);
        fs::create_directories(c.path);
        for (const std::string& file : c.files) write_file(c.path / file, "F");
        fs::remove_all(old);
      }
      // The record spells the real parent as the work does; the link case
      // is a path whose parent became a link after the record was written.
      const fs::path recorded = c.path.parent_path() == root / "link" ? root / "link" / c.path.filename() : c.path;
      core.exec(
          "INSERT INTO tovi_staging_folders(kind,path,pid,made_ms,dev,ino) VALUES(?,?,?,?,?,?)",
          {c.kind, recorded.string(), c.pid, now, c.identity ? Json(static_cast<int64_t>(st.st_dev)) : Json(nullptr),
           c.identity ? Json(static_cast<int64_t>(st.st_ino)) : Json(nullptr)});
    }
  }

  start_once(lib);
  LibraryService core(lib);
  for (const Case& c : cases) {
    EXPECT_EQ(!fs::exists(c.path), c.reclaimed) << c.what;
    EXPECT_EQ(core.count("SELECT count(*) FROM tovi_staging_folders WHERE path=?", {c.path.string()}) == 0, c.cleared)
        << c.what;
  }
}

int64_t scratch_of(const fs::path& temp, int64_t pid) {
  int64_t count = 0;
  const std::string mark = "-" + std::to_string(pid) + "-";
  for (const std::string& name : names_in(temp))
    if (name.starts_with("tovi-media-") && name.find(mark) != std::string::npos) ++count;
  return count;
}

TEST(StagingSweep, MediaWorkersScratchFoldersGoAtExitAndAfterAKill) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path lib = root / "lib";
  const fs::path temp = root / "tmp";
  fs::create_directories(temp);
  fs::create_directories(lib / "resources" / "native" / "bin");
  fs::create_symlink(fs::path(TOVI_BINARY_DIR) / "native" / "bin" / "tovi-media-worker",
                     lib / "resources" / "native" / "bin" / "tovi-media-worker");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(make_png(root / "media" / ("p" + std::to_string(i) + ".png")));
  const EnvChanges env = {{"TMPDIR", temp.string()}};
  // A live process's scratch folder, and a user's folder named alike.
  const fs::path live =
      temp / ("tovi-media-" + std::to_string(now_ms()) + "-" + std::to_string(::getpid()) + "-aBc123");
  const fs::path user = temp / "tovi-media-mine";
  fs::create_directories(live);
  fs::create_directories(user);

  int64_t killed_pid = 0;
  {
    LibraryService core(lib, env);
    core.result("addPaths", Json::array({Json::array({(root / "media").string()}), Json::object()}));
    killed_pid = core.core.pid();
    ASSERT_GT(scratch_of(temp, killed_pid), 0);
    ::kill(killed_pid, SIGKILL);
  }
  ASSERT_GT(scratch_of(temp, killed_pid), 0);
  {
    LibraryService core(lib, env);
    EXPECT_EQ(scratch_of(temp, killed_pid), 0);
    // An orderly exit takes its own with it.
    ASSERT_TRUE(make_png(root / "media2" / "q.png", "green"));
    core.result("addPaths", Json::array({Json::array({(root / "media2").string()}), Json::object()}));
    const pid_t pid = core.core.pid();
    EXPECT_GT(scratch_of(temp, pid), 0);
    EXPECT_EQ(core.core.finish().exit_code, 0);
    EXPECT_EQ(scratch_of(temp, pid), 0);
  }
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(user));
}

}  // namespace
}  // namespace tovi::test
