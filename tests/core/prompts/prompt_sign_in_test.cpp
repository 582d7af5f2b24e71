// Browser sign-in and sync through a real tovi-core whose credentials live
// in a real keyring (tests/core/runtime/with_keyring.sh), a stand-in browser
// and an OAuth-protected prompt service built on the MCP SDK
// (tests/mcp_client/oauth_prompt_server.mjs): the states the page polls,
// where tokens end up, refresh near expiry, the browser's odd callbacks, a
// cancel while waiting, a refused exchange, disconnecting, and the
// built-in client on its fixed port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tests/core/library/ingest_fixtures.h"
#include "tests/support/fake_browser.h"
#include "tests/support/library_service.h"
#include "tests/support/stand_in_server.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BrowserAct;
using test::in_private_keyring_session;
using test::LibraryService;
using test::StandInOptions;
using test::StandInServer;
using test::TempDir;

constexpr const char* kBuiltinClient = "tovibuiltinclient2026";

StandInServer oauth_service(std::vector<std::string> args = {}) {
  StandInOptions options;
  options.script = "tests/mcp_client/oauth_prompt_server.mjs";
  options.args = std::move(args);
  return StandInServer(options);
}

class PromptSignIn : public ::testing::Test {
 protected:
  TempDir dir;
  test::FakeBrowser browser = test::make_fake_browser(dir / "browser");
  std::optional<LibraryService> core;

  void SetUp() override {
    if (!in_private_keyring_session()) GTEST_SKIP() << "needs tests/core/runtime/with_keyring.sh";
  }

  void start_core(const std::string& tenant_origin = "https://id.tovi-identity.invalid") {
    test::EnvChanges env = browser.env();
    env["TOVI_TEST_IDENTITY_TENANT_ORIGIN"] = tenant_origin;
    env["TOVI_TEST_PROMPT_CLIENT_ID"] = kBuiltinClient;
    env["TOVI_SKILLS_HOME"] = (dir / "home").string();
    core.emplace(dir / "data", env);
  }

  Json status() { return core->result("promptMcpStatus", Json::array()); }

  // Polls the status until the job is over; the distinct states seen on the
  // way, in order, end with the final one.
  std::vector<std::string> states_until_done() {
    std::vector<std::string> seen;
    EXPECT_TRUE(test::eventually([&] {
      const std::string state = status()["state"];
      if (seen.empty() || seen.back() != state) seen.push_back(state);
      return state == "idle" || state == "error";
    }));
    return seen;
  }

  Json stats(const StandInServer& service) { return *parse_json(service.get("/__stats")); }
};

TEST_F(PromptSignIn, SignInSyncsAndKeepsTokensOutOfTheLibrary) {
  StandInServer service = oauth_service();
  const std::string url = service.origin() + "/mcp";
  start_core();
  const Json started = core->result("promptMcpAuth", Json::array({{{"url", "  " + url + " "}}}));
  EXPECT_EQ(started["started"], true);
  EXPECT_EQ(started["url"], url);
  EXPECT_EQ(started["ticket"].get<std::string>().size(), 43u);

  const std::vector<std::string> seen = states_until_done();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "login");
  EXPECT_EQ(seen.back(), "idle");
  const Json end = status();
  EXPECT_EQ(end["msg"], "同步完成：新增 2 条，更新 0 条，Skills 0 项，缩略图 0 张") << end.dump();
  EXPECT_EQ(end["lastResult"]["added"], 2);
  EXPECT_EQ(end["hasCredential"], true);
  EXPECT_EQ(end["authMode"], "oauth");
  EXPECT_EQ(end["needAuth"], false);
  EXPECT_EQ(core->count("SELECT COUNT(*) FROM prompts WHERE title IN ('雨夜城市','静物光影')"), 2);

  // The browser was sent to the authorization endpoint with PKCE, and was
  // shown the success page only after the exchange.
  const std::vector<std::string> opened = browser.opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].starts_with(service.origin() + "/authorize?")) << opened[0];
  EXPECT_NE(opened[0].find("code_challenge_method=S256"), std::string::npos);
  EXPECT_NE(opened[0].find("scope=openid%20skill%3Aread%20prompt%3Aread%20offline_access"), std::string::npos);
  ASSERT_TRUE(browser.wait_pages(1, 120s));
  ASSERT_EQ(browser.pages().size(), 1u);
  EXPECT_NE(browser.pages()[0].find("TOVI MCP 授权完成"), std::string::npos);

  const Json issued = stats(service);
  EXPECT_EQ(issued["registrations"], 1);
  EXPECT_EQ(issued["grants"]["authorization_code"], 1);
  core->core.finish();
  std::string bytes;
  for (const char* name : {"library.db", "library.db-wal"}) {
    if (fs::exists(dir / "data" / name)) bytes += test::read_file(dir / "data" / name);
  }
  ASSERT_FALSE(bytes.empty());
  for (const char* kind : {"access", "refresh"}) {
    ASSERT_FALSE(issued[kind].empty());
    for (const Json& token : issued[kind]) EXPECT_EQ(bytes.find(token.get<std::string>()), std::string::npos) << kind;
  }
}

TEST_F(PromptSignIn, TokensAboutToExpireAreRefreshedByTheNextSync) {
  StandInServer service = oauth_service({"--expires-in", "30"});
  const std::string url = service.origin() + "/mcp";
  start_core();
  core->result("promptMcpAuth", Json::array({{{"url", url}}}));
  ASSERT_EQ(states_until_done().back(), "idle") << status().dump();
  EXPECT_EQ(stats(service)["grants"]["refresh_token"], 0);

  core->result("promptMcpSync", Json::array({{{"url", url}}}));
  ASSERT_EQ(states_until_done().back(), "idle") << status().dump();
  EXPECT_EQ(status()["msg"], "已同步完成，当前库已包含 TOVI 官方最新提示词内容");
  EXPECT_EQ(stats(service)["grants"]["refresh_token"], 1);
  EXPECT_EQ(browser.opened().size(), 1u);

  // Disconnecting forgets the tokens: the service refuses the next sync.
  const Json after = core->result("promptMcpDisconnect", Json::array());
  EXPECT_EQ(after["url"], url);
  EXPECT_EQ(after["hasCredential"], false);
  EXPECT_EQ(after["authMode"], "public");
  EXPECT_EQ(after["state"], "idle");
  EXPECT_EQ(after["msg"], "已断开 MCP 授权凭据");
  core->result("promptMcpSync", Json::array({{{"url", url}, {"autoAuth", false}}}));
  ASSERT_EQ(states_until_done().back(), "error");
  const Json refused = status();
  EXPECT_EQ(refused["msg"], "MCP 服务需要授权访问（HTTP 401）");
  EXPECT_EQ(refused["needAuth"], true);
  EXPECT_EQ(browser.opened().size(), 1u);

  // With autoAuth the refusal sends the user to the browser and the sync
  // is tried once more with the new token.
  core->result("promptMcpSync", Json::array({{{"url", url}}}));
  const std::vector<std::string> seen = states_until_done();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "login"), seen.end());
  EXPECT_EQ(seen.back(), "idle") << status().dump();
  EXPECT_EQ(status()["needAuth"], false);
  EXPECT_EQ(status()["authMode"], "oauth");
  EXPECT_EQ(browser.opened().size(), 2u);
  EXPECT_EQ(stats(service)["grants"]["authorization_code"], 2);
}

TEST_F(PromptSignIn, TheBrowsersWayToTheCallbackDecidesTheEnd) {
  StandInServer service = oauth_service();
  const std::string url = service.origin() + "/mcp";
  start_core();
  struct Case {
    BrowserAct act;
    const char* state;
    const char* msg;
    size_t pages;  // the browser's pages so far
  };
  const Case cases[] = {
      {BrowserAct::WrongStateFirst, "idle", "同步完成：新增 2 条，更新 0 条，Skills 0 项，缩略图 0 张", 2},
      {BrowserAct::FaviconFirst, "idle", "已同步完成，当前库已包含 TOVI 官方最新提示词内容", 4},
      {BrowserAct::NoCode, "error", "用户或授权服务拒绝了访问请求", 5},
  };
  for (const Case& c : cases) {
    browser.act(c.act);
    core->result("promptMcpAuth", Json::array({{{"url", url}}}));
    EXPECT_EQ(states_until_done().back(), c.state);
    EXPECT_EQ(status()["msg"], c.msg);
    // The next browser numbers its pages after this one's.
    ASSERT_TRUE(browser.wait_pages(c.pages, 120s));
  }
  const std::vector<std::string> pages = browser.pages();
  ASSERT_EQ(pages.size(), 5u);
  EXPECT_EQ(pages[0], "");  // 403 for the wrong state
  EXPECT_NE(pages[1].find("TOVI MCP 授权完成"), std::string::npos);
  EXPECT_EQ(pages[2], "");  // 404 for the favicon
  EXPECT_NE(pages[3].find("TOVI MCP 授权完成"), std::string::npos);
  EXPECT_EQ(pages[4], "Authorization cancelled.");
}

TEST_F(PromptSignIn, ACancelWhileWaitingForTheBrowserStaysCancelled) {
  StandInServer service = oauth_service();
  start_core();
  browser.act(BrowserAct::Never);
  core->result("promptMcpAuth", Json::array({{{"url", service.origin() + "/mcp"}}}));
  ASSERT_TRUE(browser.wait_opened(1, 120s));
  EXPECT_EQ(status()["state"], "login");
  const Json cancelled = core->result("promptMcpSync", Json::array({{{"cancel", true}, {"url", "ignored"}}}));
  EXPECT_EQ(cancelled["state"], "idle");
  EXPECT_EQ(cancelled["msg"], "已取消同步");
  // The sign-in notices within a poll and closes its listener.
  const std::string opened = browser.opened()[0];
  const int callback_port = std::atoi(opened.c_str() + opened.find("127.0.0.1%3A") + 12);
  EXPECT_TRUE(test::eventually([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(callback_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
    ::close(fd);
    return refused;
  }));
  EXPECT_EQ(status()["msg"], "已取消同步");
  EXPECT_EQ(status()["state"], "idle");
  EXPECT_EQ(status()["hasCredential"], false);
}

TEST_F(PromptSignIn, ARefusedExchangeShowsTheFailureInTheBrowser) {
  StandInServer service = oauth_service({"--refuse-code"});
  start_core();
  core->result("promptMcpAuth", Json::array({{{"url", service.origin() + "/mcp"}}}));
  EXPECT_EQ(states_until_done().back(), "error");
  EXPECT_EQ(status()["msg"], "令牌交换失败（HTTP 400）");
  EXPECT_EQ(status()["hasCredential"], false);
  // The browser writes down the page once it has it all.
  ASSERT_TRUE(browser.wait_pages(1, 120s));
  ASSERT_EQ(browser.pages().size(), 1u);
  EXPECT_NE(browser.pages()[0].find("令牌交换失败（HTTP 400）"), std::string::npos);
  EXPECT_EQ(browser.pages()[0].find("授权完成"), std::string::npos);
}

TEST_F(PromptSignIn, TheCommandsCheckTheirArguments) {
  start_core();
  EXPECT_EQ(core->error("promptMcpAuth", Json::array({{{"url", "http://prompts.example/mcp"}}})),
            "仅支持 HTTPS 或本机服务");
  EXPECT_EQ(core->error("promptMcpSync", Json::array({{{"url", "https://user@prompts.example/mcp"}}})), "服务地址无效");
  EXPECT_EQ(core->error("promptMcpDisconnect", Json::array({{{"url", "ftp://prompts.example/"}}})),
            "仅支持 HTTPS 或本机服务");
  // Nothing was written by a refused command.
  EXPECT_EQ(status()["state"], "idle");
  EXPECT_EQ(status()["msg"], "");
  // A pasted key skips the browser and is kept for the URL.
  core->result("promptMcpAuth", Json::array({{{"url", "https://127.0.0.1:9/mcp"}, {"key", " k1 "}}}));
  states_until_done();
  EXPECT_TRUE(browser.opened().empty());
  const Json keyed = status();
  EXPECT_EQ(keyed["url"], "https://127.0.0.1:9/mcp");
  EXPECT_EQ(keyed["hasCredential"], true);
  EXPECT_EQ(keyed["authMode"], "key");
}

// The built-in client: an identity tenant without registration, reached
// on the fixed callback port. Registered under a resource lock of its own.
TEST_F(PromptSignIn, FixedPortTheBuiltInClientSignsInOnTheFixedPort) {
  StandInServer tenant = oauth_service({"--builtin", kBuiltinClient});
  const std::string url = tenant.origin() + "/mcp";
  start_core(tenant.origin());
  // The second sign-in comes while the first one's connections linger on
  // the port.
  for (int round = 0; round < 2; ++round) {
    core->result("promptMcpAuth", Json::array({{{"url", url}}}));
    ASSERT_EQ(states_until_done().back(), "idle") << status().dump();
  }
  EXPECT_EQ(status()["authMode"], "oauth");
  EXPECT_EQ(stats(tenant)["registrations"], 0);
  EXPECT_EQ(stats(tenant)["grants"]["authorization_code"], 2);
  ASSERT_EQ(browser.opened().size(), 2u);
  EXPECT_NE(browser.opened()[0].find("client_id=" + std::string(kBuiltinClient)), std::string::npos);
  EXPECT_NE(browser.opened()[0].find("redirect_uri=http%3A%2F%2F127.0.0.1%3A38927%2Fauth%2Fcallback"),
            std::string::npos);

  // The port taken by another program.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(38927);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(holder, 1), 0);
  core->result("promptMcpAuth", Json::array({{{"url", url}}}));
  EXPECT_EQ(states_until_done().back(), "error");
  EXPECT_TRUE(status()["msg"].get<std::string>().starts_with(
      "本地 OAuth 回调端口 38927 已被占用，请稍后重试或在「Bearer 密钥」栏粘贴个人 MCP 令牌: "))
      << status()["msg"];
  ::close(holder);
  EXPECT_EQ(browser.opened().size(), 2u);
}

}  // namespace
}  // namespace tovi
