// The desktop program's event loop: the GTK main loop on the main thread
// and the events other threads post to it, each handed to the module that
// acts on it with the loop's state (event_loop_state.h). Page messages go
// from here to the IPC pool; everything that changes windows and tabs
// comes back here as a UserEvent.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "desktop/capture_control.h"
#include "desktop/diagnostics_runs.h"
#include "desktop/event_loop_state.h"
#include "desktop/shell_transfer.h"
#include "desktop/single_instance.h"
#include "desktop/user_event.h"
#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// The loop's handler for one posted event (UI thread).
void handle_user_event(EventLoopState& loop, UserEvent&& event);

// The screenshot picker's completion: posts SnapshotCaptured for `target`.
void post_snapshot_outcome(const LoopProxy& proxy, const ReplyTarget& target, SnapshotOutcome outcome);

// IPC pool job: stores a screenshot through the core and answers `target`;
// a stored one is announced to every app page.
void run_snapshot_import_job(const std::shared_ptr<DesktopState>& state, const LoopProxy& proxy,
                             const SnapshotPng& shot, const ReplyTarget& target);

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
