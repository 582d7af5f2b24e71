// The recovery window: when the library cannot be located or created, or
// the core cannot start, the run shows a preview of the local diagnostics
// report that can be saved as a ZIP and, with a feedback service, a form
// to send a problem report. Every core operation goes through a one-shot
// diagnostics run; the window's closing ends the run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/diagnostics_runs.h"
#include "desktop/tovi_scheme.h"
#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

inline constexpr const char kRecoveryPageAddress[] = "tovi-recovery://diagnostics/index.html";

struct RecoveryEvent {
  enum class Kind {
    Ready,
    Save,
    Close,
    Drag,
    FeedbackPrepare,
    FeedbackInvalidate,
    FeedbackSend,
    FeedbackCancel,
    FeedbackStatus,
    FeedbackFlush,
    FeedbackFlushed
  } kind;
  Json data;  // FeedbackPrepare: {"title","description"}; FeedbackCancel: the id; FeedbackFlushed: the status
};

// Exactly 32 ASCII hexadecimal digits.
bool is_report_id(std::string_view id);

// The event a message of the page stands for, none for a message that is
// ignored (another page, an unknown word, feedback while unavailable).
std::optional<RecoveryEvent> handle_recovery_message(std::string_view page_address, std::string_view message,
                                                     bool feedback_available);

// Whether feedbackStatus's target names a real place: a report goes nowhere
// without one, and a placeholder host under the reserved ".invalid" domain
// is none, so the report form is not offered for it.
bool is_real_feedback_target(const Json& target);

// The page with the escaped report, the crash notice and the feedback flag.
std::string fill_recovery_page(const std::string& report, bool crash_prompt, bool feedback_available);

// The filled page for exactly the page's address, else 404.
SchemeResponse serve_recovery_page(std::string_view address, const std::string& page);

// Records the start failure and shows the window (or first asks whether
// to, when no crash prompt is pending). Returns when the user declined;
// once the window was shown, its closing ends the process. An error of its
// own set-up is returned.
Status open_recovery_window(const DiagnosticsPaths& paths, const UserError& error);

}  // namespace tovi
