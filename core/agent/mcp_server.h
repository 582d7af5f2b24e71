// The MCP server: one JSON-RPC message in, one reply (or none) out, with
// the nine library tools turned into calls of the command router. The HTTP
// server feeds it POST bodies of /mcp; serve_mcp_stdio feeds it lines of
// standard input for `tovi-core --mcp` and `tovi-core --cli mcp`.
#pragma once

#include <optional>
#include <string>

#include "core/runtime/app_state.h"

namespace tovi {

// Never fails: every failure becomes an error reply or a tool result with
// isError. `transport` ("http" or "stdio") is recorded with the client.
std::optional<Json> handle_mcp_message(AppState& state, const Json& message, const std::string& transport);
// The same reply as compact text (the bytes to_compact gives for it): the
// search tool's answer is written from the list's text as it comes.
std::optional<JsonText> handle_mcp_message_text(AppState& state, const Json& message, const std::string& transport);

// Tools 1-6 always, then update_asset and import_paths, then run_tool.
Json mcp_tools_list(bool allow_modify, bool allow_tools);
Result<Json> mcp_tools_call(AppState& state, bool allow_modify, bool allow_tools, const std::string& name,
                            const Json& arguments);

// Serves standard input and output until input ends.
Status serve_mcp_stdio(LibraryOpener open_library);

// JSON as people and tool results read it: two spaces per level, keys in
// ascending order, text as it is.
std::string pretty_json(const Json& value);

// Exposed for tests only; not part of this module's interface.
// The one argument of `list` for the search_assets tool.
Json search_assets_list_args(const Json& arguments);

}  // namespace tovi
