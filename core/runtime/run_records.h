// Run records in diagnostics.db: the service's run flag (core_main marks
// it), the desktop program's run and its crash receipts (one-shot
// `tovi-core --diagnostics` operations), and the crash feedback prompt that
// an unclean end arms and the diagnostics methods read and acknowledge.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/runtime/db.h"
#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// The service's run flag: true when service mode starts, false when it
// ends. A start that finds the flag still set records the interrupted run
// and arms the prompt. Never fails: the service starts and stops regardless.
void mark_run_state(bool active);

// `diagnosticsRecordHost`: records the desktop program's failure category.
Result<Json> record_host_diagnostic(const std::string& category);

// An operation of the `--diagnostics` door, which opens no library: its
// name and what it does with the parsed argument text.
struct DiagnosticsOperation {
  std::string_view name = {};
  Result<Json> (*run)(const Json& args) = nullptr;
};

// The desktop program's operations: `diagnosticsRecordHost` (the category
// first in the list), and `diagnosticsDesktopBegin`,
// `diagnosticsDesktopFinish` and `diagnosticsImportHostCrashes`, which take
// the whole argument array and refuse anything else.
std::span<const DiagnosticsOperation> desktop_diagnostics_operations();

// The prompt's store, each inside the caller's transaction (or alone).
Status ensure_crash_prompt_table(Connection& conn);
// Makes a prompt pending unless one already is (its id then stays), when
// forced or when `observed_through` is newer than what was seen before.
Status arm_crash_prompt(Connection& conn, int64_t observed_through, bool force);
// The pending prompt id, if any.
Result<std::optional<std::string>> pending_crash_prompt(Connection& conn);

}  // namespace tovi
