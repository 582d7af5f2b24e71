#include "core/feedback/feedback.h"

#include "core/runtime/platform_desktop.h"

namespace tovi {

// No feedback target can be configured yet: the sender never starts and a
// flush finds nothing to send.
void start_feedback_sender() {}

Result<Json> feedback_flush_authorized() { return Json{{"processed", false}}; }

MethodOutcome feedback_handle(const std::string&, const JsonArgs&) { return MethodOutcome::not_mine(); }

Status clear_feedback_outbox(Connection& diagnostics) {
  auto sending = prepare(diagnostics,
      "SELECT EXISTS(SELECT 1 FROM feedback_outbox WHERE state='sending' AND lease_until>?)");
  if (!sending) return std::move(sending).error();
  sending->bind(1, now_ms());
  auto row = sending->step();
  if (!row) return std::move(row).error();
  if (*row && sending->int64(0) != 0) return UserError("正在提交报告，请等本次发送结束后再清除记录");
  return exec_batch(diagnostics, "DELETE FROM feedback_outbox;");
}

}  // namespace tovi
