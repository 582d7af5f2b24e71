#include "core/prompts/prompt_oauth.h"

#include <optional>

#include "core/net/curl_request.h"
#include "core/net/service_url.h"
#include "core/prompts/prompt_endpoints.h"
#include "core/prompts/prompt_requests.h"
#include "shared/text.h"

namespace tovi {
namespace {

bool nonempty_text(const Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

bool has_real_path(const std::string& path) { return !path.empty() && path != "/"; }

// An address a document names may be used when the policy accepts it and,
// for an address on this machine, when the document came from this machine
// too: a remote document must never steer our token request to a local
// service.
bool usable_named_url(const Json& value, std::string_view document_url) {
  if (!value.is_string()) return false;
  const std::string& url = value.get_ref<const std::string&>();
  if (!check_service_url(url)) return false;
  return !is_loopback_url(url) || is_loopback_url(document_url);
}

// The endpoint lies on the tenant's whole origin, not on a host that only
// begins with the same text.
bool on_identity_tenant(const std::string& endpoint) {
  const std::string tenant = identity_tenant_origin();
  if (!endpoint.starts_with(tenant)) return false;
  return endpoint.size() == tenant.size() || endpoint[tenant.size()] == '/';
}

// A discovery document to read: its address, and the service that announced
// it when that address is the service's word rather than the user's or ours.
struct DiscoveryCandidate {
  std::string url;
  std::string announced_by;
};

// `announced_by` is the service whose resource document named `base`; ""
// when `base` is the service's own origin.
std::vector<DiscoveryCandidate> authorization_server_candidates(const std::string& base,
                                                                const ServiceUrlParts& base_parts,
                                                                std::string_view service_url,
                                                                const std::string& announced_by) {
  std::vector<DiscoveryCandidate> out = {{base + "/.well-known/oauth-authorization-server", announced_by},
                                         {base + "/.well-known/openid-configuration", announced_by}};
  if (has_real_path(base_parts.path)) {
    out.push_back({base_parts.origin + "/.well-known/oauth-authorization-server" + base_parts.path, announced_by});
    out.push_back({base_parts.origin + "/.well-known/openid-configuration" + base_parts.path, announced_by});
  }
  if (is_official_site_host(service_url)) {
    const std::string tenant = identity_tenant_origin();
    out.push_back({tenant + "/oidc/.well-known/openid-configuration", ""});
    out.push_back({tenant + "/.well-known/oauth-authorization-server", ""});
  }
  return out;
}

bool lists_offline_access(const Json& scopes) {
  if (!scopes.is_array()) return false;
  for (const Json& scope : scopes)
    if (scope.is_string() && scope.get_ref<const std::string&>() == "offline_access") return true;
  return false;
}

}  // namespace

Result<ServiceUrlParts> split_service_url(std::string_view url) {
  auto origin = check_service_url(url);
  if (!origin) return std::move(origin).error();
  std::string_view rest = url.substr(origin->size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  return ServiceUrlParts{std::move(origin).value(), std::string(rest)};
}

bool is_official_site_host(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view host = url.substr(scheme_end + 3);
  host = host.substr(0, host.find_first_of("/?#:"));
  const std::string lower = ascii_lower(host);
  const std::string domain = official_site_domain();
  return lower == domain || (lower.size() > domain.size() && lower.ends_with("." + domain));
}

Result<OAuthMetadata> discover_oauth_metadata(std::string_view service_url) {
  auto parts = split_service_url(service_url);
  if (!parts) return std::move(parts).error();
  OAuthMetadata meta;
  meta.resource = std::string(service_url);
  std::string base = parts->origin;
  std::string base_announced_by;  // "" while base is the service's own origin

  std::vector<std::string> resource_candidates;
  if (has_real_path(parts->path))
    resource_candidates.push_back(parts->origin + "/.well-known/oauth-protected-resource" + parts->path);
  resource_candidates.push_back(parts->origin + "/.well-known/oauth-protected-resource");
  for (const std::string& candidate : resource_candidates) {
    const std::optional<Json> doc =
        fetch_json_document(candidate, {.announced_by = "", .max_body_bytes = kSmallReplyBytes});
    if (!doc) continue;
    if (const Json& resource = json_member(*doc, "resource"); nonempty_text(resource))
      meta.resource = resource.get<std::string>();
    if (const Json& scopes = json_member(*doc, "scopes_supported"); scopes.is_array()) {
      for (const Json& scope : scopes)
        if (scope.is_string()) meta.scopes_supported.push_back(scope.get<std::string>());
    }
    const Json& servers = json_member(*doc, "authorization_servers");
    if (servers.is_array() && !servers.empty() && nonempty_text(servers[0]) &&
        usable_named_url(servers[0], candidate)) {
      std::string server = servers[0].get<std::string>();
      while (server.ends_with('/')) server.pop_back();
      if (!server.empty()) {
        base = std::move(server);
        base_announced_by = std::string(service_url);
      }
    }
    break;
  }

  auto base_parts = split_service_url(base);
  if (!base_parts) return std::move(base_parts).error();
  // Discovery documents carry a few kilobytes; the authorization server a
  // remote service named may not lead to this machine or a private network.
  for (const DiscoveryCandidate& named :
       authorization_server_candidates(base, *base_parts, service_url, base_announced_by)) {
    const std::string& candidate = named.url;
    std::optional<Json> doc =
        fetch_json_document(candidate, {.announced_by = named.announced_by, .max_body_bytes = kSmallReplyBytes});
    if (!doc || !doc->is_object()) continue;
    const Json& authorize = json_member(*doc, "authorization_endpoint");
    if (!usable_named_url(authorize, candidate) || !usable_named_url(json_member(*doc, "token_endpoint"), candidate))
      continue;
    // The sign-in posts the user's client data to the registration
    // endpoint: one the rules above refuse is dropped, never used.
    if (const Json* registration = find_member(*doc, "registration_endpoint");
        registration && !usable_named_url(*registration, candidate))
      doc->erase("registration_endpoint");
    meta.is_builtin_tenant = on_identity_tenant(authorize.get<std::string>());
    meta.authorization_server = std::move(*doc);
    return meta;
  }
  return UserError("目标 MCP 服务未公开 OAuth 2.0 授权配置，请在下方填写个人 Bearer 密钥");
}

std::string prompt_mcp_scopes(const OAuthMetadata& metadata) {
  std::string scopes = "openid skill:read prompt:read";
  bool offline = false;
  for (const std::string& scope : metadata.scopes_supported) offline = offline || scope == "offline_access";
  offline = offline || lists_offline_access(json_member(metadata.authorization_server, "scopes_supported"));
  if (offline) scopes += " offline_access";
  return scopes;
}

Result<Json> post_form_urlencoded(std::string_view url, const Json& form, std::string_view service_url) {
  auto reply = curl_request(url, "POST", {{"Content-Type", "application/x-www-form-urlencoded"}}, form_encode(form),
                            {.announced_by = std::string(service_url), .max_body_bytes = kSmallReplyBytes});
  if (!reply) return std::move(reply).error();
  if (reply->status < 200 || reply->status > 299)
    return UserError("令牌交换失败（HTTP " + std::to_string(reply->status) + "）");
  return parse_network_json(reply->body);
}

}  // namespace tovi
