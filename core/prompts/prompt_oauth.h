// The OAuth 2.0 building blocks of the prompt service's sign-in and token
// refresh: discovery of the authorization metadata, the scopes asked for,
// the form-encoded token request, the loopback listener for the browser's
// redirect and the parsing of its query. The browser flow and the refresh
// put these together.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

struct ServiceUrlParts {
  std::string origin;  // scheme and authority
  std::string path;    // up to the first "?" or "#"; may be empty
};
// The URL policy's error for a refused URL.
Result<ServiceUrlParts> split_service_url(std::string_view url);

// True when the URL's host is official_site_domain or a subdomain of it
// (ASCII case ignored): a host that merely contains the domain is not.
bool is_official_site_host(std::string_view url);

struct OAuthMetadata {
  std::string resource;
  std::vector<std::string> scopes_supported;  // of the protected-resource document
  Json authorization_server;                  // with "authorization_endpoint" and "token_endpoint"
  // The authorization endpoint lies on identity_tenant_origin: the built-in
  // client is used instead of registering one.
  bool is_builtin_tenant = false;
};
// Finds the protected-resource document and the authorization server of a
// service. An address on this machine is taken from a document only when
// that document itself came from this machine. Fails with the URL policy's
// error, or "目标 MCP 服务未公开 OAuth 2.0 授权配置，请在下方填写个人 Bearer 密钥".
Result<OAuthMetadata> discover_oauth_metadata(std::string_view service_url);

// "openid skill:read prompt:read", with " offline_access" when either
// document lists it.
std::string prompt_mcp_scopes(const OAuthMetadata& metadata);

// POSTs the form (a JSON object of texts) form-encoded; a status outside
// 200 to 299 fails with "令牌交换失败（HTTP <status>）"; the reply body as JSON.
Result<Json> post_form_urlencoded(std::string_view url, const Json& form);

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
