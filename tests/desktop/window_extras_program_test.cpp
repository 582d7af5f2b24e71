// Window extras of the real ToviDesign on a private display with openbox:
// pinning a window above the others, and the in-app browser.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "tests/desktop/desktop_program.h"
#include "tests/desktop/page_program.h"
#include "tests/support/stand_in_server.h"

namespace tovi {
namespace {

using namespace std::chrono_literals;
using test::DesktopRun;
using test::PageProgram;
using test::run_process;
using test::wait_for_window;
using test::window_position;
namespace fs = std::filesystem;

class WindowExtrasProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TOVI_DISPLAY_TEST")) GTEST_SKIP() << "runs on a private display: tests/desktop/with_display.sh";
  }
};

bool kept_above(const std::string& window) {
  return run_process({"xprop", "-id", window, "_NET_WM_STATE"}).out.find("_NET_WM_STATE_ABOVE") != std::string::npos;
}

TEST_F(WindowExtrasProgramTest, PinningReachesTheWindowManagerAndOnlyThatWindowsPages) {
  PageProgram app(R"JS(
window.toviEvent = function (name, value) { report('event', role, name, value); };
(async function () {
  await sleep(500);
  if (role === 'main') {
    var opened = await call('openAssetWindow', ['role=second', 'Second', false]);
    report('opened', opened[0], opened[1]);
    return;
  }
  report('query', await call('getPinState'));
  report('toggle', await call('togglePinWindow'));
  report('set', await call('togglePinWindow', [true]));
  report('after', await call('getPinState'));
  // The test takes the pin away through the window manager.
  for (var state = true; state; state = (await call('getPinState'))[1]) await sleep(50);
  report('unpin', await call('togglePinWindow', [false]));
  report('done');
})();
)JS");
  DesktopRun run(app.program, app.core.dir.path(), app.core.data.string());
  ASSERT_TRUE(app.wait_report("after")) << run.err();
  const std::string second = wait_for_window("Second");
  ASSERT_FALSE(second.empty());
  EXPECT_TRUE(kept_above(second));
  EXPECT_FALSE(kept_above(wait_for_window("ToviDesign")));
  ASSERT_EQ(run_process({"wmctrl", "-i", "-r", second, "-b", "remove,above"}).exit_code, 0);
  ASSERT_TRUE(app.wait_report("done")) << run.err();

  EXPECT_EQ(*app.report("query"), Json::parse(R"(["query",[null,false]])"));
  EXPECT_EQ(*app.report("toggle"), Json::parse(R"(["toggle",[null,true]])"));
  // Asking for the state it already has changes nothing and tells nobody.
  EXPECT_EQ(*app.report("set"), Json::parse(R"(["set",[null,true]])"));
  EXPECT_EQ(*app.report("after"), Json::parse(R"(["after",[null,true]])"));
  // Already unpinned by the window manager: no change to announce.
  EXPECT_EQ(*app.report("unpin"), Json::parse(R"(["unpin",[null,false]])"));
  std::vector<Json> events;
  for (const auto& r : app.reports())
    if (r[0] == "event") events.push_back(r);
  EXPECT_EQ(events, (std::vector<Json>{
                        Json::parse(R"(["event","second","pin-changed",true])"),
                    }))
      << Json(events).dump();
  EXPECT_FALSE(kept_above(second));
}

// The titles of the listed windows.
std::vector<std::string> window_titles() {
  std::vector<std::string> titles;
  for (const auto& [id, title] : test::listed_windows()) titles.push_back(title);
  std::sort(titles.begin(), titles.end());
  return titles;
}

TEST_F(WindowExtrasProgramTest, OutsidePagesOpenInTheInAppBrowserWithoutTheBridge) {
  test::TempDir routes_dir;
  const fs::path routes = routes_dir / "routes.json";
  // Each page tells the server what it can reach.
  const Json page = {{"status", 200},
                     {"headers", {{"Content-Type", "text/html"}}},
                     {"body",
                      "<script>fetch('/seen?ipc=' + typeof window.ipc + '&handler=' + typeof "
                      "(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc));"
                      "fetch('tovi://app/index.html').then(function () { fetch('/tovi-loaded'); },"
                      "function () { fetch('/tovi-failed'); });</script>"}};
  Json table = Json::object();
  for (const char* path : {"/a.html", "/b.html", "/c.html", "/d.html"}) table[path] = page;
  test::write_file(routes, to_compact(table));
  test::StandInOptions options;
  options.routes = routes;
  test::StandInServer server(options);
  // Each page goes on to the next only once the test has seen the last one
  // report and try the tovi scheme (a page replaced in its tab before then
  // would never get to it): the fake core holds the page's "next" call.
  test::TempDir gates;
  Json rules = Json::object();
  for (const char* step : {"next1", "next2", "next3"})
    rules[step] = {{"result", nullptr}, {"waitForFile", (gates / step).string()}};
  const auto tried = [&] {
    size_t schemes = 0, seen = 0;
    for (const auto& path : server.requested_paths()) {
      schemes += path == "/tovi-failed" || path == "/tovi-loaded";
      seen += path.rfind("/seen", 0) == 0;
    }
    return std::min(schemes, seen);
  };
  const auto release = [&](size_t pages, const char* step) {
    EXPECT_TRUE(test::eventually([&] { return tried() >= pages; })) << step;
    test::write_file(gates / step, "");
  };
  PageProgram app("var origin = '" + server.origin() + R"JS(';
(async function () {
  await sleep(500);
  report('ftp', await call('openInAppWeb', ['ftp://127.0.0.1/a.html']));
  report('about', await call('openInAppWeb', ['about:blank']));
  report('first', await call('openInAppWeb', [origin + '/a.html', 'First']));
  await call('next1');
  report('second', await call('openInAppWeb', [origin + '/b.html', 'Second']));
  await call('next2');
  report('third', await call('openInAppWeb', [origin + '/c.html', 'Third', true]));
  await call('next3');
  report('fourth', await call('openInAppWeb', [origin + '/d.html', 'Fourth']));
  report('done');
})();
)JS",
                  false, rules);
  DesktopRun run(app.program, app.core.dir.path(), app.core.data.string());
  release(1, "next1");
  ASSERT_TRUE(app.wait_report("second")) << run.err();
  // One in-app tab, reused: its window shows the new title.
  ASSERT_FALSE(wait_for_window("Second").empty());
  {
    const std::vector<std::string> wanted{"Second", "ToviDesign"};
    EXPECT_TRUE(test::eventually([&] { return window_titles() == wanted; })) << Json(window_titles()).dump();
  }
  release(2, "next2");
  release(3, "next3");
  ASSERT_TRUE(app.wait_report("done")) << run.err();
  // The lower id of the two in-app tabs takes the plain request.
  ASSERT_FALSE(wait_for_window("Fourth").empty());
  {
    const std::vector<std::string> wanted{"Fourth", "Third", "ToviDesign"};
    EXPECT_TRUE(test::eventually([&] { return window_titles() == wanted; })) << Json(window_titles()).dump();
  }

  for (const char* refused : {"ftp", "about"})
    EXPECT_EQ(app.report(refused), Json::parse(std::string(R"([")") + refused + R"(",["仅支持打开网页地址",null]])"));
  for (const char* opened : {"first", "second", "third", "fourth"})
    EXPECT_EQ(app.report(opened), Json::parse(std::string(R"([")") + opened + R"(",[null,true]])"));
  ASSERT_TRUE(test::eventually([&] { return tried() == 4; }));
  size_t seen = 0;
  for (const auto& path : server.requested_paths()) {
    EXPECT_NE(path, "/tovi-loaded");
    if (path.rfind("/seen", 0) != 0) continue;
    ++seen;
    EXPECT_EQ(path, "/seen?ipc=undefined&handler=undefined");
  }
  EXPECT_EQ(seen, 4u);
}

// Presses the left button at (x, y) inside `window`, moves the pointer in
// small steps and lets go; answers whether the window moved within `wait`
// (long when it must move, short when it must stay).
bool press_and_move(const std::string& window, int x, int y, std::chrono::milliseconds wait) {
  const auto before = window_position(window);
  auto xdo = [](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    EXPECT_EQ(run_process(args).exit_code, 0);
    std::this_thread::sleep_for(100ms);
  };
  xdo({"windowactivate", "--sync", window});
  xdo({"mousemove", "--window", window, std::to_string(x), std::to_string(y)});
  xdo({"mousedown", "1"});
  for (int step = 1; step <= 6; ++step) xdo({"mousemove_relative", "--", "20", "15"});
  xdo({"mouseup", "1"});
  return test::eventually([&] { return window_position(window) != before; }, wait);
}

// Presses the left button at (x, y) inside `window` and, holding it, moves
// the pointer a step at a time until the window follows (the press reaches
// the program through its page, late on a busy machine), then lets go.
// Answers whether it followed within `wait`.
bool drag_until_moved(const std::string& window, int x, int y, std::chrono::milliseconds wait) {
  const auto before = window_position(window);
  auto xdo = [](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    EXPECT_EQ(run_process(args).exit_code, 0);
  };
  xdo({"windowactivate", "--sync", window});
  xdo({"mousemove", "--window", window, std::to_string(x), std::to_string(y)});
  xdo({"mousedown", "1"});
  int step = 0;
  const bool moved = test::eventually(
      [&] {
        // Back and forth, so the pointer stays on the screen however long it takes.
        const bool out = (step++ / 10) % 2 == 0;
        xdo({"mousemove_relative", "--", out ? "8" : "-8", out ? "6" : "-6"});
        return window_position(window) != before;
      },
      wait);
  xdo({"mouseup", "1"});
  return moved;
}

TEST_F(WindowExtrasProgramTest, APressInTheBandAboveAnInAppPageMovesItsWindow) {
  struct Case {
    const char* scale;
    int y;
    bool moves;
  };
  const Case cases[] = {{"1", 10, true}, {"1", 30, false}, {"2", 30, true}, {"2", 40, false}};
  test::TempDir routes_dir;
  const fs::path routes = routes_dir / "routes.json";
  test::write_file(routes, to_compact(Json{{"/page.html", {{"status", 200}, {"body", "<p>page</p>"}}}}));
  test::StandInOptions options;
  options.routes = routes;
  test::StandInServer server(options);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("scale ") + c.scale + " at " + std::to_string(c.y));
    test::ScopedEnv scale("GDK_SCALE", c.scale);
    PageProgram app("(async function () { await sleep(300); report('opened', await call('openInAppWeb', ['" +
                    server.origin() + "/page.html', 'Band'])); })();");
    DesktopRun run(app.program, app.core.dir.path(), app.core.data.string());
    ASSERT_TRUE(app.wait_report("opened")) << run.err();
    const std::string band = wait_for_window("Band");
    ASSERT_FALSE(band.empty());
    const auto placed = window_position(band);
    ASSERT_EQ(run_process({"wmctrl", "-i", "-r", band, "-e", "0,100,100,-1,-1"}).exit_code, 0);
    test::settle_window(band, placed);
    if (c.moves) {
      EXPECT_TRUE(drag_until_moved(band, 300, c.y, 120s));
    } else {
      EXPECT_FALSE(press_and_move(band, 300, c.y, 300ms));
    }
  }
}

// Presses the left button at (x, y) inside `window`, moves the held pointer
// away and lets go.
void press_and_leave(const std::string& window, int x, int y) {
  for (std::vector<std::string> args : {std::vector<std::string>{"windowactivate", "--sync", window},
                                        {"mousemove", "--window", window, std::to_string(x), std::to_string(y)},
                                        {"mousedown", "1"},
                                        {"mousemove_relative", "--", "-120", "60"},
                                        {"mouseup", "1"}}) {
    args.insert(args.begin(), "xdotool");
    EXPECT_EQ(run_process(args).exit_code, 0);
  }
}

// The window that has the keyboard, as a window id of wmctrl's form.
bool has_keyboard(const std::string& window) {
  const std::string focused = run_process({"xdotool", "getwindowfocus"}).out;
  return !focused.empty() && std::stoul(focused) == std::stoul(window, nullptr, 16);
}

// Each step waits for what the program shows (a move, a focus, a closed
// window, a report), never for a time: the page hears the pointer and the
// keys later than the window manager does on a busy machine.
TEST_F(WindowExtrasProgramTest, TheInspectorShowsValuesInertlyAndMovesOnlyFromItsHeader) {
  test::StandInServer server;
  test::TempDir gates;
  const fs::path closed = gates / "closed";
  PageProgram app("var origin = '" + server.origin() + R"JS(';
(async function () {
  await sleep(300);
  report('opened', await call('openToolInspector', [{title: '  Result  ', rows: [
    {label: '<b>&"\'', value: '<img src="' + origin + '/img">'},
    {label: 'n', value: null}]}]));
  // Answered once the test has seen the inspector close.
  while ((await call('inspectorClosed'))[0] !== null) {}
  report('still running');
})();
)JS",
                  false, Json{{"inspectorClosed", {{"result", nullptr}, {"waitForFile", closed.string()}}}});
  DesktopRun run(app.program, app.core.dir.path(), app.core.data.string());
  ASSERT_TRUE(app.wait_report("opened")) << run.err() << Json(app.reports()).dump();
  EXPECT_EQ(*app.report("opened"), Json::parse(R"(["opened",[null,true]])"));
  const std::string inspector = wait_for_window("Result");
  ASSERT_FALSE(inspector.empty());
  const auto placed = window_position(inspector);
  ASSERT_EQ(run_process({"wmctrl", "-i", "-r", inspector, "-e", "0,100,100,-1,-1"}).exit_code, 0);
  test::settle_window(inspector, placed);

  EXPECT_TRUE(drag_until_moved(inspector, 60, 24, 120s));
  // The close button sits at the header's right end; a press that leaves
  // it is neither a click nor a drag. The header's next drag shows the page
  // has heard that press: the window is still there, where it was.
  const std::string size = run_process({"xdotool", "getwindowgeometry", inspector}).out;
  const int width = std::stoi(size.substr(size.find("Geometry: ") + 10));
  const auto before_button = window_position(inspector);
  press_and_leave(inspector, width - 45, 24);
  const auto after_button = window_position(inspector);
  EXPECT_TRUE(drag_until_moved(inspector, 60, 24, 120s));
  EXPECT_EQ(after_button, before_button);
  ASSERT_FALSE(wait_for_window("Result").empty()) << run.err();

  // A click on the header is let go before the page has heard its press:
  // no move may begin then, or the window manager would drag the window
  // after the free pointer and take the next key for itself.
  for (std::vector<std::string> args : {std::vector<std::string>{"windowactivate", "--sync", inspector},
                                        {"mousemove", "--window", inspector, "60", "24"},
                                        {"click", "1"}}) {
    args.insert(args.begin(), "xdotool");
    EXPECT_EQ(run_process(args).exit_code, 0);
  }
  EXPECT_EQ(run_process({"xdotool", "windowactivate", "--sync", inspector}).exit_code, 0);
  EXPECT_TRUE(test::eventually([&] { return has_keyboard(inspector); }));
  EXPECT_EQ(run_process({"xdotool", "key", "Escape"}).exit_code, 0);
  EXPECT_TRUE(test::eventually([&] {
    for (const auto& [id, title] : test::listed_windows())
      if (title == "Result") return false;
    return true;
  }));
  EXPECT_TRUE(server.requested_paths().empty());
  // The run goes on without it: its page still calls and reports.
  test::write_file(closed, "");
  EXPECT_TRUE(app.wait_report("still running")) << run.err();
  EXPECT_FALSE(run.wait_exit(0ms));
}

// The stand-in tray host of tests/desktop/fake_status_notifier.py, and
// the clicks the test asks it for.
struct TrayHost {
  test::TempDir dir;
  fs::path record = dir / "tray.log";
  pid_t pid = -1;

  TrayHost() {
    std::vector<std::string> argv{"/usr/bin/python3", TOVI_SOURCE_DIR "/tests/desktop/fake_status_notifier.py",
                                  record.string()};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
    EXPECT_TRUE(noted("ready"));
  }
  ~TrayHost() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  bool noted(const std::string& line) const {
    return test::eventually(
        [&] { return fs::exists(record) && test::read_file(record).find(line + "\n") != std::string::npos; });
  }
  void click(const std::string& label) const {
    std::string commands = fs::exists(dir / "tray.log.cmd") ? test::read_file(dir / "tray.log.cmd") : "";
    test::write_file(dir / "tray.log.cmd", commands + "click " + label + "\n");
    EXPECT_TRUE(noted("clicked " + label));
  }
};

bool viewable(const std::string& window) {
  return run_process({"xwininfo", "-id", window}).out.find("Map State: IsViewable") != std::string::npos;
}

// A program whose run is recorded: the begin record answers a token.
void record_runs(const PageProgram& app) {
  Json script = test::page_core_script(false);
  script["diagnostics"]["diagnosticsDesktopBegin"] = {{"stdout", R"({"token":"t-1"})"}};
  test::write_file(app.core.script, to_compact(script));
}

bool finish_recorded(const PageProgram& app) {
  for (const auto& e : app.core.events_of("diagnostics"))
    if (e["argv"].size() > 1 && e["argv"][1] == "diagnosticsDesktopFinish") return true;
  return false;
}

TEST_F(WindowExtrasProgramTest, TheTrayMenuHidesShowsAndEndsTheRun) {
  TrayHost host;
  PageProgram app("");
  record_runs(app);
  DesktopRun run(app.program, app.core.dir.path(), app.core.data.string());
  const std::string main = wait_for_window("ToviDesign");
  ASSERT_FALSE(main.empty()) << run.err();
  ASSERT_TRUE(host.noted("registered")) << run.err();

  host.click("隐藏主窗口");
  EXPECT_TRUE(test::eventually([&] { return !viewable(main); }));
  host.click("打开 ToviDesign");
  EXPECT_TRUE(test::eventually([&] { return viewable(main); }));
  // With the tray, closing the main window only hides it.
  EXPECT_EQ(run_process({"wmctrl", "-i", "-c", main}).exit_code, 0);
  EXPECT_TRUE(test::eventually([&] { return !viewable(main); }));
  EXPECT_FALSE(run.wait_exit(300ms));
  host.click("退出 ToviDesign");
  ASSERT_TRUE(run.wait_exit());
  EXPECT_EQ(run.exit_code, 0) << run.err();
  EXPECT_TRUE(finish_recorded(app));
  EXPECT_EQ(run.err().find("系统托盘不可用"), std::string::npos) << run.err();
}

TEST_F(WindowExtrasProgramTest, WithoutATrayHostClosingTheMainWindowEndsTheRun) {
  PageProgram app("");
  record_runs(app);
  DesktopRun run(app.program, app.core.dir.path(), app.core.data.string());
  ASSERT_FALSE(wait_for_window("ToviDesign").empty()) << run.err();
  EXPECT_EQ(run_process({"wmctrl", "-c", "ToviDesign"}).exit_code, 0);
  ASSERT_TRUE(run.wait_exit());
  EXPECT_EQ(run.exit_code, 0) << run.err();
  EXPECT_NE(run.err().find("系统托盘不可用：没有显示托盘图标的 StatusNotifier 宿主\n"), std::string::npos) << run.err();
  EXPECT_TRUE(finish_recorded(app));
}

}  // namespace
}  // namespace tovi
