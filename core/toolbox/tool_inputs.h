// The selection a tool run works on, as the tools see it: each selected
// asset with its current path and kind, and the lists a run gives back.
// Tool runs, flow steps and extension contributions resolve their
// selection here; the tool operations take the records as they are.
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

// The selection (a JSON array of 1 to 1000 asset ids, repeats skipped) as
// present assets, looked up one after another.
Result<std::vector<ToolInput>> resolve_tool_inputs(AppState& state, const Json& selection);

}  // namespace tovi
