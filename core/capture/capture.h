// Quick capture and recording sessions as the rest of the core sees them:
// the capture… method rows (the recording sessions' three names, the
// panel's eleven, and the family sentence for every other capture… name),
// the stop at the end of service, and the start-up recovery of recordings
// a crash left pending.
#pragma once

#include <cstdint>

#include "core/runtime/app_state.h"
#include "core/runtime/method_table.h"

namespace tovi {

MethodRows capture_methods();
MethodFamily capture_method_family();

// captureStop, as the write worker runs it once its queue has closed: a
// running speech job is asked to stop with the service.
void stop_capture(AppState& state);

}  // namespace tovi
