// The agent doors of the core as the runtime sees them: the --mcp and --cli
// modes, the local HTTP API that the service starts, and the agent's rows
// of the method table (agentControl). core_main and the method table join
// include this header; the doors themselves live in their own modules.
#pragma once

#include "core/agent/agent_config.h"
#include "core/agent/cli.h"
#include "core/agent/client_connect.h"
#include "core/agent/http_server.h"
#include "core/agent/mcp_server.h"
#include "core/runtime/method_table.h"

namespace tovi {

MethodRows agent_methods();

}  // namespace tovi
