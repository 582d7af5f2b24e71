// The account configuration, its sources, the names that key stored
// account data, the task registry and the status object, in-process.
#include "core/accounts/auth_config.h"

#include <gtest/gtest.h>

#include "core/accounts/auth.h"
#include "core/accounts/auth_methods.h"
#include "shared/hash.h"
#include "shared/text.h"

#include "tests/support/test_support.h"

namespace tovi {
namespace {

using test::ScopedEnv;

// Shared by the rows whose endpoint has the right scheme but the wrong shape: a path, a query, a
// user part, an empty host label or a host of 254 characters. These faults get one text, so a row
// using it does not show which of the checks refused the endpoint.
constexpr const char* kHostMessage = "请输入 Logto 租户的 HTTPS 根地址，不含路径、参数或登录信息";

// Most rows break one rule. The rows that break two pin the order of the checks, because the
// message names the rule that was reached first. A change in that order changes what the user
// reads even if the same inputs are still refused.
TEST(AuthConfig, EndpointAndClientIdRulesInOrder) {
  struct Case {
    std::string endpoint;
    std::string client_id;
    std::string expected;  // the normalised endpoint, or the error message
  };
  const std::vector<Case> cases = {
      {"https://id.example.com", "app", "https://id.example.com"},
      {" \u3000https://id.example.com/// ", "app", "https://id.example.com"},
      // A tab is a control character before it is white space.
      {"https://id.example.com\t", "app", "Logto 地址包含无效字符"},
      {"https://Id-1.example.com:8443/", "app", "https://Id-1.example.com:8443"},
      {"https://id\x01.example.com", "app", "Logto 地址包含无效字符"},
      {"https://id.example.com\x7f", "app", "Logto 地址包含无效字符"},
      // U+0085 is white space too, but the control check comes first.
      {"https://id.example.com\u0085", "app", "Logto 地址包含无效字符"},
      {"http://id.example.com", "app", "Logto 地址必须使用 HTTPS"},
      {"HTTPS://id.example.com", "app", "Logto 地址必须使用 HTTPS"},
      {"https://id.example.com/oidc", "app", kHostMessage},
      {"https://id.example.com?x=1", "app", kHostMessage},
      {"https://user@id.example.com", "app", kHostMessage},
      {"https://.example.com", "app", kHostMessage},
      {"https://id..example.com", "app", kHostMessage},
      // Trailing slashes go first, and with them the scheme's own.
      {"https://", "app", "Logto 地址必须使用 HTTPS"},
      {"https://" + std::string(254, 'a'), "app", kHostMessage},
      {"https://:443", "app", "Logto 地址缺少主机名"},
      {"https://id.example.com:0", "app", "Logto 端口无效"},
      {"https://id.example.com:65536", "app", "Logto 端口无效"},
      {"https://id.example.com:", "app", "Logto 端口无效"},
      {"https://id.example.com:443:1", "app", "Logto 端口无效"},
      {"https://id.example.com", "app\x7f", "App ID 包含无效字符"},
      {"https://id.example.com", "app\u009f", "App ID 包含无效字符"},
      {"https://id.example.com", "  ", "请输入有效的 Native App ID"},
      {"https://id.example.com", "my app", "请输入有效的 Native App ID"},
      {"https://id.example.com", std::string(257, 'a'), "请输入有效的 Native App ID"},
      // The endpoint is checked before the client id.
      {"http://id.example.com", "", "Logto 地址必须使用 HTTPS"},
  };
  for (const Case& c : cases) {
    auto config = validate_auth_config(c.endpoint, c.client_id);
    if (c.expected.starts_with("https://")) {
      ASSERT_TRUE(config) << c.endpoint << ": " << config.error().message;
      EXPECT_EQ(config->endpoint, c.expected);
      // The function takes no redirect address, so an accepted pair gets the default one.
      EXPECT_EQ(config->redirect_uri, "http://127.0.0.1:38927/auth/callback");
    } else {
      ASSERT_FALSE(config) << c.endpoint;
      EXPECT_EQ(config.error().message, c.expected) << c.endpoint;
    }
  }
  // Blanks around the client id are dropped, while a blank inside it is refused by the "my app"
  // row. Letters of both cases, digits, dot, dash and underscore come through unchanged.
  auto trimmed = validate_auth_config("https://a.example.com", " a-b.C_9 ");
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->client_id, "a-b.C_9");
  // With the row of 257 characters above, this fixes the limit for the client id at exactly 256.
  EXPECT_TRUE(validate_auth_config("https://a.example.com", std::string(256, 'a')));
}

// The address is judged in three stages, each with its own message: the fixed loopback prefix,
// then the path and the form of the port, then the value of the port. An accepted address yields
// the port number.
TEST(AuthConfig, RedirectUriRules) {
  struct Case {
    std::string uri;
    std::string expected;  // the port, or the error message
  };
  const std::string kLoopback = "回调必须是 http://127.0.0.1:固定端口/auth/callback";
  // Given when the prefix fits but the rest does not: an empty port, a port with a letter or a
  // sign in it, another path, or a slash after callback.
  const std::string kPath = "登录回调路径或端口无效";
  // Given when the port is made of digits but is not usable: 0, 65536, or a number with a leading
  // zero. So 080 is refused and not read as 80.
  const std::string kPort = "登录回调需要固定的非零端口";
  const std::vector<Case> cases = {
      {"http://127.0.0.1:38927/auth/callback", "38927"},    {"http://127.0.0.1:1/auth/callback", "1"},
      {"http://127.0.0.1:65535/auth/callback", "65535"},    {"http://127.0.0.1:080/auth/callback", kPort},
      {"http://127.0.0.1:0/auth/callback", kPort},          {"http://127.0.0.1:65536/auth/callback", kPort},
      {"http://127.0.0.1:/auth/callback", kPath},           {"http://127.0.0.1:38927/auth/callback/", kPath},
      {"http://127.0.0.1:38927/other/callback", kPath},     {"http://127.0.0.1:3a9/auth/callback", kPath},
      {"http://127.0.0.1:+80/auth/callback", kPath},        {"http://localhost:38927/auth/callback", kLoopback},
      {"https://127.0.0.1:38927/auth/callback", kLoopback}, {"http://127.0.0.1", kLoopback},
  };
  for (const Case& c : cases) {
    auto port = validate_redirect_uri(c.uri);
    // Success and failure share one expected column, so an unexpected outcome shows up as a
    // mismatch between a port number and a message.
    if (port)
      EXPECT_EQ(std::to_string(*port), c.expected) << c.uri;
    else
      EXPECT_EQ(port.error().message, c.expected) << c.uri;
  }
}

// An empty redirect means the default address. A redirect that is given but invalid fails the
// whole configuration and does not fall back to the default.
TEST(AuthConfig, MakeKeepsAValidRedirectAsGiven) {
  auto custom = make_auth_config("https://id.example.com/", "app", "http://127.0.0.1:4100/auth/callback");
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->redirect_uri, "http://127.0.0.1:4100/auth/callback");
  auto bare = make_auth_config("https://id.example.com", "app", "");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->redirect_uri, kDefaultAccountRedirectUri);
  auto bad = make_auth_config("https://id.example.com", "app", "http://127.0.0.1:0/auth/callback");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "登录回调需要固定的非零端口");
}

// Reading back needs the current configuration as well as the stored value. The stored value is
// accepted when its endpoint and client id match the current ones, and anything malformed or
// foreign gives nothing.
TEST(AuthConfig, JsonRoundTripKeepsOnlyTheCurrentTenantAndClient) {
  const AccountConfig current{"https://id.example.com", "app", std::string(kDefaultAccountRedirectUri)};
  EXPECT_EQ(auth_config_to_json(current), (Json{{"clientId", "app"},
                                                {"endpoint", "https://id.example.com"},
                                                {"redirectUri", "http://127.0.0.1:38927/auth/callback"}}));
  // The comparison above looks at the values; this one pins the exact text, with its key order and
  // no blanks.
  EXPECT_EQ(
      to_compact(auth_config_to_json(current)),
      R"({"clientId":"app","endpoint":"https://id.example.com","redirectUri":"http://127.0.0.1:38927/auth/callback"})");

  struct Case {
    Json value;
    // The first row shows what may differ from the current configuration: the case of the host, a
    // trailing slash and the redirect port. The result keeps the stored spelling of the host and
    // the stored port 4100. The client id is compared with its case, so APP does not match app.
    std::optional<AccountConfig> expected;
  };
  const std::vector<Case> cases = {
      {Json{{"endpoint", "https://ID.Example.com/"},
            {"clientId", "app"},
            {"redirectUri", "http://127.0.0.1:4100/auth/callback"}},
       AccountConfig{"https://ID.Example.com", "app", "http://127.0.0.1:4100/auth/callback"}},
      {Json{{"endpoint", "https://id.example.com"}, {"clientId", "app"}}, current},
      {Json{{"endpoint", "https://id.example.com"}, {"clientId", "APP"}}, std::nullopt},
      {Json{{"endpoint", "https://other.example.com"}, {"clientId", "app"}}, std::nullopt},
      {Json{{"endpoint", "https://id.example.com"}, {"clientId", 7}}, std::nullopt},
      {Json{{"endpoint", "https://id.example.com"}, {"clientId", "app"}, {"redirectUri", "http://x/"}}, std::nullopt},
      {Json::array(), std::nullopt},
      {Json(nullptr), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(auth_config_from_json(c.value, current), c.expected) << c.value.dump();
}

// Comparing the whole structure shows more than validity. The built-in endpoint must already be in
// normalised form, and its redirect must be the default one, or the second pass would return
// something different.
TEST(AuthConfig, BuiltInConfigurationPassesItsOwnChecks) {
  const auto builtin = builtin_account_config();
  ASSERT_TRUE(builtin);
  EXPECT_TRUE(builtin->endpoint.starts_with("https://"));
  auto again = validate_auth_config(builtin->endpoint, builtin->client_id);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *builtin);
}

// The environment is taken as a whole or not at all. A missing, blank or invalid endpoint or
// client id, or an invalid redirect, brings back the built-in configuration, even when the other
// variables are good. A redirect that is unset or empty counts as absent and gets the default.
TEST(AuthConfig, EnvironmentWinsOnlyWhenComplete) {
  const auto builtin = builtin_account_config();
  ASSERT_TRUE(builtin);
  struct Case {
    const char* endpoint;
    const char* client_id;
    const char* redirect;
    std::optional<AccountConfig> expected;  // none: the built-in one
  };
  const std::vector<Case> cases = {
      {"https://env.example.com//", "envapp", nullptr,
       AccountConfig{"https://env.example.com", "envapp", std::string(kDefaultAccountRedirectUri)}},
      {"https://env.example.com", " envapp ", "http://127.0.0.1:4200/auth/callback",
       AccountConfig{"https://env.example.com", "envapp", "http://127.0.0.1:4200/auth/callback"}},
      {"https://env.example.com", "envapp", "",
       AccountConfig{"https://env.example.com", "envapp", std::string(kDefaultAccountRedirectUri)}},
      {"https://env.example.com", nullptr, nullptr, std::nullopt},
      {nullptr, "envapp", nullptr, std::nullopt},
      {"https://env.example.com", " \t", nullptr, std::nullopt},
      {"https://env.example.com", "envapp", "http://localhost:4200/auth/callback", std::nullopt},
      {"http://env.example.com", "envapp", nullptr, std::nullopt},
      {"https://env.example.com\xff", "envapp", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    // The choice function takes no arguments, so the variables have to be in place before it is
    // called. The guards belong to one pass of the loop and keep a row's values out of the next
    // row.
    ScopedEnv endpoint("TOVI_LOGTO_ENDPOINT", c.endpoint);
    ScopedEnv client_id("TOVI_LOGTO_CLIENT_ID", c.client_id);
    ScopedEnv redirect("TOVI_LOGTO_REDIRECT_URI", c.redirect);
    const AccountConfigChoice choice = choose_account_config();
    ASSERT_TRUE(choice.config);
    EXPECT_EQ(choice.from_environment, c.expected.has_value()) << (c.endpoint ? c.endpoint : "-");
    EXPECT_EQ(*choice.config, c.expected.value_or(*builtin)) << (c.endpoint ? c.endpoint : "-");
  }
}

// The target is a fixed prefix and the hash of endpoint, client id and library folder, joined by
// line feeds. Changing any part of this recipe makes credentials stored earlier unreachable under
// the new name.
TEST(AuthConfig, CredentialTargetAndStateKeys) {
  const AccountConfig config{"https://id.example.com", "app", std::string(kDefaultAccountRedirectUri)};
  const std::string target = account_credential_target(config, "/data/库");
  EXPECT_EQ(target, "ToviDesign.Logto." + sha256_hex("https://id.example.com\napp\n/data/库"));
  // The prefix has 17 characters and a SHA-256 in hex has 64, so a target has 81.
  EXPECT_EQ(target.size(), 17u + 64u);
  AccountConfig other_port = config;
  other_port.redirect_uri = "http://127.0.0.1:4000/auth/callback";
  // The redirect is left out of the hash: a sign-in made with one callback port is still found
  // after the port changes.
  EXPECT_EQ(account_credential_target(other_port, "/data/库"), target);
  EXPECT_NE(account_credential_target(config, "/data/other"), target);
  // A byte that is not valid UTF-8 is replaced by U+FFFD before hashing, so such a folder name
  // still gets a target.
  EXPECT_EQ(account_credential_target(config, "/data/\xff"),
            "ToviDesign.Logto." + sha256_hex("https://id.example.com\napp\n/data/\uFFFD"));
  EXPECT_EQ(account_state_key("session", config, "/data/库"), "session:" + target);
}

// The dots are resolved from the text alone, and a trailing slash is dropped. The slash matters
// because std::filesystem treats /a/c/ and /a/c as different paths. A relative folder is placed
// under the current directory.
TEST(AuthConfig, RootIsAbsoluteAndLexicallyNormal) {
  EXPECT_EQ(account_root("/a/./b/../c/"), std::filesystem::path("/a/c"));
  EXPECT_EQ(account_root("/a//c"), std::filesystem::path("/a/c"));
  EXPECT_EQ(account_root("/"), std::filesystem::path("/"));
  EXPECT_EQ(account_root("lib"), std::filesystem::current_path() / "lib");
}

// Two spellings of one folder must share a task, since the task holds the mutex and the sign-in
// state. Folders whose names differ in case stay apart.
TEST(AccountRegistry, OneTaskPerFolderWithItsConfigurationDecidedOnce) {
  test::TempDir dir;
  const std::filesystem::path library = dir.path() / "lib";
  // A folder without a library makes no task, and the next call tries again.
  auto missing = account_task(library);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "无法打开账户状态数据库，原凭据仍在系统安全存储");
  test::open_test_library(library);
  test::open_test_library(dir.path() / "Lib");
  std::shared_ptr<AccountTask> first;
  {
    // The variables are set just for the first lookup. The checks after this block run without
    // them, so they show that the task keeps the configuration it was made with.
    ScopedEnv endpoint("TOVI_LOGTO_ENDPOINT", "https://env.example.com");
    ScopedEnv client_id("TOVI_LOGTO_CLIENT_ID", "envapp");
    first = account_task(library).value();
  }
  // The folder x is not created here, so this spelling can be matched to lib only by normalising
  // the text. The empty last part adds a trailing slash.
  EXPECT_EQ(account_task(dir.path() / "x" / ".." / "lib" / "").value(), first);
  EXPECT_EQ(first->root, library);
  EXPECT_NE(account_task(dir.path() / "Lib").value(), first);
  // The state is shared with the task's workers, so it is read under the task's mutex.
  std::lock_guard lock(first->mutex);
  EXPECT_TRUE(first->state.config_from_environment);
  EXPECT_EQ(first->state.config->endpoint, "https://env.example.com");
  EXPECT_EQ(first->state.state, "signed_out");
  // No session row to resume: the automatic restore is already spent.
  EXPECT_FALSE(first->state.can_restore_session);
  EXPECT_TRUE(first->state.restore_attempted);
}

TEST(AccountStatus, KeysFollowTheState) {
  AccountState state;
  state.config = AccountConfig{"https://id.example.com", "app", std::string(kDefaultAccountRedirectUri)};
  // The whole object is compared, so a key that is added, removed or renamed fails here. In this
  // idle state the absent account and the absent pending sign-in appear as null.
  EXPECT_EQ(account_status_json(state), (Json{{"supported", true},
                                              {"configured", true},
                                              {"managed", true},
                                              {"configurationEditable", false},
                                              {"configSource", "built_in"},
                                              {"config", auth_config_to_json(*state.config)},
                                              {"state", "signed_out"},
                                              {"message", ""},
                                              {"busy", false},
                                              {"account", nullptr},
                                              {"signedIn", false},
                                              {"onlineVerified", false},
                                              {"canRestoreSession", false},
                                              {"pending", nullptr}}));

  state.state = "connected";
  state.account = Json{{"sub", "u1"}, {"name", "N"}, {"email", nullptr}, {"picture", nullptr}};
  state.access_token = "token";
  state.verified_until = unix_now_secs() + 600;
  // The state holds a bare time; the status wraps it in an object under expiresAt.
  state.pending = 1700000000;
  state.config_from_environment = true;
  state.busy = true;
  state.can_restore_session = true;
  Json status = account_status_json(state);
  EXPECT_EQ(status["signedIn"], true);
  EXPECT_EQ(status["onlineVerified"], true);
  EXPECT_EQ(status["configSource"], "environment");
  EXPECT_EQ(status["pending"], (Json{{"expiresAt", 1700000000}}));
  EXPECT_EQ(status["account"]["sub"], "u1");
  EXPECT_EQ(status["busy"], true);
  EXPECT_EQ(status["canRestoreSession"], true);
  // The access token is set in the state at this point, and the status must not carry it out under
  // this key.
  EXPECT_FALSE(status.contains("accessToken"));

  // The rows separate two answers. signedIn follows the state and the account, so it holds for
  // offline. onlineVerified also needs the connected state, an access token and a verification
  // time that has not passed; the time 1 in the last row is long gone.
  struct Case {
    std::string state;
    bool token;
    uint64_t verified_until;
    bool signed_in;
    bool online;
  };
  const uint64_t later = unix_now_secs() + 600;
  for (const Case& c : std::vector<Case>{{"revoked", true, later, false, false},
                                         {"signed_out", true, later, false, false},
                                         {"offline", true, later, true, false},
                                         {"connected", false, later, true, false},
                                         {"connected", true, 1, true, false}}) {
    // The account set earlier stays in place through the rows, so the first two are not signed in
    // because of their state and not for lack of an account.
    state.state = c.state;
    state.access_token = c.token ? std::optional<std::string>("t") : std::nullopt;
    state.verified_until = c.verified_until;
    status = account_status_json(state);
    EXPECT_EQ(status["signedIn"], c.signed_in) << c.state;
    EXPECT_EQ(status["onlineVerified"], c.online) << c.state;
  }
  // A status can still be built without a configuration: configured turns false and config reads
  // as null.
  state.config.reset();
  EXPECT_EQ(account_status_json(state)["configured"], false);
  EXPECT_TRUE(account_status_json(state)["config"].is_null());
}

// The raw digest has 32 bytes, and its hex form has two characters for each of them. Code that
// encodes the digest itself, such as a PKCE challenge in base64url, needs the raw bytes.
TEST(Sha256Digest, RawBytesOfTheStandardVector) {
  const std::string digest = sha256_digest("abc");
  ASSERT_EQ(digest.size(), 32u);
  EXPECT_EQ(hex_lower(digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace tovi
