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

#include "core/net/oauth_loopback.h"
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

// POSTs the form (a JSON object of texts) form-encoded to `url`, a token
// endpoint the service at `service_url` announced (curl_request's rule for
// announced addresses, a 1 MiB reply cap); a status outside 200 to 299
// fails with "令牌交换失败（HTTP <status>）"; the reply body as JSON.
Result<Json> post_form_urlencoded(std::string_view url, const Json& form, std::string_view service_url);

}  // namespace tovi
