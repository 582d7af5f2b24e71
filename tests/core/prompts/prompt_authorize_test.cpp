// The browser sign-in's pieces: the PKCE challenge, the authorization URL,
// token expiry and refresh-token choice, the loopback wait driven by raw
// connections (wrong paths, wrong states, a missing code, a cancel), the
// pages it answers, and the refusal of a service without registration.
#include "core/prompts/prompt_authorize.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/prompts/prompt_sync_state.h"
#include "core/runtime/settings_store.h"
#include "shared/platform_desktop.h"
#include "tests/support/memory_credentials.h"
#include "tests/support/stand_in_server.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

using test::ScopedEnv;
using test::TempDir;

// The known pair pins hash, alphabet and missing padding at once: the expected text contains "-",
// which plain Base64 would write as "+", and has no "=" at its end.
TEST(PkceChallenge, Sha256OfTheVerifierAsUnpaddedBase64Url) {
  // The worked example of the PKCE standard.
  EXPECT_EQ(pkce_s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The ticket generator also supplies verifiers. It can fail, so its result is checked before it
  // is dereferenced.
  auto verifier = new_prompt_ticket();
  ASSERT_TRUE(verifier);
  // A SHA-256 digest has 256 bits and a Base64 character carries 6, so 256 / 6 rounds up to 43
  // characters once padding is left off.
  EXPECT_EQ(pkce_s256_challenge(*verifier).size(), 43u);
}

TEST(AuthorizationUrl, QueryJoinedWithQuestionMarkOrAmpersand) {
  EXPECT_EQ(authorization_url("https://a.example/authorize", "x=1"), "https://a.example/authorize?x=1");
  // An endpoint that already has a query keeps it. A second "?" would make the rest part of the
  // tenant value.
  EXPECT_EQ(authorization_url("https://a.example/authorize?tenant=t", "x=1"),
            "https://a.example/authorize?tenant=t&x=1");
}

TEST(TokenExpiry, OnlyANonNegativeIntegerThatFitsGivesAnExpiry) {
  // The clock is read before and after the call, so the expiry has to land between the two
  // readings plus an hour. The input is in seconds and the result in milliseconds: 3600 becomes
  // 3600000.
  const int64_t before = now_ms();
  const int64_t hour = token_expiry_ms(Json(3600));
  EXPECT_GE(hour, before + 3600000);
  EXPECT_LE(hour, now_ms() + 3600000);
  // INT64_MAX / 10 is itself a valid integer but overflows once multiplied by 1000, and UINT64_MAX
  // does not fit a signed 64-bit value at all. Both give 0, the same answer as a missing or
  // mistyped value.
  for (const Json& value : {Json(1.5), Json(-1), Json("3600"), Json(), Json(INT64_MAX / 10), Json(UINT64_MAX)})
    EXPECT_EQ(token_expiry_ms(value), 0) << value.dump();
  // Adding to the current time would overflow here, which is reported as no value instead of a
  // wrapped one.
  EXPECT_FALSE(now_ms_plus(INT64_MAX));
  EXPECT_TRUE(now_ms_plus(0));
}

TEST(RefreshTokenChoice, TheReplysOwnElseTheStoredOne) {
  const Json stored = {{"tokens", {{"refresh", "old"}}}};
  // Each row is the reply's token, the stored entry and the result. Any text in the reply wins,
  // even an empty one; null or a number falls back to the stored token. If that is no text either,
  // there is no token.
  const std::tuple<Json, Json, std::optional<std::string>> cases[] = {
      {Json("new"), stored, "new"},
      {Json(""), stored, ""},
      {Json(), stored, "old"},
      {Json(5), stored, "old"},
      {Json(), Json{{"tokens", {{"refresh", 5}}}}, std::nullopt},
      {Json(), Json::object(), std::nullopt},
  };
  for (const auto& [reply, entry, expected] : cases)
    EXPECT_EQ(refresh_token_or_stored(reply, entry), expected) << reply.dump() << entry.dump();
}

// One browser request on a connection of its own: the whole answer once
// the listener closes it, unless `read` is false.
struct BrowserConnection {
  // Owned by this object and closed in the destructor, so a connection ends with its scope.
  int fd = -1;
  BrowserConnection(uint16_t port, const std::string& request) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The checks are EXPECT and not ASSERT because a fatal assertion returns from its function,
    // which GoogleTest does not support in a constructor.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the whole test process.
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
  ~BrowserConnection() { ::close(fd); }
  // Blocks until the listener closes the connection, so a returned answer also means that the
  // listener is done with this request.
  std::string answer() {
    std::string out;
    char buffer[4096];
    ssize_t got;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) out.append(buffer, static_cast<size_t>(got));
    return out;
  }
};

// Takes the port from the redirect address. The search runs from the end so that it does not stop
// at the colon of the scheme, and stoi stops at the first character after the digits:
// ":5000/callback" gives 5000.
uint16_t port_of(const OAuthCallbackListener& listener) {
  const std::string& uri = listener.redirect_uri;
  const size_t colon = uri.rfind(':');
  return static_cast<uint16_t>(std::stoi(uri.substr(colon + 1)));
}

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// Members are built in declaration order, and the order matters: the folder must exist before the
// library in it is opened.
class CallbackWaitTest : public ::testing::Test {
 protected:
  TempDir dir;
  AppState app = test::open_test_library(dir.path());
  OAuthCallbackListener listener = bind_oauth_callback_listener(false).value();
  const std::string ticket = "sign-in-ticket";

  // The ticket has to be stored before a wait starts, since a wait goes on only while the stored
  // ticket is its own.
  void SetUp() override { ASSERT_TRUE(update_prompt_sync_state(app, std::nullopt, Json{{"ticket", ticket}})); }

  // The wait on a thread of its own with its own connection, as the job runs it.
  std::future<Result<HeldCallback>> start_wait(const std::string& state) {
    // The state is captured by value because the caller's string may be gone when the thread runs.
    // The future of std::async joins the thread when destroyed, so a test that stops early still
    // ends the wait before the fixture goes away.
    return std::async(std::launch::async, [this, state] {
      AppState own = test::open_test_library(dir.path());
      return wait_for_prompt_callback(own, listener, state, ticket);
    });
  }
};

TEST_F(CallbackWaitTest, StraysAreAnsweredAndTheRightCallbackIsHeldForThePage) {
  auto wait = start_wait("s1");
  const uint16_t port = port_of(listener);
  // A wrong path or a callback without any query gets 404, while a missing or wrong state gets 403
  // even with a code present. Bytes that are no request, or none at all, get a close without an
  // answer.
  const std::pair<std::string, std::string> strays[] = {
      {get("/favicon.ico"), "HTTP/1.0 404 Not Found\r\n\r\n"},
      {get("/callback"), "HTTP/1.0 404 Not Found\r\n\r\n"},
      {get("/callback?code=c&state=wrong"), "HTTP/1.0 403 Forbidden\r\n\r\n"},
      {get("/callback?code=c"), "HTTP/1.0 403 Forbidden\r\n\r\n"},
      {"\xff\xfe garbage\r\n\r\n", ""},
      {"", ""},
  };
  for (const auto& [request, answer] : strays) {
    BrowserConnection browser(port, request);
    // Only the sending side is shut, so the listener sees the end of the input while the answer
    // can still be read.
    if (request.empty()) ::shutdown(browser.fd, SHUT_WR);
    EXPECT_EQ(browser.answer(), answer) << request;
  }
  // The code is percent-decoded, "a%2Bb" to "a+b". Neither the order of the parameters nor the
  // extra one matters.
  BrowserConnection browser(port, get("/callback?state=s1&code=a%2Bb&iss=x"));
  auto held = wait.get();
  ASSERT_TRUE(held) << held.error().joined();
  EXPECT_EQ(held->code, "a+b");
  // Nothing reaches the browser before the outcome is known.
  answer_sign_in_page(held->connection, UserError("令牌交换失败（HTTP 400）", {"<script>x</script> & 'y'"}));
  { HeldCallback dropped = std::move(held).value(); }
  // The block before this gives up the held connection first, because answer() reads until the
  // other side closes.
  const std::string page = browser.answer();
  // The status is 200 even for a failed sign-in; the page text alone tells the outcome.
  EXPECT_TRUE(page.starts_with("HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<!doctype html>"));
  // Message and detail are joined with ": " and escaped, so text from a service cannot become
  // markup in the page.
  EXPECT_NE(page.find("令牌交换失败（HTTP 400）: &lt;script&gt;x&lt;/script&gt; &amp; &#39;y&#39;"), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("授权完成"), std::string::npos);
}

TEST_F(CallbackWaitTest, ACallbackWithoutCodeEndsTheWait) {
  auto wait = start_wait("s2");
  BrowserConnection browser(port_of(listener), get("/callback?state=s2&error=access_denied"));
  // Unlike a callback with a code, this one is answered by the wait itself, before the test asks
  // for its result.
  EXPECT_EQ(browser.answer(), "HTTP/1.0 400 Bad Request\r\n\r\nAuthorization cancelled.");
  auto held = wait.get();
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message, "用户或授权服务拒绝了访问请求");
}

TEST_F(CallbackWaitTest, ACancelEndsTheWait) {
  auto wait = start_wait("s3");
  // A cancel is nothing but a changed ticket in the shared state. No browser connects here, so the
  // wait has to notice the change without a request to wake it.
  ASSERT_TRUE(update_prompt_sync_state(app, std::nullopt, Json{{"ticket", ""}, {"msg", "已取消同步"}}));
  auto held = wait.get();
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message, "授权已取消");
}

TEST(SignInPage, SuccessCarriesTheFixedPage) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  answer_sign_in_page(pair[0], Status());
  ::close(pair[0]);
  // The buffer is larger than the page, and the writing end is already closed, so a single read is
  // enough. The string is then cut to the bytes received.
  std::string page(8192, '\0');
  page.resize(static_cast<size_t>(::read(pair[1], page.data(), page.size())));
  ::close(pair[1]);
  EXPECT_EQ(page,
            "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<!doctype html><meta charset=utf-8>"
            "<title>ToviDesign</title><body style='background:#0f0f0f;color:#f5f5f5;font-family:-apple-system,"
            "sans-serif;display:grid;place-items:center;height:90vh'><div><h2>TOVI MCP 授权完成</h2><p>请返回 "
            "ToviDesign，提示词库抓取将自动继续。</p></div></body>");
}

TEST(AuthorizePromptMcp, AServiceWithoutRegistrationAndNotTheTenantIsRefused) {
  TempDir dir;
  AppState app = test::open_test_library(dir.path() / "data");
  test::ScopedMemoryStore store;
  const std::filesystem::path routes = dir.path() / "routes.json";
  // The metadata does name a registration endpoint, but on plain http at another host. The outcome
  // is the same refusal as for a service that offers none.
  test::write_file(routes, Json{{"/.well-known/oauth-authorization-server",
                                 {{"json",
                                   {{"authorization_endpoint", "{origin}/authorize"},
                                    {"token_endpoint", "{origin}/token"},
                                    {"registration_endpoint", "http://register.example/"}}}}}}
                               .dump());
  test::StandInOptions options;
  options.routes = routes;
  test::StandInServer service(options);
  auto token = authorize_prompt_mcp(app, service.origin() + "/mcp", std::nullopt);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message,
            "当前 MCP 服务未开启动态客户端注册（DCR），请在「Bearer 密钥」栏填入个人访问令牌后同步");
  // The refusal comes before any sign-in state is stored, so the setting still reads as the null
  // default.
  auto state = read_setting_json(app.db, "prompt_mcp", Json());
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->is_null());
}

}  // namespace
}  // namespace tovi
