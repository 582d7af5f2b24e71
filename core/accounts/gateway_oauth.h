// Connecting a gateway whose auth mode is "login" through the user's browser
// with OAuth 2.0: discovery of the platform's authorization server, dynamic
// registration as a public client, the authorization page with a PKCE S256
// challenge, the wait for the redirect on a loopback listener, the code
// exchange, and the guarded store of the tokens. A gateway session's token
// refresh reuses the discovery and the store.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/accounts/gateway_registry.h"
#include "core/runtime/app_state.h"

namespace tovi {

struct GatewayOAuthMetadata {
  Json metadata;         // the authorization server's document, whole
  std::string resource;  // of the protected-resource document, else the endpoint URL
};

// The gateway's origin's two well-known documents; the three endpoints must
// pass the URL policy ("服务地址无效" for a missing one). A plain-http
// endpoint on this machine is accepted only when the gateway itself is
// reached over plain http on this machine: an https platform must never
// send a code, verifier or refresh token to a local service.
Result<GatewayOAuthMetadata> discover_gateway_oauth(const Gateway& gateway);

// The client registration object and the authorization URL; the scope
// is asked for LibTV only.
Json gateway_registration_request(const Gateway& gateway, const std::string& redirect_uri);
std::string gateway_authorization_url(const Gateway& gateway, const GatewayOAuthMetadata& discovered,
                                      const std::string& client_id, const std::string& challenge,
                                      const std::string& redirect_uri, const std::string& state);

// The wait for the browser's redirect on a non-blocking loopback listener.
// `check` runs before every turn (the job's ticket); its failure ends the
// wait. Connections that carry no valid redirect get their 404 or 403 reply
// (or none when their first line cannot be read) and the wait goes on. A
// redirect with the right state ends it: its code after the 200 reply, or
// "用户或服务拒绝授权" after the 400 reply when it has none.
struct GatewayRedirectWait {
  int listener = -1;
  std::string state;
  std::function<Status()> check;
  std::chrono::steady_clock::duration limit = std::chrono::seconds(600);
};
Result<std::string> wait_for_gateway_redirect(const GatewayRedirectWait& wait);

// The whole sign-in on the job's thread, under the job's ticket.
Status oauth_authorize(AppState& ctx, const Gateway& gateway, const std::string& ticket);

// Stores a token reply as the gateway's token set and marks the gateway
// verified, in one immediate transaction. With a ticket the job must still
// hold it ("操作已取消"); without one (a refresh) the stored access and
// refresh tokens must still be the client record's ("连接状态已改变").
Status save_gateway_tokens(AppState& ctx, const Gateway& gateway, const Json& token_reply, const Json& client,
                           const std::optional<std::string>& ticket);

// open_external; "无法打开系统浏览器" when no program took the URL.
Status open_in_browser(std::string_view url);

}  // namespace tovi
