#include "desktop/event_loop.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "desktop/desktop_state.h"
#include "desktop/media_server.h"
#include "desktop/page_bridge.h"
#include "desktop/web_view_glue.h"
#include "desktop/window_tabs.h"
#include "desktop/workspace_windows.h"

namespace tovi {

namespace {

constexpr const char kLibraryTitle[] = "ToviDesign · 素材库";

void report_tab_error(const Status& status) {
  if (!status) std::fprintf(stderr, "Windows 标签页：%s\n", status.error().joined().c_str());
}

void apply_theme(const std::optional<Theme>& theme) {
  // GTK 3 has one appearance for the whole program, so every window,
  // open or opened later, follows it.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
               theme == Theme::Dark ? TRUE : FALSE, nullptr);
}

void on_ipc_message(EventLoopState& loop, user_event::IpcMessage& event) {
  const bool from_main_page = event.sender == loop.main_tab;
  auto parsed = parse_json(event.text);
  const int64_t request_id = parsed ? message_id(*parsed).value_or(0) : 0;
  const bool queued = try_submit(
      loop.state->ipc_pool, [state = loop.state, proxy = loop.proxy, sender = event.sender,
                             text = std::move(event.text), from_main_page] {
        dispatch_ipc(state, proxy, sender, text, from_main_page);
      });
  if (!queued)
    run_script_in_tab(loop, event.sender, send_reply(request_id, Json(), std::string("后台请求队列已满，请稍后重试")));
}

void on_open_window(EventLoopState& loop, const user_event::OpenWindow& event) {
  const auto host = event.as_tab ? tab_window(loop.windows, event.reply.tab) : std::nullopt;
  auto opened = create_workspace_window(loop, host.has_value(), host.value_or(0), event.title, {event.query});
  reply_window_result(loop, event.reply, opened ? Status() : Status(std::move(opened).error()));
}

void on_tab_strip(EventLoopState& loop, const user_event::TabStripMessage& event) {
  const TabStripAction& action = event.action;
  switch (action.kind) {
    case TabStripAction::Kind::Loaded:
      report_tab_error(push_tabs_to_strip(loop, event.window));
      break;
    case TabStripAction::Kind::Select:
      if (tab_in_window(loop.windows, event.window, action.id)) report_tab_error(select_tab(loop, action.id, action.keyboard));
      break;
    case TabStripAction::Kind::Close:
      if (tab_in_window(loop.windows, event.window, action.id) && close_tab(loop, action.id, loop.tray))
        quit_event_loop(loop);
      break;
    case TabStripAction::Kind::New:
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
  static constexpr char kScript[] = "window.toviEvent?.('changed');window.toviEvent?.('boards-changed');";
  for (const auto& [id, tab] : loop.windows.tabs) {
    if (!is_app_page(tab) || (event.skip_sender && id == event.sender)) continue;
    run_script_in_tab(loop, id, kScript);
  }
}

void on_drag_window(EventLoopState& loop, const user_event::DragWindow& event) {
  const auto window = tab_window(loop.windows, event.sender);
  GtkWidget* native = window ? window_of(loop, *window) : nullptr;
  if (!native) return;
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

template <class... F>
struct Visitor : F... {
  using F::operator()...;
};
template <class... F>
Visitor(F...) -> Visitor<F...>;

}  // namespace

void run_script_in_tab(EventLoopState& loop, TabId tab, const std::string& script) {
  const Tab* found = find_tab(loop.windows, tab);
  if (!found) return;
  webkit_web_view_evaluate_javascript(found->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void quit_event_loop(EventLoopState& loop) {
  end_event_queue(loop.proxy);
  gtk_main_quit();
}

void handle_user_event(EventLoopState& loop, UserEvent&& event) {
  std::visit(
      Visitor{
          [&](user_event::IpcMessage& e) { on_ipc_message(loop, e); },
          [&](user_event::EvalScript& e) { run_script_in_tab(loop, e.target, e.script); },
          [&](user_event::CrashFeedbackReady&) {
            run_script_in_tab(loop, loop.main_tab, "window.toviEvent?.('crash-feedback-ready');");
          },
          [&](user_event::LibraryChanged& e) { on_library_changed(loop, e); },
          [&](user_event::OpenWindow& e) { on_open_window(loop, e); },
          [&](user_event::TabStripMessage& e) { on_tab_strip(loop, e); },
          [&](user_event::TabCommand& e) { on_tab_command(loop, e); },
          [&](user_event::SetAppearance& e) {
            loop.theme = e.text == "light"  ? std::optional<Theme>(Theme::Light)
                         : e.text == "dark" ? std::optional<Theme>(Theme::Dark)
                                            : std::nullopt;
            apply_theme(loop.theme);
          },
          [&](user_event::CloseWindow& e) {
            if (close_tab(loop, e.sender, loop.tray)) quit_event_loop(loop);
          },
          [&](user_event::CloseWorkspaceWindow& e) {
            const auto window = tab_window(loop.windows, e.sender);
            // Comes back as a close request (delete-event).
            if (GtkWidget* native = window ? window_of(loop, *window) : nullptr) gtk_window_close(GTK_WINDOW(native));
          },
          [&](user_event::ActivateWorkspace&) { focus_window(loop, loop.windows.main_window); },
          [&](user_event::HideMainWindow&) { hide_main_window(loop); },
          [&](user_event::QuitApplication&) { quit_event_loop(loop); },
          [&](user_event::DragWindow& e) { on_drag_window(loop, e); },
      },
      event);
}

Status run_event_loop(DesktopRunRecord& record, std::shared_ptr<DesktopState> state) {
  // Lives until the process ends: windows, web views and pool jobs hold
  // pointers to it.
  auto* loop = new EventLoopState();
  loop->state = state;
  loop->run_record = &record;
  loop->proxy = new_event_proxy<UserEvent>([loop](UserEvent&& event) { handle_user_event(*loop, std::move(event)); });
  // Video and audio reach the pages by the loopback road: WebKitGTK's
  // player takes no custom scheme (the media self-check shows the road).
  auto media = start_media_server([state](const SchemeRequest& request) {
    if (!is_media_address(request.uri)) return status_response(404);
    return serve_tovi_request_with_core(request, *state, true);
  });
  if (!media) return std::move(media).error();
  loop->media_script = media_rewrite_script(*media, "^tovi://(file|thumb|frame|app/media)/");
  TOVI_TRY(create_web_contexts(*loop, state->location.state_dir));
  apply_theme(loop->theme);

  auto main_window = create_app_window(*loop, "ToviDesign", 0);
  if (!main_window) return std::move(main_window).error();
  loop->windows = new_window_table(window_id_of(*main_window), *main_window);
  auto first = create_workspace_window(*loop, true, loop->windows.main_window, kLibraryTitle, {});
  if (!first) return std::move(first).error();
  loop->main_tab = *first;
  state.reset();

  gtk_main();
  end_event_queue(loop->proxy);
  record_desktop_finish(record);
  loop->state.reset();
  std::fflush(nullptr);
  // The link's reader and the pool workers are detached and still waiting:
  // no static destructor may run under them.
  ::_exit(0);
}

}  // namespace tovi
