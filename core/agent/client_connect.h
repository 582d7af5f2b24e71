// Connecting outside agents to the library: the `tovi` command-line shim in
// ~/.local/bin and the "tovidesign" server entry in an outside coding
// client's own configuration file. Both start this tovi-core with the
// library's TOVI_DATA_DIR and TOVI_RESOURCES. Reached through agentControl.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/app_state.h"

namespace tovi {

// Operation installCli: {inPath, installed: true, path}.
Result<Json> install_cli(AppState& state);
// Operation uninstallCli: {installed: false, path}.
Result<Json> uninstall_cli();
// Operation connectClient with {client, mode}: {ok: true, path}.
Result<Json> connect_client(AppState& state, const Json& payload);

// The configuration text after putting the entry (command, args, env) in:
// the JSON clients' whole object with mcpServers.tovidesign replaced, or the
// codex TOML document with mcp_servers.tovidesign replaced and every other
// entry kept (its comments are not). `existing` is the file's text, none
// for a missing file; a text that does not parse or is not of the expected
// shape is refused.
Result<std::string> merge_json_client_config(const std::optional<std::string>& existing, const Json& entry,
                                             const std::string& shown_path);
Result<std::string> merge_codex_config(const std::optional<std::string>& existing, const Json& entry,
                                       const std::string& shown_path);

// Exposed for tests only; not part of this module's interface.
// True when one entry of a PATH value (entries split at ":") names the
// shim's folder, compared component by component (a trailing "/" does not
// matter, letter case does).
bool is_dir_on_path(const std::filesystem::path& shim, std::string_view path_value);

// A POSIX shell word in single quotes, each single quote written as '\''.
std::string shell_single_quote(std::string_view text);

}  // namespace tovi
