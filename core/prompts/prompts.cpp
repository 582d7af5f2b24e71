#include "core/prompts/prompts.h"

#include <algorithm>

#include "core/net/service_url.h"
#include "core/prompts/prompt_credentials.h"
#include "core/prompts/prompt_endpoints.h"
#include "core/prompts/prompt_harvest.h"
#include "core/prompts/prompt_seed.h"
#include "core/prompts/prompt_sync_job.h"
#include "core/prompts/prompt_sync_state.h"
#include "core/prompts/prompt_thumb_jobs.h"
#include "shared/text.h"

namespace tovi {
namespace {

enum PromptVariant { kStatus, kHarvestLocal, kSeed, kReset, kAuth, kSync, kDisconnect, kFetchThumbs };

// The service URL of a command: trimmed, the built-in one when empty.
std::string service_url_argument(const Json& args) {
  std::string url = trim_unicode_space(member_text(args, "url"));
  return url.empty() ? default_prompt_service_url() : url;
}

// The string elements of the array, in order; anything else is ignored.
std::vector<std::string> category_names(const Json& value) {
  std::vector<std::string> names;
  if (!value.is_array()) return names;
  for (const Json& name : value)
    if (name.is_string()) names.push_back(name.get<std::string>());
  return names;
}

// promptMcpAuth signs in first unless a key came with it, and always may
// sign in when the service demands it; promptMcpSync never signs in first
// and leaves the demand to autoAuth.
Result<Json> start_sync_command(AppState& state, const Json& args, bool auth_command) {
  PromptSyncRequest request;
  request.url = service_url_argument(args);
  TOVI_TRY(check_service_url(request.url));
  if (std::string key = trim_unicode_space(member_text(args, "key")); !key.empty()) request.key = std::move(key);
  request.categories = category_names(json_member(args, "categories"));
  request.sync_skills = member_bool(args, "syncSkills", true);
  request.fetch_thumbs = member_bool(args, "fetchThumbs", false);
  request.login = auth_command && !request.key;
  request.auto_auth = auth_command || member_bool(args, "autoAuth", true);
  return start_prompt_sync(state, std::move(request));
}

// Takes the document over without a ticket test, so a running job stops at
// its next write; answers the status.
Result<Json> cancel_prompt_sync(AppState& state) {
  TOVI_TRY(
      update_prompt_sync_state(state, std::nullopt, Json{{"ticket", ""}, {"state", "idle"}, {"msg", "已取消同步"}}));
  return prompt_mcp_status(state);
}

// Forgets the service's credential and returns the connection to public
// access, stopping any running job.
Result<Json> disconnect_prompt_service(AppState& state, const Json& args) {
  auto status = prompt_mcp_status(state);
  if (!status) return status;
  std::string url = member_text(args, "url");
  if (url.empty()) url = member_text(*status, "url");
  url = trim_unicode_space(url);
  if (url.empty()) url = default_prompt_service_url();
  TOVI_TRY(check_service_url(url));
  TOVI_TRY(delete_prompt_mcp_credential(state.data_dir, url));
  TOVI_TRY(update_prompt_sync_state(state, std::nullopt,
                                    Json{{"url", url},
                                         {"ticket", ""},
                                         {"hasCredential", false},
                                         {"authMode", "public"},
                                         {"state", "idle"},
                                         {"msg", "已断开 MCP 授权凭据"},
                                         {"needAuth", false}}));
  return prompt_mcp_status(state);
}

// The integers above 0 of the array, ascending, each once.
std::vector<int64_t> prompt_ids(const Json& value) {
  std::vector<int64_t> ids;
  if (!value.is_array()) return ids;
  for (const Json& id : value) {
    if (!id.is_number_integer()) continue;
    if (const std::optional<int64_t> n = json_int(id); n && *n > 0) ids.push_back(*n);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

Result<Json> fetch_thumbs_command(AppState& state, const Json& args) {
  if (member_bool(args, "silent", false)) return start_silent_thumbs_fetch(state, prompt_ids(json_member(args, "ids")));
  PromptThumbsJob job;
  job.url = service_url_argument(args);
  TOVI_TRY(check_service_url(job.url));
  job.categories = category_names(json_member(args, "categories"));
  job.limit = std::max<int64_t>(json_int(json_member(args, "limit")).value_or(0), 0);
  return start_prompt_thumbs_fetch(state, std::move(job));
}

Result<Json> prompt_mcp_method(AppState& state, const MethodRow& row, const JsonArgs& args) {
  switch (row.variant) {
    case kStatus:
      return json_result(prompt_mcp_status(state));
    case kHarvestLocal:
      return json_result(harvest_local_prompts(state));
    case kSeed:
      return json_result(seed_prompt_library(state));
    case kReset:
      return json_result(reset_prompt_library(state));
    case kAuth:
      return json_result(start_sync_command(state, prompt_argument_object(args), true));
    case kSync: {
      const Json object = prompt_argument_object(args);
      if (member_bool(object, "cancel", false)) return json_result(cancel_prompt_sync(state));
      return json_result(start_sync_command(state, object, false));
    }
    case kDisconnect:
      return json_result(disconnect_prompt_service(state, prompt_argument_object(args)));
    case kFetchThumbs:
      return json_result(fetch_thumbs_command(state, prompt_argument_object(args)));
  }
  return unknown_method_error(row.name);
}

// promptMcpStatus only reads, so the read workers serve it while a sync
// job writes its progress.
constexpr MethodRow kRows[] = {
    {.name = "promptMcpStatus", .run = prompt_mcp_method, .read_only = true, .variant = kStatus},
    {.name = "promptHarvestLocal", .run = prompt_mcp_method, .variant = kHarvestLocal},
    {.name = "promptSeedTovi", .run = prompt_mcp_method, .variant = kSeed},
    {.name = "promptResetTovi", .run = prompt_mcp_method, .variant = kReset},
    {.name = "promptMcpAuth", .run = prompt_mcp_method, .variant = kAuth},
    {.name = "promptMcpSync", .run = prompt_mcp_method, .variant = kSync},
    {.name = "promptMcpDisconnect", .run = prompt_mcp_method, .variant = kDisconnect},
    {.name = "promptFetchThumbs", .run = prompt_mcp_method, .variant = kFetchThumbs},
};

}  // namespace

MethodRows prompt_methods() { return kRows; }

Json prompt_argument_object(const JsonArgs& args) {
  if (args.empty() || !args[0].is_object()) return Json::object();
  return args[0];
}

}  // namespace tovi
