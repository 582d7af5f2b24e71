// The desktop program's event loop: the GTK main loop on the main thread,
// the events other threads post to it, and the state only that thread
// touches (the window table, the web contexts, the theme, the capture
// slots). Page messages go from here to the IPC pool; everything that
// changes windows and tabs comes back here as a UserEvent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/diagnostics_runs.h"
#include "desktop/event_queue.h"
#include "desktop/window_table.h"
#include "shared/error.h"
#include "shared/json.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace tovi {

struct DesktopState;

// Who a deferred answer goes to: the page's tab and its request id.
struct ReplyTarget {
  TabId tab = 0;
  int64_t request_id = 0;
};

enum class TabCommandKind { MergeAll = 0, Detach = 1, ToggleBar = 2 };

namespace user_event {
struct IpcMessage { TabId sender = 0; std::string text; };
struct EvalScript { std::string script; TabId target = 0; };
struct CrashFeedbackReady {};
struct LibraryChanged { bool skip_sender = false; TabId sender = 0; };
struct OpenWindow { std::string query; std::string title; bool as_tab = false; ReplyTarget reply; };
struct TabStripMessage { TabStripAction action; WindowId window = 0; };
struct TabCommand { TabCommandKind kind = TabCommandKind::MergeAll; ReplyTarget reply; };
struct SetAppearance { std::optional<std::string> text; };
struct CloseWindow { TabId sender = 0; };
struct CloseWorkspaceWindow { TabId sender = 0; };
struct ActivateWorkspace {};
struct HideMainWindow {};
struct QuitApplication {};
struct DragWindow { std::string text; TabId sender = 0; };
}  // namespace user_event

using UserEvent = std::variant<user_event::IpcMessage, user_event::EvalScript, user_event::CrashFeedbackReady,
                               user_event::LibraryChanged, user_event::OpenWindow, user_event::TabStripMessage,
                               user_event::TabCommand, user_event::SetAppearance, user_event::CloseWindow,
                               user_event::CloseWorkspaceWindow, user_event::ActivateWorkspace,
                               user_event::HideMainWindow, user_event::QuitApplication, user_event::DragWindow>;

using LoopProxy = EventProxy<UserEvent>;

enum class Theme { Light, Dark };

// The UI thread's own state, never locked.
struct EventLoopState {
  std::shared_ptr<DesktopState> state;
  LoopProxy proxy;
  DesktopRunRecord* run_record = nullptr;
  WebKitWebContext* workspace_context = nullptr;  // "workspace-web": pages, strips
  WebKitWebContext* in_app_context = nullptr;     // "tovi-aigc-web": the in-app browser
  std::string media_script;  // points the pages' media elements at the loopback road
  WindowTable windows;
  double cascade_offset = 0;
  std::optional<Theme> theme = Theme::Dark;
  bool tray = false;  // no tray icon in this build: closing the main window ends the run
  TabId main_tab = 0;
  Json last_capture_status = Json{{"phase", "idle"}};
};

// The loop's handler for one posted event (UI thread).
void handle_user_event(EventLoopState& loop, UserEvent&& event);

// Runs `script` in the page of `tab`; nothing when the tab has gone.
void run_script_in_tab(EventLoopState& loop, TabId tab, const std::string& script);

// Ends the loop: later posts fail, the main loop returns.
void quit_event_loop(EventLoopState& loop);

// Builds the loop's state, the web contexts and the main window with its
// first tab, runs the loop and, when it ends, records the end of the run,
// lets go of the core and exits the process with code 0. Returns only when
// the main window could not be made.
Status run_event_loop(DesktopRunRecord& record, std::shared_ptr<DesktopState> state);

}  // namespace tovi
