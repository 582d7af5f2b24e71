#include "core/feedback/feedback.h"

#include "shared/platform_desktop.h"

namespace tovi {

// No feedback target can be configured yet: the sender never starts and a
// flush finds nothing to send.
void start_feedback_sender() {}

Result<Json> feedback_flush_authorized() { return Json{{"processed", false}}; }


}  // namespace tovi
