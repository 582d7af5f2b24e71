// Gateway sessions against the bare platform of gateway_server.mjs: the MCP
// transport (ids, headers, JSON and event-stream replies, errors, replies
// nested too deep), opening sessions by auth mode (keys, NeoWoW's local
// configuration, token refreshes and their race), NeoWoW's envelope and the
// shapes of a tool result.
#include "core/accounts/gateway_session.h"

#include <fstream>
#include <thread>

#include "core/accounts/gateway_oauth.h"
#include "shared/platform_desktop.h"
#include "tests/core/accounts/gateway_fixtures.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::bare_session;
using test::requests_to;
using test::StandInServer;

// The headers a request carried, in order, without the ones curl adds on
// its own (its host, agent, length and catch-all Accept).
std::vector<std::pair<std::string, std::string>> sent_headers(const Json& raw) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // The array alternates name and value, so the loop moves by two. The bound i + 1 < size keeps
  // raw[i + 1] in range, also for an empty array.
  for (size_t i = 0; i + 1 < raw.size(); i += 2) {
    const std::string name = raw[i];
    const std::string value = raw[i + 1];
    // Accept is dropped only with curl's own value, so an Accept that the session code sets stays
    // visible to the tests.
    if (name == "Host" || name == "User-Agent" || name == "Content-Length" || (name == "Accept" && value == "*/*"))
      continue;
    pairs.emplace_back(name, value);
  }
  return pairs;
}

TEST(GatewayTransport, IdsHeadersAndSessionIdFollowTheMessages) {
  StandInServer server(test::gateway_server_options());
  GatewaySession session = bare_session("c1", server.origin() + "/mcp/echo");

  // Keys are given as b, a and compared below as parsed values, where order does not count. The
  // written text is pinned only by the raw body check on the notification.
  auto first = gateway_mcp_request(session, "initialize", Json{{"b", 1}, {"a", nullptr}});
  ASSERT_TRUE(first) << first.error().joined();
  EXPECT_EQ((*first)["request"],
            (Json{{"id", 1}, {"jsonrpc", "2.0"}, {"method", "initialize"}, {"params", {{"a", nullptr}, {"b", 1}}}}));
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The comparison is ordered and complete: before the platform has handed out a session id, no
  // mcp-session-id header may appear.
  EXPECT_EQ(sent_headers((*first)["headers"]), (Headers{{"Content-Type", "application/json"},
                                                        {"Accept", "application/json, text/event-stream"},
                                                        {"Authorization", "Bearer tok"}}));
  // The id arrives with the reply and is kept in the session passed in, so the same object has to
  // be used for the requests that follow.
  EXPECT_EQ(session.mcp_session_id, "sess-1");

  // A notification carries no id and yields null, yet it still uses up a number: the first request
  // is 1, this one counts as 2, and the next request goes out as 3.
  auto note = gateway_mcp_request(session, "notifications/initialized", Json::object());
  ASSERT_TRUE(note) << note.error().joined();
  EXPECT_TRUE(note->is_null());
  // Null params are sent as an explicit null; the key is not left out.
  auto third = gateway_mcp_request(session, "tools/list", nullptr);
  ASSERT_TRUE(third) << third.error().joined();
  EXPECT_EQ((*third)["request"]["id"], 3);
  EXPECT_TRUE((*third)["request"].contains("params"));
  EXPECT_TRUE((*third)["request"]["params"].is_null());
  EXPECT_EQ(sent_headers((*third)["headers"]).back(),
            (std::pair<std::string, std::string>{"mcp-session-id", "sess-1"}));
  EXPECT_EQ(session.request_counter, 3u);

  const auto logged = requests_to(server, "/mcp/echo");
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[1]["body"], R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");

  // WorkRally is offered JSON only.
  GatewaySession workrally = bare_session("workrally", server.origin() + "/mcp/echo");
  auto json_only = gateway_mcp_request(workrally, "ping", Json::object());
  ASSERT_TRUE(json_only);
  // Index 1 is the Accept header, right after Content-Type.
  EXPECT_EQ(sent_headers((*json_only)["headers"])[1],
            (std::pair<std::string, std::string>{"Accept", "application/json"}));
}

TEST(GatewayTransport, RepliesAndFailuresByShape) {
  StandInServer server(test::gateway_server_options());
  struct Case {
    std::string path;
    // Empty means the request has to fail with `error`. A Json() is a present value and means
    // success with a null result.
    std::optional<Json> result;
    std::string error;
  };
  // Failures fall into three kinds: a reply that can't be read, an error whose code goes into the
  // brackets as number or string (empty brackets when there is none), and a failed HTTP status.
  const std::vector<Case> cases = {
      {"stream", Json{{"which", "answer"}}, ""},
      {"other-id", Json{{"which", "other id"}}, ""},
      {"batch", Json(), ""},
      {"no-result", Json(), ""},
      {"null-error", Json{{"fine", true}}, ""},
      {"string-id", std::nullopt, "MCP 响应无法解析"},
      {"negative-error", std::nullopt, "MCP 请求失败（-32602）"},
      {"string-error", std::nullopt, "MCP 请求失败（E1）"},
      {"no-code-error", std::nullopt, "MCP 请求失败（）"},
      {"deep", std::nullopt, "MCP 响应无法解析"},
      {"deep-stream", std::nullopt, "MCP 响应无法解析"},
      {"server-error", std::nullopt, "服务返回 HTTP 500"},
  };
  for (const Case& c : cases) {
    GatewaySession session = bare_session("c1", server.origin() + "/mcp/" + c.path);
    // Starting from 6 shows that the counter moves on by one to 7 in failing cases too, so a
    // failed request does not give its number back.
    session.request_counter = 6;
    auto reply = gateway_mcp_request(session, "tools/call", Json::object());
    EXPECT_EQ(session.request_counter, 7u) << c.path;
    // This tests whether a value is present, not what it is, so the cases expecting null take the
    // success branch.
    if (c.result) {
      ASSERT_TRUE(reply) << c.path << ": " << reply.error().joined();
      EXPECT_EQ(*reply, *c.result) << c.path;
    } else {
      ASSERT_FALSE(reply) << c.path;
      EXPECT_EQ(reply.error().message, c.error) << c.path;
    }
  }
  // A failed status keeps the stored session id.
  GatewaySession session = bare_session("c1", server.origin() + "/mcp/server-error");
  // Set by hand, because this session has not yet had a reply that could supply an id.
  session.mcp_session_id = "kept";
  EXPECT_FALSE(gateway_mcp_request(session, "tools/list", Json::object()));
  EXPECT_EQ(session.mcp_session_id, "kept");
}

TEST(GatewayTransport, ToolResultShapes) {
  StandInServer server(test::gateway_server_options());
  GatewaySession session = bare_session("c1", server.origin() + "/mcp/platform");
  struct Case {
    std::string tool;
    Json expected;
  };
  // A tool result can be any JSON type, here objects, a plain string and an array, so callers
  // can't assume an object. The "args" tool gives back x = 1, which shows that the arguments
  // reached it.
  for (const Case& c : std::vector<Case>{{"text_json", Json{{"a", 1}}},
                                         {"text_plain", Json("hello")},
                                         {"null_structured", Json::array({1, 2})},
                                         {"args", Json{{"args", {{"x", 1}}}}}}) {
    auto result = gateway_call_tool(session, c.tool, Json{{"x", 1}});
    ASSERT_TRUE(result) << c.tool << ": " << result.error().joined();
    EXPECT_EQ(*result, c.expected) << c.tool;
  }
  auto broken = gateway_call_tool(session, "broken", Json::object());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "读取工具 broken 执行失败");
  // Only entries whose "text" is a string count: the number 1 and the entry without "text" are
  // skipped, while the empty string is kept, leaving "a" and "".
  EXPECT_EQ(collect_text_content(Json::parse(R"([{"text":"a"},{"text":1},{"x":"y"},{"text":""}])")),
            (std::vector<std::string>{"a", ""}));
}

// The base fixture supplies the library `state`, the temporary `dir` and the helpers that store
// and read credentials and settings.
class GatewaySessions : public test::GatewayLibrary {};

TEST_F(GatewaySessions, KeyGatewaysListTheirTools) {
  StandInServer server(test::gateway_server_options());
  struct Case {
    std::string variant;
    // How many tools/list requests opening the session is expected to make.
    size_t lists;
  };
  // Listing ends after 2 requests when the cursor comes back as "same", after 60 in the "fresh"
  // case, and after 1 when the first page is the last.
  for (const Case& c : std::vector<Case>{{"repeat", 2}, {"fresh", 60}, {"once", 1}}) {
    // Each case gets its own server because the log is counted from its beginning.
    StandInServer fresh(test::gateway_server_options());
    const Gateway gateway{"c7", "Mine", "c7", "key", fresh.origin() + "/mcp/platform/" + c.variant};
    store_credential(gateway, Json{{"key", "k7"}});
    auto session = open_gateway_session(state, gateway);
    ASSERT_TRUE(session) << c.variant << ": " << session.error().joined();
    EXPECT_EQ(session->mcp_session_id, "plat-1");
    const auto logged = requests_to(fresh, "/mcp/platform");
    // Two handshake messages, initialize and the initialized notification, come before the
    // listing, so "once" logs 3 requests, "repeat" 4 and "fresh" 62. The path given to requests_to
    // matches as a prefix, as the variant follows it.
    ASSERT_EQ(logged.size(), 2 + c.lists) << c.variant;
    EXPECT_EQ(parse_json(logged[0]["body"].get<std::string>()).value()["params"],
              (Json{{"capabilities", Json::object()},
                    {"clientInfo", {{"name", "ToviDesign"}, {"version", "1.0.0"}}},
                    {"protocolVersion", "2025-06-18"}}));
    // The first listing sends empty params without a cursor; from the second on, the cursor of the
    // page before is passed along.
    EXPECT_EQ(parse_json(logged[2]["body"].get<std::string>()).value()["params"], Json::object());
    if (c.lists > 1) {
      EXPECT_EQ(parse_json(logged[3]["body"].get<std::string>()).value()["params"]["cursor"],
                c.variant == "repeat" ? "same" : "c1");
    }
    EXPECT_EQ(session->tools.size(), c.lists + 1) << c.variant;  // tool_1..n and "again"
    // "again" is listed on every page with that page's number. Tools are keyed by name and the
    // last definition wins, so "repeat" ends with tool_1, tool_2 and "again" with n = 2.
    EXPECT_EQ(session->tools["again"], (Json{{"n", c.lists}}));
  }
}

TEST_F(GatewaySessions, KeysByGateway) {
  StandInServer server(test::gateway_server_options());
  // WorkRally opens without a request on its fixed table.
  const Gateway workrally{"workrally", "WorkRally", "wr", "key", server.origin() + "/mcp/workrally"};
  store_credential(workrally, Json{{"key", "wk"}});
  auto opened = open_gateway_session(state, workrally);
  ASSERT_TRUE(opened) << opened.error().joined();
  EXPECT_EQ(opened->token, "wk");
  EXPECT_EQ(opened->tools.size(), 1u);
  EXPECT_TRUE(opened->tools.contains("canvas_manage"));
  // The short prefix covers every MCP path on this server, so a request to any of them would show
  // up here.
  EXPECT_TRUE(requests_to(server, "/mcp").empty());

  const Gateway custom{"c2", "Studio X", "c2", "key", server.origin() + "/mcp/platform"};
  // Nothing was stored for c2, so opening fails, with the gateway's own label in the message.
  auto keyless = open_gateway_session(state, custom);
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().message, "请先连接Studio X");
}

TEST_F(GatewaySessions, NeowowReadsItsLocalConfigurationWithinItsLimit) {
  StandInServer server(test::gateway_server_options());
  // The address ends in a slash, yet the profile request below is logged under /nw/ok/user/profile
  // with a single one.
  const Gateway neowow{"neowow", "NeoWoW", "nw", "key", server.origin() + "/nw/ok/"};
  const fs::path home = dir.path() / "home";
  fs::create_directories(home / ".neowow");
  // HOME points into the temporary directory, so the configuration of whoever runs the tests is
  // neither read nor changed.
  test::ScopedEnv home_env("HOME", home.c_str());
  // Each call replaces the whole file. The temporary stream closes at the end of the statement, so
  // the text is on disk before the next session opens.
  const auto write_config = [&](const std::string& text) { std::ofstream(home / ".neowow" / "config.json") << text; };
  // Trailing spaces keep the JSON valid at an exact byte count: the 15 bytes of {"apiKey":"nk"}
  // get size - 15 spaces. The size must not be below the JSON's length, or the unsigned
  // subtraction wraps.
  const auto padded = [](const std::string& json, size_t size) { return json + std::string(size - json.size(), ' '); };

  auto missing = open_gateway_session(state, neowow);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "请先连接 NeoWoW");

  // The limit is inclusive: a file of exactly this size is still read, and one byte more is
  // refused below with a message of its own.
  write_config(padded(R"({"apiKey":"nk"})", kNeowowConfigMaxBytes));
  auto at_limit = open_gateway_session(state, neowow);
  ASSERT_TRUE(at_limit) << at_limit.error().joined();
  EXPECT_EQ(at_limit->token, "nk");
  const auto profile = requests_to(server, "/nw/ok/user/profile");
  ASSERT_EQ(profile.size(), 1u);
  const auto headers = sent_headers(profile[0]["headers"]);
  // Exactly two headers: the key travels as api-key, and there is no Authorization header as on
  // the MCP transport.
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"api-key", "nk"}));
  EXPECT_EQ(headers[1].first, "timestamp");
  // The timestamp is the current time in milliseconds, written as text; a minute of difference is
  // allowed for a slow run.
  EXPECT_NEAR(std::stod(headers[1].second), static_cast<double>(now_ms()), 60000.0);

  write_config(padded(R"({"apiKey":"nk"})", kNeowowConfigMaxBytes + 1));
  auto over = open_gateway_session(state, neowow);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "NeoWoW 本机配置过大，请检查配置后重试");

  write_config(R"({"apiKey":5})");
  // A key that is not a string counts as no key. This message has no space before NeoWoW, unlike
  // the one for a missing file, and the comparison is exact.
  auto numeric = open_gateway_session(state, neowow);
  ASSERT_FALSE(numeric);
  EXPECT_EQ(numeric.error().message, "请先连接NeoWoW");

  // A stored key never reads the file (which is now too long again).
  write_config(padded("{}", kNeowowConfigMaxBytes + 1));
  // Stored last, because a stored key takes precedence over the file and would hide the cases
  // above.
  store_credential(neowow, Json{{"key", "nk"}});
  EXPECT_TRUE(open_gateway_session(state, neowow));
}

TEST_F(GatewaySessions, NeowowEnvelope) {
  StandInServer server(test::gateway_server_options());
  struct Case {
    std::string name;
    std::optional<Json> data;
    std::string error;
  };
  // On success only the data comes back, without its envelope. On failure the code goes into the
  // message whether it is a string (E9) or a number (42).
  for (const Case& c : std::vector<Case>{{"ok", Json{{"name", "me"}}, ""},
                                         {"soft", Json{{"soft", true}}, ""},
                                         {"string-code", std::nullopt, "NeoWoW 读取失败（E9）"},
                                         {"number-code", std::nullopt, "NeoWoW 读取失败（42）"}}) {
    // The address ends in two slashes and the path starts with another, so this also covers
    // joining with surplus slashes.
    GatewaySession session = bare_session("neowow", server.origin() + "/nw/" + c.name + "//");
    session.token = "nk";
    auto data = neowow_api_request(session, "/user/profile");
    if (c.data) {
      ASSERT_TRUE(data) << c.name << ": " << data.error().joined();
      EXPECT_EQ(*data, *c.data);
    } else {
      ASSERT_FALSE(data) << c.name;
      EXPECT_EQ(data.error().message, c.error);
    }
  }
}

// A "login" gateway whose stored access token runs out in `ahead_ms`.
Json login_credential(int64_t exp, const std::string& suffix = "") {
  // `exp` is an absolute time in milliseconds, not a span, and 0 stands for no stored expiry.
  return Json{{"key", ""},
              {"tokens",
               {{"access", "old-access" + suffix},
                {"client_id", "client-1"},
                {"client_secret", "secret-1"},
                {"exp", exp},
                {"refresh", "old-refresh"}}}};
}

TEST_F(GatewaySessions, RefreshWhenTheTokenRunsOutWithinAMinute) {
  StandInServer server(test::gateway_server_options());
  const Gateway gateway{"c3", "Login", "c3", "login", server.origin() + "/mcp/platform"};
  struct Case {
    std::optional<int64_t> ahead_ms;  // none: no expiry stored
    bool refreshed;
  };
  // The limit is 60000 ms: 59000 lies inside it and refreshes, 61000 lies outside and leaves a
  // second for the call itself. Without an expiry, exp is 0, which must not be taken as long past.
  for (const Case& c : std::vector<Case>{{59000, true}, {61000, false}, {std::nullopt, false}}) {
    Json credential = login_credential(c.ahead_ms ? now_ms() + *c.ahead_ms : 0);
    // Overwrites the tokens the case before may have refreshed, so each case starts from
    // old-access.
    store_credential(gateway, credential);
    // The server and its log are shared by the cases, so only the difference in token requests is
    // counted.
    const size_t tokens_before = requests_to(server, "/token").size();
    auto session = open_gateway_session(state, gateway);
    ASSERT_TRUE(session) << session.error().joined();
    const auto token_requests = requests_to(server, "/token");
    EXPECT_EQ(token_requests.size() - tokens_before, c.refreshed ? 1u : 0u);
    if (!c.refreshed) {
      EXPECT_EQ(session->token, "old-access");
      continue;
    }
    EXPECT_EQ(session->token, "access-1");
    // The body is compared as text, so the order of the fields and the percent-encoding of the
    // resource both matter.
    EXPECT_EQ(token_requests.back()["body"],
              "client_id=client-1&client_secret=secret-1&grant_type=refresh_token&refresh_token=old-refresh&"
              "resource=urn%3Atovi%3Atest-resource");
    const Json stored = stored_credential(gateway)["tokens"];
    EXPECT_EQ(stored["access"], "access-1");
    // The refresh token is replaced together with the access token, while the client id is kept,
    // because the next refresh needs both.
    EXPECT_EQ(stored["refresh"], "refresh-1");
    EXPECT_EQ(stored["client_id"], "client-1");
    // The new expiry is stored as an absolute time in milliseconds, more than 3500 seconds ahead.
    EXPECT_GT(stored["exp"].get<int64_t>(), now_ms() + 3500000);
    EXPECT_EQ(setting("c3")["verified"], true);
    EXPECT_EQ(setting("c3")["hasCredential"], true);
    // Tokens belong to the credential only; the settings entry carries just flags about the
    // connection.
    EXPECT_FALSE(setting("c3").contains("tokens"));
  }

  // Expired and without a refresh token there is nothing to renew with, so the user has to connect
  // again. An empty access token, below, counts as never signed in and gets a different message.
  store_credential(gateway, Json{{"tokens", {{"access", "a"}, {"exp", now_ms()}}}});
  auto no_refresh = open_gateway_session(state, gateway);
  ASSERT_FALSE(no_refresh);
  EXPECT_EQ(no_refresh.error().message, "授权已到期，请重新连接");
  store_credential(gateway, Json{{"tokens", {{"access", ""}}}});
  auto unsigned_in = open_gateway_session(state, gateway);
  ASSERT_FALSE(unsigned_in);
  EXPECT_EQ(unsigned_in.error().message, "请先完成浏览器授权");
}

TEST_F(GatewaySessions, OfTwoConcurrentRefreshesOnlyOneIsStored) {
  // The token endpoint answers once both refreshes have asked, so both
  // started from the same stored tokens.
  StandInServer server(test::gateway_server_options({"--token-barrier", "2"}));
  const Gateway gateway{"c4", "Race", "c4", "login", server.origin() + "/mcp/platform"};
  // One second left is within the minute, so both sessions have to refresh.
  store_credential(gateway, login_credential(now_ms() + 1000));
  // Both slots exist before the threads start and each thread writes only its own, so the results
  // need no lock.
  std::vector<Result<GatewaySession>> opened(2, UserError("not run"));
  std::vector<AppState> states;
  // Each thread has its own state on the same library, so they meet only in what is stored. Both
  // states are in place before the threads take references to them.
  for (int i = 0; i < 2; ++i) states.push_back(test::open_test_library(library));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < 2; ++i) threads.emplace_back([&, i] { opened[i] = open_gateway_session(states[i], gateway); });
  for (std::thread& t : threads) t.join();
  // The joins come first, so both results are final when they are read here.
  const size_t ok = static_cast<size_t>(opened[0].ok()) + static_cast<size_t>(opened[1].ok());
  ASSERT_EQ(ok, 1u);
  const Result<GatewaySession>& lost = opened[0] ? opened[1] : opened[0];
  const Result<GatewaySession>& won = opened[0] ? opened[0] : opened[1];
  // The loser gets an error, not a session on tokens that were never stored.
  EXPECT_EQ(lost.error().message, "连接状态已改变") << lost.error().joined();
  EXPECT_EQ(stored_credential(gateway)["tokens"]["access"], won->token);
}

}  // namespace
}  // namespace tovi
