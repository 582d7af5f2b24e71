// What the agent doors know about themselves: the stored configuration
// (switches, port, permissions, the access token kept in the keyring), the
// process-wide state of the local HTTP server, the outside clients seen,
// and the save and token rotation of `agentControl` (agent.h).
// Used by the HTTP server, the MCP server and the client connection code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/app_state.h"

namespace tovi {

inline constexpr uint16_t kDefaultAgentPort = 41618;
inline constexpr size_t kMaxAgentClients = 20;

struct LocalAgentConfig {
  bool mcpEnabled = true;
  bool apiEnabled = true;
  uint16_t port = kDefaultAgentPort;
  // Empty only when no token could be had (no randomness, see token_error):
  // then every request that needs a token is refused.
  std::string token;
  bool allowModify = false;
  bool allowTools = false;
  // Why the token could not be made or kept, for the status object; not stored.
  std::string token_error;
};

struct AgentClient {
  std::string name;
  std::string version;
  std::string transport;
  int64_t lastSeen = 0;
  uint64_t calls = 0;
};

// One per process; every field is guarded by `lock`.
struct LocalApiState {
  std::mutex lock;
  std::string error;
  std::vector<AgentClient> clients;  // newest lastSeen first, at most 20
  uint64_t generation = 0;
  uint16_t port = 0;
  bool running = false;
};

LocalApiState& local_api_state();

// Never fails: malformed stored values fall back to their defaults. May
// create and store a token.
LocalAgentConfig load_local_agent_config(AppState& state);
// The stored switches, port and permissions without touching the keyring,
// for callers that have no use for the token.
LocalAgentConfig load_local_agent_switches(AppState& state);
// Writes the token to the keyring, then `localAgent`.
Status save_local_agent_config(AppState& state, const LocalAgentConfig& config);

Json local_agent_status(AppState& state);
// Never fails its caller; a failed database write leaves the stored list as it was.
void record_agent_client(AppState& state, const std::string& name, const std::string& version,
                         const std::string& transport, bool counted);

// The program that the shim and the client entries start: this very
// tovi-core, read from /proc/self/exe.
Result<std::filesystem::path> gui_executable_path();
// $HOME/.local/bin/tovi; an unset or empty HOME fails with "无法获取 HOME 目录".
Result<std::filesystem::path> cli_shim_path();
// The folder named by HOME, with the same failure.
Result<std::filesystem::path> agent_home_dir();

// agentControl's `save`: the switches, port and permissions of `payload`,
// read, changed and written in one immediate transaction.
Status save_from_payload(AppState& state, const Json& payload);
// agentControl's `rotateToken`: a new token, kept in the keyring.
Status rotate_token(AppState& state);

// The call by name that every agent door makes: the name is looked up once
// in the method table and its row run; a name without a row is an error.
Result<Json> call_router(AppState& state, const std::string& method, const JsonArgs& args);
// The same answer as compact JSON text: written from its rows by a row that
// answers text (a search listing every hit), else its value printed.
Result<JsonText> call_router_text(AppState& state, const std::string& method, const JsonArgs& args);

// Exposed for tests only; not part of this module's interface.
// "sk_" and 48 lower-case hex digits from the system's random source.
Result<std::string> generate_api_token();

// The keyring target of this library's token (one per library folder).
std::string agent_token_target(const AppState& state);

}  // namespace tovi
