// The real ToviDesign as an installed run (no TOVI_DATA_DIR, private XDG
// folders) on a private display (tests/desktop/with_display.sh): the
// question about earlier libraries, a restored library activated through
// the page bridge and opened at the next start, and crash receipts.
#include <signal.h>

#include <gtest/gtest.h>

#include "desktop/host_crashes.h"
#include "tests/core/service/board_import_fixtures.h"
#include "tests/desktop/desktop_program.h"
#include "tests/desktop/library_fixtures.h"
#include "tests/desktop/page_program.h"

namespace tovi::installed_run_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DesktopRun;
using test::PageProgram;
using test::run_process;
using test::wait_for_window;

// Runs the desktop program on a private display, works its windows with xdotool and wmctrl, and
// judges it by the page's reports, its exit code and what the core was given. The fixture points
// the XDG folders at a temporary place, so an installed run keeps its default library there. Runs
// within one test share those folders and the fake core's log, so their order matters: an earlier
// run leaves the answer, selection or receipt that a later one must find. Each run has to exit
// before the next one starts.
class InstalledProgramTest : public testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so no window opens on a developer's own
  // display.
  void SetUp() override {
    if (!std::getenv("TOVI_DISPLAY_TEST")) GTEST_SKIP() << "runs on a private display: tests/desktop/with_display.sh";
  }
  // Has to stay the first member: the variables below build their values from it. Members are
  // destroyed in reverse order, so the environment is put back before the folder goes.
  test::TempDir xdg;
  test::ScopedEnv data_home{"XDG_DATA_HOME", (xdg / "data").c_str()};
  test::ScopedEnv cache_home{"XDG_CACHE_HOME", (xdg / "cache").c_str()};
  test::ScopedEnv local_app_data{"LOCALAPPDATA", nullptr};
  fs::path local_state() const { return xdg / "data" / "ToviDesign"; }
};

constexpr const char kPromptTitle[] = "ToviDesign 资料库迁移";

// One xdotool call activates the window, waits for that to happen and then sends the key, so the
// key cannot go to the window that had the focus before. The exit code only tells that the key was
// sent; callers check its effect by what follows.
void answer(const std::string& window, const char* key) {
  EXPECT_EQ(run_process({"xdotool", "windowactivate", "--sync", window, "key", "--clearmodifiers", key}).exit_code, 0);
}

// The service starts of the core (one-shot diagnostics runs left out).
std::vector<Json> service_starts(const PageProgram& app) {
  std::vector<Json> out;
  for (auto& start : app.core.events_of("start"))
    if (start["argv"].empty()) out.push_back(start);
  return out;
}

// Looks once, without waiting, and compares the whole title: "ToviDesign" does not match the
// migration prompt, whose title begins the same way.
bool window_listed(const std::string& title) {
  for (const auto& [id, name] : test::listed_windows())
    if (name == title) return true;
  return false;
}

// Three starts over the same folders. Escape leaves no answer behind, so the second start asks
// again; alt+y is remembered, so the third goes straight to the main window.
TEST_F(InstalledProgramTest, EarlierLibrariesAreAskedAboutOnceAndNoEndsBeforeAnything) {
  test::make_library(xdg / "data" / "ToviDesign Native");
  PageProgram app("report('page');");
  {
    DesktopRun run(app.program, app.core.dir.path(), "");
    const std::string box = wait_for_window(kPromptTitle);
    ASSERT_FALSE(box.empty()) << run.err();
    answer(box, "Escape");
    ASSERT_TRUE(run.wait_exit());
    EXPECT_EQ(run.exit_code, 0) << run.err();
    // The fake core logs its starts, one-shot runs included, so an empty log shows that none was
    // launched.
    EXPECT_TRUE(app.core.events().empty()) << "no run record and no core";
  }
  {
    DesktopRun run(app.program, app.core.dir.path(), "");
    const std::string box = wait_for_window(kPromptTitle);
    ASSERT_FALSE(box.empty()) << run.err();
    answer(box, "alt+y");
    ASSERT_TRUE(app.wait_report("page")) << run.err();
    const auto starts = service_starts(app);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["env"]["TOVI_DATA_DIR"], local_state().string());
    // Asks the window to close as a user would, so the program ends in its ordinary way before the
    // next start.
    EXPECT_EQ(run_process({"wmctrl", "-c", "ToviDesign"}).exit_code, 0);
    ASSERT_TRUE(run.wait_exit());
  }
  DesktopRun again(app.program, app.core.dir.path(), "");
  // The main window has to be up before the prompt is looked for; checked earlier, its absence
  // would prove nothing.
  ASSERT_FALSE(wait_for_window("ToviDesign").empty()) << again.err();
  EXPECT_FALSE(window_listed(kPromptTitle)) << "asked only once";
  EXPECT_EQ(run_process({"wmctrl", "-c", "ToviDesign"}).exit_code, 0);
  ASSERT_TRUE(again.wait_exit());
}

// The first run activates the restored folder but keeps its own library open; only the second
// run's core gets the new folder.
TEST_F(InstalledProgramTest, ARestoredLibraryActivatedThroughTheBridgeOpensAtTheNextStart) {
  test::TempDir elsewhere;
  const fs::path restored = elsewhere / "restored";
  // The real core creates the library, because activation checks the folder on disk and the fake
  // core's scripted restore writes nothing there.
  auto made = test::run_core(restored, {"--call", "version"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // Canonical, since this text is compared as it stands with the replies and with the core's
  // environment.
  const std::string folder = fs::canonical(restored).string();
  PageProgram app(R"JS(
(async function () {
  var restored = await call('storageRestore', ['/backup.zip']);
  report('restored', restored);
  var activated = await call('storageActivateRestored', [restored[1].dataDir]);
  report('activated', activated);
})();
)JS",
                  false, Json{{"storageRestore", {{"result", {{"dataDir", folder}}}}}});
  {
    DesktopRun run(app.program, app.core.dir.path(), "");
    auto restored_reply = app.wait_report("restored");
    ASSERT_TRUE(restored_reply) << run.err();
    // The scripted core reply holds only dataDir; canActivate is added on the way to the page. A
    // call answers with a pair whose first slot is null on success, as the activation reply below
    // shows.
    EXPECT_EQ((*restored_reply)[1][1], (Json{{"dataDir", folder}, {"canActivate", true}}));
    auto activated = app.wait_report("activated");
    ASSERT_TRUE(activated) << run.err();
    EXPECT_EQ((*activated)[1], Json::array({nullptr, Json{{"dataDir", folder}}}));
    EXPECT_EQ(run_process({"wmctrl", "-c", "ToviDesign"}).exit_code, 0);
    ASSERT_TRUE(run.wait_exit());
  }
  DesktopRun next(app.program, app.core.dir.path(), "");
  // The log runs on across both starts, so index 0 is the first run's core and index 1 the
  // second's.
  ASSERT_TRUE(test::eventually([&] { return service_starts(app).size() == 2; })) << next.err();
  EXPECT_EQ(service_starts(app)[0]["env"]["TOVI_DATA_DIR"], local_state().string());
  EXPECT_EQ(service_starts(app)[1]["env"]["TOVI_DATA_DIR"], folder);
}

// The receipt is followed the whole way: written by the dying program, sent to a one-shot core run
// by the next start, and found again by asking the real core.
TEST_F(InstalledProgramTest, AFatalSignalLeavesAReceiptThatTheNextStartHandsToTheCore) {
  PageProgram app(R"JS(
window.toviEvent = function (name) { report('event', name); };
report('page');
)JS",
                  true);
  const fs::path data = app.core.data;
  const fs::path receipts = data / ".diagnostics" / kHostCrashFolder;
  {
    DesktopRun run(app.program, app.core.dir.path(), data.string());
    ASSERT_TRUE(app.wait_report("page")) << run.err();
    ::kill(run.pid, SIGSEGV);
    ASSERT_TRUE(run.wait_exit());
    EXPECT_EQ(run.signal, SIGSEGV);
  }
  ASSERT_EQ(test::names_in(receipts).size(), 1u);
  // The receipt's line begins with the signal number, and SIGSEGV is 11 on Linux.
  EXPECT_TRUE(test::read_file(receipts / test::names_in(receipts)[0]).starts_with("11 "));
  // The killed run's core lets go of the library once its input closes.
  ASSERT_TRUE(test::eventually([&] { return test::run_core(data, {"--call", "version"}).exit_code == 0; }));
  DesktopRun next(app.program, app.core.dir.path(), data.string());
  // The import is a separate diagnostics run of the core, with the method name in argv[1], so it
  // is awaited in the log and not in the page's reports.
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& run : app.core.events_of("diagnostics"))
      if (run["argv"][1] == "diagnosticsImportHostCrashes") return true;
    return false;
  })) << next.err();
  Json handed;
  for (const auto& run : app.core.events_of("diagnostics"))
    if (run["argv"][1] == "diagnosticsImportHostCrashes") handed = Json::parse(run["stdin"].get<std::string>());
  // The handed JSON is a list with one entry per receipt. Had no run matched, handed would still
  // be null, whose size is 0, and the test would stop here.
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0]["code"], "host_access_violation");
  // The real core kept it and armed the crash prompt.
  auto pending =
      test::run_process({TOVI_CORE_EXE, "--diagnostics", "diagnosticsPendingCrashPrompt", "[]"},
                        {{"TOVI_DATA_DIR", data.string()}, {"TOVI_DIAGNOSTICS_DIR", (data / ".diagnostics").string()}});
  EXPECT_NE(pending.out.find("\"id\":\""), std::string::npos) << pending.out << pending.err;
}

// Two real cores compete for one library, so the refusal comes from the real lock and not from a
// script.
TEST_F(InstalledProgramTest, AHeldLibraryEndsInTheRecoveryWindowWhoseReportSavesAsAZip) {
  test::TempDir dir;
  const fs::path app = dir / "app";
  fs::create_directories(app / "native" / "bin");
  fs::copy_file(TOVI_DESKTOP_EXE, app / "ToviDesign");
  fs::create_symlink(TOVI_CORE_EXE, app / "native" / "bin" / "tovi-core");
  const fs::path data = dir / "data";
  test::CoreSession holder(data);
  holder.send_line(R"({"id":1,"method":"version"})");
  // The reply shows that the holder has opened the library. Starting the program before it could
  // let the program's own core win.
  ASSERT_NE(holder.read_line(), "");

  DesktopRun run(app / "ToviDesign", dir.path(), data.string());
  const std::string box = wait_for_window("ToviDesign 无法启动");
  ASSERT_FALSE(box.empty()) << run.err();
  answer(box, "alt+y");
  const std::string window = wait_for_window("ToviDesign 诊断");
  ASSERT_FALSE(window.empty()) << run.err();
  // "另存为 ZIP" holds the focus once the page has loaded: Return until the
  // chooser shows (a Return before the page is there does nothing).
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  // Each turn sends one Return and gives the chooser 3 seconds to show, so a slow page costs more
  // turns and not a failure, up to 120 seconds in all.
  while (!window_listed("保存 ToviDesign 诊断包") && std::chrono::steady_clock::now() < give_up) {
    answer(window, "Return");
    test::eventually([&] { return window_listed("保存 ToviDesign 诊断包"); }, 3s);
  }
  std::string chooser;
  chooser = wait_for_window("保存 ToviDesign 诊断包");
  const fs::path zip = dir / "report.zip";
  // ctrl+a selects the suggested name so that the typed path replaces it instead of being added to
  // it.
  EXPECT_EQ(run_process({"xdotool", "windowactivate", "--sync", chooser, "key", "--clearmodifiers", "ctrl+a", "type",
                         "--delay", "5", zip.string()})
                .exit_code,
            0);
  answer(chooser, "Return");
  ASSERT_TRUE(test::eventually([&] { return fs::exists(zip); })) << run.err();
  // The file can exist before its last bytes are written, so the archive test is repeated until it
  // passes.
  EXPECT_TRUE(test::eventually([&] { return run_process({"unzip", "-t", zip.string()}).exit_code == 0; }));
  answer(window, "Escape");
  ASSERT_TRUE(run.wait_exit());
  // Saving the report does not turn the failed start into a success.
  EXPECT_EQ(run.exit_code, 1);
}

TEST_F(InstalledProgramTest, ALinkedHomeKeepsAnImportedBoardsOriginals) {
  // $HOME is a link; the library under it holds a board whose files the
  // import stored by their real paths.
  test::TempDir dir;
  // Canonical from the start, so that the only link in play is the home link made below and the
  // paths can be compared as text.
  const fs::path real_home = fs::canonical(dir.path()) / "real-home";
  fs::create_directories(real_home);
  fs::create_directory_symlink(real_home, dir / "home");
  const fs::path library = real_home / ".local" / "share" / "ToviDesign";
  fs::create_directories(library);
  const test::ImportedBoard board = test::import_board(library, dir.path());
  ASSERT_EQ(board.files.size(), 3u);
  ASSERT_EQ(board.folder.parent_path(), library / "zurar-media");

  test::ScopedEnv home("HOME", (dir / "home").c_str());
  // Overrides the fixture's XDG_DATA_HOME for this test, so that the library is found under
  // $HOME/.local/share, which leads through the link.
  test::ScopedEnv no_data_home("XDG_DATA_HOME", nullptr);
  PageProgram app("report('page');", true);
  {
    DesktopRun run(app.program, app.core.dir.path(), "");
    ASSERT_TRUE(app.wait_report("page")) << run.err();
    const auto starts = service_starts(app);
    ASSERT_EQ(starts.size(), 1u);
    // The core must get the real path and not the one through the link, because the board's files
    // were stored under real paths.
    EXPECT_EQ(starts[0]["env"]["TOVI_DATA_DIR"], library.string());
    // Read while the program runs and again after it has exited, so files lost at the start or at
    // the end both show.
    for (size_t i = 0; i < board.files.size(); ++i)
      EXPECT_EQ(test::read_file(board.files[i]), board.bytes[i]) << board.files[i];
    EXPECT_EQ(run_process({"wmctrl", "-c", "ToviDesign"}).exit_code, 0);
    ASSERT_TRUE(run.wait_exit());
  }
  for (size_t i = 0; i < board.files.size(); ++i)
    EXPECT_EQ(test::read_file(board.files[i]), board.bytes[i]) << board.files[i];
}

}  // namespace
}  // namespace tovi::installed_run_test
