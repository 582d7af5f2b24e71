// The agent folder holds the doors by which outside agents reach a library:
// the MCP server of --mcp, the command line of --cli and its `tovi` shim,
// the local HTTP API of the service process, the doors' stored settings,
// the connection of outside coding agents and the skills library they
// share. This header gathers the doors for core_main and the router and
// holds the folder's row of the method table (agentControl).
#pragma once

#include "core/agent/agent_config.h"
#include "core/agent/cli.h"
#include "core/agent/client_connect.h"
#include "core/agent/http_server.h"
#include "core/agent/mcp_server.h"
#include "core/runtime/method_table.h"

namespace tovi {

// agentControl: the settings page's operations on the agent doors
// (status, save, rotateToken, installCli, uninstallCli, connectClient).
Result<Json> agent_control(const JsonArgs& args, AppState& state);

MethodRows agent_methods();

}  // namespace tovi
