/*
 * Merges and reports one JSON settings document that stands for the current long job. A write that
 * passes a ticket goes through only while that ticket is stored; a write without one can store a
 * new ticket, and the old job's next write then fails. That is how a cancel or a newer job stops a
 * running one. The status reply joins the document with a fresh look at the credential store and
 * two counts over prompt_thumbs.
 */
#include "core/prompts/prompt_sync_state.h"

#include <unistd.h>

#include "core/net/oauth_loopback.h"
#include "core/prompts/prompt_credentials.h"
#include "core/prompts/prompt_endpoints.h"
#include "core/runtime/settings_store.h"

namespace tovi {
namespace {

constexpr const char* kStateKey = "prompt_mcp";

// The stored document, an empty object for anything that is not one.
Result<Json> read_sync_state(Connection& db) {
  auto stored = read_setting_json(db, kStateKey, Json());
  if (!stored) return stored;
  if (!stored->is_object()) return Json::object();
  return stored;
}

// A missing or non-string ticket reads as "", the value a cancel stores, so it cannot match a
// job's 43-character ticket.
std::string stored_ticket(const Json& state) {
  const Json& ticket = json_member(state, "ticket");
  return ticket.is_string() ? ticket.get<std::string>() : std::string();
}

int64_t count_or_zero(Connection& db, const char* sql) {
  auto count = query_count(db, sql);
  return count ? *count : 0;
}

}  // namespace

Result<std::string> new_prompt_ticket() { return random_url_text(); }

Status update_prompt_sync_state(AppState& app, const std::optional<std::string>& ticket, const Json& patch) {
  // The immediate transaction takes the write lock before the read, so the
  // ticket test and the write are one step across connections.
  auto tx = begin_immediate(app.db);
  if (!tx) return std::move(tx).error();
  auto state = read_sync_state(app.db);
  if (!state) return std::move(state).error();
  if (ticket && stored_ticket(*state) != *ticket) return UserError("抓取已取消");
  if (patch.is_object()) {
    // The merge is one level deep: {"state": "idle"} leaves url and lastResult alone, while a new
    // lastResult replaces the old one whole.
    for (const auto& [name, value] : patch.items()) {
      // Secrets live only in the credential store, whoever passes them here.
      if (name == "key" || name == "tokens") continue;
      (*state)[name] = value;
    }
  }
  TOVI_TRY(write_setting_json(app.db, kStateKey, *state));
  // Each earlier return leaves the transaction uncommitted, so a refused ticket or failed write
  // stores nothing.
  return tx->commit();
}

Result<bool> is_current_ticket(AppState& app, const std::string& ticket) {
  auto state = read_sync_state(app.db);
  if (!state) return std::move(state).error();
  return stored_ticket(*state) == ticket;
}

Result<Json> prompt_mcp_status(AppState& app) {
  auto read = read_sync_state(app.db);
  if (!read) return read;
  const Json& state = *read;
  const std::string default_url = default_prompt_service_url();
  const Json& stored_url = json_member(state, "url");
  const std::string url = stored_url.is_string() && !stored_url.get_ref<const std::string&>().empty()
                              ? stored_url.get<std::string>()
                              : default_url;
  const std::optional<int64_t> pid = json_int(json_member(state, "pid"));
  const bool own_job = pid && *pid >= 0 && *pid == static_cast<int64_t>(::getpid());
  std::string run_state = member_text(state, "state");
  if (run_state.empty()) run_state = "idle";
  // The document outlives its process. If process 4100 ended while "syncing", process 4200 finds a
  // foreign pid and reports "idle"; a stored "error" is shown whoever wrote it.
  if (!own_job && (run_state == "syncing" || run_state == "login")) run_state = "idle";

  const bool has_credential = is_usable_credential(load_prompt_mcp_credential(app.data_dir, url));
  const Json& auth_mode = json_member(state, "authMode");
  const Json& last_sync = json_member(state, "lastSync");
  const Json& need_auth = json_member(state, "needAuth");
  // authMode follows the credential just looked up, not the stored hasCredential: without one it
  // is "public" whatever the document says, with one it is the stored string, or "key" if there is
  // none.
  return Json{
      {"url", url},
      {"defaultUrl", default_url},
      {"hasCredential", has_credential},
      {"authMode", has_credential ? (auth_mode.is_string() ? auth_mode : Json("key")) : Json("public")},
      {"state", run_state},
      {"msg", member_text(state, "msg")},
      {"lastSync", json_int(last_sync).value_or(0)},
      {"lastResult", json_member(state, "lastResult")},
      {"needAuth", need_auth.is_boolean() ? need_auth.get<bool>() : false},
      {"thumbsLinked", count_or_zero(app.db, "SELECT COUNT(*) FROM prompt_thumbs WHERE thumb_url<>''")},
      {"thumbsCached", count_or_zero(app.db, "SELECT COUNT(*) FROM prompt_thumbs WHERE local_rel<>''")},
  };
}

}  // namespace tovi
