// The prompt library's built-in addresses: the prompt service, the official
// public site and its CDN, the identity tenant and its built-in client.
// They are settings of the build; no real service stands behind them here,
// so they name the reserved .invalid domain. Tests point the real binary at
// local stand-ins through the TOVI_TEST_… variable beside each one.
#pragma once

#include <string>

namespace tovi {

// The prompt service used when none is given or stored (an https URL whose
// path is "/mcp"). TOVI_TEST_PROMPT_SERVICE_URL.
std::string default_prompt_service_url();
// The official public site's domain. TOVI_TEST_OFFICIAL_SITE_DOMAIN.
std::string official_site_domain();
// The site's https origin, on a subdomain of the domain above.
// TOVI_TEST_OFFICIAL_SITE_ORIGIN.
std::string official_site_origin();
// Where the site's thumbnails are served. TOVI_TEST_THUMBNAIL_CDN_ORIGIN.
std::string thumbnail_cdn_origin();
// The identity tenant whose authorization server uses the built-in client.
// TOVI_TEST_IDENTITY_TENANT_ORIGIN.
std::string identity_tenant_origin();
// The built-in client's id: 21 lower-case letters and digits.
// TOVI_TEST_PROMPT_CLIENT_ID.
std::string builtin_prompt_client_id();

}  // namespace tovi
