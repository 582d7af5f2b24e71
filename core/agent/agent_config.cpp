#include "core/agent/agent_config.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/runtime/db.h"
#include "core/runtime/method_table.h"
#include "core/runtime/platform_keyring.h"
#include "core/runtime/settings_store.h"
#include "shared/paths.h"
#include "shared/platform_desktop.h"
#include "shared/text.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

constexpr size_t kTokenRandomBytes = 24;

// The stored value of a settings key; none when the row is missing or unreadable.
std::optional<std::string> read_setting(AppState& state, const std::string& key) {
  auto text = read_setting_text(state.db, key);
  if (!text) return std::nullopt;
  return std::move(text).value();
}

// The stored `localAgent` object; anything that is not a JSON object counts as {}.
Json stored_agent_object(AppState& state) {
  auto text = read_setting(state, "localAgent");
  if (!text) return Json::object();
  auto value = parse_json(*text);
  if (!value || !value->is_object()) return Json::object();
  return std::move(value).value();
}

Status write_agent_object(AppState& state, const LocalAgentConfig& config) {
  const Json stored = {{"allowModify", config.allowModify},
                       {"allowTools", config.allowTools},
                       {"apiEnabled", config.apiEnabled},
                       {"mcpEnabled", config.mcpEnabled},
                       {"port", config.port}};
  return replace_setting_json(state.db, "localAgent", stored);
}

bool valid_port(int64_t port) { return port >= 1024 && port <= 65535; }

LocalAgentConfig switches_from(const Json& stored) {
  LocalAgentConfig config;
  config.mcpEnabled = member_bool(stored, "mcpEnabled", true);
  config.apiEnabled = member_bool(stored, "apiEnabled", true);
  config.allowModify = member_bool(stored, "allowModify", false);
  config.allowTools = member_bool(stored, "allowTools", false);
  if (auto it = stored.find("port"); it != stored.end()) {
    if (auto port = json_int(*it); port && valid_port(*port)) config.port = static_cast<uint16_t>(*port);
  }
  return config;
}

// The keyring's token, trimmed; empty when there is none or it cannot be read.
std::string read_token(const AppState& state) {
  auto stored = credential_store_read(agent_token_target(state));
  if (!stored || !*stored) return {};
  return trim_unicode_space(**stored);
}

// Finds or makes the token of a configuration whose keyring has none. Runs
// in one immediate transaction so that two processes that both find no
// token agree on the one the first of them stores.
void settle_token(AppState& state, LocalAgentConfig& config) {
  auto tx = begin_immediate(state.db);
  // Without the transaction the check cannot be made safely; still look
  // once more, then fall through to a token for this call only.
  config.token = read_token(state);
  if (!config.token.empty()) return;

  Json stored = stored_agent_object(state);
  if (auto it = stored.find("token"); it != stored.end() && it->is_string()) {
    const std::string legacy = trim_unicode_space(it->get<std::string>());
    if (!legacy.empty()) {
      config.token = legacy;
      // Moves the old plain token out of the database; when the keyring
      // refuses, the database keeps it rather than losing it.
      if (tx && credential_store_write(agent_token_target(state), legacy) && write_agent_object(state, config)) {
        (void)tx->commit();
      }
      return;
    }
  }

  auto token = generate_api_token();
  if (!token) {
    config.token.clear();
    config.token_error = token.error().joined();
    return;
  }
  config.token = std::move(token).value();
  if (!tx) {
    config.token_error = UserError::wrap("本机 API 令牌无法保存", tx.error()).joined();
    return;
  }
  if (auto saved = save_local_agent_config(state, config); !saved) {
    config.token_error = UserError::wrap("本机 API 令牌无法保存", saved.error()).joined();
    return;
  }
  (void)tx->commit();
}

Json client_json(const AgentClient& client) {
  return Json{{"calls", client.calls},
              {"lastSeen", client.lastSeen},
              {"name", client.name},
              {"transport", client.transport},
              {"version", client.version}};
}

uint64_t saturating_add_one(uint64_t value) {
  return value == std::numeric_limits<uint64_t>::max() ? value : value + 1;
}

int64_t stored_last_seen(const Json& element) {
  if (!element.is_object()) return 0;
  auto it = element.find("lastSeen");
  if (it == element.end()) return 0;
  return json_int(*it).value_or(0);
}

void remember_in_process(const std::string& name, const std::string& version, const std::string& transport, int64_t now,
                         bool counted) {
  LocalApiState& api = local_api_state();
  std::lock_guard<std::mutex> guard(api.lock);
  auto found = std::find_if(api.clients.begin(), api.clients.end(),
                            [&](const AgentClient& c) { return c.name == name && c.transport == transport; });
  if (found != api.clients.end()) {
    found->lastSeen = now;
    if (!version.empty()) found->version = version;
    if (counted) found->calls = saturating_add_one(found->calls);
  } else {
    api.clients.push_back(AgentClient{name, version, transport, now, counted ? 1u : 0u});
  }
  std::stable_sort(api.clients.begin(), api.clients.end(),
                   [](const AgentClient& a, const AgentClient& b) { return a.lastSeen > b.lastSeen; });
  if (api.clients.size() > kMaxAgentClients) api.clients.resize(kMaxAgentClients);
}

// The stored list, read and written in one immediate transaction so that
// concurrent connections do not lose each other's contacts.
Status remember_in_library(AppState& state, const std::string& name, const std::string& version,
                           const std::string& transport, int64_t now, bool counted) {
  auto tx = begin_immediate(state.db);
  if (!tx) return std::move(tx).error();
  Json list = Json::array();
  if (auto text = read_setting(state, "localAgentClients")) {
    if (auto value = parse_json(*text); value && value->is_array()) list = std::move(value).value();
  }
  auto found = std::find_if(list.begin(), list.end(), [&](const Json& e) {
    if (!e.is_object()) return false;
    auto n = e.find("name");
    auto t = e.find("transport");
    return n != e.end() && n->is_string() && *n == name && t != e.end() && t->is_string() && *t == transport;
  });
  if (found != list.end()) {
    (*found)["lastSeen"] = now;
    if (!version.empty()) (*found)["version"] = version;
    if (counted) {
      uint64_t calls = 0;
      auto c = found->find("calls");
      if (c != found->end() && c->is_number_unsigned())
        calls = saturating_add_one(c->get<uint64_t>());
      else if (c != found->end() && c->is_number_integer() && c->get<int64_t>() >= 0)
        calls = saturating_add_one(static_cast<uint64_t>(c->get<int64_t>()));
      else
        calls = 1;
      (*found)["calls"] = calls;
    }
  } else {
    list.push_back(Json{
        {"calls", counted ? 1 : 0}, {"lastSeen", now}, {"name", name}, {"transport", transport}, {"version", version}});
  }
  std::vector<Json> elements(list.begin(), list.end());
  std::stable_sort(elements.begin(), elements.end(),
                   [](const Json& a, const Json& b) { return stored_last_seen(a) > stored_last_seen(b); });
  if (elements.size() > kMaxAgentClients) elements.resize(kMaxAgentClients);
  TOVI_TRY(replace_setting_json(state.db, "localAgentClients", Json(elements)));
  return tx->commit();
}

}  // namespace

// Operation `save`: the whole read-modify-write in one immediate transaction.
Status save_from_payload(AppState& state, const Json& payload) {
  auto tx = begin_immediate(state.db);
  if (!tx) return std::move(tx).error();
  LocalAgentConfig config = load_local_agent_config(state);
  if (payload.is_object()) {
    for (auto [key, field] :
         {std::pair{"mcpEnabled", &config.mcpEnabled}, std::pair{"apiEnabled", &config.apiEnabled},
          std::pair{"allowModify", &config.allowModify}, std::pair{"allowTools", &config.allowTools}}) {
      auto it = payload.find(key);
      if (it != payload.end() && it->is_boolean()) *field = it->get<bool>();
    }
    if (auto it = payload.find("port"); it != payload.end()) {
      const bool non_negative = it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0);
      if (non_negative) {
        auto port = json_int(*it);
        if (!port || !valid_port(*port)) return UserError("端口范围必须在 1024 ~ 65535 之间");
        config.port = static_cast<uint16_t>(*port);
      }
    }
  }
  // Loading has already kept the token in the keyring, or noted why it
  // could not; the switches are stored either way, so a machine without a
  // keyring can still turn the doors and permissions on and off.
  TOVI_TRY(write_agent_object(state, config));
  return tx->commit();
}

Status rotate_token(AppState& state) {
  auto tx = begin_immediate(state.db);
  if (!tx) return std::move(tx).error();
  LocalAgentConfig config = load_local_agent_config(state);
  auto token = generate_api_token();
  if (!token) return std::move(token).error();
  config.token = std::move(token).value();
  TOVI_TRY(save_local_agent_config(state, config));
  return tx->commit();
}

LocalApiState& local_api_state() {
  // Never destroyed: the accept and connection threads may still read it
  // while the process runs its exit handlers.
  static LocalApiState* state = new LocalApiState();
  return *state;
}

std::string agent_token_target(const AppState& state) {
  std::error_code ec;
  fs::path folder = fs::weakly_canonical(fs::absolute(state.data_dir, ec), ec);
  if (ec || folder.empty()) folder = state.data_dir.lexically_normal();
  return "ToviDesign/localAgentToken/" + folder.string();
}

Result<std::string> generate_api_token() {
  // Only the system's random source: a token guessed from the clock would
  // open the library to any local program.
  unsigned char bytes[kTokenRandomBytes];
  auto filled = random_bytes(bytes, sizeof bytes);
  if (!filled) return UserError::wrap("无法生成本机 API 令牌", filled.error());
  return "sk_" + hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

LocalAgentConfig load_local_agent_switches(AppState& state) { return switches_from(stored_agent_object(state)); }

LocalAgentConfig load_local_agent_config(AppState& state) {
  LocalAgentConfig config = load_local_agent_switches(state);
  config.token = read_token(state);
  if (config.token.empty()) settle_token(state, config);
  return config;
}

Status save_local_agent_config(AppState& state, const LocalAgentConfig& config) {
  TOVI_TRY(credential_store_write(agent_token_target(state), config.token));
  return write_agent_object(state, config);
}

void record_agent_client(AppState& state, const std::string& raw_name, const std::string& raw_version,
                         const std::string& transport, bool counted) {
  std::string name = trim_unicode_space(raw_name);
  if (name.empty()) name = "AI Agent";
  const std::string version = trim_unicode_space(raw_version);
  const int64_t now = now_ms();
  remember_in_process(name, version, transport, now, counted);
  (void)remember_in_library(state, name, version, transport, now, counted);
}

Result<fs::path> gui_executable_path() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return os_error(ec.value(), "无法确定 ToviDesign 程序路径");
  if (self.empty() || !self.is_absolute()) return UserError("无法确定 ToviDesign 程序路径");
  return self;
}

Result<fs::path> agent_home_dir() {
  // An empty HOME is as good as none: joining it would put the files in
  // whatever folder the service happens to run in.
  const char* home = std::getenv("HOME");
  if (!home || !*home) return UserError("无法获取 HOME 目录");
  return fs::path(home);
}

Result<fs::path> cli_shim_path() {
  auto home = agent_home_dir();
  if (!home) return std::move(home).error();
  return *home / ".local/bin/tovi";
}

Json local_agent_status(AppState& state) {
  const LocalAgentConfig config = load_local_agent_config(state);
  bool running;
  uint16_t running_port;
  std::string error;
  std::vector<AgentClient> clients;
  {
    LocalApiState& api = local_api_state();
    std::lock_guard<std::mutex> guard(api.lock);
    running = api.running;
    running_port = api.port;
    error = api.error;
    clients = api.clients;
  }
  // The listener's failure first; a token that could not be had is the
  // other reason the page must show.
  if (error.empty()) error = config.token_error;

  Json client_list = Json::array();
  if (!clients.empty()) {
    for (const auto& client : clients) client_list.push_back(client_json(client));
  } else if (auto text = read_setting(state, "localAgentClients")) {
    if (auto value = parse_json(*text); value && value->is_array()) client_list = std::move(value).value();
  }

  bool cli_installed = false;
  std::string cli_path;
  if (auto shim = cli_shim_path()) {
    std::error_code ec;
    cli_installed = fs::exists(*shim, ec);
    cli_path = path_text(*shim);
  }

  std::string exec_path;
  if (auto exe = gui_executable_path()) exec_path = path_text(*exe);
  std::string stdio_cmd;
  if (!exec_path.empty()) {
    stdio_cmd = exec_path.find(' ') != std::string::npos ? "\"" + exec_path + "\"" : exec_path;
    stdio_cmd += " --mcp";
  }

  const uint16_t port = running ? running_port : config.port;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  return Json{{"cliInstalled", cli_installed},
              {"cliPath", cli_path},
              {"clients", client_list},
              {"config",
               {{"allowModify", config.allowModify},
                {"allowTools", config.allowTools},
                {"apiEnabled", config.apiEnabled},
                {"mcpEnabled", config.mcpEnabled},
                {"port", config.port},
                {"token", config.token}}},
              {"error", error},
              {"execPath", exec_path},
              {"listeningUrl", base + "/v1"},
              {"mcpUrl", base + "/mcp"},
              {"running", running},
              {"stdioCmd", stdio_cmd}};
}

Result<Json> call_router(AppState& state, const std::string& method, const JsonArgs& args) {
  const MethodRow* row = find_method(method);
  if (!row) return unknown_method_error(method);
  Result<Json> outcome = run_method(state, *row, args);
  if (!outcome.ok()) return std::move(outcome).error();
  return std::move(outcome.value());
}

Result<JsonText> call_router_text(AppState& state, const std::string& method, const JsonArgs& args) {
  const MethodRow* row = find_method(method);
  if (!row) return unknown_method_error(method);
  if (!row->text || row->worker_only) {
    auto outcome = run_method(state, *row, args);
    if (!outcome) return std::move(outcome).error();
    return JsonText{{to_compact(*outcome)}};
  }
  return row->text(state, *row, args);
}

}  // namespace tovi
