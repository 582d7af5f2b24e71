// The local HTTP server over real sockets on 127.0.0.1: access checks, the
// token, the origin and host guards, the limits on what a client can make
// it hold, MCP over HTTP, restarts and a port that is taken. The request
// helpers are checked against tables first.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "core/agent/agent.h"
#include "tests/core/agent/agent_fixtures.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {
namespace fs = std::filesystem;

TEST(HttpHelpers, QueryComponentsDecodeLikeForms) {
  // An escape that is cut short or not hexadecimal stays as written, so "%zz%4" comes back
  // unchanged. Hex digits count in either case, and a decoded byte that is not UTF-8 turns into
  // the replacement character.
  const std::pair<std::string, std::string> cases[] = {
      {"a+b%20c%zz%4", "a b c%zz%4"}, {"%E7%8C%AB", "猫"}, {"%", "%"}, {"%4", "%4"}, {"%4a%4A", "JJ"},
      {"%FF", "\xEF\xBF\xBD"},        {"plain", "plain"},
  };
  for (const auto& [text, decoded] : cases) EXPECT_EQ(decode_query_component(text), decoded) << text;

  // Of the six pieces between the ampersands, the empty one and "=x", which has no name, are
  // dropped, leaving four. Splitting must come before decoding: otherwise the %3D in "k%3D" and
  // the %26 in "v%26" would act as separators.
  const QueryPairs pairs = parse_query("q=a+b&&=x&flag&q=second&k%3D=v%26");
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>("q", "a b")));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>("flag", "")));
  EXPECT_EQ(query_value(pairs, "q"), "a b") << "the first pair wins";
  EXPECT_EQ(query_value(pairs, "k="), "v&");
  EXPECT_EQ(query_value(pairs, "missing"), "");
  // The target is cut at its first question mark, and a later one belongs to the query.
  EXPECT_EQ(split_request_target("/v1/health?x=1?y"), (std::pair<std::string, std::string>("/v1/health", "x=1?y")));
  EXPECT_EQ(split_request_target("/mcp"), (std::pair<std::string, std::string>("/mcp", "")));
}

TEST(HttpHelpers, AssetSearchArgumentsAreBounded) {
  struct Case {
    std::string query;
    int64_t limit;
    int64_t offset;
    Json view;
  };
  const Json all = {{"type", "all"}};
  // A number outside 1 to 500 is pulled to the nearer end, so 0 gives 1 and 9999 gives 500, while
  // text that is no number gives the default of 60. "%2B7" decodes to "+7" and is read as 7. A
  // negative offset becomes 0, and a project that is no number falls back to the view of
  // everything.
  const Case cases[] = {
      {"", 60, 0, all},
      {"limit=0", 1, 0, all},
      {"limit=9999", 500, 0, all},
      {"limit=abc", 60, 0, all},
      {"limit=%2B7&offset=-5", 7, 0, all},
      {"limit=+7", 60, 0, all},  // "+" decodes to a space
      {"offset=30", 60, 30, all},
      {"project=3", 60, 0, Json{{"id", 3}, {"type", "project"}}},
      {"project=x3", 60, 0, all},
  };
  for (const auto& c : cases) {
    const Json args = asset_list_args(parse_query(c.query));
    EXPECT_EQ(args["limit"], c.limit) << c.query;
    EXPECT_EQ(args["offset"], c.offset) << c.query;
    EXPECT_EQ(args["view"], c.view) << c.query;
  }
  // The whole object is compared, so a field that was renamed or added shows up here. rating
  // arrives as a number, the other filters as text.
  EXPECT_EQ(asset_list_args(parse_query("q=%E7%8C%AB&kind=image&hue=red&orient=h&tag=t&rating=4")),
            (Json{{"hue", "red"},
                  {"kind", "image"},
                  {"limit", 60},
                  {"offset", 0},
                  {"orient", "h"},
                  {"q", "猫"},
                  {"rating", 4},
                  {"tag", "t"},
                  {"view", {{"type", "all"}}}}));
}

// One leading sign is allowed and the whole text must be digits after it. The largest 64-bit value
// passes, and the number one above it is refused rather than wrapped round.
TEST(HttpHelpers, DecimalIdsAndTokens) {
  EXPECT_EQ(parse_decimal_i64("+12"), 12);
  EXPECT_EQ(parse_decimal_i64("-3"), -3);
  EXPECT_EQ(parse_decimal_i64("9223372036854775807"), INT64_MAX);
  for (const char* bad : {"", "+", "-", "12a", "1 2", "9223372036854775808", "+-1", "0x10"})
    EXPECT_FALSE(parse_decimal_i64(bad)) << bad;

  EXPECT_EQ(strip_bearer("Bearer  sk_a "), "sk_a");
  // The scheme is matched in any letter case, the token as it is.
  for (const char* value : {"bearer sk_A", "BEARER sk_A", "bEaReR \tsk_A"})
    EXPECT_EQ(strip_bearer(value), "sk_A") << value;
  // The scheme needs white space after it and a token behind that, so "Bearersk_a" and a bare
  // "Bearer" give no value, just as another scheme does.
  for (const char* value : {"Bearersk_a", "Basic sk_a", "Bearer", "bear sk_a", ""})
    EXPECT_FALSE(strip_bearer(value)) << value;
  // A bearer token settles the matter even when it is wrong; the second header is only looked at
  // when Authorization holds no bearer token. The header names are given in lower case here.
  EXPECT_EQ(request_token({{"authorization", "bearer sk_a"}, {"x-tovi-token", "sk_b"}}), "sk_a");
  EXPECT_EQ(request_token({{"authorization", "Basic sk_a"}, {"x-tovi-token", "sk_b"}}), "sk_b");
  EXPECT_EQ(request_token({{"authorization", "Bearer sk_wrong"}, {"x-tovi-token", "sk_b"}}), "sk_wrong");
  EXPECT_EQ(request_token({}), "");
  EXPECT_TRUE(token_matches("sk_a", "sk_a"));
  EXPECT_FALSE(token_matches("sk_a", "sk_b"));
  EXPECT_FALSE(token_matches("", "")) << "without a token nothing is let in";
}

TEST(HttpHelpers, OnlyThisMachineMayAsk) {
  // Origins may use http or https, any port or none, and any letter case in the host.
  for (const char* origin :
       {"http://127.0.0.1", "http://localhost:3000", "https://LOCALHOST:8443", "http://[::1]:5173"})
    EXPECT_TRUE(is_loopback_origin(origin)) << origin;
  // Near misses: a loopback name that is only the start of a longer host, a path after the port, a
  // colon without a port, another scheme, and a private address that is not loopback.
  for (const char* origin :
       {"null", "http://evil.example", "http://127.0.0.1.evil.example", "file://", "http://localhost.evil.example:80",
        "http://127.0.0.1:80/path", "ftp://127.0.0.1", "http://localhost:", "http://10.0.0.1"})
    EXPECT_FALSE(is_loopback_origin(origin)) << origin;

  // The Host header is held to a stricter rule than the origin: the port must be present and be
  // the server's own, and the IPv6 form is not accepted.
  EXPECT_TRUE(is_local_host_header("127.0.0.1:4000", 4000));
  EXPECT_TRUE(is_local_host_header("LocalHost:4000", 4000));
  for (const char* host : {"127.0.0.1", "localhost", "127.0.0.1:4001", "evil.example:4000", "[::1]:4000", ""})
    EXPECT_FALSE(is_local_host_header(host, 4000)) << host;
}

// A running server on a free port over a fresh library.
struct HttpServerTest : ::testing::Test {
  // Members are destroyed in reverse order, so the library's state goes first and the folder it
  // lives in last. Keep dir on top.
  TempDir dir;
  MemoryKeyring keyring;
  AppState state = open_test_library(dir / "lib");
  uint16_t port = 0;
  std::string token;

  void SetUp() override { start(R"("allowModify":true)"); }

  // extra is a piece of JSON without braces, added after the port: with port 4000 and the piece
  // from SetUp the stored value is {"port":4000,"allowModify":true}. The setting has to be stored
  // before serve_local_api, which takes its port from there.
  void start(const std::string& extra) {
    port = free_port();
    put_config("{\"port\":" + std::to_string(port) + (extra.empty() ? "" : "," + extra) + "}");
    serve_local_api(state);
    const Json status = local_agent_status(state);
    // A server that failed to start leaves its reason in the status, so that is what the failure
    // prints. The token is read from the same status, as none was written to the settings.
    ASSERT_EQ(status["running"], true) << status["error"];
    token = status["config"]["token"];
  }

  // Writes the row straight to the database and restarts nothing, so a running server meets the
  // new value on its next request. The row is replaced as a whole: a field left out is gone from
  // it, which is how the collect test takes allowModify back.
  void put_config(const std::string& value) {
    auto stmt = prepare(state.db, "INSERT OR REPLACE INTO settings(key,value) VALUES('localAgent',?)");
    ASSERT_TRUE(stmt);
    stmt->bind(1, value);
    ASSERT_TRUE(stmt->run());
  }

  HttpAnswer get(const std::string& target, std::vector<std::string> headers = {}) {
    return http_exchange(port, request_text("GET", target, port, headers));
  }
  HttpAnswer post(const std::string& target, const std::string& body, std::vector<std::string> headers = {}) {
    return http_exchange(port, request_text("POST", target, port, headers, &body));
  }
  std::string bearer() const { return "Authorization: Bearer " + token; }
};

// A body that is no JSON becomes a string holding that body, so a comparison fails with the text
// on show.
Json body_json(const HttpAnswer& answer) {
  auto parsed = parse_json(answer.body);
  return parsed ? *parsed : Json("<not json: " + answer.body + ">");
}

TEST_F(HttpServerTest, HealthAndPreflightNeedNoToken) {
  HttpAnswer health = get("/v1/health?probe=1");
  ASSERT_EQ(health.status, 200);
  // The exact body, with its keys in alphabetical order. The version is part of it, so a new
  // version number has to be entered here as well.
  EXPECT_EQ(health.body, R"({"api":true,"app":"ToviDesign","mcp":true,"ok":true,"port":)" + std::to_string(port) +
                             R"(,"version":"1.0.58"})");
  EXPECT_TRUE(health.has_header("Content-Type: application/json; charset=utf-8"));
  EXPECT_TRUE(health.has_header("Connection: close"));
  EXPECT_FALSE(health.mentions("Access-Control-Allow-Origin")) << "no grant to pages without an Origin";

  HttpAnswer options =
      http_exchange(port, request_text("OPTIONS", "/anything", port, {"Origin: http://localhost:5173"}));
  // The preflight gets its answer on a path that no route serves and without a token, since
  // browsers send none with it.
  ASSERT_EQ(options.status, 204);
  EXPECT_TRUE(options.has_header("Content-Type: text/plain"));
  EXPECT_TRUE(options.has_header("Content-Length: 0"));
  // The grant repeats the asking origin. The check further down rules out the wildcard, which
  // would open the answers to any page.
  EXPECT_TRUE(options.has_header("Access-Control-Allow-Origin: http://localhost:5173"));
  EXPECT_TRUE(
      options.has_header("Access-Control-Allow-Headers: Content-Type, Authorization, X-Tovi-Token, Mcp-Session-Id"));
  EXPECT_TRUE(options.has_header("Access-Control-Allow-Methods: GET, POST, OPTIONS"));
  EXPECT_FALSE(options.mentions("Access-Control-Allow-Origin: *"));

  // The row changes while the listener keeps running, so the probe must report the switch from the
  // settings and not from the moment it started.
  put_config("{\"port\":" + std::to_string(port) + ",\"apiEnabled\":false}");
  EXPECT_EQ(get("/v1/health").status, 200) << "the probe answers whatever the switches say";
  EXPECT_EQ(body_json(get("/v1/health"))["api"], false);
}

TEST_F(HttpServerTest, TheTokenGuardsRestAndMcp) {
  struct Case {
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    int status;         // 0: let in, so anything but 401 and 403
    std::string error;  // empty: not checked
  };
  const std::string good = bearer();
  // Under /v1/ the token is asked for before the route is looked up, so an unknown path gives 401
  // without it and 404 with it. Only the exact /v1/health is open: with a slash at its end it is
  // guarded. Paths outside the API, "/mcp/" among them, give 404 without asking.
  const Case cases[] = {
      {"GET", "/v1/tags", {}, 401, "无效的本机 API 令牌"},
      {"GET", "/v1/tags", {"Authorization: Bearer sk_wrong"}, 401, ""},
      {"GET", "/v1/tags", {"Authorization: Bearer sk_wrong", "X-Tovi-Token: " + token}, 401, ""},
      {"GET", "/v1/tags", {"Authorization: bearer " + token}, 0, ""},
      {"GET", "/v1/tags", {"Authorization: BEARER " + token}, 0, ""},
      {"POST", "/mcp", {"Authorization: bearer " + token}, 0, ""},
      {"GET", "/v1/tags", {"Authorization: bearer x", "X-Tovi-Token: " + token}, 401, ""},
      {"GET", "/v1/tags", {"Authorization: Basic x", "X-Tovi-Token: " + token}, 0, ""},
      {"GET", "/v1/tags", {good}, 0, ""},
      {"GET", "/v1/health/", {}, 401, ""},
      {"GET", "/v1/nothing", {}, 401, ""},
      {"GET", "/v1/nothing", {good}, 404, "Not Found"},
      {"PUT", "/v1/tags", {good}, 404, "Not Found"},
      {"GET", "/v1/assets/abc", {good}, 400, "素材编号无效"},
      {"GET", "/v1/assets/", {good}, 400, "素材编号无效"},
      {"GET", "/mcp", {}, 401, "无效的本机 API 令牌"},
      {"GET", "/mcp", {good}, 405, "MCP endpoint expects POST"},
      {"GET", "/mcp/", {}, 404, "Not Found"},
      {"GET", "/", {}, 404, "Not Found"},
  };
  for (const auto& c : cases) {
    const HttpAnswer answer = http_exchange(port, request_text(c.method, c.target, port, c.headers));
    const std::string label = c.method + " " + c.target + " " + (c.headers.empty() ? "" : c.headers.back());
    // An answer of 0 means that nothing came back at all. It has to be excluded too, or a dropped
    // connection would count as being let in.
    if (c.status == 0) {
      EXPECT_TRUE(answer.status != 0 && answer.status != 401 && answer.status != 403) << label << " -> " << answer.body;
    } else {
      EXPECT_EQ(answer.status, c.status) << label << " -> " << answer.body;
    }
    if (!c.error.empty()) {
      EXPECT_EQ(body_json(answer), (Json{{"error", c.error}})) << label;
    }
  }
}

TEST_F(HttpServerTest, SwitchedOffDoorsRefuseWhateverTheToken) {
  // serve_local_api is not called, so the listener stays up and the refusal comes from a check
  // made for each request. Calling it with both switches off closes the port instead, as the
  // restart test shows.
  put_config("{\"port\":" + std::to_string(port) + ",\"apiEnabled\":false,\"mcpEnabled\":false}");
  HttpAnswer rest = get("/v1/assets", {bearer()});
  EXPECT_EQ(rest.status, 403);
  EXPECT_EQ(body_json(rest), (Json{{"error", "本机 API 已在设置中关闭"}}));
  HttpAnswer mcp = post("/mcp", R"({"id":1,"method":"ping"})", {bearer()});
  EXPECT_EQ(mcp.status, 403);
  EXPECT_EQ(body_json(mcp), (Json{{"error", "MCP 服务已在设置中关闭"}}));
}

TEST_F(HttpServerTest, ForeignPagesAndWrongHostsAreRefused) {
  const std::string ping = R"({"id":1,"method":"ping"})";
  const std::string host_line = "Host: 127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string request;
    std::string label;
  };
  // The first request carries a valid token and is still refused, so a foreign origin outweighs
  // the token. The last three are written by hand because their Host line is wrong or absent.
  const Case cases[] = {
      {request_text("POST", "/mcp", port, {bearer(), "Origin: http://evil.example"}, &ping), "foreign origin on /mcp"},
      {request_text("GET", "/v1/health", port, {"Origin: null"}), "null origin"},
      {request_text("OPTIONS", "/mcp", port, {"Origin: http://evil.example"}), "foreign preflight"},
      {"GET /v1/health HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) + "\r\n\r\n", "rebound host name"},
      {"GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port + 1) + "\r\n\r\n", "other port"},
      {"GET /v1/health HTTP/1.1\r\n\r\n", "no host"},
  };
  for (const auto& c : cases) {
    const HttpAnswer answer = http_exchange(port, c.request);
    EXPECT_EQ(answer.status, 403) << c.label << ": " << answer.body;
    // The refusal must not carry a grant either, or the browser would let the foreign page read
    // it.
    EXPECT_FALSE(answer.mentions("Access-Control-Allow-Origin")) << c.label;
  }
  // The same MCP request from this machine's own page goes through.
  const HttpAnswer local =
      http_exchange(port, request_text("POST", "/mcp", port, {bearer(), "Origin: http://127.0.0.1:8080"}, &ping));
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(local.body, R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_TRUE(local.has_header("Access-Control-Allow-Origin: http://127.0.0.1:8080"));
  const HttpAnswer by_name =
      http_exchange(port, "GET /v1/health HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n");
  EXPECT_EQ(by_name.status, 200);
}

TEST_F(HttpServerTest, OversizeLinesAndHeadersAreRefused) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port);
  // Pads a beginning with the letter a up to an exact total. total must not be smaller than the
  // beginning, or the unsigned subtraction wraps round to a huge count.
  const auto line_of = [](size_t total, const std::string& head) {
    return head + std::string(total - head.size(), 'a');
  };
  // A request line of exactly 16 KiB (its CR included, its LF not) is still read.
  const std::string fits = line_of(kMaxRequestLineBytes - 1, "GET /v1/health?x=");
  EXPECT_EQ(http_exchange(port, fits + "\r\n" + host + "\r\n\r\n").status, 200);
  // Clearly past the limit, to be told apart from an overlong header: the request line has its own
  // status, 414, where headers give 431.
  const std::string too_long = line_of(kMaxRequestLineBytes + 100, "GET /v1/health?x=");
  HttpAnswer refused = http_exchange(port, too_long + "\r\n" + host + "\r\n\r\n");
  EXPECT_EQ(refused.status, 414);
  EXPECT_EQ(body_json(refused), (Json{{"error", "请求行过长"}}));

  const std::string big_header = line_of(kMaxRequestLineBytes + 1, "X-Big: ");
  HttpAnswer header = http_exchange(port, "GET /v1/health HTTP/1.1\r\n" + host + "\r\n" + big_header + "\r\n\r\n");
  EXPECT_EQ(header.status, 431);
  EXPECT_EQ(body_json(header), (Json{{"error", "请求头过长"}}));

  std::string many = "GET /v1/health HTTP/1.1\r\n" + host + "\r\n";
  // Counting from 1 leaves room for the Host line, which is a header too: Host and 99 of these
  // make 100. One more header is then one too many.
  for (size_t i = 1; i < kMaxHeaderLines; ++i) many += "X-N" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(http_exchange(port, many + "\r\n").status, 200) << "100 headers are allowed";
  HttpAnswer too_many = http_exchange(port, many + "X-Last: v\r\n\r\n");
  EXPECT_EQ(too_many.status, 431);
  EXPECT_EQ(body_json(too_many), (Json{{"error", "请求头过多"}}));

  // A head larger than a pending head may hold is answered by what it holds.
  std::string huge = "GET /v1/health HTTP/1.1\r\n" + host + "\r\n";
  while (huge.size() <= kMaxHeadBytes) huge += line_of(kMaxRequestLineBytes - 2, "X-Wide: ") + "\r\n";
  // Each filler line is within the limit for a single line, so what is exceeded here is the size
  // of the head as a whole.
  HttpAnswer wide = http_exchange(port, huge + "\r\n");
  EXPECT_EQ(wide.status, 431);
  EXPECT_EQ(body_json(wide), (Json{{"error", "请求头过长"}}));
  // One line that never ends fills the whole head. Since no header was reached, the answer speaks
  // of the request line and not of the headers.
  HttpAnswer endless_line = http_exchange(port, line_of(kMaxHeadBytes + 10, "GET /v1/health?x="));
  EXPECT_EQ(endless_line.status, 414);
  EXPECT_EQ(body_json(endless_line), (Json{{"error", "请求行过长"}}));

  // Lines may end in LF alone, and the end of input ends the head.
  EXPECT_EQ(http_exchange(port, "GET /v1/health HTTP/1.1\n" + host + "\n\n").status, 200);
  // Closing only the sending half tells the server that the input is over while the answer can
  // still come back. No blank line was sent, so the end of input has to stand in for it.
  const int ended = connect_local(port);
  ASSERT_TRUE(send_bytes(ended, "GET /v1/health HTTP/1.1\r\n" + host + "\r\n"));
  ::shutdown(ended, SHUT_WR);
  EXPECT_EQ(read_answer(ended).status, 200);
  ::close(ended);

  // A request line without a target is answered with 400, while the header with an invalid byte at
  // the end of this test gets no answer at all.
  EXPECT_EQ(http_exchange(port, "GET\r\n\r\n").status, 400);
  const int silent = connect_local(port);
  ::shutdown(silent, SHUT_WR);
  EXPECT_EQ(read_answer(silent).status, 0) << "a client that sends nothing gets nothing";
  ::close(silent);
  EXPECT_EQ(http_exchange(port, "GET /v1/health HTTP/1.1\r\n" + host + "\r\nX-Bad: \xFF\r\n\r\n").status, 0);
}

// Polls `probe` until it gives `wanted` (bounded), for states the server
// reaches on its own threads.
template <typename Probe>
int status_once(Probe probe, int wanted) {
  // Up to 200 tries with 50 ms between them, so about ten seconds of waiting besides the probes'
  // own time. If the wanted status never comes, the last one seen is returned and shows up in the
  // caller's comparison.
  int status = 0;
  for (int attempt = 0; attempt < 200 && status != wanted; ++attempt) {
    status = probe();
    if (status != wanted) ::poll(nullptr, 0, 50);
  }
  return status;
}

TEST_F(HttpServerTest, TheLongestWaitingHeadsMakeRoomForNewcomers) {
  // Eight more clients than there are places for pending heads, so exactly eight have to give way.
  const int clients = static_cast<int>(kMaxPendingHeads) + 8;
  const int pushed_out = clients - static_cast<int>(kMaxPendingHeads);
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) {
    const int fd = connect_local(port);
    ASSERT_GE(fd, 0);
    // Half a request: the connection stays in its head on the server.
    ASSERT_TRUE(send_bytes(fd, "GET /v1/health HTTP/1.1\r\n"));
    // The order in this list is the order of connecting, and the checks below take the first eight
    // entries as the ones that waited longest.
    fds.push_back(fd);
  }
  // The first ones waited longest and are let go with an answer that says
  // why, as the later ones come in.
  for (int i = 0; i < pushed_out; ++i) {
    // Reading these answers first also makes sure the server has pushed out all eight before the
    // remaining heads are completed.
    const HttpAnswer answer = read_answer(fds[i]);
    EXPECT_EQ(answer.status, 503) << i;
    EXPECT_EQ(body_json(answer), (Json{{"error", "本机 API 连接数已达上限，请稍后重试"}})) << i;
  }
  // The others finish their heads in time: every one is a health probe, and
  // all are answered, more of them than the live requests' cap.
  for (int i = pushed_out; i < clients; ++i) send_bytes(fds[i], "Host: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  int answered = 0;
  for (int i = pushed_out; i < clients; ++i) {
    if (read_answer(fds[i]).status == 200) ++answered;
  }
  // An exact count: one fewer would mean that a client which still had its place was pushed out or
  // left without an answer.
  EXPECT_EQ(answered, static_cast<int>(kMaxPendingHeads));
  for (int fd : fds) ::close(fd);

  // A full house of silent heads never keeps out a client whose request is
  // ready: it pushes out the longest waiting and is answered.
  std::vector<int> silent;
  // These connections send nothing, not even half a line, and still take up places for pending
  // heads.
  for (size_t i = 0; i < kMaxPendingHeads; ++i) silent.push_back(connect_local(port));
  // Each round opens two more connections against the full house, so making room has to work
  // repeatedly and not just once.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(get("/v1/health").status, 200) << round;
    EXPECT_EQ(post("/mcp", R"({"id":1,"method":"ping"})", {bearer()}).body, R"({"id":1,"jsonrpc":"2.0","result":{}})")
        << round;
  }
  for (int fd : silent) ::close(fd);
}

TEST_F(HttpServerTest, SlowHeadsShutNobodyOut) {
  // Forty clients that send their head a byte at a time and never end it.
  constexpr int kSlow = 40;
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    const int fd = connect_local(port);
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  std::atomic<bool> trickling{true};
  // All clients get the same byte in each turn, ten turns a second. Once the beginning is used up
  // the letter a follows without end, so the header line never closes. MSG_NOSIGNAL matters
  // because the server may cut a client off while this runs, and the signal from writing to a
  // closed socket would end the test process.
  std::thread trickler([&] {
    const std::string start = "GET /v1/health HTTP/1.1\r\nX-Slow: ";
    for (size_t sent = 0; trickling; ++sent) {
      const char byte = sent < start.size() ? start[sent] : 'a';
      for (int fd : slow) (void)::send(fd, &byte, 1, MSG_NOSIGNAL);
      ::poll(nullptr, 0, 100);
    }
  });
  ::poll(nullptr, 0, 300);  // let every slow head begin
  // The three answers are collected while the slow clients are still sending, and checked only
  // after the thread has ended.
  const HttpAnswer health = get("/v1/health");
  const HttpAnswer tags = get("/v1/tags", {bearer()});
  const HttpAnswer ping = post("/mcp", R"({"id":1,"method":"ping"})", {bearer()});
  trickling = false;
  // The thread reads the list of descriptors, so it has to be finished before the loop at the end
  // closes them. A thread still joinable at the end of its scope would end the process.
  trickler.join();
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(tags.status, 200) << tags.body;
  EXPECT_EQ(ping.status, 200) << ping.body;
  EXPECT_EQ(ping.body, R"({"id":1,"jsonrpc":"2.0","result":{}})");

  // A head that never ends is cut off without an answer.
  for (int fd : slow) {
    // This read waits until the server gives up on the head, so the test lasts as long as the
    // server's patience with one.
    EXPECT_EQ(read_answer(fd).status, 0);
    ::close(fd);
  }
}

TEST_F(HttpServerTest, AFullHouseOfRequestsStillAnswersTheHealthProbe) {
  // Each of these has sent a whole head with the token, announcing the
  // largest body and none of it: they hold every live place while their
  // body is awaited.
  const std::string head = "POST /v1/collect HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + bearer() +
                           "\r\nContent-Length: " + std::to_string(kMaxBodyBytes) + "\r\n\r\n";
  // The descriptors stay open through the checks, because a request holds its place only while its
  // connection lives.
  std::vector<int> waiting;
  for (int i = 0; i < kMaxLiveConnections; ++i) {
    const int fd = connect_local(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_bytes(fd, head));
    waiting.push_back(fd);
  }
  // Every head must hold its place before the probe below: a probe that
  // slips in first takes a place, and the last of these is then turned away.
  ASSERT_TRUE(test::eventually([] { return live_local_api_connections() == kMaxLiveConnections; }));
  for (int fd : waiting) {
    pollfd answered{fd, POLLIN, 0};
    // A poll without waiting: the socket becomes readable if an answer came or the server closed
    // it, and either would mean that this request no longer holds its place.
    ASSERT_EQ(::poll(&answered, 1, 0), 0) << "a waiting request was answered before its body came";
  }
  const auto tags = [&] { return get("/v1/tags", {bearer()}); };
  // An ordinary request with the token is turned away with 503 while the house is full. The health
  // probe right after it gets through, so it does not compete for these places.
  ASSERT_EQ(status_once([&] { return tags().status; }, 503), 503);
  EXPECT_EQ(body_json(tags()), (Json{{"error", "本机 API 连接数已达上限，请稍后重试"}}));
  const HttpAnswer health = get("/v1/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(body_json(health)["ok"], true);

  for (int fd : waiting) ::close(fd);
  // The server notices the closed connections on its own threads, so the places come free a little
  // later and the request is repeated until it passes.
  EXPECT_EQ(status_once([&] { return tags().status; }, 200), 200);
}

TEST_F(HttpServerTest, RequestsWithoutTheTokenHoldNoLivePlace) {
  // More clients than there are live places, each declaring the largest
  // MCP body and trickling it, none with a token that is let in.
  constexpr int kTricklers = 40;
  // With no more clients than places, the token holder's requests below could get through even if
  // each refused client held one.
  static_assert(kTricklers > kMaxLiveConnections);
  const std::string body_start = R"({"id":1,"method":"ping"})";
  std::vector<int> fds;
  for (int i = 0; i < kTricklers; ++i) {
    const int fd = connect_local(port);
    ASSERT_GE(fd, 0);
    std::vector<std::string> headers = {"Content-Length: " + std::to_string(kMaxBodyBytes)};
    // Every second client sends a wrong token and the others none, so both ways of failing the
    // check are covered.
    if (i % 2) headers.push_back("Authorization: Bearer sk_wrong");
    ASSERT_TRUE(send_bytes(fd, request_text("POST", "/mcp", port, headers) + body_start));
    fds.push_back(fd);
  }
  std::atomic<bool> trickling{true};
  // Spaces are harmless after a JSON value, so nothing in the body gives a reason to refuse it.
  // The announced length is far from reached while the test runs.
  std::thread trickler([&] {
    while (trickling) {
      for (int fd : fds) (void)::send(fd, " ", 1, MSG_NOSIGNAL);
      ::poll(nullptr, 0, 100);
    }
  });
  // Each is answered on its head alone, while it is still sending (bounded
  // wait: a server that awaits their bodies answers none of them).
  for (int fd : fds) {
    pollfd answered{fd, POLLIN, 0};
    ::poll(&answered, 1, 20000);
  }
  // A client with the token gets the library's answer meanwhile.
  const HttpAnswer tags = get("/v1/tags", {bearer()});
  // Sent while the forty are still trickling. It has the same body as theirs, so the token alone
  // decides between this answer and their refusal.
  const HttpAnswer ping = post("/mcp", body_start, {bearer()});
  std::vector<HttpAnswer> refused;
  // The refusals are read while the thread is still sending, so they cannot be a reaction to the
  // clients falling silent.
  for (int fd : fds) refused.push_back(read_answer(fd));
  trickling = false;
  trickler.join();
  // Closed only after the join: a descriptor closed earlier could be given to a new connection,
  // and the thread would then write into that one.
  for (int fd : fds) ::close(fd);

  for (const HttpAnswer& answer : refused) {
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(body_json(answer), (Json{{"error", "无效的本机 API 令牌"}}));
  }
  EXPECT_EQ(tags.status, 200) << tags.body;
  EXPECT_TRUE(body_json(tags).is_array()) << tags.body;
  EXPECT_EQ(ping.status, 200) << ping.body;
  EXPECT_EQ(ping.body, R"({"id":1,"jsonrpc":"2.0","result":{}})");
}

TEST_F(HttpServerTest, BodiesAndHeadsThatCannotBeTrustedRunNothing) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string auth = bearer() + "\r\n";
  // Each body would record a client named after its case if it ran.
  const auto initialize = [](const std::string& name) {
    return R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":")" + name + R"("}}})";
  };
  // Past 4 MiB, though the first 4 MiB alone are a whole request.
  const std::string big = initialize("big") + std::string(5 << 20, ' ');
  const std::string chunked_body = initialize("chunked");
  std::ostringstream chunk_size;
  // The chunk size goes out in hexadecimal, as chunked encoding wants it, so the request is well
  // formed and is refused for its encoding alone.
  chunk_size << std::hex << chunked_body.size();
  struct Case {
    std::string label;
    std::string request;
    int status;
    std::string error;
  };
  // The refusals differ by cause: too large is 413, chunked is 411, and unclear headers are 400. A
  // signed length is refused although parse_decimal_i64 accepts a plus sign. Host may not be
  // repeated even with the same value, whereas an equal Content-Length may, as the request after
  // this loop shows.
  const Case cases[] = {
      {"big",
       "POST /mcp HTTP/1.1\r\n" + host + auth + "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, 413,
       "请求体过大"},
      {"chunked",
       "POST /mcp HTTP/1.1\r\n" + host + auth + "Transfer-Encoding: chunked\r\n\r\n" + chunk_size.str() + "\r\n" +
           chunked_body + "\r\n0\r\n\r\n",
       411, "请求体需要 Content-Length，不支持分块传输"},
      {"lengths",
       "POST /mcp HTTP/1.1\r\n" + host + auth + "Content-Length: 63\r\nContent-Length: 64\r\n\r\n" +
           initialize("lengths"),
       400, "Content-Length 请求头冲突"},
      {"length", "POST /mcp HTTP/1.1\r\n" + host + auth + "Content-Length: +63\r\n\r\n" + initialize("length"), 400,
       "Content-Length 无效"},
      {"hosts", "POST /mcp HTTP/1.1\r\n" + host + host + auth + "Content-Length: 61\r\n\r\n" + initialize("hosts"), 400,
       "Host 请求头重复"},
  };
  for (const auto& c : cases) {
    const int fd = connect_local(port);
    ASSERT_GE(fd, 0);
    // The answer may come before the client has sent everything.
    std::thread sender([&] { send_bytes(fd, c.request); });
    const HttpAnswer answer = read_answer(fd);
    sender.join();
    ::close(fd);
    EXPECT_EQ(answer.status, c.status) << c.label;
    EXPECT_EQ(body_json(answer), (Json{{"error", c.error}})) << c.label;
  }
  // Two equal lengths are one length, and the same request then runs.
  const std::string same = initialize("same");
  const std::string length = "Content-Length: " + std::to_string(same.size()) + "\r\n";
  // Two lengths of equal value, unlike the "lengths" case, so the body is read and run.
  const HttpAnswer twice =
      http_exchange(port, "POST /mcp HTTP/1.1\r\n" + host + auth + length + length + "\r\n" + same);
  EXPECT_EQ(twice.status, 200) << twice.body;

  const Json status = local_agent_status(state);
  std::set<std::string> names;
  for (const auto& client : status["clients"]) names.insert(client["name"].get<std::string>());
  // The name of the request that ran must be listed. Without this the absence of the others would
  // prove nothing, since the list might simply never be filled.
  EXPECT_TRUE(names.count("same")) << status["clients"];
  for (const auto& c : cases) EXPECT_FALSE(names.count(c.label)) << c.label << " ran";
}

TEST_F(HttpServerTest, McpOverHttpAnswersMessagesAndBatches) {
  const auto mcp = [&](const std::string& body) { return post("/mcp", body, {bearer()}); };
  // A message without an id is a notification, even if its method is ping. When no message in the
  // batch wants an answer, the reply is 202 with an empty body.
  HttpAnswer notifications = mcp(R"([{"method":"notifications/initialized"},{"method":"ping"}])");
  EXPECT_EQ(notifications.status, 202);
  EXPECT_TRUE(notifications.has_header("Content-Type: application/json"));
  EXPECT_TRUE(notifications.has_header("Content-Length: 0"));
  EXPECT_EQ(notifications.body, "");
  EXPECT_EQ(mcp("[]").status, 202);
  EXPECT_EQ(mcp(R"({"method":"ping"})").status, 202);

  HttpAnswer mixed = mcp(R"([{"id":"a","method":"ping"},{"method":"ping"}])");
  EXPECT_EQ(mixed.status, 200);
  // The single answer still comes in an array, because the request was a batch.
  EXPECT_EQ(mixed.body, R"([{"id":"a","jsonrpc":"2.0","result":{}}])");

  const std::string parse_error = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
  HttpAnswer broken = mcp("{");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.body, parse_error);
  // A Content-Length shorter than the body cuts the JSON.
  const std::string body = R"({"id":1,"method":"ping"})";
  // Five bytes reach as far as {"id" and no further, so the server must stop at the announced
  // length even though the rest of the body has arrived.
  HttpAnswer cut = http_exchange(port, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                                           bearer() + "\r\nContent-Length: 5\r\n\r\n" + body);
  EXPECT_EQ(cut.status, 400);
  EXPECT_EQ(cut.body, parse_error);
  // Past 4 MiB nothing is read.
  const std::string huge = R"({"id":1,"method":"ping","pad":")" + std::string(kMaxBodyBytes, 'p') + "\"}";
  HttpAnswer capped = mcp(huge);
  EXPECT_EQ(capped.status, 413);
  EXPECT_EQ(body_json(capped), (Json{{"error", "请求体过大"}}));

  // Values nested past the bound are parse errors, and the server goes on.
  constexpr size_t kDeep = 100000;
  // About 200 KB of brackets, far below the limit for a body, so the depth alone is the reason for
  // refusal.
  const std::string deep_array = std::string(kDeep, '[') + std::string(kDeep, ']');
  // The nesting sits where the id is read, deep inside a tool's arguments, and directly in a
  // batch, so no part of a message escapes the bound.
  const std::string deep_bodies[] = {
      R"({"id":)" + deep_array + R"(,"method":"ping"})",
      R"({"id":2,"method":"tools/call","params":{"name":"search_assets","arguments":{"q":)" + deep_array + "}}}",
      "[" + deep_array + "]",
  };
  for (const auto& body : deep_bodies) {
    HttpAnswer deep = mcp(body);
    EXPECT_EQ(deep.status, 400);
    EXPECT_EQ(deep.body, parse_error);
    // A parser that recursed without a bound could exhaust its stack and take the process down, so
    // a plain ping after each body shows that the server is still there.
    EXPECT_EQ(mcp(R"({"id":3,"method":"ping"})").body, R"({"id":3,"jsonrpc":"2.0","result":{}})");
  }
  HttpAnswer deep_collect = post("/v1/collect", R"({"paths":)" + deep_array + "}", {bearer()});
  EXPECT_EQ(deep_collect.status, 400);
  // This route does not speak JSON-RPC, so the same failure gets the route's own message about
  // paths.
  EXPECT_EQ(body_json(deep_collect), (Json{{"error", "需要 paths 数组"}}));
}

TEST_F(HttpServerTest, CostlyBodiesAreRefusedUnderTheirIdAndCheapOnesRead) {
  const auto mcp = [&](const std::string& body) { return post("/mcp", body, {bearer()}); };
  // `head`, then `item` repeated to `bytes`, its last separator dropped, then `close`.
  const auto flat = [](const std::string& head, const std::string& item, const std::string& close, size_t bytes) {
    // The filling stops at the first length that reaches bytes, so the text can run over by part
    // of an item. Each item has to end in its comma, because exactly one character is taken off
    // before the closing part.
    std::string text = head;
    while (text.size() < bytes) text += item;
    text.pop_back();
    return text + close;
  };
  // The 64 bytes left over hold that overrun and the closing part, which keeps the body under the
  // limit, so these cases do not end in 413.
  const size_t large = kMaxBodyBytes - 64;
  // The text breaks off right after the id key, and each case adds the id it expects and the rest.
  const std::string parse_error = R"({"error":{"code":-32700,"message":"Parse error"},"id":)";
  struct Case {
    std::string label;
    std::string body;
    int status;
    std::string answer;
  };
  // What counts is the cost of the parsed values, not the bytes. Near 4 MiB, the three bytes of
  // "{}," give about 1.4 million objects and are refused, while the eight bytes of "1234567," give
  // about 520 thousand numbers and pass. At 256 KiB even the objects pass. A refusal still names
  // the request's id, wherever in the message it stands.
  const Case cases[] = {
      {"empty objects, the id first", flat(R"({"id":"big","method":"ping","params":{"a":[)", "{},", "]}}", large), 400,
       parse_error + R"("big","jsonrpc":"2.0"})"},
      {"the id after the values", flat(R"({"method":"ping","params":{"a":[)", "{},", R"(]},"id":7})", large), 400,
       parse_error + R"(7,"jsonrpc":"2.0"})"},
      {"no id", flat(R"({"method":"ping","params":{"a":[)", "{},", "]}}", large), 400,
       parse_error + R"(null,"jsonrpc":"2.0"})"},
      {"a batch has no id of its own", flat("[", "{},", "]", large), 400, parse_error + R"(null,"jsonrpc":"2.0"})"},
      {"seven-digit numbers", flat(R"({"id":1,"method":"ping","params":{"a":[)", "1234567,", "]}}", large), 200,
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"a costly body within the floor", flat(R"({"id":2,"method":"ping","params":{"a":[)", "{},", "]}}", 256 << 10),
       200, R"({"id":2,"jsonrpc":"2.0","result":{}})"},
  };
  for (const auto& c : cases) {
    const HttpAnswer answer = mcp(c.body);
    EXPECT_EQ(answer.status, c.status) << c.label;
    EXPECT_EQ(answer.body, c.answer) << c.label;
  }
  HttpAnswer costly_collect = post("/v1/collect", flat(R"({"paths":[)", "{},", "]}", large), {bearer()});
  // The collect route refuses the same kind of body, again with its own message and without an id.
  EXPECT_EQ(costly_collect.status, 400);
  EXPECT_EQ(body_json(costly_collect), (Json{{"error", "需要 paths 数组"}}));
}

TEST_F(HttpServerTest, CollectImportsOnlyWhenModifyingIsAllowed) {
  write_file(dir / "media/readme.txt", "not media");
  // The inner braces make a list of one path, as in {"paths":["/tmp/x/media"]}.
  const std::string paths = to_compact(Json{{"paths", {(dir / "media").string()}}});
  HttpAnswer not_json = post("/v1/collect", "paths?", {bearer()});
  EXPECT_EQ(not_json.status, 400);
  EXPECT_EQ(body_json(not_json), (Json{{"error", "需要 paths 数组"}}));
  HttpAnswer imported = post("/v1/collect", paths, {bearer()});
  // The folder has nothing to import, so the exact status is left open; what matters is that
  // neither the body nor the permission was the reason for a refusal.
  EXPECT_NE(imported.status, 400);
  EXPECT_NE(imported.status, 403);

  // The new row has no allowModify, and leaving it out must count as not allowed. The same request
  // is then refused with no restart in between.
  put_config("{\"port\":" + std::to_string(port) + "}");
  HttpAnswer refused = post("/v1/collect", paths, {bearer()});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(body_json(refused), (Json{{"error", "当前未授权 Agent 修改素材库（请在设置 → Agent 中开启）"}}));
}

TEST_F(HttpServerTest, RestRoutesAnswerWhatTheRouterAnswers) {
  // The REST answer is the router's result (or its message with 500).
  const auto router = [&](const std::string& method, const JsonArgs& args) -> std::pair<int, Json> {
    // Calls the router directly in this process, on the same state the server uses, and turns the
    // outcome into the status and body the route should give.
    auto result = call_router(state, method, args);
    if (!result) return {500, Json{{"error", result.error().message}}};
    return {200, *result};
  };
  // The expected values are worked out while the table is built, before any request goes out. That
  // holds because these calls only read the library. Both /v1/stats and /v1/projects are answered
  // by the router's "stats".
  const std::pair<std::string, std::pair<int, Json>> cases[] = {
      {"/v1/tags", router("allTags", {})},
      {"/v1/stats", router("stats", {})},
      {"/v1/projects", router("stats", {})},
      {"/v1/assets?q=cat&limit=0", router("list", {asset_list_args(parse_query("q=cat&limit=0"))})},
  };
  for (const auto& [target, expected] : cases) {
    const HttpAnswer answer = get(target, {bearer()});
    EXPECT_EQ(answer.status, expected.first) << target;
    EXPECT_EQ(body_json(answer), expected.second) << target;
  }
  auto missing = call_router(state, "get", {987654});
  // The plus sign is taken as the number's sign. Decoded like a form it would become a space, and
  // the id would be refused as invalid.
  const HttpAnswer asset = get("/v1/assets/+987654", {bearer()});
  // The router's own answer decides what to expect: null turns into 404, some other value into 200
  // and an error into 500.
  if (missing && missing->is_null()) {
    EXPECT_EQ(asset.status, 404);
    EXPECT_EQ(body_json(asset), (Json{{"error", "未找到素材"}}));
  } else {
    EXPECT_EQ(asset.status, missing ? 200 : 500);
  }
}

// A search listing thousands of hits goes out as the list's text, piece by
// piece under one Content-Length, on the REST route and as the MCP tool's
// result: the bodies are the router's answer printed.
TEST_F(HttpServerTest, SearchesWithManyHitsAreTheRoutersAnswer) {
  add_crowd(state.db, 6000);
  // The arguments come from the same helper the route uses, built from the same query, so the two
  // answers can be compared byte for byte.
  auto list = call_router(state, "list", {asset_list_args(parse_query("q=crowd"))});
  ASSERT_TRUE(list);
  const HttpAnswer rest = get("/v1/assets?q=crowd", {bearer()});
  EXPECT_EQ(rest.status, 200);
  EXPECT_EQ(rest.body, to_compact(*list));
  EXPECT_TRUE(rest.has_header("Content-Length: " + std::to_string(rest.body.size())));
  // Makes sure that the body is past 1 MiB and the test really covers a large answer.
  EXPECT_GT(rest.body.size(), size_t{1} << 20);
  // asset_list_args fills in its default limit of 60, and the search is still expected to list all
  // 6000 hits.
  ASSERT_EQ((*list)["items"].size(), 6000u);
  EXPECT_EQ((*list)["items"][0]["n"], "crowd_5999.png");
  EXPECT_EQ((*list)["atypes"], (Json{{"成片", 1200}}));

  const Json arguments = {{"q", "crowd"}};
  // The tool has its own way of turning arguments into a list request, so the expected list is
  // fetched separately and not taken from the REST half.
  auto tool_list = call_router(state, "list", {search_assets_list_args(arguments)});
  ASSERT_TRUE(tool_list);
  ASSERT_EQ((*tool_list)["total"], 6000);
  const HttpAnswer mcp = post(
      "/mcp",
      to_compact(Json{
          {"id", "s"}, {"method", "tools/call"}, {"params", {{"arguments", arguments}, {"name", "search_assets"}}}}),
      {bearer()});
  EXPECT_EQ(mcp.status, 200);
  // The tool's result carries the list as text: the list is printed with indentation and then
  // stands as one string inside the reply, so its quotes and line breaks are escaped once more.
  EXPECT_EQ(mcp.body,
            to_compact(
                Json{{"id", "s"},
                     {"jsonrpc", "2.0"},
                     {"result", {{"content", Json::array({{{"text", pretty_json(*tool_list)}, {"type", "text"}}})}}}}));
  EXPECT_TRUE(mcp.has_header("Content-Length: " + std::to_string(mcp.body.size())));
}

TEST_F(HttpServerTest, RestartsFollowTheStoredPort) {
  const uint16_t first = port;
  serve_local_api(state);
  EXPECT_EQ(get("/v1/health").status, 200) << "the same port keeps the same listener";

  const uint16_t second = free_port();
  put_config("{\"port\":" + std::to_string(second) + "}");
  serve_local_api(state);
  // The request helpers use this member for the connection and for the Host line, so it has to
  // follow the server to its new port.
  port = second;
  EXPECT_EQ(get("/v1/health").status, 200);
  // connect_local gives -1 when nobody listens. The check has no retry, so the old socket must be
  // closed by the time serve_local_api returns.
  EXPECT_EQ(connect_local(first), -1) << "the old listener is closed when the restart returns";

  put_config("{\"port\":" + std::to_string(second) + ",\"apiEnabled\":false,\"mcpEnabled\":false}");
  serve_local_api(state);
  // With both switches off there is nothing left to serve, so the restart leaves the port closed
  // and the status says not running.
  EXPECT_EQ(connect_local(second), -1);
  EXPECT_EQ(local_agent_status(state)["running"], false);
  // Switched on again, the same port is bound again at once.
  put_config("{\"port\":" + std::to_string(second) + "}");
  serve_local_api(state);
  EXPECT_EQ(get("/v1/health").status, 200);
}

TEST_F(HttpServerTest, APortThatIsTakenLeavesTheReasonInTheStatus) {
  const uint16_t taken = free_port();
  // A plain listening socket of the test's own holds the port, so the server's bind has to fail.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(taken);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 4), 0);

  // Saving through agent_control also restarts the server, so no call to serve_local_api is
  // needed. The save itself succeeds; the failed start is reported inside the returned status.
  auto saved = agent_control({"save", Json{{"port", taken}}}, state);
  ASSERT_TRUE(saved) << saved.error().joined();
  EXPECT_EQ((*saved)["running"], false);
  const std::string error = (*saved)["error"];
  EXPECT_EQ(error.rfind("端口 " + std::to_string(taken) + " 监听失败：", 0), 0u) << error;
  // The operating system's reason must follow the prefix. The text is the C library's English
  // message for an address in use.
  EXPECT_NE(error.find("Address already in use"), std::string::npos) << error;
  EXPECT_EQ(connect_local(port), -1) << "the previous listener was stopped for the restart";
  ::close(holder);

  // The next save starts it.
  saved = agent_control({"save", Json::object()}, state);
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["running"], true);
  EXPECT_EQ((*saved)["error"], "");
}

}  // namespace
}  // namespace tovi::test
