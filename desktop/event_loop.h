// The desktop program's event loop: the GTK main loop on the main thread,
// the events other threads post to it, and the state only that thread
// touches (the window table, the web contexts, the theme, the capture
// slots). Page messages go from here to the IPC pool; everything that
// changes windows and tabs comes back here as a UserEvent.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/capture.h"
#include "desktop/diagnostics_runs.h"
#include "desktop/shell_transfer.h"
#include "desktop/single_instance.h"
#include "desktop/user_event.h"
#include "desktop/window_table.h"
#include "shared/error.h"
#include "shared/json.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace tovi {

struct DesktopState;

enum class Theme { Light, Dark };

// The UI thread's own state, never locked.
struct EventLoopState {
  std::shared_ptr<DesktopState> state;
  LoopProxy proxy;
  DesktopRunRecord* run_record = nullptr;
  WebKitWebContext* workspace_context = nullptr;  // "workspace-web": pages, strips
  WebKitWebContext* in_app_context = nullptr;     // "tovi-aigc-web": the in-app browser
  std::string media_script;                       // points the pages' media elements at the loopback road
  WindowTable windows;
  double cascade_offset = 0;
  std::optional<Theme> theme = Theme::Dark;
  bool tray = false;  // a host shows the tray icon: closing the main window hides it
  TabId main_tab = 0;
  // Scripts for app pages that have not loaded yet, by tab, in order: a
  // page's own listeners (window.toviEvent) exist only once its scripts
  // have run, so what is sent before is held until then.
  std::map<TabId, std::vector<std::string>> held_scripts;
  // The capture slots: the running recording, the recording being handed
  // to the core, the open screenshot picker, and each window's live share.
  std::optional<CaptureSession> capture_session;
  std::optional<int64_t> finalizing;
  std::optional<OpenSnapshotPicker> snapshot_picker;
  std::map<WindowId, ShareRegistration> share_registrations;
  Json last_capture_status = Json{{"phase", "idle"}};
};

// The loop's handler for one posted event (UI thread).
void handle_user_event(EventLoopState& loop, UserEvent&& event);

// Runs `script` in the page of `tab`; nothing when the tab has gone. For
// a page that has not loaded yet the script is held until it has.
void run_script_in_tab(EventLoopState& loop, TabId tab, const std::string& script);

// Holds the scripts for the page of `tab` from now until page_ready.
void hold_scripts_until_ready(EventLoopState& loop, TabId tab);

// The page of `tab` has loaded (its first load finished, or it called the
// bridge): the scripts held for it run now, in order, and later ones at
// once. Nothing when nothing is held.
void page_ready(EventLoopState& loop, TabId tab);

// A window's close request (its close button, the window manager): drops
// its share, answers null to a screenshot picker one of its tabs opened,
// then closes it; ends the loop when that was the last word.
void handle_close_request(EventLoopState& loop, WindowId window);

// The screenshot picker's completion: posts SnapshotCaptured for `target`.
void post_snapshot_outcome(const LoopProxy& proxy, const ReplyTarget& target, SnapshotOutcome outcome);

// IPC pool job: stores a screenshot through the core and answers `target`;
// a stored one is announced to every app page.
void run_snapshot_import_job(const std::shared_ptr<DesktopState>& state, const LoopProxy& proxy,
                             const std::vector<uint8_t>& png, const ReplyTarget& target);

// Ends the loop: later posts fail, the main loop returns.
void quit_event_loop(EventLoopState& loop);

// The names this run holds; their listeners start once the loop exists.
struct ActivationEvents {
  NamedEvent desktop;
  NamedEvent workspace;
};

// Builds the loop's state, starts the activation listeners, builds the web
// contexts and the main window with its first tab, runs the loop and, when it ends, records the end of the run,
// lets go of the core and exits the process with code 0. Returns only when
// the main window could not be made.
Status run_event_loop(DesktopRunRecord& record, std::shared_ptr<DesktopState> state, ActivationEvents events);

}  // namespace tovi
