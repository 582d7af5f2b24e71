/*
 * Every call reads its environment variable afresh and falls back to a built-in literal; nothing
 * is cached, so a changed variable takes effect at the next call.
 */
#include "core/prompts/prompt_endpoints.h"

#include <cstdlib>

namespace tovi {
namespace {

// A variable that is set but empty counts as unset, so an address can be replaced through the
// environment but not blanked.
std::string setting(const char* test_variable, const char* built_in) {
  const char* value = std::getenv(test_variable);
  return value && *value ? value : built_in;
}

}  // namespace

std::string default_prompt_service_url() {
  return setting("TOVI_TEST_PROMPT_SERVICE_URL", "https://mcp.tovi-prompts.invalid/mcp");
}

std::string official_site_domain() { return setting("TOVI_TEST_OFFICIAL_SITE_DOMAIN", "tovi-prompts.invalid"); }

std::string official_site_origin() {
  return setting("TOVI_TEST_OFFICIAL_SITE_ORIGIN", "https://www.tovi-prompts.invalid");
}

std::string thumbnail_cdn_origin() {
  return setting("TOVI_TEST_THUMBNAIL_CDN_ORIGIN", "https://cdn.tovi-prompts.invalid");
}

std::string identity_tenant_origin() {
  return setting("TOVI_TEST_IDENTITY_TENANT_ORIGIN", "https://id.tovi-identity.invalid");
}

std::string builtin_prompt_client_id() { return setting("TOVI_TEST_PROMPT_CLIENT_ID", "tovidesignprompts2026"); }

}  // namespace tovi
