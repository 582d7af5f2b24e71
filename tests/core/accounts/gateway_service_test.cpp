// The start-up move of gateway secrets through the real tovi-core: against a
// real keyring (inside tests/core/runtime/with_keyring.sh) and without any
// Secret Service, where the library must still start and keep its secrets.
#include <gtest/gtest.h>

#include "core/accounts/gateway_credentials.h"
#include "core/accounts/gateway_registry.h"
#include "core/runtime/credential_parts.h"
#include "core/runtime/platform_keyring.h"
#include "tests/core/library/ingest_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi::test {
namespace {

// A library whose rows hold the secrets of an older version: a key beside a
// name, tokens with only a refresh token, an empty key with empty tokens,
// and a custom gateway's key whose credential is already stored.
struct LegacyLibrary {
  TempDir dir;
  fs::path data = fs::canonical(dir.path()) / "data";
  std::vector<Gateway> gateways;

  explicit LegacyLibrary(bool store_custom_credential) {
    AppState state = open_test_library(data);
    const char* rows =
        "INSERT INTO settings VALUES"
        "('cli_custom','[{\"id\":\"c3\",\"url\":\"https://c3.example/mcp\",\"label\":\"C3\",\"auth\":\"key\"}]'),"
        "('neowow','{\"key\":\"nk\",\"name\":\"Mine\"}'),"
        "('libtv','{\"tokens\":{\"access\":\"\",\"refresh\":\"rt\"}}'),"
        "('workrally','{\"key\":\"\",\"tokens\":{}}'),"
        "('c3','{\"key\":\"c3-legacy\"}')";
    EXPECT_TRUE(exec_batch(state.db, rows));
    auto listed = list_gateways(state);
    EXPECT_TRUE(listed);
    if (listed) gateways = *listed;
    EXPECT_EQ(gateways.size(), 4u);
    if (store_custom_credential) {
      EXPECT_TRUE(write_gateway_credential(state.db, data, "c3\nhttps://c3.example/mcp", Json{{"key", "c3-stored"}}));
    }
  }

  std::string target(const std::string& id) const {
    for (const Gateway& g : gateways)
      if (g.id == id) return gateway_credential_target(data, gateway_credential_key(g));
    return {};
  }
};

Json setting(LibraryService& lib, const std::string& key) {
  const auto rows = lib.rows("SELECT value FROM settings WHERE key=?", {key});
  if (rows.empty()) return Json();
  auto value = parse_json(rows[0]["value"].get<std::string>());
  return value ? *value : Json();
}

Json clis_by_id(LibraryService& lib) {
  const Json progress = lib.result("nativeProgress", Json::array());
  Json by_id = Json::object();
  for (const Json& status : progress["clis"]) by_id[status["id"].get<std::string>()] = status;
  return by_id;
}

constexpr const char* kGatewaySettings = "SELECT * FROM settings WHERE key <> 'nativePromptFtsVersion' ORDER BY key";

TEST(RealKeyringGatewayTest, LegacySecretsMoveIntoTheKeyringOnce) {
  if (!in_private_keyring_session()) GTEST_SKIP() << "needs tests/core/runtime/with_keyring.sh";
  LegacyLibrary legacy(true);
  std::vector<Json> settings_after_first;
  std::vector<Json> scopes_after_first;
  std::map<std::string, std::optional<std::string>> headers_after_first;
  {
    LibraryService lib(legacy.data);
    const Json neowow = setting(lib, "neowow");
    EXPECT_EQ(
        neowow,
        (Json{{"name", "Mine"}, {"hasCredential", true}, {"credentialStorage", "system"}, {"credentialError", ""}}));
    EXPECT_EQ(setting(lib, "libtv"),
              (Json{{"hasCredential", false}, {"credentialStorage", "system"}, {"credentialError", ""}}));
    EXPECT_EQ(setting(lib, "workrally"), Json::object());
    EXPECT_EQ(setting(lib, "c3")["hasCredential"], true);

    // The keyring holds the credentials, each under the library's target.
    const std::pair<std::string, Json> stored[] = {
        {"neowow", Json{{"key", "nk"}, {"tokens", nullptr}}},
        {"libtv", Json{{"key", ""}, {"tokens", {{"access", ""}, {"refresh", "rt"}}}}},
        {"c3", Json{{"key", "c3-stored"}}},
    };
    for (const auto& [id, credential] : stored) {
      auto read = read_gateway_credential_parts(legacy.target(id));
      ASSERT_TRUE(read) << read.error().joined();
      EXPECT_EQ(*read, credential) << id;
    }
    auto none = credential_store_read(legacy.target("workrally"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    const Json clis = clis_by_id(lib);
    EXPECT_EQ(clis.size(), 4u);
    EXPECT_EQ(clis["neowow"]["hasKey"], true);
    EXPECT_EQ(clis["neowow"]["name"], "Mine");
    EXPECT_EQ(clis["neowow"]["state"], "idle");
    EXPECT_EQ(clis["libtv"]["hasKey"], false);
    EXPECT_EQ(clis["libtv"]["state"], "needkey");
    EXPECT_EQ(clis["c3"]["hasKey"], true);
    EXPECT_EQ(clis["c3"]["custom"], true);

    // The prompt index's version row is written by start-up upkeep that may
    // still be running here; the gateways' rows are what must not change.
    settings_after_first = lib.rows(kGatewaySettings);
    scopes_after_first = lib.rows("SELECT * FROM local_auth_state ORDER BY key");
    for (const char* id : {"neowow", "libtv", "workrally", "c3"})
      headers_after_first[id] = *credential_store_read(legacy.target(id));
  }
  LibraryService again(legacy.data);
  EXPECT_EQ(again.rows(kGatewaySettings), settings_after_first);
  EXPECT_EQ(again.rows("SELECT * FROM local_auth_state ORDER BY key"), scopes_after_first);
  for (const auto& [id, header] : headers_after_first)
    EXPECT_EQ(*credential_store_read(legacy.target(id)), header) << id;
}

TEST(GatewayServiceTest, WithoutASecretServiceTheLibraryStartsAndKeepsItsSecrets) {
  LegacyLibrary legacy(false);
  LibraryService lib(legacy.data, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
  const std::string failed = "系统安全凭据迁移失败，旧凭据已保留；请检查系统权限后重新连接";
  EXPECT_EQ(
      setting(lib, "neowow"),
      (Json{{"key", "nk"}, {"name", "Mine"}, {"credentialStorage", "migration_failed"}, {"credentialError", failed}}));
  EXPECT_EQ(setting(lib, "c3")["key"], "c3-legacy");
  EXPECT_EQ(setting(lib, "libtv")["tokens"]["refresh"], "rt");
  // Nothing to move here: the empty members are simply dropped.
  EXPECT_EQ(setting(lib, "workrally"), Json::object());

  const Json clis = clis_by_id(lib);
  for (const char* id : {"neowow", "libtv", "c3"}) {
    EXPECT_EQ(clis[id]["state"], "error") << id;
    EXPECT_EQ(clis[id]["hasKey"], false) << id;
    EXPECT_EQ(clis[id]["credentialStorage"], "migration_failed") << id;
    EXPECT_EQ(clis[id]["msg"], "旧连接凭据尚未迁入系统安全存储，请检查系统权限后重新连接") << id;
  }
  EXPECT_EQ(clis["workrally"]["state"], "needkey");
  // The generic settings method never hands the kept secret out.
  const Json read = lib.result("setting", Json::array({"neowow", nullptr}));
  EXPECT_FALSE(read.contains("key"));
}

}  // namespace
}  // namespace tovi::test
