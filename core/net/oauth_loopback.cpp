#include "core/net/oauth_loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/time.h>

#include <algorithm>
#include <cerrno>

#include "core/net/service_url.h"
#include "shared/base64.h"
#include "shared/hash.h"
#include "shared/json.h"
#include "shared/platform_desktop.h"

namespace tovi {

OAuthCallbackListener::OAuthCallbackListener(OAuthCallbackListener&& other) noexcept
    : redirect_uri(std::move(other.redirect_uri)), path_prefix(std::move(other.path_prefix)), fd(other.fd) {
  other.fd = -1;
}

OAuthCallbackListener& OAuthCallbackListener::operator=(OAuthCallbackListener&& other) noexcept {
  if (this == &other) return *this;
  if (fd >= 0) ::close(fd);
  redirect_uri = std::move(other.redirect_uri);
  path_prefix = std::move(other.path_prefix);
  fd = other.fd;
  other.fd = -1;
  return *this;
}

OAuthCallbackListener::~OAuthCallbackListener() {
  if (fd >= 0) ::close(fd);
}

Result<OAuthCallbackListener> bind_oauth_callback_listener(bool fixed_port) {
  OAuthCallbackListener listener;
  listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener.fd < 0) return os_error(errno);
  // The connections of the last sign-in linger in TIME_WAIT on the fixed
  // port for a minute; they must not block the next one. Two listeners on
  // one port are still refused.
  const int reuse = 1;
  if (::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) return os_error(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(fixed_port ? kFixedOAuthCallbackPort : 0);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener.fd, 16) != 0) {
    if (fixed_port)
      return os_error(errno, "本地 OAuth 回调端口 38927 已被占用，请稍后重试或在「Bearer 密钥」栏粘贴个人 MCP 令牌");
    return os_error(errno);
  }
  if (fixed_port) {
    listener.redirect_uri = "http://127.0.0.1:38927/auth/callback";
    listener.path_prefix = "/auth/callback?";
  } else {
    socklen_t length = sizeof address;
    if (::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return os_error(errno);
    listener.redirect_uri = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/callback";
    listener.path_prefix = "/callback?";
  }
  // The sign-in polls the listener between checks of its ticket, so a
  // cancel never waits for a browser that does not come.
  const int flags = ::fcntl(listener.fd, F_GETFL);
  if (flags < 0 || ::fcntl(listener.fd, F_SETFL, flags | O_NONBLOCK) != 0) return os_error(errno);
  return listener;
}

std::map<std::string, std::string> parse_query_pairs(std::string_view query) {
  std::map<std::string, std::string> pairs;
  while (true) {
    const size_t end = query.find('&');
    const std::string_view piece = query.substr(0, end);
    if (const size_t eq = piece.find('='); eq != std::string_view::npos)
      pairs[percent_decode(piece.substr(0, eq))] = percent_decode(piece.substr(eq + 1));
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return pairs;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
}

std::optional<std::string> read_request_line(int fd, std::chrono::milliseconds limit) {
  constexpr size_t kLineLimit = 8192;
  timeval receive{};
  receive.tv_sec = static_cast<time_t>(limit.count() / 1000);
  receive.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive) != 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  char buffer[kLineLimit];
  while (line.find('\n') == std::string::npos) {
    if (line.size() >= kLineLimit || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, kLineLimit - line.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    line.append(buffer, static_cast<size_t>(got));
  }
  line.resize(std::min(line.find('\n'), line.size()));
  if (line.ends_with('\r')) line.pop_back();
  if (!is_valid_utf8(line)) return std::nullopt;
  return line;
}

std::string_view request_target(std::string_view line) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const size_t method_start = line.find_first_not_of(kSpace);
  if (method_start == std::string_view::npos) return {};
  const size_t method_end = line.find_first_of(kSpace, method_start);
  if (method_end == std::string_view::npos) return {};
  const size_t start = line.find_first_not_of(kSpace, method_end);
  if (start == std::string_view::npos) return {};
  const size_t end = line.find_first_of(kSpace, start);
  return line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

Result<std::string> random_url_text() {
  std::string bytes(32, '\0');
  TOVI_TRY(random_bytes(bytes.data(), bytes.size()));
  return base64url_encode(bytes);
}

std::string pkce_s256_challenge(std::string_view verifier) { return base64url_encode(sha256_digest(verifier)); }

}  // namespace tovi
