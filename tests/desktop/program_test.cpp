// The real ToviDesign with the real tovi-core on a private display
// (tests/desktop/with_display.sh): a run holds the library, leaves its
// finish record when its window is closed, shows as interrupted after it
// was killed, and start failures end in the box and exit code 1.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "tests/desktop/desktop_program.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DesktopRun;
using test::eventually;
using test::run_process;
using test::wait_for_window;

// A copy of ToviDesign in a program folder of its own, with or without the
// real tovi-core in its native/bin.
struct ProgramFolder {
  test::TempDir dir;
  fs::path app = dir / "app";
  fs::path program = app / "ToviDesign";
  fs::path data = dir / "data";

  explicit ProgramFolder(bool with_core) {
    fs::create_directories(app);
    fs::copy_file(TOVI_DESKTOP_EXE, program);
    if (!with_core) return;
    fs::create_directories(app / "native" / "bin");
    fs::create_symlink(TOVI_CORE_EXE, app / "native" / "bin" / "tovi-core");
  }
  fs::path diagnostics_db() const { return data / ".diagnostics" / "diagnostics.db"; }
};

int64_t query_count(const fs::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  int64_t count = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
      count = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return count;
}

test::ProcessResult call_version(const fs::path& data) { return test::run_core(data, {"--call", "version"}); }

class RealProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TOVI_DISPLAY_TEST")) GTEST_SKIP() << "runs on a private display: tests/desktop/with_display.sh";
  }
};

TEST_F(RealProgramTest, ARunHoldsTheLibraryAndRecordsItsEndWhenClosed) {
  ProgramFolder folder(true);
  DesktopRun run(folder.program, folder.dir.path(), folder.data.string());
  ASSERT_FALSE(wait_for_window("ToviDesign").empty()) << run.err();

  auto locked = call_version(folder.data);
  EXPECT_NE(locked.exit_code, 0);
  EXPECT_NE(locked.err.find("此资料库已在另一个 ToviDesign 进程中打开"), std::string::npos) << locked.err;
  EXPECT_EQ(query_count(folder.diagnostics_db(), "SELECT count(*) FROM desktop_runs_v1"), 1);

  EXPECT_EQ(run_process({"wmctrl", "-c", "ToviDesign"}).exit_code, 0);
  ASSERT_TRUE(run.wait_exit());
  EXPECT_EQ(run.exit_code, 0) << run.err();
  EXPECT_EQ(query_count(folder.diagnostics_db(), "SELECT count(*) FROM desktop_runs_v1"), 0);
  // The core saw the end of its input and let go of the library.
  EXPECT_TRUE(eventually([&] { return call_version(folder.data).exit_code == 0; }));
}

TEST_F(RealProgramTest, AKilledRunShowsAsInterruptedAtTheNextStart) {
  ProgramFolder folder(true);
  {
    DesktopRun run(folder.program, folder.dir.path(), folder.data.string());
    ASSERT_FALSE(wait_for_window("ToviDesign").empty()) << run.err();
    kill(run.pid, SIGKILL);
    ASSERT_TRUE(run.wait_exit());
    EXPECT_EQ(run.signal, SIGKILL);
  }
  ASSERT_TRUE(eventually([&] { return call_version(folder.data).exit_code == 0; }));
  EXPECT_EQ(query_count(folder.diagnostics_db(), "SELECT count(*) FROM desktop_runs_v1"), 1);
  EXPECT_EQ(query_count(folder.diagnostics_db(), "SELECT count(*) FROM events WHERE code='host_unclean_exit'"), 0);

  DesktopRun next(folder.program, folder.dir.path(), folder.data.string());
  ASSERT_FALSE(wait_for_window("ToviDesign").empty()) << next.err();
  EXPECT_EQ(query_count(folder.diagnostics_db(), "SELECT count(*) FROM events WHERE code='host_unclean_exit'"), 1);
  EXPECT_EQ(run_process({"wmctrl", "-c", "ToviDesign"}).exit_code, 0);
  ASSERT_TRUE(next.wait_exit());
  EXPECT_EQ(next.exit_code, 0) << next.err();
}

TEST_F(RealProgramTest, StartFailuresShowTheBoxAndExitWithOne) {
  struct Case {
    const char* name;
    bool with_core;
    bool relative_data;
    const char* line;
  };
  const Case cases[] = {
      {"no tovi-core", false, false, "Error: 找不到 tovi-core，请重新安装完整的 ToviDesign 安装包\n"},
      {"relative TOVI_DATA_DIR", true, true, "Error: TOVI_DATA_DIR 必须是明确的绝对路径\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramFolder folder(c.with_core);
    DesktopRun run(folder.program, folder.dir.path(), c.relative_data ? "relative/data" : folder.data.string());
    const std::string box = wait_for_window("ToviDesign 无法启动");
    ASSERT_FALSE(box.empty()) << run.err();
    // The box is modal and waits: the program has not ended under it, and
    // standard error already says what the box says.
    EXPECT_FALSE(run.wait_exit(300ms));
    EXPECT_NE(run.err().find(c.line), std::string::npos) << run.err();
    EXPECT_EQ(run_process({"xdotool", "windowactivate", "--sync", box, "key", "--clearmodifiers", "Return"}).exit_code,
              0);
    ASSERT_TRUE(run.wait_exit());
    EXPECT_EQ(run.exit_code, 1);
    // Once: the end of the run does not say it again.
    EXPECT_EQ(run.err().find(c.line), run.err().rfind(c.line)) << run.err();
    // Nothing was recorded: the run ended before its begin record.
    EXPECT_FALSE(fs::exists(folder.data / ".diagnostics"));
  }
}

TEST_F(RealProgramTest, MediaSelfCheckArgumentErrorsEndWithoutABox) {
  struct Case {
    std::vector<std::string> args;
    const char* self_test;
    const char* line;
  };
  const Case cases[] = {
      {{"--media-self-check"}, "1", "Error: 请提供自测合成视频路径\n"},
      {{"--media-self-check", "/tmp/clip.mp4"}, "true", "Error: 媒体自测需要 TOVI_SELF_TEST=1\n"},
      {{"--media-self-check", "/tmp/clip.mp4"}, nullptr, "Error: 媒体自测需要 TOVI_SELF_TEST=1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ProgramFolder folder(true);
    test::ScopedEnv self_test("TOVI_SELF_TEST", c.self_test);
    DesktopRun run(folder.program, folder.dir.path(), folder.data.string(), c.args);
    ASSERT_TRUE(run.wait_exit());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err(), c.line);
    EXPECT_FALSE(fs::exists(folder.data));
  }
}

}  // namespace
}  // namespace tovi
