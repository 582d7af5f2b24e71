// dispatch_ipc against the fake core without a display: what each kind of
// name answers in its page, what reaches the core (and with what), which
// user events are posted, and the diagnostics road once the link closed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "desktop/desktop_state.h"
#include "desktop/native_dialogs.h"
#include "desktop/page_bridge.h"
#include "desktop/page_methods.h"
#include "desktop/page_reply.h"
#include "tests/desktop/fake_core_fixture.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::FakeCoreProgram;

constexpr TabId kSender = 4;

// Rules under "requests" answer calls that come over the open link, those under "diagnostics"
// answer one-shot runs. A rule that is an array gives its entries one per call, so the order of
// sends in a test matters. The pending crash prompt has a different id on each road, crash-1 and
// crash-2, which lets a test tell which road a reply took.
Json core_rules() {
  return Json{{"requests",
               {{"version", {{"result", "fake"}}},
                {"bogus", {{"error", "当前原生版本未提供该操作：bogus"}}},
                {"", {{"error", "当前原生版本未提供该操作："}}},
                {"echo", {{"result", {{"b", 2}, {"a", 1}}}}},
                {"paths", {{"result", Json::array()}}},
                {"addPaths", Json::array({{{"error", "路径不存在"}}, {{"result", {{"added", 2}}}}})},
                {"captureRecordingReserve", Json::array({{{"error", "无法创建唯一采集预留目录，已有文件未改动"}},
                                                         {{"result", {{"id", 7}}}},
                                                         {{"result", {{"id", 8}, {"dir", "/lib/recordings/8"}}}}})},
                {"storageRestore", {{"result", {{"dataDir", "/restored/lib"}, {"restored", true}}}}},
                {"feedbackStatus", {{"result", {{"available", false}}}}},
                {"diagnosticsPendingCrashPrompt", {{"result", {{"id", "crash-1"}}}}},
                {"leave", {{"result", nullptr}, {"exit", 0}}}}},
              {"diagnostics",
               {{"feedbackSend", {{"stdout", R"({"eventId":"e1"})"}}},
                {"feedbackPrepare", {{"stderr", "草稿已过期"}, {"exit", 1}}},
                {"feedbackFlushAuthorized", {{"stdout", R"({"processed":true})"}}},
                {"diagnosticsPendingCrashPrompt", {{"stdout", R"({"id":"crash-2"})"}}}}}};
}

// Runs dispatch_ipc on the test's own thread with a real DesktopState whose core is the fake
// program. What dispatch_ipc posts through the proxy is delivered when pump() turns the GLib main
// context, and lands in `posted`. The accessors below then sort it by event type, while the core's
// side is read from the log the fake core keeps.
class PageDispatchTest : public testing::Test {
 protected:
  FakeCoreProgram program{core_rules()};
  std::shared_ptr<DesktopState> state;
  LoopProxy proxy;
  std::vector<UserEvent> posted;

  void SetUp() override {
    LibraryLocation location{program.data, program.data, {}, false, false};
    auto started = start_core(program.program_dir, location, {program.core, program.data / ".diagnostics"});
    ASSERT_TRUE(started) << started.error().joined();
    state = std::shared_ptr<DesktopState>(std::move(started).value());
    proxy = new_event_proxy<UserEvent>([this](UserEvent&& event) { posted.push_back(std::move(event)); });
  }
  // Events still waiting are delivered before the queue ends, because the proxy's callback writes
  // to this fixture's `posted`.
  void TearDown() override {
    pump();
    end_event_queue(proxy);
  }
  static void pump() {
    // FALSE keeps the iteration from blocking: the loop ends as soon as no source is ready,
    // whereas TRUE would hang the test once the queue is empty.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  // Handles one message as a worker would and delivers what it posted.
  void send(const std::string& text, bool from_main_page = true) {
    posted.clear();
    dispatch_ipc(state, proxy, kSender, text, from_main_page);
    pump();
  }
  std::vector<std::string> scripts() const {
    std::vector<std::string> out;
    for (const auto& event : posted)
      if (const auto* eval = std::get_if<user_event::EvalScript>(&event)) {
        // Checked here for each script, so every test that reads its replies also proves that they
        // went to the page that asked.
        EXPECT_EQ(eval->target, kSender);
        out.push_back(eval->script);
      }
    return out;
  }
  template <class E>
  std::vector<E> events() const {
    std::vector<E> out;
    for (const auto& event : posted)
      if (const auto* e = std::get_if<E>(&event)) out.push_back(*e);
    return out;
  }
  // The core requests (method, args) the fake core saw, in order.
  std::vector<std::pair<std::string, Json>> core_requests() const {
    // The log covers the whole test and send() does not clear it, unlike `posted`. Tests therefore
    // compare with an earlier count or with the full list. Version requests are left out so that
    // such counts hold only what the test's own messages caused.
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& event : program.events_of("service")) {
      const Json line = Json::parse(event["line"].get<std::string>());
      if (line["method"] != "version") out.emplace_back(line["method"], line["args"]);
    }
    return out;
  }
  std::vector<std::pair<std::string, std::string>> one_shot_runs() const {
    std::vector<std::pair<std::string, std::string>> out;
    // In a one-shot run the method name is the first program argument, and the arguments arrive as
    // JSON text on standard input.
    for (const auto& run : program.events_of("diagnostics")) out.emplace_back(run["argv"][1], run["stdin"]);
    return out;
  }
};

// Expected replies are built with the same send_reply the bridge uses, so these tests pin which
// id, result and error is sent. The exact script text is pinned by the literals in
// page_bridge_test.cpp.
std::string ok(int64_t id, const Json& result) { return send_reply(id, result, std::nullopt); }
std::string err(int64_t id, const std::string& text) { return send_reply(id, Json(), text); }

TEST_F(PageDispatchTest, MessagesAreReadWithTheirDefaultsAndOtherNamesGoToTheCoreUnchanged) {
  struct Case {
    const char* message;
    std::string reply;                                 // empty: no answer at all
    std::optional<std::pair<std::string, Json>> core;  // what the core was asked
  };
  // Missing or unusable parts fall back instead of failing: args that are no list become [], an id
  // of 2.5 becomes 0, and a message that is no object, such as [5], is forwarded as the empty
  // method with id 0. Text that does not parse, like the last case with its closing brace missing,
  // gets no reply and does not reach the core.
  const Case cases[] = {
      {R"({"method":"echo","args":[1,"x",{"k":null}]})", ok(0, Json{{"a", 1}, {"b", 2}}),
       std::pair{std::string("echo"), Json::parse(R"([1,"x",{"k":null}])")}},
      {R"({"id":-9,"method":"echo","args":{"not":"a list"}})", ok(-9, Json{{"a", 1}, {"b", 2}}),
       std::pair{std::string("echo"), Json::array()}},
      {R"({"id":2.5,"method":"bogus","args":[3]})", err(0, "当前原生版本未提供该操作：bogus"),
       std::pair{std::string("bogus"), Json::array({3})}},
      {R"({"id":3,"args":[]})", err(3, "当前原生版本未提供该操作："), std::pair{std::string(""), Json::array()}},
      {R"([5])", err(0, "当前原生版本未提供该操作："), std::pair{std::string(""), Json::array()}},
      // Names are matched exactly: this one is no desktop method.
      {R"({"id":4,"method":"CopyText","args":["x"]})", err(4, "fake core: no rule for CopyText"),
       std::pair{std::string("CopyText"), Json::array({"x"})}},
      {R"({"id":6,"method":"echo")", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const size_t before = core_requests().size();
    send(c.message);
    EXPECT_EQ(scripts(), c.reply.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.reply});
    auto seen = core_requests();
    // The count must be right before back() is read: otherwise a message that was not forwarded
    // would be compared with the request of an earlier case.
    ASSERT_EQ(seen.size(), before + (c.core ? 1 : 0));
    if (c.core) {
      EXPECT_EQ(seen.back(), *c.core);
    }
  }
}

TEST_F(PageDispatchTest, OnlyASucceededEditIsAnnouncedToTheOtherPagesAfterItsReply) {
  // The first addPaths rule is an error and the second a result, so the same message fails here
  // and succeeds when it is sent again below.
  send(R"({"id":1,"method":"addPaths","args":[["/x"]]})");
  EXPECT_EQ(scripts(), std::vector<std::string>{err(1, "路径不存在")});
  EXPECT_TRUE(events<user_event::LibraryChanged>().empty());

  send(R"({"id":2,"method":"addPaths","args":[["/x"]]})");
  // The order in `posted` is part of the check: the reply comes first, then the change. The change
  // names the sender and asks to skip it, as that page already has its answer.
  ASSERT_EQ(posted.size(), 2u);
  const auto* reply = std::get_if<user_event::EvalScript>(&posted[0]);
  const auto* change = std::get_if<user_event::LibraryChanged>(&posted[1]);
  ASSERT_TRUE(reply && change);
  EXPECT_EQ(reply->script, ok(2, Json{{"added", 2}}));
  EXPECT_TRUE(change->skip_sender);
  EXPECT_EQ(change->sender, kSender);

  // A forwarded name that edits nothing announces nothing.
  send(R"({"id":3,"method":"echo"})");
  EXPECT_TRUE(events<user_event::LibraryChanged>().empty());
}

TEST_F(PageDispatchTest, FileOperationsAskTheCoreForPathsAndAnswerWhenThereAreNone) {
  // These show how the argument becomes a list of ids: the string "12" is dropped and leaves [],
  // the bare number 12 is wrapped to [12], a list passes as it is, and missing args give []. The
  // core is asked even with an empty list. Its rule for "paths" returns no paths, and that is what
  // turns into the error.
  const char* messages[] = {
      R"({"id":1,"method":"open","args":["12"]})",
      R"({"id":1,"method":"systemPreview","args":[12]})",
      R"({"id":1,"method":"copyPaths","args":[[12,13]]})",
      R"({"id":1,"method":"exportFiles"})",
  };
  for (const char* message : messages) {
    SCOPED_TRACE(message);
    send(message);
    EXPECT_EQ(scripts(), std::vector<std::string>{err(1, "文件不可用")});
  }
  const auto asked = core_requests();
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0], (std::pair{std::string("paths"), Json::parse("[[]]")}));
  EXPECT_EQ(asked[1], (std::pair{std::string("paths"), Json::parse("[[12]]")}));
  EXPECT_EQ(asked[2], (std::pair{std::string("paths"), Json::parse("[[12,13]]")}));
  EXPECT_EQ(asked[3], (std::pair{std::string("paths"), Json::parse("[[]]")}));
}

TEST_F(PageDispatchTest, WindowMethodsPostTheirEventsWithTheirDefaults) {
  // The event of this first call is gone after the next send, so its encoding is checked through
  // board_window_query below.
  send(R"({"id":1,"method":"openZurarWindow","args":["a&b#c"]})");
  send(R"({"id":2,"method":"openZurarWindow","args":["b-1_x.y~z 板", "画板 1", true]})");
  auto opened = events<user_event::OpenWindow>();
  ASSERT_EQ(opened.size(), 1u);
  // Letters, digits and - _ . ~ stay as they are. Other bytes are percent-encoded one by one: the
  // space becomes %20 and the three UTF-8 bytes of 板 become %E6%9D%BF. Without this, the & and #
  // in "a&b#c" would cut the id short. An empty id leaves the zurarId parameter out altogether.
  EXPECT_EQ(opened[0].query, "winMode=board&zurarId=b-1_x.y~z%20%E6%9D%BF");
  EXPECT_EQ(opened[0].title, "画板 1");
  EXPECT_TRUE(opened[0].as_tab);
  EXPECT_EQ(board_window_query("a&b#c"), "winMode=board&zurarId=a%26b%23c");
  EXPECT_EQ(board_window_query(""), "winMode=board");

  send(R"({"id":3,"method":"openAssetWindow"})");
  opened = events<user_event::OpenWindow>();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].query, "");
  EXPECT_EQ(opened[0].title, "ToviDesign · 素材库");
  EXPECT_FALSE(opened[0].as_tab);
  // The request id travels inside the event, so whoever handles the window can still answer the
  // right call.
  EXPECT_EQ(opened[0].reply.request_id, 3);

  struct Pin {
    const char* message;
    PinAction action;
  };
  // Only a JSON boolean picks Pin or Unpin. The string "true" is no boolean and falls back to
  // Toggle, and getPinState asks without changing anything.
  for (const Pin& c : {Pin{R"({"method":"togglePinWindow","args":[true]})", PinAction::Pin},
                       Pin{R"({"method":"togglePinWindow","args":[false]})", PinAction::Unpin},
                       Pin{R"({"method":"togglePinWindow","args":["true"]})", PinAction::Toggle},
                       Pin{R"({"method":"getPinState"})", PinAction::Query}}) {
    send(c.message);
    auto pins = events<user_event::PinWindow>();
    ASSERT_EQ(pins.size(), 1u) << c.message;
    EXPECT_EQ(pins[0].action, c.action) << c.message;
  }

  send(R"({"id":5,"method":"openInAppWeb","args":["file:///etc/passwd"]})");
  EXPECT_EQ(scripts(), std::vector<std::string>{err(5, "仅支持打开网页地址")});
  // An argument that is no string counts as missing and gives the default address and title,
  // whereas the string before it was read and refused for its scheme.
  send(R"({"id":6,"method":"openInAppWeb","args":[1]})");
  auto web = events<user_event::OpenInAppWeb>();
  ASSERT_EQ(web.size(), 1u);
  EXPECT_EQ(web[0].address, "https://tovi.app/");
  EXPECT_EQ(web[0].title, "TOVI AIGC");
  for (const char* address : {"HTTPS://example.org/a", "http://127.0.0.1:8/"}) EXPECT_TRUE(is_http_url(address));
  for (const char* address : {"https:///nohost", "javascript:alert(1)", "example.org", ""})
    EXPECT_FALSE(is_http_url(address)) << address;

  // Answered at once, after their event.
  send(R"({"id":7,"method":"winDrag"})");
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<user_event::DragWindow>(posted[0]));
  EXPECT_EQ(scripts(), std::vector<std::string>{ok(7, true)});

  send(R"({"id":8,"method":"openToolInspector"})");
  EXPECT_EQ(scripts(), std::vector<std::string>{err(8, "缺少结果窗口数据")});
  send(R"({"id":9,"method":"openWithApps","args":[1]})");
  EXPECT_EQ(scripts(), std::vector<std::string>{ok(9, Json::parse(R"([{"id":"system-picker","name":"选择应用…"}])"))});
  send(R"({"id":10,"method":"nativeSaveDraggedImage","args":[1]})");
  EXPECT_EQ(scripts(), std::vector<std::string>{ok(10, Json::array())});
  // Covers the whole test: window, pin and web calls and the last three answers are all handled in
  // the desktop program without asking the core.
  EXPECT_TRUE(core_requests().empty());
}

TEST_F(PageDispatchTest, DialogRequestsCarryTheirOptions) {
  send(R"({"id":1,"method":"pickToolboxPath","args":[{"mode":"save"}]})");
  send(R"({"id":2,"method":"confirm"})");
  send(R"({"id":3,"method":"pickFolders","args":[{"ignored":true}]})");
  // Each send clears what the one before posted.
  auto dialogs = events<user_event::NativeDialog>();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].request.kind, NativeDialogRequest::Kind::PickFolders);
  // pickFolders takes no options, so the object the page passed is dropped and not handed on to
  // the dialog.
  EXPECT_TRUE(dialogs[0].request.options.is_null());
  EXPECT_EQ(dialogs[0].reply.request_id, 3);
  // Sent again because the event of the first pickToolboxPath was cleared by the later sends. This
  // time its options must arrive unchanged.
  send(R"({"id":1,"method":"pickToolboxPath","args":[{"mode":"save"}]})");
  dialogs = events<user_event::NativeDialog>();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].request.kind, NativeDialogRequest::Kind::PickPath);
  EXPECT_EQ(dialogs[0].request.options, (Json{{"mode", "save"}}));
}

TEST_F(PageDispatchTest, PathPickerOptionsTakeTheirDefaultsAndKeepOnlyPlainExtensions) {
  // Of six entries two remain: 3 is no string, "toolongextension" is too long, "a b" holds a
  // space, and ".jpg" and "jpg" together yield one jpg. The default name is cut at the last
  // separator of either kind, so C:\tmp/dir\out.png leaves out.png.
  auto read = read_pick_path_options(Json::parse(
      R"({"extensions":["png",3,".jpg","jpg","toolongextension","a b"],"defaultName":"C:\\tmp/dir\\out.png"})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->extensions, (std::vector<std::string>{"png", "jpg"}));
  EXPECT_EQ(read->default_name, "out.png");
  EXPECT_EQ(read->title, "选择文件");
  EXPECT_EQ(read->mode, PickPathOptions::Mode::File);

  Json many = Json::array();
  for (int i = 0; i < 40; ++i) many.push_back("e" + std::to_string(i));
  // 40 extensions are cut to 32. An empty title is kept, since the default stands in only for a
  // missing one. "dir/" has nothing after its last separator, so there is no default name.
  read = read_pick_path_options(Json{{"extensions", many}, {"title", ""}, {"mode", "folder"}, {"defaultName", "dir/"}});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->extensions.size(), 32u);
  EXPECT_EQ(read->title, "");
  EXPECT_EQ(read->mode, PickPathOptions::Mode::Folder);
  EXPECT_FALSE(read->default_name);
  read = read_pick_path_options(Json());
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->extensions.empty());

  // The mode is matched exactly, including case. A missing mode means File, as shown above, but an
  // empty string is a value of its own and is refused.
  for (const char* mode : {"Folder", "", "open"}) {
    auto refused = read_pick_path_options(Json{{"mode", mode}});
    ASSERT_FALSE(refused) << mode;
    EXPECT_EQ(refused.error().joined(), "不支持的文件选择方式");
  }
  EXPECT_EQ(to_compact(*dialog_paths_json({"/a", "/b c"})), R"(["/a","/b c"])");
  // One path that is not valid UTF-8 fails the whole list; the good path before it is not returned
  // alone.
  EXPECT_EQ(dialog_paths_json({"/a", "/x/\xff"}).error().joined(), "path contains invalid UTF-8 characters");
}

TEST_F(PageDispatchTest, RecordingStartReservesWithTheKindOfItsSource) {
  // The source is checked before anything is reserved, so this call uses up none of the three
  // captureRecordingReserve answers that the sends below rely on in order.
  send(R"({"id":1,"method":"captureRecordingStart","args":[{"source":"camera"}]})");
  EXPECT_EQ(scripts(), std::vector<std::string>{err(1, "录制来源无效")});
  EXPECT_TRUE(core_requests().empty());

  send(R"({"id":2,"method":"captureRecordingStart"})");
  EXPECT_EQ(scripts(), std::vector<std::string>{err(2, "无法创建录制任务：无法创建唯一采集预留目录，已有文件未改动")});
  // The second answer is {"id":7} without a dir. A reservation needs both, so it is refused
  // although the core reported success.
  send(R"({"id":3,"method":"captureRecordingStart","args":[{"source":"system"}]})");
  EXPECT_EQ(scripts(), std::vector<std::string>{err(3, "无法预留录制目录")});
  send(R"({"id":4,"method":"captureRecordingStart","args":[{"source":"microphone","fps":30}]})");
  auto started = events<user_event::Recording>();
  ASSERT_EQ(started.size(), 1u);
  // No reply is posted yet: the Recording event carries request id 4, and the answer is left to
  // its handler.
  EXPECT_TRUE(scripts().empty());
  const RecordingCommand& command = started[0].command;
  EXPECT_EQ(command.kind, RecordingCommand::Kind::Start);
  EXPECT_EQ(command.start.dir, "/lib/recordings/8");
  EXPECT_EQ(command.start.id, 8);
  EXPECT_EQ(command.start.source, kRecordMicrophone);
  EXPECT_EQ(command.start.options, (Json{{"fps", 30}, {"source", "microphone"}}));
  EXPECT_EQ(started[0].reply.request_id, 4);

  // One entry for each reservation: no source given asks for video, while "system" and
  // "microphone" ask for audio. The refused camera call has left no entry.
  std::vector<Json> kinds;
  for (const auto& [method, args] : core_requests()) kinds.push_back(args);
  EXPECT_EQ(kinds, (std::vector<Json>{Json::parse(R"([{"kind":"video"}])"), Json::parse(R"([{"kind":"audio"}])"),
                                      Json::parse(R"([{"kind":"audio"}])")}));
}

TEST_F(PageDispatchTest, ARestoreIsAmendedOnlyInAnInstalledRunAndActivatesOnlyWhatItRestored) {
  // The state starts with packaged false, so the core's answer reaches the page untouched. Once
  // packaged is set below, the same answer is also checked for activation. /restored/lib does not
  // exist, so activationError is added while the restore itself still counts as successful.
  send(R"({"id":1,"method":"storageRestore","args":["/backup.zip"]})");
  EXPECT_EQ(scripts(), std::vector<std::string>{ok(1, Json{{"dataDir", "/restored/lib"}, {"restored", true}})});

  state->location.packaged = true;
  send(R"({"id":2,"method":"storageRestore","args":["/backup.zip"]})");
  EXPECT_EQ(scripts(), std::vector<std::string>{
                           ok(2, Json{{"activationError", "资料库目录不存在或无法访问: No such file or directory"},
                                      {"dataDir", "/restored/lib"},
                                      {"restored", true}})});
  EXPECT_EQ(core_requests().back(), (std::pair{std::string("storageRestore"), Json::array({"/backup.zip"})}));

  // Nothing was kept, so there is nothing to activate.
  send(R"({"id":3,"method":"storageActivateRestored","args":["/restored/lib"]})");
  EXPECT_EQ(scripts(), std::vector<std::string>{err(3, "请先在本次运行中从完整备份恢复资料库")});
  // Puts a plan in place by hand, as the restore above kept none. Its remaining fields stay at
  // their defaults, which lets the path match but makes the activation fail later.
  ProfileSwitchPlan unchecked;
  unchecked.target = "/restored/lib";
  state->restored_switch.plan.emplace("/restored/lib", std::move(unchecked));
  // The path is compared as text: the trailing slash makes it a different one, and the kept plan
  // stays in place for the next call.
  send(R"({"id":4,"method":"storageActivateRestored","args":["/restored/lib/"]})");
  EXPECT_EQ(scripts(), std::vector<std::string>{err(4, "请先在本次运行中从完整备份恢复资料库")});
  EXPECT_TRUE(state->restored_switch.plan.has_value());
  send(R"({"id":5,"method":"storageActivateRestored","args":["/restored/lib"]})");
  EXPECT_EQ(scripts(), std::vector<std::string>{err(5, "系统返回了无效的资料库身份")});
  // A matching path takes the plan out before the switch is tried, so even a failed activation
  // uses it up and a second try needs a new restore.
  EXPECT_FALSE(state->restored_switch.plan.has_value());
  send(R"({"id":6,"method":"storageActivateRestored","args":[1]})");
  EXPECT_EQ(scripts(), std::vector<std::string>{err(6, "缺少已恢复的资料库路径")});
}

TEST_F(PageDispatchTest, CapabilitiesSayWhatThisMachineOffers) {
  // Asks anew on each call and cuts the JSON out of the reply script: what follows the prefix,
  // less the closing parenthesis.
  auto capabilities = [&] {
    send(R"({"id":1,"method":"nativeCapabilities"})");
    const std::string script = scripts().at(0);
    const std::string prefix = "window.toviReply(1,null,";
    EXPECT_EQ(script.substr(0, prefix.size()), prefix);
    return Json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1));
  };
  Json answer = capabilities();
  EXPECT_EQ(answer["platform"], "linux");
  EXPECT_EQ(answer["arch"], "x86_64");
  EXPECT_EQ(answer["host"], "webkitgtk");
  EXPECT_EQ(answer["protocolVersion"], 1);
  const Json& features = answer["features"];
  // The eleven features in the loop and the six checked singly make 17, so a feature that is added
  // or removed fails here until this test is updated.
  EXPECT_EQ(features.size(), 17u);
  for (const char* on :
       {"windowTabs", "windowPin", "fileClipboard", "nativeImageClipboard", "nativeMediaImport", "openWith",
        "originalExport", "toolboxFileDialog", "toolboxInspectorWindow", "nativeDrag", "multiWindow"})
    EXPECT_EQ(features[on], (Json{{"available", true}})) << on;
  EXPECT_EQ(features["nativeShare"], (Json{{"available", false}, {"reason", "此桌面当前无法打开系统分享"}}));
  EXPECT_EQ(features["restoreProfile"], (Json{{"available", false}}));
  EXPECT_EQ(features["defaultLibrarySwitch"], (Json{{"available", false}}));
  EXPECT_EQ(features["captureSnapshot"]["available"], false);
  EXPECT_EQ(features["captureRecording"]["available"], false);
  EXPECT_EQ(features["captureAudio"], (Json{{"available", false},
                                            {"microphone", false},
                                            {"reason", "没有可用的默认音频设备"},
                                            {"systemLoopback", false}}));

  // With the picker usable, recording needs the encoder: the bundled one,
  // else one on PATH.
  state->ui_sta_ready = true;
  test::TempDir empty_path;
  // PATH points to an empty folder, so an ffmpeg installed on the machine running the test cannot
  // change the answer.
  test::ScopedEnv path("PATH", empty_path.path().c_str());
  state->resource_root = program.dir / "resources";
  fs::create_directories(state->resource_root / "native" / "bin" / "ffmpeg");  // a folder does not count
  answer = capabilities();
  EXPECT_EQ(answer["features"]["captureSnapshot"]["available"], true);
  EXPECT_EQ(answer["features"]["captureRecording"],
            (Json{{"available", false}, {"reason", "此桌面会话不支持系统录屏，或安装缺少录屏编码器"}}));
  test::write_file(empty_path.path() / "ffmpeg", "#!/bin/sh\n");
  // The file is made executable before the question is repeated. The encoder is looked for again
  // on each request, so it shows up without a restart, although the folder in the bundled place is
  // still there.
  fs::permissions(empty_path.path() / "ffmpeg", fs::perms::owner_all);
  EXPECT_EQ(capabilities()["features"]["captureRecording"]["available"], true);
}

TEST_F(PageDispatchTest, CrashPromptsOfOtherPagesNeverReachTheCore) {
  // The false marks a page other than the main one. It gets an answer that reads as "nothing
  // pending" or "not shown" and no error, so its script can carry on as usual.
  send(R"({"id":1,"method":"diagnosticsPendingCrashPrompt"})", false);
  EXPECT_EQ(scripts(), std::vector<std::string>{ok(1, Json{{"id", nullptr}})});
  send(R"({"id":2,"method":"diagnosticsShownCrashPrompt","args":["crash-1"]})", false);
  EXPECT_EQ(scripts(), std::vector<std::string>{ok(2, Json{{"shown", false}})});
  EXPECT_TRUE(core_requests().empty());
  // From the main page, with the link open, they are forwarded.
  send(R"({"id":3,"method":"diagnosticsPendingCrashPrompt"})", true);
  EXPECT_EQ(scripts(), std::vector<std::string>{ok(3, Json{{"id", "crash-1"}})});
  send(R"({"id":4,"method":"feedbackStatus"})");
  EXPECT_EQ(scripts(), std::vector<std::string>{ok(4, Json{{"available", false}})});
  EXPECT_EQ(core_requests().size(), 2u);
  EXPECT_TRUE(one_shot_runs().empty());
}

TEST_F(PageDispatchTest, OnceTheLinkClosedDiagnosticsRunOneShotAndASentReportIsFlushed) {
  send(R"({"id":1,"method":"leave"})");
  // The reply to "leave" can arrive before the link is marked closed. Without this wait the next
  // message might still go over the link and not as a one-shot run.
  ASSERT_TRUE(eventually([&] { return state->core.link->closed.load(); }));

  send(R"({"id":2,"method":"feedbackPrepare","args":["d1",{"title":"t"}]})");
  // A run that exits with 1 fails the call, and what it wrote to standard error becomes the error
  // text in the page.
  EXPECT_EQ(scripts(), std::vector<std::string>{err(2, "草稿已过期")});
  send(R"({"id":3,"method":"diagnosticsPendingCrashPrompt"})", true);
  // crash-2 comes from the diagnostics rules, which proves the one-shot road. The same question
  // from another page is still answered without a run, so it is missing from the list below.
  EXPECT_EQ(scripts(), std::vector<std::string>{ok(3, Json{{"id", "crash-2"}})});
  send(R"({"id":4,"method":"diagnosticsPendingCrashPrompt"})", false);
  EXPECT_EQ(scripts(), std::vector<std::string>{ok(4, Json{{"id", nullptr}})});
  send(R"({"id":5,"method":"feedbackSend","args":["r1","abc"]})");
  EXPECT_EQ(scripts(), std::vector<std::string>{ok(5, Json{{"eventId", "e1"}})});
  // The page sent three diagnostics calls that led to a run; the fourth is the flush that follows
  // a successful feedbackSend by itself. It may finish after the reply, so the count is waited
  // for.
  ASSERT_TRUE(eventually([&] { return one_shot_runs().size() == 4; }));
  EXPECT_EQ(one_shot_runs(),
            (std::vector<std::pair<std::string, std::string>>{{"feedbackPrepare", R"(["d1",{"title":"t"}])"},
                                                              {"diagnosticsPendingCrashPrompt", "[]"},
                                                              {"feedbackSend", R"(["r1","abc"])"},
                                                              {"feedbackFlushAuthorized", "[]"}}));
  // A forwarded name now fails with the link's own text; nothing else was
  // sent to the core after it left.
  send(R"({"id":6,"method":"echo"})");
  EXPECT_EQ(scripts(), std::vector<std::string>{err(6, "后端连接已关闭")});
  // The one request is "leave" itself.
  EXPECT_EQ(core_requests().size(), 1u);
}

}  // namespace
}  // namespace tovi
