// The linked creation platforms ("gateways") of a library: the three built
// in and the endpoints the user added, each gateway's configuration and job
// state rows in `settings`, its three tables, the ticket that lets a newer
// job cancel an older one, and the status objects nativeProgress shows.
// Keys and tokens given in a configuration change go to the credential
// store (gateway_credentials.h), never to `settings`. The gateways' keys
// are registered at start-up as guarded for the library's generic settings
// methods.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/app_state.h"

namespace tovi {

struct Gateway {
  std::string id;     // names the settings rows and the credential key
  std::string label;  // display name
  std::string code;   // prefix of the gateway's tables
  std::string auth;   // "key" or "login" for the built-ins
  std::string url;    // service endpoint
};

// The built-ins, then the entries of "cli_custom" whose id is "c" and
// digits and whose URL passes the service URL policy.
Result<std::vector<Gateway>> list_gateways(AppState& state);

// Names the gateway's credential: its id, a line feed and its URL.
std::string gateway_credential_key(const Gateway& gateway);

// "libtv", "neowow", "workrally", "prompt_mcp" and "c" followed by one or
// more decimal digits: the settings keys whose secrets the generic
// settings methods never hand out or take.
bool is_reserved_gateway_id(std::string_view id);
// The value without "key" and "tokens" when `key` is reserved and the
// value is an object; otherwise unchanged.
Json redact_gateway_setting(const std::string& key, Json value);
// Registers the gateways' settings keys as guarded (settings_store.h): the
// reserved ids answer without "key" and "tokens", and neither they nor
// "cli_custom", "cli_custom_seq" and "gateway:..." are written by
// `setSetting`.
void register_gateway_setting_keys();
// A secret of an older version still in the row: "key" non-empty text, or
// "tokens" an object with a member of non-empty text.
bool has_legacy_gateway_secret(const std::string& key, const Json& value);
// "key" non-empty text, or "tokens"."access" non-empty text.
bool credential_has_secret(const Json& credential);
// {"key": text or "", "tokens": copy or null} of a configuration row.
Json credential_from_settings(const Json& row);

// The configuration without secrets, with the default root and name, and
// with a secret still waiting for the move into the credential store shown
// as "migration_pending" (or "migration_failed") and no credential.
Result<Json> load_gateway_config(const Gateway& gateway, AppState& state);
// Merges `patch` into the configuration inside BEGIN IMMEDIATE; "key" and
// "tokens" go to the credential store, whose failure rolls the row back.
Status save_gateway_config(const Gateway& gateway, AppState& state, const Json& patch);
// The same for tokens a running job refreshed: fails with "操作已取消" (and
// changes nothing) once another job took the gateway's ticket.
Status persist_session_credential(const Gateway& gateway, AppState& state, const Json& patch,
                                  const Gateway& job_gateway, AppState& job_state, const std::string& ticket);
// save_gateway_config with a check inside the same transaction: `guard`
// sees the stored credential ({} when none) before anything is written,
// and its failure changes nothing.
using GatewayChangeGuard = std::function<Status(const Json& stored_credential)>;
Status save_gateway_config_guarded(const Gateway& gateway, AppState& state, const Json& patch,
                                   const GatewayChangeGuard& guard);
// The configuration with "key" and "tokens" from the credential store.
// Refuses a secret still kept in `settings`: it is never sent anywhere.
Result<Json> load_gateway_credential(const Gateway& gateway, AppState& state);

// Job state rows ("gateway:<id>"): replaced whole, or only while `ticket`
// is still the stored one (else "操作已取消").
Status update_gateway_state(const Gateway& gateway, AppState& state, const Json& job_state);
Status update_ticketed_setting(const Gateway& gateway, AppState& state, const std::string& ticket,
                               const Json& job_state);
Status check_gateway_ticket(const Gateway& gateway, AppState& state, const std::string& ticket);

// <code>_files, <code>_canvases and <code>_stats.
Status ensure_gateway_tables(const Gateway& gateway, Connection& db);

// The object the page shows for one gateway; it only reads, so it runs on a
// read worker's read-only connection.
Result<Json> gateway_status(const Gateway& gateway, AppState& state);
Result<Json> gateway_status_list(AppState& state);

// HOME, else USERPROFILE, when set to an absolute path.
std::optional<std::filesystem::path> home_dir();
// <home>/.neowow/config.json: NeoWoW's own tools keep their key there.
std::optional<std::filesystem::path> neowow_config_path();
// At most `limit` characters, control characters and / \ : * ? " < > | as
// spaces.
std::string sanitize_file_name(std::string_view text, size_t limit);
// A canvas or gateway name as a folder name: 80 characters, trimmed, no
// leading dots; "画布" when nothing is left.
std::string gateway_folder_name(std::string_view text);

}  // namespace tovi
