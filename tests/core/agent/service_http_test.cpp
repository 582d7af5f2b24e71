// The HTTP API of a real tovi-core service with its token in a real keyring
// (run by tests/core/runtime/with_keyring.sh; skipped elsewhere): the token
// outlives the service, a rotated token locks the old one out, and a second
// service that finds the port taken says so in its status.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/agent/agent.h"
#include "tests/core/agent/agent_fixtures.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {
namespace fs = std::filesystem;

bool in_private_keyring_session() {
  const char* flag = std::getenv("TOVI_REAL_KEYRING_TEST");
  return flag && std::string(flag) == "1";
}

// agentControl through the service's request line.
Json control(CoreSession& service, const Json& args) {
  static int next_id = 1;
  const int id = next_id++;
  service.send_line(to_compact(Json{{"args", args}, {"id", id}, {"method", "agentControl"}}));
  auto reply = parse_json(service.read_line());
  if (!reply || !reply->contains("result")) return Json{{"failed", reply ? *reply : Json("no reply")}};
  return (*reply)["result"];
}

// Saves the port with a one-shot run before the service starts, so the
// service's own start-up opens the listener on it.
void save_port(const fs::path& data, uint16_t port) {
  const ProcessResult run = run_core(data, {"--call", "agentControl", to_compact(Json{"save", {{"port", port}}})});
  ASSERT_EQ(run.exit_code, 0) << run.err;
}

HttpAnswer get_with_token(uint16_t port, const std::string& target, const std::string& token) {
  return http_exchange(port, request_text("GET", target, port, {"Authorization: Bearer " + token}));
}

TEST(RealServiceTest, TheTokenOutlivesTheServiceUntilRotated) {
  if (!in_private_keyring_session()) GTEST_SKIP() << "needs tests/core/runtime/with_keyring.sh";
  TempDir dir;
  const uint16_t port = free_port();
  save_port(dir.path(), port);

  std::string token;
  {
    CoreSession service(dir.path());
    const Json status = control(service, {"status"});
    ASSERT_EQ(status["running"], true) << status;
    EXPECT_EQ(status["error"], "");
    token = status["config"]["token"];
    EXPECT_EQ(token.size(), 51u);
    EXPECT_EQ(http_exchange(port, request_text("GET", "/v1/health", port)).status, 200);
    const HttpAnswer assets = get_with_token(port, "/v1/assets?limit=5", token);
    EXPECT_NE(assets.status, 401);
    EXPECT_TRUE(parse_json(assets.body)) << assets.body;
    EXPECT_EQ(get_with_token(port, "/v1/assets", "sk_" + std::string(48, '0')).status, 401);
    EXPECT_EQ(service.finish().exit_code, 0);
  }
  {
    CoreSession service(dir.path());
    const Json status = control(service, {"status"});
    ASSERT_EQ(status["running"], true) << status;
    EXPECT_EQ(status["config"]["token"], token) << "the keyring keeps the token between runs";
    EXPECT_NE(get_with_token(port, "/v1/tags", token).status, 401);

    const Json rotated = control(service, {"rotateToken"});
    const std::string fresh = rotated["config"]["token"];
    EXPECT_NE(fresh, token);
    EXPECT_EQ(get_with_token(port, "/v1/tags", token).status, 401) << "the old token is refused at once";
    EXPECT_NE(get_with_token(port, "/v1/tags", fresh).status, 401);

    const std::string initialize = R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"probe"}}})";
    const HttpAnswer mcp =
        http_exchange(port, request_text("POST", "/mcp", port, {"Authorization: Bearer " + fresh}, &initialize));
    EXPECT_EQ(mcp.status, 200);
    EXPECT_NE(mcp.body.find("\"serverInfo\""), std::string::npos) << mcp.body;
    // A message nested past the bound is a parse error; the service goes on.
    const std::string deep = R"({"id":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"method":"ping"})";
    const HttpAnswer refused =
        http_exchange(port, request_text("POST", "/mcp", port, {"Authorization: bearer " + fresh}, &deep));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
    const Json after = control(service, {"status"});
    ASSERT_FALSE(after["clients"].empty());
    EXPECT_EQ(after["clients"][0]["name"], "probe");
    EXPECT_EQ(after["clients"][0]["transport"], "http");
    EXPECT_EQ(service.finish().exit_code, 0);
  }
}

TEST(RealServiceTest, ASecondServiceOnATakenPortReportsIt) {
  if (!in_private_keyring_session()) GTEST_SKIP() << "needs tests/core/runtime/with_keyring.sh";
  TempDir first_dir;
  TempDir second_dir;
  const uint16_t port = free_port();
  save_port(first_dir.path(), port);
  save_port(second_dir.path(), port);
  CoreSession first(first_dir.path());
  ASSERT_EQ(control(first, {"status"})["running"], true);
  CoreSession second(second_dir.path());
  const Json status = control(second, {"status"});
  EXPECT_EQ(status["running"], false);
  const std::string error = status["error"];
  EXPECT_EQ(error.rfind("端口 " + std::to_string(port) + " 监听失败：", 0), 0u) << error;

  // Moving the second service to another port starts it there.
  const uint16_t other = free_port();
  const Json moved = control(second, {"save", {{"port", other}}});
  EXPECT_EQ(moved["running"], true) << moved;
  EXPECT_EQ(moved["listeningUrl"], "http://127.0.0.1:" + std::to_string(other) + "/v1");
  EXPECT_EQ(http_exchange(other, request_text("GET", "/v1/health", other)).status, 200);
  EXPECT_EQ(first.finish().exit_code, 0);
  EXPECT_EQ(second.finish().exit_code, 0);
}

}  // namespace
}  // namespace tovi::test
