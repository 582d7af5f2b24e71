// The command line of `tovi-core --cli` (and of the `tovi` shim): one
// sub-command becomes one router call whose result is printed as indented
// JSON, or `mcp` hands the process to the stdio MCP server. core_main calls
// run_cli with every argument after --cli.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/runtime/app_state.h"

namespace tovi {

// What an add left out or could not read, as lines for standard error
// (the library's add_paths_report, handed in by start-up).
using AddReporter = Result<std::vector<std::string>> (*)(AppState& state, const Json& paths, const Json& ids);

Status run_cli(const std::vector<std::string>& args, LibraryOpener open_library, AddReporter report_add = nullptr);

// The router call of a library sub-command (not help, not mcp): method and
// arguments, or the usage or unknown-command error.
struct CliCall {
  std::string method;
  JsonArgs args;
};

// Exposed for tests only; not part of this module's interface.
Result<CliCall> cli_router_call(const std::vector<std::string>& args);

// The limit of `list`: the last usable `--limit N`, bounded to 1..500; 40 without one.
int64_t cli_list_limit(const std::vector<std::string>& args);

}  // namespace tovi
