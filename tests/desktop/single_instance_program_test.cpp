// Single instance of the real ToviDesign on a private display: second
// starts exit at once without a core and bring the first main window
// forward; a killed run's socket is taken over; a start finding only its
// workspace name held (as an older version holds it) signals that holder.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>

#include "desktop/single_instance.h"
#include "tests/desktop/desktop_program.h"
#include "tests/desktop/page_program.h"

namespace tovi {
namespace {

using namespace std::chrono_literals;
using test::DesktopRun;
using test::eventually;
using test::PageProgram;
using test::run_process;
using test::wait_for_window;

class SingleInstanceProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TOVI_DISPLAY_TEST")) GTEST_SKIP() << "runs on a private display: tests/desktop/with_display.sh";
  }
};

// Starts of the core to serve (diagnostics runs start it with arguments).
size_t core_starts(const PageProgram& app) {
  size_t count = 0;
  for (const auto& e : app.core.events_of("start"))
    if (e["argv"].empty()) ++count;
  return count;
}

// The number in an xprop line such as "_NET_ACTIVE_WINDOW(WINDOW): window id # 0x1a00003".
unsigned long last_number(const std::string& text) {
  const auto at = text.find_last_of(' ');
  return std::stoul(text.substr(at + 1), nullptr, 0);
}

bool shown_and_active(const std::string& window) {
  const auto state = run_process({"xwininfo", "-id", window});
  const auto active = run_process({"xprop", "-root", "_NET_ACTIVE_WINDOW"});
  return state.out.find("Map State: IsViewable") != std::string::npos &&
         last_number(active.out) == std::stoul(window, nullptr, 0);
}

TEST_F(SingleInstanceProgramTest, SecondStartsExitAndBringTheHiddenMainWindowForward) {
  PageProgram app("");
  DesktopRun first(app.program, app.core.dir.path(), app.core.data.string());
  const std::string main = wait_for_window("ToviDesign");
  ASSERT_FALSE(main.empty()) << first.err();
  ASSERT_TRUE(eventually([&] { return core_starts(app) == 1; }));
  ASSERT_EQ(run_process({"xdotool", "windowunmap", "--sync", main}).exit_code, 0);
  ASSERT_FALSE(shown_and_active(main));

  // Three quick second starts: each exits 0, and one program is left.
  std::vector<std::unique_ptr<DesktopRun>> seconds;
  for (int i = 0; i < 3; ++i)
    seconds.push_back(std::make_unique<DesktopRun>(app.program, app.core.dir.path(), app.core.data.string()));
  for (auto& second : seconds) {
    ASSERT_TRUE(second->wait_exit());
    EXPECT_EQ(second->exit_code, 0) << second->err();
  }
  EXPECT_TRUE(eventually([&] { return shown_and_active(main); }));
  EXPECT_EQ(core_starts(app), 1u);
  EXPECT_FALSE(first.wait_exit(200ms));
  EXPECT_EQ(run_process({"wmctrl", "-c", "ToviDesign"}).exit_code, 0);
  ASSERT_TRUE(first.wait_exit());
  EXPECT_EQ(first.exit_code, 0) << first.err();
}

TEST_F(SingleInstanceProgramTest, AKilledRunsSocketIsTakenOver) {
  PageProgram app("");
  {
    DesktopRun killed(app.program, app.core.dir.path(), app.core.data.string());
    ASSERT_FALSE(wait_for_window("ToviDesign").empty()) << killed.err();
    kill(killed.pid, SIGKILL);
    ASSERT_TRUE(killed.wait_exit());
  }
  const auto runtime = instance_folder();
  ASSERT_TRUE(runtime);
  EXPECT_TRUE(std::filesystem::is_socket(*runtime / "ToviDesign.Desktop.sock"));
  ASSERT_TRUE(eventually([&] {
    for (const auto& [id, title] : test::listed_windows())
      if (title == "ToviDesign") return false;
    return true;
  }));

  DesktopRun next(app.program, app.core.dir.path(), app.core.data.string());
  const std::string main = wait_for_window("ToviDesign");
  ASSERT_FALSE(main.empty()) << next.err();
  DesktopRun second(app.program, app.core.dir.path(), app.core.data.string());
  ASSERT_TRUE(second.wait_exit());
  EXPECT_EQ(second.exit_code, 0) << second.err();
  EXPECT_FALSE(next.wait_exit(200ms)) << next.err();
}

TEST_F(SingleInstanceProgramTest, AStartFindingOnlyItsWorkspaceHeldSignalsTheHolder) {
  PageProgram app("");
  auto name = workspace_event_name(app.core.data);
  ASSERT_TRUE(name) << name.error().joined();
  auto held = create_named_event(*name);
  ASSERT_TRUE(held) << held.error().joined();
  ASSERT_EQ(held->outcome, NamedEventOutcome::kCreated);

  DesktopRun start(app.program, app.core.dir.path(), app.core.data.string());
  ASSERT_TRUE(start.wait_exit());
  EXPECT_EQ(start.exit_code, 0) << start.err();
  const int peer = ::accept(held->listen_fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  char byte = 0;
  EXPECT_EQ(::recv(peer, &byte, 1, 0), 1);
  ::close(peer);
  EXPECT_EQ(core_starts(app), 0u);
  // It let go of the desktop name on its way out.
  auto desktop = create_named_event("Local\\ToviDesign.Desktop");
  ASSERT_TRUE(desktop) << desktop.error().joined();
  EXPECT_EQ(desktop->outcome, NamedEventOutcome::kCreated);
}

}  // namespace
}  // namespace tovi
