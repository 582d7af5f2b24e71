// The state the UI thread keeps while the event loop runs (the window
// table, the web contexts, the theme, the scripts held for pages not yet
// loaded, the capture slots), and the few operations on it that every
// module the loop hands events to needs. UI thread only, never locked.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/capture_control.h"
#include "desktop/diagnostics_runs.h"
#include "desktop/user_event.h"
#include "desktop/window_table.h"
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
  std::optional<HeldCapture> held_capture;
  std::optional<int64_t> finalizing;
  std::optional<OpenSnapshotPicker> snapshot_picker;
  std::map<WindowId, ShareRegistration> share_registrations;
  Json last_capture_status = Json{{"phase", "idle"}};
  // The run is ending (end_run): it waits only for the capture slots to
  // empty; `quit` once the loop has been told to end.
  bool ending = false;
  bool quit = false;
};

// Runs `script` in the page of `tab`; nothing when the tab has gone. For
// a page that has not loaded yet the script is held until it has.
void run_script_in_tab(EventLoopState& loop, TabId tab, const std::string& script);

// Holds the scripts for the page of `tab` from now until page_ready.
void hold_scripts_until_ready(EventLoopState& loop, TabId tab);

// The page of `tab` has loaded (its first load finished, or it called the
// bridge): the scripts held for it run now, in order, and later ones at
// once. Nothing when nothing is held.
void page_ready(EventLoopState& loop, TabId tab);

// Ends the loop: later posts fail, the main loop returns.
void quit_event_loop(EventLoopState& loop);

// Ends the run in order (the last window closed, the tray's or the page's
// quit). A capture under way is stopped as the page's stop does and goes
// on to its hand-off to the core; the loop ends once the capture slots are
// empty, at once when nothing is held.
void end_run(EventLoopState& loop);

// Ends the loop when the run is ending and the capture slots have emptied.
void end_run_if_settled(EventLoopState& loop);

}  // namespace tovi
