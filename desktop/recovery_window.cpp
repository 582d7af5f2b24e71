/*
 * Runs the diagnostics window that stands in when the program can't start. open_recovery_window
 * gathers a preview and the feedback state from the core, fills one HTML page and starts the GTK
 * loop. Messages from that page pass through handle_recovery_message, which turns them into
 * events, and handle_event acts on them and answers by running scripts in the page. One
 * RecoveryContext carries the state between these steps. Sending queued reports is the one job
 * done on another thread, and its result returns to the GTK loop as an event. Once the loop has
 * started, the run ends with the process and not with a return.
 */
#include "desktop/recovery_window.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <thread>
#include <utility>

#include "desktop/message_box.h"
#include "desktop/native_dialogs.h"
#include "desktop/web_view_glue.h"
#include "desktop/window_tabs.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

constexpr const char kRecoveryPageAltAddress[] = "http://tovi-recovery.diagnostics/index.html";
// Counted in bytes, so a Chinese character takes three. The form's limits of 160 and 4000
// characters come to 12,480 bytes at three bytes each, which leaves room for the JSON around them
// and for escapes. The plain command words are matched before this limit is looked at.
constexpr size_t kMaxObjectMessage = 25000;
// Goes into the page as markup, without the escaping the report gets, so it must stay fixed text.
constexpr const char kCrashNotice[] =
    "<p data-crash-feedback=\"true\" role=\"status\">ToviDesign 上次意外退出。你可以预览诊断记录并选择是否提交。</p>";

// fill_recovery_page replaces the three comment placeholders. The script posts either a bare word
// or a JSON object with an action, and both must match what handle_recovery_message accepts; the
// window.displayFeedback functions are called by name from display. After a report is queued,
// waiting stays true while the status lists one as queued, retry or sending, and the timer then
// asks for a flush every four seconds. Editing the title or description hides the preview and
// posts feedback-invalidate, so the form and the prepared report can't drift apart.
constexpr const char kPageTemplate[] = R"HTML(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>ToviDesign 诊断</title>
<style>
:root{color-scheme:light dark;font:14px/1.55 "Segoe UI","Microsoft YaHei UI",sans-serif}
body{margin:0;display:flex;flex-direction:column;height:100vh;background:Canvas;color:CanvasText}
header{display:flex;align-items:center;justify-content:space-between;padding:8px 12px;border-bottom:1px solid #8884;user-select:none}
header h1{font-size:15px;margin:0}main{flex:1;overflow:auto;padding:12px}
pre{white-space:pre-wrap;word-break:break-all;max-height:45vh;overflow:auto;border:1px solid #8884;padding:8px}
footer{display:flex;gap:8px;align-items:center;justify-content:space-between}.hidden{display:none}
label{display:block;margin-top:8px}input,textarea{width:100%;box-sizing:border-box}
</style></head><body>
<header id="header"><h1>诊断包预览</h1><button id="close">关闭</button></header>
<main>
<!-- CRASH_PROMPT -->
<p>资料库无法启动时也可以查看诊断记录。保存的 ZIP 包含下方内容，只写入你选择的位置。</p>
<pre id="report"><!-- REPORT --></pre>
<footer><span id="status" role="status"></span><button id="save" autofocus>另存为 ZIP</button></footer>
<section id="feedback" class="hidden">
<h2>提报启动问题</h2>
<p id="target" class="hidden"></p>
<label>问题标题<input id="title" maxlength="160" value="ToviDesign 无法启动"></label>
<label>问题说明（可选）<textarea id="description" maxlength="4000" placeholder="描述操作、实际结果和预期结果。请避免填写密码或个人信息。"></textarea></label>
<p><button id="preview">预览将发送的报告</button> <button id="send" class="hidden">确认发送</button>
<button id="cancel" class="hidden">取消等待发送</button> <button id="refresh">刷新提交状态</button></p>
<dl id="summary" class="hidden"></dl>
<details id="payload-box" class="hidden"><summary>查看完整请求载荷</summary><pre id="payload"></pre></details>
<p id="result" role="status"></p>
</section>
</main>
<script>
(function () {
var available = <!-- FEEDBACK_STATE -->;
function post(m) { window.ipc.postMessage(typeof m === 'string' ? m : JSON.stringify(m)); }
function $(id) { return document.getElementById(id); }
function hide(id, h) { $(id).classList.toggle('hidden', h); }
var current = null, waiting = false, cancellable = null;
$('close').onclick = function () { post('close'); };
$('save').onclick = function () { post('save'); };
$('header').addEventListener('mousedown', function (e) { if (e.button === 0 && e.target.tagName !== 'BUTTON') post('drag'); });
document.addEventListener('keydown', function (e) { if (e.key === 'Escape') post('close'); });
function recipient(env, target) {
  if (env === 'production') return 'GlitchTip 正式项目 · ' + target;
  if (env === 'integration') return 'GlitchTip 集成测试项目 · ' + target;
  return target;
}
function hidePreview() { hide('summary', true); hide('payload-box', true); hide('send', true); }
function edited() { hidePreview(); post('feedback-invalidate'); }
$('title').oninput = edited; $('description').oninput = edited;
$('preview').onclick = function () { hidePreview(); post({action: 'feedback-prepare', title: $('title').value, description: $('description').value}); };
$('send').onclick = function () { post('feedback-send'); };
$('cancel').onclick = function () { if (cancellable) post({action: 'feedback-cancel', id: cancellable}); };
$('refresh').onclick = function () { post('feedback-status'); };
window.displayFeedbackPreview = function (data) {
  var p = data.payload || {}, ctx = ((p.contexts || p.context || {}).tovidesign_feedback) || {};
  var rows = [['接收方', recipient(p.environment, data.target || '')], ['上报版本', p.release], ['上报核心构建', p.dist],
    ['近期诊断', ctx['近期诊断']], ['最近记录时间（UTC）', ctx['最近记录时间（UTC）']], ['反馈编号', data.eventId || data.id],
    ['发送体积', data.bytes !== undefined ? data.bytes + ' 字节' : '']];
  var dl = $('summary'); dl.textContent = '';
  rows.forEach(function (r) { if (r[1] === undefined || r[1] === null || r[1] === '') return;
    var dt = document.createElement('dt'); dt.textContent = r[0]; var dd = document.createElement('dd'); dd.textContent = String(r[1]);
    dl.appendChild(dt); dl.appendChild(dd); });
  $('payload').textContent = JSON.stringify(data.payload === undefined ? data : data.payload, null, 2);
  $('result').textContent = '展开可检查完整发送内容。';
  hide('summary', false); hide('payload-box', false); hide('send', false);
};
window.displayFeedbackQueued = function (data) {
  current = data.eventId; waiting = true; hidePreview();
  $('result').textContent = '报告等待提交 · ' + data.eventId;
};
var labels = {queued: '等待提交', sending: '正在提交', retry: '等待重试', sent: '服务已确认接收', cancelled: '已取消', failed: '提交未完成', expired: '同意已过期'};
window.displayFeedbackStatus = function (data) {
  if (typeof data === 'string') { $('result').textContent = data; return; }
  if (!data || typeof data !== 'object') return;
  if (data.available && data.target) { $('target').textContent = [recipient(data.environment, data.target), data.release].filter(Boolean).join(' · '); hide('target', false); }
  var reports = data.reports || [];
  waiting = reports.some(function (r) { return r.state === 'queued' || r.state === 'retry' || r.state === 'sending'; });
  var latest = reports.filter(function (r) { return r.eventId === current; })[0] ||
    reports.filter(function (r) { return r.state === 'queued' || r.state === 'retry' || r.state === 'sending'; })[0] || reports[0];
  cancellable = latest && (latest.state === 'queued' || latest.state === 'retry') ? latest.eventId : null;
  hide('cancel', !cancellable);
  $('cancel').textContent = latest && latest.eventReceived ? '取消后续附件发送' : '取消等待发送';
  if (!latest) { $('result').textContent = '暂无提交记录'; return; }
  var text = latest.eventReceived === true && latest.archiveStored === false && latest.archiveRequired === true ? '问题事件已收到，诊断包尚未确认。' : '';
  text += (labels[latest.state] || latest.state) + ' · ' + latest.eventId + (latest.message ? ' · ' + latest.message : '');
  $('result').textContent = text;
};
post('ready');
if (available) {
  hide('feedback', false);
  post('feedback-status');
  setInterval(function () { if (waiting) post('feedback-flush'); }, 4000);
}
})();
</script></body></html>
)HTML";

// The search resumes behind the inserted text. Without that, replacing & with &amp; would find its
// own output again and never end.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// The ampersand has to go first: < becomes &lt;, and a later pass over & would turn that into
// &amp;lt;, which the page would show as &lt; instead of <.
std::string html_escaped(std::string text) {
  replace_all(text, "&", "&amp;");
  replace_all(text, "<", "&lt;");
  replace_all(text, ">", "&gt;");
  return text;
}

// One test guards navigation, incoming messages and scheme requests alike. The match is exact, so
// an address with a query or fragment added is not the page.
bool is_page_address(std::string_view address) {
  return address == kRecoveryPageAddress || address == kRecoveryPageAltAddress;
}

// The state of the recovery loop; lives until the process ends (the
// flush thread may still answer after the window closed).
struct RecoveryContext {
  DiagnosticsPaths runner;
  // Names the draft that diagnosticsPreview made; saving and preparing feedback both refer to it,
  // so they concern the records shown in the window.
  std::string draft_id;
  std::string default_file_name;
  // Filled before the window opens and then served unchanged for each request of the page address.
  std::string page;
  // Set when the core reports a crash the user has not been told of; emptied once the page has
  // said it is ready.
  std::optional<std::string> crash_prompt_id;
  // The report the user last previewed. Sending needs it, and it is dropped on an edit, on a new
  // preview and after a successful send.
  std::optional<Json> prepared_report;
  bool feedback_available = false;
  // Read and written on the GTK thread alone, so it needs no lock; the flush thread reports its
  // end through an idle callback.
  bool flush_running = false;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

// Evaluation is asynchronous and nothing waits for its result. The length -1 tells WebKit that the
// script ends at its null byte.
void run_script(RecoveryContext& context, const std::string& script) {
  webkit_web_view_evaluate_javascript(context.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The text travels as a JSON string literal and lands in textContent, so quotes don't break the
// script and markup is shown as plain text.
void show_status_line(RecoveryContext& context, const std::string& text) {
  run_script(context, "document.getElementById('status').textContent=" + Json(text).dump() + ";");
}

void display(RecoveryContext& context, const char* function, const Json& value) {
  run_script(context, std::string("window.") + function + "(" + value.dump() + ");");
}

// Declared early because the flush and send code below feed further events into it.
void handle_event(RecoveryContext& context, RecoveryEvent event);

// Carries a flush result to the GTK thread. The flush thread allocates it and the idle callback
// takes ownership and frees it.
struct FlushedPost {
  RecoveryContext* context;
  Json value;
};

// Thread body: one pass of the sender, then the status for the page.
void flush_feedback(RecoveryContext* context, DiagnosticsPaths runner) {
  (void)run_core_diagnostics(runner, "feedbackFlushAuthorized", Json::array());
  // Asked even when the sending pass failed, since that pass's own result is ignored and the page
  // learns the outcome from the status list.
  auto status = run_core_diagnostics(runner, "feedbackStatus", Json::array());
  // On failure the value is a JSON string, which displayFeedbackStatus shows as it is; on success
  // it is the status object.
  auto* post = new FlushedPost{context, status ? std::move(*status) : Json(status.error().message)};
  // GTK and WebKit may only be used on the main loop's thread, so the event is handled there.
  // G_SOURCE_REMOVE makes the callback run once.
  g_idle_add(
      [](gpointer data) -> gboolean {
        std::unique_ptr<FlushedPost> post(static_cast<FlushedPost*>(data));
        handle_event(*post->context, RecoveryEvent{RecoveryEvent::Kind::FeedbackFlushed, std::move(post->value)});
        return G_SOURCE_REMOVE;
      },
      post);
}

void save_report(RecoveryContext& context) {
  NativeDialogRequest request;
  request.kind = NativeDialogRequest::Kind::PickPath;
  request.options = Json{{"mode", "save"},
                         {"title", "保存 ToviDesign 诊断包"},
                         {"extensions", {"zip"}},
                         {"defaultName", context.default_file_name}};
  auto chosen = show_native_dialog(request, context.window);
  // A null value means the user cancelled, so the status line keeps its text.
  if (chosen && chosen->is_null()) return;
  // An error from the dialog takes the place of the export's result, and both kinds of failure
  // reach the user through the one message below.
  Result<Json> exported =
      chosen ? run_core_diagnostics(context.runner, "diagnosticsExport", Json::array({context.draft_id, *chosen}))
             : Result<Json>(std::move(chosen).error());
  show_status_line(context, exported ? "诊断包已保存。" : "诊断包无法保存：" + exported.error().joined());
}

// Sends what was previewed, after a yes to a dialog naming the target and the sizes. The core gets
// the id and sha256 of the prepared report, not the form's current text. If sending fails the
// prepared report is kept, so the user can press send again without a new preview.
void send_report(RecoveryContext& context) {
  if (!context.prepared_report) return;
  const Json& report = *context.prepared_report;
  const Json& target = json_member(report, "target");
  const std::string text = "将刚刚预览的问题说明和诊断内容提交到 " +
                           (target.is_string() ? target.get<std::string>() : std::string()) + "。\n\n合计 " +
                           json_member(report, "bytes").dump() + " 字节，包含 " +
                           json_member(report, "attachmentBytes").dump() + " 字节的 ZIP。";
  if (!ask_yes_no_over(context.window, "确认提交诊断报告", text)) return;
  auto sent = run_core_diagnostics(context.runner, "feedbackSend",
                                   Json::array({json_member(report, "id"), json_member(report, "sha256")}));
  if (!sent) return display(context, "displayFeedbackStatus", Json(sent.error().message));
  display(context, "displayFeedbackQueued", *sent);
  // Dropped before the flush starts, so a second feedback-send finds nothing to send until another
  // preview is made.
  context.prepared_report.reset();
  // If a flush is already running this request is dropped. The page was just told a report is
  // queued, so its timer asks again within about four seconds.
  handle_event(context, RecoveryEvent{RecoveryEvent::Kind::FeedbackFlush, {}});
}

// The run ends with the window: no finish record, nothing else to wait for.
[[noreturn]] void end_run() {
  // _exit doesn't write out stdio buffers, hence the flush first. It also skips destructors and
  // exit handlers, so a detached flush thread never sees the context torn down under it.
  std::fflush(nullptr);
  ::_exit(1);
}

// Runs on the GTK thread. Core calls made directly here hold up the window until they return; only
// the flush is handed to a thread.
void handle_event(RecoveryContext& context, RecoveryEvent event) {
  using Kind = RecoveryEvent::Kind;
  switch (event.kind) {
    case Kind::Ready:
      if (context.crash_prompt_id) {
        // Taking the id out of the context first means the crash is recorded as shown once, even
        // if the page loads again and posts ready a second time. Waiting for ready also means a
        // page that never came up doesn't count as shown.
        const std::string id = *std::exchange(context.crash_prompt_id, std::nullopt);
        (void)run_core_diagnostics(context.runner, "diagnosticsShownCrashPrompt", Json::array({id}));
      }
      return;
    case Kind::Save:
      return save_report(context);
    case Kind::Close:
      return end_run();
    case Kind::Drag:
      return drag_window_from_pointer(context.window);
    case Kind::FeedbackPrepare: {
      // Cleared before the core is asked, so a failed preparation leaves nothing that could be
      // sent, not even the earlier preview.
      context.prepared_report.reset();
      auto prepared =
          run_core_diagnostics(context.runner, "feedbackPrepare", Json::array({context.draft_id, event.data}));
      if (!prepared) return display(context, "displayFeedbackStatus", Json(prepared.error().message));
      context.prepared_report = *prepared;
      return display(context, "displayFeedbackPreview", *prepared);
    }
    case Kind::FeedbackInvalidate:
      context.prepared_report.reset();
      return;
    case Kind::FeedbackSend:
      return send_report(context);
    case Kind::FeedbackCancel: {
      auto cancelled = run_core_diagnostics(context.runner, "feedbackCancel", Json::array({event.data}));
      if (!cancelled) return display(context, "displayFeedbackStatus", Json(cancelled.error().message));
      // The cancel answer itself isn't shown; a fresh status gives the page the new state and lets
      // it choose the next report that can be cancelled.
      auto status = run_core_diagnostics(context.runner, "feedbackStatus", Json::array());
      return display(context, "displayFeedbackStatus", status ? *status : Json(status.error().message));
    }
    case Kind::FeedbackStatus: {
      auto status = run_core_diagnostics(context.runner, "feedbackStatus", Json::array());
      // A failed query leaves the page's present text alone.
      if (status) display(context, "displayFeedbackStatus", *status);
      return;
    }
    case Kind::FeedbackFlush:
      // Allows one flush at a time, so timer ticks that arrive during a slow one don't pile up
      // threads.
      if (context.flush_running) return;
      context.flush_running = true;
      // The thread gets its own copy of the paths and uses the context only as a pointer to pass
      // back. It is detached because nothing waits for it when the process exits.
      std::thread(flush_feedback, &context, context.runner).detach();
      return;
    case Kind::FeedbackFlushed:
      context.flush_running = false;
      return display(context, "displayFeedbackStatus", event.data);
  }
}

void on_page_message(WebKitWebView* view, const std::string& text, void* data) {
  auto& context = *static_cast<RecoveryContext*>(data);
  // The address comes from the view, not from the message. A view without one yields an empty
  // string, which fails the page test, and the message is dropped.
  const char* uri = webkit_web_view_get_uri(view);
  auto event = handle_recovery_message(uri ? uri : "", text, context.feedback_available);
  if (event) handle_event(context, std::move(*event));
}

void answer_page_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& context = *static_cast<RecoveryContext*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // finish_scheme_request releases a reference: the one taken here, not
  // the web view's own.
  g_object_ref(request);
  finish_scheme_request(request, serve_recovery_page(uri ? uri : "", context.page));
}

// Builds the window in dependency order: display, window, web context, scheme, view, then the
// load. Each failure returns a message for the user; success only means that loading has begun.
Status show_window(RecoveryContext& context) {
  if (!ensure_gtk()) return UserError("无法连接桌面显示，请在图形会话中启动 ToviDesign");
  context.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!context.window) return UserError("无法创建窗口");
  GtkWindow* native = GTK_WINDOW(context.window);
  gtk_window_set_title(native, "ToviDesign 诊断");
  gtk_window_set_default_size(native, 660, 570);
  GdkGeometry hints{};
  hints.min_width = 440;
  hints.min_height = 360;
  gtk_window_set_geometry_hints(native, nullptr, &hints, GDK_HINT_MIN_SIZE);
  // Without a frame the page's own header does the work: pressing the mouse on it posts drag and
  // its button posts close.
  gtk_window_set_decorated(native, FALSE);
  // end_run doesn't return, so the lambda needs no return value and closing from the window
  // manager ends the process just as the page's close button does.
  g_signal_connect(context.window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean { end_run(); }), nullptr);
  const fs::path web = context.runner.diagnostics_dir / "recovery-web";
  // The path temporaries live until the end of this call, long enough for their c_str pointers.
  // The final null ends the property list.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (web / "data").c_str(), "base-cache-directory", (web / "cache").c_str(), nullptr);
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data);
  // The web context holds its own reference to the manager, so the one from its creation is given
  // up here.
  g_object_unref(data);
  if (!web_context) return UserError("无法创建网页视图环境");
  // Must come before the load below, or WebKit would have no handler for the tovi-recovery scheme.
  webkit_web_context_register_uri_scheme(web_context, "tovi-recovery", answer_page_request, &context, nullptr);
  context.view = new_bridged_web_view(web_context, on_page_message, &context);
  if (!context.view) return UserError("无法创建网页视图", {"WebKitWebView"});
  keep_view_on_pages(context.view, is_page_address);
  gtk_container_add(GTK_CONTAINER(context.window), GTK_WIDGET(context.view));
  gtk_widget_show_all(context.window);
  gtk_widget_grab_focus(GTK_WIDGET(context.view));
  gtk_widget_queue_draw(context.window);
  webkit_web_view_load_uri(context.view, kRecoveryPageAddress);
  return {};
}

}  // namespace

bool is_real_feedback_target(const Json& target) {
  if (!target.is_string()) return false;
  const std::string& label = target.get_ref<const std::string&>();
  if (label.empty()) return false;
  const size_t start = label.find("://");
  std::string_view host = std::string_view(label).substr(start == std::string::npos ? 0 : start + 3);
  // find_first_of works on bytes, so the full-width bracket counts as its three UTF-8 bytes. If
  // nothing matches, npos keeps the whole host.
  host = host.substr(0, host.find_first_of("/:?#（ "));
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  // With trailing dots stripped, the fully qualified form errors.invalid. is refused as well. A
  // label made only of dots ends up empty and is refused too.
  return !host.empty() && host != "invalid" && !host.ends_with(".invalid");
}

// Accepts exactly 32 hex digits in either case; a UUID written with hyphens has 36 characters and
// fails on length.
bool is_report_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Decides which page messages become events; whatever doesn't fit gives no event and no answer.
// With feedback off, only ready, save, close and drag get through.
std::optional<RecoveryEvent> handle_recovery_message(std::string_view page_address, std::string_view message,
                                                     bool feedback_available) {
  using Kind = RecoveryEvent::Kind;
  if (!is_page_address(page_address)) return std::nullopt;
  struct Word {
    const char* text;
    Kind kind;
    bool needs_feedback;
  };
  static constexpr Word kWords[] = {
      {"ready", Kind::Ready, false},
      {"save", Kind::Save, false},
      {"close", Kind::Close, false},
      {"drag", Kind::Drag, false},
      {"feedback-invalidate", Kind::FeedbackInvalidate, true},
      {"feedback-send", Kind::FeedbackSend, true},
      {"feedback-status", Kind::FeedbackStatus, true},
      {"feedback-flush", Kind::FeedbackFlush, true},
  };
  for (const Word& word : kWords) {
    // Words match as a whole and by case, so a new bare command needs both a row here and a case
    // in handle_event.
    if (message != word.text) continue;
    if (word.needs_feedback && !feedback_available) return std::nullopt;
    return RecoveryEvent{word.kind, {}};
  }
  // The size is checked before parsing, so an oversized message costs no parse.
  if (!feedback_available || message.size() > kMaxObjectMessage) return std::nullopt;
  auto parsed = parse_json(message);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& action = json_member(*parsed, "action");
  if (action == Json("feedback-prepare"))
    return RecoveryEvent{Kind::FeedbackPrepare, Json{{"title", json_member(*parsed, "title")},
                                                     {"description", json_member(*parsed, "description")}}};
  const Json& id = json_member(*parsed, "id");
  // The type test has to precede get_ref, which throws on a value that isn't a string.
  if (action == Json("feedback-cancel") && id.is_string() && is_report_id(id.get_ref<const std::string&>()))
    return RecoveryEvent{Kind::FeedbackCancel, id};
  return std::nullopt;
}

std::string fill_recovery_page(const std::string& report, bool crash_prompt, bool feedback_available) {
  std::string page = kPageTemplate;
  // Placeholder text inside the report can't be filled by the next two steps, because escaping has
  // already turned its < into &lt;.
  replace_all(page, "<!-- REPORT -->", html_escaped(report));
  replace_all(page, "<!-- CRASH_PROMPT -->", crash_prompt ? kCrashNotice : "");
  replace_all(page, "<!-- FEEDBACK_STATE -->", feedback_available ? "true" : "false");
  return page;
}

SchemeResponse serve_recovery_page(std::string_view address, const std::string& page) {
  if (!is_page_address(address)) return status_response(404);
  return own_page_response(page);
}

// Records the failed start, then decides whether to show the window. A crash not yet reported
// opens it without asking; otherwise the user is asked, and a no returns success with nothing
// shown. An error returns if the preview or the window can't be made. After the window opens this
// function doesn't return.
Status open_recovery_window(const DiagnosticsPaths& paths, const UserError& error) {
  (void)run_core_diagnostics(paths, "diagnosticsRecordHost", Json::array({"package_start_failed"}));
  auto context = std::make_unique<RecoveryContext>();
  context->runner = paths;
  auto pending = run_core_diagnostics(paths, "diagnosticsPendingCrashPrompt", Json::array());
  if (pending && json_member(*pending, "id").is_string()) {
    context->crash_prompt_id = json_member(*pending, "id").get<std::string>();
  } else if (!ask_yes_no("ToviDesign 无法启动", error.joined() + "\n\n查看本机诊断记录？", true)) {
    return {};
  }
  auto preview = run_core_diagnostics(paths, "diagnosticsPreview", Json::array());
  if (!preview) return std::move(preview).error();
  const Json& report = json_member(*preview, "report");
  const Json& draft = json_member(*preview, "draftId");
  if (!draft.is_string()) return UserError("诊断预览缺少记录编号");
  context->draft_id = draft.get<std::string>();
  const Json& generated = json_member(report, "generatedAt");
  // A generatedAt of 1234 gives ToviDesign-diagnostics-1234.zip; a missing or non-integer value
  // gives 0 in its place.
  context->default_file_name =
      "ToviDesign-diagnostics-" + std::to_string(generated.is_number_integer() ? generated.get<int64_t>() : 0) + ".zip";
  auto status = run_core_diagnostics(paths, "feedbackStatus", Json::array());
  // All three conditions must hold, and available must be the JSON value true, not a number or the
  // string. A failed status query hides the feedback part but still lets the user save the report.
  context->feedback_available = status && json_member(*status, "available") == Json(true) &&
                                is_real_feedback_target(json_member(*status, "target"));
  // The replace handler puts U+FFFD where the records hold invalid UTF-8; the default handler
  // would throw and no window would appear.
  context->page = fill_recovery_page(report.dump(2, ' ', false, Json::error_handler_t::replace),
                                     context->crash_prompt_id.has_value(), context->feedback_available);
  // Lives until the process ends: the view, the scheme and a flush thread
  // hold pointers to it.
  RecoveryContext& shown_context = *context.release();
  if (auto shown = show_window(shown_context); !shown) return shown;
  gtk_main();
  end_run();
}

}  // namespace tovi
