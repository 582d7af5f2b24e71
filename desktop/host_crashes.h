// Crashes of the desktop program itself. A fatal signal cannot be recorded
// through the core at the moment it happens, so a handler installed at
// start writes a small receipt file into ".diagnostics/host-crashes" (with
// async-signal-safe calls only) and lets the signal end the process. The
// next start reads the recent receipts and hands them to the core's
// diagnostics store with a one-shot run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "desktop/diagnostics_runs.h"
#include "shared/error.h"

namespace tovi {

inline constexpr const char kHostCrashFolder[] = "host-crashes";

struct HostCrashReceipt {
  std::string code;  // "host_access_violation" or "host_native_crash"
  uint64_t record_id = 0;
  int64_t occurred_at = 0;  // ms since 1970
};

// Installs the receipt writer for SIGSEGV, SIGBUS, SIGILL, SIGFPE and
// SIGABRT, writing into `diagnostics_dir`/host-crashes (made here).
Status install_crash_receipt_handler(const std::filesystem::path& diagnostics_dir);

// The newest receipts of the last 48 hours (at most 32, newest first) of
// at most 96 files read within 250 ms; receipts older than 14 days are
// deleted on the way.
Result<std::vector<HostCrashReceipt>> scan_host_crashes(const std::filesystem::path& diagnostics_dir, int64_t now_ms);

// Thread bodies. The normal import calls `crash_prompt_ready` when the
// core answers that a crash prompt is pending; the silent one, run before
// the recovery window, never tells anyone. Every failure is dropped.
void import_host_crashes(DiagnosticsPaths paths, std::function<void()> crash_prompt_ready);
void import_host_crashes_silent(DiagnosticsPaths paths);

}  // namespace tovi
