// The agent doors of the core: the MCP server over standard input and
// output, the command line, and the local HTTP API with its settings
// method. Until they are built, the two modes fail with a clear message
// and the HTTP API does not start.
#pragma once

#include <string>
#include <vector>

#include "core/runtime/app_state.h"

namespace tovi {

Status serve_mcp_stdio();
Status run_cli(const std::vector<std::string>& args);
// Starts the local HTTP server from the stored configuration; returns at once.
void serve_local_api(AppState& state);
MethodOutcome local_api_handle(AppState& state, const std::string& method, const JsonArgs& args);
MethodOutcome skills_handle(AppState& state, const std::string& method, const JsonArgs& args);

}  // namespace tovi
