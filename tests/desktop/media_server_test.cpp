// The loopback media road against clients that do not belong: hundreds of
// connections trickling their heads, request lines without the secret, and
// a process out of descriptors. Real sockets on 127.0.0.1 and Debian's
// curl; every wait is bounded by a generous cap.
#include "desktop/media_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

int connect_to(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_text(int fd, std::string_view text) { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// Everything the server sends until it closes, or until `timeout_ms` of
// silence.
std::string read_until_close(int fd, int timeout_ms = 20000) {
  std::string raw;
  char buffer[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<size_t>(n));
  }
  return raw;
}

// True once the server has closed the connection (its end of input),
// within the cap.
bool closed_by_server(int fd, int cap_ms) {
  char buffer[4096];
  for (int waited = 0; waited < cap_ms; waited += 100) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
  return false;
}

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

struct MediaRoad {
  test::TempDir dir;
  fs::path clip = dir / "clip.webm";
  std::string bytes;
  MediaServer server;

  MediaRoad() {
    for (int i = 0; i < 6000000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
    test::write_file(clip, bytes);
    auto started = start_media_server([path = clip](const SchemeRequest& request) {
      if (!is_media_address(request.uri)) return status_response(404);
      return serve_file_response(path, visible_range(request.range), request.method == "HEAD");
    });
    EXPECT_TRUE(started) << started.error().joined();
    if (started) server = *started;
  }

  std::string clip_target() const { return "/" + server.secret + "/file/1/clip.webm"; }

  // One range request over a raw connection: (status line, body).
  std::pair<std::string, std::string> get_range(const std::string& range) const {
    const int fd = connect_to(server.port);
    if (fd < 0) return {};
    send_text(fd, "GET " + clip_target() + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) +
                      "\r\nRange: bytes=" + range + "\r\nConnection: close\r\n\r\n");
    const std::string raw = read_until_close(fd);
    ::close(fd);
    const size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return {};
    return {raw.substr(0, raw.find("\r\n")), raw.substr(end + 4)};
  }

  std::string curl_status(const std::vector<std::string>& extra, const std::string& url) const {
    std::vector<std::string> argv{"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    return test::run_process(argv).out;
  }
};

TEST(LoopbackRoadUnderLoad, TricklingClientsShutNoMediaOut) {
  MediaRoad road;
  ASSERT_NE(road.server.port, 0);
  const int threads_before = thread_count();

  // Five hundred clients that begin a request line and never end it, a
  // byte at a time.
  constexpr int kTricklers = 500;
  std::vector<int> tricklers;
  for (int i = 0; i < kTricklers; ++i) {
    const int fd = connect_to(road.server.port);
    ASSERT_GE(fd, 0) << i;
    send_text(fd, "GET /");
    tricklers.push_back(fd);
  }
  std::atomic<bool> trickling{true};
  std::thread trickler([&] {
    while (trickling) {
      for (int fd : tricklers) send_text(fd, "a");
      ::poll(nullptr, 0, 100);
    }
  });

  // A range request with the secret still plays while they are held.
  const auto [status, body] = road.get_range("100-199");
  EXPECT_EQ(status, "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(body, road.bytes.substr(100, 100));
  // They cost no thread each.
  EXPECT_LT(thread_count() - threads_before, 100);

  // A request line without the secret is answered as soon as it is in,
  // its head unfinished.
  const int stray = connect_to(road.server.port);
  ASSERT_GE(stray, 0);
  send_text(stray, "GET /" + std::string(road.server.secret.size(), '0') + "/file/1/clip.webm HTTP/1.1\r\n");
  EXPECT_EQ(read_until_close(stray).substr(0, 22), "HTTP/1.1 404 Not Found");
  ::close(stray);

  // A head that never ends is cut off while it is still trickling.
  EXPECT_TRUE(closed_by_server(tricklers.back(), 25000));

  trickling = false;
  trickler.join();
  for (int fd : tricklers) ::close(fd);

  // After they go, everything answers.
  const std::string base = media_base_address(road.server);
  EXPECT_EQ(road.curl_status({}, base + "file/1/clip.webm"), "200 6000000");
  EXPECT_EQ(road.curl_status({"-r", "0-"}, base + "file/1/clip.webm"), "206 4194304");
  EXPECT_EQ(road.curl_status({"-I"}, base + "file/1/clip.webm"), "200 0");
  const auto [again, again_body] = road.get_range("5999990-");
  EXPECT_EQ(again, "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(again_body, road.bytes.substr(5999990));
}

TEST(LoopbackRoadUnderLoad, ServedConnectionsAreAFewDozenAtMost) {
  MediaRoad road;
  ASSERT_NE(road.server.port, 0);
  const std::string request = "GET " + road.clip_target() + " HTTP/1.1\r\nRange: bytes=0-9\r\n\r\n";
  // Connections that carry the secret and stay open for a next request,
  // until one is turned away.
  std::vector<int> kept;
  std::string busy;
  for (int i = 0; i < 100 && busy.empty(); ++i) {
    const int fd = connect_to(road.server.port);
    ASSERT_GE(fd, 0);
    send_text(fd, request);
    std::string answer;
    char buffer[4096];
    while (answer.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) break;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
    if (answer.rfind("HTTP/1.1 206", 0) != 0) busy = answer;
    kept.push_back(fd);
  }
  EXPECT_EQ(busy.substr(0, busy.find("\r\n")), "HTTP/1.1 503 Service Unavailable");
  EXPECT_GE(kept.size(), 9u) << "at least a few dozen are served";
  EXPECT_LE(kept.size(), 65u);
  for (int fd : kept) ::close(fd);

  // Once they are gone, the places come back (bounded wait).
  std::string status;
  for (int attempt = 0; attempt < 200 && status != "HTTP/1.1 206 Partial Content"; ++attempt) {
    status = road.get_range("0-9").first;
    if (status != "HTTP/1.1 206 Partial Content") ::poll(nullptr, 0, 50);
  }
  EXPECT_EQ(status, "HTTP/1.1 206 Partial Content");
}

TEST(LoopbackRoadUnderLoad, TheAcceptLoopOutlivesRunningOutOfDescriptors) {
  MediaRoad road;
  ASSERT_NE(road.server.port, 0);
  // A client whose socket exists before the descriptors run out.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);

  // Take every descriptor the process may have (under a lowered limit, so
  // that it takes few), then connect: the server's accept fails with
  // EMFILE until they are given back.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::dup(client)) >= 0;) taken.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(road.server.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  send_text(client, "GET " + road.clip_target() + " HTTP/1.1\r\nRange: bytes=0-9\r\nConnection: close\r\n\r\n");
  // Let the accept thread meet the error a few times (a machine too slow
  // to get there only makes this test weaker, never wrong).
  ::poll(nullptr, 0, 1000);

  for (int fd : taken) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  const std::string raw = read_until_close(client);
  ::close(client);
  EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), road.bytes.substr(0, 10));
  EXPECT_EQ(road.curl_status({"-r", "0-9"}, media_base_address(road.server) + "file/1/clip.webm"), "206 10");
}

}  // namespace
}  // namespace tovi
