// Leftovers of interrupted work inside a library, made at test time with
// the names a dead process would have given them, reclaimed by the start
// of a real tovi-core; what a live process or a finished piece of work
// owns stays.
#include "core/service/leftover_sweep.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/runtime/db.h"
#include "shared/platform_desktop.h"
#include "tests/core/runtime/diagnostics_fixtures.h"
#include "tests/core/runtime/journal_fixtures.h"
#include "tests/core/service/board_import_fixtures.h"
#include "tests/support/library_service.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

// The pid of a child that has exited and been reaped.
int64_t dead_pid() {
  // The child leaves through _exit so that it neither runs the test program's exit handlers nor
  // flushes a copy of its buffered output. Until the parent waits for it, a finished child stays a
  // zombie and its pid still exists, so the wait below is what frees the number.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Lower case, without prefix or padding: 255 gives "ff" and 0 gives "0". The buffer has ample room
// for the sixteen digits a 64-bit value can need.
std::string hex(int64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

// A board module stem: "b<ms>-<pid>-<n>" in hexadecimal.
std::string board_stem(int64_t pid, int64_t ms, int n) { return "b" + hex(ms) + "-" + hex(pid) + "-" + hex(n); }

// A toolbox token: "<ms>-<pid>-<n>" in decimal.
std::string tool_token(int64_t pid, int64_t ms, int n) {
  // The pid comes first among the arguments but second in the text: pid 1234, time 1700000000000
  // and count 3 give "1700000000000-1234-3".
  return std::to_string(ms) + "-" + std::to_string(pid) + "-" + std::to_string(n);
}

// Starts a tovi-core service on the library spelled `data` and ends it once
// it answers: its start-up sweep has run by then.
void start_once(const fs::path& data) { test::LibraryService core(data); }

// Every file below `folder` (links not followed) with its bytes.
std::map<std::string, std::string> files_below(const fs::path& folder) {
  // Keyed by path, so two snapshots compare equal whatever order the directory iterator visits
  // entries in.
  std::map<std::string, std::string> out;
  // The iterator does not descend into linked folders by default, and a link to a folder is not a
  // regular file, so such a link adds nothing to the map.
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) out[it->path().string()] = test::read_file(it->path());
  return out;
}

TEST(LeftoverSweep, AnOwnerIsGoneWhenItsPidIsFreeOrWasTakenLater) {
  const int64_t now = now_ms();
  EXPECT_FALSE(owner_is_gone(::getpid(), now));
  // The parent started before `now`, so it can have made a name carrying that time. The same pid
  // with the time 1000 gets the opposite answer below, so the pid alone does not decide.
  EXPECT_FALSE(owner_is_gone(::getppid(), now));
  EXPECT_TRUE(owner_is_gone(dead_pid(), now));
  // The parent runs, but started long after this name was made.
  EXPECT_TRUE(owner_is_gone(::getppid(), 1000));
  // Pid 0 has to be handled as no owner at all: in POSIX, kill() with pid 0 addresses the caller's
  // own process group, so a bare existence probe would find it alive.
  EXPECT_TRUE(owner_is_gone(0, now));
}

// The names share one timestamp, or nearly so. What separates the kept from the reclaimed is
// therefore the pid in the name, a committed row, or a manifest.
TEST(LeftoverSweep, StartUpReclaimsWhatDeadProcessesLeftAndKeepsTheRest) {
  test::FileLibrary t;
  const int64_t dead = dead_pid();
  const int64_t live = ::getpid();
  const int64_t now = now_ms();
  const fs::path lib = t.lib;

  // A board import that finished: its folder holds a committed asset's
  // file, and a part file its dead writer left.
  const fs::path kept_board = lib / "zurar-media" / board_stem(dead, now, 1);
  // This folder carries a dead pid just like the killed one below, so only the asset's row
  // protects it. Protection covers the named file and its folder, not the part file written beside
  // it next.
  const int64_t kept_asset = t.add_asset(kept_board / "1-a.png", "A");
  test::write_file(kept_board / ("." + board_stem(dead, now, 5) + ".part"), "half");
  // A killed import: files, no rows.
  const fs::path killed_board = lib / "zurar-media" / board_stem(dead, now, 2);
  test::write_file(killed_board / "1-x.png", "X");
  test::write_file(killed_board / ("." + board_stem(dead, now, 3) + ".part"), "half");
  // An import this test (a live process) is running.
  const fs::path running_board = lib / "zurar-media" / board_stem(live, now, 4);
  // No row names this file either: the live pid in the folder's name is all that keeps it.
  test::write_file(running_board / "1-y.png", "Y");

  // Thumbnails: the committed asset's, and one of a row never committed.
  auto thumb = [&](int64_t id) {
    char slot[8];
    // The slot is the id's low byte as two hexadecimal digits: id 999 gives 999 % 256 = 231, hence
    // "thumbs/e7/999_t.jpg".
    std::snprintf(slot, sizeof slot, "%02x", static_cast<unsigned>(id % 256));
    return lib / "thumbs" / slot / (std::to_string(id) + "_t.jpg");
  };
  const fs::path kept_thumb = thumb(kept_asset);
  // An id other than the one just added, standing for a thumbnail written before its row was
  // committed.
  const fs::path orphan_thumb = thumb(kept_asset + 7);
  test::write_file(kept_thumb, "T");
  test::write_file(orphan_thumb, "T");

  // Restore staging and backups.
  const fs::path dead_restore = lib / (".tovi-restore-" + std::to_string(dead) + "-" + std::to_string(now) + "-1.part");
  test::write_file(dead_restore / "library.db", "D");
  // Restore names put the pid before the time, the reverse of the backup names below. This one
  // differs from the dead restore in its pid and count, and the pid is what must save it.
  const fs::path live_restore = lib / (".tovi-restore-" + std::to_string(live) + "-" + std::to_string(now) + "-2.part");
  test::write_file(live_restore / "library.db", "D");
  const fs::path partial_backup = lib / "backups" / ("library-" + std::to_string(now) + "-" + std::to_string(dead));
  test::write_file(partial_backup / "library.db", "D");
  // One millisecond earlier, so that the two backups get separate folders under the same dead pid.
  const fs::path finished_backup =
      lib / "backups" / ("library-" + std::to_string(now - 1) + "-" + std::to_string(dead));
  test::write_file(finished_backup / "library.db", "D");
  // Both backups hold a library.db; the manifest is the one file that marks this one as finished.
  test::write_file(finished_backup / "manifest.json", "{}");

  // A model staging folder no install job owns.
  const fs::path model_staging = lib / "models" / "managed" / "vision-test" / "staging" / std::string(32, 'a');
  // The staging folder's name holds neither pid nor time, so nothing in it can tell whether its
  // maker is alive.
  test::write_file(model_staging / "model.partial", "MMMM");
  // The test lets go of the library before the service opens it.
  t.close();

  {
    // The checks run while the service is still up, so they show the effect of its start and not
    // of its shutdown.
    test::LibraryService core(lib);
    EXPECT_FALSE(fs::exists(killed_board));
    EXPECT_FALSE(fs::exists(kept_board / ("." + board_stem(dead, now, 5) + ".part")));
    EXPECT_EQ(test::read_file(kept_board / "1-a.png"), "A");
    EXPECT_TRUE(fs::exists(running_board / "1-y.png"));
    EXPECT_TRUE(fs::exists(kept_thumb));
    EXPECT_FALSE(fs::exists(orphan_thumb));
    EXPECT_FALSE(fs::exists(dead_restore));
    EXPECT_TRUE(fs::exists(live_restore / "library.db"));
    EXPECT_FALSE(fs::exists(partial_backup));
    EXPECT_TRUE(fs::exists(finished_backup / "manifest.json"));
    EXPECT_FALSE(fs::exists(model_staging));
  }
  // One event covers the whole sweep: six separate leftovers are checked as gone above, yet the
  // count is 1.
  EXPECT_EQ(test::diag_int(lib, "SELECT count(*) FROM events WHERE code='leftovers_reclaimed'"), 1);
}

TEST(LeftoverSweep, EverySpellingOfTheLibraryKeepsAnImportedBoard) {
  test::TempDir dir;
  // The temporary folder may itself be reached through a link. Resolving it first lets the exact
  // path comparison below hold and leaves the spellings as the only variation.
  const fs::path root = fs::canonical(dir.path());
  const fs::path lib = root / "lib";
  fs::create_directories(lib);
  const test::ImportedBoard board = test::import_board(lib, root);
  ASSERT_EQ(board.folder.parent_path(), lib / "zurar-media");
  fs::create_directory_symlink(lib, root / "link");
  const fs::path relative = fs::relative(lib, fs::current_path());
  ASSERT_TRUE(relative.is_relative()) << relative;

  const int64_t dead = dead_pid();
  // A doubled slash, a "." step, a link, a relative path, a trailing slash and a ".." step all
  // lead to the same folder. A sweep comparing raw path text with stored rows could take the
  // imported board for an unnamed one.
  const std::vector<std::string> spellings = {root.string() + "//lib",  (root / "." / "lib").string(),
                                              (root / "link").string(), relative.string(),
                                              lib.string() + "/",       (root / "lib" / ".." / "lib").string()};
  for (const std::string& spelling : spellings) {
    // What a killed import left: still reclaimed, whatever the spelling.
    const fs::path killed = lib / "zurar-media" / board_stem(dead, now_ms(), 9);
    // Made afresh each round because the previous start reclaimed it. Its removal proves that the
    // sweep ran under this spelling, without which the surviving board would prove nothing.
    test::write_file(killed / "1-x.png", "X");
    start_once(spelling);
    for (size_t i = 0; i < board.files.size(); ++i)
      EXPECT_EQ(test::read_file(board.files[i]), board.bytes[i]) << spelling << ": " << board.files[i];
    EXPECT_FALSE(fs::exists(killed)) << spelling;
  }
}

TEST(LeftoverSweep, BoardsStayWhenTheirMediaFolderMovedBehindALink) {
  test::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path lib = root / "lib";
  fs::create_directories(lib);
  const test::ImportedBoard before = test::import_board(lib, root / "first");
  // zurar-media moved to another disk and linked back.
  const fs::path disk = root / "disk" / "zurar-media";
  fs::create_directories(disk.parent_path());
  // The move has to come first, since the link takes over the name it vacates. Both ends lie below
  // `root`, so a plain rename is enough.
  fs::rename(lib / "zurar-media", disk);
  fs::create_directory_symlink(disk, lib / "zurar-media");
  const test::ImportedBoard after = test::import_board(lib, root / "second");
  // The second import reports its folder by the resolved path on the other side of the link, so
  // the two boards reach the same media folder under different spellings.
  ASSERT_EQ(after.folder.parent_path(), disk);
  // Named like a killed import, but behind the link: never looked at.
  const fs::path behind = disk / board_stem(dead_pid(), now_ms(), 9);
  test::write_file(behind / "1-x.png", "X");

  start_once(lib);
  for (const test::ImportedBoard* board : {&before, &after})
    for (size_t i = 0; i < board->files.size(); ++i)
      EXPECT_EQ(test::read_file(board->files[i]), board->bytes[i]) << board->files[i];
  EXPECT_EQ(test::read_file(behind / "1-x.png"), "X");
}

TEST(LeftoverSweep, LinkedFoldersLeadNowhere) {
  test::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path lib = root / "lib";
  // The first start sets the library up before any links exist; the start under test comes after
  // they are in place.
  start_once(lib);
  const int64_t dead = dead_pid();
  const int64_t now = now_ms();
  // Everything below "outside" is named as the sweep's own leftovers are.
  const fs::path outside = root / "outside";
  test::write_file(outside / "backups" / ("library-" + std::to_string(now) + "-" + std::to_string(dead)) / "library.db",
                   "D");
  test::write_file(outside / "backups" /
                       (".tovi-restore-" + std::to_string(dead) + "-" + std::to_string(now) + "-1.part") / "library.db",
                   "D");
  // 999 % 256 is 231, or e7, so this name fits its slot and only the link above it keeps it from
  // the sweep.
  test::write_file(outside / "thumbs" / "e7" / "999_t.jpg", "T");
  test::write_file(outside / "previews" / tool_token(dead, now, 1) / "view.png", "P");
  test::write_file(outside / "work" / "output.mp4", "M");
  test::write_file(outside / "board" / "1-x.png", "X");
  test::write_file(outside / "media" / board_stem(dead, now, 2) / "1-y.png", "Y");
  fs::create_directory_symlink(outside / "backups", lib / "backups");
  fs::create_directory_symlink(outside / "thumbs", lib / "thumbs");
  fs::create_directory_symlink(outside / "previews", lib / "tool-previews");
  // Here the link itself bears a leftover's name, directly in the library folder, while its target
  // has an ordinary one.
  fs::create_directory_symlink(outside / "work", lib / (".tool-" + tool_token(dead, now, 3)));
  fs::create_directory_symlink(outside / "media", lib / "zurar-media");
  // A link inside a linked folder: reaching the board's file this way means passing zurar-media
  // and then this one.
  fs::create_directory_symlink(outside / "board", outside / "media" / board_stem(dead, now, 4));
  const auto before = files_below(outside);
  // Two files under backups and one each under thumbs, previews, work, board and media. The board
  // is not counted again through its link. The check guards against an empty snapshot matching
  // trivially.
  ASSERT_EQ(before.size(), 7u);

  start_once(lib);
  EXPECT_EQ(files_below(outside), before);
  // The links must survive as well, not just what they point to.
  for (const char* link : {"backups", "thumbs", "tool-previews", "zurar-media"})
    EXPECT_TRUE(fs::is_symlink(lib / link)) << link;
  EXPECT_TRUE(fs::is_symlink(lib / (".tool-" + tool_token(dead, now, 3))));
}

TEST(LeftoverSweep, OnlyTheProgramsOwnNamesInTheirOwnFoldersAreReclaimed) {
  test::TempDir dir;
  const fs::path lib = fs::canonical(dir.path()) / "lib";
  start_once(lib);
  const int64_t dead = dead_pid();
  const int64_t now = now_ms();
  const std::string d = std::to_string(dead), n = std::to_string(now), stem = board_stem(dead, now, 1);
  struct Case {
    std::string path;  // a file, or a folder's file "…/f"
    bool reclaimed;
  };
  // Each kept entry breaks one or more rules. A time of 1 is refused even with a dead pid, as is
  // one ten years ahead; pid 1 is running. Numbers must be in the spelling the program writes: no
  // leading zero, no capital B. Count 0 is valid in a tool token but not in a board or restore
  // name. Place matters too: a part file counts in pdf or clipboard, not directly in zurar-media,
  // and 999 belongs in slot e7, not 01.
  const std::vector<Case> cases = {
      {"zurar-media/" + stem + "/f", true},
      {"zurar-media/pdf/." + board_stem(dead, now, 2) + ".part", true},
      {"zurar-media/pdf/.tovi-pdf-" + board_stem(dead, now, 3) + ".png", true},
      {"zurar-media/clipboard/." + board_stem(dead, now, 4) + ".part", true},
      {".tool-" + tool_token(dead, now, 0) + "/output.mp4", true},
      {".live-preview-" + tool_token(dead, now, 1) + "/f", true},
      {".heic-decode-" + tool_token(dead, now, 2) + "/f", true},
      {"tool-previews/" + tool_token(dead, now, 3) + "/view.png", true},
      {"thumbs/e7/999_t.jpg", true},
      {"thumbs/e7/999_t.png", true},
      {"backups/library-" + n + "-" + d + "/library.db", true},
      {".tovi-restore-" + d + "-" + n + "-1.part/library.db", true},
      {"backups/.tovi-restore-" + d + "-" + n + "-2.part/library.db", true},
      // Shapes a user's own files can have.
      {"zurar-media/b1-1-1/f", false},
      {"zurar-media/b" + hex(now) + "-1-1/f", false},
      {"zurar-media/" + board_stem(dead, now, 0) + "/f", false},
      {"zurar-media/b0" + hex(now) + "-" + hex(dead) + "-1/f", false},
      {"zurar-media/B" + hex(now) + "-" + hex(dead) + "-1/f", false},
      {"zurar-media/b" + hex(now + 1000LL * 86400 * 3650) + "-" + hex(dead) + "-1/f", false},
      {"zurar-media/." + board_stem(dead, now, 5) + ".part", false},
      {"zurar-media/other/." + board_stem(dead, now, 6) + ".part", false},
      {".tool-1-" + d + "-0/f", false},
      {".tool-" + n + "-1-0/f", false},
      {".tool-" + n + "-" + d + "-00/f", false},
      {".tool-" + n + "-" + d + "/f", false},
      {"collected/.tool-" + tool_token(dead, now, 4) + "/f", false},
      {"tool-previews/x" + tool_token(dead, now, 5) + "/f", false},
      {"thumbs/zz/999_t.jpg", false},
      {"thumbs/01/999_t.jpg", false},
      {"thumbs/e7/0999_t.jpg", false},
      {"thumbs/e7/999_t.jpeg", false},
      {"backups/library-1-" + d + "/library.db", false},
      {"backups/library-" + n + "-1/library.db", false},
      {".tovi-restore-1-1-1.part/library.db", false},
      {".tovi-restore-" + d + "-" + n + "-0.part/library.db", false},
  };
  // All entries are on disk before the one start that judges them. Some share a folder, such as
  // 999_t.jpg and 0999_t.jpg in thumbs/e7, so removing a whole folder for one match would fail the
  // test.
  for (const Case& c : cases) test::write_file(lib / c.path, "U");

  start_once(lib);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(lib / c.path), !c.reclaimed) << c.path;
}

// Every folder here has a dead pid and a plausible time, so by name alone each would go. A row
// naming a file inside, at whatever depth, has to outweigh the name.
TEST(LeftoverSweep, AFolderNamedLikeALeftoverKeepsWhatRowsName) {
  test::FileLibrary t;
  const fs::path lib = t.lib;
  const int64_t dead = dead_pid();
  const int64_t now = now_ms();
  fs::create_directory_symlink(lib, t.dir / "via");
  struct Case {
    fs::path named;   // a file a row names
    // Empty when the row keeps the path that add_asset gave it.
    fs::path stored;  // the row's spelling of it
  };
  const std::vector<Case> cases = {
      {lib / "zurar-media" / board_stem(dead, now, 1) / "deep" / "photo.png", {}},
      {lib / (".tool-" + tool_token(dead, now, 2)) / "clip.png", {}},
      {lib / "tool-previews" / tool_token(dead, now, 3) / "view.png", {}},
      {lib / "backups" / ("library-" + std::to_string(now) + "-" + std::to_string(dead)) / "files" / "a.png", {}},
      {lib / (".tovi-restore-" + std::to_string(dead) + "-" + std::to_string(now) + "-1.part") / "a.png", {}},
      // Stored through a link to the library folder.
      {lib / "zurar-media" / board_stem(dead, now, 4) / "1-a.png",
       t.dir / "via" / "zurar-media" / board_stem(dead, now, 4) / "1-a.png"},
  };
  for (const Case& c : cases) {
    const int64_t id = t.add_asset(c.named, "A");
    if (c.stored.empty()) continue;
    // Both tables are rewritten so that the link's spelling is the only one left. A direct path
    // remaining in either could keep the folder by itself and hide a failure to resolve the link.
    t.exec("UPDATE assets SET path='" + c.stored.string() + "' WHERE id=" + std::to_string(id));
    t.exec("UPDATE file_locations SET absolute_path='" + c.stored.string() + "' WHERE absolute_path='" +
           c.named.string() + "'");
  }
  // A folder of the same kind that no row names, beside them.
  const fs::path unnamed = lib / "zurar-media" / board_stem(dead, now, 5);
  test::write_file(unnamed / "1-x.png", "X");
  // A trashed file's staged copy is named too.
  const fs::path staged = lib / "zurar-media" / board_stem(dead, now, 6) / "1-t.png";
  test::write_file(staged, "S");
  // No asset is added for the staged copy, so the `dest` of this row is what must protect it.
  t.exec("INSERT INTO native_removed(batch,id,source,dest) VALUES('b',1,'/elsewhere/t.png','" + staged.string() + "')");
  t.close();

  start_once(lib);
  for (const Case& c : cases) EXPECT_EQ(test::read_file(c.named), "A") << c.named;
  EXPECT_EQ(test::read_file(staged), "S");
  // Shows that the sweep did reclaim this kind of folder in the same start, so the files above
  // were kept because of their rows.
  EXPECT_FALSE(fs::exists(unnamed));
}

}  // namespace
}  // namespace tovi
