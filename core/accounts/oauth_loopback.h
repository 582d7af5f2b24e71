// The loopback end of a browser sign-in with a registered OAuth client:
// the listener that receives the authorization server's redirect and the
// reading of the redirect's query. The prompt service's sign-in and the
// gateways' sign-in both wait on it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "shared/error.h"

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

}  // namespace tovi
