#include "core/runtime/diagnostics.h"

// Until the diagnostics store lands, events go nowhere and the diagnostics
// methods are not offered; every caller already treats recording as
// best-effort.
namespace tovi {

void record_diagnostic_event(DiagnosticCode) {}

UserError record_step_failure(DiagnosticCode code, UserError error) {
  record_diagnostic_event(code);
  return error;
}

void mark_run_state(bool) {}

Result<Json> record_host_diagnostic(const std::string&) { return UserError("诊断存储尚不可用"); }

Result<Json> desktop_diagnostics(const std::string&, const Json&) { return UserError("诊断存储尚不可用"); }

MethodOutcome diagnostics_handle(const std::string&, const JsonArgs&) { return MethodOutcome::not_mine(); }

}  // namespace tovi
