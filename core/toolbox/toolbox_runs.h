// Tool runs over a selection (toolboxRun, flow steps, extension tools):
// the checks every run begins with, the selected assets as the tools see
// them, one chunk after another with progress and cancellation between
// chunks, and the small readers the tool operations share for their option
// values and for the version numbers of an asset.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/runtime/app_state.h"

namespace tovi {

// One selected asset: its row, its current path and the kind its
// extension stands for (else the row's kind).
struct ToolInput {
  int64_t id = 0;
  std::string path;
  std::string name;
  std::string kind;
};

// The ToolRunResult: created asset ids, messages, per-chunk errors and
// files exported for the user, each in the order they arose.
struct ToolRunLists {
  std::vector<int64_t> created;
  std::vector<std::string> messages;
  std::vector<std::string> errors;
  std::vector<std::string> exports;
};

Result<Json> run_tool_batch(AppState& state, const std::string& tool_id, const Json& selection, const Json& options);

// The selection (a JSON array of 1 to 1000 asset ids, repeats skipped) as
// present assets, looked up one after another.
Result<std::vector<ToolInput>> resolve_tool_inputs(AppState& state, const Json& selection);

// The number under `key` of `options` (a JSON number or a decimal string),
// `fallback` when absent or null; it must lie within [min, max].
Result<double> read_number_option(const Json& options, const char* key, double fallback, double min, double max);

// A computed length rounded half away from zero, saturating at the ends of
// the 64-bit range; NaN gives 0.
int64_t round_length(double value);
// A number in its shortest decimal form (3, 1.5, 24), as command lines and
// messages show it.
std::string number_text(double value);

Result<int64_t> count_asset_versions(Connection& db, int64_t asset_id);
Result<int64_t> next_version_number(Connection& db, int64_t asset_id);

}  // namespace tovi
