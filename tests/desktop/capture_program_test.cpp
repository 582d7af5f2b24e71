// Capture from end to end in the real ToviDesign on a private display: test
// pages call the capture methods, the in-app picker is answered with
// xdotool as a user would (typing the paint client's title and Return, or
// Escape), sound comes from a private PulseAudio server, and the real
// tovi-core behind the fake core files what was captured. The fake core's
// own rules stand in front of it where a test needs the core to fail or to
// hold a hand-off open until the test has looked.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/desktop/capture/paint_window.h"
#include "tests/desktop/capture/pulse_daemon.h"
#include "tests/desktop/desktop_program.h"
#include "tests/desktop/page_program.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::PageProgram;
using test::run_process;

constexpr char kRecordingPicker[] = "选择要录制的窗口或屏幕";
constexpr char kSnapshotPicker[] = "选择要截图的窗口或屏幕";
// The paint client's title, which the picker lists as "窗口：tovi paint window".
constexpr char kPaintTitle[] = "tovi paint window";
constexpr int kPaintWidth = 320;
constexpr int kPaintHeight = 240;
constexpr char kUnsavedImport[] = "视频已保存。资料库暂未完成导入，可打开保存位置查看。";

// Generous: a recording's hand-off runs ffprobe and hashes the file, and
// the machine may be loaded.
constexpr auto kLong = std::chrono::milliseconds(300s);

// What every capture page shares: the status poll, the phases it saw, and
// "changed" announcements once the page has begun to watch.
constexpr char kCaptureHelpers[] = R"JS(
var watching = false;
window.toviEvent = function (name) { if (watching && name === 'changed') report('changed', role); };
function settled(s) { return !!s && (s.phase === 'done' || s.phase === 'cancelled' || s.phase === 'error'); }
// A capture's own status reads "cancelled", "error" or "done" (shown as
// "saving") as soon as it ends; the slot is free again only once the UI
// thread has taken its end, when the status becomes the last status, which
// carries no elapsed time.
function released(s) { return settled(s) && !('elapsedMs' in s); }
function handOff(s) { return !!s && s.phase === 'saving' && !('elapsedMs' in s); }
async function status() { var r = await call('captureRecordingStatus'); return r[1]; }
// Polls the status until `until` holds; answers the phases seen (each
// change once) and the last status.
async function follow(until) {
  var phases = [], s;
  for (;;) {
    s = await status();
    var p = s ? s.phase : null;
    if (!phases.length || phases[phases.length - 1] !== p) phases.push(p);
    if (until(s)) return {phases: phases, last: s};
    await sleep(100);
  }
}
function phaseIs(p) { return function (s) { return settled(s) || (!!s && s.phase === p); }; }
function start(args) { return call('captureRecordingStart', [args]); }
function cancelReleased() { return call('captureRecordingCancel').then(function () { return follow(released); }); }
)JS";

class CaptureProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TOVI_DISPLAY_TEST")) GTEST_SKIP() << "runs on a private display: tests/desktop/with_display.sh";
    ASSERT_TRUE(pulse.ready) << "the private sound server did not start";
    ASSERT_NO_FATAL_FAILURE(test::open_paint_window(paint, kPaintWidth, kPaintHeight, 40, 40));
    // A screenshot reads one frame just after its picker has closed, maybe
    // over the client: the uncovered part must not wait for a repaint.
    ASSERT_NO_FATAL_FAILURE(paint.command("backing"));
  }

  test::PulseDaemon pulse;
  test::PaintWindow paint;
  test::TempDir gates;
  std::set<std::string> answered;  // pickers already answered, by window id

  fs::path gate(const std::string& name) const { return gates / name; }
  void open_gate(const std::string& name) const { test::write_file(gate(name), ""); }

  // A fake-core rule that the page calls to wait until the test opens the gate.
  Json gate_rule(const std::string& name) const {
    return Json{{"result", nullptr}, {"waitForFile", gate(name).string()}};
  }

  // Waits for a picker titled `title` that has not been answered yet and
  // answers it: picks the row whose label holds `pick`, or presses Escape
  // when `pick` is empty. Answers the picker's window id.
  std::string answer_picker(const std::string& title, const std::string& pick) {
    std::string id;
    eventually(
        [&] {
          for (const auto& [window, name] : test::listed_windows()) {
            if (name != title || answered.count(window)) continue;
            id = window;
            return true;
          }
          return false;
        },
        kLong);
    EXPECT_FALSE(id.empty()) << "no picker titled " << title;
    if (id.empty()) return id;
    answered.insert(id);
    EXPECT_EQ(run_process({"xdotool", "windowactivate", "--sync", id}).exit_code, 0);
    if (pick.empty()) {
      EXPECT_EQ(run_process({"xdotool", "key", "--clearmodifiers", "Escape"}).exit_code, 0);
    } else {
      // (xdotool's "type" takes every further argument as text: the key goes
      // in a run of its own.)
      EXPECT_EQ(run_process({"xdotool", "type", "--delay", "60", pick}).exit_code, 0);
      EXPECT_EQ(run_process({"xdotool", "key", "--clearmodifiers", "Return"}).exit_code, 0);
    }
    return id;
  }

  static bool picker_listed(const std::string& title) {
    for (const auto& [window, name] : test::listed_windows())
      if (name == title) return true;
    return false;
  }
};

std::optional<Json> wait_report(const PageProgram& app, const std::string& name) {
  std::optional<Json> found;
  eventually([&] { return (found = app.report(name)).has_value(); }, kLong);
  return found;
}

// Rows of a query on the library, every column as text (NULL as "").
std::vector<std::vector<std::string>> query(const fs::path& db_path, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
          const auto* text = sqlite3_column_text(stmt, i);
          row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
        rows.push_back(std::move(row));
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return rows;
}

fs::path library_db(const PageProgram& app) { return app.core.data / "library.db"; }

// The recording sessions' states by kind, in the order they were reserved.
std::vector<std::string> session_states(const PageProgram& app) {
  std::vector<std::string> out;
  for (auto& row : query(library_db(app), "SELECT kind, state FROM recording_sessions ORDER BY id"))
    out.push_back(row[0] + ":" + row[1]);
  return out;
}

// Waits until the sessions read `expected` (discards run on threads of their own).
void expect_sessions(const PageProgram& app, const std::vector<std::string>& expected) {
  eventually([&] { return session_states(app) == expected; }, kLong);
  EXPECT_EQ(Json(session_states(app)), Json(expected));
}

// The logged arguments of every call of `method` that reached the fake core.
std::vector<Json> core_calls(const PageProgram& app, const std::string& method) {
  std::vector<Json> out;
  for (const auto& event : app.core.events_of("service")) {
    const Json line = Json::parse(event["line"].get<std::string>(), nullptr, false);
    if (line.is_object() && line.value("method", "") == method) out.push_back(line["args"]);
  }
  return out;
}

// The categories of the host events the program recorded.
std::vector<std::string> host_events(const PageProgram& app) {
  std::vector<std::string> out;
  for (const auto& run : app.core.events_of("diagnostics"))
    if (run["argv"].size() > 1 && run["argv"][1] == "diagnosticsRecordHost") out.push_back(run["stdin"]);
  return out;
}
bool host_event_recorded(const PageProgram& app, const std::string& category) {
  return eventually(
      [&] {
        for (const auto& input : host_events(app))
          if (input.find(category) != std::string::npos) return true;
        return false;
      },
      kLong);
}

// One stream's entries as ffprobe prints them ("h264,320,240").
std::string probe(const fs::path& file, const std::string& stream, const std::string& entries) {
  return run_process({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", "stream=" + entries, "-of",
                      "csv=p=0", file.string()})
      .out;
}

// The phases with repeats folded, as the pages report them.
std::vector<std::string> phase_list(const Json& phases) {
  std::vector<std::string> out;
  for (const auto& p : phases) {
    const std::string name = p.is_string() ? p.get<std::string>() : "null";
    if (out.empty() || out.back() != name) out.push_back(name);
  }
  return out;
}

// The path of asset `id` as the library stores it.
fs::path asset_path(const PageProgram& app, const Json& id) {
  const auto rows = query(library_db(app), "SELECT path FROM assets WHERE id=" + std::to_string(id.get<int64_t>()));
  return rows.size() == 1 ? fs::path(rows[0][0]) : fs::path();
}

fs::path real_path(const fs::path& path) { return fs::weakly_canonical(path); }

// A discarded reservation that nothing was written into gives its folder
// back once the discard (on a thread of its own) has run.
bool folder_given_back(const fs::path& folder) {
  return test::eventually([&] { return !fs::exists(fs::symlink_status(folder)); }, kLong);
}

// ---- Screen recordings ----

struct RecordingCase {
  const char* name;
  Json args;
  bool sound;  // a tone plays into the default sink, and the file has an AAC track
  bool stop;   // the page stops it after three seconds; else its limit ends it
};

// The files of `pid` open in `folder`.
std::vector<std::string> files_open_in(pid_t pid, const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  const std::string prefix = real_path(folder).string() + "/";
  size_t seen = 0;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    ++seen;
    std::error_code link_ec;
    const std::string target = fs::read_symlink(fd.path(), link_ec).string();
    if (!link_ec && target.rfind(prefix, 0) == 0) out.push_back(target);
  }
  // A process always has descriptors open: none seen means none could be read.
  if (ec || seen == 0) out.push_back("descriptors of " + std::to_string(pid) + " unreadable");
  return out;
}

// The paint client picked in the picker, recorded for three seconds and
// stopped, or until its limit ends it: the page follows it through the
// picker, the recording and the hand-off, which the fake core holds open
// until the test has seen "saving" (by then the program has closed the
// file); then the real core files it as an asset of the recording's
// session, alone in its reserved folder.
TEST_F(CaptureProgramTest, AScreenRecordingOfThePickedWindowEndsAsAnAssetInItsReservedFolder) {
  const RecordingCase cases[] = {
      {"no sound", Json::object(), false, true},
      {"system sound while a tone plays", Json{{"sound", "system"}}, true, true},
      {"no sound, ended by its one-second limit", Json{{"maxSeconds", 1}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answered.clear();
    if (c.sound) {
      ASSERT_EQ(pulse.pactl({"load-module", "module-sine", "sink=speakers", "frequency=440"}).exit_code, 0);
    }
    PageProgram app(std::string(kCaptureHelpers) + "var ARGS = " + c.args.dump() +
                        ", STOP = " + (c.stop ? "true" : "false") + ";\n" + R"JS(
(async function () {
  if (role !== 'main') return;
  watching = true;
  var r = await start(ARGS);
  report('started', r[0], r[1]);
  if (r[0] !== null) return;
  var a = await follow(function (s) { return settled(s) || s.phase === 'recording' || s.phase === 'saving'; });
  if (STOP && a.last.phase === 'recording') { await sleep(3000); await call('captureRecordingStop'); }
  var b = await follow(function (s) { return settled(s) || handOff(s); });
  report('saving', b.last);
  var c = await follow(released);
  report('ended', [r[1].phase].concat(a.phases, b.phases, c.phases), c.last);
})();
)JS",
                    true,
                    Json{{"captureRecordingFinalize", {{"forward", true}, {"waitForFile", gate("final").string()}}}});
    test::DesktopRun run(app.program, app.core.dir.path(), app.core.data.string());
    auto started = wait_report(app, "started");
    ASSERT_TRUE(started) << run.err();
    ASSERT_TRUE((*started)[1].is_null()) << started->dump();
    EXPECT_EQ((*started)[2]["phase"], "selecting");
    EXPECT_EQ((*started)[2]["audioRequested"], c.sound);
    EXPECT_EQ((*started)[2]["fps"], 30);
    answer_picker(kRecordingPicker, kPaintTitle);

    auto saving = wait_report(app, "saving");
    ASSERT_TRUE(saving) << run.err();
    // While the core imports, the page is told "saving" and where the file is.
    const Json held = (*saving)[1];
    EXPECT_EQ(held["phase"], "saving") << held.dump();
    ASSERT_TRUE(held["path"].is_string()) << held.dump();
    const fs::path file = held["path"].get<std::string>();
    EXPECT_TRUE(fs::is_regular_file(file)) << file;
    EXPECT_EQ(Json(files_open_in(run.pid, file.parent_path())), Json::array());
    open_gate("final");

    auto ended = wait_report(app, "ended");
    ASSERT_TRUE(ended) << run.err();
    const auto phases = phase_list((*ended)[1]);
    const Json last = (*ended)[2];
    // In order, with "done" only once the file is in the library.
    const auto at = [&](const std::string& p) { return std::find(phases.begin(), phases.end(), p) - phases.begin(); };
    EXPECT_EQ(phases.front(), "selecting") << Json(phases).dump();
    if (c.stop) {
      EXPECT_LT(at("selecting"), at("recording")) << Json(phases).dump();
      EXPECT_LT(at("recording"), at("saving")) << Json(phases).dump();
    } else {
      EXPECT_LT(at("selecting"), at("saving")) << Json(phases).dump();
      EXPECT_LE(last["durationMs"].get<int64_t>(), 1000 + 1000 / 30) << last.dump();
    }
    EXPECT_EQ(at("done"), static_cast<std::ptrdiff_t>(phases.size()) - 1) << Json(phases).dump();
    EXPECT_EQ(last["phase"], "done") << last.dump();
    ASSERT_TRUE(last["assets"].is_array() && last["assets"].size() == 1) << last.dump();
    EXPECT_FALSE(last.contains("message")) << last.dump();
    EXPECT_EQ(last["path"], held["path"]);
    EXPECT_EQ(last["width"], kPaintWidth);
    EXPECT_EQ(last["height"], kPaintHeight);
    EXPECT_EQ(last["audio"], c.sound);
    EXPECT_GT(last["durationMs"].get<int64_t>(), 0);

    // The session is imported as that asset, from its own folder under
    // collected/recordings.
    const auto sessions = query(library_db(app), "SELECT id, kind, state, asset_id FROM recording_sessions");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0][1], "video");
    EXPECT_EQ(sessions[0][2], "imported");
    EXPECT_EQ(sessions[0][3], last["assets"][0].dump());
    const fs::path stored = asset_path(app, last["assets"][0]);
    EXPECT_EQ(real_path(stored), real_path(file));
    EXPECT_EQ(real_path(file.parent_path()), real_path(app.core.data / "collected" / "recordings" / sessions[0][0]));
    EXPECT_EQ(Json(test::names_in(file.parent_path())), Json::array({file.filename().string()}));
    EXPECT_EQ(probe(file, "v:0", "codec_name,width,height"), "h264,320,240\n");
    EXPECT_EQ(probe(file, "a:0", "codec_name"), c.sound ? "aac\n" : "");

    // The page was told the library changed.
    EXPECT_TRUE(wait_report(app, "changed")) << run.err();
    if (c.sound) pulse.pactl({"unload-module", "module-sine"});
  }
}

// ---- The run ending while a capture runs ----

// A page that starts a capture, answers `picked` once it records, and
// reports "recording" three seconds later; the test then closes the main
// window.
constexpr char kRecordThenWait[] = R"JS(
(async function () {
  if (role !== 'main') return;
  var r = await start(ARGS);
  report('started', r[0], r[1] && r[1].phase);
  if (r[0] !== null) return;
  var a = await follow(function (s) { return settled(s) || s.phase === 'recording'; });
  if (a.last.phase !== 'recording') return report('ended early', a.last);
  await sleep(3000);
  report('recording', a.last.phase);
})();
)JS";

// The processes below `root` that still run.
std::vector<pid_t> descendants_of(pid_t root) {
  std::vector<pid_t> found{root};
  for (size_t i = 0; i < found.size(); ++i) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string line = test::read_file(entry.path() / "stat");
      const auto close_paren = line.rfind(')');
      if (close_paren == std::string::npos) continue;
      std::istringstream rest(line.substr(close_paren + 2));
      char state = 0;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == found[i] && state != 'Z') found.push_back(std::stoi(name));
    }
  }
  found.erase(found.begin());
  return found;
}

bool ended(pid_t pid) {
  const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close_paren = stat.rfind(')');
  return close_paren == std::string::npos || stat.size() <= close_paren + 2 || stat[close_paren + 2] == 'Z';
}

struct EndingCase {
  const char* name;
  Json args;
  const char* kind;       // the session's kind
  const char* extension;  // of the file the asset is
};

// Without a tray, closing the main window three seconds into a recording
// of the paint client, or into a sound capture, ends the run only once the
// capture was stopped as the page's stop would and the core had filed it:
// the program exits 0, the core ended on its own before it (its input
// closed), and the library has the asset.
TEST_F(CaptureProgramTest, ClosingTheMainWindowDuringACaptureKeepsItAsAnAsset) {
  const EndingCase cases[] = {
      {"window recording", Json::object(), "video", ".mp4"},
      {"system sound", Json{{"source", "system"}}, "audio", ".wav"},
  };
  ASSERT_EQ(pulse.pactl({"load-module", "module-sine", "sink=speakers", "frequency=440"}).exit_code, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answered.clear();
    PageProgram app(std::string(kCaptureHelpers) + "var ARGS = " + c.args.dump() + ";\n" + kRecordThenWait, true);
    test::DesktopRun run(app.program, app.core.dir.path(), app.core.data.string());
    auto started = wait_report(app, "started");
    ASSERT_TRUE(started) << run.err();
    ASSERT_TRUE((*started)[1].is_null()) << started->dump();
    if (std::string(c.kind) == "video") answer_picker(kRecordingPicker, kPaintTitle);
    auto recording = wait_report(app, "recording");
    ASSERT_TRUE(recording) << run.err() << Json(app.reports()).dump();

    EXPECT_EQ(run_process({"wmctrl", "-c", "ToviDesign"}).exit_code, 0);
    ASSERT_TRUE(run.wait_exit(kLong)) << run.err();
    EXPECT_EQ(run.exit_code, 0) << run.err();
    EXPECT_FALSE(app.core.events_of("end").empty()) << run.err();

    const auto sessions = query(library_db(app), "SELECT kind, state, asset_id FROM recording_sessions");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0][0], c.kind);
    EXPECT_EQ(sessions[0][1], "imported") << run.err();
    ASSERT_FALSE(sessions[0][2].empty());
    const fs::path file = asset_path(app, Json(std::stoll(sessions[0][2])));
    EXPECT_EQ(file.extension(), c.extension) << file;
    EXPECT_TRUE(fs::is_regular_file(file)) << file;
    const std::string seconds =
        run_process({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()})
            .out;
    ASSERT_FALSE(seconds.empty()) << file;
    EXPECT_GE(std::stod(seconds), 2.5) << file;
  }
}

// The program killed outright while it records: its encoder, the core and
// whatever the core started end with it.
TEST_F(CaptureProgramTest, KillingTheProgramDuringARecordingLeavesNoChildRunning) {
  PageProgram app(std::string(kCaptureHelpers) + "var ARGS = {};\n" + kRecordThenWait, true);
  test::DesktopRun run(app.program, app.core.dir.path(), app.core.data.string());
  auto started = wait_report(app, "started");
  ASSERT_TRUE(started) << run.err();
  answer_picker(kRecordingPicker, kPaintTitle);
  ASSERT_TRUE(wait_report(app, "recording")) << run.err();
  const std::vector<pid_t> children = descendants_of(run.pid);
  // At least the fake core, the real core behind it and the encoder.
  EXPECT_GE(children.size(), 3u);
  ASSERT_EQ(kill(run.pid, SIGKILL), 0);
  ASSERT_TRUE(run.wait_exit());
  for (const pid_t child : children) EXPECT_TRUE(eventually([&] { return ended(child); }, kLong)) << child;
}

// The sound server goes away while a screen recording with sound runs: the
// recording fails with the sound's error, leaves no file in its reserved
// folder, and its reservation is given back.
TEST_F(CaptureProgramTest, AScreenRecordingWhoseSoundServerGoesAwayFailsAndLeavesNoFile) {
  PageProgram app(std::string(kCaptureHelpers) + R"JS(
(async function () {
  if (role !== 'main') return;
  var r = await start({sound: 'system'});
  report('started', r[0], r[1] && r[1].phase);
  var a = await follow(phaseIs('recording'));
  report('recording', a.last.phase);
  var f = await follow(released);
  report('ended', f.last);
})();
)JS",
                  true);
  test::DesktopRun run(app.program, app.core.dir.path(), app.core.data.string());
  auto started = wait_report(app, "started");
  ASSERT_TRUE(started) << run.err();
  ASSERT_EQ(*started, Json::parse(R"(["started", null, "selecting"])"));
  answer_picker(kRecordingPicker, kPaintTitle);
  auto recording = wait_report(app, "recording");
  ASSERT_TRUE(recording) << run.err();
  ASSERT_EQ((*recording)[1], "recording");
  pulse.daemon.stop();
  auto ended = wait_report(app, "ended");
  ASSERT_TRUE(ended) << run.err();
  const Json last = (*ended)[1];
  EXPECT_EQ(last["phase"], "error") << last.dump();
  ASSERT_TRUE(last["message"].is_string()) << last.dump();
  EXPECT_FALSE(last["message"].get<std::string>().empty());
  expect_sessions(app, {"video:discarded"});
  const auto folder = query(library_db(app), "SELECT directory FROM recording_sessions");
  ASSERT_EQ(folder.size(), 1u);
  // The recording's end comes after its clean-up: nothing was left in its
  // folder, so the discard gave the folder back too.
  EXPECT_TRUE(folder_given_back(folder[0][0])) << Json(test::names_in(folder[0][0])).dump();
  EXPECT_TRUE(host_event_recorded(app, "recording_failed")) << Json(host_events(app)).dump();
  EXPECT_EQ(core_calls(app, "captureRecordingFinalize").size(), 0u);
}

// ---- The encoder ----

// The page's view of the encoder: whether recording is offered, and a start.
constexpr char kEncoderPage[] = R"JS(
(async function () {
  if (role !== 'main') return;
  var caps = await call('nativeCapabilities');
  report('offered', caps[1] && caps[1].features.captureRecording.available);
  var r = await start({});
  report('started', r[0], r[1] && r[1].phase);
  if (r[0] !== null) return;
  var a = await follow(phaseIs('recording'));
  if (a.last.phase === 'recording') { await sleep(1000); await call('captureRecordingStop'); }
  var f = await follow(released);
  report('ended', f.last);
})();
)JS";

// ffmpeg under the program folder's native/bin is the one that records
// (here a script that notes who ran it and runs Debian's); without it the
// one on PATH does, and with neither recording is not offered and a start
// is refused before any picker opens.
TEST_F(CaptureProgramTest, TheEncoderIsTheProgramFoldersOwnElseNoneWithoutOneOnPath) {
  {
    PageProgram app(std::string(kCaptureHelpers) + kEncoderPage, true);
    const fs::path noted = app.core.dir / "ffmpeg-runs";
    const fs::path wrapper = app.core.program_dir / "native" / "bin" / "ffmpeg";
    test::write_file(wrapper,
                     "#!/bin/sh\necho \"$PPID $*\" >> '" + noted.string() + "'\nexec /usr/bin/ffmpeg \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    test::DesktopRun run(app.program, app.core.dir.path(), app.core.data.string());
    auto offered = wait_report(app, "offered");
    ASSERT_TRUE(offered) << run.err();
    EXPECT_EQ((*offered)[1], true);
    answer_picker(kRecordingPicker, kPaintTitle);
    auto ended = wait_report(app, "ended");
    ASSERT_TRUE(ended) << run.err();
    EXPECT_EQ((*ended)[1]["phase"], "done") << ended->dump();
    ASSERT_TRUE((*ended)[1]["path"].is_string()) << ended->dump();
    // The program itself ran it, writing into the reserved folder.
    const std::string folder = fs::path((*ended)[1]["path"].get<std::string>()).parent_path().string();
    bool recorded = false;
    std::istringstream lines(fs::exists(noted) ? test::read_file(noted) : "");
    for (std::string line; std::getline(lines, line);)
      recorded =
          recorded || (line.rfind(std::to_string(run.pid) + " ", 0) == 0 && line.find(folder) != std::string::npos);
    EXPECT_TRUE(recorded) << (fs::exists(noted) ? test::read_file(noted) : "no runs");
  }
  {
    PageProgram app(std::string(kCaptureHelpers) + kEncoderPage, true);
    test::TempDir empty;
    std::optional<test::DesktopRun> run;
    {
      test::ScopedEnv path("PATH", empty.path().c_str());
      run.emplace(app.program, app.core.dir.path(), app.core.data.string());
    }
    auto offered = wait_report(app, "offered");
    ASSERT_TRUE(offered) << run->err();
    EXPECT_EQ((*offered)[1], false);
    auto started = wait_report(app, "started");
    ASSERT_TRUE(started) << run->err();
    EXPECT_EQ(*started, Json::parse(R"(["started", "安装中缺少录屏所需的 FFmpeg", null])"));
    expect_sessions(app, {"video:discarded"});
    EXPECT_FALSE(picker_listed(kRecordingPicker));
  }
}

// ---- How a recording picker ends without a recording ----

// Each way a picker closes without a choice ends the recording "cancelled"
// and gives its reservation back: the requesting window closed (a second
// window starts and then closes itself), Escape, stop and cancel while the
// picker is open. The cases run one after another in one program; last, a
// window that closes while its screenshot picker is open no longer blocks
// a start.
TEST_F(CaptureProgramTest, APickerClosedWithoutAChoiceEndsCancelledAndItsReservationIsDiscarded) {
  PageProgram app(std::string(kCaptureHelpers) + R"JS(
(async function () {
  if (role === 'second') {
    var r = await start({});
    report('second-started', r[0], r[1]);
    await call('closeWindow');
    return;
  }
  if (role === 'snap') {
    call('captureSnapshot');
    await call('snapshotPickerOpen');
    await call('closeWindow');
    return;
  }
  if (role !== 'main') return;
  await call('openAssetWindow', ['role=second', 'Second']);
  var f = await follow(released);
  report('window closed', f.phases, f.last);
  var steps = ['escape', 'stop', 'cancel'];
  for (var i = 0; i < steps.length; i++) {
    var r = await start({});
    report('start ' + steps[i], r[0], r[1]);
    if (steps[i] === 'stop') await call('captureRecordingStop');
    if (steps[i] === 'cancel') await call('captureRecordingCancel');
    f = await follow(released);
    report(steps[i], [r[1] && r[1].phase].concat(f.phases), f.last);
  }
  // A screenshot picker whose window closes frees its slot.
  await call('openAssetWindow', ['role=snap', 'Snap']);
  await call('snapshotPickerOpen');
  for (;;) {
    r = await start({});
    if (r[0] !== '请先关闭系统截图选择器') break;
    await sleep(200);
  }
  report('snapshot owner closed', r[0], r[1] && r[1].phase);
  if (r[0] === null) await cancelReleased();
  report('all done');
})();
)JS",
                  true, Json{{"snapshotPickerOpen", gate_rule("snapshot-open")}});
  test::DesktopRun run(app.program, app.core.dir.path(), app.core.data.string());

  auto second = wait_report(app, "second-started");
  ASSERT_TRUE(second) << run.err();
  EXPECT_TRUE((*second)[1].is_null()) << second->dump();
  EXPECT_EQ((*second)[2]["phase"], "selecting") << second->dump();
  auto closed = wait_report(app, "window closed");
  ASSERT_TRUE(closed) << run.err();
  EXPECT_EQ((*closed)[2], Json::parse(R"({"phase":"cancelled"})")) << closed->dump();

  for (const char* step : {"escape", "stop", "cancel"}) {
    SCOPED_TRACE(step);
    auto started = wait_report(app, std::string("start ") + step);
    ASSERT_TRUE(started) << run.err();
    EXPECT_TRUE((*started)[1].is_null()) << started->dump();
    EXPECT_EQ((*started)[2]["phase"], "selecting");
    if (std::string(step) == "escape") answer_picker(kRecordingPicker, "");
    auto ended = wait_report(app, step);
    ASSERT_TRUE(ended) << run.err();
    EXPECT_EQ((*ended)[2], Json::parse(R"({"phase":"cancelled"})")) << ended->dump();
    EXPECT_EQ(phase_list((*ended)[1]).front(), "selecting") << ended->dump();
  }

  EXPECT_TRUE(eventually([&] { return picker_listed(kSnapshotPicker); }, kLong)) << run.err();
  open_gate("snapshot-open");
  auto freed = wait_report(app, "snapshot owner closed");
  ASSERT_TRUE(freed) << run.err();
  EXPECT_EQ(*freed, Json::parse(R"(["snapshot owner closed", null, "selecting"])"));
  ASSERT_TRUE(wait_report(app, "all done")) << run.err();

  // Every reservation was given back (the starts the screenshot picker
  // refused among them), no file was imported, and no picker is left open.
  const auto all_discarded = [&] {
    const auto states = session_states(app);
    return states.size() >= 5 &&
           std::all_of(states.begin(), states.end(), [](const auto& s) { return s == "video:discarded"; });
  };
  EXPECT_TRUE(eventually(all_discarded, kLong)) << Json(session_states(app)).dump();
  EXPECT_EQ(query(library_db(app), "SELECT count(*) FROM assets")[0][0], "0");
  EXPECT_TRUE(eventually([&] { return !picker_listed(kRecordingPicker) && !picker_listed(kSnapshotPicker); }, kLong));
  EXPECT_EQ(core_calls(app, "captureRecordingFinalize").size(), 0u);
}

// Nobody answers the picker within its (shortened) wait: the recording
// ends as an error with the time-out's sentence, the picker closes, and a
// pick typed afterwards changes nothing. A screenshot picker times out
// too.
TEST_F(CaptureProgramTest, APickerNobodyAnswersTimesOutAndALatePickChangesNothing) {
  test::ScopedEnv wait("TOVI_TEST_CAPTURE_PICKER_MS", "4000");
  PageProgram app(std::string(kCaptureHelpers) + R"JS(
(async function () {
  if (role !== 'main') return;
  var r = await start({});
  report('started', r[0], r[1]);
  var f = await follow(released);
  report('ended', f.phases, f.last);
  await call('latePickDone');
  report('after', await status());
  r = await call('captureSnapshot');
  report('snapshot', r[0], r[1]);
})();
)JS",
                  true, Json{{"latePickDone", gate_rule("late")}});
  test::DesktopRun run(app.program, app.core.dir.path(), app.core.data.string());
  auto started = wait_report(app, "started");
  ASSERT_TRUE(started) << run.err();
  EXPECT_EQ((*started)[2]["phase"], "selecting") << started->dump();
  auto ended = wait_report(app, "ended");
  ASSERT_TRUE(ended) << run.err();
  const Json last = (*ended)[2];
  EXPECT_EQ(last, (Json{{"phase", "error"}, {"message", "录屏选择超时，请重新选择窗口或屏幕"}})) << last.dump();

  // The picker has closed; what a late user types reaches no picker.
  EXPECT_TRUE(eventually([&] { return !picker_listed(kRecordingPicker); }, kLong));
  run_process({"xdotool", "type", "--delay", "60", kPaintTitle});
  run_process({"xdotool", "key", "--clearmodifiers", "Return"});
  open_gate("late");
  auto after = wait_report(app, "after");
  ASSERT_TRUE(after) << run.err();
  EXPECT_EQ((*after)[1], last);
  expect_sessions(app, {"video:discarded"});
  EXPECT_EQ(query(library_db(app), "SELECT count(*) FROM assets")[0][0], "0");
  EXPECT_TRUE(host_event_recorded(app, "recording_failed"));

  // A screenshot picker nobody answers times out the same way.
  auto snapshot = wait_report(app, "snapshot");
  ASSERT_TRUE(snapshot) << run.err();
  EXPECT_EQ(*snapshot, Json::parse(R"(["snapshot", "截图失败：截图选择超时，请重新选择窗口或屏幕", null])"));
  EXPECT_TRUE(eventually([&] { return !picker_listed(kSnapshotPicker); }, kLong));
}

// ---- One capture at a time ----

// A start is refused while another capture holds the slot (its picker
// open), while a screenshot picker is open, and while a finished capture
// is being handed to the core; a screenshot is refused while a recording
// picker is open. Every refused start's reservation is discarded.
TEST_F(CaptureProgramTest, AStartIsRefusedWhileAnotherCaptureIsUnderWayAndItsReservationDiscarded) {
  PageProgram app(std::string(kCaptureHelpers) + R"JS(
(async function () {
  if (role !== 'main') return;
  // A recording picker is open.
  var r = await start({});
  report('first', r[0], r[1] && r[1].phase);
  r = await start({});
  report('while held', r[0], r[1]);
  r = await call('captureSnapshot');
  report('snapshot while selecting', r[0], r[1]);
  var f = await cancelReleased();
  report('first ended', f.last);

  // A screenshot picker is open.
  var shot = call('captureSnapshot');
  await call('snapshotPickerOpen');
  r = await start({});
  report('while snapshot picker', r[0], r[1]);
  r = await shot;
  report('snapshot escaped', r[0], r[1]);

  // A finished audio capture is being handed to the core.
  r = await start({source: 'system'});
  report('audio', r[0], r[1] && r[1].phase);
  f = await follow(phaseIs('recording'));
  await call('captureRecordingStop');
  f = await follow(function (s) { return settled(s) || handOff(s); });
  report('handing off', f.last);
  r = await start({});
  report('while handing off', r[0], r[1]);
  f = await follow(released);
  report('audio ended', f.last);

  // With the hand-off over, a start is taken again.
  r = await start({source: 'microphone'});
  report('after hand-off', r[0], r[1] && r[1].phase);
  if (r[0] === null) await cancelReleased();
})();
)JS",
                  true,
                  Json{{"snapshotPickerOpen", gate_rule("snapshot-open")},
                       {"captureRecordingFinalize", {{"forward", true}, {"waitForFile", gate("final").string()}}}});
  test::DesktopRun run(app.program, app.core.dir.path(), app.core.data.string());

  auto first = wait_report(app, "first");
  ASSERT_TRUE(first) << run.err();
  EXPECT_EQ(*first, Json::parse(R"(["first", null, "selecting"])"));
  auto held = wait_report(app, "while held");
  ASSERT_TRUE(held) << run.err();
  EXPECT_EQ(*held, Json::parse(R"(["while held", "请先完成当前录制", null])"));
  auto snapshot = wait_report(app, "snapshot while selecting");
  ASSERT_TRUE(snapshot) << run.err();
  EXPECT_EQ(*snapshot, Json::parse(R"(["snapshot while selecting", "请先完成已经打开的截图选择", null])"));
  auto first_ended = wait_report(app, "first ended");
  ASSERT_TRUE(first_ended) << run.err();
  EXPECT_EQ((*first_ended)[1], Json::parse(R"({"phase":"cancelled"})"));

  // The page waits for the screenshot picker before it starts.
  EXPECT_TRUE(eventually([&] { return picker_listed(kSnapshotPicker); }, kLong)) << run.err();
  open_gate("snapshot-open");
  auto refused = wait_report(app, "while snapshot picker");
  ASSERT_TRUE(refused) << run.err();
  EXPECT_EQ(*refused, Json::parse(R"(["while snapshot picker", "请先关闭系统截图选择器", null])"));
  answer_picker(kSnapshotPicker, "");
  auto escaped = wait_report(app, "snapshot escaped");
  ASSERT_TRUE(escaped) << run.err();
  EXPECT_EQ(*escaped, Json::parse(R"(["snapshot escaped", null, null])"));

  auto audio = wait_report(app, "audio");
  ASSERT_TRUE(audio) << run.err();
  EXPECT_EQ(*audio, Json::parse(R"(["audio", null, "starting"])"));
  auto handing_off = wait_report(app, "handing off");
  ASSERT_TRUE(handing_off) << run.err();
  EXPECT_EQ((*handing_off)[1]["phase"], "saving") << handing_off->dump();
  ASSERT_TRUE((*handing_off)[1]["path"].is_string()) << handing_off->dump();
  // The file is handed over closed.
  EXPECT_EQ(Json(files_open_in(run.pid, fs::path((*handing_off)[1]["path"].get<std::string>()).parent_path())),
            Json::array());
  auto during = wait_report(app, "while handing off");
  ASSERT_TRUE(during) << run.err();
  EXPECT_EQ(*during, Json::parse(R"(["while handing off", "请先完成当前录制", null])"));
  open_gate("final");
  auto audio_ended = wait_report(app, "audio ended");
  ASSERT_TRUE(audio_ended) << run.err();
  EXPECT_EQ((*audio_ended)[1]["phase"], "done") << audio_ended->dump();
  EXPECT_TRUE((*audio_ended)[1]["assets"].is_array()) << audio_ended->dump();

  auto after = wait_report(app, "after hand-off");
  ASSERT_TRUE(after) << run.err();
  EXPECT_EQ(*after, Json::parse(R"(["after hand-off", null, "starting"])"));

  // The cancelled captures and the three refused starts gave their
  // reservations back; the finished audio capture was imported.
  expect_sessions(app, {"video:discarded", "video:discarded", "video:discarded", "audio:imported", "video:discarded",
                        "audio:discarded"});
  // Nothing was written for the discarded ones: their folders went with
  // them, and only the imported capture's folder stays.
  const auto folders = query(library_db(app), "SELECT state, directory FROM recording_sessions ORDER BY id");
  ASSERT_EQ(folders.size(), 6u);
  for (const auto& row : folders) {
    if (row[0] == "imported") {
      EXPECT_EQ(test::names_in(row[1]).size(), 1u) << row[1];
    } else {
      EXPECT_TRUE(folder_given_back(row[1])) << row[1];
    }
  }
  EXPECT_EQ(test::names_in(app.core.data / "collected" / "recordings").size(), 1u);
}

// ---- What a start reads from its arguments ----

struct ArgumentCase {
  const char* name;
  Json args;
  Json error;   // the start's error, or null
  Json status;  // members the start's status must have when it succeeded
};

// Each start's reply, one after another in one program; a start that opened
// its picker is cancelled before the next. Stop and cancel with nothing
// held answer null and change nothing.
TEST_F(CaptureProgramTest, AStartReadsSoundLimitAndFrameRateFromItsArguments) {
  const char* kLimit = "录屏时长上限必须在1秒到1小时之间";
  const char* kAudioLimit = "音频录制时长上限必须在1秒到1小时之间";
  const char* kFps = "录屏帧率必须在1到60之间";
  const ArgumentCase cases[] = {
      {"sound System", {{"sound", "System"}}, "录屏音源无效", nullptr},
      {"sound 1", {{"sound", 1}}, nullptr, {{"phase", "selecting"}, {"audioRequested", false}}},
      {"sound none", {{"sound", "none"}}, nullptr, {{"phase", "selecting"}, {"audioRequested", false}}},
      {"sound microphone",
       {{"sound", "microphone"}},
       nullptr,
       {{"phase", "selecting"}, {"audioRequested", true}, {"audioSource", "microphone"}}},
      {"sound system",
       {{"sound", "system"}},
       nullptr,
       {{"phase", "selecting"}, {"audioRequested", true}, {"audioSource", "system_loopback"}}},
      {"maxSeconds -5", {{"maxSeconds", -5}}, nullptr, {{"phase", "selecting"}}},
      {"maxSeconds 2.5", {{"maxSeconds", 2.5}}, nullptr, {{"phase", "selecting"}}},
      {"maxSeconds \"60\"", {{"maxSeconds", "60"}}, nullptr, {{"phase", "selecting"}}},
      {"maxSeconds 0", {{"maxSeconds", 0}}, kLimit, nullptr},
      {"maxSeconds 3601", {{"maxSeconds", 3601}}, kLimit, nullptr},
      {"maxSeconds 3600", {{"maxSeconds", 3600}}, nullptr, {{"phase", "selecting"}}},
      {"fps 61", {{"fps", 61}}, kFps, nullptr},
      {"fps 0", {{"fps", 0}}, kFps, nullptr},
      {"fps 60", {{"fps", 60}}, nullptr, {{"phase", "selecting"}, {"fps", 60}}},
      {"fps 2.5", {{"fps", 2.5}}, nullptr, {{"phase", "selecting"}, {"fps", 30}}},
      {"no fps", Json::object(), nullptr, {{"phase", "selecting"}, {"fps", 30}}},
      {"audio system", {{"source", "system"}}, nullptr, {{"phase", "starting"}, {"source", "system_loopback"}}},
      {"audio microphone", {{"source", "microphone"}}, nullptr, {{"phase", "starting"}, {"source", "microphone"}}},
      {"audio maxSeconds 0", {{"source", "system"}, {"maxSeconds", 0}}, kAudioLimit, nullptr},
      {"audio maxSeconds 3601", {{"source", "microphone"}, {"maxSeconds", 3601}}, kAudioLimit, nullptr},
  };
  Json table = Json::array();
  for (const auto& c : cases) table.push_back(Json::array({c.name, c.args}));
  PageProgram app(std::string(kCaptureHelpers) + "var CASES = " + table.dump() + ";\n" + R"JS(
(async function () {
  if (role !== 'main') return;
  report('idle', await call('captureRecordingStop'), await call('captureRecordingCancel'), await status());
  for (var i = 0; i < CASES.length; i++) {
    var r = await start(CASES[i][1]);
    var ended = null;
    if (r[0] === null) ended = (await cancelReleased()).last;
    report('case ' + CASES[i][0], r[0], r[1], ended);
  }
  report('done');
})();
)JS",
                  true);
  test::DesktopRun run(app.program, app.core.dir.path(), app.core.data.string());
  auto idle = wait_report(app, "idle");
  ASSERT_TRUE(idle) << run.err();
  EXPECT_EQ(*idle, Json::parse(R"(["idle", [null, null], [null, null], {"phase":"idle"}])"));
  ASSERT_TRUE(wait_report(app, "done")) << run.err();

  std::vector<std::string> expected_sessions;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = app.report(std::string("case ") + c.name);
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)[1], c.error) << seen->dump();
    if (c.error.is_null()) {
      ASSERT_TRUE((*seen)[2].is_object()) << seen->dump();
      for (const auto& [key, value] : c.status.items()) EXPECT_EQ((*seen)[2][key], value) << key;
      EXPECT_EQ((*seen)[3], Json::parse(R"({"phase":"cancelled"})")) << seen->dump();
    } else {
      EXPECT_TRUE((*seen)[2].is_null()) << seen->dump();
    }
    expected_sessions.push_back(std::string(c.args.contains("source") ? "audio" : "video") + ":discarded");
  }
  // Every start reserved a session, and every one was given back.
  expect_sessions(app, expected_sessions);
}

// ---- Audio-only captures ----

// System sound and the microphone, each with a tone playing into it,
// recorded for two seconds, and system sound ended by its one-second
// limit: WAV assets in their reserved folders. A capture cancelled while it
// records leaves no file behind.
TEST_F(CaptureProgramTest, AudioOnlyCapturesBecomeWavAssetsAndACancelledOneLeavesNoFile) {
  ASSERT_EQ(pulse.pactl({"load-module", "module-sine", "sink=speakers", "frequency=440"}).exit_code, 0);
  ASSERT_EQ(pulse.pactl({"load-module", "module-sine", "sink=micfeed", "frequency=660"}).exit_code, 0);
  PageProgram app(std::string(kCaptureHelpers) + R"JS(
(async function () {
  if (role !== 'main') return;
  watching = true;
  var runs = [['system', {source: 'system'}], ['microphone', {source: 'microphone'}],
              ['limit', {source: 'system', maxSeconds: 1}]];
  for (var i = 0; i < runs.length; i++) {
    var r = await start(runs[i][1]);
    var a = await follow(function (s) { return settled(s) || s.phase === 'recording' || s.phase === 'saving'; });
    if (runs[i][0] !== 'limit' && a.last.phase === 'recording') {
      await sleep(2000);
      await call('captureRecordingStop');
    }
    var f = await follow(released);
    report(runs[i][0], r[0], r[1], [r[1] && r[1].phase].concat(a.phases, f.phases), f.last);
  }
  var r = await start({source: 'system'});
  var a = await follow(phaseIs('recording'));
  report('cancelling', a.last);
  f = await cancelReleased();
  report('cancelled', r[0], f.last);
})();
)JS",
                  true);
  test::DesktopRun run(app.program, app.core.dir.path(), app.core.data.string());
  for (const std::string source : {"system", "microphone", "limit"}) {
    SCOPED_TRACE(source);
    auto seen = wait_report(app, source);
    ASSERT_TRUE(seen) << run.err();
    EXPECT_TRUE((*seen)[1].is_null()) << seen->dump();
    EXPECT_EQ((*seen)[2]["source"], source == "microphone" ? "microphone" : "system_loopback");
    const auto phases = phase_list((*seen)[3]);
    EXPECT_EQ(phases.front(), "starting") << seen->dump();
    if (source != "limit") {
      EXPECT_NE(std::find(phases.begin(), phases.end(), "recording"), phases.end()) << seen->dump();
    }
    EXPECT_EQ(phases.back(), "done") << seen->dump();
    const Json last = (*seen)[4];
    ASSERT_TRUE(last["assets"].is_array() && last["assets"].size() == 1) << last.dump();
    EXPECT_EQ(last["audio"], true);
    const fs::path file = last["path"].get<std::string>();
    EXPECT_EQ(file.extension(), ".wav");
    EXPECT_EQ(real_path(asset_path(app, last["assets"][0])), real_path(file));
    EXPECT_EQ(real_path(file.parent_path().parent_path()), real_path(app.core.data / "collected" / "recordings"));
    EXPECT_EQ(probe(file, "a:0", "codec_name,sample_rate,channels"),
              "pcm_s16le," + last["sampleRate"].dump() + "," + last["channels"].dump() + "\n");
    EXPECT_EQ(Json(test::names_in(file.parent_path())), Json::array({file.filename().string()}));
    if (source == "limit") {
      EXPECT_EQ(last["durationMs"], 1000) << last.dump();
    }
  }
  auto cancelling = wait_report(app, "cancelling");
  ASSERT_TRUE(cancelling) << run.err();
  EXPECT_EQ((*cancelling)[1]["phase"], "recording") << cancelling->dump();
  auto cancelled = wait_report(app, "cancelled");
  ASSERT_TRUE(cancelled) << run.err();
  EXPECT_EQ(*cancelled, Json::parse(R"(["cancelled", null, {"phase":"cancelled"}])"));
  expect_sessions(app, {"audio:imported", "audio:imported", "audio:imported", "audio:discarded"});
  const auto folder = query(library_db(app), "SELECT directory FROM recording_sessions ORDER BY id DESC LIMIT 1");
  ASSERT_EQ(folder.size(), 1u);
  EXPECT_TRUE(folder_given_back(folder[0][0])) << Json(test::names_in(folder[0][0])).dump();
  EXPECT_TRUE(wait_report(app, "changed")) << run.err();
}

// The sound server goes away while an audio-only capture records: the
// capture ends as an error with its message, a "recording_failed" host
// event is recorded and its reservation is given back.
TEST_F(CaptureProgramTest, AnAudioCaptureWhoseSoundServerGoesAwayEndsInErrorAndIsDiscarded) {
  PageProgram app(std::string(kCaptureHelpers) + R"JS(
(async function () {
  if (role !== 'main') return;
  var r = await start({source: 'system'});
  var a = await follow(phaseIs('recording'));
  report('recording', r[0], a.last.phase);
  var f = await follow(released);
  report('ended', f.last);
})();
)JS",
                  true);
  test::DesktopRun run(app.program, app.core.dir.path(), app.core.data.string());
  auto recording = wait_report(app, "recording");
  ASSERT_TRUE(recording) << run.err();
  ASSERT_EQ(*recording, Json::parse(R"(["recording", null, "recording"])"));
  pulse.daemon.stop();
  auto ended = wait_report(app, "ended");
  ASSERT_TRUE(ended) << run.err();
  const Json last = (*ended)[1];
  EXPECT_EQ(last["phase"], "error") << last.dump();
  ASSERT_TRUE(last["message"].is_string()) << last.dump();
  EXPECT_FALSE(last["message"].get<std::string>().empty());
  expect_sessions(app, {"audio:discarded"});
  EXPECT_TRUE(host_event_recorded(app, "recording_failed")) << Json(host_events(app)).dump();
  EXPECT_EQ(core_calls(app, "captureRecordingFinalize").size(), 0u);
}

// ---- The core failing the hand-off ----

// The core cannot import a finished capture: the capture still ends
// "done", says where the file was kept without the core's own words, and a
// "recording_failed" host event is recorded; the file stays in its folder.
TEST_F(CaptureProgramTest, AFinalizeTheCoreFailsEndsDoneWithTheSavedFileSentence) {
  PageProgram app(std::string(kCaptureHelpers) + R"JS(
(async function () {
  if (role !== 'main') return;
  var r = await start({source: 'system'});
  var a = await follow(phaseIs('recording'));
  if (a.last.phase === 'recording') { await sleep(1000); await call('captureRecordingStop'); }
  var f = await follow(released);
  report('ended', r[0], f.last);
})();
)JS",
                  true, Json{{"captureRecordingFinalize", {{"error", "录音文件校验失败：测试"}}}});
  test::DesktopRun run(app.program, app.core.dir.path(), app.core.data.string());
  auto ended = wait_report(app, "ended");
  ASSERT_TRUE(ended) << run.err();
  EXPECT_TRUE((*ended)[1].is_null()) << ended->dump();
  const Json last = (*ended)[2];
  EXPECT_EQ(last["phase"], "done") << last.dump();
  EXPECT_EQ(last["message"], kUnsavedImport) << last.dump();
  EXPECT_FALSE(last.contains("assets")) << last.dump();
  ASSERT_TRUE(last["path"].is_string()) << last.dump();
  EXPECT_TRUE(fs::is_regular_file(last["path"].get<std::string>()));

  const auto finalized = core_calls(app, "captureRecordingFinalize");
  ASSERT_EQ(finalized.size(), 1u);
  const auto session = query(library_db(app), "SELECT id FROM recording_sessions");
  ASSERT_EQ(session.size(), 1u);
  EXPECT_EQ(finalized[0], (Json{std::stoll(session[0][0]), last["path"]}));
  EXPECT_TRUE(host_event_recorded(app, "recording_failed")) << Json(host_events(app)).dump();
  // The capture was handed over, never given back.
  EXPECT_EQ(core_calls(app, "captureRecordingDiscard").size(), 0u);
}

// ---- Screenshots ----

// A screenshot of the picked paint client becomes an asset of its size and
// pixels; Escape answers null; a screenshot may be taken while a recording
// runs.
TEST_F(CaptureProgramTest, AScreenshotOfThePickedWindowIsImportedAndEscapeAnswersNull) {
  PageProgram app(std::string(kCaptureHelpers) + R"JS(
(async function () {
  if (role !== 'main') return;
  watching = true;
  var r = await call('captureSnapshot');
  report('picked', r[0], r[1]);
  r = await call('captureSnapshot');
  report('escaped', r[0], r[1]);
  r = await start({});
  var a = await follow(phaseIs('recording'));
  report('recording', a.last.phase);
  r = await call('captureSnapshot');
  report('while recording', r[0], r[1]);
  await call('captureRecordingStop');
  var f = await follow(released);
  report('recording ended', f.last);
})();
)JS",
                  true);
  test::DesktopRun run(app.program, app.core.dir.path(), app.core.data.string());
  answer_picker(kSnapshotPicker, kPaintTitle);
  auto picked = wait_report(app, "picked");
  ASSERT_TRUE(picked) << run.err();
  answer_picker(kSnapshotPicker, "");
  auto escaped = wait_report(app, "escaped");
  ASSERT_TRUE(escaped) << run.err();
  EXPECT_EQ(*escaped, Json::parse(R"(["escaped", null, null])"));
  answer_picker(kRecordingPicker, kPaintTitle);
  auto recording = wait_report(app, "recording");
  ASSERT_TRUE(recording) << run.err();
  EXPECT_EQ((*recording)[1], "recording");
  answer_picker(kSnapshotPicker, kPaintTitle);
  auto while_recording = wait_report(app, "while recording");
  ASSERT_TRUE(while_recording) << run.err();
  auto recording_ended = wait_report(app, "recording ended");
  ASSERT_TRUE(recording_ended) << run.err();
  EXPECT_EQ((*recording_ended)[1]["phase"], "done") << recording_ended->dump();
  EXPECT_TRUE((*recording_ended)[1]["assets"].is_array()) << recording_ended->dump();

  for (const auto* shot : {&*picked, &*while_recording}) {
    SCOPED_TRACE((*shot)[0].get<std::string>());
    EXPECT_TRUE((*shot)[1].is_null()) << shot->dump();
    const Json answer = (*shot)[2];
    ASSERT_TRUE(answer.is_object()) << shot->dump();
    EXPECT_EQ(answer["width"], kPaintWidth);
    EXPECT_EQ(answer["height"], kPaintHeight);
    ASSERT_TRUE(answer["assets"].is_array() && answer["assets"].size() == 1) << answer.dump();
    const fs::path stored = asset_path(app, answer["assets"][0]);
    ASSERT_FALSE(stored.empty()) << answer.dump();
    EXPECT_EQ(real_path(stored.parent_path()).string().rfind(real_path(app.core.data / "collected").string(), 0), 0u)
        << stored;
    const std::string bytes = test::read_file(stored);
    const auto image = test::decode_png(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    ASSERT_EQ(image.width, static_cast<uint32_t>(kPaintWidth));
    ASSERT_EQ(image.height, static_cast<uint32_t>(kPaintHeight));
    for (int q = 0; q < 4; ++q) {
      const uint8_t* px = image.at((q % 2 ? 3 : 1) * kPaintWidth / 4, (q / 2 ? 3 : 1) * kPaintHeight / 4);
      EXPECT_EQ(
          (std::vector<int>{px[0], px[1], px[2]}),
          (std::vector<int>{test::kQuadrantColours[q].r, test::kQuadrantColours[q].g, test::kQuadrantColours[q].b}))
          << "quadrant " << q;
    }
  }
  // Nothing staged is left in the library folder.
  for (const auto& name : test::names_in(app.core.data)) EXPECT_NE(name.rfind(".capture-", 0), 0u) << name;
  EXPECT_TRUE(wait_report(app, "changed")) << run.err();
}

// The core answers a screenshot's import without an asset: the page is told
// so, and the staging folder (directly in the library folder, the PNG named
// after the same instant) is gone.
TEST_F(CaptureProgramTest, AScreenshotTheCoreFilesWithoutAnAssetFailsAndLeavesNoStagingFolder) {
  PageProgram app(std::string(kCaptureHelpers) + R"JS(
(async function () {
  if (role !== 'main') return;
  var r = await call('captureSnapshot');
  report('picked', r[0], r[1]);
})();
)JS",
                  true, Json{{"captureImport", {{"result", Json::array()}}}});
  test::DesktopRun run(app.program, app.core.dir.path(), app.core.data.string());
  answer_picker(kSnapshotPicker, kPaintTitle);
  auto picked = wait_report(app, "picked");
  ASSERT_TRUE(picked) << run.err();
  EXPECT_EQ(*picked, Json::parse(R"(["picked", "截图无法入库：截图已经生成，但资料库未返回素材编号", null])"));

  const auto imports = core_calls(app, "captureImport");
  ASSERT_EQ(imports.size(), 1u);
  ASSERT_TRUE(imports[0].is_array() && imports[0].size() == 2) << imports[0].dump();
  EXPECT_EQ(imports[0][1], false);
  ASSERT_TRUE(imports[0][0].is_array() && imports[0][0].size() == 1) << imports[0].dump();
  const fs::path staged = imports[0][0][0].get<std::string>();
  const std::string folder = staged.parent_path().filename().string();
  EXPECT_EQ(real_path(staged.parent_path().parent_path()), real_path(app.core.data)) << staged;
  EXPECT_EQ(folder.rfind(".capture-" + std::to_string(run.pid) + "-", 0), 0u) << staged;
  const std::string ms = folder.substr(folder.rfind('-') + 1);
  EXPECT_EQ(staged.filename().string(), "截图-" + ms + ".png");
  EXPECT_FALSE(fs::exists(staged.parent_path())) << staged;
  for (const auto& name : test::names_in(app.core.data)) EXPECT_NE(name.rfind(".capture-", 0), 0u) << name;
  EXPECT_EQ(query(library_db(app), "SELECT count(*) FROM assets")[0][0], "0");
}

}  // namespace
}  // namespace tovi
