#include "core/runtime/background.h"

namespace tovi {

// No background work exists yet: no queue, no checksums, no upkeep.
Status start_background_threads() { return {}; }

void start_recording_recovery_thread(int64_t) {}

}  // namespace tovi
