// The event loop's handling of page, shell and capture events without a
// display: each answers its page (through the loop's own queue) with a
// clear error when its window cannot host the work, drops what is addressed
// to a tab that has gone, keeps the capture slots consistent and never
// ends the loop. The fake core logs what reaches the core and which host
// events are recorded.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "desktop/desktop_state.h"
#include "desktop/event_loop.h"
#include "desktop/page_reply.h"
#include "desktop/window_pin.h"
#include "desktop/window_tabs.h"
#include "desktop/workspace_windows.h"
#include "tests/desktop/desktop_program.h"
#include "tests/desktop/fake_core_fixture.h"

namespace tovi::user_events_test {
namespace {

using test::eventually;
using test::FakeCoreProgram;

// A made-up id: the window has an entry in the table but no GTK window behind it. kGone is never
// added to the table at all.
constexpr WindowId kWindow = 100;
constexpr TabId kPage = 1;     // an app page
constexpr TabId kBrowser = 2;  // a tab of the in-app browser
constexpr TabId kGone = 9;     // closed before its event arrived

// What the fake core answers to each method. Finalizing a recording always fails and an import
// returns an empty list, and the tests below build on both; the diagnostics run is a separate
// process that prints null.
Json core_rules() {
  return Json{{"requests",
               {{"version", {{"result", "fake"}}},
                {"captureRecordingDiscard", {{"result", {{"ok", true}, {"state", "discarded"}}}}},
                {"captureRecordingFinalize", {{"error", "录制文件校验失败"}}},
                {"captureImport", {{"result", Json::array()}}}}},
              {"diagnostics", {{"diagnosticsRecordHost", {{"stdout", "null"}}}}}};
}

// Runs the real handlers on the test's thread against a fake core process and a window table
// without GTK windows. Tests set the capture slots in `loop` directly, hand in one event, and then
// look at `posted`, the slots and the core's log.
class UserEventTest : public testing::Test {
 protected:
  FakeCoreProgram program{core_rules()};
  EventLoopState loop;
  std::vector<UserEvent> posted;  // what the handlers posted back, in order

  void SetUp() override {
    LibraryLocation location{program.data, program.data, {}, false, false};
    auto state = start_core(program.program_dir, location, {program.core, program.data / ".diagnostics"});
    ASSERT_TRUE(state) << state.error().joined();
    loop.state = std::shared_ptr<DesktopState>(std::move(state).value());
    // The test's own thread plays the UI thread, since it is the one that calls the handlers.
    loop.state->ui_thread = std::this_thread::get_id();
    // Posted events are only collected, not handled. A test that needs the next step, such as a
    // RecordingFinalized, has to take it from `posted` and pass it to handle() itself.
    loop.proxy = new_event_proxy<UserEvent>([this](UserEvent&& event) { posted.push_back(std::move(event)); });
    // Windows and views need a display; the table alone does not.
    loop.windows = new_window_table(kWindow, nullptr);
    add_tab(kPage, std::nullopt);
    add_tab(kBrowser, "https://example.org/");
  }
  void TearDown() override {
    // Deliveries that are already waiting are let through before the queue is ended.
    pump();
    end_event_queue(loop.proxy);
  }

  // Without an address the tab is an app page, with one it belongs to the in-app browser. A tab
  // must be entered both in the table and in its window's order, or the two would disagree.
  void add_tab(TabId id, std::optional<std::string> in_app_address) {
    Tab tab;
    tab.window = kWindow;
    tab.in_app_address = std::move(in_app_address);
    loop.windows.tabs.emplace(id, tab);
    loop.windows.windows[kWindow].order.push_back(id);
    loop.windows.last_tab_id = id;
  }

  // Delivers what the handlers and their threads posted so far.
  static void pump() {
    // Does not block: it returns as soon as nothing is ready. A thread may post later, so waiting
    // for its result takes repeated pumping, as in wait_for_scripts.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  // Takes the event by value, so the case tables can stay const and be handed in as copies.
  void handle(UserEvent event) {
    handle_user_event(loop, std::move(event));
    pump();
  }

  // The reply and event scripts posted so far, with their tabs.
  std::vector<std::pair<TabId, std::string>> scripts() const {
    // Other kinds of events are left out, so a test that must exclude them checks the size of
    // `posted` as well.
    std::vector<std::pair<TabId, std::string>> out;
    for (const auto& event : posted)
      if (const auto* eval = std::get_if<user_event::EvalScript>(&event)) out.emplace_back(eval->target, eval->script);
    return out;
  }
  bool wait_for_scripts(size_t count) {
    // Stops at `count` or more; the comparison that follows in the test is what catches a surplus
    // script.
    return eventually([&] {
      pump();
      return scripts().size() >= count;
    });
  }

  // The core requests and one-shot runs the fake core saw.
  std::vector<Json> core_requests(const std::string& method) const {
    std::vector<Json> out;
    // Each logged entry holds one request line as text, which has to be parsed to reach its method
    // and arguments. The log covers the whole test, so counts grow from case to case.
    for (const auto& event : program.events_of("service")) {
      const Json line = Json::parse(event["line"].get<std::string>());
      if (line.value("method", "") == method) out.push_back(line["args"]);
    }
    return out;
  }
  std::vector<std::string> host_events() const {
    std::vector<std::string> out;
    // A host event is a process run: its method is the second argument and its payload arrives on
    // standard input.
    for (const auto& run : program.events_of("diagnostics"))
      if (run["argv"][1] == "diagnosticsRecordHost") out.push_back(run["stdin"].get<std::string>());
    return out;
  }

  // Waits for the host events and discards the handlers started on threads
  // of their own, so none outlives the test's fake core.
  bool settled(size_t host_event_count, size_t discard_count) const {
    // Both counts are totals since the start of the test and must match exactly, so one event too
    // many fails as surely as one too few.
    return eventually([&] {
      return host_events().size() == host_event_count &&
             core_requests("captureRecordingDiscard").size() == discard_count;
    });
  }

  // The expected state after work that failed or was dropped: no slot taken, the two tabs and the
  // one window of this fixture's SetUp still there, the queue still running.
  void expect_idle_slots_and_running_loop() const {
    EXPECT_FALSE(loop.held_capture.has_value());
    EXPECT_FALSE(loop.finalizing.has_value());
    EXPECT_FALSE(loop.snapshot_picker.has_value());
    EXPECT_EQ(loop.windows.tabs.size(), 2u);
    EXPECT_EQ(loop.windows.windows.size(), 1u);
    EXPECT_FALSE(loop.proxy.queue->ended);
  }
};

std::string error_reply(int64_t id, const std::string& text) { return send_reply(id, Json(), text); }

// A screen recording held in the slot, in `phase` (a literal).
HeldCapture recording_in(int64_t id, const char* phase) {
  // Nothing records behind this handle; the handlers see only the shared control and its phase.
  auto control = std::make_shared<RecordingControl>();
  control->phase = phase;
  return HeldCapture{id, RunningCapture(std::in_place_type<RecordingHandle>, std::move(control), 30)};
}

// An audio-only capture held in the slot, in `phase` (a literal).
HeldCapture sound_in(int64_t id, const char* phase) {
  AudioCaptureHandle handle{initial_audio_status(), AudioSource::kMicrophone};
  handle.session->phase = phase;
  // A recognisable value that the status test later expects back as elapsedMs.
  handle.session->elapsed_ms = 900;
  return HeldCapture{id, RunningCapture(std::move(handle))};
}

TEST_F(UserEventTest, EachRequestWhoseWorkIsMissingAnswersItsPageWithAClearError) {
  // Every expected reply carries request id 41, which is how the page matches an answer to its
  // call.
  const ReplyTarget to{kPage, 41};
  const std::vector<std::filesystem::path> files{"/library/a.png", "/library/b.mp4"};
  struct Case {
    const char* name;
    UserEvent event;
    std::string reply;
  };
  // Not every answer is an error. With no recording held, Status reports the idle phase, Stop and
  // Cancel answer null, and a drag that cannot start answers 0.
  const Case cases[] = {
      // A tab of the sender's window, which has no native window here.
      {"in-app browser", user_event::OpenInAppWeb{"https://example.org/", "示例", false, true, to},
       error_reply(41, "无法打开内置浏览器: 窗口已关闭")},
      // The table knows the window, but it has no native window to own a dialog.
      {"dialog", user_event::NativeDialog{{NativeDialogRequest::Kind::Confirm, Json::object(), {}}, to},
       error_reply(41, "对话框所属窗口已关闭")},
      {"export", user_event::ExportOriginals{files, to}, error_reply(41, "对话框所属窗口已关闭")},
      {"share", user_event::ShareFiles{{files}, to}, error_reply(41, "分享窗口已关闭")},
      {"screenshot", user_event::CaptureSnapshot{to}, error_reply(41, "无法启动系统截图：截图需要有效的应用窗口")},
      {"recording start",
       user_event::Recording{{RecordingCommand::Kind::Start, {"/rec/7", Json(), 7, kRecordScreen}}, to},
       error_reply(41, "录屏窗口已经关闭")},
      {"recording status", user_event::Recording{{RecordingCommand::Kind::Status, {}}, to},
       send_reply(41, Json{{"phase", "idle"}}, std::nullopt)},
      {"recording stop", user_event::Recording{{RecordingCommand::Kind::Stop, {}}, to},
       send_reply(41, Json(), std::nullopt)},
      {"recording cancel", user_event::Recording{{RecordingCommand::Kind::Cancel, {}}, to},
       send_reply(41, Json(), std::nullopt)},
      // Without a native window no drag can start: nothing was dragged.
      {"drag-out", user_event::NativeDrag{files, to}, send_reply(41, 0, std::nullopt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    posted.clear();
    handle(c.event);
    EXPECT_EQ(scripts(), (std::vector<std::pair<TabId, std::string>>{{kPage, c.reply}}));
    // The reply must be the only event posted, so the failure set nothing else in motion.
    EXPECT_EQ(posted.size(), 1u);
    expect_idle_slots_and_running_loop();
  }
  // The screenshot and the recording start record their failures and give
  // the reservation back.
  EXPECT_TRUE(settled(2, 1));
}

TEST_F(UserEventTest, FailedCapturesAreRecordedAndTheirReservationsGivenBack) {
  // Both requests come from an app page and fail for lack of a native window; the first has no
  // reservation, the second has 7.
  handle(user_event::CaptureSnapshot{{kPage, 1}});
  handle(user_event::Recording{{RecordingCommand::Kind::Start, {"/rec/7", Json(), 7, kRecordScreen}}, {kPage, 2}});
  // From a tab that is not an app page nothing is answered, but the core
  // still gets its reservation back.
  handle(
      user_event::Recording{{RecordingCommand::Kind::Start, {"/rec/8", Json(), 8, kRecordMicrophone}}, {kBrowser, 3}});
  EXPECT_EQ(scripts().size(), 2u);
  // Three failed requests leave only two host events, because the one from the browser tab is not
  // recorded. The two discards are for the two recording starts.
  ASSERT_TRUE(settled(2, 2));
  auto discarded = core_requests("captureRecordingDiscard");
  // Each discard runs on its own thread, so the order of arrival is open and has to be sorted out
  // before comparing; the host events below are treated the same way.
  std::sort(discarded.begin(), discarded.end());
  EXPECT_EQ(discarded, (std::vector<Json>{Json::array({7}), Json::array({8})}));
  auto recorded = host_events();
  std::sort(recorded.begin(), recorded.end());
  EXPECT_EQ(recorded, (std::vector<std::string>{R"(["capture_failed"])", R"(["recording_failed"])"}));
  expect_idle_slots_and_running_loop();
}

TEST_F(UserEventTest, OneCaptureAtATimeAndNoneWhileAScreenshotPickerIsOpen) {
  struct Case {
    const char* name;
    bool held;
    bool finalizing;
    bool picker;
    const char* error;
  };
  // A recording that is held or being handed off is reported before an open picker: with all three
  // set, the page gets the recording message.
  const Case cases[] = {
      {"a recording held", true, false, false, "请先完成当前录制"},
      {"a hand-off running", false, true, false, "请先完成当前录制"},
      {"a screenshot picker open", false, false, true, "请先关闭系统截图选择器"},
      {"all at once", true, true, true, "请先完成当前录制"},
  };
  // Ids run from 21, one for each case, so `id - 20` is also the number of discards expected so
  // far: 1 after the first case, 4 after the last.
  int64_t id = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    posted.clear();
    loop.held_capture.reset();
    loop.finalizing.reset();
    loop.snapshot_picker.reset();
    if (c.held) loop.held_capture = sound_in(3, "recording");
    if (c.finalizing) loop.finalizing = 4;
    if (c.picker) loop.snapshot_picker = OpenSnapshotPicker{{kPage, 77}, {}};
    ++id;
    // The refused start carries a new reservation of its own, different from the held recording's
    // id 3 and the hand-off's id 4.
    handle(user_event::Recording{
        {RecordingCommand::Kind::Start, {"/rec/" + std::to_string(id), Json(), id, kRecordMicrophone}}, {kPage, 5}});
    EXPECT_EQ(scripts(), (std::vector<std::pair<TabId, std::string>>{{kPage, error_reply(5, c.error)}}));
    // What was held stays as it was.
    EXPECT_EQ(loop.held_capture.has_value(), c.held);
    if (c.held) {
      // The slot must still hold the earlier recording, not the one that was just refused.
      EXPECT_EQ(loop.held_capture->id, 3);
    }
    EXPECT_EQ(loop.finalizing.has_value(), c.finalizing);
    EXPECT_EQ(loop.snapshot_picker.has_value(), c.picker);
    // The new reservation is given back at once.
    ASSERT_TRUE(eventually([&] { return core_requests("captureRecordingDiscard").size() == size_t(id - 20); }));
    EXPECT_EQ(core_requests("captureRecordingDiscard").back(), Json::array({id}));
  }
  loop.held_capture.reset();
  loop.finalizing.reset();
  loop.snapshot_picker.reset();
  // Each of the four refusals is recorded as a host event and gives back one reservation.
  EXPECT_TRUE(settled(4, 4));
}

TEST_F(UserEventTest, EventsForAGoneTabOrAForeignPageAreDroppedWithoutAnAnswer) {
  const ReplyTarget gone{kGone, 5};
  const ReplyTarget browser{kBrowser, 5};
  const std::vector<std::filesystem::path> files{"/library/a.png"};
  struct Case {
    const char* name;
    UserEvent event;
  };
  // Three reasons to stay silent are mixed here: the tab is gone, the sender is a browser tab, or
  // the slot that the event refers to is empty. Pinning is also silent when the window has no
  // native window, where other requests would answer with an error.
  const Case cases[] = {
      {"dialog", user_event::NativeDialog{{NativeDialogRequest::Kind::PickFolders, Json(), {}}, gone}},
      {"export", user_event::ExportOriginals{files, gone}},
      {"share", user_event::ShareFiles{{files}, gone}},
      {"inspector", user_event::OpenInspector{{"结果", {{"a", "1"}}}, gone}},
      {"pin of a gone tab", user_event::PinWindow{PinAction::Toggle, gone}},
      {"pin without a native window", user_event::PinWindow{PinAction::Pin, {kPage, 5}}},
      {"screenshot of a gone tab", user_event::CaptureSnapshot{gone}},
      {"screenshot from the browser", user_event::CaptureSnapshot{browser}},
      {"recording status from the browser", user_event::Recording{{RecordingCommand::Kind::Status, {}}, browser}},
      {"drag-out", user_event::NativeDrag{files, gone}},
      {"screenshot outcome without a picker", user_event::SnapshotCaptured{CaptureCancelled{}, {kPage, 5}}},
      {"capture end without a recording", user_event::CaptureOutcome{CaptureCancelled{}, 3}},
      {"finalized without a hand-off", user_event::RecordingFinalized{Json{{"assets", Json::array()}}, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    posted.clear();
    handle(c.event);
    EXPECT_TRUE(posted.empty());
    // A late outcome with no recording behind it must not replace the status that pages ask for.
    EXPECT_EQ(loop.last_capture_status, (Json{{"phase", "idle"}}));
    expect_idle_slots_and_running_loop();
  }
  // Outcome events for id 3 do not cause a discard when no recording with that id is held.
  EXPECT_TRUE(core_requests("captureRecordingDiscard").empty());
}

TEST_F(UserEventTest, AScreenshotWaitsWhileAPickerIsOpenOrARecordingTargetIsBeingChosen) {
  struct Case {
    const char* name;
    bool picker_open;
    const char* recording_phase;  // none: no recording held
    std::string reply;
  };
  // A recording under way does not keep a screenshot out: this one fails
  // only because the tab's window has no native window to own the picker.
  const Case cases[] = {
      {"picker open", true, nullptr, error_reply(6, "请先完成已经打开的截图选择")},
      {"target being chosen", false, "selecting", error_reply(6, "请先完成已经打开的截图选择")},
      {"recording under way", false, "recording", error_reply(6, "无法启动系统截图：截图需要有效的应用窗口")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    posted.clear();
    loop.snapshot_picker.reset();
    loop.held_capture.reset();
    // The picker belongs to a different tab and request, so the check for 77 below shows that the
    // newcomer did not take the slot over.
    if (c.picker_open) loop.snapshot_picker = OpenSnapshotPicker{{kBrowser, 77}, {}};
    // Only the "selecting" phase blocks a screenshot, because that is when the recording has a
    // chooser of its own open.
    if (c.recording_phase) loop.held_capture = recording_in(4, c.recording_phase);
    handle(user_event::CaptureSnapshot{{kPage, 6}});
    EXPECT_EQ(scripts(), (std::vector<std::pair<TabId, std::string>>{{kPage, c.reply}}));
    // The slots belong to whoever opened them.
    EXPECT_EQ(loop.snapshot_picker.has_value(), c.picker_open);
    if (c.picker_open) {
      EXPECT_EQ(loop.snapshot_picker->reply.request_id, 77);
    }
    EXPECT_EQ(loop.held_capture.has_value(), c.recording_phase != nullptr);
  }
  loop.held_capture.reset();
  // Of the three cases only the one that was actually attempted is recorded as failed. Being told
  // to finish the open selection first is not a failed capture.
  EXPECT_TRUE(settled(1, 0));
}

TEST_F(UserEventTest, AScreenshotOutcomeAnswersOnlyTheRequestThatOpenedThePicker) {
  struct Case {
    const char* name;
    SnapshotOutcome outcome;
    bool pool_open;
    std::string reply;
  };
  // Cancelling is an ordinary null answer, not an error. A failure joins the error and its detail
  // with a colon.
  const Case cases[] = {
      {"cancelled", CaptureCancelled{}, true, send_reply(5, Json(), std::nullopt)},
      {"failed", UserError("无法读取窗口", {"窗口已最小化"}), true,
       error_reply(5, "截图失败：无法读取窗口: 窗口已最小化")},
      // The fake core imports nothing.
      {"taken", SnapshotPng{{0x89, 'P', 'N', 'G'}, 3, 2}, true,
       error_reply(5, "截图无法入库：截图已经生成，但资料库未返回素材编号")},
      {"taken while the pool is full", SnapshotPng{{0x89, 'P', 'N', 'G'}, 3, 2}, false,
       error_reply(5, "后台请求队列已满，请稍后截图")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    posted.clear();
    // The slot remembers page and request 5; the handler compares the outcome's reply target with
    // it.
    loop.snapshot_picker = OpenSnapshotPicker{{kPage, 5}, {}};
    // Another request of the same page is not the picker's.
    handle(user_event::SnapshotCaptured{c.outcome, {kPage, 4}});
    // The outcome for request 4 produced no reply, and the picker stays open for the real one.
    EXPECT_TRUE(posted.empty());
    ASSERT_TRUE(loop.snapshot_picker.has_value());

    // A default-constructed pool takes no work, which produces the same answer as a full queue. It
    // is swapped in for this one event only and swapped back before anything else needs the pool.
    WorkerPool closed;
    if (!c.pool_open) std::swap(loop.state->ipc_pool, closed);
    handle(user_event::SnapshotCaptured{c.outcome, {kPage, 5}});
    if (!c.pool_open) std::swap(loop.state->ipc_pool, closed);
    // A stored screenshot is answered from a worker thread, so its reply can arrive after handle()
    // has returned.
    ASSERT_TRUE(wait_for_scripts(1));
    EXPECT_EQ(scripts(), (std::vector<std::pair<TabId, std::string>>{{kPage, c.reply}}));
    expect_idle_slots_and_running_loop();
  }
  // Only the "failed" case counts as capture_failed; a cancelled picker, an empty import and a
  // full queue are not recorded. Screenshots have no reservation, so nothing is discarded.
  ASSERT_TRUE(settled(1, 0));
  EXPECT_EQ(host_events(), std::vector<std::string>{R"(["capture_failed"])"});
  // The staged screenshot was handed over as itself and then cleaned up.
  const auto imports = core_requests("captureImport");
  // Two cases delivered an image but only one import was sent: with no room in the pool the image
  // never reached the core.
  ASSERT_EQ(imports.size(), 1u);
  // The request's first argument is a list of paths, of which this is the only one looked at.
  const std::filesystem::path staged = imports[0][0][0].get<std::string>();
  EXPECT_EQ(imports[0][1], false);
  // The image is staged in a folder directly under the library's data directory. The expected side
  // is made canonical because the temporary directory may be reached through a symbolic link.
  EXPECT_EQ(staged.parent_path().parent_path(), std::filesystem::canonical(program.data));
  // The folder name starts with ".capture-", the process id and a hyphen; finding the prefix at
  // position 0 is the test for "starts with".
  EXPECT_EQ(staged.parent_path().filename().string().rfind(".capture-" + std::to_string(getpid()) + "-", 0), 0u);
  EXPECT_EQ(staged.extension(), ".png");
  // The whole staging folder must be gone, not just the image in it.
  EXPECT_FALSE(std::filesystem::exists(staged.parent_path()));

  // A picker whose tab has gone is given up without an answer, whether its
  // tab closes first or its outcome comes first.
  posted.clear();
  loop.snapshot_picker = OpenSnapshotPicker{{kGone, 5}, {}};
  handle(user_event::SnapshotCaptured{CaptureCancelled{}, {kGone, 5}});
  loop.snapshot_picker = OpenSnapshotPicker{{kGone, 6}, {}};
  handle(user_event::CloseWindow{kGone});
  EXPECT_TRUE(posted.empty());
  expect_idle_slots_and_running_loop();
}

TEST_F(UserEventTest, ACaptureEndIsTakenOnlyForTheRunningRecording) {
  struct Case {
    const char* name;
    RecordingEnd outcome;
    Json status;
    bool handed_off;
  };
  // Only a finished recording is handed to the core, with its status set to "saving" and the path
  // kept. A cancelled or failed one ends at once and gives its reservation back.
  const Case cases[] = {
      {"finished", Json{{"path", "/rec/3/capture.mp4"}}, Json{{"path", "/rec/3/capture.mp4"}, {"phase", "saving"}},
       true},
      {"cancelled", CaptureCancelled{}, Json{{"phase", "cancelled"}}, false},
      {"failed", UserError("编码失败", {"磁盘已满"}), Json{{"message", "编码失败: 磁盘已满"}, {"phase", "error"}},
       false},
  };
  // A running total, because the core's log is not cleared between cases.
  size_t discards = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    posted.clear();
    loop.held_capture = recording_in(3, "recording");
    // An end for recording 4 must not touch recording 3, which is still running.
    handle(user_event::CaptureOutcome{c.outcome, 4});
    EXPECT_TRUE(loop.held_capture.has_value());

    handle(user_event::CaptureOutcome{c.outcome, 3});
    EXPECT_FALSE(loop.held_capture.has_value());
    EXPECT_EQ(loop.last_capture_status, c.status);
    // From here on the recording is no longer held but its id is still taken, which keeps a new
    // recording from starting until the core has answered.
    EXPECT_EQ(loop.finalizing, c.handed_off ? std::optional<int64_t>(3) : std::nullopt);
    if (!c.handed_off) {
      ++discards;
      ASSERT_TRUE(eventually([&] { return core_requests("captureRecordingDiscard").size() == discards; }));
      EXPECT_EQ(core_requests("captureRecordingDiscard").back(), Json::array({3}));
      // What follows concerns the hand-off, which only the finished recording goes through.
      continue;
    }
    // The fake core fails the import: the recording is done, the page is
    // told where the file stays, and the slot is free again.
    ASSERT_TRUE(eventually([&] {
      pump();
      return !posted.empty();
    }));
    // The result of the hand-off arrives as an event from another thread and, in this fixture,
    // waits in `posted` until the test handles it.
    auto* finalized = std::get_if<user_event::RecordingFinalized>(&posted.back());
    ASSERT_NE(finalized, nullptr);
    EXPECT_EQ(finalized->id, 3);
    // The event is moved into handle()'s parameter before the handler runs, so later additions to
    // `posted` cannot disturb it even if the vector reallocates.
    handle(std::move(*finalized));
    EXPECT_FALSE(loop.finalizing.has_value());
    // The failed import ends in phase "done", not "error": the file exists, so the page gets its
    // path and a message. `finalizing` is cleared all the same, or no recording could start again.
    EXPECT_EQ(loop.last_capture_status, (Json{{"message", "视频已保存。资料库暂未完成导入，可打开保存位置查看。"},
                                              {"path", "/rec/3/capture.mp4"},
                                              {"phase", "done"}}));
    EXPECT_EQ(core_requests("captureRecordingFinalize"), std::vector<Json>{Json::array({3, "/rec/3/capture.mp4"})});
  }
  // The failed capture and the failed import are each recorded once.
  ASSERT_TRUE(settled(2, 2));
  EXPECT_EQ(host_events(), (std::vector<std::string>{R"(["recording_failed"])", R"(["recording_failed"])"}));
}

TEST_F(UserEventTest, AFinishedHandOffBecomesTheStatusAndAnnouncesImportedAssets) {
  struct Case {
    Json result;
    bool announced;
  };
  // The result with an asset in it leads to a LibraryChanged event; the error result without
  // assets only becomes the status.
  const Case cases[] = {
      {Json{{"assets", Json::array({12})}, {"phase", "done"}}, true},
      {Json{{"message", "文件无法读取"}, {"phase", "error"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result.dump());
    posted.clear();
    loop.finalizing = 3;
    loop.last_capture_status = Json{{"phase", "saving"}};
    // A result for another id is ignored and leaves both the slot and the "saving" status as they
    // were.
    handle(user_event::RecordingFinalized{c.result, 4});
    EXPECT_EQ(loop.finalizing, std::optional<int64_t>(3));
    EXPECT_EQ(loop.last_capture_status, (Json{{"phase", "saving"}}));

    handle(user_event::RecordingFinalized{c.result, 3});
    EXPECT_FALSE(loop.finalizing.has_value());
    EXPECT_EQ(loop.last_capture_status, c.result);
    // Stops before the first element is read if nothing was announced.
    ASSERT_EQ(posted.size(), c.announced ? 1u : 0u);
    if (c.announced) {
      const auto* changed = std::get_if<user_event::LibraryChanged>(&posted[0]);
      ASSERT_NE(changed, nullptr);
      EXPECT_FALSE(changed->skip_sender);
    }
  }
}

TEST_F(UserEventTest, RecordingStatusIsTheRunningCapturesOrTheLastOne) {
  // The status of a capture made by sound_in: 900 elapsed milliseconds as set there, and zeros for
  // what no recorder has filled in. The phase is left blank for each case to set.
  const Json sound_status = {{"channels", 0},   {"elapsedMs", 900}, {"frames", 0},           {"message", ""},
                             {"sampleRate", 0}, {"phase", ""},      {"source", "microphone"}};
  auto sound_with = [&](const char* phase) {
    Json status = sound_status;
    status["phase"] = phase;
    return status;
  };
  struct Case {
    const char* name;
    const char* running_phase;  // of a held audio capture; none: nothing held
    Json last;
    Json reply;
  };
  // A held capture is asked directly and the last status is ignored, as the two idle entries show.
  // A sound capture in phase "done" is reported as "saving", because it still holds the slot until
  // its outcome is handled.
  const Case cases[] = {
      {"none runs", nullptr, Json{{"phase", "cancelled"}}, Json{{"phase", "cancelled"}}},
      {"recording", "recording", Json{{"phase", "idle"}}, sound_with("recording")},
      {"done but not yet stored", "done", Json{{"phase", "idle"}}, sound_with("saving")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    posted.clear();
    loop.held_capture.reset();
    if (c.running_phase) loop.held_capture = sound_in(3, c.running_phase);
    loop.last_capture_status = c.last;
    handle(user_event::Recording{{RecordingCommand::Kind::Status, {}}, {kPage, 8}});
    // Stop answers null at once whether or not something is held, so the page has to follow the
    // status to learn when the capture ends.
    handle(user_event::Recording{{RecordingCommand::Kind::Stop, {}}, {kPage, 9}});
    EXPECT_EQ(scripts(), (std::vector<std::pair<TabId, std::string>>{{kPage, send_reply(8, c.reply, std::nullopt)},
                                                                     {kPage, send_reply(9, Json(), std::nullopt)}}));
    // Stopping asks the capture to end; its end comes as CaptureOutcome.
    EXPECT_EQ(loop.held_capture.has_value(), c.running_phase != nullptr);
    if (c.running_phase) {
      // The stop flag is shared with the capturing side; setting it is all that the handler does
      // to the capture here.
      EXPECT_TRUE(std::get<AudioCaptureHandle>(loop.held_capture->capture).session->stop.load());
    }
  }
}

TEST_F(UserEventTest, AShareDropsTheWindowsEarlierRegistration) {
  // The share itself fails for lack of a native window, yet the old registration is dropped, so
  // clearing it does not depend on the new share succeeding. The neighbouring window's
  // registration must survive.
  loop.share_registrations[kWindow] = ShareRegistration{};
  loop.share_registrations[kWindow + 1] = ShareRegistration{};
  handle(user_event::ShareFiles{{{"/library/a.png"}}, {kPage, 3}});
  EXPECT_EQ(scripts(), (std::vector<std::pair<TabId, std::string>>{{kPage, error_reply(3, "分享窗口已关闭")}}));
  EXPECT_EQ(loop.share_registrations.count(kWindow), 0u);
  EXPECT_EQ(loop.share_registrations.count(kWindow + 1), 1u);
}

// The same events with real windows on the private display of
// tests/desktop/with_display.sh, where the missing work itself is reached.
class UserEventOnDisplayTest : public UserEventTest {
 protected:
  // Both stay null when the test is skipped, and TearDown relies on that.
  GtkWidget* main_window = nullptr;
  GtkWidget* other_window = nullptr;
  static constexpr TabId kOtherPage = 3;

  void SetUp() override {
    // Skipping leaves SetUp here, before the base class has started a core or made a queue, but
    // GoogleTest still calls TearDown.
    if (!std::getenv("TOVI_DISPLAY_TEST")) GTEST_SKIP() << "runs on a private display: tests/desktop/with_display.sh";
    // A static local, so GTK is initialised once for the whole test process however many of these
    // tests run.
    static const bool gtk_ready = gtk_init_check(nullptr, nullptr);
    ASSERT_TRUE(gtk_ready);
    UserEventTest::SetUp();
    main_window = *create_app_window(loop, "main", 0);
    other_window = *create_app_window(loop, "other", 28);
    // Replaces the base fixture's table, and with it the tabs kPage and kBrowser that had no
    // views. Real windows bring their own ids, so kWindow no longer applies.
    loop.windows = new_window_table(window_id_of(main_window), main_window);
    loop.windows.windows.emplace(window_id_of(other_window), new_window_entry(other_window));
    put_tab(kPage, main_window);
    put_tab(kOtherPage, other_window);
  }
  void TearDown() override {
    // Without a window the base SetUp may never have run, so there would be no queue to end.
    if (!main_window) return;
    pump();
    // A test may have closed a window itself. The table tells which ones remain, so no widget is
    // destroyed twice.
    for (GtkWidget* window : {main_window, other_window})
      if (loop.windows.windows.count(window_id_of(window))) gtk_widget_destroy(window);
    UserEventTest::TearDown();
  }

  void put_tab(TabId id, GtkWidget* window) {
    Tab tab;
    // A new widget has a floating reference, which the layout takes over below. The view therefore
    // goes away with its window and needs no release here.
    tab.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    tab.window = window_id_of(window);
    gtk_layout_put(GTK_LAYOUT(gtk_bin_get_child(GTK_BIN(window))), GTK_WIDGET(tab.view), 0, 0);
    loop.windows.tabs.emplace(id, tab);
    loop.windows.windows[tab.window].order.push_back(id);
    // Keeps the highest id seen, so the result does not depend on the order in which tabs are
    // added.
    loop.windows.last_tab_id = std::max(loop.windows.last_tab_id, id);
  }
};

TEST_F(UserEventOnDisplayTest, TheMissingWorkAnswersItsOwnError) {
  const ReplyTarget to{kPage, 12};
  const std::vector<std::filesystem::path> files{"/library/a.png"};
  struct Case {
    const char* name;
    UserEvent event;
    std::string reply;
  };
  const Case cases[] = {
      // An unknown way of picking fails before any dialog is made.
      {"dialog", user_event::NativeDialog{{NativeDialogRequest::Kind::PickPath, Json{{"mode", "Folder"}}, {}}, to},
       error_reply(12, "不支持的文件选择方式")},
      {"share", user_event::ShareFiles{{files}, to}, error_reply(12, "此桌面无法打开系统分享")},
  };
  // An earlier registration for the sender's window, so that the empty map at the end shows that
  // the failed share removed it and added none.
  loop.share_registrations[window_id_of(main_window)] = ShareRegistration{};
  // Counts GTK's own top-level windows, which also reveals a dialog that the window table would
  // not know about. The list is ours to free, the windows in it are not.
  GList* before = gtk_window_list_toplevels();
  const guint windows_before = g_list_length(before);
  g_list_free(before);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    posted.clear();
    handle(c.event);
    EXPECT_EQ(scripts(), (std::vector<std::pair<TabId, std::string>>{{kPage, c.reply}}));
    EXPECT_FALSE(loop.proxy.queue->ended);
  }
  // No window was made; the failed share left no registration behind.
  EXPECT_EQ(loop.windows.windows.size(), 2u);
  EXPECT_EQ(loop.windows.tabs.size(), 2u);
  GList* after = gtk_window_list_toplevels();
  EXPECT_EQ(g_list_length(after), windows_before);
  g_list_free(after);
  EXPECT_TRUE(loop.share_registrations.empty());
  EXPECT_FALSE(window_is_topmost(main_window));
}

// Waits on a thread of its own for the dialog titled `title`, notes the
// window it is transient for, and presses `key` in it.
struct DialogAnswer {
  // Written by the thread and read by the test without a lock, so it may be read only after
  // joining.
  std::string transient_for;
  std::thread thread;

  // Has to be created before the event is handled: the test's thread is then busy inside the
  // dialog, and the key must come from elsewhere. The thread keeps a pointer to this object, which
  // must therefore stay where it is until the thread ends.
  DialogAnswer(std::string title, std::string key) {
    thread = std::thread([this, title = std::move(title), key = std::move(key)] {
      const std::string id = test::wait_for_window(title);
      // When the dialog does not appear in time, `transient_for` stays empty and no key is sent.
      if (id.empty()) return;
      transient_for = test::run_process({"xprop", "-id", id, "WM_TRANSIENT_FOR"}).out;
      // The key follows only after the dialog has become active; otherwise it could land in
      // another window.
      test::run_process({"xdotool", "windowactivate", "--sync", id, "key", "--clearmodifiers", key});
    });
  }
  ~DialogAnswer() {
    // Destroying a thread that is still joinable would end the process, which matters when a test
    // returns early.
    if (thread.joinable()) thread.join();
  }
};

// A window id as wmctrl lists it, in xprop's spelling (no leading zeros).
std::string xprop_spelling(const std::string& listed) {
  char hex[32];
  // Parsing in base 16 accepts the "0x" prefix, so "0x00c00003" becomes "0xc00003".
  std::snprintf(hex, sizeof hex, "0x%lx", std::stoul(listed, nullptr, 16));
  return hex;
}

TEST_F(UserEventOnDisplayTest, DialogsAreModalToTheSendersWindowAndCancellingGivesTheEmptyAnswer) {
  using Kind = NativeDialogRequest::Kind;
  const std::filesystem::path file = program.dir / "a.png";
  test::write_file(file, "not really an image");
  // The sender is the second window, not the main one, so a dialog attached to the main window by
  // default would be noticed.
  gtk_widget_show_all(other_window);
  std::string parent;
  // The window manager lists a new window only after a while, and the GTK side has to be pumped
  // for it to appear at all.
  ASSERT_TRUE(eventually([&] {
    pump();
    for (const auto& [id, name] : test::listed_windows())
      if (name == "other") parent = xprop_spelling(id);
    return !parent.empty();
  }));
  struct Case {
    const char* title;
    NativeDialogRequest request;
    const char* key;
    Json answer;
  };
  // Each kind has its own empty answer: an empty list of folders, null for a path, false for the
  // two that answer yes or no. A title in the request replaces the default one, as with "导入".
  const Case cases[] = {
      {"选择素材文件夹", {Kind::PickFolders, Json(), {}}, "Escape", Json::array()},
      {"选择文件", {Kind::PickPath, Json::object(), {}}, "Escape", Json()},
      {"导入", {Kind::PickPath, Json{{"title", "导入"}, {"mode", "folder"}}, {}}, "Escape", Json()},
      {"选择打开方式", {Kind::OpenWith, Json(), file}, "Escape", false},
      {"ToviDesign", {Kind::Confirm, Json{{"message", "删除？"}, {"detail", "不可撤销"}}, {}}, "Escape", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    posted.clear();
    DialogAnswer answer(c.title, c.key);
    handle(user_event::NativeDialog{c.request, {kOtherPage, 3}});
    answer.thread.join();
    // xprop prints the id after "# " and ends the line with it. Matching both sides keeps a longer
    // id that begins the same way from passing.
    EXPECT_NE(answer.transient_for.find("# " + parent + "\n"), std::string::npos) << answer.transient_for;
    EXPECT_EQ(scripts(),
              (std::vector<std::pair<TabId, std::string>>{{kOtherPage, send_reply(3, c.answer, std::nullopt)}}));
  }
}

TEST_F(UserEventOnDisplayTest, ASaveDialogProposesTheLastComponentOfTheDefaultName) {
  test::TempDir folder;
  const auto cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process, so the old one is put back as soon as the
  // dialog is done.
  std::filesystem::current_path(folder.path());
  // Return accepts the name that the dialog proposes, so the reply shows what was proposed.
  DialogAnswer answer("另存为", "Return");
  // "sub/out.png" should be offered as "out.png". The extension list mixes in a number, a leading
  // dot and a repeated entry, and none of them may stop the dialog from opening.
  handle(user_event::NativeDialog{{NativeDialogRequest::Kind::PickPath,
                                   Json{{"title", "另存为"},
                                        {"mode", "save"},
                                        {"defaultName", "sub/out.png"},
                                        {"extensions", {"png", 3, ".jpg", "jpg"}}},
                                   {}},
                                  {kPage, 5}});
  answer.thread.join();
  std::filesystem::current_path(cwd);
  const auto got = scripts();
  ASSERT_EQ(got.size(), 1u);
  // The script's arguments are the request id, the error and the result, so this prefix means
  // request 5, no error and a string as the result. The chosen folder is not fixed, and only the
  // end of the path is compared below.
  const std::string prefix = "window.toviReply(5,null,\"";
  ASSERT_EQ(got[0].second.substr(0, prefix.size()), prefix) << got[0].second;
  EXPECT_NE(got[0].second.find("/out.png\")"), std::string::npos) << got[0].second;
}

TEST_F(UserEventOnDisplayTest, ClosingAWindowDropsItsShareAndItsTabsScreenshotPicker) {
  const WindowId other = window_id_of(other_window);
  loop.share_registrations[other] = ShareRegistration{};
  loop.share_registrations[window_id_of(main_window)] = ShareRegistration{};
  // The picker belongs to a tab of the window that is about to close, and nobody would be left to
  // receive its outcome.
  loop.snapshot_picker = OpenSnapshotPicker{{kOtherPage, 4}, {}};
  // Takes the route of a window's own close request instead of an event, so the queue has to be
  // pumped by hand.
  handle_close_request(loop, other);
  pump();
  EXPECT_FALSE(loop.snapshot_picker.has_value());
  EXPECT_EQ(loop.share_registrations.count(other), 0u);
  // The other window's registration must be left alone, since each belongs to one window.
  EXPECT_EQ(loop.share_registrations.count(window_id_of(main_window)), 1u);
  EXPECT_EQ(loop.windows.windows.count(other), 0u);
  EXPECT_EQ(find_tab(loop.windows, kOtherPage), nullptr);
  // Another window remains: the run goes on.
  EXPECT_FALSE(loop.proxy.queue->ended);
}

TEST_F(UserEventOnDisplayTest, CancellingTheExportFolderPickerAnswersNothingWritten) {
  gtk_widget_show_all(other_window);
  DialogAnswer cancel("选择导出原文件的文件夹", "Escape");
  handle(user_event::ExportOriginals{{program.dir / "a.png"}, {kOtherPage, 3}});
  cancel.thread.join();
  // Unlike the plain dialogs, the export may answer after handle() has returned. The reply is the
  // number of files written, so cancelling gives 0 and no error.
  ASSERT_TRUE(wait_for_scripts(1));
  EXPECT_EQ(scripts(), (std::vector<std::pair<TabId, std::string>>{{kOtherPage, send_reply(3, 0, std::nullopt)}}));
}

}  // namespace
}  // namespace tovi::user_events_test
