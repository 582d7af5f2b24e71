// Workspace windows of the real ToviDesign on a private display: test pages
// in a temporary "ui" folder report through window.ipc.postMessage; the
// messages reach the fake core, whose log tells the test what the pages saw.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "tests/desktop/desktop_program.h"
#include "tests/desktop/page_program.h"
#include "tests/support/stand_in_server.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::PageProgram;

bool window_listed(const std::string& title) {
  // The whole title must match, so a longer title that merely contains the wanted one does not
  // count.
  for (const auto& [id, name] : test::listed_windows())
    if (name == title) return true;
  return false;
}

class WorkspaceWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so without the variable no program is
    // started. Its value is not looked at, only whether it is set.
    if (!std::getenv("TOVI_DISPLAY_TEST")) GTEST_SKIP() << "runs on a private display: tests/desktop/with_display.sh";
  }
};

TEST_F(WorkspaceWindowTest, TabsComeAndGoWithTheStripAndKeepTheirPageAcrossDetachAndMerge) {
  // Both tabs run this script and role picks the branch. The second page drives the sequence:
  // detach, merge, close. The main page reacts to becoming visible, first after the detach and
  // again after the close, and toggles the bar only on the second time. The sleeps give the
  // windows time to take their new size before innerHeight is read.
  PageProgram app(R"JS(
(async function () {
  if (role === 'main') {
    await sleep(500);
    report('main', token, innerHeight);
    // Hidden while another tab of its window is selected; shown again after
    // the detach and after the second tab's close.
    var shown = 0;
    document.addEventListener('visibilitychange', async function () {
      if (document.visibilityState !== 'visible') return;
      shown++;
      await sleep(500);
      report('main-shown', token, shown, innerHeight);
      if (shown !== 2) return;
      var r = await call('toggleTabBar');
      await sleep(800);
      report('toggled', token, r[0], r[1], innerHeight);
    });
    await sleep(300);
    var r = await call('openAssetWindow', ['role=second', 'Second', true]);
    report('opened', r[0], r[1]);
    return;
  }
  report('second', token, innerHeight);
  await sleep(800);
  var r = await call('detachTab');
  await sleep(1500);
  report('detached', token, r[0], r[1], innerHeight);
  await sleep(2000);
  r = await call('mergeAllWindows');
  await sleep(1500);
  report('merged', token, r[0], r[1], innerHeight);
  await call('closeWindow');
})();
)JS");
  // The run uses the program and folders that app owns, so it is declared after app and destroyed
  // before it.
  test::DesktopRun run(app.program, app.core.dir.path(), app.core.data.string());
  auto main = app.wait_report("main");
  ASSERT_TRUE(main) << run.err();
  // This height is taken with a single tab and no strip; the later heights are compared with it.
  const int height = (*main)[2].get<int>();
  EXPECT_EQ(height, 800);

  auto opened = app.wait_report("opened");
  ASSERT_TRUE(opened) << run.err();
  // The two values after the name are what call gave back: null in the first place and the result,
  // true, in the second. The later reports are read the same way.
  EXPECT_EQ(*opened, Json::parse(R"(["opened",null,true])"));
  auto second = app.wait_report("second");
  ASSERT_TRUE(second) << run.err();
  // The token identifies the second page. The detached and merged reports must carry the same one,
  // which ties them to this page.
  const Json token = (*second)[1];
  // Two tabs in one window: the strip takes 34 pixels at the top.
  EXPECT_EQ((*second)[2], height - 34);

  auto detached = app.wait_report("detached");
  ASSERT_TRUE(detached) << run.err();
  // Alone in its own window the tab has no strip, so it gets the full height back.
  EXPECT_EQ(*detached, Json::array({"detached", token, nullptr, true, height}));
  // The new window carries the title given to openAssetWindow, which makes it visible in the
  // window manager's list.
  EXPECT_TRUE(window_listed("Second")) << test::run_process({"wmctrl", "-l"}).out << run.err();

  auto merged = app.wait_report("merged");
  ASSERT_TRUE(merged) << run.err();
  // Back beside the main tab, the page loses the strip's 34 pixels again: 800 - 34 = 766.
  EXPECT_EQ(*merged, Json::array({"merged", token, nullptr, true, height - 34}));
  // The list is polled because the emptied window may leave it a little later than the page's
  // report arrives.
  EXPECT_TRUE(eventually([] { return !window_listed("Second"); }));

  // One load of the second page for the whole test: it was moved, never
  // reloaded.
  int loads = 0;
  for (auto& r : app.reports()) loads += r[0] == "second";
  EXPECT_EQ(loads, 1);

  // Closing the second tab leaves one: the main page fills the window
  // again; showing the bar by hand brings the strip back over it.
  EXPECT_TRUE(eventually([&] { return app.report("toggled").has_value(); }, 120s));
  int shown_count = 0;
  for (auto& r : app.reports()) {
    if (r[0] == "main-shown") {
      // The count is raised inside the expected value, so the first report must say 1 and the
      // second 2. Both must carry the main page's first token and the full height, which shows
      // that the strip was gone each time.
      EXPECT_EQ(r, Json::array({"main-shown", (*main)[1], ++shown_count, height}));
    }
  }
  EXPECT_EQ(shown_count, 2);
  // One tab is left, so only the toggle can explain the missing 34 pixels.
  EXPECT_EQ(app.report("toggled"), Json::array({"toggled", (*main)[1], nullptr, true, height - 34}));

  // wmctrl -c only asks the window to close, and its exit code says no more than that the request
  // was sent. The wait below checks that the program really ends.
  EXPECT_EQ(test::run_process({"wmctrl", "-c", "ToviDesign"}).exit_code, 0);
  ASSERT_TRUE(run.wait_exit());
  EXPECT_EQ(run.exit_code, 0) << run.err();
}

TEST_F(WorkspaceWindowTest, OutsideAddressesGoNowhere) {
  test::TempDir routes_dir;
  const fs::path routes = routes_dir / "routes.json";
  // The page posts straight to WebKit's handler because it does not have the test page's report
  // function. If it ran anywhere, in the frame, the popup or the main view, an "outside" report
  // would give it away.
  const Json page = {{"status", 200},
                     {"headers", {{"Content-Type", "text/html"}}},
                     {"body",
                      "<script>window.webkit.messageHandlers.ipc.postMessage("
                      "JSON.stringify({id:0,method:'report',args:['outside']}));</script>"}};
  // All three addresses have a working answer, so a missing request cannot be put down to a
  // missing route.
  test::write_file(routes, to_compact(Json{{"/frame.html", page}, {"/popup.html", page}, {"/away.html", page}}));
  test::StandInOptions options;
  options.routes = routes;
  test::StandInServer server(options);
  const std::string origin = server.origin();
  // The origin is known only once the server runs, so it is joined to the front of the script as a
  // variable.
  PageProgram app("var origin = '" + origin + R"JS(';
(async function () {
  report('start', token);
  var frame = document.createElement('iframe');
  frame.src = origin + '/frame.html';
  document.body.appendChild(frame);
  var popup = window.open(origin + '/popup.html');
  report('popup', popup === null);
  var link = document.createElement('a');
  link.href = origin + '/away.html';
  document.body.appendChild(link);
  link.click();
  await sleep(2500);
  report('end', token, location.href);
})();
)JS");
  test::DesktopRun run(app.program, app.core.dir.path(), app.core.data.string());
  auto start = app.wait_report("start");
  ASSERT_TRUE(start) << run.err();
  // This report comes 2.5 seconds after the link was clicked. Waiting for it first gives the three
  // attempts time to leave a trace before the checks for absence below.
  auto end = app.wait_report("end");
  ASSERT_TRUE(end) << run.err();
  // The same token and the app's own address show that the click did not replace the page.
  EXPECT_EQ(*end, Json::array({"end", (*start)[1], "tovi://app/index.html"}));
  EXPECT_EQ(app.report("popup"), Json::array({"popup", true}));
  EXPECT_FALSE(app.report("outside").has_value());
  // Not even a request may go out; a page that was fetched but not shown would fail here.
  EXPECT_TRUE(server.requested_paths().empty());
  EXPECT_EQ(test::run_process({"wmctrl", "-c", "ToviDesign"}).exit_code, 0);
  ASSERT_TRUE(run.wait_exit());
}

// A drag from another program (the test's drag source, driven by
// xdotool): the page's own listeners find window.toviDroppedFiles set.
TEST_F(WorkspaceWindowTest, DroppedFilesAreSetBeforeThePageListensToTheDrop) {
  test::TempDir media;
  // The space in the name matters: both name and path must reach the page with a plain space, not
  // an escaped one.
  const fs::path first = media / "first photo.png";
  const fs::path second = media / "second.mp4";
  test::write_file(first, "png");
  test::write_file(second, "mp4");
  // The dragover listener must call preventDefault, or the browser sends no drop event. seen turns
  // an unset value into null, so a list that arrives too late shows up as a mismatch. The full
  // height makes the whole view part of the page's body.
  PageProgram app(R"JS(
document.documentElement.style.height = '100%';
document.body.style.height = '100%';
function seen(e) { return JSON.stringify(window.toviDroppedFiles === undefined ? null : window.toviDroppedFiles); }
document.addEventListener('dragenter', function (e) { report('dragenter', seen(e)); });
document.addEventListener('dragover', function (e) { e.preventDefault(); });
document.addEventListener('drop', function (e) { e.preventDefault(); report('drop', seen(e)); });
report('ready');
)JS");
  test::DesktopRun run(app.program, app.core.dir.path(), app.core.data.string());
  ASSERT_TRUE(app.wait_report("ready")) << run.err();
  const std::string page = test::wait_for_window("ToviDesign");
  ASSERT_FALSE(page.empty());
  // The position before the move is kept because settle_window needs it after wmctrl has asked for
  // the new place.
  const auto page_placed = test::window_position(page);
  // The page's window goes to x 400, y 100 with a size of 860 by 600. The source below takes the
  // corner from 0,0 with 200 by 200, so the two do not overlap and the pointer positions further
  // down hit the intended window.
  ASSERT_EQ(test::run_process({"wmctrl", "-r", "ToviDesign", "-e", "0,400,100,860,600"}).exit_code, 0);
  test::settle_window(page, page_placed);
  test::DesktopRun source(TOVI_TEST_DRAG_SOURCE, app.core.dir.path(), app.core.data.string(),
                          {first.string(), second.string()});
  const std::string source_window = test::wait_for_window("tovi drag source");
  ASSERT_FALSE(source_window.empty());
  const auto source_placed = test::window_position(source_window);
  ASSERT_EQ(test::run_process({"wmctrl", "-r", "tovi drag source", "-e", "0,0,0,200,200"}).exit_code, 0);
  test::settle_window(source_window, source_placed);
  // Press in the source, move in small steps into the page, let go.
  auto xdo = [](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    EXPECT_EQ(test::run_process(args).exit_code, 0);
    // The pause lets both programs handle one pointer event before the next; a drag sent in one
    // burst could be missed.
    std::this_thread::sleep_for(150ms);
  };
  xdo({"mousemove", "100", "100"});
  xdo({"mousedown", "1"});
  // The pointer goes from 110 to 670 in steps of 40 and crosses the page's left edge at 400 on the
  // way, so the page sees an enter and several moves before the drop.
  for (int x = 110; x <= 700; x += 40) xdo({"mousemove", std::to_string(x), "300"});
  xdo({"mousemove", "720", "320"});
  xdo({"mouseup", "1"});

  // The page reports the list as text, so this must match it to the letter: name before path, no
  // spaces, and the files in the order given to the source.
  const std::string expected = to_compact(Json::array(
      {{{"name", "first photo.png"}, {"path", first.string()}}, {{"name", "second.mp4"}, {"path", second.string()}}}));
  auto dropped = app.wait_report("drop");
  ASSERT_TRUE(dropped) << run.err();
  EXPECT_EQ((*dropped)[1], expected);
  // No wait is needed: a dragenter comes before its drop, and the drop has already been reported.
  auto entered = app.report("dragenter");
  ASSERT_TRUE(entered);
  EXPECT_EQ((*entered)[1], expected);
  EXPECT_EQ(test::run_process({"wmctrl", "-c", "ToviDesign"}).exit_code, 0);
  ASSERT_TRUE(run.wait_exit());
}

// End to end with the real core behind the fake one: the page adds an
// image and a video, shows the image's thumbnail and plays the video by
// ranges through the loopback road; ".." never leaves the ui folder.
TEST_F(WorkspaceWindowTest, APageShowsAThumbnailAndPlaysAVideoFromTheLibrary) {
  test::TempDir media;
  const fs::path picture = media / "pic.png";
  const fs::path clip = media / "clip.webm";
  // One frame of ffmpeg's test picture, 320 by 240. The width of 320 is what the page must read
  // back below.
  auto made = test::run_process({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                 "testsrc=size=320x240:duration=1", "-frames:v", "1", picture.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  test::make_noise_clip(clip);
  // A JSON array is also a valid JavaScript literal, so the paths go in unchanged. The page then
  // asks for thumb/1 and file/2, which follow the order picture, clip. addPaths is not awaited;
  // instead the thumbnail is tried up to 60 times, half a second apart. A failed image counts as
  // width 0.
  PageProgram app("var paths = " + to_compact(Json::array({picture.string(), clip.string()})) + R"JS(;
function loadImage(src) {
  return new Promise(function (done) { var i = new Image(); i.onload = function () { done(i.naturalWidth); };
    i.onerror = function () { done(0); }; i.src = src; });
}
(async function () {
  report('start', location.href, typeof call);
  window.ipc.postMessage(JSON.stringify({id: 1, method: 'addPaths', args: [paths]}));
  var width = 0;
  for (var k = 0; k < 60 && !width; k++) { width = await loadImage('tovi://thumb/1'); if (!width) await sleep(500); }
  report('thumb', width);
  report('dotdot', await loadImage('tovi://app/inside.png'), await loadImage('tovi://app/../outside.png'),
         await loadImage('tovi://app/js/../../outside.png'));
  var v = document.createElement('video');
  v.muted = true;
  v.addEventListener('loadedmetadata', function () { v.currentTime = v.duration * 0.75; });
  v.addEventListener('seeked', function () {
    report('video', v.duration, v.videoWidth, v.src.indexOf('http://127.0.0.1:') === 0);
  });
  v.addEventListener('error', function () { report('video-error', v.error && v.error.code); });
  v.src = 'tovi://file/2/clip.webm';
  document.body.appendChild(v);
})();
)JS",
                  true);
  // The same picture is put inside the ui folder and next to it. The inside copy proves that the
  // picture loads, so a 0 for the outside one means that the path was refused.
  fs::copy_file(picture, app.core.program_dir / "ui" / "inside.png");
  fs::copy_file(picture, app.core.program_dir / "outside.png");
  test::DesktopRun run(app.program, app.core.dir.path(), app.core.data.string());
  auto start = app.wait_report("start");
  ASSERT_TRUE(start) << run.err();
  EXPECT_EQ(*start, Json::array({"start", "tovi://app/index.html", "function"}));
  auto thumb = app.wait_report("thumb");
  ASSERT_TRUE(thumb) << run.err();
  // Only a positive width is asked for, since the thumbnail's size is not what this test is about.
  EXPECT_GT((*thumb)[1].get<int>(), 0);
  // The three values are the inside picture, then two ways out of the folder: ".." directly, and
  // two of them after a subfolder.
  EXPECT_EQ(app.wait_report("dotdot"), Json::array({"dotdot", 320, 0, 0}));
  // The page reports only once a seek to three quarters has finished, at 3 of 4 seconds, so
  // playback has to work from the middle of the file too.
  auto video = app.wait_report("video");
  ASSERT_TRUE(video) << run.err() << to_compact(app.report("video-error").value_or(Json()));
  EXPECT_EQ((*video)[1], 4);
  EXPECT_EQ((*video)[2], 320);
  EXPECT_EQ((*video)[3], true);
  EXPECT_EQ(test::run_process({"wmctrl", "-c", "ToviDesign"}).exit_code, 0);
  ASSERT_TRUE(run.wait_exit());
}

}  // namespace
}  // namespace tovi
