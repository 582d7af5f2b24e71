/*
 * Runs the desktop program's GTK main loop and carries out the events that pages, pickers and
 * other threads post to it. handle_user_event passes each event to one handler, which works on the
 * windows, tabs and capture state in EventLoopState. Slow work goes to the page pool or a detached
 * thread, which gets copies of the state share, the proxy and the reply target, and answers with
 * further events. Screenshots and recordings thus cross the loop several times, matched by request
 * or capture id. run_event_loop sets all this up in order, and after gtk_main shuts it down and
 * ends the process.
 */
#include "desktop/event_loop.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "desktop/desktop_state.h"
#include "desktop/host_crashes.h"
#include "desktop/in_app_web.h"
#include "desktop/media_server.h"
#include "desktop/native_media.h"
#include "desktop/page_bridge.h"
#include "desktop/page_reply.h"
#include "desktop/tray.h"
#include "desktop/web_view_glue.h"
#include "desktop/window_pin.h"
#include "desktop/window_tabs.h"
#include "desktop/workspace_windows.h"
#include "shared/platform_texts.h"

namespace tovi {

namespace {

constexpr const char kLibraryTitle[] = "ToviDesign · 素材库";
// How long an ending run waits for the core to carry out what it was sent
// and shut down, before the core ends with the program.
constexpr std::chrono::seconds kCoreShutdownWait{30};

// Used for tab strip actions, where no page is sent a reply: a failure becomes a line on standard
// error and the loop goes on.
void report_tab_error(const Status& status) {
  if (!status) std::fprintf(stderr, "窗口标签页：%s\n", status.error().joined().c_str());
}

// Light and no choice at all both set the flag to FALSE; only Dark sets it to TRUE.
void apply_theme(const std::optional<Theme>& theme) {
  // GTK 3 has one appearance for the whole program, so every window,
  // open or opened later, follows it.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", theme == Theme::Dark ? TRUE : FALSE,
               nullptr);
}

// Joins several lambdas into one overload set for std::visit, which calls the one that fits the
// type the variant holds. There is no catch-all lambda below, so an alternative that none of them
// accepts fails to compile.
template <class... F>
struct Visitor : F... {
  using F::operator()...;
};
// Lets Visitor{...} take its base types from the lambdas, whose types cannot be written out.
template <class... F>
Visitor(F...) -> Visitor<F...>;

// Closing the tab that asked for a screenshot gives up its picker without
// an answer.
void release_snapshot_picker_of(EventLoopState& loop, TabId tab) {
  // The owner is compared first, so closing one tab leaves a picker that another tab opened alone.
  if (loop.snapshot_picker && loop.snapshot_picker->reply.tab == tab) loop.snapshot_picker.reset();
}

// skip_sender is false here, so every app page is told, and the sender id 0 beside it is not
// looked at.
void announce_library_change(const LoopProxy& proxy) {
  (void)post_event(proxy, UserEvent(user_event::LibraryChanged{false, 0}));
}

void on_ipc_message(EventLoopState& loop, user_event::IpcMessage& event) {
  // A page that calls the bridge has its listeners in place.
  page_ready(loop, event.sender);
  // Worked out here because main_tab belongs to the loop; the job gets only the finished answer.
  const bool from_main_page = event.sender == loop.main_tab;
  // Parsed here just for the request id that a refusal needs. Text that does not parse, or has no
  // id, counts as request 0; the job still gets the raw text.
  auto parsed = parse_json(event.text);
  const int64_t request_id = parsed ? message_id(*parsed).value_or(0) : 0;
  // The job outlives this event, so it captures by value. The text is moved into it, so event.text
  // must not be read after this statement.
  const bool queued = try_submit(loop.state->ipc_pool, [state = loop.state, proxy = loop.proxy, sender = event.sender,
                                                        text = std::move(event.text), from_main_page] {
    dispatch_ipc(state, proxy, sender, text, from_main_page);
  });
  // A refused job never runs, so the page would otherwise get no answer to this request.
  if (!queued)
    run_script_in_tab(loop, event.sender, send_reply(request_id, Json(), std::string("后台请求队列已满，请稍后重试")));
}

void on_open_window(EventLoopState& loop, const user_event::OpenWindow& event) {
  // A request for a tab whose own tab has closed meanwhile finds no host, and then makes the same
  // call as one for a separate window: false and window 0.
  const auto host = event.as_tab ? tab_window(loop.windows, event.reply.tab) : std::nullopt;
  auto opened = create_workspace_window(loop, host.has_value(), host.value_or(0), event.title,
                                        WindowContent{event.query, std::nullopt, std::nullopt});
  reply_window_result(loop, event.reply, opened ? Status() : Status(std::move(opened).error()));
}

void on_tab_strip(EventLoopState& loop, const user_event::TabStripMessage& event) {
  const TabStripAction& action = event.action;
  switch (action.kind) {
    case TabStripAction::Kind::Loaded:
      report_tab_error(push_tabs_to_strip(loop, event.window));
      break;
    case TabStripAction::Kind::Select:
      // The id comes from the strip's message, which may be out of date by now. It counts only
      // while that tab is still in the strip's own window, so a tab that has closed or moved away
      // is left alone.
      if (tab_in_window(loop.windows, event.window, action.id))
        report_tab_error(select_tab(loop, action.id, action.keyboard));
      break;
    case TabStripAction::Kind::Close:
      if (!tab_in_window(loop.windows, event.window, action.id)) break;
      release_snapshot_picker_of(loop, action.id);
      // close_tab answers true when closing this tab is to end the whole run; CloseWindow below
      // treats the answer the same way.
      if (close_tab(loop, action.id, loop.tray)) end_run(loop);
      break;
    case TabStripAction::Kind::New:
      // The window may have closed while the message was queued; then no tab is made.
      if (window_of(loop, event.window)) {
        auto opened = create_workspace_window(loop, true, event.window, kLibraryTitle, {});
        report_tab_error(opened ? Status() : Status(std::move(opened).error()));
      }
      break;
    case TabStripAction::Kind::Drag:
      start_window_drag(loop, event.window);
      break;
  }
}

void on_tab_command(EventLoopState& loop, const user_event::TabCommand& event) {
  Status outcome;
  switch (event.kind) {
    case TabCommandKind::MergeAll:
      outcome = merge_all_windows(loop, event.reply.tab);
      break;
    case TabCommandKind::Detach:
      outcome = detach_tab_window(loop, event.reply.tab);
      break;
    case TabCommandKind::ToggleBar:
      outcome = toggle_tab_bar(loop, event.reply.tab);
      break;
  }
  reply_window_result(loop, event.reply, outcome);
}

void on_library_changed(EventLoopState& loop, const user_event::LibraryChanged& event) {
  // The ?. before the call makes each half do nothing in a page that has not defined toviEvent.
  static constexpr char kScript[] = "window.toviEvent?.('changed');window.toviEvent?.('boards-changed');";
  for (const auto& [id, tab] : loop.windows.tabs) {
    // With skip_sender set the sender is passed over: of the app pages 3, 4 and 5 with sender 4,
    // only 3 and 5 run the script.
    if (!is_app_page(tab) || (event.skip_sender && id == event.sender)) continue;
    run_script_in_tab(loop, id, kScript);
  }
}

// Every answer below takes the road every other thread's answers take:
// through the loop's queue, in order.

void on_open_in_app_web(EventLoopState& loop, const user_event::OpenInAppWeb& event) {
  auto opened = open_in_app_web(loop, event);
  reply_window_result(loop, event.reply,
                      opened ? Status() : Status(UserError::wrap("无法打开内置浏览器", opened.error())));
}

void on_native_dialog(EventLoopState& loop, const user_event::NativeDialog& event) {
  const auto window = tab_window(loop.windows, event.reply.tab);
  // With the tab gone there is no page left to answer, so nothing is sent. A tab whose native
  // window cannot be found still gets an error below.
  if (!window) return;
  GtkWidget* parent = window_of(loop, *window);
  if (!parent) return post_reply(loop.proxy, event.reply, Json(), "对话框所属窗口已关闭");
  post_reply_result(loop.proxy, event.reply, show_native_dialog(event.request, parent));
}

// The window of the sender's tab, when both are still in the table.
std::optional<WindowId> sender_window(const EventLoopState& loop, const ReplyTarget& reply) {
  const auto window = tab_window(loop.windows, reply.tab);
  if (!window || !loop.windows.windows.count(*window)) return std::nullopt;
  return window;
}

void on_export_originals(EventLoopState& loop, user_event::ExportOriginals& event) {
  const auto window = sender_window(loop, event.reply);
  if (!window) return;
  GtkWidget* parent = window_of(loop, *window);
  if (!parent) return post_reply(loop.proxy, event.reply, Json(), "对话框所属窗口已关闭");
  auto folder = pick_export_folder(parent);
  // Without a folder the page gets the picker's error and no copy is started.
  if (!folder) return post_reply_result(loop.proxy, event.reply, std::move(folder).error());
  // A long copy must hold up neither this thread nor the page pool.
  ExportTask task{std::move(event.paths), std::move(*folder), event.reply};
  try {
    // The thread gets a proxy and the task, and nothing of the loop itself. The reply target was
    // copied into the task, not moved, so the catch below can still answer with it when no thread
    // could be started.
    std::thread([proxy = loop.proxy, task = std::move(task)] { run_export_originals(proxy, task); }).detach();
  } catch (const std::system_error& e) {
    post_reply_result(loop.proxy, event.reply, UserError("无法启动导出", {e.what()}));
  }
}

void on_share_files(EventLoopState& loop, user_event::ShareFiles& event) {
  const auto window = sender_window(loop, event.reply);
  if (!window) return;
  // The window's earlier share is let go before the new sheet opens. A window thus has at most one
  // registration, and none when the new share fails.
  loop.share_registrations.erase(*window);
  GtkWidget* native = window_of(loop, *window);
  if (!native) return post_reply(loop.proxy, event.reply, Json(), "分享窗口已关闭");
  // Counted before event.share is moved away; this is the number the page gets, 3 for three paths.
  const size_t count = event.share.paths.size();
  auto shown = show_share_sheet(native, std::move(event.share));
  if (!shown) return post_reply_result(loop.proxy, event.reply, std::move(shown).error());
  loop.share_registrations.insert_or_assign(*window, std::move(*shown));
  post_reply_result(loop.proxy, event.reply, Json(count));
}

void on_open_inspector(EventLoopState& loop, user_event::OpenInspector& event) {
  if (!find_tab(loop.windows, event.reply.tab)) return;
  // Copied before the request is moved into content, since the move may leave its title empty.
  const std::string title = event.request.title;
  WindowContent content;
  content.inspector = std::move(event.request);
  // false and 0 ask for a window of its own, not a tab in the asking window.
  auto opened = create_workspace_window(loop, false, 0, title, content);
  reply_window_result(loop, event.reply, opened ? Status() : Status(std::move(opened).error()));
}

void on_pin_window(EventLoopState& loop, const user_event::PinWindow& event) {
  const auto window = tab_window(loop.windows, event.reply.tab);
  GtkWidget* native = window ? window_of(loop, *window) : nullptr;
  if (!native) return;
  const bool current = window_is_topmost(native);
  bool wanted = current;
  switch (event.action) {
    case PinAction::Unpin:
      wanted = false;
      break;
    case PinAction::Pin:
      wanted = true;
      break;
    // wanted keeps the current value, and set_window_topmost still runs, with the action to tell a
    // query from a change.
    case PinAction::Query:
      break;
    case PinAction::Toggle:
      wanted = !current;
      break;
  }
  auto applied = set_window_topmost(event.action, native, wanted);
  if (!applied) return post_reply_result(loop.proxy, event.reply, std::move(applied).error());
  // What was applied counts here, not what was wanted. Pinning a window that is already pinned
  // compares true with true: no page runs the script, but the asker still gets true as its answer.
  if (*applied != current) {
    const std::string script = std::string("window.toviEvent?.('pin-changed',") + (*applied ? "true" : "false") + ");";
    // The new state belongs to the window, so each app page among its tabs hears of it, the asking
    // one included.
    for (const auto& [id, tab] : loop.windows.tabs)
      if (tab.window == *window && is_app_page(tab)) run_script_in_tab(loop, id, script);
  }
  post_reply_result(loop.proxy, event.reply, Json(*applied));
}

void on_capture_snapshot(EventLoopState& loop, const user_event::CaptureSnapshot& event) {
  const Tab* tab = find_tab(loop.windows, event.reply.tab);
  if (!tab || !is_app_page(*tab)) return;
  // Only one selection may be open at a time. A recording blocks a screenshot just while its own
  // target is being selected; once that is done, screenshots are accepted beside it.
  if (loop.snapshot_picker || (loop.held_capture && capture_is_selecting(loop.held_capture->capture)))
    return post_reply(loop.proxy, event.reply, Json(), "请先完成已经打开的截图选择");
  const auto window = sender_window(loop, event.reply);
  if (!window) return;
  // The callback outlives this handler, so it holds copies of the proxy and the reply target. It
  // only posts the outcome, which on_snapshot_captured then handles on the loop.
  auto picker = pick_snapshot_target(loop.state, window_of(loop, *window),
                                     [proxy = loop.proxy, target = event.reply](SnapshotOutcome outcome) {
                                       post_snapshot_outcome(proxy, target, std::move(outcome));
                                     });
  if (!picker) {
    record_host_event_in_background(loop.state->diagnostics_paths, "capture_failed");
    return post_reply(loop.proxy, event.reply, Json(), "无法启动系统截图：" + picker.error().joined());
  }
  // The stored reply target is what on_snapshot_captured compares an outcome with, so an outcome
  // without a matching entry here is dropped.
  loop.snapshot_picker = OpenSnapshotPicker{event.reply, std::move(*picker)};
}

void on_snapshot_captured(EventLoopState& loop, user_event::SnapshotCaptured& event) {
  const auto& open = loop.snapshot_picker;
  // Tab and request id must both match. If request 7's picker was given up and request 8's is now
  // open, a late outcome for 7 ends here and 8 stays open.
  if (!open || open->reply.tab != event.reply.tab || open->reply.request_id != event.reply.request_id) return;
  // The picker is let go before the outcome is handled, so the next screenshot can be asked for
  // even while this one is being imported. open refers to the optional emptied here and must not
  // be dereferenced below.
  loop.snapshot_picker.reset();
  // The page closed after the picture was taken: the picture is dropped, not imported.
  if (!find_tab(loop.windows, event.reply.tab)) return;
  std::visit(Visitor{
                 [&](SnapshotPng& shot) {
                   // The picture is moved into the job to be imported off the loop. When the queue
                   // refuses the job the picture is gone with it, so the page is asked to take the
                   // screenshot later.
                   const bool queued = try_submit(loop.state->ipc_pool, [state = loop.state, proxy = loop.proxy,
                                                                         shot = std::move(shot), target = event.reply] {
                     run_snapshot_import_job(state, proxy, shot, target);
                   });
                   if (!queued) post_reply(loop.proxy, event.reply, Json(), "后台请求队列已满，请稍后截图");
                 },
                 [&](CaptureCancelled&) { post_reply_result(loop.proxy, event.reply, Json()); },
                 [&](UserError& error) {
                   // Only a real failure is recorded as a host event; a cancelled choice just
                   // answers null.
                   record_host_event_in_background(loop.state->diagnostics_paths, "capture_failed");
                   post_reply(loop.proxy, event.reply, Json(), snapshot_failure_message(error));
                 },
             },
             event.outcome);
}

void on_recording(EventLoopState& loop, const user_event::Recording& event) {
  const RecordingCommand& command = event.command;
  const Tab* tab = find_tab(loop.windows, event.reply.tab);
  if (!tab || !is_app_page(*tab)) {
    // A start that arrives after its tab has gone begins no capture, but its id still goes to
    // spawn_detached, as it does when a recording fails to begin, is cancelled or ends in an
    // error. Other commands are dropped.
    if (command.kind == RecordingCommand::Kind::Start) spawn_detached(loop.state, command.start.id);
    return;
  }
  // Null when no capture is held; a status request then has only last_capture_status to draw on.
  RunningCapture* running = loop.held_capture ? &loop.held_capture->capture : nullptr;
  switch (command.kind) {
    case RecordingCommand::Kind::Start: {
      auto begun = begin_recording(command.start, {loop.held_capture, loop.finalizing, loop.snapshot_picker},
                                   loop.proxy, loop.state, window_of(loop, tab->window));
      if (!begun) {
        spawn_detached(loop.state, command.start.id);
        record_host_event_in_background(loop.state->diagnostics_paths, "recording_failed");
      }
      return post_reply_result(loop.proxy, event.reply, begun);
    }
    case RecordingCommand::Kind::Status:
      return post_reply_result(loop.proxy, event.reply, rewrite_recording_status(running, loop.last_capture_status));
    case RecordingCommand::Kind::Stop:
      // held_capture stays in place here; on_capture_outcome releases it when the session's
      // outcome arrives. With nothing running, stop and cancel change nothing and still answer
      // null without an error.
      if (running) stop_capture_session(*running);
      return post_reply_result(loop.proxy, event.reply, Json());
    case RecordingCommand::Kind::Cancel:
      if (running) cancel_capture_session(*running);
      return post_reply_result(loop.proxy, event.reply, Json());
  }
}

void on_capture_outcome(EventLoopState& loop, user_event::CaptureOutcome& event) {
  // An outcome counts only for the capture now held; one that names another id changes nothing.
  if (!loop.held_capture || loop.held_capture->id != event.id) return;
  loop.held_capture.reset();
  std::visit(Visitor{
                 [&](Json& result) {
                   const Json* path = find_member(result, "path");
                   // The capture was released above, so from here until on_recording_finalized
                   // this id alone stands for the recording. It is set before the thread starts,
                   // because a result whose id is not found here is dropped.
                   loop.finalizing = event.id;
                   // path points into result, so its value is copied into the status before result
                   // is moved to the thread.
                   loop.last_capture_status = Json{{"path", path ? *path : Json()}, {"phase", "saving"}};
                   try {
                     std::thread(hand_off_recording, loop.state, loop.proxy, std::move(result), event.id).detach();
                   } catch (const std::system_error& e) {
                     const UserError failure("录制文件无法入库", {e.what()});
                     std::fprintf(stderr, "%s\n", failure.joined().c_str());
                     // No thread runs to bring this recording to its end, so the id is cleared
                     // here; left set, it would go on standing for a recording nobody is saving.
                     loop.finalizing.reset();
                     loop.last_capture_status = Json{{"message", failure.joined()}, {"phase", "error"}};
                   }
                 },
                 [&](CaptureCancelled&) {
                   spawn_detached(loop.state, event.id);
                   loop.last_capture_status = Json{{"phase", "cancelled"}};
                 },
                 [&](UserError& error) {
                   spawn_detached(loop.state, event.id);
                   record_host_event_in_background(loop.state->diagnostics_paths, "recording_failed");
                   loop.last_capture_status = Json{{"message", error.joined()}, {"phase", "error"}};
                 },
             },
             event.outcome);
  // Comes last, once held_capture and finalizing have their new values, as it does in
  // on_recording_finalized.
  end_run_if_settled(loop);
}

void on_recording_finalized(EventLoopState& loop, user_event::RecordingFinalized& event) {
  if (loop.finalizing != event.id) return;
  loop.finalizing.reset();
  const Json* assets = find_member(event.result, "assets");
  // Only a result with an assets array counts as an import that the pages must hear of. This is
  // settled before event.result is moved into the status, because assets points into it.
  const bool imported = assets && assets->is_array();
  loop.last_capture_status = std::move(event.result);
  if (imported) announce_library_change(loop.proxy);
  end_run_if_settled(loop);
}

void on_native_drag(EventLoopState& loop, const user_event::NativeDrag& event) {
  const auto window = sender_window(loop, event.reply);
  if (!window) return;
  auto dropped = drag_files_out(window_of(loop, *window), event.paths);
  post_reply_result(loop.proxy, event.reply,
                    dropped ? Result<Json>(Json(*dropped)) : Result<Json>(std::move(dropped).error()));
}

void on_drag_window(EventLoopState& loop, const user_event::DragWindow& event) {
  const auto window = tab_window(loop.windows, event.sender);
  GtkWidget* native = window ? window_of(loop, *window) : nullptr;
  if (!native) return;
  // "start" begins a move and "max" switches between maximized and normal size; other text does
  // nothing.
  if (event.text == "start") {
    start_window_drag(loop, *window);
  } else if (event.text == "max") {
    if (gtk_window_is_maximized(GTK_WINDOW(native))) {
      gtk_window_unmaximize(GTK_WINDOW(native));
    } else {
      gtk_window_maximize(GTK_WINDOW(native));
    }
  }
}

}  // namespace

// Uses only the proxy, so a picker's callback can call it without touching the loop's own state.
void post_snapshot_outcome(const LoopProxy& proxy, const ReplyTarget& target, SnapshotOutcome outcome) {
  (void)post_event(proxy, UserEvent(user_event::SnapshotCaptured{std::move(outcome), target}));
}

// Body of the pool job that on_snapshot_captured submits. A failed import answers the asking page
// with the reason and announces nothing, since the library did not change.
void run_snapshot_import_job(const std::shared_ptr<DesktopState>& state, const LoopProxy& proxy,
                             const SnapshotPng& shot, const ReplyTarget& target) {
  auto imported = import_snapshot(state, shot);
  if (!imported) return post_reply(proxy, target, Json(), "截图无法入库：" + imported.error().joined());
  // Posted ahead of the reply, so the library change is queued before the asking page's answer.
  announce_library_change(proxy);
  post_reply(proxy, target, *imported, std::nullopt);
}

// The handlers get references into event, and some move paths, text or results out of it, so the
// event is spent once this returns.
void handle_user_event(EventLoopState& loop, UserEvent&& event) {
  std::visit(Visitor{
                 [&](user_event::IpcMessage& e) { on_ipc_message(loop, e); },
                 [&](user_event::EvalScript& e) { run_script_in_tab(loop, e.target, e.script); },
                 [&](user_event::CrashFeedbackReady&) {
                   run_script_in_tab(loop, loop.main_tab, "window.toviEvent?.('crash-feedback-ready');");
                 },
                 [&](user_event::LibraryChanged& e) { on_library_changed(loop, e); },
                 [&](user_event::OpenWindow& e) { on_open_window(loop, e); },
                 [&](user_event::OpenInAppWeb& e) { on_open_in_app_web(loop, e); },
                 [&](user_event::TabStripMessage& e) { on_tab_strip(loop, e); },
                 [&](user_event::TabCommand& e) { on_tab_command(loop, e); },
                 [&](user_event::NativeDialog& e) { on_native_dialog(loop, e); },
                 [&](user_event::ExportOriginals& e) { on_export_originals(loop, e); },
                 [&](user_event::ShareFiles& e) { on_share_files(loop, e); },
                 [&](user_event::OpenInspector& e) { on_open_inspector(loop, e); },
                 [&](user_event::PinWindow& e) { on_pin_window(loop, e); },
                 [&](user_event::CaptureSnapshot& e) { on_capture_snapshot(loop, e); },
                 [&](user_event::SnapshotCaptured& e) { on_snapshot_captured(loop, e); },
                 [&](user_event::Recording& e) { on_recording(loop, e); },
                 [&](user_event::CaptureOutcome& e) { on_capture_outcome(loop, e); },
                 [&](user_event::RecordingFinalized& e) { on_recording_finalized(loop, e); },
                 [&](user_event::NativeDrag& e) { on_native_drag(loop, e); },
                 [&](user_event::SetAppearance& e) {
                   // Text other than "light" or "dark" clears the choice, which apply_theme then
                   // treats as not dark.
                   loop.theme = e.text == "light"  ? std::optional<Theme>(Theme::Light)
                                : e.text == "dark" ? std::optional<Theme>(Theme::Dark)
                                                   : std::nullopt;
                   apply_theme(loop.theme);
                 },
                 [&](user_event::CloseWindow& e) {
                   // Must come before close_tab, as in the tab strip's close: a picker left open
                   // would go on blocking every later screenshot.
                   release_snapshot_picker_of(loop, e.sender);
                   if (close_tab(loop, e.sender, loop.tray)) end_run(loop);
                 },
                 [&](user_event::CloseWorkspaceWindow& e) {
                   const auto window = tab_window(loop.windows, e.sender);
                   // Comes back as a close request (delete-event).
                   if (GtkWidget* native = window ? window_of(loop, *window) : nullptr)
                     gtk_window_close(GTK_WINDOW(native));
                 },
                 [&](user_event::ActivateWorkspace&) { focus_window(loop, loop.windows.main_window); },
                 [&](user_event::HideMainWindow&) { hide_main_window(loop); },
                 [&](user_event::QuitApplication&) { end_run(loop); },
                 [&](user_event::DragWindow& e) { on_drag_window(loop, e); },
             },
             event);
}

// Returns only when start-up fails. Once gtk_main has run, the function ends in _exit, so no
// destructor of the caller runs; whatever the end of the run needs has to be done below. The loop
// keeps a pointer to record, which must therefore outlive it.
Status run_event_loop(DesktopRunRecord& record, std::shared_ptr<DesktopState> state, ActivationEvents events) {
  // Lives until the process ends: windows, web views and pool jobs hold
  // pointers to it.
  auto* loop = new EventLoopState();
  loop->state = state;
  loop->run_record = &record;
  // Made before the listeners, web contexts and windows, since they reach the loop through it. The
  // plain loop pointer in the callback holds because the loop is never deleted.
  loop->proxy = new_event_proxy<UserEvent>([loop](UserEvent&& event) { handle_user_event(*loop, std::move(event)); });
  if (auto listening = spawn_activation_listener(std::move(events.desktop), loop->proxy); !listening)
    return UserError::wrap("无法监听工作区打开请求", listening.error());
  if (auto listening = spawn_activation_listener(std::move(events.workspace), loop->proxy); !listening)
    return UserError::wrap("无法监听旧版资料库打开请求", listening.error());
  // Video and audio reach the pages by the loopback road: WebKitGTK's
  // player takes no custom scheme (the media self-check shows the road).
  auto media = start_media_server([state](const SchemeRequest& request) {
    // Other addresses get a 404 here, before the request can reach the core.
    if (!is_media_address(request.uri)) return status_response(404);
    return serve_tovi_request_with_core(request, *state, true);
  });
  if (!media) return std::move(media).error();
  loop->media_script = media_rewrite_script(*media, "^tovi://(file|thumb|frame|app/media)/");
  TOVI_TRY(create_web_contexts(*loop, state->location.state_dir));
  // The program can run without a tray, so this failure is only reported, unlike those around it
  // that end start-up.
  if (auto tray = build_tray_menu(*loop, state->resource_root); !tray)
    std::fprintf(stderr, "%s%s\n", kTrayUnavailable, tray.error().joined().c_str());
  apply_theme(loop->theme);

  auto main_window = create_app_window(*loop, "ToviDesign", 0);
  if (!main_window) return std::move(main_window).error();
  // The table is built around the main window, so it must exist before the first tab is placed in
  // that window.
  loop->windows = new_window_table(window_id_of(*main_window), *main_window);
  auto first = create_workspace_window(*loop, true, loop->windows.main_window, kLibraryTitle, {});
  if (!first) return std::move(first).error();
  // Must be set before gtk_main handles page messages: on_ipc_message compares each sender with
  // it.
  loop->main_tab = *first;
  // The import runs beside the loop with its own copies of the paths and the proxy. Its callback
  // only posts an event, which the loop turns into a script for the main tab.
  std::thread(import_host_crashes, state->diagnostics_paths, [proxy = loop->proxy] {
    (void)post_event(proxy, UserEvent(user_event::CrashFeedbackReady{}));
  }).detach();
  // The loop holds its own share, so the code below goes through loop->state; this pointer is
  // empty from here on.
  state.reset();

  gtk_main();
  end_event_queue(loop->proxy);
  loop->share_registrations.clear();
  // Sent by a one-shot child and not over the core link, so it does not depend on the core that is
  // closed next. The two steps have separate limits: 30 s for this record, then 30 s for the core.
  record_desktop_finish(record);
  // The core ends with this process: it is given its shutdown first.
  if (!close_core_and_wait(*loop->state, kCoreShutdownWait))
    std::fprintf(stderr, "%s\n", "后端进程未能按时结束，已随程序退出");
  loop->state.reset();
  // _exit does not flush stdio as a normal exit would, so buffered output of all streams is
  // written out here.
  std::fflush(nullptr);
  // The link's reader and the pool workers are detached and still waiting:
  // no static destructor may run under them.
  ::_exit(0);
}

}  // namespace tovi
