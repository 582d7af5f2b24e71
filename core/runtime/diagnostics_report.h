// The diagnostics methods that the page and the desktop program call: page
// failures, the report preview (a checksummed draft), saving a draft as a
// single-entry ZIP file, clearing everything, and the crash prompt. The
// router offers every request here (feedback methods first); core_main
// hands one-shot `--diagnostics` operations here too.
#pragma once

#include <string>
#include <string_view>

#include "core/runtime/app_state.h"

namespace tovi {

// Feedback methods first, then the diagnostics methods; NotMine otherwise.
MethodOutcome diagnostics_handle(const std::string& method, const JsonArgs& args);

// One diagnostics method by name.
Result<Json> diagnostics_command(const std::string& method, const JsonArgs& args);

// A stored (uncompressed) ZIP holding only `diagnostics.json` with these
// bytes, dated 1980-01-01 00:00: the same text always gives the same
// archive. Texts of 4 GiB or more cannot be stored without ZIP64 and fail.
Result<std::string> zip_single_json(std::string_view report);

}  // namespace tovi
