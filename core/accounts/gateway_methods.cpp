/*
 * Answers the page's calls about linked platforms. A row of the method table leads to on_gateway,
 * which finds the gateway the call names in its arguments and passes it to one action; adding a
 * platform and opening the key page name no gateway and skip that step. The actions read and write
 * settings rows, stored credentials and the gateway's canvas table, all through the caller's
 * connection. Where a change needs a sync, it is saved first and the job is started last, because
 * the job works on a connection of its own and sees only what has been committed.
 */
#include "core/accounts/gateway_methods.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/accounts/gateway_canvases.h"
#include "core/accounts/gateway_credentials.h"
#include "core/accounts/gateway_folder_rename.h"
#include "core/accounts/gateway_jobs.h"
#include "core/net/service_url.h"
#include "core/runtime/journal.h"
#include "core/runtime/settings_store.h"
#include "shared/paths.h"
#include "shared/platform_desktop.h"
#include "shared/text.h"

#ifndef TOVI_WORKRALLY_KEY_PAGE
// The page openWorkRallyAuth opens; a build that defines the macro itself replaces this default.
#define TOVI_WORKRALLY_KEY_PAGE "https://workrally.tovi-gateways.invalid/open-api?tab=chatgpt"
#endif

namespace tovi {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultGateway = "neowow";

// The gateway a call names at `position` of its arguments (the default
// gateway when it names none).
Result<Gateway> find_gateway(AppState& ctx, const JsonArgs& args, size_t position) {
  // A missing, empty or non-text id falls back to the default gateway instead of failing. An id
  // that is given but matches no listed gateway is an error, so a mistyped id never acts on the
  // default one.
  const Json& named = arg_at(args, position);
  const std::string id = named.is_string() && !named.get_ref<const std::string&>().empty()
                             ? named.get<std::string>()
                             : std::string(kDefaultGateway);
  auto gateways = list_gateways(ctx);
  if (!gateways) return std::move(gateways).error();
  for (const Gateway& gateway : *gateways)
    if (gateway.id == id) return gateway;
  return UserError("未找到该平台");
}

// Answers the folder a gateway's canvases are kept in and leaves the load's outcome in `config`. A
// failed load gives an empty root, so callers must test `config` before they use the path.
std::string config_root(AppState& ctx, const Gateway& gateway, Result<Json>& config) {
  config = load_gateway_config(gateway, ctx);
  return config ? member_text(*config, "root") : std::string();
}

// Checks the form, records the platform under a fresh id, and then starts its first job. With a
// key the platform uses key access and the job goes straight to the sync; without one it uses
// sign-in and the job is asked to sign in first.
Result<Json> cli_add(AppState& ctx, const JsonArgs& args) {
  const Json& form = arg_at(args, 0);
  const std::string label = trim_unicode_space(member_text(form, "label"));
  if (label.empty() || char_count(label) > 40) return UserError("平台名无效");
  const std::string url = member_text(form, "url");
  if (auto checked = check_service_url(url); !checked) return std::move(checked).error();
  const std::string key = trim_unicode_space(member_text(form, "key"));
  auto gateways = list_gateways(ctx);
  if (!gateways) return std::move(gateways).error();
  // Labels are compared after trimming the new one, so added spaces do not get a second platform
  // past this test.
  for (const Gateway& existing : *gateways)
    if (existing.label == label) return UserError("已有同名平台");

  // Read and written in one immediate transaction, so two adds never take
  // one number.
  auto tx = begin_immediate(ctx.db);
  if (!tx) return std::move(tx).error();
  auto custom = read_setting_json(ctx.db, "cli_custom", Json::array());
  if (!custom) return std::move(custom).error();
  auto seq = read_setting_json(ctx.db, "cli_custom_seq", Json(0));
  if (!seq) return std::move(seq).error();
  // The counter holds the last number given out. A missing or non-integer value counts as 0, so
  // the first platform becomes c1, and a stored 4 gives c5.
  const int64_t number = (seq->is_number_integer() ? json_int(*seq).value_or(0) : 0) + 1;
  const std::string id = "c" + std::to_string(number);
  const Gateway gateway{id, label, id, key.empty() ? "login" : "key", url};
  TOVI_TRY(ensure_gateway_tables(gateway, ctx.db));
  if (!custom->is_array()) return UserError("平台配置损坏");
  custom->push_back(Json{{"id", id}, {"label", label}, {"url", url}, {"auth", gateway.auth}});
  // The list entry and the counter belong to one commit. Were the counter saved apart from the
  // list, a failure between them could hand the same id to the next platform.
  TOVI_TRY(write_setting_json(ctx.db, "cli_custom", *custom));
  TOVI_TRY(write_setting_json(ctx.db, "cli_custom_seq", number));
  TOVI_TRY(tx->commit());

  // The key goes in as unverified.
  if (!key.empty()) TOVI_TRY(save_gateway_config(gateway, ctx, Json{{"key", key}, {"verified", false}}));
  TOVI_TRY(start_gateway_job(ctx, gateway, key.empty()));
  return Json{{"id", id}};
}

// Removes a platform that cli_add made; such ids start with "c", which is how built-in ones are
// told apart. Secrets are blanked, statistics stopped and the state set to needkey before the list
// entry goes, while the gateway can still be found by its id if one of these steps fails and the
// call is repeated.
Result<Json> cli_remove(AppState& ctx, const Gateway& gateway) {
  if (!gateway.id.starts_with('c')) return UserError("内置服务不可移除");
  TOVI_TRY(save_gateway_config(gateway, ctx, Json{{"key", ""}, {"tokens", nullptr}}));
  TOVI_TRY(stop_gateway_stats(ctx, gateway));
  TOVI_TRY(update_gateway_state(gateway, ctx, Json{{"state", "needkey"}}));
  auto tx = begin_immediate(ctx.db);
  if (!tx) return std::move(tx).error();
  auto custom = read_setting_json(ctx.db, "cli_custom", Json::array());
  if (!custom) return std::move(custom).error();
  if (!custom->is_array()) return UserError("平台配置无效");
  Json kept = Json::array();
  for (const Json& entry : *custom)
    if (json_member(entry, "id") != Json(gateway.id)) kept.push_back(entry);
  // The gateway's own settings row is stored under its id. It goes in the same transaction as its
  // entry in cli_custom, so neither is left without the other.
  auto gone = delete_setting(ctx.db, gateway.id);
  if (!gone) return std::move(gone).error();
  // cli_custom_seq is left as it is: after c3 is removed the next platform is c4, and never takes
  // over the canvas table of the old c3.
  TOVI_TRY(write_setting_json(ctx.db, "cli_custom", kept));
  TOVI_TRY(tx->commit());
  (void)delete_gateway_credential(ctx.db, ctx.data_dir, gateway_credential_key(gateway));
  return Json(true);
}

// Hands the page the statistics events from index `start` on, at most 100 a call. A ticket that is
// not the record's belongs to a replaced or ended run; it gets no rows and done, which lets that
// poller stop.
Result<Json> stats_poll(AppState& ctx, const Gateway& gateway, const JsonArgs& args) {
  const std::string ticket = text_or_empty(arg_at(args, 1));
  auto record = read_setting_json(ctx.db, "gatewayStats:" + gateway.id, Json());
  if (!record) return std::move(record).error();
  if (json_member(*record, "ticket") != Json(ticket)) return Json{{"rows", Json::array()}, {"done", true}};
  const Json& from = arg_at(args, 2);
  // An absent, non-integer or negative start reads from the first event.
  const int64_t start = from.is_number_integer() ? std::max<int64_t>(0, json_int(from).value_or(0)) : 0;
  auto stmt = prepare(ctx.db, kStatEventsQuery);
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, ticket).bind(2, start);
  Json rows = Json::array();
  while (true) {
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    auto body = parse_json(stmt->text_view(0));
    if (!body) return std::move(body).error();
    rows.push_back(std::move(body).value());
  }
  // A full page may have more behind it, so done waits for a short one. With 250 events numbered
  // from 0, polls from 0, 100 and 200 bring 100, 100 and 50 rows, and only the last can say done.
  // If exactly 100 remain, one more poll brings none and ends it.
  const bool done = json_member(*record, "done") == Json(true) && rows.size() < 100;
  return Json{{"rows", std::move(rows)}, {"done", done}, {"error", json_member(*record, "error")}};
}

// A newly wanted canvas's folder: the title's folder name, then "-2", "-3"…
// while a folder of that name is on disk or a canvas or project has it.
Result<std::string> free_folder(AppState& ctx, const Gateway& gateway, const fs::path& root, const std::string& base) {
  // The first try is the bare name: for base "Poster" the order is Poster, Poster-2, Poster-3.
  // After 9999 taken names the call gives up with an error.
  for (int n = 1; n <= 9999; ++n) {
    const std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
    struct stat st {};
    // lstat does not follow links, so a symbolic link whose target is gone still counts as a taken
    // name.
    if (::lstat((root / candidate).c_str(), &st) == 0) continue;
    // The table name is joined into the text because SQL cannot bind an identifier; the candidate
    // itself is bound. Projects are asked too, as a canvas folder may not share a project's name.
    auto stmt = prepare(ctx.db, "SELECT EXISTS(SELECT 1 FROM " + gateway.code +
                                    "_canvases WHERE folder=? UNION SELECT 1 FROM projects WHERE name=?)");
    if (!stmt) return std::move(stmt).error();
    stmt->bind(1, candidate).bind(2, candidate);
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (*row && stmt->int64(0) == 0) return candidate;
  }
  return UserError("无法为画布建立文件夹");
}

// Stores which canvases the user wants and starts a sync. All wishes share one transaction, so a
// failure at any of them starts no job. A known canvas only has its flag changed; an unknown one
// gets a row only when it is wanted.
Result<Json> set_wants(AppState& ctx, const Gateway& gateway, const JsonArgs& args) {
  auto tx = begin_immediate(ctx.db);
  if (!tx) return std::move(tx).error();
  const Json& wishes = arg_at(args, 0);
  if (!wishes.is_array()) return UserError("需要画布列表");
  for (const Json& wish : wishes) {
    const std::string session = member_text(wish, "session");
    // A wish without a session id names no canvas and is passed over; the rest still count.
    if (session.empty()) continue;
    const bool want = json_member(wish, "want") == Json(true);
    auto update = prepare(ctx.db, "UPDATE " + gateway.code + "_canvases SET want=? WHERE session=?");
    if (!update) return std::move(update).error();
    update->bind(1, want ? 1 : 0).bind(2, session);
    TOVI_TRY(update->run());
    // SQLite counts a matched row as changed even when the value stays the same, so 0 here means
    // the canvas has no row yet. An unwanted canvas without a row needs none.
    if (sqlite3_changes(ctx.db.get()) > 0 || !want) continue;
    const std::string title = member_text(wish, "title");
    Result<Json> config = Json();
    const fs::path root = config_root(ctx, gateway, config);
    if (!config) return std::move(config).error();
    // Rows inserted earlier in this loop are visible to free_folder through the same connection,
    // so two new canvases that both come to "Poster" get Poster and Poster-2.
    auto folder = free_folder(ctx, gateway, root, gateway_folder_name(title));
    if (!folder) return std::move(folder).error();
    auto insert = prepare(ctx.db, "INSERT INTO " + gateway.code +
                                      "_canvases(session,title,folder,files,at,total,want)VALUES(?,?,?,0,?,0,1)");
    if (!insert) return std::move(insert).error();
    insert->bind(1, session).bind(2, title).bind(3, *folder).bind(4, now_ms());
    TOVI_TRY(insert->run());
  }
  TOVI_TRY(tx->commit());
  // Started after the commit, so the job's own connection reads the new wishes.
  TOVI_TRY(start_gateway_job(ctx, gateway, false));
  return Json();
}

// Looks up the canvas's present folder and the root, then leaves the rename itself to
// rename_canvas_folder. A name of spaces alone is refused, and an unknown canvas is a no-row
// error.
Status rename_canvas(AppState& ctx, const Gateway& gateway, const JsonArgs& args) {
  const std::string canvas = text_or_empty(arg_at(args, 0));
  const std::string name = text_or_empty(arg_at(args, 1));
  if (trim_unicode_space(name).empty()) return UserError("名字不能为空");
  const std::string target = gateway_folder_name(name);
  std::string old;
  {
    auto stmt = prepare(ctx.db, "SELECT folder FROM " + gateway.code + "_canvases WHERE session=?");
    if (!stmt) return std::move(stmt).error();
    stmt->bind(1, canvas);
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) return no_row_error();
    old = stmt->text(0);
  }
  // Compared after the name has become a folder name: two spellings that give the same folder need
  // no work and succeed.
  if (old == target) return {};
  Result<Json> config = Json();
  const fs::path root = config_root(ctx, gateway, config);
  if (!config) return std::move(config).error();
  return rename_canvas_folder(ctx, gateway, CanvasFolderRename{canvas, old, target, root});
}

// Creates the root if it is missing, so the folder can be opened before any sync has run; an
// existing directory is no error for create_directories.
Result<Json> open_folder(AppState& ctx, const Gateway& gateway) {
  Result<Json> config = Json();
  const fs::path root = config_root(ctx, gateway, config);
  if (!config) return std::move(config).error();
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return UserError(ec.message());
  auto opened = open_external(path_text(root));
  if (!opened) return std::move(opened).error();
  if (!*opened) return UserError("无法打开目录");
  return Json();
}

// Only gateways that use sign-in may ask for it; the job is started with sign_in set, unlike the
// one sync starts.
Result<Json> login(AppState& ctx, const Gateway& gateway, const JsonArgs&) {
  if (gateway.auth != "login") return UserError("该平台使用 API Key");
  return json_result(start_gateway_job(ctx, gateway, true));
}

Result<Json> remove_gateway(AppState& ctx, const Gateway& gateway, const JsonArgs&) { return cli_remove(ctx, gateway); }

Result<Json> sync(AppState& ctx, const Gateway& gateway, const JsonArgs&) {
  return json_result(start_gateway_job(ctx, gateway, false));
}

// A listing failure is answered as data, with an empty list and the message, so the call itself
// succeeds and the page can show both.
Result<Json> list_canvases(AppState& ctx, const Gateway& gateway, const JsonArgs&) {
  auto listed = list_gateway_canvases(ctx, gateway);
  if (!listed) return Json{{"list", Json::array()}, {"error", listed.error().message}};
  return Json{{"list", std::move(listed).value()}};
}

// Replaces the key of a key gateway, marks it unverified and starts a sync with it. Sign-in
// gateways and blank keys are refused before anything is saved.
Result<Json> set_key(AppState& ctx, const Gateway& gateway, const JsonArgs& args) {
  const Json& given = arg_at(args, 0);
  const std::string key = given.is_string() ? trim_unicode_space(given.get<std::string>()) : std::string();
  if (gateway.auth != "key" || key.empty()) return UserError("需要有效的密钥");
  TOVI_TRY(save_gateway_config(gateway, ctx, Json{{"key", key}, {"verified", false}}));
  return json_result(start_gateway_job(ctx, gateway, false));
}

Result<Json> rename_gateway(AppState& ctx, const Gateway& gateway, const JsonArgs& args) {
  TOVI_TRY(save_gateway_config(gateway, ctx, Json{{"name", gateway_folder_name(text_or_empty(arg_at(args, 0)))}}));
  return gateway_status(gateway, ctx);
}

// Turns a failed rename into an answer with an error member, so the page gets either that or ok
// and not a failed call.
Result<Json> rename_canvas_answer(AppState& ctx, const Gateway& gateway, const JsonArgs& args) {
  Status renamed = rename_canvas(ctx, gateway, args);
  if (!renamed) return Json{{"error", renamed.error().message}};
  return Json{{"ok", true}};
}

// Anything but an array counts as an empty list of canvases.
Result<Json> stats(AppState& ctx, const Gateway& gateway, const JsonArgs& args) {
  const Json& given = arg_at(args, 0);
  std::vector<Json> canvases;
  if (given.is_array()) canvases.assign(given.begin(), given.end());
  return start_gateway_stats(ctx, gateway, canvases);
}

Result<Json> stats_stop(AppState& ctx, const Gateway& gateway, const JsonArgs&) {
  return json_result(stop_gateway_stats(ctx, gateway));
}

Result<Json> set_titles(AppState& ctx, const Gateway& gateway, const JsonArgs& args) {
  TOVI_TRY(save_gateway_config(gateway, ctx, Json{{"titles", arg_at(args, 0)}}));
  return json_result(start_gateway_job(ctx, gateway, false));
}

Result<Json> pause(AppState& ctx, const Gateway& gateway, const JsonArgs&) {
  TOVI_TRY(update_gateway_state(gateway, ctx, Json{{"state", "idle"}, {"paused", true}}));
  return gateway_status(gateway, ctx);
}

// Stops the statistics, marks the gateway as needing a key and blanks its secrets. Unlike
// cli_remove, it leaves the platform listed and deletes no settings row, so it can be connected
// again.
Result<Json> disconnect(AppState& ctx, const Gateway& gateway, const JsonArgs&) {
  TOVI_TRY(stop_gateway_stats(ctx, gateway));
  TOVI_TRY(update_gateway_state(gateway, ctx, Json{{"state", "needkey"}}));
  TOVI_TRY(save_gateway_config(gateway, ctx, Json{{"key", ""}, {"tokens", nullptr}}));
  return gateway_status(gateway, ctx);
}

Result<Json> open_folder_answer(AppState& ctx, const Gateway& gateway, const JsonArgs&) {
  return open_folder(ctx, gateway);
}

using GatewayAction = Result<Json> (*)(AppState& ctx, const Gateway& gateway, const JsonArgs& args);

// A row acting on one gateway, which the call names at `position` of its
// arguments.
template <GatewayAction action, size_t position = 0>
Result<Json> on_gateway(AppState& state, const MethodRow&, const JsonArgs& args) {
  // The id's place differs from row to row: nwSetKey passes the key at 0 and the gateway at 1,
  // while nwSync passes the gateway at 0. A wrong position in the table makes this lookup read
  // another argument as the id.
  auto found = find_gateway(state, args, position);
  if (!found) return std::move(found).error();
  return action(state, *found, args);
}

Result<Json> add_method(AppState& state, const MethodRow&, const JsonArgs& args) { return cli_add(state, args); }

Result<Json> open_key_page_method(AppState&, const MethodRow&, const JsonArgs&) {
  return json_result(open_external(TOVI_WORKRALLY_KEY_PAGE));
}

// The linked creation platforms: entries, keys, sign-in, the canvas picker
// and the sync and statistics jobs, which run on threads of their own.
constexpr MethodRow kRows[] = {
    {.name = "openWorkRallyAuth", .run = open_key_page_method},
    {.name = "cliAdd", .run = add_method},
    {.name = "cliLogin", .run = on_gateway<login>},
    {.name = "cliRemove", .run = on_gateway<remove_gateway>},
    {.name = "nwSync", .run = on_gateway<sync>},
    {.name = "nwList", .run = on_gateway<list_canvases>},
    {.name = "nwSetKey", .run = on_gateway<set_key, 1>},
    {.name = "nwRename", .run = on_gateway<rename_gateway, 1>},
    {.name = "nwRenameCanvas", .run = on_gateway<rename_canvas_answer, 2>},
    {.name = "nwStats", .run = on_gateway<stats, 1>},
    {.name = "nwStatsPoll", .run = on_gateway<stats_poll>},
    {.name = "nwStatsStop", .run = on_gateway<stats_stop>},
    {.name = "nwSetTitles", .run = on_gateway<set_titles, 1>},
    {.name = "nwSetWants", .run = on_gateway<set_wants, 1>},
    {.name = "nwPause", .run = on_gateway<pause>},
    {.name = "nwDisconnect", .run = on_gateway<disconnect>},
    {.name = "nwOpenFolder", .run = on_gateway<open_folder_answer>},
};

}  // namespace

MethodRows gateway_methods() { return kRows; }

}  // namespace tovi
