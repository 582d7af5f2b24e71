// The loopback end of a browser sign-in with a registered OAuth client:
// the listener that receives the authorization server's redirect, the
// reading of one redirect request and its query, and the PKCE challenge.
// The prompt service's sign-in and the gateways' sign-in both wait on it;
// each keeps its own replies and limits.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shared/error.h"
#include "shared/http_wire.h"

namespace tovi {

// A non-blocking listener on 127.0.0.1 for the browser's redirect, and
// what the redirect must look like. Closes its socket when dropped.
struct OAuthCallbackListener {
  std::string redirect_uri;
  std::string path_prefix;  // "/auth/callback?" or "/callback?"
  int fd = -1;

  OAuthCallbackListener() = default;
  OAuthCallbackListener(OAuthCallbackListener&& other) noexcept;
  OAuthCallbackListener& operator=(OAuthCallbackListener&& other) noexcept;
  OAuthCallbackListener(const OAuthCallbackListener&) = delete;
  OAuthCallbackListener& operator=(const OAuthCallbackListener&) = delete;
  ~OAuthCallbackListener();
};
// The built-in client's fixed port 38927 (its redirect is registered), or
// a port the system picks for a registered client.
inline constexpr uint16_t kFixedOAuthCallbackPort = 38927;
Result<OAuthCallbackListener> bind_oauth_callback_listener(bool fixed_port);

// The pairs of a query ("&"-separated, key=value, both percent-decoded);
// pieces without "=" are ignored and a later key replaces an earlier one.
std::map<std::string, std::string> parse_query_pairs(std::string_view query);

// One accepted connection of the wait, closed on every way out of a turn.
struct AcceptedSocket {
  int fd;
  ~AcceptedSocket() {
    if (fd >= 0) ::close(fd);
  }
};

// Every byte of `bytes`, or as many as the browser still takes: the
// sign-in does not depend on the browser staying.
void send_all(int fd, std::string_view bytes);

// The connections of a callback listener whose request lines are read
// together, each for at most `limit` from its accept: a slow or silent
// local client holds one of a few dozen places for that long and delays
// nobody else's redirect. Kept across the turns of one wait.
void watch_callback_listener(HttpHeadDoor& door, int listener, std::chrono::milliseconds limit);

// One connection whose request line is in: the line without its line end
// (UTF-8, at most 8,192 bytes), and the connection, blocking, for the
// caller to answer and close. A browser's head usually comes whole in the
// first read, and it is read with the line, so closing the connection
// leaves nothing unread that would reset it under the page.
struct CallbackRequest {
  int fd = -1;
  std::string line;
};

// Accepts and reads for at most `wait`; the first connection whose request
// line came in, or none. Fails only when the listener itself is unusable;
// a lack of descriptors or memory pauses accepting instead.
Result<std::optional<CallbackRequest>> next_callback_request(HttpHeadDoor& door, std::chrono::milliseconds wait);

// The second white-space-separated word of a request line; empty if none.
std::string_view request_target(std::string_view line);

// 32 random bytes as unpadded URL-safe Base64 (43 characters): a state,
// a PKCE verifier or a ticket.
Result<std::string> random_url_text();

// SHA-256 of the verifier, as unpadded URL-safe Base64 (S256).
std::string pkce_s256_challenge(std::string_view verifier);

}  // namespace tovi
