// The diagnostics methods that the page and the desktop program call: page
// failures, the report preview (a checksummed draft), saving a draft as a
// single-entry ZIP file, clearing everything, and the crash prompt. They are
// rows of the method table, and core_main runs them on the one-shot
// `--diagnostics` road too, where no library is open.
#pragma once

#include <string>
#include <string_view>

#include "core/runtime/method_table.h"

namespace tovi {

// The rows of the diagnostics methods. Their handlers never touch the
// AppState they are handed.
MethodRows diagnostics_methods();

// Carries out one of those rows without any AppState (`--diagnostics`).
Result<Json> run_diagnostics_method(const MethodRow& row, const JsonArgs& args);

// Inside the caller's transaction on diagnostics.db: refuses while a feedback
// report is being sent under a live lease, else deletes every outbox entry.
Status clear_feedback_outbox(Connection& diagnostics);

// Exposed for tests only; not part of this module's interface.
// A stored (uncompressed) ZIP holding only `diagnostics.json` with these
// bytes, dated 1980-01-01 00:00: the same text always gives the same
// archive. Texts of 4 GiB or more cannot be stored without ZIP64 and fail.
Result<std::string> zip_single_json(std::string_view report);

}  // namespace tovi
