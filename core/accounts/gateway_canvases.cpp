/*
 * Lists the canvases of a gateway and collects the media of one canvas, using recursive walks over
 * JSON whose shape is not fixed. For a listing, pages come from NeoWoW's own API or from a chosen
 * tool, collect_canvases turns them into records, and annotate_canvas_list adds what the local
 * database knows. For one canvas, read_canvas_results fetches the answers and collect_canvas_items
 * picks out the media URLs along with texts of the node around them. The walks share a "seen" set
 * across all pages of one operation, so the first appearance of a canvas or file wins and the
 * order of fetching matters.
 */
#include "core/accounts/gateway_canvases.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <optional>
#include <utility>

#include "core/accounts/canvas_tools.h"
#include "core/net/service_url.h"
#include "shared/text.h"

namespace tovi {
namespace {

// first_text takes the first of these that holds a value, so the order ranks them: "sessionId"
// wins over the plain "id", which collect_canvases also keeps apart as "legacy".
const std::vector<std::string> kCanvasIdWords = {"sessionId", "projectUuid", "project_uuid", "canvasId", "canvas_id",
                                                 "uuid",      "projectId",   "project_id",   "id"};
const std::vector<std::string> kTitleWords = {"name",         "title",      "projectName",
                                              "project_name", "canvasName", "canvas_name"};
// Creation times stand last and serve only when no update time is given. The resulting text is
// also what canvas_stat matches against the "upd" column.
const std::vector<std::string> kUpdateWords = {"updateTime",   "updated_at", "updatedAt",
                                               "updated_time", "createTime", "created_at"};
const std::vector<std::string> kCoverWords = {"imageUrl", "cover", "coverUrl", "thumbnail"};
// "uuid" is left out on purpose of the test: an object with a "uuid" but none of these three is
// not treated as a node.
const std::vector<std::string> kNodeTestWords = {"id", "nodeId", "nodeKey"};
const std::vector<std::string> kNodeIdWords = {"id", "nodeId", "nodeKey", "uuid"};

struct KindExtensions {
  const char* kind;
  std::vector<std::string_view> extensions;
};
const std::vector<KindExtensions> kKindsByExtension = {
    {"image", {"jpeg", "webp", "heic", "avif", "png", "jpg", "gif", "bmp"}},
    {"video", {"webm", "mp4", "mov", "m4v"}},
    {"audio", {"flac", "wav", "mp3", "aac", "ogg", "m4a"}},
};

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// The extension of the key's last path segment, lower-cased.
std::string key_extension(std::string_view key) {
  // The scheme is cut off and only the last segment searched, so a dot in a folder name does not
  // count: "files/v1.2/Clip.MP4" gives "mp4", "files/v1.2/clip" gives an empty text.
  const size_t scheme = key.find("://");
  std::string_view rest = scheme == std::string_view::npos ? key : key.substr(scheme + 3);
  const std::string_view segment = rest.substr(rest.rfind('/') == std::string_view::npos ? 0 : rest.rfind('/') + 1);
  const size_t dot = segment.rfind('.');
  return dot == std::string_view::npos ? std::string() : ascii_lower(segment.substr(dot + 1));
}

// The kind of a media candidate, or none when it is no media: by its
// extension, else by words of the member name, else (for the member names
// that hold a node's outputs) by the enclosing node's type.
std::optional<std::string> media_kind(const std::string& ext, const std::string& member, const Json* node) {
  // The extension outranks the member name: an "mp4" under "imageurl" is a video.
  for (const KindExtensions& row : kKindsByExtension)
    for (const std::string_view known : row.extensions)
      if (ext == known) return row.kind;
  // Expects the member name in lower case, as collect_canvas_items passes it; "videourl" gives
  // "video".
  for (const char* kind : {"image", "video", "audio"})
    if (contains(member, kind)) return kind;
  static const std::vector<std::string_view> kOutputMembers = {"url", "urls", "files", "media", "outputs", "results"};
  // Names like "url" say nothing about the kind, so the node's "type" has to settle it; without a
  // node the URL is dropped.
  if (!node || std::find(kOutputMembers.begin(), kOutputMembers.end(), member) == kOutputMembers.end())
    return std::nullopt;
  const std::string type = member_text(*node, "type");
  if (type == "image" || type == "video" || type == "audio") return type;
  return std::nullopt;
}

Json canvas_item(const std::string& url, std::string key, std::string ext, std::string kind, const Json* node) {
  Json item = {{"url", url},  {"key", std::move(key)}, {"ext", std::move(ext)}, {"kind", std::move(kind)}, {"node", ""},
               {"label", ""}, {"prompt", ""},          {"model", ""},           {"upload", false}};
  // Outside a node the descriptive members stay empty but present, so each item has the same set
  // of members.
  if (!node) return item;
  const Json& data = json_member(*node, "data");
  // The node's "data" is asked first and the node itself only when that yields no text.
  const auto from_data_or_node = [&](const std::vector<std::string>& in_data, const std::vector<std::string>& in_node) {
    std::string text = first_text(data, in_data);
    return text.empty() ? first_text(*node, in_node) : text;
  };
  item["node"] = first_text(*node, kNodeIdWords);
  item["prompt"] = from_data_or_node({"prompt", "universalPrompt", "text"}, {"prompt"});
  item["model"] = from_data_or_node({"modelName", "model"}, {"model", "modelName"});
  item["label"] = from_data_or_node({"name", "label"}, {"name", "label", "title"});
  const std::string source = first_text(data, {"type", "mediaSource", "source"});
  // Only the first text found among the three is compared, so a filled "type" decides even when
  // "source" is present too.
  item["upload"] = source == "asset" || source == "upload";
  return item;
}

// A team id candidate: a string or number whose text is a signed 64-bit
// integer above 0.
void add_team_id(const Json& value, std::set<int64_t>& team_ids) {
  std::string text;
  if (value.is_string())
    text = value.get<std::string>();
  else if (value.is_number())
    text = value.dump();
  else
    return;
  std::string_view digits = text;
  // std::from_chars does not accept a leading plus, so one is removed: "+42" gives 42.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // The whole text must be used up, which rejects "42x" and "12.0"; a value beyond 64 bits fails
  // through ec, and 0 or a negative one through the last test.
  if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() && id > 0) team_ids.insert(id);
}

Status list_neowow_canvases(GatewaySession& session, std::set<std::string>& seen, std::vector<Json>& out) {
  // Folders are walked breadth first, starting from the empty id, which stands for the top level.
  std::deque<std::string> queue = {""};
  std::set<std::string> visited;
  while (!queue.empty()) {
    const std::string folder = std::move(queue.front());
    queue.pop_front();
    // A folder can be queued more than once, or lead back to itself; each id is listed a single
    // time, which also makes the loop end on a cycle.
    if (!visited.insert(folder).second) continue;
    for (int page = 1; page <= kNeowowMaxPages; ++page) {
      std::string path = "/agent/story-canvas/session/list/v3?pageNum=" + std::to_string(page) +
                         "&pageSize=100&sortField=updateTime&sortOrder=desc";
      if (!folder.empty()) path += "&folderId=" + percent_encode(folder);
      auto data = neowow_api_request(session, path);
      // One failing page fails the whole listing, rather than returning a list with gaps.
      if (!data) return std::move(data).error();
      if (!data->is_array()) return UserError("无效的 NeoWoW 画布清单");
      for (const Json& element : *data) {
        const Json& type = json_member(element, "itemType");
        // An integer "itemType" of 0 marks a folder, queued for later if it has an id. Any other
        // entry, including one without a type, goes to the canvas walk.
        if (type.is_number_integer() && type == 0) {
          if (std::string id = first_text(element, {"folderId"}); !id.empty()) queue.push_back(std::move(id));
        } else {
          collect_canvases(element, seen, out, 0);
        }
      }
      // A page that is not full is the last: 230 entries take three calls (100, 100, 30), while
      // 200 take a third, empty one. kNeowowPageSize has to agree with the pageSize written in the
      // path.
      if (data->size() < static_cast<size_t>(kNeowowPageSize)) break;
    }
  }
  return {};
}

// The team ids the account's own tools name: "whoami", "doctor" and the
// get/read/list tools about teams, spaces, accounts or profiles that need
// no arguments. Failing tools are passed over.
std::set<int64_t> libtv_team_ids(GatewaySession& session) {
  std::set<int64_t> team_ids;
  // gateway_call_tool takes the session by non-const reference, so the loop walks a copy of the
  // table that no call can change.
  const Json tools = session.tools;
  for (const auto& [name, schema] : tools.items()) {
    const std::string lower = ascii_lower(name);
    const bool about_account = (lower.starts_with("get") || lower.starts_with("read") || lower.starts_with("list")) &&
                               (contains(lower, "team") || contains(lower, "space") || contains(lower, "account") ||
                                contains(lower, "profile"));
    if (lower != "whoami" && lower != "doctor" && !about_account) continue;
    // The call below sends an empty object, so a tool with required arguments is skipped.
    if (const Json& required = json_member(schema, "required"); required.is_array() && !required.empty()) continue;
    auto result = gateway_call_tool(session, name, Json::object());
    // For a tool with "team" in its name, a plain "id" in the answer already counts as a team id.
    if (result) find_team_id(*result, contains(lower, "team"), team_ids, 0);
  }
  return team_ids;
}

Result<std::vector<Json>> list_mcp_pages(GatewaySession& session) {
  auto choice = pick_canvas_tool(session, std::nullopt);
  if (!choice) return std::move(choice).error();
  auto pages = call_paged_tool(session, choice->name, choice->arguments);
  if (!pages) return std::move(pages).error();
  if (session.gateway.id != "libtv") return pages;
  size_t listed = 0;
  // The set is ordered, so with more than 20 teams the lowest 20 ids are listed.
  for (const int64_t team : libtv_team_ids(session)) {
    if (listed++ == kMaxLibtvTeams) break;
    Json arguments = choice->arguments;
    arguments["teamId"] = team;
    // A team whose listing fails is left out and the other pages stay. Canvases that also appear
    // in the user's own pages are dropped later by collect_canvases.
    if (auto team_pages = call_paged_tool(session, choice->name, arguments))
      for (Json& page : *team_pages) pages->push_back(std::move(page));
  }
  return pages;
}

// A trial run of the walk read_canvas_items makes, with its own set and list, so both agree on
// what counts as media.
bool yields_media(const std::vector<Json>& results) {
  std::set<std::string> seen;
  std::vector<Json> items;
  for (const Json& result : results) collect_canvas_items(result, nullptr, "", seen, items, 0);
  return !items.empty();
}

// LibTV's read tools in turn; a failing one is remembered and the next
// tried. Without any result, an action tool, else the last failure.
Result<std::vector<Json>> read_libtv_results(GatewaySession& session, const std::string& canvas_id) {
  std::vector<Json> results;
  std::optional<UserError> failure;
  bool produced = false;
  const auto attempt = [&](const char* tool, Json arguments) {
    // A tool the table lacks is neither a result nor a failure.
    if (!session.tools.contains(tool)) return;
    auto pages = call_paged_tool(session, tool, arguments);
    if (!pages) {
      failure = std::move(pages).error();
      return;
    }
    // Set on any successful call, even one whose answer holds no media.
    produced = true;
    for (Json& page : *pages) results.push_back(std::move(page));
  };
  attempt("read_project", {{"projectId", canvas_id}, {"view", "nodes"}});
  attempt("get_project_snapshot", {{"projectId", canvas_id}, {"section", "media"}});
  // The "all" section is asked for only when the first two answers hold no media; their results
  // are kept in front of it.
  if (!yields_media(results)) attempt("get_project_snapshot", {{"projectId", canvas_id}, {"section", "all"}});
  // One success is enough: a failure of another attempt is then not reported.
  if (produced) return results;
  if (auto action = pick_action_tool(session.tools, canvas_id))
    return call_paged_tool(session, action->name, action->arguments);
  if (failure) return std::move(*failure);
  return UserError("LibTV 未开放画布读取接口");
}

Result<std::vector<Json>> read_canvas_results(GatewaySession& session, const std::string& canvas_id) {
  const std::string& id = session.gateway.id;
  if (id == "neowow") {
    auto data = neowow_api_request(session, "/agent/story-canvas/session/" + percent_encode(canvas_id));
    if (!data) return std::move(data).error();
    return std::vector<Json>{std::move(data).value()};
  }
  if (id == "libtv") return read_libtv_results(session, canvas_id);
  auto choice = pick_canvas_tool(session, canvas_id);
  if (!choice) return std::move(choice).error();
  // Tools of "workrally" are called once with the plain arguments, without the paging of
  // call_paged_tool.
  if (id != "workrally") return call_paged_tool(session, choice->name, choice->arguments);
  auto result = gateway_call_tool(session, choice->name, choice->arguments);
  if (!result) return std::move(result).error();
  return std::vector<Json>{std::move(result).value()};
}

// A canvas's local sync state; all empty without a row.
struct CanvasRow {
  bool want = false;
  int64_t done = 0;
  int64_t total = 0;
  std::string local;
};

Result<CanvasRow> canvas_row(Connection& db, const Gateway& gateway, const std::string& session) {
  // A table name cannot be a bound parameter, so it is built from gateway.code, while the session
  // is bound. coalesce makes a NULL column read the same as a missing row.
  auto select = prepare(db, "SELECT coalesce(want,0),coalesce(files,0),coalesce(total,0),coalesce(folder,'') FROM " +
                                gateway.code + "_canvases WHERE session=?");
  if (!select) return std::move(select).error();
  select->bind(1, session);
  auto row = select->step();
  if (!row) return std::move(row).error();
  if (!*row) return CanvasRow{};
  return CanvasRow{select->int64(0) != 0, select->int64(1), select->int64(2), select->text(3)};
}

Result<std::optional<Json>> canvas_stat(Connection& db, const Gateway& gateway, const std::string& session,
                                        const std::string& upd) {
  // The "upd" text has to match as well, so stats stored for another state of the canvas are not
  // shown.
  auto select = prepare(db, "SELECT json FROM " + gateway.code + "_stats WHERE session=? AND upd=?");
  if (!select) return std::move(select).error();
  select->bind(1, session).bind(2, upd);
  auto row = select->step();
  if (!row) return std::move(row).error();
  if (!*row || select->is_null(0)) return std::optional<Json>();
  auto parsed = parse_json(select->text(0));
  // Stored text that does not parse counts as no stats; a database error, in contrast, is
  // returned.
  if (!parsed) return std::optional<Json>();
  return std::optional<Json>(std::move(parsed).value());
}

}  // namespace

std::string first_text(const Json& object, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const Json& value = json_member(object, name.c_str());
    if (value.is_string() && !value.get_ref<const std::string&>().empty()) return value.get<std::string>();
    // A number counts even when it is 0, giving "0"; an empty string, a boolean or null is passed
    // over.
    if (value.is_number()) return value.dump();
  }
  return {};
}

void collect_canvases(const Json& value, std::set<std::string>& seen, std::vector<Json>& out, size_t depth) {
  // Arrays and objects each use up a level; a value at depth 9 is still examined, one at depth 10
  // is not.
  if (depth > kCanvasListDepth) return;
  if (value.is_array()) {
    for (const Json& element : value) collect_canvases(element, seen, out, depth + 1);
    return;
  }
  if (!value.is_object()) return;
  std::string id = first_text(value, kCanvasIdWords);
  std::string title = first_text(value, kTitleWords);
  // An object without both an id and a title is taken for a wrapper and searched further. Once an
  // object qualifies, its members are not searched, so canvases nested in it are not listed.
  if (id.empty() || title.empty()) {
    for (const Json& member : value) collect_canvases(member, seen, out, depth + 1);
    return;
  }
  // Ids are compared as text, so the number 7 and the string "7" are the same canvas.
  if (!seen.insert(id).second) return;
  const std::optional<int64_t> update_time = json_int(json_member(value, "updateTime"));
  // "updated" is the time as a number, 0 when neither member gives one, while "upd" below keeps
  // the time as text.
  const int64_t updated = update_time ? *update_time : json_int(json_member(value, "updated_at")).value_or(0);
  out.push_back(Json{{"session", std::move(id)},
                     {"legacy", first_text(value, {"id"})},
                     {"title", std::move(title)},
                     {"upd", first_text(value, kUpdateWords)},
                     {"updated", updated},
                     {"cover", first_text(value, kCoverWords)}});
}

void collect_canvas_items(const Json& value, const Json* node, const std::string& member, std::set<std::string>& seen,
                          std::vector<Json>& out, size_t depth) {
  if (depth > kCanvasItemDepth) return;
  if (value.is_object()) {
    // An id alone does not make a node; "data", "type" or "prompt" must be present too, whatever
    // its value.
    const bool is_node = !first_text(value, kNodeTestWords).empty() &&
                         (value.contains("data") || value.contains("type") || value.contains("prompt"));
    // The innermost node wins: a URL is described by the nearest node around it.
    const Json* enclosing = is_node ? &value : node;
    for (const auto& [name, child] : value.items()) collect_canvas_items(child, enclosing, name, seen, out, depth + 1);
    return;
  }
  if (value.is_array()) {
    // Elements keep the name of the member holding the array, so each string in "urls" is judged
    // as "urls".
    for (const Json& element : value) collect_canvas_items(element, node, member, seen, out, depth + 1);
    return;
  }
  if (!value.is_string()) return;
  const std::string& url = value.get_ref<const std::string&>();
  if (!url.starts_with("https://") && !url.starts_with("http://")) return;
  const std::string lower_member = ascii_lower(member);
  if (contains(lower_member, "cover") || contains(lower_member, "avatar") || contains(lower_member, "thumb")) return;
  // Two links to one file often differ only in the query: "clip.mp4?a=1" and "clip.mp4?a=2" share
  // the key "clip.mp4" and give one item. The item keeps the full URL of the first.
  std::string key = url.substr(0, url.find_first_of("?#"));
  std::string ext = key_extension(key);
  auto kind = media_kind(ext, lower_member, node);
  // The kind is tested first, so a URL rejected here is not marked as seen and can still be taken
  // where another member name or node gives it a kind.
  if (!kind || !seen.insert(key).second) return;
  out.push_back(canvas_item(url, std::move(key), std::move(ext), std::move(*kind), node));
}

void find_team_id(const Json& value, bool in_team, std::set<int64_t>& team_ids, size_t depth) {
  if (depth > kTeamIdDepth) return;
  if (value.is_array()) {
    for (const Json& element : value) find_team_id(element, in_team, team_ids, depth + 1);
    return;
  }
  if (!value.is_object()) return;
  for (const auto& [name, member] : value.items()) {
    const std::string lower = ascii_lower(name);
    std::string squeezed;
    for (const char c : lower)
      if (c != '_') squeezed += c;
    // Below a member whose name contains "team" a plain "id" counts too: {"teams":[{"id":7}]}
    // gives 7, {"space":{"id":7}} gives nothing unless in_team was already set. A matched member
    // is not searched further.
    if (squeezed == "teamid" || (in_team && name == "id"))
      add_team_id(member, team_ids);
    else
      find_team_id(member, in_team || contains(lower, "team"), team_ids, depth + 1);
  }
}

Result<std::vector<Json>> list_canvases(GatewaySession& session) {
  std::set<std::string> seen;
  std::vector<Json> canvases;
  if (session.gateway.id == "neowow") {
    TOVI_TRY(list_neowow_canvases(session, seen, canvases));
    return canvases;
  }
  auto pages = list_mcp_pages(session);
  if (!pages) return std::move(pages).error();
  // One seen set spans all pages, so a canvas on several pages is recorded once, where it first
  // appears.
  for (const Json& page : *pages) collect_canvases(page, seen, canvases, 0);
  return canvases;
}

Status annotate_canvas_list(AppState& ctx, const Gateway& gateway, std::vector<Json>& canvases) {
  for (Json& canvas : canvases) {
    const std::string session = member_text(canvas, "session");
    const std::string legacy = member_text(canvas, "legacy");
    // The ids differ when a word ranked before "id" supplied the session. OR IGNORE leaves the
    // older row in place when the move would break a uniqueness constraint, instead of failing the
    // listing.
    if (gateway.id == "libtv" && !legacy.empty() && legacy != session) {
      // The local row follows the canvas from its older id to the new one.
      auto move = prepare(ctx.db, "UPDATE OR IGNORE " + gateway.code + "_canvases SET session=? WHERE session=?");
      if (!move) return std::move(move).error();
      move->bind(1, session).bind(2, legacy);
      TOVI_TRY(move->run());
    }
    // Read after the move above, so a row stored under the older id is found under the new one.
    auto row = canvas_row(ctx.db, gateway, session);
    if (!row) return std::move(row).error();
    canvas["want"] = row->want;
    canvas["done"] = row->done;
    canvas["total"] = row->total;
    canvas["local"] = std::move(row->local);
    auto stat = canvas_stat(ctx.db, gateway, session, member_text(canvas, "upd"));
    if (!stat) return std::move(stat).error();
    // "stat" is added only when stats exist, unlike the four members before it.
    if (*stat) canvas["stat"] = std::move(**stat);
    if (!member_text(canvas, "cover").starts_with("https://")) canvas["cover"] = "";
  }
  return {};
}

Result<Json> list_gateway_canvases(AppState& ctx, const Gateway& gateway) {
  auto session = open_gateway_session(ctx, gateway);
  if (!session) return std::move(session).error();
  auto canvases = list_canvases(*session);
  if (!canvases) return std::move(canvases).error();
  // Runs on the finished list; a database error here fails the request even though the platform
  // answered.
  TOVI_TRY(annotate_canvas_list(ctx, gateway, *canvases));
  return Json(std::move(canvases).value());
}

Result<std::vector<Json>> read_canvas_items(GatewaySession& session, const std::string& canvas_id) {
  auto results = read_canvas_results(session, canvas_id);
  if (!results) return std::move(results).error();
  // Shared by all results, in the order they were fetched: for LibTV a URL in both the node view
  // and the media snapshot keeps the item made from the node view.
  std::set<std::string> seen;
  std::vector<Json> items;
  for (const Json& result : *results) collect_canvas_items(result, nullptr, "", seen, items, 0);
  return items;
}

}  // namespace tovi
