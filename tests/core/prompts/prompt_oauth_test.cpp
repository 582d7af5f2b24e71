// OAuth building blocks of the prompt service: URL parts, metadata
// discovery against stand-in services, scopes, the token request, the
// callback listener and redirect queries.
#include "core/prompts/prompt_oauth.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/stand_in_server.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::StandInOptions;
using test::StandInServer;
using test::TempDir;

// The origin keeps scheme, host and port, and the path ends at the first ? or #. A bare origin
// gives an empty path, kept distinct from "/". In the last row the slash belongs to the query, so
// it must not start a path.
TEST(SplitServiceUrl, OriginAndPathWithoutQueryOrFragment) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"https://e.com/mcp?x=1", "https://e.com", "/mcp"}, {"https://e.com", "https://e.com", ""},
      {"https://e.com/", "https://e.com", "/"},           {"http://127.0.0.1:9/a/b#f", "http://127.0.0.1:9", "/a/b"},
      {"https://e.com?q=/x", "https://e.com", ""},
  };
  for (const auto& [url, origin, path] : cases) {
    auto parts = split_service_url(url);
    ASSERT_TRUE(parts) << url;
    EXPECT_EQ(parts->origin, origin);
    EXPECT_EQ(parts->path, path);
  }
  auto refused = split_service_url("http://e.com/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "仅支持 HTTPS 或本机服务");
}

// The host must equal the domain or end in a dot plus the domain; case, port and query don't
// count. Each false row defeats a looser match: the domain as a prefix, as a suffix without the
// dot, in the path, without a scheme, or after a #.
TEST(OfficialSiteHost, TheDomainOrASubdomainOnly) {
  ScopedEnv domain("TOVI_TEST_OFFICIAL_SITE_DOMAIN", "tovi.example");
  const std::pair<const char*, bool> cases[] = {
      {"https://tovi.example/mcp", true},
      {"https://www.TOVI.example:443/", true},
      {"https://a.b.tovi.example?x", true},
      {"https://tovi.example.evil.example/", false},
      {"https://eviltovi.example/", false},
      {"https://evil.example/tovi.example", false},
      {"tovi.example", false},
      {"https://x.evil.example#.tovi.example", false},
  };
  for (const auto& [url, official] : cases) EXPECT_EQ(is_official_site_host(url), official) << url;
}

// A stand-in service whose routes the test writes as JSON.
struct RoutedServer {
  // Members are built in declaration order, and this order is needed: routes is made from dir, and
  // the server's options from routes.
  TempDir dir;
  fs::path routes = dir.path() / "routes.json";
  StandInServer server;
  // The lambda writes an empty table before the server is built with its path. It overwrites any
  // routes the caller gave, so callers pass an empty one.
  explicit RoutedServer(StandInOptions options = {})
      : server([&] {
          test::write_file(routes, "{}");
          options.routes = routes;
          return options;
        }()) {}
  // Replaces the whole table of a server already running; a route left out of the new table is
  // gone.
  void set(const Json& table) { test::write_file(routes, table.dump()); }
  std::string origin() const { return server.origin(); }
};

// Wraps a body as a route's JSON reply. In its strings, "{origin}" stands for the origin of the
// server that sends it, which the test can't write as a literal because the port is chosen at run
// time.
Json doc(const Json& body) { return Json{{"json", body}}; }

class Discovery : public ::testing::Test {
 protected:
  TempDir resources;
  ScopedEnv env{"TOVI_RESOURCES", resources.path().c_str()};
  ScopedEnv domain{"TOVI_TEST_OFFICIAL_SITE_DOMAIN", "tovi-prompts.invalid"};
};

// The resource document is tried with the service path appended, then at the root; after that the
// service's own origin is asked for the two server documents. Comparing the whole list checks
// order and that nothing is asked twice.
TEST_F(Discovery, NothingPublishedAsksEachCandidateOnceInOrder) {
  RoutedServer service;
  auto meta = discover_oauth_metadata(service.origin() + "/mcp");
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().message, "目标 MCP 服务未公开 OAuth 2.0 授权配置，请在下方填写个人 Bearer 密钥");
  EXPECT_EQ(
      service.server.requested_paths(),
      (std::vector<std::string>{"/.well-known/oauth-protected-resource/mcp", "/.well-known/oauth-protected-resource",
                                "/.well-known/oauth-authorization-server", "/.well-known/openid-configuration"}));
}

// The root resource document names "{origin}/tenant/", whose trailing slash is dropped. Of the
// three places then tried, the first has no document, the second lacks a token endpoint and is
// passed over, and the third, with the path after the well-known part, is complete and wins.
TEST_F(Discovery, ResourceDocumentLeadsToTheAuthorizationServer) {
  RoutedServer service;
  service.set({
      {"/.well-known/oauth-protected-resource", doc({{"resource", "https://res.example/mcp"},
                                                     {"scopes_supported", {"prompt:read", "offline_access", 7}},
                                                     {"authorization_servers", {"{origin}/tenant/"}}})},
      {"/tenant/.well-known/openid-configuration", doc({{"authorization_endpoint", "{origin}/authorize"}})},
      {"/.well-known/oauth-authorization-server/tenant", doc({{"authorization_endpoint", "{origin}/authorize"},
                                                              {"token_endpoint", "{origin}/token"},
                                                              {"registration_endpoint", "{origin}/register"}})},
  });
  auto meta = discover_oauth_metadata(service.origin() + "/mcp");
  ASSERT_TRUE(meta) << meta.error().joined();
  EXPECT_EQ(meta->resource, "https://res.example/mcp");
  // The number 7 in the published list is dropped, not an error.
  EXPECT_EQ(meta->scopes_supported, (std::vector<std::string>{"prompt:read", "offline_access"}));
  EXPECT_EQ(meta->authorization_server["token_endpoint"], service.origin() + "/token");
  EXPECT_EQ(meta->authorization_server["registration_endpoint"], service.origin() + "/register");
  EXPECT_FALSE(meta->is_builtin_tenant);
  // The first three scopes are asked for in any case; offline_access is added because the service
  // lists it, and prompt:read isn't repeated.
  EXPECT_EQ(prompt_mcp_scopes(*meta), "openid skill:read prompt:read offline_access");
  EXPECT_EQ(service.server.requested_paths(),
            (std::vector<std::string>{
                "/.well-known/oauth-protected-resource/mcp", "/.well-known/oauth-protected-resource",
                "/tenant/.well-known/oauth-authorization-server", "/tenant/.well-known/openid-configuration",
                "/.well-known/oauth-authorization-server/tenant"}));
}

// The named server uses plain HTTP on another host, so it is refused and discovery goes on at the
// service's own origin. The resource document names no resource, so the service URL stands in for
// it, and a scopes_supported that is no array counts as empty, leaving offline_access out.
TEST_F(Discovery, ARefusedAuthorizationServerLeavesTheServiceOrigin) {
  RoutedServer service;
  service.set({
      {"/.well-known/oauth-protected-resource/mcp", doc({{"authorization_servers", {"http://auth.example/"}}})},
      {"/.well-known/openid-configuration",
       doc({{"authorization_endpoint", "{origin}/a"}, {"token_endpoint", "{origin}/t"}, {"scopes_supported", 1}})},
  });
  auto meta = discover_oauth_metadata(service.origin() + "/mcp");
  ASSERT_TRUE(meta) << meta.error().joined();
  EXPECT_EQ(meta->resource, service.origin() + "/mcp");
  EXPECT_EQ(meta->authorization_server["authorization_endpoint"], service.origin() + "/a");
  EXPECT_EQ(prompt_mcp_scopes(*meta), "openid skill:read prompt:read");
}

TEST_F(Discovery, TheOfficialSiteFallsBackToTheIdentityTenant) {
  RoutedServer service, tenant;
  tenant.set({{"/oidc/.well-known/openid-configuration", doc({{"authorization_endpoint", "{origin}/oidc/auth"},
                                                              {"token_endpoint", "{origin}/oidc/token"},
                                                              {"scopes_supported", {"openid", "offline_access"}}})}});
  ScopedEnv tenant_origin("TOVI_TEST_IDENTITY_TENANT_ORIGIN", tenant.origin().c_str());
  ScopedEnv official("TOVI_TEST_OFFICIAL_SITE_DOMAIN", "localhost");
  const std::string url = "http://localhost:" + std::to_string(service.server.port()) + "/mcp";
  auto meta = discover_oauth_metadata(url);
  ASSERT_TRUE(meta) << meta.error().joined();
  EXPECT_TRUE(meta->is_builtin_tenant);
  EXPECT_EQ(meta->authorization_server["token_endpoint"], tenant.origin() + "/oidc/token");
  // The service publishes no scopes here; offline_access comes from the tenant's own document.
  EXPECT_EQ(prompt_mcp_scopes(*meta), "openid skill:read prompt:read offline_access");
}

TEST_F(Discovery, ALookAlikeHostNeverReachesTheIdentityTenant) {
  RoutedServer service, tenant;
  tenant.set({{"/oidc/.well-known/openid-configuration",
               doc({{"authorization_endpoint", "{origin}/oidc/auth"}, {"token_endpoint", "{origin}/oidc/token"}})}});
  ScopedEnv tenant_origin("TOVI_TEST_IDENTITY_TENANT_ORIGIN", tenant.origin().c_str());
  // "127.0.0.1" contains "27.0.0.1" but is neither it nor a subdomain of it.
  ScopedEnv official("TOVI_TEST_OFFICIAL_SITE_DOMAIN", "27.0.0.1");
  auto meta = discover_oauth_metadata(service.origin() + "/mcp");
  ASSERT_FALSE(meta);
  // The tenant has a complete document ready, so the failure above comes from never asking it.
  EXPECT_TRUE(tenant.server.requested_paths().empty());
}

// "{origin}0" adds a digit to the port: 4000 would read as 40000. A prefix comparison would take
// that for the tenant, though it is another origin. Only the authorization endpoint differs
// between the two tables, so it alone decides the flag here.
TEST_F(Discovery, TheBuiltInTenantIsAWholeOrigin) {
  RoutedServer service;
  ScopedEnv tenant_origin("TOVI_TEST_IDENTITY_TENANT_ORIGIN", service.origin().c_str());
  service.set({{"/.well-known/oauth-authorization-server",
                doc({{"authorization_endpoint", "{origin}0/authorize"}, {"token_endpoint", "{origin}/token"}})}});
  auto lookalike = discover_oauth_metadata(service.origin() + "/mcp");
  ASSERT_TRUE(lookalike) << lookalike.error().joined();
  EXPECT_FALSE(lookalike->is_builtin_tenant);
  service.set({{"/.well-known/oauth-authorization-server",
                doc({{"authorization_endpoint", "{origin}/authorize"}, {"token_endpoint", "{origin}/token"}})}});
  EXPECT_TRUE(discover_oauth_metadata(service.origin() + "/mcp")->is_builtin_tenant);
}

// The remote service points at this machine in three ways. The authorization server it names is
// refused, so its own origin is asked; the first document there is passed over because its
// endpoints are local; the second has good endpoints and is used, losing only its local
// registration endpoint.
TEST_F(Discovery, ARemoteDocumentCannotNameThisMachine) {
  TempDir certs;
  const fs::path cert = test::make_test_certificate(certs.path(), "127.0.0.2");
  ScopedEnv bundle("CURL_CA_BUNDLE", cert.c_str());
  RoutedServer local;
  RoutedServer remote({.host = "127.0.0.2", .routes = {}, .cert = cert, .key = certs.path() / "key.pem"});
  const std::string here = local.origin();
  remote.set({
      {"/.well-known/oauth-protected-resource/mcp", doc({{"authorization_servers", {here}}})},
      {"/.well-known/oauth-authorization-server",
       doc({{"authorization_endpoint", here + "/authorize"}, {"token_endpoint", here + "/token"}})},
      {"/.well-known/openid-configuration", doc({{"authorization_endpoint", "{origin}/authorize"},
                                                 {"token_endpoint", "{origin}/token"},
                                                 {"registration_endpoint", here + "/register"}})},
  });
  auto meta = discover_oauth_metadata(remote.origin() + "/mcp");
  ASSERT_TRUE(meta) << meta.error().joined();
  EXPECT_EQ(meta->authorization_server["token_endpoint"], remote.origin() + "/token");
  EXPECT_FALSE(meta->authorization_server.contains("registration_endpoint"));
  EXPECT_TRUE(local.server.requested_paths().empty());
}

// Two HTTPS stand-ins curl trusts: a "remote" service on 127.0.0.2 and a
// service on this machine at 127.0.0.3, an address no text check takes for
// this machine; only its resolved address gives it away.
class RemoteDiscovery : public Discovery {
 protected:
  // Declared first because the certificates, the bundle, the trust variable and the servers are
  // each built from members above them.
  TempDir certs;
  fs::path remote_cert = certificate("remote", "127.0.0.2");
  fs::path local_cert = certificate("local", "127.0.0.3");
  // CURL_CA_BUNDLE names a single file, so both certificates are joined in one.
  fs::path bundle = [this] {
    test::write_file(certs.path() / "bundle.pem", test::read_file(remote_cert) + test::read_file(local_cert));
    return certs.path() / "bundle.pem";
  }();
  ScopedEnv trust{"CURL_CA_BUNDLE", bundle.c_str()};
  RoutedServer local{{.host = "127.0.0.3", .routes = {}, .cert = local_cert, .key = certs.path() / "local/key.pem"}};
  RoutedServer remote{{.host = "127.0.0.2", .routes = {}, .cert = remote_cert, .key = certs.path() / "remote/key.pem"}};
  // Each certificate gets its own directory, since the key is written under the fixed name key.pem
  // and a second one would replace the first.
  fs::path certificate(const std::string& name, const std::string& ip) {
    fs::create_directories(certs.path() / name);
    return test::make_test_certificate(certs.path() / name, ip);
  }
  // Valid on either server, as each fills in its own origin.
  const Json local_server =
      doc({{"authorization_endpoint", "{origin}/authorize"}, {"token_endpoint", "{origin}/token"}});
};

TEST_F(RemoteDiscovery, AnAuthorizationServerOnThisMachineIsNeverAskedForARemoteService) {
  local.set({{"/.well-known/oauth-authorization-server", local_server}});
  remote.set({{"/.well-known/oauth-protected-resource", doc({{"authorization_servers", {local.origin()}}})},
              {"/.well-known/oauth-authorization-server", local_server}});
  auto meta = discover_oauth_metadata(remote.origin() + "/mcp");
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().message, "目标 MCP 服务未公开 OAuth 2.0 授权配置，请在下方填写个人 Bearer 密钥");
  EXPECT_TRUE(local.server.requested_paths().empty());

  // A service on this machine may name it.
  RoutedServer here;
  here.set({{"/.well-known/oauth-protected-resource", doc({{"authorization_servers", {local.origin()}}})}});
  auto local_meta = discover_oauth_metadata(here.origin() + "/mcp");
  ASSERT_TRUE(local_meta) << local_meta.error().joined();
  EXPECT_EQ(local_meta->authorization_server["token_endpoint"], local.origin() + "/token");
  // One request in all: the first candidate answered, and the remote half above added none.
  EXPECT_EQ(local.server.requested_paths(), std::vector<std::string>{"/.well-known/oauth-authorization-server"});
}

TEST_F(RemoteDiscovery, ADiscoveryDocumentPastOneMebibyteIsRefused) {
  // 1048576 + 100 = 1048676 bytes, so a document holding it is past the cap before its other
  // fields count.
  const std::string padding((size_t{1} << 20) + 100, 'x');
  Json large = local_server;
  // Set inside the reply body, not beside it in the route entry, so that it is really sent.
  large["json"]["padding"] = padding;
  Json padded_resource = doc({{"authorization_servers", {"{origin}"}}, {"padding", padding}});
  // The resource document is past the cap and ignored, so the service's own
  // origin is asked; its authorization server document is past the cap too
  // and refused unread.
  remote.set(
      {{"/.well-known/oauth-protected-resource", padded_resource}, {"/.well-known/oauth-authorization-server", large}});
  auto meta = discover_oauth_metadata(remote.origin() + "/mcp");
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().message, "目标 MCP 服务未公开 OAuth 2.0 授权配置，请在下方填写个人 Bearer 密钥");

  // The same documents under the cap are read.
  remote.set({{"/.well-known/oauth-authorization-server", local_server}});
  auto fits = discover_oauth_metadata(remote.origin() + "/mcp");
  ASSERT_TRUE(fits) << fits.error().joined();
  EXPECT_EQ(fits->authorization_server["token_endpoint"], remote.origin() + "/token");
}

TEST(PostFormUrlencoded, StatusAndBodyAreJudged) {
  TempDir resources;
  ScopedEnv env("TOVI_RESOURCES", resources.path().c_str());
  StandInServer server;
  const std::string service = server.origin() + "/mcp";
  // The plus in the code must go out as %2B, because a bare plus in a form is read as a space. The
  // last argument is the service the form is sent for; being on this machine, it may name a local
  // token endpoint.
  auto echo = post_form_urlencoded(server.origin() + "/echo",
                                   Json{{"code", "a+b"}, {"grant_type", "authorization_code"}}, service);
  ASSERT_TRUE(echo) << echo.error().joined();
  EXPECT_EQ((*echo)["body"], "code=a%2Bb&grant_type=authorization_code");
  auto refused = post_form_urlencoded(server.origin() + "/status/400", Json::object(), service);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "令牌交换失败（HTTP 400）");
  // A 200 isn't enough: the body must be JSON, and this one is plain text.
  EXPECT_FALSE(post_form_urlencoded(server.origin() + "/status/200", Json::object(), service));
  auto policy = post_form_urlencoded("http://e.com/token", Json::object(), service);
  ASSERT_FALSE(policy);
  EXPECT_EQ(policy.error().message, "仅支持 HTTPS 或本机服务");
  // A remote service may not send the form to this machine.
  const size_t asked = server.requested_paths().size();
  auto announced = post_form_urlencoded(server.origin() + "/echo", Json::object(), "https://prompts.example.com/mcp");
  ASSERT_FALSE(announced);
  EXPECT_EQ(announced.error().message, "远程服务提供的地址指向本机或局域网");
  EXPECT_EQ(server.requested_paths().size(), asked);
}

bool is_non_blocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

TEST(CallbackListener, AFreePortForRegisteredClients) {
  auto listener = bind_oauth_callback_listener(false);
  ASSERT_TRUE(listener) << listener.error().joined();
  // The system chose the port, so it is read back from the socket and compared with the one in the
  // redirect URI. The address must be loopback, not every interface.
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener->fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  EXPECT_EQ(address.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(listener->redirect_uri, "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/callback");
  EXPECT_EQ(listener->path_prefix, "/callback?");
  // With this flag, accept returns at once when no browser has connected yet.
  EXPECT_TRUE(is_non_blocking(listener->fd));
}

TEST(CallbackListener, TheFixedPortTakenPointsToTheKeyField) {
  // Hold the port ourselves (or find it held already).
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Like the listener, past connections of an earlier sign-in in TIME_WAIT.
  const int reuse = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kFixedOAuthCallbackPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Listening matters as well as binding: on Linux, sockets with SO_REUSEADDR may share a port
  // until one of them listens. If this fails, another program has the port, and the refusal below
  // is still expected.
  const bool held =
      ::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(holder, 1) == 0;
  auto taken = bind_oauth_callback_listener(true);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message,
            "本地 OAuth 回调端口 38927 已被占用，请稍后重试或在「Bearer 密钥」栏粘贴个人 MCP 令牌");
  EXPECT_FALSE(taken.error().causes.empty());
  ::close(holder);
  // Only the rest needs the port free, which closing the holder can't bring about if another
  // program has it.
  if (!held) GTEST_SKIP() << "port 38927 is in use by another program";
  auto fixed = bind_oauth_callback_listener(true);
  ASSERT_TRUE(fixed) << fixed.error().joined();
  EXPECT_EQ(fixed->redirect_uri, "http://127.0.0.1:38927/auth/callback");
  EXPECT_EQ(fixed->path_prefix, "/auth/callback?");
  EXPECT_TRUE(is_non_blocking(fixed->fd));
}

// Plus signs become spaces before percent escapes are decoded; the other way round, "a%2Bb" would
// end as "a b". Pairs split at the first =, so "b=c=d" gives "c=d". A piece without = is dropped,
// while an empty key is kept.
TEST(QueryPairs, DecodedWithLaterKeysWinning) {
  EXPECT_EQ(parse_query_pairs("code=a%2Bb&state=x+y&flag"),
            (std::map<std::string, std::string>{{"code", "a+b"}, {"state", "x y"}}));
  EXPECT_EQ(parse_query_pairs("a=1&a=2&=e&b=c=d&&"),
            (std::map<std::string, std::string>{{"", "e"}, {"a", "2"}, {"b", "c=d"}}));
  EXPECT_TRUE(parse_query_pairs("").empty());
}

}  // namespace
}  // namespace tovi
