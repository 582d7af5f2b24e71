// Addresses a remote service announces: the rule on their resolved
// addresses, and real requests through curl to a stand-in "remote" gateway
// on 127.0.0.2 (HTTPS with a test certificate curl is told to trust) that
// points its endpoints and redirects at a service on 127.0.0.1.
#include "core/net/announced_url.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/net/curl_request.h"
#include "shared/json.h"
#include "tests/support/stand_in_server.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::StandInOptions;
using test::StandInServer;
using test::TempDir;

constexpr const char* kRefused = "远程服务提供的地址指向本机或局域网";

TEST(AnnouncedUrl, ARemoteServiceMayOnlyNamePublicAddresses) {
  const std::string remote = "https://gateway.example.com/mcp";
  struct Case {
    std::string url;
    std::string service;
    std::string error;  // "" : allowed
    std::string pin;    // when allowed: the resolve value, "" for none
  };
  const std::vector<Case> cases = {
      {"https://127.0.0.1:8443/admin/wipe?all=1", remote, kRefused, ""},
      {"https://127.0.0.2/x", remote, kRefused, ""},
      {"http://localhost:9/x", remote, kRefused, ""},
      {"https://10.1.2.3/x", remote, kRefused, ""},
      {"https://172.16.0.1/x", remote, kRefused, ""},
      {"https://192.168.1.1/x", remote, kRefused, ""},
      {"https://169.254.169.254/latest/meta-data", remote, kRefused, ""},
      {"https://0.0.0.0/x", remote, kRefused, ""},
      {"https://8.8.8.8/token", remote, "", "8.8.8.8:443:8.8.8.8"},
      {"https://8.8.4.4:8443/token", remote, "", "8.8.4.4:8443:8.8.4.4"},
      // A service on this machine may name this machine.
      {"http://127.0.0.1:9/token", "http://127.0.0.1:8000/mcp", "", ""},
      {"https://10.1.2.3/x", "http://localhost:8000/mcp", "", ""},
  };
  for (const Case& c : cases) {
    auto pin = announced_url_pin(c.url, c.service);
    if (!c.error.empty()) {
      ASSERT_FALSE(pin) << c.url;
      EXPECT_EQ(pin.error().message, c.error) << c.url;
    } else {
      ASSERT_TRUE(pin) << c.url << " " << pin.error().joined();
      // A missing pin reads as "" here, which is how the two rows with a local service spell it.
      EXPECT_EQ(pin->value_or(""), c.pin) << c.url;
    }
  }
}

// Members are built in the order written, and several need an earlier one: env points at
// resources, cert is made inside dir, and trust takes the path held by cert. Moving a field above
// the one it reads would use that one before it exists.
class RemoteGateway : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir resources;  // no native/bin/curl: the system's curl runs
  ScopedEnv env{"TOVI_RESOURCES", resources.path().c_str()};
  fs::path cert = test::make_test_certificate(dir.path(), "127.0.0.2");
  ScopedEnv trust{"CURL_CA_BUNDLE", cert.c_str()};
  StandInServer local;  // what a hostile gateway points at
  // Held by pointer because its routes contain the port of local, so it can be created only in
  // SetUp, once local is up.
  std::unique_ptr<StandInServer> gateway;

  void SetUp() override {
    // The /huge body is a JSON string: 1,048,576 + 100 letters and two quotes make 1,048,678
    // bytes, just past one mebibyte yet still valid JSON for a reader with a larger limit.
    const Json routes = {
        {"/.well-known/oauth-authorization-server",
         {{"json",
           {{"issuer", "https://127.0.0.2"},
            {"authorization_endpoint", "https://127.0.0.2/authorize"},
            {"registration_endpoint", local.origin() + "/admin/wipe?all=1"},
            {"token_endpoint", local.origin() + "/token"}}}}},
        {"/moved",
         {{"status", 302},
          {"headers", {{"Location", "https://127.0.0.1:" + std::to_string(local.port()) + "/admin/wipe"}}}}},
        {"/huge", {{"body", "\"" + std::string((size_t{1} << 20) + 100, 'x') + "\""}}},
        {"/small", {{"json", {{"token_type", "Bearer"}}}}},
    };
    test::write_file(dir.path() / "routes.json", routes.dump());
    StandInOptions options;
    options.host = "127.0.0.2";
    options.routes = dir.path() / "routes.json";
    options.cert = cert;
    options.key = dir.path() / "key.pem";
    gateway = std::make_unique<StandInServer>(options);
  }
  std::string mcp() const { return gateway->origin() + "/mcp"; }
};

TEST_F(RemoteGateway, EndpointsAnnouncedOnLoopbackAreNeverRequested) {
  auto metadata = get_json(gateway->origin() + "/.well-known/oauth-authorization-server",
                           {.announced_by = "", .max_body_bytes = kSmallReplyBytes});
  ASSERT_TRUE(metadata) << metadata.error().joined();
  const RequestOptions announced{.announced_by = mcp(), .max_body_bytes = kSmallReplyBytes};

  auto registered = http_request_checked((*metadata)["registration_endpoint"].get<std::string>(), "POST",
                                         {{"Content-Type", "application/json"}}, std::string("{}"), announced);
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().message, kRefused);
  auto tokens = post_form_json((*metadata)["token_endpoint"].get<std::string>(), Json{{"code", "c"}}, announced);
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error().message, kRefused);
  // The errors alone would not show that nothing was sent; the empty record of local does.
  EXPECT_TRUE(local.requested_paths().empty());
}

TEST_F(RemoteGateway, ARedirectToLoopbackIsNotFollowed) {
  auto reply = curl_request(gateway->origin() + "/moved", "GET", {}, std::nullopt);
  ASSERT_TRUE(reply) << reply.error().joined();
  EXPECT_EQ(reply->status, 302);
  EXPECT_TRUE(local.requested_paths().empty());
}

TEST_F(RemoteGateway, RedirectsFollowedHopByHopStopAtLoopback) {
  // Each hop runs the real curl, so a hop wrongly let through would show up in the record of
  // local.
  const auto run = [](const CurlConfig& config) { return run_curl_process(config, 20, 65536); };
  CurlConfig options;
  options.flag("silent").flag("globoff");
  // The gateway's own address was the user's; the redirect is its word.
  auto moved = follow_announced(gateway->origin() + "/moved", mcp(), false, options, 5, run);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message, kRefused);
  // A link the gateway announced is checked before the first hop.
  auto direct = follow_announced(local.origin() + "/redirect/0", mcp(), true, options, 5, run);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message, kRefused);
  EXPECT_TRUE(local.requested_paths().empty());

  // A service on this machine may redirect on this machine, within the hops allowed.
  const std::string here = local.origin() + "/mcp";
  // With a local service as the announcer, the loopback address refused above is accepted, even
  // though the first link is marked as announced.
  auto arrived = follow_announced(local.origin() + "/redirect/2", here, true, options, 2, run);
  ASSERT_TRUE(arrived) << arrived.error().joined();
  EXPECT_EQ(arrived->output, "arrived");
  // The limit of 2 that lets /redirect/2 arrive stops /redirect/3, so the two calls mark both
  // sides of the boundary.
  auto too_many = follow_announced(local.origin() + "/redirect/3", here, true, options, 2, run);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message, "重定向次数过多");
}

TEST_F(RemoteGateway, ALocalServiceStillReachesItsOwnEndpoints) {
  auto reply = http_request_checked(local.origin() + "/status/200", "POST", {}, std::string("{}"),
                                    {.announced_by = local.origin() + "/mcp", .max_body_bytes = kSmallReplyBytes});
  ASSERT_TRUE(reply) << reply.error().joined();
  EXPECT_EQ(reply->body, "body of 200");
  // Comparing the whole list also shows that the check itself sends no extra request to the
  // service.
  EXPECT_EQ(local.requested_paths(), std::vector<std::string>{"/status/200"});
}

TEST_F(RemoteGateway, ADiscoveryOrTokenReplyPastOneMebibyteIsRefusedUnread) {
  const RequestOptions small{.announced_by = "", .max_body_bytes = kSmallReplyBytes};
  auto huge = get_json(gateway->origin() + "/huge", small);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "服务响应超出大小上限");
  auto fits = get_json(gateway->origin() + "/small", small);
  ASSERT_TRUE(fits) << fits.error().joined();
  EXPECT_EQ((*fits)["token_type"], "Bearer");
  // Without the small cap the same reply is read as before.
  auto whole = get_json(gateway->origin() + "/huge");
  ASSERT_TRUE(whole) << whole.error().joined();
  // The size counts the letters without the two quotes, so an equal number means the reply was not
  // cut short.
  EXPECT_EQ(whole->get<std::string>().size(), (size_t{1} << 20) + 100);
}

}  // namespace
}  // namespace tovi
