// The HTTP API of a real tovi-core service with its token in a real keyring
// (run by tests/core/runtime/with_keyring.sh; skipped elsewhere): the token
// outlives the service, a rotated token locks the old one out, a second
// service that finds the port taken says so in its status, and clients
// whose request is ready get through a flood of idle and trickling
// connections.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/agent/agent.h"
#include "tests/core/agent/agent_fixtures.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {
namespace fs = std::filesystem;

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

// Connections that carry no token and never finish a head, each reopened
// as soon as the server lets it go: idle ones send nothing, tricklers a
// byte of a head that never ends every 100 ms.
class Flood {
 public:
  Flood(uint16_t port, int idle, int tricklers) : port_(port) {
    for (int i = 0; i < idle + tricklers; ++i) slots_.push_back({-1, i >= idle, false, 0, {}});
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() {
    running_ = false;
    thread_.join();
    for (Slot& slot : slots_) {
      if (slot.fd >= 0) ::close(slot.fd);
    }
  }
  // Connections opened so far, the first of each slot included.
  int opened() const { return opened_; }

 private:
  struct Slot {
    int fd;
    bool trickles;
    bool connected;
    size_t sent;
    std::chrono::steady_clock::time_point next_byte;
  };

  void open(Slot& slot) {
    if (slot.fd >= 0) ::close(slot.fd);
    slot = {::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0), slot.trickles, false, 0, {}};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    const int done = ::connect(slot.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    slot.connected = done == 0;
    ++opened_;
  }

  void run() {
    const std::string head = "GET /v1/tags HTTP/1.1\r\nX-Slow: ";
    for (Slot& slot : slots_) open(slot);
    std::vector<pollfd> fds(slots_.size());
    while (running_) {
      for (size_t i = 0; i < slots_.size(); ++i)
        fds[i] = {slots_[i].fd, static_cast<short>(slots_[i].connected ? POLLIN : POLLOUT), 0};
      ::poll(fds.data(), fds.size(), 20);
      const auto now = std::chrono::steady_clock::now();
      for (size_t i = 0; i < slots_.size(); ++i) {
        Slot& slot = slots_[i];
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          open(slot);  // answered, pushed out or cut off: come again
          continue;
        }
        if (!slot.connected && (fds[i].revents & POLLOUT)) {
          int err = 0;
          socklen_t length = sizeof err;
          ::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &err, &length);
          if (err != 0) {
            open(slot);
            continue;
          }
          slot.connected = true;
          slot.next_byte = now;
        }
        if (slot.connected && slot.trickles && now >= slot.next_byte) {
          const char byte = slot.sent < head.size() ? head[slot.sent] : 'a';
          if (::send(slot.fd, &byte, 1, MSG_NOSIGNAL) == 1) ++slot.sent;
          slot.next_byte = now + std::chrono::milliseconds(100);
        }
      }
    }
  }

  uint16_t port_;
  std::vector<Slot> slots_;
  std::atomic<bool> running_{true};
  std::atomic<int> opened_{0};
  std::thread thread_;
};

TEST(RealServiceTest, ReadyRequestsGetThroughAFloodOfIdleAndTricklingConnections) {
  if (!in_private_keyring_session()) GTEST_SKIP() << "needs tests/core/runtime/with_keyring.sh";
  TempDir dir;
  const uint16_t port = free_port();
  save_port(dir.path(), port);
  CoreSession service(dir.path());
  const Json status = control(service, {"status"});
  ASSERT_EQ(status["running"], true) << status;
  const std::string token = status["config"]["token"];

  constexpr int kIdle = 400;
  constexpr int kTricklers = 140;
  constexpr int kProbes = 20;
  int health_answered = 0;
  int pings_answered = 0;
  {
    Flood flood(port, kIdle, kTricklers);
    // Every slot has connected, and the server has begun letting the
    // longest waiting go for newcomers (bounded wait).
    for (int turn = 0; turn < 600 && flood.opened() < 2 * (kIdle + kTricklers); ++turn) ::poll(nullptr, 0, 50);
    ASSERT_GE(flood.opened(), 2 * (kIdle + kTricklers)) << "the flood never got going";

    const std::string ping = R"({"id":7,"jsonrpc":"2.0","method":"ping"})";
    for (int i = 0; i < kProbes; ++i) {
      const HttpAnswer health = http_exchange(port, request_text("GET", "/v1/health", port));
      if (health.status == 200 && health.body.find(R"("ok":true)") != std::string::npos) ++health_answered;
      const HttpAnswer pong =
          http_exchange(port, request_text("POST", "/mcp", port, {"Authorization: Bearer " + token}, &ping));
      if (pong.status == 200 && pong.body == R"({"id":7,"jsonrpc":"2.0","result":{}})") ++pings_answered;
    }
  }
  EXPECT_EQ(health_answered, kProbes);
  EXPECT_EQ(pings_answered, kProbes);
  EXPECT_EQ(service.finish().exit_code, 0);
}

}  // namespace
}  // namespace tovi::test
