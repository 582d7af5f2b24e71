// The command router: the fixed chain of module handlers that every
// request path (request lines, --call, the agent doors, the job queue)
// goes through, the two methods the router answers itself, and the
// generic JSON-bound query helpers.
#pragma once

#include <string>
#include <vector>

#include "core/runtime/app_state.h"

namespace tovi {

// Offers the call to each handler in order; never NotMine in practice.
MethodOutcome dispatch_command(AppState& state, const std::string& method, const JsonArgs& args);

// The answer of `capabilities`.
Json system_capabilities(AppState& state);
Json capability_entry(bool available, const std::string& reason);

// Runs a statement without results with JSON values bound as parameters;
// answers the number of changed rows.
Result<int64_t> execute_json(AppState& state, const std::string& sql, const JsonArgs& params);
// Runs a query with JSON values bound; each row becomes an object keyed by column name.
Result<std::vector<Json>> query_json_rows(AppState& state, const std::string& sql, const JsonArgs& params);

}  // namespace tovi
