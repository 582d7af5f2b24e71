// Where an installed run finds its library: LocalState under a temporary
// XDG_DATA_HOME, earlier libraries, the recorded selection, and switches
// that take effect at the next start.
#include "desktop/library_location.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>

#include "tests/desktop/library_fixtures.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

// An installed run's environment: no TOVI_DATA_DIR, private XDG folders.
struct InstalledRun {
  // Declared first because the paths below are built from it: members are initialised in
  // declaration order and destroyed in reverse, so the folder outlives the variables that point
  // into it.
  test::TempDir dir;
  test::ScopedEnv data_dir{"TOVI_DATA_DIR", nullptr};
  test::ScopedEnv data_home{"XDG_DATA_HOME", (dir / "data").c_str()};
  test::ScopedEnv cache_home{"XDG_CACHE_HOME", (dir / "cache").c_str()};
  // Cleared so that a value from the surrounding shell cannot reach the code under test; a test
  // that wants it sets it again in its own scope.
  test::ScopedEnv local_app_data{"LOCALAPPDATA", nullptr};

  fs::path local_state() const { return dir / "data" / "ToviDesign"; }
  fs::path legacy() const { return dir / "data" / "ToviDesign Native"; }

  // The expectation does not abort, since this method has to return a value: a failed resolve is
  // reported with its causes and the test goes on with an empty location.
  LibraryLocation resolve() {
    auto location = resolve_library_location();
    EXPECT_TRUE(location) << location.error().joined();
    return location ? *location : LibraryLocation{};
  }
  // Joins the message with the first cause alone, as "message: cause", so callers compare the
  // start of the text. An unexpected success fails the expectation and answers an empty string.
  std::string resolve_error() {
    auto location = resolve_library_location();
    EXPECT_FALSE(location);
    return location
               ? ""
               : location.error().message + (location.error().causes.empty() ? "" : ": " + location.error().causes[0]);
  }
};

TEST(LibraryLocationTest, TheDataFolderOverrideAndTheInstalledFolders) {
  InstalledRun run;
  // Unset and empty must behave alike. The cast gives both list elements one type; a bare nullptr
  // beside "" would not compile here.
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    test::ScopedEnv data("TOVI_DATA_DIR", unset);
    auto state = resolve_state_dir();
    ASSERT_TRUE(state) << state.error().joined();
    EXPECT_EQ(*state, run.local_state());
    auto location = run.resolve();
    EXPECT_EQ(location.library_dir, run.local_state());
    EXPECT_EQ(location.package_family, "ToviDesign");
    EXPECT_TRUE(location.packaged);
    EXPECT_FALSE(location.needs_first_use_choice);
  }
  auto folders = package_local_state();
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->local_cache, run.dir / "cache" / "ToviDesign");
  // Without XDG_DATA_HOME the data folder lies under HOME.
  test::ScopedEnv no_data_home("XDG_DATA_HOME", "relative/ignored");
  // A relative XDG_DATA_HOME counts as none, so the expected path starts from HOME, which is the
  // temporary folder, and adds .local/share/ToviDesign.
  test::ScopedEnv home("HOME", run.dir.path().c_str());
  EXPECT_EQ(*resolve_state_dir(), run.dir / ".local" / "share" / "ToviDesign");
}

TEST(LibraryLocationTest, EarlierLibrariesAskOnceForAFreshLocalState) {
  InstalledRun run;
  test::make_library(run.legacy());
  // LOCALAPPDATA now names the same data folder as XDG_DATA_HOME. The earlier library must still
  // be listed once, under its canonical path.
  test::ScopedEnv local_app_data("LOCALAPPDATA", (run.dir / "data").c_str());
  auto location = run.resolve();
  EXPECT_TRUE(location.needs_first_use_choice);
  EXPECT_EQ(location.legacy_libraries, std::vector<fs::path>{fs::canonical(run.legacy())});
  EXPECT_EQ(location.library_dir, run.local_state());
  const std::string text = migration_prompt_text(location);
  EXPECT_TRUE(text.starts_with("发现旧版资料库：\n" + fs::canonical(run.legacy()).string() + "\n\n")) << text;
  EXPECT_NE(text.find("\n" + run.local_state().string() + "\n\n"), std::string::npos) << text;

  // Recording the answer ends the question but not the discovery: the next resolve still lists the
  // earlier library. Saving needs a pending question, so a second save from the new location is
  // refused.
  ASSERT_TRUE(save_first_use_choice(location));
  auto again = run.resolve();
  EXPECT_FALSE(again.needs_first_use_choice);
  EXPECT_EQ(again.legacy_libraries, location.legacy_libraries);
  auto refused = save_first_use_choice(again);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "当前资料库不需要首次选择，未记录迁移决定");
  // The earlier library is never touched.
  EXPECT_EQ(test::names_in(run.legacy()), std::vector<std::string>{"library.db"});
}

TEST(LibraryLocationTest, LibraryFilesDecideWhetherToAsk) {
  struct Case {
    const char* name;
    std::vector<std::string> local_files;    // in LocalState
    std::vector<std::string> legacy_files;   // in the data folder's earlier library
    std::vector<std::string> cache_folders;  // earlier libraries under the cache folder
    bool ask;
    size_t legacy_found;
    std::string error;  // the message's start, when it fails
  };
  // Each row gives files and the expected answer. In the second row both places hold a library.db:
  // the earlier one is still counted (1), but nothing is asked because LocalState already has its
  // own. In the third, a journal without a library.db is enough to count as an earlier library.
  const Case cases[] = {
      {"nothing anywhere", {}, {}, {}, false, 0, ""},
      {"LocalState holds a library", {"library.db"}, {"library.db"}, {}, false, 1, ""},
      {"only a journal in the earlier one", {}, {"library.db-journal"}, {}, true, 1, ""},
      {"cache candidates in order", {}, {}, {"Local/ToviDesign Native", "ToviDesign Native"}, true, 2, ""},
      {"a leftover wal in LocalState",
       {"library.db-wal"},
       {},
       {},
       false,
       0,
       "安装版资料库缺少 library.db，但存在数据库辅助文件；已停止启动以保留恢复线索："},
      {"library.db is a folder in a candidate", {}, {"library.db/"}, {}, false, 0, "资料库文件路径不是文件："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new temporary folder for each row, so that files placed for one case are not found by the
    // next.
    InstalledRun run;
    // A name ending in a slash becomes a folder, library.db gets a valid one-page header, and
    // other names become empty files. That is how "library.db/" builds the case of a folder where
    // a file is expected.
    const auto place = [](const fs::path& dir, const std::string& name) {
      fs::create_directories(dir);
      if (name.ends_with('/')) {
        fs::create_directories(dir / name);
      } else {
        test::write_file(dir / name, name == "library.db" ? test::sqlite_header(4096, 4096) : "");
      }
    };
    for (const auto& f : c.local_files) place(run.local_state(), f);
    for (const auto& f : c.legacy_files) place(run.legacy(), f);
    for (const auto& f : c.cache_folders) place(run.dir / "cache" / "ToviDesign" / f, "library.db");
    if (!c.error.empty()) {
      EXPECT_TRUE(run.resolve_error().starts_with(c.error));
      continue;
    }
    auto location = run.resolve();
    EXPECT_EQ(location.needs_first_use_choice, c.ask);
    EXPECT_EQ(location.legacy_libraries.size(), c.legacy_found);
  }
  // The leftover stays where it was.
  InstalledRun run;
  fs::create_directories(run.local_state());
  test::write_file(run.local_state() / "library.db-wal", "w");
  // The answer is dropped on purpose; the call itself already expects the resolve to fail.
  run.resolve_error();
  // The file was given one byte, unlike the empty one in the table, so truncating or recreating it
  // would show as well as deleting it.
  EXPECT_EQ(test::read_file(run.local_state() / "library.db-wal"), "w");
}

TEST(LibraryLocationTest, ARestoredLibraryIsActivatedForTheNextStart) {
  InstalledRun run;
  const fs::path restored = run.dir / "restored";
  test::make_library(restored);
  test::make_library(run.local_state());
  auto location = run.resolve();
  // False while LocalState is the running library; further down it is true, once the run uses
  // another library and LocalState can be switched back to.
  EXPECT_FALSE(default_library_state(location)) << "the default library is already running";
  auto same = check_profile_switch(location, location.state_dir.string(), "local-state");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message, "所选资料库就是当前资料库，无需切换");

  auto plan = check_profile_switch(location, restored.string(), "restored-backup");
  ASSERT_TRUE(plan) << plan.error().joined();
  auto activated = activate_profile(std::move(*plan));
  ASSERT_TRUE(activated) << activated.error().joined();
  EXPECT_EQ(*activated, fs::canonical(restored));
  // The running library stays; a second switch in this run is refused.
  auto second = check_profile_switch(location, restored.string(), "restored-backup");
  // The location still describes the run before the activation, while the record on disk already
  // names the restored folder. That mismatch is what refuses the second switch.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "运行中的资料库与保存的选择不一致，请重新启动后再切换");

  // Resolving again in the same process stands in for the next start, because the choice is read
  // back from the record.
  auto next = run.resolve();
  EXPECT_EQ(next.library_dir, fs::canonical(restored));
  // Only library_dir moves with the selection. state_dir stays LocalState, where the record itself
  // is kept, so a later start can find it.
  EXPECT_EQ(next.state_dir, run.local_state());
  EXPECT_TRUE(default_library_state(next));
  auto back = check_profile_switch(next, next.state_dir.string(), "local-state");
  ASSERT_TRUE(back) << back.error().joined();
  ASSERT_TRUE(activate_profile(std::move(*back)));
  EXPECT_EQ(run.resolve().library_dir, fs::canonical(run.local_state()));
}

TEST(LibraryLocationTest, SwitchesThatMustNotPass) {
  InstalledRun run;
  test::make_library(run.dir / "restored");
  // Together with the request for the temporary folder itself, this covers nesting both ways: a
  // library below LocalState, and a folder that contains LocalState.
  test::make_library(run.local_state() / "inside");
  fs::create_directories(run.dir / "with-leftover");
  test::make_library(run.dir / "with-leftover");
  // The library.db beside it is valid, so the empty journal alone must cause the refusal.
  test::write_file(run.dir / "with-leftover" / "library.db-journal", "");
  auto location = run.resolve();
  struct Case {
    std::string requested;
    std::string source;
    std::string error;
  };
  const Case cases[] = {
      {(run.local_state() / "inside").string(), "restored-backup", "恢复资料库不能与当前资料库或 LocalState 互相嵌套"},
      {run.dir.path().string(), "restored-backup", "恢复资料库不能与当前资料库或 LocalState 互相嵌套"},
      {(run.dir / "restored").string(), "local-state", "默认资料库位置无效"},
      {(run.dir / "with-leftover").string(), "restored-backup",
       "恢复目录仍有数据库辅助文件，不能视为已完成且关闭的恢复"},
      {"relative", "restored-backup", "资料库必须是绝对目录，不能包含上级路径跳转"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    auto plan = check_profile_switch(location, c.requested, c.source);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message, c.error);
  }
  // Both flags are off, as in a run that is not an installed one. The requested library is a good
  // one, so the refusal comes from the location.
  LibraryLocation overridden{run.dir / "x", run.dir / "x", {}, false, false};
  EXPECT_EQ(check_profile_switch(overridden, (run.dir / "restored").string(), "restored-backup").error().message,
            "资料库切换仅用于已安装的应用");
}

TEST(LibraryLocationTest, ARecordedLibraryThatWentAwayStopsTheStartAndKeepsTheRecord) {
  InstalledRun run;
  const fs::path restored = run.dir / "restored";
  test::make_library(restored);
  auto plan = check_profile_switch(run.resolve(), restored.string(), "restored-backup");
  ASSERT_TRUE(plan);
  ASSERT_TRUE(activate_profile(std::move(*plan)));
  // Snapshot of the control database's bytes, compared after the failed start to show that the
  // failure rewrote nothing.
  const std::string control = test::read_file(run.local_state() / kControlDbName);
  // The folder stays and only its database goes. The start must then fail; falling back to
  // LocalState would open a different library than the chosen one.
  fs::remove(restored / "library.db");
  EXPECT_TRUE(run.resolve_error().starts_with("已选资料库不可读取；原选择已保留，请重新连接其位置后启动"));
  EXPECT_EQ(test::read_file(run.local_state() / kControlDbName), control);
}

TEST(LibraryLocationTest, AnActivationUnderwayMakesAnotherFailAtOnce) {
  InstalledRun run;
  test::make_library(run.dir / "restored");
  const LibraryLocation location = run.resolve();
  auto plan = check_profile_switch(location, (run.dir / "restored").string(), "restored-backup");
  ASSERT_TRUE(plan);
  // Another process holds the activation lock, as a running activation does.
  int ready[2];
  // The first pipe tells the parent that the lock is held, the second keeps the child alive until
  // the parent closes its end.
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(release[1]);
    const int fd = ::open((fs::canonical(run.local_state()) / kActivationLockFile).c_str(), O_RDWR | O_CREAT, 0600);
    ::flock(fd, LOCK_EX);
    (void)!::write(ready[1], "r", 1);
    // Blocks until end of file, which comes only when no write end is left open. That is why the
    // child closed its own copy first. Its exit then drops the lock.
    char byte;
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  ::close(release[0]);
  ::close(ready[1]);
  char byte;
  // Returns once the child has written its byte, which it does after taking the lock, so the
  // activation below cannot run too early.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  // The holder is let go only after this call returns. An activation that waited for the lock
  // would hang here, so coming back at all shows that it fails at once.
  auto refused = activate_profile(std::move(*plan));
  ::close(release[1]);
  ::waitpid(holder, nullptr, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "另一个资料库切换正在进行");
  EXPECT_EQ(run.resolve().library_dir, run.local_state()) << "nothing was recorded";

  // Two processes activating from one check: exactly one switch is recorded,
  // the other is refused by the lock or by the changed selection.
  auto first = check_profile_switch(location, (run.dir / "restored").string(), "restored-backup");
  // Both checks are made before either activation, so the two plans start from the same recorded
  // selection.
  auto second = check_profile_switch(location, (run.dir / "restored").string(), "restored-backup");
  ASSERT_TRUE(first && second);
  // Captures the plan by reference, so the plan must outlive the race. After the fork each child
  // moves from its own copy of the memory, and the parent's plans stay as they were.
  const auto activate = [](ProfileSwitchPlan& plan) {
    return [&plan] {
      auto done = activate_profile(std::move(plan));
      // The exit code carries the result: 0 for a recorded switch, 1 for one of the two expected
      // refusals, 3 for an unexpected error, which would make the sorted codes {0, 3} and fail the
      // test.
      if (done) return 0;
      const std::string& m = done.error().message;
      return m == "另一个资料库切换正在进行" || m == "资料库选择保存失败，原选择已保留；尚未切换资料库" ? 1 : 3;
    };
  };
  auto codes = test::race_children({activate(*first), activate(*second)});
  // Either child may win, so the order of the codes means nothing.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{0, 1}));
  EXPECT_EQ(run.resolve().library_dir, fs::canonical(run.dir / "restored"));
}

}  // namespace
}  // namespace tovi
