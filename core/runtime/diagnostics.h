// The diagnostics store: diagnostics.db in its own folder, apart from the
// library so it stays usable when library.db is missing, locked or broken.
// It owns the file's location, connection settings and schema, the fixed
// table of numbered event codes and record_diagnostic_event, which any part
// of tovi-core (any thread, any process) calls to record a failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/db.h"
#include "shared/error.h"
#include "shared/json.h"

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
  kLeftoversReclaimed = 29,
};

inline constexpr int kDiagnosticCodeCount = 30;

// Milliseconds since the Unix epoch for every time this store writes or
// compares. TOVI_TEST_NOW_MS, when it holds a decimal integer, replaces the
// wall clock so black-box tests can fold, prune and expire across separate
// processes without waiting; unset (as in every real run) it is now_ms().
int64_t diagnostics_now_ms();

// TOVI_DIAGNOSTICS_DIR as given, else <TOVI_DATA_DIR>/.diagnostics, else
// "诊断目录不可用".
Result<std::filesystem::path> diagnostics_dir();

// diagnostics_dir followed by open_diagnostics_db: what every operation does first.
Result<Connection> open_diagnostics_store();

// Records one event; never fails and never reports its own failures.
void record_diagnostic_event(DiagnosticCode code);

// Records the step's code and hands the error back unchanged.
UserError record_step_failure(DiagnosticCode code, UserError error);

// Inside the caller's transaction: drops events older than 14 days before
// `now` and all but the newest 1000.
Status prune_events(Connection& conn, int64_t now);

// Inserts one unfolded event row (occurrences 1) at `at`; the run records
// use it for interrupted runs and imported crashes.
Status insert_event(Connection& conn, DiagnosticCode code, int64_t at);

// True for the name or the component word of any code: the only texts an
// event may carry into a report.
bool is_diagnostic_word(std::string_view text);

// The JSON form of an `events` row read as first_seen, last_seen,
// component, code, occurrences (columns 0 to 4 of `row`).
Json diagnostic_event_json(const Stmt& row);

// 32 lower-case hexadecimal characters from 16 random bytes, made by SQLite.
Result<std::string> new_diagnostics_id(Connection& conn);
// Exactly 32 characters of 0-9, a-f, A-F: the form of run tokens, prompt
// ids and draft ids.
bool is_diagnostics_id(std::string_view text);

// Name and component word of a code as stored in `events` (also read by
// problem reports, which label codes); nullptr for a number outside the
// table.
const char* diagnostic_code_name(DiagnosticCode code);
const char* diagnostic_code_component(DiagnosticCode code);
// The code whose name is exactly `name`, if any.
std::optional<DiagnosticCode> diagnostic_code_by_name(std::string_view name);

// A fresh connection to <dir>/diagnostics.db, created and migrated to the
// current version when needed. Nobody keeps one open: each operation opens
// its own and drops it, so several processes share the file through
// SQLite's locks alone (600 ms busy timeout).
Result<Connection> open_diagnostics_db(const std::filesystem::path& dir);

}  // namespace tovi
