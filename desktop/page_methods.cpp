/*
 * Answers the calls a page makes by name: a static table pairs method names with a handler, a time
 * limit or a forwarding rule, and dispatch_ipc looks each call up there. A handler runs on the
 * worker that took the message, reads its arguments, and then either does the work and replies, or
 * posts an event that carries the reply target to the UI thread and gives no reply itself.
 * Handlers for assets first ask the core for the files, and stop silently when that step has
 * already answered the page. Most handlers keep nothing between calls; the exception is a restored
 * library's checked switch, which one call stores and a later one uses up.
 */
#include "desktop/page_methods.h"

#include <glib.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "desktop/clipboard.h"
#include "desktop/desktop_state.h"
#include "desktop/native_capabilities.h"
#include "desktop/native_dialogs.h"
#include "desktop/native_media.h"
#include "desktop/page_reply.h"
#include "desktop/shell_transfer.h"
#include "desktop/tool_inspector.h"
#include "shared/platform_desktop.h"

namespace tovi {

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr const char kNoFile[] = "文件不可用";
// The in-app browser's start page when a page names none.
constexpr const char kProductSite[] = TOVI_WEBSITE_URL;

// ---- answering ----

void reply(const PageCall& call, const Json& result) { post_reply(call.proxy, call.target(), result, std::nullopt); }

// The result is null and the text marks the reply as an error. Handlers return right after calling
// it, which keeps a call to one answer.
void fail(const PageCall& call, const std::string& text) { post_reply(call.proxy, call.target(), Json(), text); }

void reply_result(const PageCall& call, const Result<Json>& outcome) {
  post_reply_result(call.proxy, call.target(), outcome);
}

// A Status carries no value, so the caller names the one that stands for success. It is sent only
// when the outcome holds; otherwise the error goes out in its place.
void reply_status(const PageCall& call, const Status& outcome, const Json& result) {
  if (!outcome) return reply_result(call, outcome.error());
  reply(call, result);
}

// Work done on the UI thread answers through the reply target it carries;
// once the loop has ended the event and its answer are dropped.
void post(const PageCall& call, UserEvent event) { (void)post_event(call.proxy, std::move(event)); }

// ---- argument readings ----

std::string text_arg(const PageCall& call, size_t index, const std::string& fallback) {
  const Json& value = arg_at(call.args, index);
  // The fallback stands in for a value of another type, such as null or a number. An empty string
  // counts as given and is returned as it is.
  return value.is_string() ? value.get<std::string>() : fallback;
}

bool bool_arg(const PageCall& call, size_t index) {
  const Json& value = arg_at(call.args, index);
  // Only a JSON true counts: 1, "true" and null all read as false, and the type test comes first
  // so that get<bool> is never used on another type.
  return value.is_boolean() && value.get<bool>();
}

// ---- asset file operations ----

// The files of the assets args[0] names, asked of the core's `paths`: a
// number is one id, a list is taken as it is. Answers the page and gives
// none when there is no file.
std::optional<std::vector<fs::path>> asset_paths(const PageCall& call) {
  const Json& ids = arg_at(call.args, 0);
  // The number 7 becomes [7], and [7, 8] stays as it is. Anything else, even the text "7", becomes
  // an empty list, with which the core is still asked.
  const Json list = ids.is_number() ? Json::array({ids}) : ids.is_array() ? ids : Json::array();
  auto found = core_call(call.state->core, "paths", {list}, seconds(30));
  if (!found) {
    fail(call, found.error().message);
    return std::nullopt;
  }
  // An answer that is no list is treated like an empty one. The page has its error at this point,
  // so a caller that gets nullopt must return without replying.
  if (!found->is_array() || found->empty()) {
    fail(call, kNoFile);
    return std::nullopt;
  }
  // Entries that are not text are skipped, so the vector can be empty although the core's list was
  // not. Callers that use front() therefore test for empty again, and the counts they reply with
  // are of the text entries alone.
  std::vector<fs::path> paths;
  for (const auto& item : *found)
    if (item.is_string()) paths.emplace_back(item.get<std::string>());
  return paths;
}

// Opens only the first file, however many ids were given. Two rows of the table, open and
// systemPreview, share it.
void open_first_path(const PageCall& call, const DesktopMethodRow&) {
  auto paths = asset_paths(call);
  if (!paths) return;
  if (paths->empty()) return fail(call, kNoFile);
  const std::string& path = paths->front().native();
  // A JSON string may contain a NUL, at which a C string ends: a path such as "a", NUL, "b" would
  // be read there as "a" and name another file.
  if (path.find('\0') != std::string::npos) return fail(call, "文件路径无效");
  auto opened = open_external(path);
  if (!opened) return reply_result(call, std::move(opened).error());
  // Failure comes in two forms: an error with its own text, handled above, and a successful call
  // whose value is false, which has no text and gets one here.
  if (!*opened) return fail(call, "系统无法用默认应用打开该文件");
  reply(call, "");
}

void reveal(const PageCall& call, const DesktopMethodRow&) {
  auto paths = asset_paths(call);
  if (!paths) return;
  if (paths->empty()) return fail(call, kNoFile);
  // Only the first file is revealed, while the reply counts all that were found: with three paths
  // the page is told 3.
  reply_status(call, reveal_in_explorer(paths->front()), paths->size());
}

void copy_paths(const PageCall& call, const DesktopMethodRow&) {
  auto paths = asset_paths(call);
  if (!paths) return;
  std::string text;
  // The line break goes in front of a path once there is text before it, so "a" and "b" give "a",
  // a break, "b", with none at the end.
  for (const auto& path : *paths) text += (text.empty() ? "" : "\n") + path.native();
  auto copied = set_clipboard_text(text);
  if (!copied) return fail(call, "无法复制文件路径：" + copied.error().joined());
  reply(call, paths->size());
}

void copy_files(const PageCall& call, const DesktopMethodRow&) {
  auto paths = asset_paths(call);
  if (!paths) return;
  auto copied = set_clipboard_files(*paths);
  if (!copied) return fail(call, "无法将文件复制到剪贴板：" + copied.error().joined());
  reply(call, paths->size());
}

void copy_image(const PageCall& call, const DesktopMethodRow&) {
  auto paths = asset_paths(call);
  if (!paths) return;
  if (paths->empty()) return fail(call, "素材文件不可用");
  // Takes the first file only, hence the fixed answer of 1. The work stays on this thread, as a
  // conversion by ffmpeg may take up to 15 seconds.
  reply_status(call, copy_asset_image_to_clipboard(call.state->resource_root, paths->front()), 1);
}

void native_drag(const PageCall& call, const DesktopMethodRow&) {
  auto paths = asset_paths(call);
  // The paths move into the event together with the reply target. When asset_paths gave none, the
  // page already has its error and nothing is posted.
  if (paths) post(call, user_event::NativeDrag{std::move(*paths), call.target()});
}

void share_files(const PageCall& call, const DesktopMethodRow&) {
  auto paths = asset_paths(call);
  if (!paths) return;
  // Tested after the files were looked up, so a missing file is reported ahead of an unavailable
  // share sheet.
  if (!call.state->share_sheet_available) return fail(call, kShareUnavailable);
  // The share is begun here, and only a successful one is posted; an error is answered at once
  // without involving the UI thread.
  auto share = begin_share(std::move(*paths));
  if (!share) return reply_result(call, std::move(share).error());
  post(call, user_event::ShareFiles{std::move(*share), call.target()});
}

void open_with_app(const PageCall& call, const DesktopMethodRow&) {
  auto paths = asset_paths(call);
  if (!paths) return;
  const Json& app = arg_at(call.args, 1);
  // The app must be the id that open_with_apps hands out. The test for an empty list guards the
  // front() call below, and only that first file is passed on.
  if (call.args.size() < 2 || app != "system-picker" || paths->empty()) return fail(call, "请选择要打开的文件及应用");
  post(call, user_event::NativeDialog{{NativeDialogRequest::Kind::OpenWith, Json(), paths->front()}, call.target()});
}

void export_files(const PageCall& call, const DesktopMethodRow&) {
  auto paths = asset_paths(call);
  if (paths) post(call, user_event::ExportOriginals{std::move(*paths), call.target()});
}

// ---- clipboard and single paths ----

void copy_text(const PageCall& call, const DesktopMethodRow&) {
  // A missing text is taken as the empty one and still goes to the clipboard, unlike
  // copy_image_data, which refuses a call without its string.
  auto copied = set_clipboard_text(text_arg(call, 0, ""));
  if (!copied) return fail(call, "无法复制文字：" + copied.error().joined());
  reply(call, true);
}

void read_clipboard(const PageCall& call, const DesktopMethodRow&) {
  auto text = read_clipboard_text();
  if (!text) return reply_result(call, std::move(text).error());
  reply(call, *text);
}

void copy_image_data(const PageCall& call, const DesktopMethodRow&) {
  const Json& data = arg_at(call.args, 0);
  if (!data.is_string()) return fail(call, "缺少剪贴板图片");
  reply_status(call, copy_png_to_clipboard(data.get<std::string>()), true);
}

void paste_files(const PageCall& call, const DesktopMethodRow&) {
  reply_result(call, paste_clipboard_files(call.state));
}

void empty_list(const PageCall& call, const DesktopMethodRow&) { reply(call, Json::array()); }

void downloads_folder(const PageCall& call, const DesktopMethodRow&) {
  auto folder = downloads_dir();
  if (!folder) return reply_result(call, std::move(folder).error());
  reply_result(call, path_to_utf8(*folder));
}

void reveal_path(const PageCall& call, const DesktopMethodRow&) {
  const Json& path = arg_at(call.args, 0);
  if (!path.is_string()) return fail(call, "缺少文件或目录路径");
  reply_status(call, reveal_in_explorer(path.get<std::string>()), true);
}

void open_with_apps(const PageCall& call, const DesktopMethodRow&) {
  // The list has this one entry whatever file is meant. Its id has to stay equal to the one
  // open_with_app compares with, or the page's choice would be refused.
  reply(call, Json::array({Json{{"id", "system-picker"}, {"name", "选择应用…"}}}));
}

// ---- windows, tabs and appearance ----

void open_asset_window(const PageCall& call, const DesktopMethodRow&) {
  // The first argument is used as the window's query as it stands, while open_board_window takes a
  // bare board id and builds the query from it.
  post(call, user_event::OpenWindow{text_arg(call, 0, ""), text_arg(call, 1, "ToviDesign · 素材库"), bool_arg(call, 2),
                                    call.target()});
}

void open_board_window(const PageCall& call, const DesktopMethodRow&) {
  post(call, user_event::OpenWindow{board_window_query(text_arg(call, 0, "")), text_arg(call, 1, "ToviDesign · 画板"),
                                    bool_arg(call, 2), call.target()});
}

void open_in_app_web(const PageCall& call, const DesktopMethodRow&) {
  const std::string address = text_arg(call, 0, kProductSite);
  // The default address goes through the same test as one from the page. An empty text is not
  // replaced by the default and fails here.
  if (!is_http_url(address)) return fail(call, "仅支持打开网页地址");
  post(call, user_event::OpenInAppWeb{address, text_arg(call, 1, "TOVI AIGC"), bool_arg(call, 2), bool_arg(call, 3),
                                      call.target()});
}

void open_tool_inspector(const PageCall& call, const DesktopMethodRow&) {
  // Refused first because args[0] below needs an element to exist. The data is then parsed on this
  // thread, so a malformed request is answered without an event.
  if (call.args.empty()) return fail(call, "缺少结果窗口数据");
  auto request = parse_inspector_request(call.args[0]);
  if (!request) return reply_result(call, std::move(request).error());
  post(call, user_event::OpenInspector{std::move(*request), call.target()});
}

// The event carries the sender and no reply target, so the answer is given here without waiting.
// True means the request was handed over, not that the window has closed; the handlers below that
// post and then reply true work the same way.
void close_window(const PageCall& call, const DesktopMethodRow&) {
  post(call, user_event::CloseWindow{call.sender});
  reply(call, true);
}

void close_workspace_window(const PageCall& call, const DesktopMethodRow&) {
  post(call, user_event::CloseWorkspaceWindow{call.sender});
  reply(call, true);
}

void quit_application(const PageCall& call, const DesktopMethodRow&) {
  post(call, user_event::QuitApplication{});
  reply(call, true);
}

void win_drag(const PageCall& call, const DesktopMethodRow&) {
  post(call, user_event::DragWindow{text_arg(call, 0, ""), call.sender});
  reply(call, true);
}

void appearance(const PageCall& call, const DesktopMethodRow&) {
  const Json& text = arg_at(call.args, 0);
  // An absent or mistyped value becomes nullopt, which the receiver can tell apart from an empty
  // text.
  post(call, user_event::SetAppearance{text.is_string() ? std::optional(text.get<std::string>()) : std::nullopt});
  reply(call, true);
}

void toggle_pin(const PageCall& call, const DesktopMethodRow&) {
  const Json& wanted = arg_at(call.args, 0);
  // A boolean asks for a definite state, true to pin and false to unpin; anything else, such as a
  // call without arguments, flips the present one.
  const PinAction action = !wanted.is_boolean() ? PinAction::Toggle
                           : wanted.get<bool>() ? PinAction::Pin
                                                : PinAction::Unpin;
  post(call, user_event::PinWindow{action, call.target()});
}

void pin_state(const PageCall& call, const DesktopMethodRow&) {
  // Asking for the state uses the same event as changing it, so the query is also answered from
  // the UI thread.
  post(call, user_event::PinWindow{PinAction::Query, call.target()});
}

void tab_command(const PageCall& call, const DesktopMethodRow& row) {
  // One handler serves three rows; the row's variant says which command is meant. The cast is
  // unchecked, so these rows must store a TabCommandKind.
  post(call, user_event::TabCommand{static_cast<TabCommandKind>(row.variant), call.target()});
}

// ---- dialogs ----

void dialog(const PageCall& call, const DesktopMethodRow& row) {
  const auto kind = static_cast<NativeDialogRequest::Kind>(row.variant);
  // The folder picker takes no options, so whatever the page sent is dropped. The file stays empty
  // for every kind posted here, as OpenWith requests come from open_with_app.
  const Json options = kind == NativeDialogRequest::Kind::PickFolders ? Json() : arg_at(call.args, 0);
  post(call, user_event::NativeDialog{{kind, options, {}}, call.target()});
}

// ---- capture ----

void capture_snapshot(const PageCall& call, const DesktopMethodRow&) {
  post(call, user_event::CaptureSnapshot{call.target()});
}

void recording_start(const PageCall& call, const DesktopMethodRow&) {
  const Json options = arg_at(call.args, 0);
  const Json& source = json_member(options, "source");
  // A missing or mistyped source means the screen, whereas a text that matches none of the three
  // names is refused below.
  const std::string named = source.is_string() ? source.get<std::string>() : "screen";
  std::string kind;
  uint8_t byte = kRecordScreen;
  if (named == "screen") {
    kind = "video";
  } else if (named == "system") {
    // Both sound sources reserve the same kind, "audio", so the byte alone tells the recorder
    // which one to use: "system" gives "audio" with kRecordSystemSound.
    kind = "audio";
    byte = kRecordSystemSound;
  } else if (named == "microphone") {
    kind = "audio";
    byte = kRecordMicrophone;
  } else {
    return fail(call, "录制来源无效");
  }
  // The reservation comes first because the start command needs the id and folder it returns. Its
  // method has no row in the table, so method_time_limit gives it 30 seconds.
  auto reserved = core_call_default_timeout(call.state->core, "captureRecordingReserve", {Json{{"kind", kind}}});
  if (!reserved) return fail(call, "无法创建录制任务：" + reserved.error().joined());
  const auto id = json_int(json_member(*reserved, "id"));
  const Json& dir = json_member(*reserved, "dir");
  // Both values must be present and of the right type before anything is posted, so a start
  // command never leaves with a half-filled reservation.
  if (!id || !dir.is_string()) return fail(call, "无法预留录制目录");
  post(call, user_event::Recording{{RecordingCommand::Kind::Start, {dir.get<std::string>(), options, *id, byte}},
                                   call.target()});
}

void recording_command(const PageCall& call, const DesktopMethodRow& row) {
  // Status, stop and cancel need no start data, so that part is left empty; the row's variant must
  // hold a RecordingCommand kind.
  post(call, user_event::Recording{{static_cast<RecordingCommand::Kind>(row.variant), {}}, call.target()});
}

// ---- library location and storage ----

// Keeps a restored library's checked switch for one activation; the
// answer's amendment says whether it can be activated.
void check_restored_library(const PageCall& call, Json& result, const std::string& folder) {
  // A failed check does not fail the restore, which has already happened: the page still gets its
  // result, with the reason added as activationError and the slot left untouched.
  auto plan = check_profile_switch(call.state->location, folder, "restored-backup");
  if (!plan) {
    result["activationError"] = plan.error().joined();
    return;
  }
  RestoredSwitch& slot = call.state->restored_switch;
  // Page calls run on pool workers, so a restore and an activation may reach the slot together. A
  // new plan replaces an earlier one, leaving only the latest checked restore to activate.
  std::lock_guard lock(slot.mutex);
  slot.plan.emplace(folder, std::move(*plan));
  result["canActivate"] = true;
}

void storage_restore(const PageCall& call, const DesktopMethodRow&) {
  // Passing the call's own name makes its table row supply the wait, 1800 seconds, instead of the
  // 30 used for names without a row.
  auto restored = core_call_default_timeout(call.state->core, call.method, call.args);
  if (!restored) return reply_result(call, std::move(restored).error());
  Json result = std::move(*restored);
  // Only a packaged installation gets the activation members added. Elsewhere, or when the result
  // is no object, the core's answer passes through as it came.
  if (call.state->location.packaged && result.is_object()) {
    const Json& folder = json_member(result, "dataDir");
    if (!folder.is_string()) {
      result["activationError"] = "恢复结果没有返回资料库路径";
    } else {
      check_restored_library(call, result, folder.get<std::string>());
    }
  }
  reply(call, result);
}

// Shared ending of both activations. The path has to be valid UTF-8 to be put into JSON, so the
// conversion can fail even after a successful switch.
void activation_reply(const PageCall& call, Result<fs::path> activated) {
  if (!activated) return reply_result(call, std::move(activated).error());
  auto folder = path_to_utf8(*activated);
  if (!folder) return reply_result(call, std::move(folder).error());
  reply(call, Json{{"dataDir", std::move(*folder)}});
}

void activate_restored(const PageCall& call, const DesktopMethodRow&) {
  const Json& folder = arg_at(call.args, 0);
  if (!folder.is_string()) return fail(call, "缺少已恢复的资料库路径");
  std::optional<ProfileSwitchPlan> plan;
  {
    RestoredSwitch& slot = call.state->restored_switch;
    std::lock_guard lock(slot.mutex);
    // One restore serves one activation, of exactly the folder it reported.
    if (slot.plan && slot.plan->first == folder.get<std::string>()) plan = std::move(slot.plan->second);
    // Moving the plan out leaves an emptied value behind in the slot, so the slot is cleared too.
    // After a restore to "/a", asking for "/b" fails and keeps the plan, "/a" takes it, and a
    // second "/a" fails.
    if (plan) slot.plan.reset();
  }
  if (!plan) return fail(call, "请先在本次运行中从完整备份恢复资料库");
  // Runs after the lock is released, so a slow switch does not hold up other calls. The plan is
  // used up even if this fails; another try needs a new restore.
  activation_reply(call, activate_profile(std::move(*plan)));
}

void activate_default(const PageCall& call, const DesktopMethodRow&) {
  const LibraryLocation& location = call.state->location;
  // The target is this installation's own state folder and not a path from the page, so the plan
  // is checked and used in one call without the slot.
  auto plan = check_profile_switch(location, location.state_dir.string(), "local-state");
  if (!plan) return reply_result(call, std::move(plan).error());
  activation_reply(call, activate_profile(std::move(*plan)));
}

void capabilities(const PageCall& call, const DesktopMethodRow&) { reply(call, native_capabilities(call.state)); }

// ---- the table ----

constexpr seconds kLong{600};
constexpr seconds kStorage{1800};

// The variant means something only to the handler beside it, which casts it back to its own enum.
// Pairing a handler with a value of another enum would compile and pick the wrong action.
DesktopMethodRow native(std::string_view name, PageMethodFn run, int variant = 0) {
  DesktopMethodRow row;
  row.name = name;
  row.run = run;
  row.variant = variant;
  return row;
}

// Without a handler the call falls through to forward, where the editing mark causes the
// LibraryChanged event after a success.
DesktopMethodRow editing(std::string_view name) {
  DesktopMethodRow row;
  row.name = name;
  row.editing = true;
  return row;
}

// Giving an answer for other pages is what restricts the method to the main page. The text must be
// valid JSON, since take_diagnostics_road parses it each time another page asks.
DesktopMethodRow diagnostics(std::string_view name, const char* other_pages_answer = nullptr) {
  DesktopMethodRow row;
  row.name = name;
  row.diagnostics_road = true;
  row.main_page_only = other_pages_answer != nullptr;
  row.page_answer = other_pages_answer;
  return row;
}

// Without a handler the call is forwarded under this limit. With one, the limit bounds only core
// calls made by this name through core_call_default_timeout, as storage_restore does.
DesktopMethodRow limited(std::string_view name, seconds limit, PageMethodFn run = nullptr, int variant = 0) {
  DesktopMethodRow row = native(name, run, variant);
  row.limit = limit;
  return row;
}

const std::vector<DesktopMethodRow>& rows() {
  using Kind = NativeDialogRequest::Kind;
  using Rec = RecordingCommand::Kind;
  // Built once, on the first lookup, which C++ makes safe among several workers, and not changed
  // afterwards. Names must be unique, since the lookup stops at the first match and a second row
  // would have no effect.
  static const std::vector<DesktopMethodRow> table = {
      // Answered on this side.
      native("open", open_first_path),
      native("systemPreview", open_first_path),
      native("reveal", reveal),
      native("copyPaths", copy_paths),
      native("copyFiles", copy_files),
      native("copyImage", copy_image),
      native("nativeDrag", native_drag),
      native("shareFiles", share_files),
      native("openWithApp", open_with_app),
      native("exportFiles", export_files),
      native("copyText", copy_text),
      native("readClipboardText", read_clipboard),
      native("nativeCopyImageData", copy_image_data),
      native("nativePasteFiles", paste_files),
      native("nativeSaveDraggedImage", empty_list),
      native("downloadsDir", downloads_folder),
      native("revealPath", reveal_path),
      native("openWithApps", open_with_apps),
      native("openAssetWindow", open_asset_window),
      native("openZurarWindow", open_board_window),
      native("openInAppWeb", open_in_app_web),
      native("openToolInspector", open_tool_inspector),
      native("closeWindow", close_window),
      native("closeWorkspaceWindow", close_workspace_window),
      native("quitApplication", quit_application),
      native("winDrag", win_drag),
      native("appearance", appearance),
      native("togglePinWindow", toggle_pin),
      native("getPinState", pin_state),
      native("mergeAllWindows", tab_command, static_cast<int>(TabCommandKind::MergeAll)),
      native("detachTab", tab_command, static_cast<int>(TabCommandKind::Detach)),
      native("toggleTabBar", tab_command, static_cast<int>(TabCommandKind::ToggleBar)),
      native("pickFolders", dialog, static_cast<int>(Kind::PickFolders)),
      limited("pickToolboxPath", kLong, dialog, static_cast<int>(Kind::PickPath)),
      native("confirm", dialog, static_cast<int>(Kind::Confirm)),
      native("captureSnapshot", capture_snapshot),
      native("captureRecordingStart", recording_start),
      native("captureRecordingStatus", recording_command, static_cast<int>(Rec::Status)),
      native("captureRecordingStop", recording_command, static_cast<int>(Rec::Stop)),
      native("captureRecordingCancel", recording_command, static_cast<int>(Rec::Cancel)),
      limited("storageRestore", kStorage, storage_restore),
      native("storageActivateRestored", activate_restored),
      native("storageActivateDefault", activate_default),
      native("nativeCapabilities", capabilities),
      // Forwarded while the core link is open, one-shot once it has closed.
      diagnostics("diagnosticsClear"),
      diagnostics("diagnosticsExport"),
      diagnostics("diagnosticsPreview"),
      diagnostics("feedbackSend"),
      diagnostics("feedbackStatus"),
      diagnostics("feedbackCancel"),
      diagnostics("feedbackPrepare"),
      diagnostics("diagnosticsShownCrashPrompt", R"({"shown":false})"),
      diagnostics("diagnosticsPendingCrashPrompt", R"({"id":null})"),
      // Forwarded library edits: the other pages refresh after a success.
      editing("trash"),
      editing("update"),
      editing("addTag"),
      editing("setPick"),
      editing("addPaths"),
      editing("zurarNew"),
      editing("zurarSave"),
      editing("undoTrash"),
      editing("dupeClean"),
      editing("setRating"),
      editing("removeTag"),
      editing("purgeTrash"),
      editing("zurarRename"),
      editing("zurarDelete"),
      editing("cancelImport"),
      editing("restoreTrash"),
      editing("addToProject"),
      editing("dropOnProject"),
      editing("createProject"),
      editing("deleteProject"),
      editing("renameProject"),
      editing("archiveAssets"),
      editing("reorderAssets"),
      editing("moveToProject"),
      editing("zurarDuplicate"),
      editing("restoreProjects"),
      editing("smartFolderSave"),
      editing("unarchiveAssets"),
      editing("duplicateProject"),
      editing("smartFolderDelete"),
      editing("removeFromProject"),
      // Forwarded with a longer wait: storage moves copy a whole library,
      // the others run long media or model jobs.
      limited("storageBackup", kStorage),
      limited("storageReconnect", kStorage),
      limited("rescan", kLong),
      limited("zurarPack", kLong),
      limited("toolboxRun", kLong),
      limited("zurarImage", kLong),
      limited("zurarUnpack", kLong),
      limited("zurarExport", kLong),
      limited("nativeMigrate", kLong),
      limited("toolboxFlowRun", kLong),
      limited("zurarPickFiles", kLong),
      limited("zurarPickStickers", kLong),
      limited("skillsImportFolder", kLong),
      limited("toolboxUpscaleConfigure", kLong),
  };
  return table;
}

}  // namespace

// Null means only that the table has no row: dispatch_ipc still forwards such a call. A returned
// pointer stays valid for later use because the table is static and constant.
const DesktopMethodRow* find_desktop_method(std::string_view name) {
  for (const auto& row : rows())
    if (row.name == name) return &row;
  return nullptr;
}

std::chrono::seconds method_time_limit(std::string_view method) {
  const DesktopMethodRow* row = find_desktop_method(method);
  return row ? row->limit : std::chrono::seconds(30);
}

// The wait follows the method named here, not the page call being served, so a handler that calls
// another core method gets that method's limit.
Result<Json> core_call_default_timeout(const CoreClient& client, std::string_view method, const JsonArgs& args) {
  return core_call(client, method, args, method_time_limit(method));
}

std::string board_window_query(const std::string& board_id) {
  if (board_id.empty()) return "winMode=board";
  // Escaping keeps the id within its own parameter: "a&b" becomes "a%26b" and cannot start a
  // second one. FALSE has non-ASCII characters escaped as well. The returned string belongs to the
  // caller, hence g_free after the copy.
  gchar* escaped = g_uri_escape_string(board_id.c_str(), nullptr, FALSE);
  std::string query = std::string("winMode=board&zurarId=") + escaped;
  g_free(escaped);
  return query;
}

bool is_http_url(const std::string& address) {
  // A text without a scheme does not parse as an absolute address, so relative and empty ones are
  // refused here.
  GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return false;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  // The scheme is compared without regard to case, so "HTTPS" passes and "file" does not; an
  // address whose host is missing or empty is refused too.
  const bool web =
      scheme && (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0) && host && *host;
  // The scheme and host pointers belong to the parsed address, so the test has to be finished
  // before this release.
  g_uri_unref(uri);
  return web;
}

}  // namespace tovi
