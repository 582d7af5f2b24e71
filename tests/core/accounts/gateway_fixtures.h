// What the gateway connection tests share: a library on the in-memory
// credential store, the bare platform of tests/mcp_client/gateway_server.mjs
// and a session opened on one of its endpoints without any request.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/accounts/gateway_credentials.h"
#include "core/accounts/gateway_registry.h"
#include "core/accounts/gateway_session.h"
#include "core/runtime/settings_store.h"
#include "tests/support/memory_credentials.h"
#include "tests/support/stand_in_server.h"
#include "tests/support/test_support.h"

namespace tovi::test {

inline StandInOptions gateway_server_options(std::vector<std::string> args = {}) {
  StandInOptions options;
  options.script = "tests/mcp_client/gateway_server.mjs";
  options.args = std::move(args);
  return options;
}

// The requests the bare platform saw: method, url, raw headers, body.
inline Json server_log(const StandInServer& server) {
  auto log = parse_json(server.get("/__log"));
  return log ? *log : Json::array();
}

// Every request whose url begins with `prefix`.
inline std::vector<Json> requests_to(const StandInServer& server, const std::string& prefix) {
  std::vector<Json> out;
  for (const Json& entry : server_log(server))
    if (entry["url"].get<std::string>().starts_with(prefix)) out.push_back(entry);
  return out;
}

inline GatewaySession bare_session(const std::string& id, const std::string& url, Json tools = Json::object()) {
  GatewaySession session;
  session.gateway = Gateway{id, id == "libtv" ? "LibTV" : "Platform", id == "libtv" ? "lt" : id, "key", url};
  session.token = "tok";
  session.tools = std::move(tools);
  return session;
}

class GatewayLibrary : public ::testing::Test {
 protected:
  ScopedMemoryStore scoped;
  TempDir dir;
  std::filesystem::path library = std::filesystem::canonical(dir.path()) / "library";
  AppState state = open_test_library(library);

  void store_credential(const Gateway& gateway, const Json& credential) {
    ASSERT_TRUE(write_gateway_credential(state.db, library, gateway_credential_key(gateway), credential));
  }
  Json stored_credential(const Gateway& gateway) {
    auto read = read_gateway_credential(state.db, library, gateway_credential_key(gateway));
    EXPECT_TRUE(read) << read.error().joined();
    return read && *read ? **read : Json();
  }
  Json setting(const std::string& key) {
    auto value = read_setting_json(state.db, key, Json());
    EXPECT_TRUE(value);
    return value ? *value : Json();
  }
};

}  // namespace tovi::test
