// The feedback sender: moves consented reports from the outbox to the
// error-reporting service, one entry per pass. A pass ends stale entries,
// leases the next due one inside an immediate transaction, uploads it
// through curl outside any transaction and stores the outcome with a
// statement guarded by the lease, so the service's sender thread and
// one-shot passes of other processes never send an entry twice at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// With a target, starts the sender thread for the life of the process;
// without one, starts nothing.
void start_feedback_sender();

// One pass: whether an entry was handled.
Result<bool> flush_feedback_outbox();

// One pass for `--diagnostics feedbackFlushAuthorized`: {"processed": bool}.
Result<Json> feedback_flush_authorized();

// Exposed for tests only; not part of this module's interface.
enum class FeedbackOutcomeKind { kAccepted, kOffline, kRetry, kRejected };
struct FeedbackUploadOutcome {
  FeedbackOutcomeKind kind = FeedbackOutcomeKind::kRetry;
  int64_t delay_ms = 0;     // kRetry only
  std::string result_code;  // kRetry only: "network", "service" or "rate"
};
enum class FeedbackUploadMode { kEvent, kArchive };
// Classifies curl's output (headers, body and the status write-out) of one
// request for report `report_id`; `attachment` is read in archive mode.
FeedbackUploadOutcome parse_feedback_response(std::string_view output, std::string_view report_id,
                                              FeedbackUploadMode mode, std::string_view attachment);

}  // namespace tovi
