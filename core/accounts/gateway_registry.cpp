/*
 * Holds what the library knows about its linked platforms: which exist, how each is configured,
 * where its secret lies and how far its job has come. The savers all pass through
 * change_gateway_config, which sends the secret members of a patch to the credential store and the
 * rest to the gateway's `settings` row; they differ in the guard they hand it. Loads, saves and
 * the status object start from the same redacted and defaulted configuration, built by
 * config_of_row. Job progress sits in a row of its own, where a ticket decides which job may still
 * write. gateway_status reads the canvases table, so ensure_gateway_tables must have run for a
 * gateway before its status is asked for.
 */
#include "core/accounts/gateway_registry.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "core/accounts/gateway_credentials.h"
#include "core/net/service_url.h"
#include "core/runtime/json_rows.h"
#include "core/runtime/settings_store.h"
#include "shared/paths.h"
#include "shared/text.h"

#ifndef TOVI_GATEWAY_NEOWOW_URL
// A build can define this endpoint itself. Since gateway_credential_key contains the URL, a build
// with another endpoint looks under another credential key and does not find a secret stored for
// the former one.
#define TOVI_GATEWAY_NEOWOW_URL "https://neowow.tovi-gateways.invalid"
#endif
#ifndef TOVI_GATEWAY_LIBTV_URL
#define TOVI_GATEWAY_LIBTV_URL "https://libtv.tovi-gateways.invalid/mcp"
#endif
#ifndef TOVI_GATEWAY_WORKRALLY_URL
#define TOVI_GATEWAY_WORKRALLY_URL "https://workrally.tovi-gateways.invalid/zenstudio/api/mcp"
#endif

namespace tovi {
namespace {

namespace fs = std::filesystem;

// The type test has to stay first, because get_ref throws on a value that is not a string.
bool is_nonempty_text(const Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

bool is_custom_gateway_id(std::string_view id) {
  // The length test is what refuses a bare "c", since all_of is true for an empty range. "c12"
  // passes; "c1a" and "C1" do not.
  if (id.size() < 2 || id[0] != 'c') return false;
  return std::all_of(id.begin() + 1, id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The prefix keeps the job row apart from the configuration row, whose key is the bare id.
// is_gateway_bookkeeping_key matches the same prefix, so both must change together.
std::string state_key(const Gateway& gateway) { return "gateway:" + gateway.id; }

// The rows the gateway pages keep beside the configurations: the list of
// added gateways, its id counter and each gateway's job state.
bool is_gateway_bookkeeping_key(std::string_view key) {
  return key == "cli_custom" || key == "cli_custom_seq" || key.starts_with("gateway:");
}

Json default_root(const Gateway& gateway, const AppState& state) {
  // Without a usable home directory the folder goes below the library's data directory. The label
  // is cleaned before it is joined, so a slash in it cannot add a path level: "LibTV" gives
  // Movies/LibTV 素材.
  const fs::path home = home_dir().value_or(state.data_dir);
  return path_text(home / "Movies" / (gateway_folder_name(gateway.label) + " 素材"));
}

// The configuration a stored row shows (load_gateway_config's steps).
Json config_of_row(const Gateway& gateway, const AppState& state, const Json& stored) {
  Json config = redact_gateway_setting(gateway.id, stored);
  // Redaction passes a value that is not an object through unchanged; it is replaced here so that
  // the member assignments below work.
  if (!config.is_object()) config = Json::object();
  // Saves begin with this same object, so a default filled in here is written into the row by the
  // next save and from then on no longer follows a changed label or home.
  if (!is_nonempty_text(json_member(config, "root"))) config["root"] = default_root(gateway, state);
  if (!is_nonempty_text(json_member(config, "name"))) config["name"] = gateway.label;
  // This asks `stored`, not `config`, from which the redaction above has already taken the secret.
  if (has_legacy_gateway_secret(gateway.id, stored)) {
    config["hasCredential"] = false;
    // A recorded failure stays visible; whatever else the row says is shown as pending.
    if (json_member(config, "credentialStorage") != "migration_failed")
      config["credentialStorage"] = "migration_pending";
    config["credentialError"] = "旧连接凭据尚未迁入系统安全存储，请检查系统权限后重新连接";
  }
  return config;
}

// save_gateway_config and persist_session_credential: one transaction that
// reads the row, stores a new secret first and writes the row last, so a
// refused secret leaves the row as it was. `before_change` runs once the
// current credential is read (a job's ticket check, a refresh's race check).
Status change_gateway_config(const Gateway& gateway, AppState& state, const Json& patch,
                             const GatewayChangeGuard& before_change) {
  // The immediate transaction takes the write lock before the row is read, so no other connection
  // can change the row between this read and the write at the end. Returning early leaves it
  // uncommitted.
  auto tx = begin_immediate(state.db);
  if (!tx) return std::move(tx).error();
  auto stored = read_setting_json(state.db, gateway.id, Json::object());
  if (!stored) return std::move(stored).error();
  if (!patch.is_object()) return UserError("连接设置格式无效");
  // Presence counts, not content: a patch with an empty "key" also rewrites the credential, which
  // is how a key is cleared.
  const bool carries_secret = patch.contains("key") || patch.contains("tokens");
  Json config = config_of_row(gateway, state, *stored);

  Json credential = Json::object();
  // A patch may bring just one of the two secret members, and the other must survive: {"tokens":
  // t} keeps the stored "key". Without a secret in the patch the store is not read and the guard
  // receives {}, so a guard that compares tokens needs a patch that carries some.
  if (carries_secret) {
    auto current = read_gateway_credential(state.db, state.data_dir, gateway_credential_key(gateway));
    if (!current) return UserError::wrap("无法读取系统安全凭据存储", current.error());
    if (*current && (*current)->is_object()) credential = std::move(**current);
  }
  if (before_change) TOVI_TRY(before_change(credential));

  // The merge is shallow. A member of the patch replaces the old one whole, so "tokens" must
  // arrive as a complete set, and a null is stored as null rather than removing the member.
  for (const auto& [name, value] : patch.items()) {
    if (name == "key" || name == "tokens")
      credential[name] = value;
    else
      config[name] = value;
  }
  config = redact_gateway_setting(gateway.id, std::move(config));

  if (carries_secret) {
    const Json normalised = credential_from_settings(credential);
    auto written = write_gateway_credential(state.db, state.data_dir, gateway_credential_key(gateway), normalised);
    if (!written) return UserError::wrap("无法保存系统安全凭据，连接信息未更新", written.error());
    // Taken from what was just written, so clearing the last secret turns this to false. The error
    // text is emptied below because shown_state reports "error" for as long as it holds anything.
    config["hasCredential"] = credential_has_secret(normalised);
    config["credentialStorage"] = "system";
    config["credentialError"] = "";
  } else if (has_legacy_gateway_secret(gateway.id, *stored)) {
    // The old secret waits in the row until the start-up moves it.
    for (const char* name : {"key", "tokens"})
      if (const Json* old = find_member(*stored, name)) config[name] = *old;
  }
  TOVI_TRY(write_setting_json(state.db, gateway.id, config));
  return tx->commit();
}

Json member_or_null(const Json& object, const char* name) {
  const Json* found = find_member(object, name);
  return found ? *found : Json();
}

// The column numbers follow the SELECT in gateway_status and must move with it. Null counts read
// as 0, and the total is raised to the files already there: 12 files with a stored total of 10
// show as 12 of 12.
Json canvas_status_row(const Stmt& row) {
  const int64_t files = row.is_null(2) ? 0 : row.int64(2);
  const int64_t total = row.is_null(3) ? 0 : row.int64(3);
  return Json{{"session", column_json(row, 0)},  {"title", column_json(row, 1)},    {"files", files}, {"done", files},
              {"total", std::max(files, total)}, {"projectId", column_json(row, 4)}};
}

// A "login" or "syncing" of a process that has ended shows as at rest.
std::string shown_state(const Json& config, const Json& job, bool has_key) {
  // A credential problem outranks whatever the job row says, even a job that is running.
  if (is_nonempty_text(json_member(config, "credentialError"))) return "error";
  const std::string at_rest = has_key ? "idle" : "needkey";
  const Json& stored = json_member(job, "state");
  if (!is_nonempty_text(stored)) return at_rest;
  const std::string& name = stored.get_ref<const std::string&>();
  if (name == "login" || name == "syncing") {
    const Json& pid = json_member(job, "pid");
    const auto owner = pid.is_number_integer() ? json_int(pid) : std::nullopt;
    // A missing, non-integer or negative pid is treated like that of an ended process, so the page
    // does not stay on "syncing" after a crash.
    if (!owner || *owner < 0 || *owner != static_cast<int64_t>(::getpid())) return at_rest;
  }
  // Other state names are shown as stored, whichever process wrote them.
  return name;
}

}  // namespace

Result<std::vector<Gateway>> list_gateways(AppState& state) {
  // Members are in the order id, label, code, auth, url. The codes name existing tables and the
  // ids existing rows, so changing either cuts a library off from its data.
  std::vector<Gateway> gateways = {
      {"neowow", "NeoWoW", "nw", "key", TOVI_GATEWAY_NEOWOW_URL},
      {"libtv", "LibTV", "lt", "login", TOVI_GATEWAY_LIBTV_URL},
      {"workrally", "WorkRally", "wr", "key", TOVI_GATEWAY_WORKRALLY_URL},
  };
  auto custom = read_setting_json(state.db, "cli_custom", Json());
  if (!custom) return std::move(custom).error();
  // Anything but an array means no added gateways, while a failed read fails the call. Entries
  // that do not qualify below are skipped without an error.
  if (!custom->is_array()) return gateways;
  for (const Json& entry : *custom) {
    const std::string id = member_text(entry, "id");
    const std::string url = member_text(entry, "url");
    // The id becomes a table name: only "c" and digits may pass.
    if (!is_custom_gateway_id(id) || !check_service_url(url)) continue;
    // An added gateway's id serves as its table prefix too: "c3" owns c3_files, c3_canvases and
    // c3_stats.
    gateways.push_back({id, member_text(entry, "label"), id, member_text(entry, "auth"), url});
  }
  return gateways;
}

// With the URL in the key, a secret given for one service is not found once the gateway points to
// another; the user has to connect again.
std::string gateway_credential_key(const Gateway& gateway) { return gateway.id + "\n" + gateway.url; }

bool is_reserved_gateway_id(std::string_view id) {
  // "prompt_mcp" is reserved although list_gateways does not return it, so its row gets the same
  // redaction and write refusal.
  return id == "libtv" || id == "neowow" || id == "workrally" || id == "prompt_mcp" || is_custom_gateway_id(id);
}

Json redact_gateway_setting(const std::string& key, Json value) {
  if (is_reserved_gateway_id(key) && value.is_object()) {
    value.erase("key");
    value.erase("tokens");
  }
  return value;
}

void register_gateway_setting_keys() {
  const std::string managed = "此配置需通过连接服务界面管理";
  // These secret names must agree with those redact_gateway_setting erases and
  // change_gateway_config diverts. A further secret member has to be added in all three places, or
  // it stays readable in the row.
  register_guarded_setting_keys(
      {.matches = is_reserved_gateway_id, .refusal = managed, .secret_members = {"key", "tokens"}});
  register_guarded_setting_keys({.matches = is_gateway_bookkeeping_key, .refusal = managed});
}

bool has_legacy_gateway_secret(const std::string& key, const Json& value) {
  if (!is_reserved_gateway_id(key)) return false;
  if (is_nonempty_text(json_member(value, "key"))) return true;
  const Json& tokens = json_member(value, "tokens");
  if (!tokens.is_object()) return false;
  // One text member is enough: {"access": "", "refresh": "r"} counts as a secret, {"exp": 5} does
  // not.
  return std::any_of(tokens.begin(), tokens.end(), [](const Json& member) { return is_nonempty_text(member); });
}

bool credential_has_secret(const Json& credential) {
  if (is_nonempty_text(json_member(credential, "key"))) return true;
  // Narrower than the legacy test: a refresh token without an access token does not count as a
  // credential here.
  return is_nonempty_text(json_member(json_member(credential, "tokens"), "access"));
}

Json credential_from_settings(const Json& row) {
  return Json{{"key", member_text(row, "key")}, {"tokens", member_or_null(row, "tokens")}};
}

Result<Json> load_gateway_config(const Gateway& gateway, AppState& state) {
  auto stored = read_setting_json(state.db, gateway.id, Json::object());
  if (!stored) return std::move(stored).error();
  return config_of_row(gateway, state, *stored);
}

Status save_gateway_config(const Gateway& gateway, AppState& state, const Json& patch) {
  // The null guard becomes an empty std::function, which change_gateway_config tests before
  // calling.
  return change_gateway_config(gateway, state, patch, nullptr);
}

Status persist_session_credential(const Gateway& gateway, AppState& state, const Json& patch,
                                  const Gateway& job_gateway, AppState& job_state, const std::string& ticket) {
  // The ticket is looked up for `job_gateway`, which may differ from the gateway being saved.
  // Capturing by reference works because the guard is called before change_gateway_config returns.
  return change_gateway_config(gateway, state, patch,
                               [&](const Json&) { return check_gateway_ticket(job_gateway, job_state, ticket); });
}

Status save_gateway_config_guarded(const Gateway& gateway, AppState& state, const Json& patch,
                                   const GatewayChangeGuard& guard) {
  return change_gateway_config(gateway, state, patch, guard);
}

Result<Json> load_gateway_credential(const Gateway& gateway, AppState& state) {
  auto stored = read_setting_json(state.db, gateway.id, Json::object());
  if (!stored) return std::move(stored).error();
  // Tested before the credential store is read, so an old secret in the row blocks the load even
  // when the store holds a credential.
  if (has_legacy_gateway_secret(gateway.id, *stored))
    return UserError("旧连接凭据尚未迁入系统安全存储，暂不使用旧凭据联网");
  Json config = config_of_row(gateway, state, *stored);
  auto credential = read_gateway_credential(state.db, state.data_dir, gateway_credential_key(gateway));
  if (!credential) return UserError::wrap("无法读取系统安全凭据存储，请检查系统权限后重新连接", credential.error());
  // Having no credential is not a failure: "key" and "tokens" are then null, and the caller
  // decides what that means, as session_token does.
  const Json secret = credential->value_or(Json::object());
  config["key"] = member_or_null(secret, "key");
  config["tokens"] = member_or_null(secret, "tokens");
  return config;
}

Status update_gateway_state(const Gateway& gateway, AppState& state, const Json& job_state) {
  // Unconditional, so writing a job state with a new "ticket" is what makes the checks below
  // refuse the earlier job.
  return write_setting_json(state.db, state_key(gateway), job_state);
}

Status update_ticketed_setting(const Gateway& gateway, AppState& state, const std::string& ticket,
                               const Json& job_state) {
  TOVI_ASSIGN_OR_RETURN(const int64_t changed,
                        update_setting_json_if_ticket(state.db, state_key(gateway), ticket, job_state));
  // No changed row means the ticket is no longer the stored one. As `job_state` replaces the row
  // whole, it has to carry the ticket again if the job is to write later.
  if (changed != 1) return UserError("操作已取消");
  return {};
}

Status check_gateway_ticket(const Gateway& gateway, AppState& state, const std::string& ticket) {
  // A missing row reads as {}, so a job whose row was removed counts as cancelled too. The answer
  // holds for the moment of the read; a write that depends on it belongs in the same transaction,
  // as in change_gateway_config.
  auto job = read_setting_json(state.db, state_key(gateway), Json::object());
  if (!job) return std::move(job).error();
  if (member_text(*job, "ticket") != ticket) return UserError("操作已取消");
  return {};
}

Status ensure_gateway_tables(const Gateway& gateway, Connection& db) {
  // SQL cannot bind table names as parameters, so the code goes into the text as it is;
  // list_gateways therefore admits just digits after the "c". Because of IF NOT EXISTS repeated
  // calls do no harm, but a column added here does not reach a table that already exists.
  const std::string& code = gateway.code;
  return exec_batch(db, "CREATE TABLE IF NOT EXISTS " + code +
                            "_files(url TEXT PRIMARY KEY,path TEXT,session TEXT,node TEXT,prompt TEXT,model TEXT,"
                            "upload INTEGER DEFAULT 0,at INTEGER);"
                            "CREATE TABLE IF NOT EXISTS " +
                            code +
                            "_canvases(session TEXT PRIMARY KEY,title TEXT,folder TEXT,files INTEGER DEFAULT 0,"
                            "at INTEGER,upd TEXT,total INTEGER DEFAULT 0,want INTEGER);"
                            "CREATE TABLE IF NOT EXISTS " +
                            code + "_stats(session TEXT PRIMARY KEY,upd TEXT,json TEXT);");
}

Result<Json> gateway_status(const Gateway& gateway, AppState& state) {
  auto config = load_gateway_config(gateway, state);
  if (!config) return std::move(config).error();
  auto job = read_setting_json(state.db, state_key(gateway), Json::object());
  if (!job) return std::move(job).error();

  // Lists canvases that are wanted or already have files, latest first. The subquery finds the
  // project named like the canvas folder and gives null when there is none.
  auto rows =
      prepare(state.db,
              "SELECT session,coalesce(folder,title),files,total,(SELECT id FROM projects WHERE name=c.folder) FROM " +
                  gateway.code + "_canvases c WHERE want=1 OR files>0 ORDER BY at DESC");
  if (!rows) return std::move(rows).error();
  Json canvases = Json::array();
  int64_t total = 0;
  for (;;) {
    auto more = rows->step();
    if (!more) return std::move(more).error();
    if (!*more) break;
    Json canvas = canvas_status_row(*rows);
    // The overall total adds up the files present, not the canvases' own totals.
    total += canvas["files"].get<int64_t>();
    canvases.push_back(std::move(canvas));
  }

  const Json& verified = json_member(*config, "verified");
  // A missing "verified" counts as verified, and an explicit false hides the key. A secret still
  // waiting for its move has "hasCredential" false, so `has_key` is false for it as well.
  const bool has_key = verified != false && json_member(*config, "hasCredential") == true;
  const Json& credential_error = json_member(*config, "credentialError");
  const Json& job_msg = json_member(*job, "msg");
  const Json& paused = json_member(*job, "paused");
  const Json& titles = json_member(*config, "titles");
  const auto local_config = gateway.id == "neowow" ? neowow_config_path() : std::nullopt;
  // The error_code overload makes a file that cannot be examined count as absent instead of
  // throwing. "local" says that the file exists, not that it holds a key.
  std::error_code ec;
  // "custom" can go by the first letter because no built-in id begins with "c". In "msg" a
  // credential error comes before the job's own message.
  return Json{
      {"auth", gateway.auth},
      {"canvases", std::move(canvases)},
      {"credentialStorage", member_or_null(*config, "credentialStorage")},
      {"custom", gateway.id.starts_with("c")},
      {"hasKey", has_key},
      {"id", gateway.id},
      {"label", gateway.label},
      {"last", member_or_null(*config, "last")},
      {"lastResult", member_or_null(*job, "lastResult")},
      {"local", local_config && fs::is_regular_file(*local_config, ec)},
      {"msg", is_nonempty_text(credential_error) ? credential_error
              : job_msg.is_string()              ? job_msg
                                                 : Json("")},
      {"name", member_or_null(*config, "name")},
      {"paused", paused.is_boolean() ? paused.get<bool>() : false},
      {"pinKnown", nullptr},
      {"progress", member_or_null(*job, "progress")},
      {"root", member_or_null(*config, "root")},
      {"state", shown_state(*config, *job, has_key)},
      {"titles", titles.is_array() ? titles : Json::array()},
      {"total", total},
      {"transport", gateway.id == "neowow" ? "https-api" : "mcp"},
  };
}

Result<Json> gateway_status_list(AppState& state) {
  auto gateways = list_gateways(state);
  if (!gateways) return std::move(gateways).error();
  Json list = Json::array();
  for (const Gateway& gateway : *gateways) {
    auto status = gateway_status(gateway, state);
    // One gateway that cannot be read fails the whole list; no partial list is returned.
    if (!status) return std::move(status).error();
    list.push_back(std::move(status).value());
  }
  return list;
}

std::optional<fs::path> home_dir() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* value = std::getenv(name);
    // A relative value would depend on the working directory, so it is passed over and the next
    // variable is tried.
    if (value && fs::path(value).is_absolute()) return fs::path(value);
  }
  return std::nullopt;
}

std::optional<fs::path> neowow_config_path() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".neowow" / "config.json";
}

std::string sanitize_file_name(std::string_view text, size_t limit) {
  // Made valid first, so that the loop can step through whole characters.
  const std::string valid = to_valid_utf8(text);
  std::string out;
  size_t copied = 0;
  // The limit counts code points, not bytes, and a replaced character counts as one: "a/b:c" with
  // limit 4 gives "a b ". Eighty Chinese characters can thus take 240 bytes.
  for (size_t at = 0; at < valid.size() && copied < limit; ++copied) {
    const auto [cp, len] = utf8_char_at(valid, at);
    const bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
    // The range test must come before the cast: cut down to one byte, U+012F would become 0x2F and
    // be taken for a slash.
    const bool reserved =
        cp < 0x80 && std::string_view("/\\:*?\"<>|").find(static_cast<char>(cp)) != std::string_view::npos;
    if (control || reserved)
      out += ' ';
    else
      out.append(valid, at, len);
    at += len;
  }
  return out;
}

std::string gateway_folder_name(std::string_view text) {
  std::string name = trim_unicode_space(sanitize_file_name(text, 80));
  const size_t dots = name.find_first_not_of('.');
  // Cutting the dots can leave spaces in front, hence the second trim: "../x" is cleaned to "..
  // x", cut to " x" and trimmed to "x". A name of dots alone ends up empty and gets the fallback.
  name = trim_unicode_space(dots == std::string::npos ? std::string() : name.substr(dots));
  return name.empty() ? "画布" : name;
}

}  // namespace tovi
