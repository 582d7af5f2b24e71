// The pieces of a gateway's browser sign-in: discovery (and the refusal of
// a plain local endpoint named by an https platform), the registration and
// authorization requests, the loopback wait spoken to over raw sockets,
// and the guarded store of a token reply.
#include "core/accounts/gateway_oauth.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>

#include "core/net/oauth_loopback.h"
#include "shared/platform_desktop.h"
#include "tests/core/accounts/gateway_fixtures.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::requests_to;
using test::StandInServer;

StandInServer routes_server(const fs::path& folder, const Json& routes, bool tls = false) {
  const fs::path file = folder / "routes.json";
  std::ofstream(file) << routes.dump();
  test::StandInOptions options;
  options.routes = file;
  if (tls) {
    options.cert = test::make_test_certificate(folder, "127.0.0.1");
    options.key = folder / "key.pem";
  }
  // Built directly in the caller's variable, so the running server is neither copied nor moved.
  return StandInServer(options);
}

TEST(GatewayDiscovery, OriginDocumentsAndResource) {
  StandInServer server(test::gateway_server_options());
  // The path and query are there to be dropped: the documents are looked up at the origin.
  const Gateway gateway{"c1", "Mine", "c1", "login", server.origin() + "/mcp/platform?x=1"};
  auto found = discover_gateway_oauth(gateway);
  ASSERT_TRUE(found) << found.error().joined();
  // The name comes from the protected-resource document and replaces the gateway's own address.
  EXPECT_EQ(found->resource, "urn:tovi:test-resource");
  EXPECT_EQ(found->metadata["token_endpoint"], server.origin() + "/token");
  std::vector<std::string> urls;
  for (const Json& request : test::server_log(server)) urls.push_back(request["url"]);
  // Exactly two requests, in this order, both at the root of the origin, with nothing of
  // /mcp/platform?x=1 in them.
  EXPECT_EQ(urls, (std::vector<std::string>{"/.well-known/oauth-authorization-server",
                                            "/.well-known/oauth-protected-resource"}));
}

TEST(GatewayDiscovery, MissingPiecesAndPlainLocalEndpoints) {
  test::TempDir dir;
  const std::string well_known = "/.well-known/oauth-authorization-server";
  // Filled in once the port is known: endpoints on the stand-in itself.
  StandInServer local = routes_server(dir.path(), Json::object());
  const std::string origin = local.origin();
  // Plain http addresses on this machine, which a local platform may name.
  const Json endpoints = {{"authorization_endpoint", origin + "/a"},
                          {"token_endpoint", origin + "/t"},
                          {"registration_endpoint", origin + "/r"}};
  // The resource document has no route here, so discovery has to manage with the authorization
  // server's document alone.
  std::ofstream(dir.path() / "routes.json") << Json{{well_known, {{"status", 200}, {"json", endpoints}}}}.dump();
  const Gateway gateway{"c1", "Mine", "c1", "login", origin + "/mcp"};
  auto without_resource = discover_gateway_oauth(gateway);
  ASSERT_TRUE(without_resource) << without_resource.error().joined();
  // Without that document the gateway's own address serves as the resource.
  EXPECT_EQ(without_resource->resource, origin + "/mcp");

  // Registration is required: metadata without its endpoint is refused, although the other two are
  // present.
  Json no_registration = endpoints;
  no_registration.erase("registration_endpoint");
  std::ofstream(dir.path() / "routes.json") << Json{{well_known, {{"status", 200}, {"json", no_registration}}}}.dump();
  auto refused = discover_gateway_oauth(gateway);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "服务地址无效");

  // An https platform naming a plain endpoint on this machine.
  test::TempDir tls_dir;
  // Serves the same endpoints as before, which still point to the plain http server. Only the
  // platform's scheme differs, and that alone turns an accepted answer into a refused one.
  StandInServer twin = routes_server(tls_dir.path(), Json{{well_known, {{"status", 200}, {"json", endpoints}}}}, true);
  // Set after the server has started, because starting it is what creates cert.pem.
  test::ScopedEnv bundle("CURL_CA_BUNDLE", (tls_dir.path() / "cert.pem").c_str());
  auto twin_found = discover_gateway_oauth(Gateway{"c1", "Mine", "c1", "login", twin.origin() + "/mcp"});
  ASSERT_FALSE(twin_found);
  EXPECT_EQ(twin_found.error().message, "仅支持 HTTPS 或本机服务");
  // The document was fetched over https, so the refusal is about what it says and not about a
  // failed connection.
  EXPECT_EQ(twin.requested_paths().front(), well_known);
}

TEST(GatewaySignInRequests, RegistrationAndAuthorizationUrl) {
  const Gateway libtv{"libtv", "LibTV", "lt", "login", "https://libtv.example/mcp"};
  const Gateway other{"c5", "Other", "c5", "login", "https://other.example/mcp"};
  // Compared as text, which fixes every field. The client registers without a secret, and only
  // libtv asks for a scope.
  EXPECT_EQ(to_compact(gateway_registration_request(libtv, "http://127.0.0.1:9/callback")),
            R"({"client_name":"ToviDesign","grant_types":["authorization_code","refresh_token"],)"
            R"("redirect_uris":["http://127.0.0.1:9/callback"],"response_types":["code"],)"
            R"("scope":"libtv:account:read libtv:project:read","token_endpoint_auth_method":"none"})");
  EXPECT_FALSE(gateway_registration_request(other, "r").contains("scope"));

  GatewayOAuthMetadata plain{Json{{"authorization_endpoint", "https://auth.example/authorize"}},
                             "https://r.example/mcp"};
  // Parameters come in alphabetical order with their values percent-encoded: the space in "id 1"
  // becomes %20, not a plus sign.
  EXPECT_EQ(gateway_authorization_url(libtv, plain, "id 1", "ch", "http://127.0.0.1:9/callback", "st"),
            "https://auth.example/authorize?client_id=id%201&code_challenge=ch&code_challenge_method=S256&"
            "redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcallback&resource=https%3A%2F%2Fr.example%2Fmcp&"
            "response_type=code&scope=libtv%3Aaccount%3Aread%20libtv%3Aproject%3Aread&state=st");
  // An endpoint that already has a query gets the parameters joined with "&"; a second "?" would
  // break the address.
  GatewayOAuthMetadata with_query{Json{{"authorization_endpoint", "https://auth.example/authorize?tenant=a"}}, "r"};
  EXPECT_EQ(gateway_authorization_url(other, with_query, "c", "ch", "u", "s"),
            "https://auth.example/authorize?tenant=a&client_id=c&code_challenge=ch&code_challenge_method=S256&"
            "redirect_uri=u&resource=r&response_type=code&state=s");
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(pkce_s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// One connection to the listener: the bytes sent, then everything the
// wait wrote back before it closed the connection.
std::string exchange(uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // MSG_NOSIGNAL turns a connection closed by the other side into a failed check; without it the
  // signal could end the test program.
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string reply;
  char buffer[4096];
  // Reads until the other side closes, so the call returns only once the wait has let this
  // connection go.
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<size_t>(got));
  ::close(fd);
  return reply;
}

uint16_t listener_port(const OAuthCallbackListener& listener) {
  const std::string& uri = listener.redirect_uri;
  const size_t colon = uri.rfind(':');
  return static_cast<uint16_t>(std::stoi(uri.substr(colon + 1, uri.find('/', colon) - colon - 1)));
}

TEST(GatewayRedirectWaitTest, RepliesByteForByteUntilTheRightState) {
  auto listener = bind_oauth_callback_listener(false);
  ASSERT_TRUE(listener) << listener.error().joined();
  ASSERT_TRUE(listener->redirect_uri.starts_with("http://127.0.0.1:"));
  ASSERT_TRUE(listener->redirect_uri.ends_with("/callback"));
  const uint16_t port = listener_port(*listener);
  // Contains "+" and "/" so that the comparison works only on the decoded value; requests carry it
  // as st%2Bate%2F1.
  const std::string state = "st+ate/1";

  struct Case {
    std::string request;
    std::string reply;
    std::optional<std::string> outcome;  // none: the wait goes on
  };
  const std::string not_found = "HTTP/1.0 404 Not Found\r\n\r\n";
  const std::string forbidden = "HTTP/1.0 403 Forbidden\r\n\r\n";
  // All but the last leave the wait running. A wrong path gets 404 even with the right state, the
  // right path with a missing or wrong state gets 403, and a request line with a non-ASCII byte is
  // closed without a reply. The last shows that POST is accepted, a repeated state does no harm,
  // and "the+code" decodes to "the code".
  const std::vector<Case> waits = {
      {"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n", not_found, std::nullopt},
      {"GET\r\n\r\n", not_found, std::nullopt},
      {"GET /callback? HTTP/1.1\r\n\r\n", forbidden, std::nullopt},
      {"GET /callbackx?state=st%2Bate%2F1 HTTP/1.1\r\n\r\n", not_found, std::nullopt},
      {"GET /callback?code=c&state=st%2Bate%2F2 HTTP/1.1\r\n\r\n", forbidden, std::nullopt},
      {std::string("GET /\xff HTTP/1.1\r\n\r\n"), "", std::nullopt},
      {"POST /callback?state=st%2Bate%2F1&state=st%2Bate%2F1&code=the+code HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nToviDesign: you can close this window.",
       "the code"},
  };
  // The listener is already bound, so a connection made before this thread reaches its wait is
  // queued, not refused.
  auto waited = std::async(std::launch::async, [&] {
    return wait_for_gateway_redirect({listener->fd, state, nullptr});
  });
  for (const Case& c : waits) {
    const std::string reply = exchange(port, c.request);
    EXPECT_EQ(reply, c.reply) << c.request;
  }
  EXPECT_EQ(forbidden.size(), 26u);
  EXPECT_EQ(not_found.size(), 26u);
  // Returns only after the last request; an earlier one that ended the wait would leave the
  // following exchanges without their replies.
  auto code = waited.get();
  ASSERT_TRUE(code) << code.error().joined();
  EXPECT_EQ(*code, "the code");

  // The right state without a code: refused, and the sign-in ends.
  auto denied = std::async(std::launch::async, [&] {
    return wait_for_gateway_redirect({listener->fd, state, nullptr});
  });
  // The right state proves that the answer belongs to this sign-in, so its error ends the wait,
  // unlike the requests with a wrong state above.
  const std::string cancelled = exchange(port, "GET /callback?state=st%2Bate%2F1&error=access_denied HTTP/1.1\r\n\r\n");
  EXPECT_EQ(cancelled, "HTTP/1.0 400 Bad Request\r\n\r\nAuthorization cancelled.");
  EXPECT_EQ(cancelled.size(), 52u);
  auto refused = denied.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "用户或服务拒绝授权");
}

TEST(GatewayRedirectWaitTest, EndsWhenTheCheckFailsOrTheTimeRunsOut) {
  auto listener = bind_oauth_callback_listener(false);
  ASSERT_TRUE(listener);
  std::atomic<bool> cancelled = false;
  auto waited = std::async(std::launch::async, [&] {
    // The check runs repeatedly while the wait is idle, and its error is passed on as the result.
    return wait_for_gateway_redirect(
        {listener->fd, "s", [&]() -> Status { return cancelled ? Status(UserError("操作已取消")) : Status(); }});
  });
  // No client ever connects here, so only the check can end this wait.
  cancelled = true;
  auto ended = waited.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "操作已取消");

  // A limit of zero runs out at once and gives a message of its own, distinct from a cancelled
  // wait.
  auto expired = wait_for_gateway_redirect({listener->fd, "s", nullptr, std::chrono::seconds(0)});
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message, "授权等待超时");
}

TEST(GatewayRedirectWaitTest, SlowLocalClientsDoNotHoldUpTheRedirect) {
  auto listener = bind_oauth_callback_listener(false);
  ASSERT_TRUE(listener) << listener.error().joined();
  const uint16_t port = listener_port(*listener);
  auto waited = std::async(std::launch::async, [&] { return wait_for_gateway_redirect({listener->fd, "s", nullptr}); });

  // A dozen local clients that begin a request line and say no more.
  std::vector<int> slow;
  // The clients connect before the redirect does, so a wait that served one connection at a time
  // would be stuck on them first.
  for (int i = 0; i < 12; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The 14 bytes stop inside the request line, so the server cannot answer and has to keep
    // waiting for more.
    ASSERT_EQ(::send(fd, "GET /callback?", 14, MSG_NOSIGNAL), 14);
    slow.push_back(fd);
  }
  // Redirects are answered while those are still being waited for: none of
  // them has been let go when the answers come.
  EXPECT_EQ(exchange(port, "GET /callback?code=c&state=other HTTP/1.1\r\n\r\n"), "HTTP/1.0 403 Forbidden\r\n\r\n");
  int still_open = 0;
  for (int fd : slow) {
    pollfd ended{fd, POLLIN, 0};
    // With no timeout, 0 means that there is neither data nor an end of stream, so the server
    // still holds this connection. A closed one would be reported as readable.
    if (::poll(&ended, 1, 0) == 0) ++still_open;
  }
  // One open client is enough: it shows that the refusal above was sent without waiting for all of
  // them to leave.
  EXPECT_GT(still_open, 0) << "the redirect waited until every slow client was let go";
  EXPECT_EQ(exchange(port, "GET /callback?code=c&state=s HTTP/1.1\r\n\r\n").substr(0, 15), "HTTP/1.0 200 OK");
  auto code = waited.get();
  ASSERT_TRUE(code) << code.error().joined();
  EXPECT_EQ(*code, "c");
  // Closed only after the code has arrived, so the slow clients could not help the redirect by
  // leaving early.
  for (int fd : slow) ::close(fd);
}

// Stores token replies for one gateway that signs in through the browser. SetUp gives its state
// the ticket t1, the one a sign-in has to present for its tokens to be kept.
class GatewayTokenStore : public test::GatewayLibrary {
 protected:
  const Gateway gateway{"c8", "Login", "c8", "login", "https://c8.example/mcp"};
  // What registration returned; the id and the null secret have to reach the stored token set.
  const Json client = Json{{"client_id", "cid"}, {"client_secret", nullptr}, {"extra", 1}};
  void SetUp() override { ASSERT_TRUE(update_gateway_state(gateway, state, Json{{"ticket", "t1"}})); }
};

TEST_F(GatewayTokenStore, StoresTheReplyAsTheTokenSet) {
  struct Case {
    const char* what;
    Json reply;
    Json stored_before;  // the credential's tokens before, or null
    std::string refresh;
    std::optional<int64_t> lifetime_ms;  // none: "exp" is 0
  };
  // Traced: 3600 seconds become 3600000 ms. A reply without a refresh token keeps the stored one,
  // or gives an empty string if there was none. A fractional lifetime is not used, and the largest
  // 64-bit number would overflow when turned into milliseconds, so both store 0 as the expiry.
  const std::vector<Case> cases = {
      {"an hour", Json{{"access_token", "a1"}, {"refresh_token", "r1"}, {"expires_in", 3600}}, nullptr, "r1", 3600000},
      {"no lifetime keeps the old refresh", Json{{"access_token", "a2"}}, Json{{"refresh", "old"}}, "old",
       std::nullopt},
      {"a fraction", Json{{"access_token", "a3"}, {"expires_in", 3600.5}}, nullptr, "", std::nullopt},
      {"beyond 64 bits", Json{{"access_token", "a4"}, {"expires_in", int64_t{9223372036854775807}}}, nullptr, "",
       std::nullopt},
  };
  for (const Case& c : cases) {
    // The API key shares the credential with the tokens, and saving tokens must leave it as it is.
    store_credential(gateway, Json{{"key", "kept"}, {"tokens", c.stored_before}});
    // The exact moment of saving is unknown, so the expiry is checked against the clock readings
    // on both sides of the call.
    const int64_t before = now_ms();
    ASSERT_TRUE(save_gateway_tokens(state, gateway, c.reply, client, std::string("t1"))) << c.what;
    const int64_t after = now_ms();
    const Json stored = stored_credential(gateway);
    EXPECT_EQ(stored["key"], "kept") << c.what;
    const Json& tokens = stored["tokens"];
    EXPECT_EQ(tokens["access"], c.reply["access_token"]) << c.what;
    EXPECT_EQ(tokens["refresh"], c.refresh) << c.what;
    EXPECT_EQ(tokens["client_id"], "cid");
    EXPECT_TRUE(tokens["client_secret"].is_null());
    const int64_t exp = tokens["exp"].get<int64_t>();
    if (c.lifetime_ms) {
      EXPECT_GE(exp, before + *c.lifetime_ms) << c.what;
      EXPECT_LE(exp, after + *c.lifetime_ms) << c.what;
    } else {
      EXPECT_EQ(exp, 0) << c.what;
    }
  }
  const Json config = setting("c8");
  // The root is compared with itself because its value is of no interest here; every other field
  // is fixed, and an extra one would fail.
  EXPECT_EQ(config, (Json{{"credentialError", ""},
                          {"credentialStorage", "system"},
                          {"hasCredential", true},
                          {"name", "Login"},
                          {"root", config["root"]},
                          {"verified", true}}));
}

TEST_F(GatewayTokenStore, GuardsRefuseAndStoreNothing) {
  const Json old_tokens = {{"access", "a0"}, {"refresh", "r0"}, {"client_id", "cid"}, {"exp", 1}};
  store_credential(gateway, Json{{"key", ""}, {"tokens", old_tokens}});
  struct Case {
    const char* what;
    Json reply;
    Json client;
    std::optional<std::string> ticket;
    std::string error;
  };
  const Json reply = {{"access_token", "new"}};
  // With a ticket, the job must still own the gateway: t0 is not the stored t1. Without one, the
  // tokens the caller started from must match the stored ones in both parts, so a changed access
  // token or a missing refresh token is enough to refuse.
  const std::vector<Case> cases = {
      {"no access token", Json{{"access_token", ""}}, client, "t1", "未获得访问授权"},
      {"another job took the ticket", reply, client, "t0", "操作已取消"},
      {"the stored access changed", reply, Json{{"access", "other"}, {"refresh", "r0"}}, std::nullopt,
       "连接状态已改变"},
      {"the stored refresh changed", reply, Json{{"access", "a0"}}, std::nullopt, "连接状态已改变"},
  };
  for (const Case& c : cases) {
    auto saved = save_gateway_tokens(state, gateway, c.reply, c.client, c.ticket);
    ASSERT_FALSE(saved) << c.what;
    EXPECT_EQ(saved.error().message, c.error) << c.what;
    // Checked after each case: a refusal changes neither the stored tokens nor the gateway's
    // settings row.
    EXPECT_EQ(stored_credential(gateway)["tokens"], old_tokens) << c.what;
    EXPECT_TRUE(setting("c8").is_null()) << c.what;
  }
  // The refresh that started from the stored tokens is kept.
  ASSERT_TRUE(save_gateway_tokens(state, gateway, reply, old_tokens, std::nullopt));
  EXPECT_EQ(stored_credential(gateway)["tokens"]["access"], "new");
  // The reply named no refresh token, so the old one stays and the next refresh can still use it.
  EXPECT_EQ(stored_credential(gateway)["tokens"]["refresh"], "r0");
}

}  // namespace
}  // namespace tovi
