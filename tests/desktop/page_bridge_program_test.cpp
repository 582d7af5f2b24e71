// The page bridge of the real ToviDesign on a private display: test pages
// post tables of messages and report what window.toviReply and
// window.toviEvent gave them, so the fake core's log holds both the calls
// that reached it and what the pages saw.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "tests/core/toolbox/desktop_handler.h"
#include "tests/desktop/desktop_program.h"
#include "tests/desktop/page_program.h"

namespace tovi {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::PageProgram;

class PageBridgeProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TOVI_DISPLAY_TEST")) GTEST_SKIP() << "runs on a private display: tests/desktop/with_display.sh";
  }
};

// Every reply but the empty answers to reports goes back to the core.
constexpr const char kReportReplies[] = R"JS(
var answer = window.toviReply;
window.toviReply = function (id, err, res) {
  if (id !== 0 || err !== null || res !== null) report('reply', id, err, res);
  answer(id, err, res);
};
function post(message) { window.ipc.postMessage(JSON.stringify(message)); }
)JS";

std::vector<Json> reports_named(const PageProgram& app, const std::string& name) {
  std::vector<Json> out;
  for (auto& r : app.reports())
    if (!r.empty() && r[0] == name) out.push_back(r);
  return out;
}

TEST_F(PageBridgeProgramTest, EachCallIsAnsweredInItsPageAndAnEditRefreshesTheOtherPages) {
  PageProgram app(std::string(kReportReplies) + R"JS(
var params = new URLSearchParams(location.search);
if (params.has('zurarId')) role = 'board';
window.toviEvent = function (name) { report('event', role, name); };
(async function () {
  if (role === 'board') return report('board', location.search, params.get('zurarId'), params.get('c'));
  if (role !== 'main') return report('ready', role);
  await call('openAssetWindow', ['role=second', 'Second']);
  await call('openAssetWindow', ['role=third', 'Third', true]);
  await sleep(2000);
  post({method: 'bogus', args: [1]});
  post({id: 50, method: 'echo', args: {not: 'a list'}});
  post({id: 51, method: ''});
  await sleep(500);
  await call('open', ['12']);
  await call('addPaths', [['/nowhere']]);
  await sleep(500);
  await call('addPaths', [['/somewhere']]);
  await sleep(1000);
  await call('openZurarWindow', ['a&b#c', 'Board']);
  report('done');
})();
)JS",
                  false,
                  Json{{"bogus", {{"error", "当前原生版本未提供该操作：bogus"}}},
                       {"", {{"error", "当前原生版本未提供该操作："}}},
                       {"echo", {{"result", "echoed"}}},
                       {"paths", {{"result", Json::array()}}},
                       {"addPaths", Json::array({{{"error", "路径不存在"}}, {{"result", {{"added", 1}}}}})}});
  test::DesktopRun run(app.program, app.core.dir.path(), app.core.data.string());
  ASSERT_TRUE(app.wait_report("done")) << run.err();
  ASSERT_TRUE(app.wait_report("board")) << run.err();

  std::vector<Json> replies;
  for (auto& r : reports_named(app, "reply"))
    if (r[1] == 0 || r[1].get<int>() >= 3) replies.push_back(Json::array({r[1], r[2], r[3]}));
  // Calls in flight together may be answered in any order.
  std::sort(replies.begin(), replies.end());
  EXPECT_EQ(Json(replies), Json::parse(R"([
    [0, "当前原生版本未提供该操作：bogus", null],
    [3, "文件不可用", null],
    [4, "路径不存在", null],
    [5, null, {"added": 1}],
    [6, null, true],
    [50, null, "echoed"],
    [51, "当前原生版本未提供该操作：", null]])"));

  // Only the succeeded edit was announced, and only to the two other pages.
  auto events = reports_named(app, "event");
  std::sort(events.begin(), events.end());
  EXPECT_EQ(Json(events), Json::parse(R"([["event","second","boards-changed"],["event","second","changed"],
                                          ["event","third","boards-changed"],["event","third","changed"]])"));

  // The board id stays one parameter.
  EXPECT_EQ(*app.report("board"), Json::parse(R"(["board","?winMode=board&zurarId=a%26b%23c","a&b#c",null])"));

  // The core got the forwarded names with their arguments unchanged.
  std::vector<Json> forwarded;
  for (const auto& event : app.core.events_of("service")) {
    const Json line = Json::parse(event["line"].get<std::string>());
    const std::string method = line["method"];
    if (method == "bogus" || method == "echo" || method.empty() || method == "paths")
      forwarded.push_back(Json::array({method, line["args"]}));
  }
  std::sort(forwarded.begin(), forwarded.end());
  EXPECT_EQ(Json(forwarded), Json::parse(R"([["",[]],["bogus",[1]],["echo",[]],["paths",[[]]]])"));
}

TEST_F(PageBridgeProgramTest, WithEveryWorkerBusyAndTheQueueFullTheNextCallIsTurnedAway) {
  // The slow calls hold every worker until the test has seen the quick
  // ones answered, so the quick ones meet a full pool however slowly the
  // machine runs.
  // Reports travel through the same pool, so this page reports only once the
  // pool has drained: by the time the last quick call is answered every queued
  // job has been taken. Reporting each reply (kReportReplies) would refill the
  // full queue and could have the final reports turned away.
  test::TempDir gate_dir;
  const std::filesystem::path gate = gate_dir / "release";
  PageProgram app(R"JS(
(async function () {
  if (role !== 'main') return;
  var slow = [];
  for (var i = 0; i < 4; i++) slow.push(call('slow'));
  await sleep(1000);
  var quick = [];
  for (var i = 0; i < 65; i++) quick.push(call('quick'));
  var answers = await Promise.all(quick);
  report('quick', answers.map(function (a) { return a[0]; }));
  await Promise.all(slow);
  report('done');
})();
)JS",
                  false, Json{{"slow", {{"result", 1}, {"waitForFile", gate.string()}}}, {"quick", {{"result", 2}}}});
  test::DesktopRun run(app.program, app.core.dir.path(), app.core.data.string());
  auto quick = app.wait_report("quick");
  test::write_file(gate, "");
  ASSERT_TRUE(quick) << run.err();
  Json expected = Json::array();
  for (int i = 0; i < 64; ++i) expected.push_back(nullptr);
  expected.push_back("后台请求队列已满，请稍后重试");
  EXPECT_EQ((*quick)[1], expected);
  EXPECT_TRUE(app.wait_report("done")) << run.err();
}

TEST_F(PageBridgeProgramTest, ClipboardTextGoesBothWaysUpToOneMebibyte) {
  PageProgram app(std::string(kReportReplies) + R"JS(
(async function () {
  if (role !== 'main') return;
  var r = await call('copyText', ['a'.repeat(1048576)]);
  report('copied', r[0], r[1]);
  var seen = '';
  for (;;) {
    await sleep(200);
    r = await call('readClipboardText');
    var state = r[0] !== null ? r[0] : r[1].slice(0, 1) + r[1].length;
    if (state === seen) continue;
    seen = state;
    report('read', state);
    if (r[0] !== null) return;
  }
})();
)JS");
  test::DesktopRun run(app.program, app.core.dir.path(), app.core.data.string());
  auto copied = app.wait_report("copied");
  ASSERT_TRUE(copied) << run.err();
  EXPECT_EQ(*copied, Json::parse(R"(["copied",null,true])"));
  const auto held = test::run_process({"xclip", "-o", "-selection", "clipboard"});
  EXPECT_EQ(held.out, std::string(1048576, 'a'));

  const auto put = [&](size_t size) {
    const auto file = app.core.dir / ("clip-" + std::to_string(size));
    test::write_file(file, std::string(size, 'b'));
    // xclip keeps serving the selection in the background until it is taken.
    test::run_process({"sh", "-c", "xclip -selection clipboard -i '" + file.string() + "' >/dev/null 2>&1"});
  };
  const auto read_seen = [&](const std::string& state) {
    return eventually(
        [&] {
          for (const auto& r : reports_named(app, "read"))
            if (r[1] == state) return true;
          return false;
        },
        30s);
  };
  put(1048576);
  ASSERT_TRUE(read_seen("b1048576")) << Json(reports_named(app, "read")).dump() << run.err();
  put(1048577);
  ASSERT_TRUE(read_seen("剪贴板文字超过大小限制")) << Json(reports_named(app, "read")).dump() << run.err();
  // The page saw its own text until xclip took the clipboard over.
  auto reads = reports_named(app, "read");
  if (reads.size() == 3) {
    EXPECT_EQ(reads[0], Json::parse(R"(["read","a1048576"])"));
  }
  EXPECT_EQ(reads.back(), Json::parse(R"(["read","剪贴板文字超过大小限制"])"));
}

TEST_F(PageBridgeProgramTest, OpenStartsTheDefaultApplicationOfTheFilesType) {
  test::TempDir desk;
  test::DesktopHandler handler(desk.path(), {"image/png"});
  std::vector<std::unique_ptr<test::ScopedEnv>> env;
  for (const auto& [name, value] : handler.env()) env.push_back(std::make_unique<test::ScopedEnv>(name, value.c_str()));
  const auto picture = desk.path() / "a picture.png";
  test::write_file(picture, "\x89PNG\r\n\x1a\n");
  PageProgram app(std::string(kReportReplies) + R"JS(
(async function () {
  if (role !== 'main') return;
  var r = await call('open', [[12, 13]]);
  report('opened', r[0], r[1]);
})();
)JS",
                  false, Json{{"paths", {{"result", Json::array({picture.string(), "/elsewhere/b.png"})}}}});
  test::DesktopRun run(app.program, app.core.dir.path(), app.core.data.string());
  auto opened = app.wait_report("opened");
  ASSERT_TRUE(opened) << run.err();
  EXPECT_EQ(*opened, Json::parse(R"(["opened",null,""])"));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(handler.opened); }, 120s));
  EXPECT_EQ(test::read_file(handler.opened), picture.string());
}

}  // namespace
}  // namespace tovi
