// One-shot `tovi-core --diagnostics` runs: a short-lived core that opens
// only the diagnostics store, so the desktop program can record its own
// start and end, host events and crash receipts even when the library
// cannot be opened or the core link has broken.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// The inputs of every one-shot run, built once at start-up.
struct DiagnosticsPaths {
  std::filesystem::path core_exe;
  std::filesystem::path diagnostics_dir;  // the state folder's ".diagnostics"
};

// Runs `tovi-core --diagnostics <operation> -` with the request's compact
// JSON on its standard input and answers the JSON its standard output
// holds. A child that fails answers its trimmed standard error; one that
// outlives the operation's deadline is killed with its process group.
Result<Json> run_core_diagnostics(const DiagnosticsPaths& paths, std::string_view operation, const Json& request);

// The deadline of one operation: short for the records that start-up, the
// loop's end and the recovery window wait for, longer for the rest.
std::chrono::seconds diagnostics_deadline(std::string_view operation);

// Exposed for tests only: run_core_diagnostics with a deadline of choice.
Result<Json> run_core_diagnostics_within(const DiagnosticsPaths& paths, std::string_view operation, const Json& request,
                                         std::chrono::nanoseconds limit);

// The record of one desktop run. Letting go of it sends the finish record
// (once) unless an exception is unwinding.
struct DesktopRunRecord {
  DiagnosticsPaths paths;
  std::optional<std::string> token;  // none when the begin failed or the finish was sent

  DesktopRunRecord() = default;
  DesktopRunRecord(DiagnosticsPaths p, std::optional<std::string> t) : paths(std::move(p)), token(std::move(t)) {}
  DesktopRunRecord(DesktopRunRecord&& other) noexcept
      : paths(std::move(other.paths)), token(std::exchange(other.token, std::nullopt)) {}
  DesktopRunRecord& operator=(DesktopRunRecord&&) = delete;
  DesktopRunRecord(const DesktopRunRecord&) = delete;
  DesktopRunRecord& operator=(const DesktopRunRecord&) = delete;
  ~DesktopRunRecord();
};

// `diagnosticsDesktopBegin`; never fails: a failure is one line on
// standard error and the run goes on without a token.
DesktopRunRecord record_desktop_begin(const DiagnosticsPaths& paths);

// `diagnosticsDesktopFinish` with the token, at most once per record;
// never fails (a failure is one line on standard error).
void record_desktop_finish(DesktopRunRecord& record);

// `diagnosticsRecordHost` with the failure category (for example
// "recording_failed"); a failure is one line on standard error.
void record_host_event(const DiagnosticsPaths& paths, const std::string& category);

// Thread body: one pass of the feedback sender (`feedbackFlushAuthorized`
// with no arguments); its outcome is ignored.
void request_feedback_flush(DiagnosticsPaths paths);

// record_host_event on a detached thread of its own, so the caller never
// waits for the one-shot run.
void record_host_event_in_background(const DiagnosticsPaths& paths, const std::string& category);

}  // namespace tovi
