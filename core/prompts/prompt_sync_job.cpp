/*
 * Runs a prompt sync as a background job and keeps its progress in the shared sync state. Starting
 * one records a new ticket and hands the job to a thread, which opens its own database connection,
 * runs the steps and writes the end state. The steps settle a bearer token, read the official
 * site's shards where they apply, sync the MCP catalogue and cache thumbnails, adding their
 * counters into one summary. Progress writes carry the ticket, and a failed one ends the run,
 * which is how a cancelled job stops.
 */
#include "core/prompts/prompt_sync_job.h"

#include <unistd.h>

#include <system_error>
#include <thread>

#include "core/net/service_url.h"
#include "core/prompts/mcp_catalog_sync.h"
#include "core/prompts/prompt_authorize.h"
#include "core/prompts/prompt_credentials.h"
#include "core/prompts/prompt_endpoints.h"
#include "core/prompts/prompt_oauth.h"
#include "core/prompts/prompt_site_steps.h"
#include "core/prompts/prompt_sync_state.h"
#include "shared/platform_desktop.h"
#include "shared/text.h"

namespace tovi {
namespace {

// Tokens this close to their expiry are refreshed before a sync uses them.
constexpr int64_t kRefreshMarginMs = 60000;

// The type is tested first because get_ref throws on a value that is not a string.
bool nonempty_text(const Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

// A counter that is absent or not an integer reads as 0, so step results may leave keys out.
int64_t count_of(const Json& object, const char* key) { return json_int(json_member(object, key)).value_or(0); }

// Callers must pass the returned status on: a write refused because the ticket changed is what
// stops the remaining steps.
Status write_state(AppState& app, const std::string& ticket, const char* state, const std::string& msg) {
  return update_prompt_sync_state(app, ticket, Json{{"state", state}, {"msg", msg}});
}

// The new access token of a refresh grant stored into the entry, or none
// when the grant cannot be made or is refused.
std::optional<std::string> refresh_access_token(AppState& app, const std::string& url, Json entry) {
  // This refers into the by-value entry, so the changes below end up in the entry that is saved,
  // next to whatever else it holds.
  Json& tokens = entry["tokens"];
  const Json& refresh = json_member(tokens, "refresh");
  const Json& client_id = json_member(tokens, "client_id");
  if (!nonempty_text(refresh) || !nonempty_text(client_id)) return std::nullopt;
  // A token endpoint kept with the tokens saves the discovery request, which is made only when
  // none is stored.
  std::string token_endpoint = member_text(tokens, "token_endpoint");
  if (token_endpoint.empty()) {
    auto metadata = discover_oauth_metadata(url);
    if (!metadata) return std::nullopt;
    token_endpoint = member_text(metadata->authorization_server, "token_endpoint");
  }
  Json form = {{"grant_type", "refresh_token"}, {"refresh_token", refresh}, {"client_id", client_id}};
  // These fields are sent only when the stored tokens hold them, since not every client has a
  // secret or a resource.
  for (const char* optional : {"resource", "client_secret"}) {
    if (const Json& value = json_member(tokens, optional); nonempty_text(value)) form[optional] = value;
  }
  auto reply = post_form_urlencoded(token_endpoint, form, url);
  if (!reply) return std::nullopt;
  const Json& access = json_member(*reply, "access_token");
  if (!nonempty_text(access)) return std::nullopt;
  // A server may replace the refresh token with each grant, and the old one may then stop working.
  // A reply without a new one leaves the stored token in place.
  if (const Json& new_refresh = json_member(*reply, "refresh_token"); new_refresh.is_string())
    tokens["refresh"] = new_refresh;
  tokens["access"] = access;
  tokens["exp"] = token_expiry_ms(json_member(*reply, "expires_in"));
  // The new token serves this sync even when it cannot be kept.
  (void)save_prompt_mcp_credential(app.data_dir, url, entry);
  return access.get<std::string>();
}

// Chooses between three texts: nothing changed, thumbnails only, or the full tally. With 0 added,
// 0 updated and 12 thumbnails the second is used; with 2 updated and 12 thumbnails, the tally.
std::string finished_message(const Json& summary) {
  const int64_t added = count_of(summary, "added"), updated = count_of(summary, "updated");
  const int64_t skills = count_of(summary, "skills"), thumbs = count_of(summary, "thumbsCached");
  if (added == 0 && updated == 0 && skills == 0 && thumbs == 0)
    return "已同步完成，当前库已包含 TOVI 官方最新提示词内容";
  if (added == 0 && updated == 0 && thumbs > 0) return "缩略图获取完成：已缓存 " + std::to_string(thumbs) + " 张缩略图";
  return "同步完成：新增 " + std::to_string(added) + " 条，更新 " + std::to_string(updated) + " 条，Skills " +
         std::to_string(skills) + " 项，缩略图 " + std::to_string(thumbs) + " 张";
}

// The job's steps up to its summary; an error is the job's error end.
Result<Json> run_sync_steps(AppState& app, const PromptSyncJob& job) {
  const PromptSyncRequest& request = job.request;
  const std::string& ticket = job.ticket;
  // This comes before the login as well, so a pasted key is stored either way. The login's token
  // then takes the place of this bearer for the run.
  auto bearer = refresh_prompt_mcp_token(app, request.url, request.key);
  if (!bearer) return std::move(bearer).error();
  if (request.login) {
    TOVI_TRY(write_state(app, ticket, "login", "请在浏览器完成授权（openid / skill:read / prompt:read）…"));
    auto access = authorize_prompt_mcp(app, request.url, ticket);
    if (!access) return std::move(access).error();
    *bearer = std::move(access).value();
  }

  // Every counter starts at 0, so the summary has the same keys when the site step is passed over.
  Json summary = {{"ok", true}, {"added", 0}, {"updated", 0}, {"skills", 0}, {"skipped", 0}, {"thumbsCached", 0}};
  const std::string site_origin = site_origin_for(request.url);
  // A failed site step is forgiven when the catalogue succeeds.
  std::optional<UserError> site_failure;
  if (is_official_site_host(request.url) && !request.login) {
    TOVI_TRY(write_state(app, ticket, "syncing", "正在按 TOVI 官方 15 大分类同步公共提示词库…"));
    auto site = sync_site_shards(app, site_origin, request.categories, ticket);
    if (site) {
      summary = merge_sync_counts(std::move(summary), *site);
    } else {
      // The site step also fails when its ticket was replaced. That case has to end the job here,
      // while any other failure is kept aside so the catalogue can still be tried.
      auto current = is_current_ticket(app, ticket);
      if (!current) return std::move(current).error();
      if (!*current) return std::move(site).error();
      site_failure = std::move(site).error();
    }
  }
  // Taken before the catalogue runs, so it speaks for the site step alone. If the site added 40
  // prompts and the catalogue then fails, the job still ends well with those 40; if the site
  // brought nothing new, the catalogue's failure counts.
  const bool produced = count_of(summary, "added") > 0 || count_of(summary, "updated") > 0;

  TOVI_TRY(write_state(
      app, ticket, "syncing",
      request.categories.empty() ? "正在同步 MCP 全量提示词与 Skills…" : "正在同步所选分类的 MCP 提示词与 Skills…"));
  McpSyncRequest catalog_request{.url = request.url,
                                 .token = *bearer,
                                 .categories = request.categories,
                                 .sync_skills = request.sync_skills,
                                 .skills_folder = std::nullopt,
                                 .ticket = ticket};
  McpSyncResult catalog = sync_mcp_catalog(app, catalog_request);
  if (catalog.ok()) {
    summary = merge_sync_counts(std::move(summary), catalog.counters);
  } else if (!produced) {
    // The browser is opened only when the server asks for authorization, the request allows it and
    // this run has not logged in already. Otherwise the job ends here, and an earlier site failure
    // is reported ahead of the catalogue's.
    if (!catalog.needs_authorization || !request.auto_auth || request.login) {
      (void)update_prompt_sync_state(app, ticket, Json{{"needAuth", catalog.needs_authorization}});
      return site_failure ? std::move(*site_failure) : std::move(*catalog.error);
    }
    TOVI_TRY(write_state(app, ticket, "login", "服务端要求 OAuth 授权，正在打开浏览器…"));
    auto access = authorize_prompt_mcp(app, request.url, ticket);
    if (!access) return std::move(access).error();
    // Only the token changes for the second attempt. There is no third: if this one fails as well,
    // its error ends the job.
    catalog_request.token = std::move(access).value();
    McpSyncResult retry = sync_mcp_catalog(app, catalog_request);
    if (!retry.ok()) return std::move(*retry.error);
    summary = merge_sync_counts(std::move(summary), retry.counters);
  }

  // The limit of 0 asks for all missing pictures of the chosen categories.
  if (request.fetch_thumbs) {
    // Thumbnails are a bonus: their failure never fails the sync.
    if (auto thumbs = match_prompt_thumbnails(app, site_origin, request.categories, 0, ticket))
      summary["thumbsCached"] = std::max<int64_t>(count_of(*thumbs, "cached"), 0);
  }
  return summary;
}

}  // namespace

std::string site_origin_for(const std::string& url) {
  if (url.find(official_site_domain()) != std::string::npos) return official_site_origin();
  auto origin = check_service_url(url);
  // A refused address falls back to the official origin instead of an error, so callers always
  // have an origin to work with.
  return origin ? std::move(origin).value() : official_site_origin();
}

// The std::thread constructor throws when the system cannot start a thread, and the catch turns
// that into a status. Nobody joins a detached thread, so the body must own everything it uses.
Status start_detached_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return {};
  } catch (const std::system_error& e) {
    return UserError("无法启动后台线程", {e.what()});
  }
}

Result<Json> start_prompt_sync(AppState& app, PromptSyncRequest request, const ThreadStarter& start_thread) {
  auto ticket = new_prompt_ticket();
  if (!ticket) return std::move(ticket).error();
  const bool login = request.login;
  // The state is written before the thread starts, because the job's own writes are checked
  // against the ticket stored here. No ticket is passed, as the new one is not in the state yet.
  TOVI_TRY(update_prompt_sync_state(
      app, std::nullopt,
      Json{{"url", request.url},
           {"ticket", *ticket},
           {"pid", static_cast<int64_t>(::getpid())},
           {"state", login ? "login" : "syncing"},
           {"msg", login ? "正在打开浏览器完成 TOVI MCP 授权…" : "正在连接 TOVI 官方库与 MCP 服务…"},
           {"needAuth", false}}));
  // The reply is built before the request is moved into the job on the next statement, since it
  // still reads the URL.
  Json reply = {{"started", true}, {"ticket", *ticket}, {"url", request.url}};
  PromptSyncJob job{app.data_dir, app.resources_dir, *ticket, std::move(request)};
  // The closure owns the job and moves it out when called, so a thread starter must run the body
  // once at most.
  Status started = start_thread([job = std::move(job)]() mutable { prompt_sync_thread(std::move(job)); });
  if (!started) {
    // The state already claims a running job of this process: it must
    // tell the truth instead.
    (void)update_prompt_sync_state(app, *ticket, Json{{"state", "error"}, {"msg", started.error().joined()}});
    return std::move(started).error();
  }
  return reply;
}

// The job brings its paths by value and gets its own AppState here, so it does not depend on the
// caller's state or connection outliving the call that started it.
void prompt_sync_thread(PromptSyncJob job) {
  // Without the create flag, a missing library file is an error and no empty database appears in
  // its place.
  auto db = open_database((job.data_dir / "library.db").string(), SQLITE_OPEN_READWRITE, 20000);
  if (!db) return;
  AppState app{job.data_dir, job.resources_dir, std::move(db).value()};
  prompt_sync_job(app, job);
}

// Both end states are written under the ticket. The summary is stored whole as lastResult, while
// msg carries the sentence made from it.
void prompt_sync_job(AppState& app, const PromptSyncJob& job) {
  auto summary = run_sync_steps(app, job);
  if (!summary) {
    // After a cancel this write fails on the ticket and the canceller's
    // state stays.
    (void)update_prompt_sync_state(app, job.ticket, Json{{"state", "error"}, {"msg", summary.error().joined()}});
    return;
  }
  (void)update_prompt_sync_state(app, job.ticket,
                                 Json{{"state", "idle"},
                                      {"msg", finished_message(*summary)},
                                      {"lastSync", std::max<int64_t>(now_ms(), 0)},
                                      {"lastResult", *summary},
                                      {"needAuth", false}});
}

// Tries the sources in a fixed order: a pasted key, a stored key, a stored access token that is
// still good, then a refreshed one. Having none of them is an empty value and not an error, so the
// sync goes on without a token and the catalogue step finds out whether one is needed.
Result<std::optional<std::string>> refresh_prompt_mcp_token(AppState& app, const std::string& url,
                                                            const std::optional<std::string>& key) {
  Json entry = load_prompt_mcp_credential(app.data_dir, url);
  // Anything but an object becomes an empty one, so the key can be assigned below even when no
  // credential was stored.
  if (!entry.is_object()) entry = Json::object();
  if (const std::string pasted = key ? trim_unicode_space(*key) : std::string(); !pasted.empty()) {
    // Only the key member changes; tokens from an earlier login stay in the entry, though the key
    // is preferred from now on.
    entry["key"] = pasted;
    TOVI_TRY(save_prompt_mcp_credential(app.data_dir, url, entry));
    TOVI_TRY(update_prompt_sync_state(
        app, std::nullopt, Json{{"url", url}, {"hasCredential", true}, {"authMode", "key"}, {"needAuth", false}}));
    return std::optional<std::string>(pasted);
  }
  // A stored key outranks the tokens. One that is blank after trimming is passed over.
  if (const Json& stored = json_member(entry, "key"); stored.is_string()) {
    if (std::string trimmed = trim_unicode_space(stored.get<std::string>()); !trimmed.empty())
      return std::optional<std::string>(std::move(trimmed));
  }
  const Json& tokens = json_member(entry, "tokens");
  const Json& access = json_member(tokens, "access");
  if (!nonempty_text(access)) return std::optional<std::string>();
  // With exp at 1,000,000 ms, a token is used as it is at 930,000 (990,000 is below exp) and
  // refreshed at 940,000, where the sum reaches exp.
  const std::optional<int64_t> exp = json_int(json_member(tokens, "exp"));
  // An expiry of 0 (or none) means none is known: the token is used as it is.
  if (!exp || *exp <= 0 || now_ms() + kRefreshMarginMs < *exp)
    return std::optional<std::string>(access.get<std::string>());
  // When the refresh fails the answer is no token; the expiring one is not used as a substitute.
  return refresh_access_token(app, url, std::move(entry));
}

// Adds one step's counters to the running summary and leaves other keys, such as thumbsCached,
// alone. The total is worked out anew from the sums: 5 added and 2 updated, merged with 3 and 1,
// give 8, 3 and a totalFetched of 11.
Json merge_sync_counts(Json summary, const Json& result) {
  for (const char* key : {"added", "updated", "skills", "skipped"})
    summary[key] = count_of(summary, key) + count_of(result, key);
  summary["totalFetched"] = count_of(summary, "added") + count_of(summary, "updated");
  return summary;
}

}  // namespace tovi
