// The diagnostics store (diagnostics.db, apart from the library so it stays
// usable when library.db is not): numbered failure events, the run flag of
// the service, and the one-shot operations of `tovi-core --diagnostics`.
#pragma once

#include <string>

#include "core/runtime/app_state.h"
#include "core/runtime/error.h"
#include "core/runtime/json.h"

namespace tovi {

enum class DiagnosticCode : int {
  kPreviousRunInterrupted = 0,
  kOpenFailed = 1,
  kStartupCheckFailed = 2,
  kJournalSetupFailed = 3,
  kUpgradeBackupFailed = 4,
  kMigrationFailed = 5,
  kSettingsInitializationFailed = 6,
  kFileRecoveryFailed = 7,
  kStorageBackfillFailed = 8,
  kJobRecoveryFailed = 9,
  kToolboxFailed = 10,
  kImportFailed = 11,
  kPromptIndexFailed = 12,
  kSearchIndexFailed = 13,
  kVisualIndexFailed = 14,
  kSpeechFailed = 15,
  kModelOperationFailed = 16,
  kCatalogMonitorFailed = 17,
  kBridgeFailed = 18,
  kUncaughtException = 19,
  kUnhandledRejection = 20,
  kCaptureFailed = 21,
  kRecordingFailed = 22,
  kAssetWriteFailed = 23,
  kPackageStartFailed = 24,
  kRequestFailed = 25,
  kHostUncleanExit = 26,
  kHostAccessViolation = 27,
  kHostNativeCrash = 28,
};

// Records one event; never fails and never reports its own failures.
void record_diagnostic_event(DiagnosticCode code);

// Records the step's code and hands the error back unchanged.
UserError record_step_failure(DiagnosticCode code, UserError error);

// The service's run flag: true when service mode starts, false when it ends.
void mark_run_state(bool active);

// One-shot operations of --diagnostics.
Result<Json> record_host_diagnostic(const std::string& category);
Result<Json> desktop_diagnostics(const std::string& operation, const Json& args);

// The diagnostics methods (offered to the feedback methods first).
MethodOutcome diagnostics_handle(const std::string& method, const JsonArgs& args);

}  // namespace tovi
