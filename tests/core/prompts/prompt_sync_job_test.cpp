// The prompt sync job in process: count merging, the bearer it settles on
// (pasted key, stored key, tokens refreshed near expiry against a stand-in
// token endpoint), whole jobs against the SDK-built catalogue service with
// their final state, the forgiven site step, and a thread that cannot start.
#include "core/prompts/prompt_sync_job.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/prompts/prompt_credentials.h"
#include "core/prompts/prompt_sync_state.h"
#include "core/runtime/settings_store.h"
#include "shared/platform_desktop.h"
#include "tests/support/memory_credentials.h"
#include "tests/support/stand_in_server.h"
#include "tests/support/test_support.h"

namespace tovi::prompt_sync_job_test {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::StandInOptions;
using test::StandInServer;
using test::TempDir;

// In the first case added is 1 + 3 = 4 and updated is 2 + 1 = 3, so totalFetched is 7; skills (2)
// and skipped (5) stay out of that total. The extra field shards is dropped, while thumbsCached
// comes through unchanged from the start value.
TEST(MergeSyncCounts, AddsTheFourCountsAndSetsTheTotal) {
  const Json start = {{"ok", true}, {"added", 1}, {"updated", 2}, {"skills", 0}, {"skipped", 0}, {"thumbsCached", 4}};
  // A count that is not a whole number adds nothing: the string "3", 1.5 and null leave 1, 2 and 0
  // as they were. A result that is an array behaves the same way, yet totalFetched is still set,
  // to 1 + 2 = 3.
  const std::pair<Json, Json> cases[] = {
      {Json{{"added", 3}, {"updated", 1}, {"skills", 2}, {"skipped", 5}, {"shards", 9}}, Json{{"ok", true},
                                                                                              {"added", 4},
                                                                                              {"updated", 3},
                                                                                              {"skills", 2},
                                                                                              {"skipped", 5},
                                                                                              {"thumbsCached", 4},
                                                                                              {"totalFetched", 7}}},
      {Json{{"added", "3"}, {"updated", 1.5}, {"skills", nullptr}}, Json{{"ok", true},
                                                                         {"added", 1},
                                                                         {"updated", 2},
                                                                         {"skills", 0},
                                                                         {"skipped", 0},
                                                                         {"thumbsCached", 4},
                                                                         {"totalFetched", 3}}},
      {Json::array(), Json{{"ok", true},
                           {"added", 1},
                           {"updated", 2},
                           {"skills", 0},
                           {"skipped", 0},
                           {"thumbsCached", 4},
                           {"totalFetched", 3}}},
  };
  for (const auto& [result, merged] : cases) EXPECT_EQ(merge_sync_counts(start, result), merged) << result.dump();
}

// Members are built top to bottom and destroyed in reverse, so dir has to stay first: the library
// and the skills home lie inside it, and it must outlast the open database.
class SyncJobTest : public ::testing::Test {
 protected:
  TempDir dir;
  AppState app = test::open_test_library(dir / "data");
  test::ScopedMemoryStore store;
  ScopedEnv skills{"TOVI_SKILLS_HOME", (dir / "home").c_str()};
  const std::string url = "http://127.0.0.1:9/mcp";

  // Reads the raw settings document and not the status reply, so a test sees just what was
  // written, without defaults filled in.
  Json state() { return *read_setting_json(app.db, "prompt_mcp", Json()); }
  Json credential(const std::string& for_url) { return load_prompt_mcp_credential(app.data_dir, for_url); }
  // Tokens are kept per URL, so a test must store them under the address it later asks with. A
  // failing ASSERT returns from this helper alone; the calling test goes on.
  void store_tokens(const std::string& for_url, const Json& tokens) {
    ASSERT_TRUE(save_prompt_mcp_credential(app.data_dir, for_url, Json{{"tokens", tokens}}));
  }
  // Runs a whole job on this thread under a ticket it owns.
  void run_job(PromptSyncRequest request) {
    // The document must carry the job's own ticket before the job runs, or its writes are refused
    // like those of a cancelled job. Passing nullopt writes without testing the ticket.
    ASSERT_TRUE(update_prompt_sync_state(app, std::nullopt, Json{{"ticket", "job"}}));
    prompt_sync_job(app, PromptSyncJob{app.data_dir, app.resources_dir, "job", std::move(request)});
  }
};

TEST_F(SyncJobTest, APastedKeyIsStoredAndWins) {
  store_tokens(url, {{"access", "oauth-access"}, {"exp", 0}});
  // The pasted text is trimmed before it is used and stored, here from "  pasted \n" to "pasted".
  // A key of blanks counts as no key, which is why the last call falls back to the stored one.
  auto bearer = refresh_prompt_mcp_token(app, url, "  pasted \n");
  ASSERT_TRUE(bearer) << bearer.error().joined();
  EXPECT_EQ(*bearer, "pasted");
  EXPECT_EQ(credential(url)["key"], "pasted");
  // Saving a key leaves the tokens in place. They would still be usable, since an exp of 0 means
  // no expiry, so the key really takes precedence here and does not just fill a gap.
  EXPECT_EQ(credential(url)["tokens"]["access"], "oauth-access");
  // Comparing the whole document also shows that the key itself does not reach the settings, just
  // the fact that a credential exists and its kind.
  EXPECT_EQ(state(), (Json{{"url", url}, {"hasCredential", true}, {"authMode", "key"}, {"needAuth", false}}));
  // Later syncs without a key use the stored one.
  EXPECT_EQ(*refresh_prompt_mcp_token(app, url, "   "), "pasted");
}

TEST_F(SyncJobTest, StoredTokensAreUsedOrLeftOut) {
  // An exp of 0, or one that is not a number, counts as no expiry. Otherwise the time left
  // decides: 61000 ms ahead is used as it is, while 59000 ms ahead sets off a refresh in the next
  // test.
  const std::pair<Json, std::optional<std::string>> cases[] = {
      {Json{{"access", "a1"}, {"exp", 0}}, "a1"},
      {Json{{"access", "a2"}, {"exp", now_ms() + 61000}}, "a2"},
      {Json{{"access", "a3"}, {"exp", "soon"}}, "a3"},
      // Expired without what a refresh needs: no bearer at all.
      {Json{{"access", "a4"}, {"exp", 1}, {"client_id", "c"}}, std::nullopt},
      {Json{{"access", "a5"}, {"exp", 1}, {"refresh", "r"}}, std::nullopt},
      {Json{{"access", ""}, {"exp", 0}, {"refresh", "r"}}, std::nullopt},
  };
  for (const auto& [tokens, bearer] : cases) {
    store_tokens(url, tokens);
    auto got = refresh_prompt_mcp_token(app, url, std::nullopt);
    // Having no bearer is a success that holds nullopt, not an error. So the result is tested
    // first, and the optional inside it is compared afterwards.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, bearer) << tokens.dump();
  }
  // The tokens stored above for url are not offered to another address.
  EXPECT_EQ(*refresh_prompt_mcp_token(app, "https://none.example/mcp", std::nullopt), std::nullopt);
}

TEST_F(SyncJobTest, TokensNearExpiryAreRefreshedAndKept) {
  const fs::path routes = dir / "routes.json";
  test::write_file(routes, Json{{"/token", {{"json", {{"access_token", "fresh"}, {"expires_in", 120}}}}},
                                {"/refused", {{"status", 400}, {"json", {{"error", "invalid_grant"}}}}}}
                               .dump());
  StandInOptions options;
  options.routes = routes;
  StandInServer auth(options);
  // With 59 seconds left the token is still valid but already inside the refresh margin. Unlike
  // the incomplete sets in the test before, this one has what a refresh needs: refresh token,
  // client id and endpoint.
  const Json tokens = {{"access", "stale"},
                       {"refresh", "r1"},
                       {"client_id", "c1"},
                       {"client_secret", "s1"},
                       {"exp", now_ms() + 59000},
                       {"resource", "https://res.example/mcp"},
                       {"token_endpoint", auth.origin() + "/token"}};
  store_tokens(url, tokens);
  auto bearer = refresh_prompt_mcp_token(app, url, std::nullopt);
  ASSERT_TRUE(bearer);
  EXPECT_EQ(*bearer, "fresh");
  const Json kept = credential(url)["tokens"];
  EXPECT_EQ(kept["access"], "fresh");
  EXPECT_EQ(kept["refresh"], "r1");  // the reply brought none
  // expires_in is in seconds and exp in milliseconds, so 120 becomes about now + 120000. Asking
  // for more than 100000 leaves 20 seconds for a slow machine.
  EXPECT_GT(kept["exp"].get<int64_t>(), now_ms() + 100000);
  EXPECT_EQ(kept["client_secret"], "s1");
  // The stored endpoint is asked directly and once, with no lookup request before it.
  EXPECT_EQ(auth.requested_paths(), std::vector<std::string>{"/token"});

  // A refused refresh leaves the sync without a bearer.
  Json refused = tokens;
  refused["token_endpoint"] = auth.origin() + "/refused";
  // The stale set has to be stored again: after the refresh above the kept exp lies two minutes
  // ahead, and no second refresh would be tried.
  store_tokens(url, refused);
  EXPECT_EQ(*refresh_prompt_mcp_token(app, url, std::nullopt), std::nullopt);
}

// A request for the URL, every other choice at its default.
PromptSyncRequest sync_of(const std::string& url, std::optional<std::string> key = std::nullopt) {
  PromptSyncRequest request;
  request.url = url;
  request.key = std::move(key);
  return request;
}

StandInOptions catalog_server(std::vector<std::string> args = {}) {
  StandInOptions options;
  options.script = "tests/mcp_client/catalog_server.mjs";
  options.args = std::move(args);
  return options;
}

TEST_F(SyncJobTest, AJobEndsIdleWithItsCounts) {
  StandInServer service(catalog_server());
  const std::string service_url = service.origin() + "/mcp";
  // The key is given in the first run alone. It is stored under service_url, so the second run
  // finds it there.
  run_job(sync_of(service_url, "k"));
  const Json end = state();
  EXPECT_EQ(end["state"], "idle");
  EXPECT_EQ(end["msg"], "同步完成：新增 19 条，更新 0 条，Skills 2 项，缩略图 0 张");
  EXPECT_EQ(end["lastResult"], (Json{{"ok", true},
                                     {"added", 19},
                                     {"updated", 0},
                                     {"skills", 2},
                                     {"skipped", 0},
                                     {"thumbsCached", 0},
                                     {"totalFetched", 19}}));
  EXPECT_GT(end["lastSync"].get<int64_t>(), 0);
  EXPECT_EQ(end["authMode"], "key");
  // Nothing new the second time.
  run_job(sync_of(service_url));
  EXPECT_EQ(state()["msg"], "已同步完成，当前库已包含 TOVI 官方最新提示词内容");
}

TEST_F(SyncJobTest, AServiceDemandingSignInWithoutAutoAuthEndsInError) {
  StandInServer service(catalog_server({"--deny", "initialize:401"}));
  PromptSyncRequest request = sync_of(service.origin() + "/mcp");
  // With auto_auth off, the 401 ends the job in error and sets needAuth, so the state does not
  // move on to a login.
  request.auto_auth = false;
  run_job(request);
  const Json end = state();
  EXPECT_EQ(end["state"], "error");
  EXPECT_EQ(end["msg"], "MCP 服务需要授权访问（HTTP 401）");
  EXPECT_EQ(end["needAuth"], true);
}

TEST_F(SyncJobTest, TheSiteStepsFailureIsForgivenOrReported) {
  // The service's own host counts as the official site here.
  ScopedEnv official("TOVI_TEST_OFFICIAL_SITE_DOMAIN", "127.0.0.1");
  StandInServer service(catalog_server());
  // The catalogue succeeds here and the site step fails, and the job still ends idle with the
  // catalogue's 19 prompts. Below the catalogue fails as well, and the job then reports the site
  // step's message instead of the HTTP 500.
  run_job(sync_of(service.origin() + "/mcp"));
  EXPECT_EQ(state()["state"], "idle");
  EXPECT_EQ(state()["lastResult"]["added"], 19);

  StandInServer failing(catalog_server({"--deny", "initialize:500"}));
  run_job(sync_of(failing.origin() + "/mcp"));
  EXPECT_EQ(state()["state"], "error");
  // Nothing answers at the site's built-in origin.
  EXPECT_EQ(state()["msg"], "未能从 TOVI 官方页面解析到提示词分片数据，请检查网络或填写个人 Bearer 令牌");
  EXPECT_EQ(state()["needAuth"], false);
}

TEST_F(SyncJobTest, ACancelledJobLeavesTheCancelState) {
  StandInServer service(catalog_server());
  ASSERT_TRUE(update_prompt_sync_state(app, std::nullopt, Json{{"ticket", "job"}}));
  ASSERT_TRUE(
      update_prompt_sync_state(app, std::nullopt, Json{{"ticket", ""}, {"state", "idle"}, {"msg", "已取消同步"}}));
  // Calls the job directly, because run_job would write the ticket "job" again and undo the
  // cancel. The job's ticket no longer matches the document, so nothing it does may show there.
  prompt_sync_job(app, PromptSyncJob{app.data_dir, app.resources_dir, "job", sync_of(service.origin() + "/mcp")});
  EXPECT_EQ(state(), (Json{{"ticket", ""}, {"state", "idle"}, {"msg", "已取消同步"}}));
}

TEST_F(SyncJobTest, AThreadThatCannotStartLeavesAnError) {
  const ThreadStarter refuse = [](std::function<void()>) -> Status { return UserError("无法启动后台线程", {"no"}); };
  PromptSyncRequest login = sync_of(url);
  login.login = true;
  // The refusal is returned to the caller and also written to the document, so a client that only
  // polls the state learns of it too. URL and ticket stay beside the error.
  auto started = start_prompt_sync(app, login, refuse);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().joined(), "无法启动后台线程: no");
  const Json end = state();
  EXPECT_EQ(end["state"], "error");
  EXPECT_EQ(end["msg"], "无法启动后台线程: no");
  EXPECT_EQ(end["url"], url);
  EXPECT_EQ(end["ticket"].get<std::string>().size(), 43u);

  // A started job answers at once with its ticket, written as "login".
  std::function<void()> body;
  // The starter keeps the body without running it, so the document stays as start_prompt_sync left
  // it and can be checked without racing a job.
  auto ok = start_prompt_sync(app, login, [&](std::function<void()> b) -> Status {
    body = std::move(b);
    return {};
  });
  ASSERT_TRUE(ok) << ok.error().joined();
  EXPECT_EQ((*ok)["started"], true);
  EXPECT_EQ((*ok)["url"], url);
  EXPECT_EQ(state()["ticket"], (*ok)["ticket"]);
  EXPECT_EQ(state()["state"], "login");
  EXPECT_EQ(state()["msg"], "正在打开浏览器完成 TOVI MCP 授权…");
  // The pid is what lets the status tell a job of this process from one left behind by another.
  EXPECT_EQ(state()["pid"], static_cast<int64_t>(::getpid()));
  EXPECT_TRUE(body);
}

}  // namespace
}  // namespace tovi::prompt_sync_job_test
