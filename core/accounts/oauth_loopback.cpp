#include "core/accounts/oauth_loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/accounts/service_url.h"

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

}  // namespace tovi
