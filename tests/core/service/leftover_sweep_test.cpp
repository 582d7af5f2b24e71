// Leftovers of interrupted work inside a library, made at test time with
// the names a dead process would have given them, reclaimed by the start
// of a real tovi-core; what a live process or a finished piece of work
// owns stays.
#include "core/service/leftover_sweep.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/runtime/db.h"
#include "shared/platform_desktop.h"
#include "tests/core/runtime/diagnostics_fixtures.h"
#include "tests/core/runtime/journal_fixtures.h"
#include "tests/support/library_service.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

// The pid of a child that has exited and been reaped.
int64_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

std::string hex(int64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

// A board module stem: "b<ms>-<pid>-<n>" in hexadecimal.
std::string board_stem(int64_t pid, int64_t ms, int n) { return "b" + hex(ms) + "-" + hex(pid) + "-" + hex(n); }

TEST(LeftoverSweep, AnOwnerIsGoneWhenItsPidIsFreeOrWasTakenLater) {
  const int64_t now = now_ms();
  EXPECT_FALSE(owner_is_gone(::getpid(), now));
  EXPECT_FALSE(owner_is_gone(::getppid(), now));
  EXPECT_TRUE(owner_is_gone(dead_pid(), now));
  // The parent runs, but started long after this name was made.
  EXPECT_TRUE(owner_is_gone(::getppid(), 1000));
  EXPECT_TRUE(owner_is_gone(0, now));
}

TEST(LeftoverSweep, StartUpReclaimsWhatDeadProcessesLeftAndKeepsTheRest) {
  test::FileLibrary t;
  const int64_t dead = dead_pid();
  const int64_t live = ::getpid();
  const int64_t now = now_ms();
  const fs::path lib = t.lib;

  // A board import that finished: its folder holds a committed asset's
  // file, and a part file its dead writer left.
  const fs::path kept_board = lib / "zurar-media" / board_stem(dead, now, 1);
  const int64_t kept_asset = t.add_asset(kept_board / "1-a.png", "A");
  test::write_file(kept_board / ("." + board_stem(dead, now, 5) + ".part"), "half");
  // A killed import: files, no rows.
  const fs::path killed_board = lib / "zurar-media" / board_stem(dead, now, 2);
  test::write_file(killed_board / "1-x.png", "X");
  test::write_file(killed_board / ("." + board_stem(dead, now, 3) + ".part"), "half");
  // An import this test (a live process) is running.
  const fs::path running_board = lib / "zurar-media" / board_stem(live, now, 4);
  test::write_file(running_board / "1-y.png", "Y");

  // Thumbnails: the committed asset's, and one of a row never committed.
  auto thumb = [&](int64_t id) {
    char slot[8];
    std::snprintf(slot, sizeof slot, "%02x", static_cast<unsigned>(id % 256));
    return lib / "thumbs" / slot / (std::to_string(id) + "_t.jpg");
  };
  const fs::path kept_thumb = thumb(kept_asset);
  const fs::path orphan_thumb = thumb(kept_asset + 7);
  test::write_file(kept_thumb, "T");
  test::write_file(orphan_thumb, "T");

  // Restore staging and backups.
  const fs::path dead_restore = lib / (".tovi-restore-" + std::to_string(dead) + "-" + std::to_string(now) + "-1.part");
  test::write_file(dead_restore / "library.db", "D");
  const fs::path live_restore = lib / (".tovi-restore-" + std::to_string(live) + "-" + std::to_string(now) + "-2.part");
  test::write_file(live_restore / "library.db", "D");
  const fs::path partial_backup = lib / "backups" / ("library-" + std::to_string(now) + "-" + std::to_string(dead));
  test::write_file(partial_backup / "library.db", "D");
  const fs::path finished_backup =
      lib / "backups" / ("library-" + std::to_string(now - 1) + "-" + std::to_string(dead));
  test::write_file(finished_backup / "library.db", "D");
  test::write_file(finished_backup / "manifest.json", "{}");

  // A model staging folder no install job owns.
  const fs::path model_staging = lib / "models" / "managed" / "vision-test" / "staging" / std::string(32, 'a');
  test::write_file(model_staging / "model.partial", "MMMM");
  t.close();

  {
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
  EXPECT_EQ(test::diag_int(lib, "SELECT count(*) FROM events WHERE code='leftovers_reclaimed'"), 1);
}

}  // namespace
}  // namespace tovi
