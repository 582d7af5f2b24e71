// A whole browser sign-in to an OAuth-protected MCP platform written with
// the SDK (tests/mcp_client/oauth_platform.mjs), with the stand-in browser
// as the desktop's default for web addresses: the browser's ways of coming
// back, a cancel during the wait, and then sessions on the stored tokens
// (tool listing, paged canvases, reading one, a refresh). The full run
// stores its tokens in a real keyring (inside with_keyring.sh).
#include <chrono>
#include <future>
#include <thread>

#include "core/accounts/gateway_canvases.h"
#include "core/accounts/gateway_oauth.h"
#include "core/runtime/settings_store.h"
#include "shared/platform_desktop.h"
#include "tests/core/accounts/gateway_fixtures.h"
#include "tests/support/fake_browser.h"

namespace tovi::gateway_sign_in_test {
namespace {

namespace fs = std::filesystem;
using test::BrowserAct;
using test::in_private_keyring_session;
using test::StandInServer;

constexpr const char* kAccepted = "ToviDesign: you can close this window.";

StandInServer oauth_platform(bool json_replies) {
  test::StandInOptions options;
  options.script = "tests/mcp_client/oauth_platform.mjs";
  if (json_replies) options.args = {"--json"};
  return StandInServer(options);
}

Json platform_stats(const StandInServer& platform) {
  auto stats = parse_json(platform.get("/__stats"));
  return stats ? *stats : Json();
}

// The stand-in browser as this process's default for web addresses. The
// desktop's application lookup reads its configuration once per process,
// so each test that opens a browser runs in its own (as ctest runs them).
struct BrowserScope {
  test::TempDir dir;
  test::FakeBrowser browser = test::make_fake_browser(dir.path() / "browser");
  std::vector<std::unique_ptr<test::ScopedEnv>> env;
  BrowserScope() {
    for (const auto& [name, value] : browser.env())
      env.push_back(std::make_unique<test::ScopedEnv>(name, value.c_str()));
  }
};

class GatewaySignIn : public test::GatewayLibrary {
 protected:
  BrowserScope scope;
  const test::FakeBrowser& browser = scope.browser;

  void start_job(const Gateway& gateway, const std::string& ticket) {
    ASSERT_TRUE(update_gateway_state(gateway, state, Json{{"ticket", ticket}}));
  }
};

TEST_F(GatewaySignIn, TheBrowsersWaysBack) {
  StandInServer platform = oauth_platform(true);
  const Gateway gateway{"c1", "Platform", "c1", "login", platform.origin() + "/mcp"};
  struct Case {
    BrowserAct act;
    std::vector<std::string> pages;
    std::string error;  // empty: signed in
  };
  const std::vector<Case> cases = {
      {BrowserAct::FaviconFirst, {"", kAccepted}, ""},
      {BrowserAct::WrongStateFirst, {"", kAccepted}, ""},
      {BrowserAct::NoCode, {"Authorization cancelled."}, "用户或服务拒绝授权"},
  };
  size_t pages_before = 0;
  for (const Case& c : cases) {
    start_job(gateway, "t1");
    browser.act(c.act);
    const Status signed_in = oauth_authorize(state, gateway, "t1");
    if (c.error.empty()) {
      ASSERT_TRUE(signed_in) << signed_in.error().joined();
    } else {
      ASSERT_FALSE(signed_in);
      EXPECT_EQ(signed_in.error().message, c.error);
    }
    ASSERT_TRUE(browser.wait_pages(pages_before + c.pages.size(), std::chrono::seconds(120)));
    const std::vector<std::string> pages = browser.pages();
    EXPECT_EQ(std::vector<std::string>(pages.begin() + static_cast<long>(pages_before), pages.end()), c.pages);
    pages_before = pages.size();
  }
  // Each attempt registered once and opened one authorization address.
  const std::vector<std::string> opened = browser.opened();
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_TRUE(opened[0].starts_with(platform.origin() + "/authorize?client_id="));
  EXPECT_NE(opened[0].find("&code_challenge_method=S256&redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos);
  EXPECT_EQ(opened[0].find("scope="), std::string::npos);
  const Json stats = platform_stats(platform);
  EXPECT_EQ(stats["registrations"], 3);
  EXPECT_EQ(stats["grants"]["authorization_code"], 2);
}

TEST_F(GatewaySignIn, ACancelDuringTheWaitEndsItAndStoresNothing) {
  StandInServer platform = oauth_platform(true);
  const Gateway gateway{"c1", "Platform", "c1", "login", platform.origin() + "/mcp"};
  start_job(gateway, "t1");
  browser.act(BrowserAct::Never);
  AppState own = test::open_test_library(library);
  auto signing_in = std::async(std::launch::async, [&] { return oauth_authorize(own, gateway, "t1"); });
  ASSERT_TRUE(browser.wait_opened(1, std::chrono::seconds(120)));
  start_job(gateway, "t2");
  const Status ended = signing_in.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "操作已取消");
  EXPECT_TRUE(stored_credential(gateway).is_null());
  EXPECT_TRUE(setting("c1").is_null());
}

// Sign in to LibTV on a platform at another address, then use the tokens:
// the tool listing with its repeating cursor, the paged listing with its
// teams, reading a canvas, and a refresh when the token runs out in 59 s.
void sign_in_and_use(AppState& state, const test::FakeBrowser& browser, bool json_replies) {
  StandInServer platform = oauth_platform(json_replies);
  const Gateway libtv{"libtv", "LibTV", "lt", "login", platform.origin() + "/mcp"};
  ASSERT_TRUE(update_gateway_state(libtv, state, Json{{"ticket", "t1"}}));
  browser.act(BrowserAct::Follow);
  const Status signed_in = oauth_authorize(state, libtv, "t1");
  ASSERT_TRUE(signed_in) << signed_in.error().joined();
  ASSERT_EQ(browser.opened().size(), 1u);
  EXPECT_NE(browser.opened()[0].find("&scope=libtv%3Aaccount%3Aread%20libtv%3Aproject%3Aread&"), std::string::npos);

  auto credential = read_gateway_credential(state.db, state.data_dir, gateway_credential_key(libtv));
  ASSERT_TRUE(credential) << credential.error().joined();
  ASSERT_TRUE(*credential);
  const Json tokens = (**credential)["tokens"];
  EXPECT_TRUE(tokens["access"].get<std::string>().starts_with("at-"));
  EXPECT_TRUE(tokens["refresh"].get<std::string>().starts_with("rt-"));
  EXPECT_FALSE(tokens["client_id"].get<std::string>().empty());
  EXPECT_GT(tokens["exp"].get<int64_t>(), now_ms() + 3500000);
  auto config = read_setting_json(state.db, "libtv", Json());
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)["verified"], true);
  EXPECT_EQ((*config)["hasCredential"], true);
  EXPECT_FALSE(config->contains("tokens"));

  auto session = open_gateway_session(state, libtv);
  ASSERT_TRUE(session) << session.error().joined();
  EXPECT_EQ(session->token, tokens["access"]);
  EXPECT_FALSE(session->mcp_session_id.empty());
  EXPECT_EQ(session->tools.size(), 4u);
  auto canvases = list_canvases(*session);
  ASSERT_TRUE(canvases) << canvases.error().joined();
  std::vector<std::string> ids;
  for (const Json& canvas : *canvases) ids.push_back(canvas["session"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p42-1", "p43-1"}));
  auto items = read_canvas_items(*session, "p3");
  ASSERT_TRUE(items) << items.error().joined();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0]["key"], "https://cdn.example.test/p3/fox.png");
  EXPECT_EQ((*items)[0]["prompt"], "a red fox");
  EXPECT_EQ((*items)[1]["kind"], "video");
  EXPECT_EQ((*items)[1]["upload"], true);

  Json calls = platform_stats(platform)["calls"];
  std::vector<Json> lists;
  std::vector<Json> project_pages;
  for (const Json& call : calls) {
    if (call["method"] == "tools/list") lists.push_back(call["cursor"]);
    if (call["method"] == "tools/call" && call["name"] == "list_projects") project_pages.push_back(call["arguments"]);
  }
  EXPECT_EQ(lists, (std::vector<Json>{nullptr, "again"}));
  // Pages of 5 while they say there is more, until a page repeats.
  EXPECT_EQ(
      project_pages,
      (std::vector<Json>{
          Json{{"page", 1}, {"pageSize", 5}}, Json{{"page", 2}, {"pageSize", 5}}, Json{{"page", 3}, {"pageSize", 5}},
          Json{{"page", 1}, {"pageSize", 5}, {"teamId", 42}}, Json{{"page", 2}, {"pageSize", 5}, {"teamId", 42}},
          Json{{"page", 1}, {"pageSize", 5}, {"teamId", 43}}, Json{{"page", 2}, {"pageSize", 5}, {"teamId", 43}}}));

  // The token runs out in 59 s: the next open refreshes it.
  Json soon = **credential;
  soon["tokens"]["exp"] = now_ms() + 59000;
  ASSERT_TRUE(write_gateway_credential(state.db, state.data_dir, gateway_credential_key(libtv), soon));
  auto refreshed = open_gateway_session(state, libtv);
  ASSERT_TRUE(refreshed) << refreshed.error().joined();
  EXPECT_NE(refreshed->token, tokens["access"]);
  EXPECT_EQ(platform_stats(platform)["grants"]["refresh_token"], 1);
  auto after = read_gateway_credential(state.db, state.data_dir, gateway_credential_key(libtv));
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((**after)["tokens"]["access"], refreshed->token);
  EXPECT_NE((**after)["tokens"]["refresh"], tokens["refresh"]);
}

TEST_F(GatewaySignIn, EventStreamPlatformInUse) { sign_in_and_use(state, browser, false); }

// The same run with the tokens in gnome-keyring instead of the in-memory
// store: JSON replies this time.
TEST(RealKeyringGatewayTest, SignInStoresTokensInTheKeyring) {
  if (!in_private_keyring_session()) GTEST_SKIP() << "needs tests/core/runtime/with_keyring.sh";
  test::TempDir dir;
  AppState state = test::open_test_library(fs::canonical(dir.path()) / "library");
  BrowserScope scope;
  sign_in_and_use(state, scope.browser, true);
}

}  // namespace
}  // namespace tovi::gateway_sign_in_test
