// The agent doors of the core as the runtime sees them: the --mcp and --cli
// modes, the local HTTP API that the service starts, and the router handlers
// of agentControl and the skills methods. core_main and the router include
// this header; the doors themselves live in their own modules.
#pragma once

#include "core/agent/agent_config.h"
#include "core/agent/cli.h"
#include "core/agent/client_connect.h"
#include "core/agent/http_server.h"
#include "core/agent/mcp_server.h"
#include "core/runtime/app_state.h"

namespace tovi {

// The skills library is not built yet: every method is declined.
MethodOutcome skills_handle(AppState& state, const std::string& method, const JsonArgs& args);

}  // namespace tovi
