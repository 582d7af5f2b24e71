/*
 * Receives a browser's sign-in redirect on the loopback interface and supplies the random text and
 * challenge that go with it. A caller binds the listener, sets up a door with
 * watch_callback_listener, then calls next_callback_request in turns until a request line arrives.
 * request_target and parse_query_pairs take that line apart. The listener object owns its socket,
 * while accepted connections pass to the caller.
 */
#include "core/net/oauth_loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/net/service_url.h"
#include "shared/base64.h"
#include "shared/hash.h"
#include "shared/json.h"
#include "shared/platform_desktop.h"

namespace tovi {

// The source gives up its descriptor; otherwise both destructors would close the same number,
// which might belong to another file by then.
OAuthCallbackListener::OAuthCallbackListener(OAuthCallbackListener&& other) noexcept
    : redirect_uri(std::move(other.redirect_uri)), path_prefix(std::move(other.path_prefix)), fd(other.fd) {
  other.fd = -1;
}

OAuthCallbackListener& OAuthCallbackListener::operator=(OAuthCallbackListener&& other) noexcept {
  if (this == &other) return *this;
  // The socket held so far has no other owner, so it is closed before its number is overwritten.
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
  // Owns the socket as soon as it is bound, so the error returns below close it.
  OAuthCallbackListener listener;
  // The connections of the last sign-in linger in TIME_WAIT on the fixed
  // port for a minute; they must not block the next one (the wire's
  // listener reuses the address). Two listeners on one port are still
  // refused.
  listener.fd = bind_loopback_listener(fixed_port ? kFixedOAuthCallbackPort : 0, 64);
  if (listener.fd < 0) {
    if (fixed_port)
      return os_error(errno, "本地 OAuth 回调端口 38927 已被占用，请稍后重试或在「Bearer 密钥」栏粘贴个人 MCP 令牌");
    return os_error(errno);
  }
  if (fixed_port) {
    listener.redirect_uri = "http://127.0.0.1:38927/auth/callback";
    listener.path_prefix = "/auth/callback?";
  } else {
    // Port 0 lets the system choose, so the real number must be read back before the redirect
    // address can be written.
    auto port = listener_port(listener.fd);
    if (!port) return std::move(port).error();
    listener.redirect_uri = "http://127.0.0.1:" + std::to_string(*port) + "/callback";
    listener.path_prefix = "/callback?";
  }
  // The sign-in polls the listener between checks of its ticket, so a
  // cancel never waits for a browser that does not come.
  const int flags = ::fcntl(listener.fd, F_GETFL);
  // Adds the non-blocking flag to those already set instead of replacing them.
  if (flags < 0 || ::fcntl(listener.fd, F_SETFL, flags | O_NONBLOCK) != 0) return os_error(errno);
  return listener;
}

// Splits before decoding, so an encoded "&" or "=" stays part of its value. "a=1&b&a=2" gives only
// a = 2, and "k=x=y" gives k the value "x=y".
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

void send_all(int fd, std::string_view bytes) { (void)http_send_all(fd, bytes); }

// Call this before the first next_callback_request. The limit counts per connection, while the
// wait given there bounds one turn.
void watch_callback_listener(HttpHeadDoor& door, int listener, std::chrono::milliseconds limit) {
  door.listener = listener;
  door.head_deadline = limit;
  door.capacity = 32;
  door.max_head_bytes = 8192;
  door.whole_head = false;
}

// An empty optional is a success that means nothing has arrived yet, so the caller can check for a
// cancel and call again. Accept errors other than a broken listener do not end the wait.
Result<std::optional<CallbackRequest>> next_callback_request(HttpHeadDoor& door, std::chrono::milliseconds wait) {
  auto arrival = next_http_arrival(door, wait);
  if (door.last_accept_error && classify_accept_error(door.last_accept_error) == HttpAcceptError::kBroken)
    return os_error(door.last_accept_error);
  if (!arrival) return std::optional<CallbackRequest>();
  return std::optional<CallbackRequest>(CallbackRequest{arrival->fd, std::move(arrival->head)});
}

// "GET /callback?code=x HTTP/1.1" gives "/callback?code=x". The result points into the line, which
// must outlive it.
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
  // A failure of the random source is returned, so the zero-filled buffer is not encoded as if it
  // were random.
  TOVI_TRY(random_bytes(bytes.data(), bytes.size()));
  return base64url_encode(bytes);
}

std::string pkce_s256_challenge(std::string_view verifier) { return base64url_encode(sha256_digest(verifier)); }

}  // namespace tovi
