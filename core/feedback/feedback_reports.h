// Problem reports and their outbox (feedback_outbox in diagnostics.db).
// feedbackPrepare turns a diagnostics preview into the exact upload, a
// preview entry the page shows; feedbackSend records consent for exactly
// that entry, after which the sender owns it; feedbackStatus lists the
// outbox and feedbackCancel withdraws an entry that is not being sent.
// Every call opens its own diagnostics connection and loads the target
// afresh, so the methods work on the one-shot `--diagnostics` road too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/feedback/feedback_config.h"
#include "core/runtime/method_table.h"

namespace tovi {

// The rows of the four feedback methods; their handlers never touch the
// AppState they are handed.
MethodRows feedback_methods();

// Carries out one of those rows without any AppState (`--diagnostics`).
Result<Json> feedback_handle(const MethodRow& row, const JsonArgs& args);

inline constexpr int64_t kFeedbackConsentLifetimeMs = 86400000;  // 24 hours
inline constexpr int kFeedbackAttemptLimit = 5;

// SHA-256 of the target key, a zero byte, the payload, a zero byte and the
// attachment: binds what is sent to the target it was prepared for.
std::string feedback_entry_digest(std::string_view target_key, std::string_view payload, std::string_view attachment);

struct NextFeedbackEntry {
  std::string id;
  int64_t event_first_attempt_at = 0;
};
// The due entry to send next for this target, if any.
Result<std::optional<NextFeedbackEntry>> next_feedback_entry(Connection& conn, int64_t now,
                                                             std::string_view target_key);

// Exposed for tests only; not part of this module's interface.
// The user-facing label of a diagnostics code name ("manual" included).
const char* diagnostic_code_label(std::string_view code);

}  // namespace tovi
