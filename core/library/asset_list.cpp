#include "core/library/asset_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/library/fts.h"
#include "core/library/list_items.h"
#include "core/models/visual_search.h"
#include "core/runtime/db.h"
#include "core/runtime/json_rows.h"
#include "shared/files.h"

namespace tovi {
namespace {

// The item columns. w, h, d and bytes come from the primary version when the
// asset has one, so that an edited version shows its own size and shape.
constexpr const char* kItemColumns =
    "id,kind k,name n,coalesce((SELECT width FROM asset_versions WHERE id=assets.primary_version_id AND "
    "asset_id=assets.id),width) w,coalesce((SELECT height FROM asset_versions WHERE id=assets.primary_version_id "
    "AND asset_id=assets.id),height) h,coalesce((SELECT duration FROM asset_versions WHERE "
    "id=assets.primary_version_id AND asset_id=assets.id),duration) d,status s,pick p,grp g,color c,tv,frames "
    "f,source_id,1 cnt,coalesce((SELECT size FROM asset_versions WHERE id=assets.primary_version_id AND "
    "asset_id=assets.id),size) bytes,atype,coalesce((SELECT value FROM tool_asset_ratings WHERE "
    "asset_id=assets.id),0) rating,CASE WHEN trim(coalesce(prompt,''))<>'' THEN 1 ELSE 0 END hp";
// The same item columns read through joins: a whole list (a search with
// many hits) would otherwise run five correlated lookups per row. The
// joined tables show only names of their own, so that the conditions'
// bare names (id, size, width) still mean the asset's columns.
constexpr const char* kJoinedItemColumns =
    "id,kind k,name n,coalesce(pv_width,width) w,coalesce(pv_height,height) h,coalesce(pv_duration,duration) d,"
    "status s,pick p,grp g,color c,tv,frames f,source_id,1 cnt,coalesce(pv_size,size) bytes,atype,"
    "coalesce(rated_value,0) rating,CASE WHEN trim(coalesce(prompt,''))<>'' THEN 1 ELSE 0 END hp";
constexpr const char* kItemJoins =
    " LEFT JOIN (SELECT id pv_id,asset_id pv_asset,width pv_width,height pv_height,duration pv_duration,size "
    "pv_size FROM asset_versions) ON pv_id=assets.primary_version_id AND pv_asset=assets.id LEFT JOIN (SELECT "
    "asset_id rated_asset,value rated_value FROM tool_asset_ratings) ON rated_asset=assets.id";
constexpr const char* kTrashColumn =
    ",(SELECT dest FROM native_removed WHERE id=assets.id ORDER BY batch DESC LIMIT 1) trash_path";

constexpr int64_t kMaxPage = 4000;

std::optional<std::string> non_empty_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string text = value.get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// What the request asks for, read once.
struct ListRequest {
  std::string view_type;
  Json view_id;
  std::string scope;
  std::optional<std::string> q;  // the search text when it is text (maybe empty)
  std::optional<int64_t> similar_to;
  std::optional<std::string> similar_image;
  std::string sort;
  std::optional<int64_t> limit;
  int64_t offset = 0;
  bool stack = false;
};

ListRequest read_request(const Json& query) {
  ListRequest r;
  const Json& view = json_member(query, "view");
  if (const Json& type = json_member(view, "type"); type.is_string()) r.view_type = type.get<std::string>();
  r.view_id = json_member(view, "id");
  r.scope = text_or_empty(json_member(query, "scope"));
  if (const Json& q = json_member(query, "q"); q.is_string()) r.q = q.get<std::string>();
  r.similar_to = json_int(json_member(query, "similarTo"));
  r.similar_image = non_empty_text(json_member(query, "similarImageBase64"));
  r.sort = text_or_empty(json_member(query, "sort"));
  if (auto limit = json_int(json_member(query, "limit")); limit && *limit >= 1) r.limit = limit;
  r.offset = std::max<int64_t>(json_int(json_member(query, "offset")).value_or(0), 0);
  const Json& stack = json_member(query, "stack");
  r.stack = stack.is_boolean() && stack.get<bool>();
  return r;
}

// The WHERE conditions with their parameters, in binding order.
struct Conditions {
  std::vector<std::string> sql;
  JsonArgs params;
  void add(std::string condition) { sql.push_back(std::move(condition)); }
  void add(std::string condition, Json param) {
    sql.push_back(std::move(condition));
    params.push_back(std::move(param));
  }
};

struct ListPlan {
  Conditions where;
  Conditions base;  // before the full-text condition: the filter for visual hits
  bool trash = false;
  bool full_text = false;
  // A condition names the item columns w and h (which a primary version
  // decides), so the conditions only hold in the full item select.
  bool on_item_columns = false;
};

Result<ListPlan> plan_conditions(const Json& query, const ListRequest& r) {
  ListPlan plan;
  Conditions& c = plan.where;
  c.add("missing=0");
  const std::string& t = r.view_type;
  if (t == "archived") {
    c.add("archived=1");
  } else if (t == "missing") {
    // Gone files are listed whether or not they were archived.
  } else if (t == "trash") {
    c.sql[0] = "missing=2 AND EXISTS(SELECT 1 FROM native_removed WHERE id=assets.id)";
    plan.trash = true;
  } else if (t == "asset") {
    const auto id = json_int(r.view_id);
    if (!id || *id <= 0) return UserError("素材编号无效");
    c.add("id=?", *id);
  } else if (r.scope != "archived") {
    c.add("archived=0");
  }

  if (r.scope != "all" && r.scope != "archived") {
    if (t == "picks") {
      c.add("pick=1");
    } else if (t == "inbox") {
      c.add("NOT EXISTS(SELECT 1 FROM asset_projects WHERE asset_id=assets.id)");
    } else if (t == "group") {
      c.add("grp=?", r.view_id);
    } else if (t == "atype") {
      c.add("atype=?", r.view_id);
    } else if (t == "source") {
      c.add("source_id=?", r.view_id);
    } else if (t == "missing") {
      c.sql[0] = "missing=1";
    } else if (t == "project") {
      c.add("EXISTS(SELECT 1 FROM asset_projects WHERE project_id=? AND asset_id=assets.id)", r.view_id);
    } else if (t == "untagged") {
      c.add("NOT EXISTS(SELECT 1 FROM asset_tags WHERE asset_id=assets.id)");
    }
  }

  for (const char* key : {"hue", "atype", "kind"}) {
    if (auto value = non_empty_text(json_member(query, key))) c.add(std::string(key) + "=?", *value);
  }
  if (auto tag = non_empty_text(json_member(query, "tag"))) {
    c.add(
        "EXISTS(SELECT 1 FROM asset_tags at JOIN tags tg ON tg.id=at.tag_id WHERE at.asset_id=assets.id AND "
        "tg.name=?)",
        *tag);
  }
  // w and h are the item columns, so a primary version's shape decides.
  const std::string orient = text_or_empty(json_member(query, "orient"));
  if (orient == "v") c.add("w<h");
  if (orient == "s") c.add("w=h");
  if (orient == "h") c.add("w>h");
  plan.on_item_columns = orient == "v" || orient == "s" || orient == "h";
  if (auto rating = json_int(json_member(query, "rating")); rating && *rating >= 1 && *rating <= 5) {
    c.add("COALESCE((SELECT value FROM tool_asset_ratings WHERE asset_id=assets.id),0)>=?", *rating);
  }

  plan.base = c;
  if (r.q) {
    // The expression quotes every word, so no search text can change the
    // shape of the MATCH or make it fail.
    if (auto expression = fts_match_expression(*r.q)) {
      c.add("id IN (SELECT rowid >> 4 FROM assets_fts WHERE assets_fts MATCH ?)", *expression);
      plan.full_text = true;
    }
  }
  return plan;
}

std::string order_by(const std::string& sort) {
  if (sort == "name") return "name COLLATE NOCASE";
  if (sort == "size") return "bytes DESC";
  if (sort == "added") return "added_at DESC";
  if (sort == "manual") {
    return "COALESCE(amo.sort_mtime, COALESCE(assets.mtime, 0)) DESC, COALESCE(amo.sort_sub, CAST(assets.id AS "
           "REAL)) DESC";
  }
  if (sort == "duration") return "d DESC";
  return "mtime DESC";
}

// The scope key of the manual order: per project in a project view.
std::string manual_scope(const ListRequest& r) {
  if (r.view_type != "project") return "global";
  return "project:" + std::to_string(int_or_zero(r.view_id));
}

void tally_kind_and_type(Json& kinds, Json& atypes, const Json& row, int64_t n) {
  const Json& k = json_member(row, "k");
  const std::string kind = k.is_string() ? k.get<std::string>() : std::string();
  kinds[kind] = kinds.value(kind, int64_t{0}) + n;
  if (auto atype = non_empty_text(json_member(row, "atype"))) atypes[*atype] = atypes.value(*atype, int64_t{0}) + n;
}

bool names_existing_file(const Json& path) { return path.is_string() && is_plain_file(path.get<std::string>()); }

// The ids of the source folders that cannot be reached.
Result<std::unordered_set<int64_t>> offline_sources(AppState& state) {
  auto sources = query_json_rows(state, "SELECT id,path FROM sources WHERE ifnull(removing,0)=0", {});
  if (!sources) return std::move(sources).error();
  std::unordered_set<int64_t> offline;
  for (const Json& source : *sources) {
    struct stat st {};
    if (::stat(text_or_empty(json_member(source, "path")).c_str(), &st) != 0)
      offline.insert(int_or_zero(json_member(source, "id")));
  }
  return offline;
}

// `off`: in the trash, whether the staged file is gone (trash_path is read
// and dropped); elsewhere, whether the item's source folder is unreachable.
Status mark_offline_items(AppState& state, std::vector<Json>& items, bool trash) {
  if (trash) {
    for (Json& item : items) {
      const Json staged = json_member(item, "trash_path");
      item.erase("trash_path");
      item["off"] = !names_existing_file(staged);
    }
    return {};
  }
  auto offline = offline_sources(state);
  if (!offline) return std::move(offline).error();
  for (Json& item : items) item["off"] = offline->count(int_or_zero(json_member(item, "source_id"))) > 0;
  return {};
}

// Keeps the first item of each version group and counts the others into it.
std::vector<Json> stack_groups(std::vector<Json> items) {
  std::vector<Json> out;
  std::unordered_map<std::string, size_t> first_of_group;
  for (Json& item : items) {
    auto group = non_empty_text(json_member(item, "g"));
    if (!group) {
      out.push_back(std::move(item));
      continue;
    }
    auto [it, fresh] = first_of_group.emplace(*group, out.size());
    if (fresh) {
      out.push_back(std::move(item));
    } else {
      Json& first = out[it->second];
      first["cnt"] = int_or_zero(json_member(first, "cnt")) + 1;
    }
  }
  return out;
}

struct Counts {
  Json kinds = Json{{"image", 0}, {"audio", 0}, {"video", 0}};
  Json atypes = Json::object();
  int64_t total = 0;
};

// Whether every condition is one the kept counts know: the present, gone,
// archived, picks, kind and type conditions, and nothing else.
bool counts_are_kept(const ListPlan& plan) {
  static const std::set<std::string> kept = {"missing=0", "missing=1", "archived=0", "archived=1",
                                             "pick=1",    "kind=?",    "atype=?"};
  return std::all_of(plan.where.sql.begin(), plan.where.sql.end(),
                     [](const std::string& condition) { return kept.count(condition) > 0; });
}

// The kind and type counts of the matching set: from the kept counts when
// the conditions allow it, else one grouped query over the rows.
Result<std::vector<Json>> count_groups(AppState& state, const ListPlan& plan, const std::string& select) {
  const std::string where = joined(plan.where.sql, " AND ");
  if (counts_are_kept(plan)) {
    return query_json_rows(
        state,
        "SELECT kind k,atype,sum(n) n FROM asset_list_counts WHERE " + where + " GROUP BY kind,atype HAVING sum(n)>0",
        plan.where.params);
  }
  return query_json_rows(
      state,
      "SELECT k,atype,count(*) n FROM (" + select + ",mtime,added_at FROM assets WHERE " + where + ") GROUP BY k,atype",
      plan.where.params);
}

// Whether a query finds any row.
Result<bool> any_row(AppState& state, const std::string& sql, const JsonArgs& params) {
  auto rows = query_json_rows(state, "SELECT EXISTS(" + sql + ") e", params);
  if (!rows) return std::move(rows).error();
  return !rows->empty() && int_or_zero(json_member(rows->front(), "e")) != 0;
}

struct IdQuery {
  std::string sql;
  JsonArgs params;
};

// The ids of one page, in page order, read along the page indexes without
// touching the rows that the offset skips. The size and duration orders
// split the assets in two: those without a primary version (their own
// column decides, and an index holds that order) and those with one (few;
// sorted by the item column). The manual order splits them into those
// without a position in the scope (modification time, then id, as an index
// holds them) and those with one. When the second set is empty the first
// is read alone; otherwise the two ordered reads are merged. Each read
// sorts by the keys of the item query, so the page is the item query's;
// the one liberty is the id standing for its REAL copy as the manual
// order's last key, which compares the same below 2^53. None when a
// condition needs the item columns: that page is read by the item query.
Result<std::optional<IdQuery>> page_id_query(AppState& state, const ListRequest& r, const ListPlan& plan) {
  if (plan.on_item_columns) return std::optional<IdQuery>();
  const std::string where = joined(plan.where.sql, " AND ");
  const JsonArgs& p = plan.where.params;
  IdQuery q;
  if (r.sort == "size" || r.sort == "duration") {
    // Named, since the planner takes any index on the two leading columns
    // and would then read every row to find the few with a version.
    const std::string& column = r.sort;
    const std::string others = "SELECT assets.id,coalesce((SELECT " + column +
                               " FROM asset_versions WHERE id=assets.primary_version_id AND asset_id=assets.id)," +
                               column + ") FROM assets INDEXED BY assets_page_versions WHERE " + where +
                               " AND primary_version_id IS NOT NULL";
    auto versioned = any_row(state, others, p);
    if (!versioned) return std::move(versioned).error();
    q.params = p;
    if (!*versioned) {
      q.sql = "SELECT assets.id FROM assets WHERE " + where + " AND primary_version_id IS NULL ORDER BY " + column +
              " DESC,assets.id DESC";
    } else {
      q.sql = "SELECT assets.id," + column + " FROM assets WHERE " + where +
              " AND primary_version_id IS NULL UNION ALL " + others + " ORDER BY 2 DESC,1 DESC";
      q.params.insert(q.params.end(), p.begin(), p.end());
    }
  } else if (r.sort == "manual") {
    const std::string placed =
        "SELECT assets.id,COALESCE(amo.sort_mtime, COALESCE(assets.mtime, 0)),COALESCE(amo.sort_sub, "
        "CAST(assets.id AS REAL)) FROM asset_manual_order amo CROSS JOIN assets ON assets.id=amo.manual_asset_id "
        "WHERE amo.manual_scope=? AND " +
        where;
    JsonArgs placed_params{manual_scope(r)};
    placed_params.insert(placed_params.end(), p.begin(), p.end());
    auto any_placed = any_row(state, placed, placed_params);
    if (!any_placed) return std::move(any_placed).error();
    q.params = p;
    if (!*any_placed) {
      q.sql = "SELECT assets.id FROM assets WHERE " + where + " ORDER BY COALESCE(assets.mtime, 0) DESC,assets.id DESC";
    } else {
      q.sql = "SELECT assets.id,COALESCE(assets.mtime, 0),assets.id FROM assets WHERE " + where +
              " AND assets.id NOT IN (SELECT manual_asset_id FROM asset_manual_order WHERE manual_scope=?) UNION ALL " +
              placed + " ORDER BY 2 DESC,3 DESC,1 DESC";
      q.params.push_back(manual_scope(r));
      q.params.insert(q.params.end(), placed_params.begin(), placed_params.end());
    }
  } else {
    q.sql = "SELECT assets.id FROM assets WHERE " + where + " ORDER BY " + order_by(r.sort) + ",assets.id DESC";
    q.params = p;
  }
  q.sql += " LIMIT ? OFFSET ?";
  return std::optional<IdQuery>(std::move(q));
}

// The items of the given ids, in the order of the ids.
Result<std::vector<Json>> items_by_id(AppState& state, const std::string& select, const std::vector<int64_t>& ids) {
  auto rows = query_json_rows(state, select + " FROM assets WHERE id IN (SELECT value FROM json_each(?))",
                              {Json(to_compact(Json(ids)))});
  if (!rows) return std::move(rows).error();
  auto by_id = index_items_by_id(std::move(*rows));
  std::vector<Json> items;
  items.reserve(ids.size());
  for (int64_t id : ids) {
    auto it = by_id.find(id);
    if (it != by_id.end()) items.push_back(std::move(it->second));
  }
  return items;
}

Result<std::vector<Json>> page_items(AppState& state, const ListRequest& r, const ListPlan& plan,
                                     const std::string& select, const std::string& page_sql,
                                     const JsonArgs& page_params, int64_t page_size) {
  auto by_id = page_id_query(state, r, plan);
  if (!by_id) return std::move(by_id).error();
  if (*by_id) {
    JsonArgs params = std::move((*by_id)->params);
    params.push_back(page_size);
    params.push_back(r.offset);
    auto stmt = prepare(state.db, (*by_id)->sql);
    if (!stmt) return std::move(stmt).error();
    for (size_t i = 0; i < params.size(); ++i) stmt->bind_json(static_cast<int>(i + 1), params[i]);
    std::vector<int64_t> ids;
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::move(more).error();
      if (!*more) break;
      ids.push_back(stmt->int64(0));
    }
    return items_by_id(state, select, ids);
  }
  JsonArgs params = page_params;
  params.push_back(page_size);
  params.push_back(r.offset);
  return query_json_rows(state, page_sql + " LIMIT ? OFFSET ?", params);
}

Result<Json> list_page(AppState& state, const ListRequest& r, const ListPlan& plan, const std::string& select,
                       const std::string& page_sql, const JsonArgs& page_params) {
  Counts counts;
  const int64_t page_size = std::min(*r.limit, kMaxPage);
  // One read transaction, so the counts and the page see the same rows.
  auto tx = begin_deferred(state.db);
  if (!tx) return std::move(tx).error();
  auto groups = count_groups(state, plan, select);
  if (!groups) return std::move(groups).error();
  for (const Json& row : *groups) {
    const int64_t n = int_or_zero(json_member(row, "n"));
    tally_kind_and_type(counts.kinds, counts.atypes, row, n);
    counts.total += n;
  }
  auto items = page_items(state, r, plan, select, page_sql, page_params, page_size);
  if (!items) return std::move(items).error();
  TOVI_TRY(tx->commit());
  TOVI_TRY(mark_offline_items(state, *items, plan.trash));
  const int64_t shown = static_cast<int64_t>(items->size());
  const int64_t reach =
      r.offset > std::numeric_limits<int64_t>::max() - shown ? std::numeric_limits<int64_t>::max() : r.offset + shown;
  return Json{{"items", std::move(*items)}, {"total", counts.total},   {"mode", "browse"},
              {"kinds", counts.kinds},      {"atypes", counts.atypes}, {"hasMore", reach < counts.total}};
}

// Hits of the visual search appended after the items, in hit order, as far
// as the view and filters (not the full-text condition) let them through.
Status merge_visual_hits(AppState& state, const ListPlan& plan, const std::vector<int64_t>& hits,
                         std::vector<Json>& items) {
  std::string sql = std::string("SELECT ") + kItemColumns + " FROM assets WHERE " + joined(plan.base.sql, " AND ");
  // Only the hits are looked up; the filters decide which of them remain.
  sql += " AND id IN (SELECT value FROM json_each(?))";
  JsonArgs params = plan.base.params;
  params.push_back(to_compact(Json(hits)));
  auto rows = query_json_rows(state, sql, params);
  if (!rows) return std::move(rows).error();
  auto by_id = index_items_by_id(std::move(*rows));
  for (const Json& item : items) by_id.erase(int_or_zero(json_member(item, "id")));
  for (int64_t id : hits) {
    auto it = by_id.find(id);
    if (it == by_id.end()) continue;
    items.push_back(std::move(it->second));
    by_id.erase(it);
  }
  return {};
}

// What the visual search adds to a list: its hits in order, the mode the
// answer names, and whether the hits stand alone (a search by similarity
// lists nothing else).
struct VisualPart {
  std::vector<int64_t> hits;
  std::string mode;
  bool alone = false;
};

Result<VisualPart> visual_part(AppState& state, const ListRequest& r, bool search_active) {
  const std::string q = r.q.value_or("");
  VisualPart part;
  part.mode = q.empty() ? "browse" : "keyword";
  if (!search_active) return part;
  if (r.similar_image) {
    part.alone = true;
    auto ready = visual_search_ready(state);
    if (!ready) return std::move(ready).error();
    if (*ready) {
      auto found = clip_query(state, *r.similar_image);
      if (!found) return std::move(found).error();
      part.hits = std::move(*found);
      part.mode = "similar_image";
    } else {
      part.mode = "similar_unavailable";
    }
  } else if (r.similar_to) {
    part.alone = true;
    auto found = clip_similar_assets(state, q, r.similar_to);
    if (!found) return std::move(found).error();
    part.hits = std::move(*found);
    part.mode = "similar";
  } else {
    auto found = clip_similar_assets(state, q, std::nullopt);
    if (!found) return std::move(found).error();
    part.hits = std::move(*found);
  }
  if (!part.hits.empty() && !r.similar_image && !r.similar_to) part.mode = "ai";
  return part;
}

Result<Json> list_all(AppState& state, const ListRequest& r, const ListPlan& plan, VisualPart visual,
                      const std::string& page_sql, const JsonArgs& page_params) {
  std::vector<Json> items;
  if (!visual.alone) {
    auto rows = query_json_rows(state, page_sql, page_params);
    if (!rows) return std::move(rows).error();
    items = std::move(*rows);
  }
  if (!visual.hits.empty()) TOVI_TRY(merge_visual_hits(state, plan, visual.hits, items));

  TOVI_TRY(mark_offline_items(state, items, plan.trash));
  Counts counts;
  counts.total = static_cast<int64_t>(items.size());
  for (const Json& item : items) tally_kind_and_type(counts.kinds, counts.atypes, item, 1);
  if (r.stack && r.view_type != "group") items = stack_groups(std::move(items));
  return Json{{"items", std::move(items)}, {"total", counts.total},   {"mode", visual.mode},
              {"kinds", counts.kinds},     {"atypes", counts.atypes}, {"hasMore", false}};
}

// The pieces of a streamed item list are cut at about this size, so that
// none of them grows by copying much.
constexpr size_t kTextPieceBytes = size_t{1} << 20;

// The members of an item object in the order the printed document has
// them (ascending by key, a later column of the same name winning), with
// `off` among them; `col` -1 stands for `off`.
struct ItemMember {
  std::string key_text;  // `"key":`, after a comma for all but the first
  int col = -1;
};

std::vector<ItemMember> item_members(const Stmt& stmt, int item_columns) {
  std::map<std::string, int> by_name;
  for (int c = 0; c < item_columns; ++c) by_name[to_valid_utf8(sqlite3_column_name(stmt.get(), c))] = c;
  by_name["off"] = -1;
  std::vector<ItemMember> members;
  for (const auto& [name, col] : by_name) {
    std::string key_text = members.empty() ? "" : ",";
    append_json_string(key_text, name);
    key_text += ':';
    members.push_back({std::move(key_text), col});
  }
  return members;
}

// The last of the first `item_columns` columns with that name, else -1.
int column_index(const Stmt& stmt, int item_columns, std::string_view name) {
  for (int c = item_columns - 1; c >= 0; --c) {
    if (name == sqlite3_column_name(stmt.get(), c)) return c;
  }
  return -1;
}

using NameCounts = std::map<std::string, int64_t, std::less<>>;

// Counts one more of a name, as the document's key would spell it; a name
// already counted costs no copy.
void count_name(NameCounts& counts, std::string_view name) {
  if (!is_valid_utf8(name)) {
    ++counts[to_valid_utf8(name)];
  } else if (auto it = counts.find(name); it != counts.end()) {
    ++it->second;
  } else {
    counts.emplace(std::string(name), 1);
  }
}

// What writing a whole list's items from a statement's rows needs and
// gathers: the members in the document's order, the columns that are
// counted, the source folders that cannot be reached, and the counts.
struct ItemWriter {
  std::vector<ItemMember> members;
  int kind_col = -1;
  int atype_col = -1;
  int source_col = -1;
  std::unordered_set<int64_t> offline;
  NameCounts kinds = {{"audio", 0}, {"image", 0}, {"video", 0}};
  NameCounts atypes;
  int64_t total = 0;
};

// The statement's item columns are its first `item_columns`.
ItemWriter item_writer(const Stmt& stmt, int item_columns, std::unordered_set<int64_t> offline) {
  ItemWriter w;
  w.members = item_members(stmt, item_columns);
  w.kind_col = column_index(stmt, item_columns, "k");
  w.atype_col = column_index(stmt, item_columns, "atype");
  w.source_col = column_index(stmt, item_columns, "source_id");
  w.offline = std::move(offline);
  return w;
}

// Holds a serialized connection's mutex over a stretch of many calls into
// SQLite (a statement stepped through many rows, each of its columns
// read): each call then re-enters the mutex its own thread holds instead
// of taking it afresh. A connection opened without a mutex has none.
class ConnectionHold {
 public:
  explicit ConnectionHold(const Connection& conn) : mutex_(sqlite3_db_mutex(conn.get())) {
    sqlite3_mutex_enter(mutex_);
  }
  ~ConnectionHold() { sqlite3_mutex_leave(mutex_); }
  ConnectionHold(const ConnectionHold&) = delete;
  ConnectionHold& operator=(const ConnectionHold&) = delete;

 private:
  sqlite3_mutex* mutex_;
};

// The text of a column's value that the document would hold as a string,
// else none.
std::optional<std::string_view> value_text(const Stmt& stmt, int col) {
  if (col < 0) return std::nullopt;
  sqlite3_value* value = sqlite3_column_value(stmt.get(), col);
  if (sqlite3_value_type(value) != SQLITE_TEXT) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  if (!text) return std::string_view();
  return std::string_view(text, static_cast<size_t>(sqlite3_value_bytes(value)));
}

// Appends the current row's item object and counts it. Each column is read
// through its value, taken once: whoever steps a whole list's statement is
// the only user of its connection meanwhile.
void write_item(ItemWriter& w, const Stmt& stmt, std::string& out) {
  out += '{';
  for (const ItemMember& member : w.members) {
    out += member.key_text;
    if (member.col >= 0) {
      append_value_json(out, sqlite3_column_value(stmt.get(), member.col));
    } else {
      sqlite3_value* source = w.source_col >= 0 ? sqlite3_column_value(stmt.get(), w.source_col) : nullptr;
      const bool integer_source = source && sqlite3_value_type(source) == SQLITE_INTEGER;
      out += w.offline.count(integer_source ? sqlite3_value_int64(source) : 0) > 0 ? "true" : "false";
    }
  }
  out += '}';
  count_name(w.kinds, value_text(stmt, w.kind_col).value_or(""));
  if (auto atype = value_text(stmt, w.atype_col); atype && !atype->empty()) count_name(w.atypes, *atype);
  ++w.total;
}

std::string fresh_piece() {
  std::string piece;
  piece.reserve(kTextPieceBytes + kTextPieceBytes / 4);
  return piece;
}

// The text before a whole list's items and the text after them, once the
// counts are known.
std::string list_head(const ItemWriter& w) {
  Json atypes = Json::object();
  for (const auto& [name, n] : w.atypes) atypes[name] = n;
  return "{\"atypes\":" + to_compact(atypes) + ",\"hasMore\":false,\"items\":[";
}

std::string list_end(const ItemWriter& w, const std::string& mode) {
  Json kinds = Json::object();
  for (const auto& [name, n] : w.kinds) kinds[name] = n;
  return "],\"kinds\":" + to_compact(kinds) + ",\"mode\":" + to_compact(Json(mode)) +
         ",\"total\":" + std::to_string(w.total) + "}";
}

// The head and the end around the items' pieces.
JsonText framed_text(const ItemWriter& w, const std::string& mode, std::vector<std::string> item_pieces) {
  JsonText text;
  text.pieces.reserve(item_pieces.size() + 2);
  text.pieces.push_back(list_head(w));
  for (std::string& piece : item_pieces) text.pieces.push_back(std::move(piece));
  text.pieces.push_back(list_end(w, mode));
  return text;
}

// The answer of list_all for a list without visual hits, stacking or the
// trash, written row by row from the statement into text pieces: the same
// bytes as that document printed, without building it.
Result<JsonText> list_all_text(AppState& state, const std::string& mode, const std::string& page_sql,
                               const JsonArgs& page_params) {
  auto offline = offline_sources(state);
  if (!offline) return std::move(offline).error();
  auto stmt = bound_statement(state, page_sql, page_params);
  if (!stmt) return std::move(stmt).error();
  ItemWriter w = item_writer(*stmt, stmt->columns(), std::move(*offline));
  std::vector<std::string> pieces;
  std::string piece = fresh_piece();
  const ConnectionHold hold(state.db);
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::move(more).error();
    if (!*more) break;
    if (w.total > 0) piece += ',';
    write_item(w, *stmt, piece);
    if (piece.size() >= kTextPieceBytes) pieces.push_back(std::exchange(piece, fresh_piece()));
  }
  pieces.push_back(std::move(piece));
  return framed_text(w, mode, std::move(pieces));
}

// A modification time as the list's order compares it: NULL below every
// number, integers and reals by their exact value, as SQLite compares them.
struct SortTime {
  int type = SQLITE_NULL;  // SQLITE_NULL, SQLITE_INTEGER or SQLITE_FLOAT
  int64_t whole = 0;
  double real = 0;
};

// An integer against a real: exact, also where the integer has no double
// of its own (beyond 2^53).
int compare_whole_real(int64_t i, double r) {
  if (r < -9223372036854775808.0) return 1;
  if (r >= 9223372036854775808.0) return -1;
  const auto truncated = static_cast<int64_t>(r);
  if (i != truncated) return i < truncated ? -1 : 1;
  const auto widened = static_cast<double>(i);
  return widened < r ? -1 : widened > r ? 1 : 0;
}

int compare_times(const SortTime& a, const SortTime& b) {
  if (a.type == SQLITE_NULL || b.type == SQLITE_NULL) return (a.type != SQLITE_NULL) - (b.type != SQLITE_NULL);
  if (a.type == SQLITE_INTEGER && b.type == SQLITE_INTEGER) return (a.whole > b.whole) - (a.whole < b.whole);
  if (a.type == SQLITE_FLOAT && b.type == SQLITE_FLOAT) return (a.real > b.real) - (a.real < b.real);
  if (a.type == SQLITE_INTEGER) return compare_whole_real(a.whole, b.real);
  return -compare_whole_real(b.whole, a.real);
}

// One item written out of order: its place in the written text and what
// orders it.
struct HeldItem {
  SortTime time;
  int64_t id = 0;
  uint32_t chunk = 0;
  uint32_t offset = 0;
  uint32_t length = 0;
};

// The list's order, "mtime DESC,assets.id DESC": newest first, the higher
// id first within one time.
bool newer_first(const HeldItem& a, const HeldItem& b) {
  const int by_time = compare_times(a.time, b.time);
  return by_time != 0 ? by_time > 0 : a.id > b.id;
}

// The items of the ranges of ids one connection read, written as the rows
// came, and their keys.
struct HeldPart {
  ItemWriter w;  // made from the first range's statement
  std::vector<std::string> chunks;
  std::vector<uint32_t> unplaced;  // per chunk, its items not yet placed
  std::vector<HeldItem> held;      // sorted newest first once read
  bool text_time = false;          // a time is text or a blob
};

// Reads the rows of a statement without an order whose last
// column is the modification time: each row's item is written once, as
// the rows come (in the order of their ids, one near the next, not
// through a sort of whole rows that spills to disk), with a compact key
// that then orders the written text. Stops at a time that is text or a
// blob: only the statement's own order places that one.
Status read_held_rows(Stmt& stmt, HeldPart& part) {
  const int time_col = stmt.columns() - 1;
  const int id_col = column_index(stmt, time_col, "id");
  if (part.w.members.empty()) part.w = item_writer(stmt, time_col, std::move(part.w.offline));
  for (;;) {
    auto more = stmt.step();
    if (!more) return std::move(more).error();
    if (!*more) return {};
    HeldItem item;
    item.time.type = sqlite3_column_type(stmt.get(), time_col);
    if (item.time.type == SQLITE_INTEGER) {
      item.time.whole = stmt.int64(time_col);
    } else if (item.time.type == SQLITE_FLOAT) {
      item.time.real = stmt.real(time_col);
    } else if (item.time.type != SQLITE_NULL) {
      part.text_time = true;
      return {};
    }
    item.id = stmt.int64(id_col);
    if (part.chunks.empty() || part.chunks.back().size() >= kTextPieceBytes) {
      part.chunks.push_back(fresh_piece());
      part.unplaced.push_back(0);
    }
    std::string& chunk = part.chunks.back();
    item.chunk = static_cast<uint32_t>(part.chunks.size() - 1);
    item.offset = static_cast<uint32_t>(chunk.size());
    write_item(part.w, stmt, chunk);
    item.length = static_cast<uint32_t>(chunk.size() - item.offset);
    ++part.unplaced.back();
    part.held.push_back(item);
  }
}

// Reads the whole list on the state's connection, holding the
// connection's mutex while it steps: no other thread uses that connection
// meanwhile.
Status read_whole(AppState& state, const std::string& sql, const JsonArgs& params, HeldPart& part) {
  auto stmt = bound_statement(state, sql, params);
  if (!stmt) return std::move(stmt).error();
  const ConnectionHold hold(state.db);
  return read_held_rows(*stmt, part);
}

struct SnapshotFree {
  void operator()(sqlite3_snapshot* snapshot) const { sqlite3_snapshot_free(snapshot); }
};
using Snapshot = std::unique_ptr<sqlite3_snapshot, SnapshotFree>;

// A connection of its own for one part, in a read transaction on the
// snapshot. Held where it does not move: the transaction names the
// connection.
struct PartReader {
  AppState state;
  std::optional<Transaction> read;
};

// None when the snapshot cannot be opened on a connection of the file
// (the file was replaced, or its log started anew) or no connection opens.
Result<std::unique_ptr<PartReader>> part_reader(const std::string& file, sqlite3_snapshot* snapshot,
                                                const std::string& sql) {
  // Only this part's thread uses the connection, so it takes no mutex.
  auto conn = open_database(file, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, 10000);
  if (!conn) return std::unique_ptr<PartReader>();
  auto reader = std::make_unique<PartReader>(PartReader{{{}, {}, std::move(*conn)}, {}});
  {
    // Preparing reads the schema, so that the connection knows the file's
    // log before the snapshot is opened on it; the slices' statements are
    // then the cached one, bound anew.
    auto stmt = prepare(reader->state.db, sql);
    if (!stmt) return std::move(stmt).error();
  }
  auto read = begin_deferred(reader->state.db);
  if (!read) return std::move(read).error();
  reader->read.emplace(std::move(*read));
  if (sqlite3_snapshot_open(reader->state.db.get(), "main", snapshot) != SQLITE_OK) {
    return std::unique_ptr<PartReader>();
  }
  return reader;
}

// The statements of a text search in the newest-first order, each without
// an order, the modification time as its last column.
struct PartsSql {
  // The whole query, read by one part.
  std::string whole;
  JsonArgs params;
  // The same rows looked up by the hits' ids, bound first as an array,
  // then the search's parameters before its full-text condition.
  std::string by_ids;
  JsonArgs by_ids_params;
  Json expression;  // the full-text expression
  // What counts its hits: the text's words matched whole, then the
  // expression.
  std::vector<Json> hit_counts;
};

// The assets the text matches, each once, in ascending order: read once,
// so that the parts look their rows up by id instead of each matching the
// text again (a prefix makes the index gather every row of every word it
// starts for each statement that matches it, whatever range it asks for).
Result<std::vector<int64_t>> hit_ids(AppState& state, const Json& expression) {
  auto stmt = bound_statement(state, "SELECT rowid FROM assets_fts WHERE assets_fts MATCH ?", {expression});
  if (!stmt) return std::move(stmt).error();
  std::vector<int64_t> ids;
  const ConnectionHold hold(state.db);
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::move(more).error();
    if (!*more) break;
    // An asset's name and its texts are rows of their own, next to one
    // another in the index's order.
    const int64_t id = stmt->int64(0) >> 4;
    if (ids.empty() || ids.back() != id) ids.push_back(id);
  }
  if (!std::is_sorted(ids.begin(), ids.end())) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
  return ids;
}

// A share of the hits' ids, [begin, end) of the list.
struct IdSlice {
  size_t begin = 0;
  size_t end = 0;
};

// The hits split in at most `count` slices of the same number of ids, none
// empty.
std::vector<IdSlice> id_slices(size_t hits, size_t count) {
  std::vector<IdSlice> slices;
  count = std::max<size_t>(1, std::min(count, hits));
  for (size_t i = 0; i < count && hits > 0; ++i) slices.push_back({hits * i / count, hits * (i + 1) / count});
  return slices;
}

// The statement of one slice: the ids bound as the lookup's array (its
// first parameter, which the statement reads while it steps), then the
// search's parameters.
Result<Stmt> slice_statement(AppState& state, const std::string& sql, const JsonArgs& params,
                             const std::vector<int64_t>& ids, IdSlice slice) {
  auto stmt = prepare(state.db, sql);
  if (!stmt) return stmt;
  if (stmt->param_count() != static_cast<int>(params.size()) + 1) {
    return UserError("SQL 参数数量不匹配：需要 " + std::to_string(stmt->param_count()) + " 个，提供了 " +
                     std::to_string(params.size() + 1) + " 个");
  }
  // The list outlives the statement's use of it: the parts are joined,
  // and each statement reset, before it is freed.
  auto* first = const_cast<int64_t*>(ids.data() + slice.begin);
  const int rc = sqlite3_carray_bind(stmt->get(), 1, first, static_cast<int>(slice.end - slice.begin),
                                     SQLITE_CARRAY_INT64, SQLITE_STATIC);
  if (rc != SQLITE_OK) return sqlite_error(state.db);
  for (size_t i = 0; i < params.size(); ++i) stmt->bind_json(static_cast<int>(i + 2), params[i]);
  return stmt;
}

// Reads one slice on the state's connection, holding the connection's
// mutex while it steps: no other thread uses that connection meanwhile.
Status read_slice(AppState& state, const PartsSql& sql, const std::vector<int64_t>& ids, IdSlice slice,
                  HeldPart& part) {
  auto stmt = slice_statement(state, sql.by_ids, sql.by_ids_params, ids, slice);
  if (!stmt) return std::move(stmt).error();
  const ConnectionHold hold(state.db);
  return read_held_rows(*stmt, part);
}

int part_count(const SearchReadParts& reading) {
  if (reading.parts > 0) return reading.parts;
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1U, 4U));
}

// Whether the text matches at least `min_hits` assets (an asset's name
// and its texts are rows of their own in the index), counted no further
// than that: reading in parts pays only for many hits, and opening the
// other connections costs more than a short list saves. The words matched
// whole are counted first: they find a few thousand hits in a few
// milliseconds, where the prefixes first gather every hit of every word
// they start (tens of milliseconds for a word in a quarter of a large
// library) and are counted only when the whole words are few.
Result<bool> many_hits(AppState& state, const std::vector<Json>& matches, int64_t min_hits) {
  if (min_hits <= 1) return true;
  for (const Json& match : matches) {
    auto stmt = bound_statement(
        state, "SELECT count(*) FROM (SELECT DISTINCT rowid >> 4 FROM assets_fts WHERE assets_fts MATCH ? LIMIT ?)",
        {match, min_hits});
    if (!stmt) return std::move(stmt).error();
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (*row && stmt->int64(0) >= min_hits) return true;
  }
  return false;
}

// Reads the whole search in parts that see one snapshot, once the text
// matches many rows: the state's connection opens a read transaction,
// takes its snapshot and reads the hits' ids; each other part gets a
// connection of its own that opens the same snapshot on a thread of its
// own meanwhile, and every connection then claims slices of the ids, one
// after another, and looks their rows up until none is left; a part that
// finishes early takes more instead of waiting for the slowest. A
// connection that cannot open the snapshot claims none, so that the parts
// never answer from two states of the library. Where the state's
// connection is in a transaction already, or the library offers no
// snapshot (a rollback journal, a log with nothing written since it was
// made), the whole list is one part read on that connection. Each part's
// keys are sorted once read.
Result<std::vector<HeldPart>> read_parts(AppState& state, const PartsSql& sql,
                                         const std::unordered_set<int64_t>& offline, const SearchReadParts& reading) {
  const auto sorted = [](std::vector<HeldPart> parts) {
    for (HeldPart& part : parts) std::sort(part.held.begin(), part.held.end(), newer_first);
    return parts;
  };
  const auto one_part = [&]() -> Result<std::vector<HeldPart>> {
    std::vector<HeldPart> parts(1);
    parts[0].w.offline = offline;
    TOVI_TRY(read_whole(state, sql.whole, sql.params, parts[0]));
    return sorted(std::move(parts));
  };
  const int count = part_count(reading);
  if (count < 2 || in_transaction(state.db)) return one_part();
  auto many = many_hits(state, sql.hit_counts, reading.min_hits);
  if (!many) return std::move(many).error();
  if (!*many) return one_part();
  const char* file = sqlite3_db_filename(state.db.get(), "main");
  if (!file || !*file) return one_part();
  const std::string library_file = file;
  auto read = begin_deferred(state.db);
  if (!read) return std::move(read).error();
  sqlite3_snapshot* taken = nullptr;
  // Taken as the transaction's first read, so that no writer or
  // checkpoint can invalidate the snapshot while the transaction is open.
  if (sqlite3_snapshot_get(state.db.get(), "main", &taken) != SQLITE_OK) return one_part();
  const Snapshot snapshot(taken);
  if (reading.after_snapshot) reading.after_snapshot();

  const auto n = static_cast<size_t>(count);
  std::vector<HeldPart> parts(n);
  for (HeldPart& part : parts) part.w.offline = offline;
  std::vector<Status> outcomes(n);
  std::vector<int64_t> ids;
  std::vector<IdSlice> slices;
  // Set once the ids and their slices are read, or their read failed
  // (then with `stop`): the other parts wait for it once their snapshot is
  // open.
  std::atomic<bool> sliced{false};
  std::atomic<size_t> next_slice{0};
  std::atomic<bool> stop{false};  // a part failed or met a time held as text
  // Reads slices until none is left unclaimed; stops early once any part
  // has stopped, as the answer is then not made from the parts.
  const auto read_claimed = [&](HeldPart& part, const auto& read_one) -> Status {
    sliced.wait(false);
    for (size_t i; !stop && (i = next_slice.fetch_add(1)) < slices.size();) {
      Status outcome = read_one(slices[i]);
      if (!outcome || part.text_time) {
        stop = true;
        return outcome;
      }
    }
    return {};
  };
  // Each other part opens its connection on its own thread, where it
  // reads, and closes it there.
  const auto read_apart = [&](size_t p) -> Status {
    auto reader = part_reader(library_file, snapshot.get(), sql.by_ids);
    if (!reader) return std::move(reader).error();
    if (!*reader) return {};
    AppState& own = (*reader)->state;
    return read_claimed(parts[p], [&](IdSlice slice) -> Status {
      auto stmt = slice_statement(own, sql.by_ids, sql.by_ids_params, ids, slice);
      if (!stmt) return std::move(stmt).error();
      return read_held_rows(*stmt, parts[p]);
    });
  };
  const auto release = [&] {
    sliced = true;
    sliced.notify_all();
  };
  {
    std::vector<std::jthread> threads;
    for (size_t p = 1; p < n; ++p) {
      threads.emplace_back([&, p] {
        try {
          outcomes[p] = read_apart(p);
        } catch (const std::exception& e) {
          outcomes[p] = UserError(std::string("内部错误：") + e.what());
          stop = true;
        }
      });
    }
    try {
      auto hits = hit_ids(state, sql.expression);
      if (hits) {
        ids = std::move(*hits);
        slices = id_slices(ids.size(), n * static_cast<size_t>(std::max(1, reading.slices_per_part)));
      } else {
        outcomes[0] = std::move(hits).error();
        stop = true;
      }
    } catch (...) {
      stop = true;
      release();
      throw;
    }
    release();
    if (outcomes[0]) {
      outcomes[0] = read_claimed(parts[0], [&](IdSlice slice) { return read_slice(state, sql, ids, slice, parts[0]); });
    }
  }
  for (Status& outcome : outcomes) TOVI_TRY(std::move(outcome));
  return sorted(std::move(parts));
}

// The parts' written items placed newest first into the reply's pieces,
// one piece at a time as the reply's writer takes them: the parts' keys
// are each in order, so the next item is the newest of the parts' next
// ones. Each item's text is copied once; each chunk of written items is
// freed once its last item is placed, and each part once it is merged, so
// that only one copy of the list, shrinking, and one piece exist while the
// reply is written, however slowly its reader reads.
struct PartsMerge {
  std::vector<HeldPart> parts;
  std::vector<size_t> next;  // per part, its next item to place
  std::string end;           // the text after the items
  bool first = true;
  bool ended = false;
};

bool place_next_piece(PartsMerge& m, std::string& out) {
  if (m.ended) return false;
  while (out.size() < kTextPieceBytes) {
    std::optional<size_t> from;
    for (size_t p = 0; p < m.parts.size(); ++p) {
      if (m.next[p] == m.parts[p].held.size()) continue;
      if (!from || newer_first(m.parts[p].held[m.next[p]], m.parts[*from].held[m.next[*from]])) from = p;
    }
    if (!from) {
      // Freed before the last piece is written: once its reader has the
      // whole reply, nothing of it is left in the service.
      std::vector<HeldPart>().swap(m.parts);
      out += m.end;
      std::string().swap(m.end);
      m.ended = true;
      return true;
    }
    HeldPart& part = m.parts[*from];
    const HeldItem& item = part.held[m.next[*from]++];
    if (!std::exchange(m.first, false)) out += ',';
    out.append(part.chunks[item.chunk], item.offset, item.length);
    if (--part.unplaced[item.chunk] == 0) std::string().swap(part.chunks[item.chunk]);
    if (m.next[*from] == part.held.size()) {
      std::vector<HeldItem>().swap(part.held);
      std::vector<std::string>().swap(part.chunks);
      m.next[*from] = 0;
    }
  }
  return true;
}

// The answer of list_all_text for a text search in the newest-first
// order, read in parts (read_parts) and merged by the items' keys as the
// reply is written (PartsMerge). None when a time is text or a blob: the
// statement's own order is then the one to take.
Result<std::optional<JsonText>> newest_first_text(AppState& state, const std::string& mode, const PartsSql& sql,
                                                  const SearchReadParts& reading) {
  auto offline = offline_sources(state);
  if (!offline) return std::move(offline).error();
  auto parts = read_parts(state, sql, *offline, reading);
  if (!parts) return std::move(parts).error();
  ItemWriter counts;
  size_t item_bytes = 0;
  for (const HeldPart& part : *parts) {
    if (part.text_time) return std::optional<JsonText>();
    for (const auto& [name, n] : part.w.kinds) counts.kinds[name] += n;
    for (const auto& [name, n] : part.w.atypes) counts.atypes[name] += n;
    counts.total += part.w.total;
    for (const HeldItem& item : part.held) item_bytes += item.length;
  }
  auto merge = std::make_shared<PartsMerge>();
  merge->next.assign(parts->size(), 0);
  merge->parts = std::move(*parts);
  merge->end = list_end(counts, mode);
  JsonText text;
  text.pieces.push_back(list_head(counts));
  text.more_bytes = item_bytes + static_cast<size_t>(std::max<int64_t>(counts.total - 1, 0)) + merge->end.size();
  text.more = [merge](std::string& out) { return place_next_piece(*merge, out); };
  return std::optional<JsonText>(std::move(text));
}

// A request read and planned, with the item query of its whole list.
struct ListRoad {
  ListRequest r;
  ListPlan plan;
  std::string select;
  std::string page_sql;
  JsonArgs page_params;
  // A text search in the newest-first order: its statements without an
  // order.
  std::optional<PartsSql> newest_first;
  bool search_active = false;
  bool paged = false;  // answered by list_page
};

Result<ListRoad> list_road(const Json& query) {
  ListRoad road;
  road.r = read_request(query);
  const ListRequest& r = road.r;
  auto plan = plan_conditions(query, r);
  if (!plan) return std::move(plan).error();
  road.plan = std::move(*plan);

  road.select = std::string("SELECT ") + kItemColumns + (road.plan.trash ? kTrashColumn : "");
  // A text search is read from its hits: walking an order index instead
  // and testing each row against the hits reads the whole library.
  std::string from = road.plan.full_text ? "assets NOT INDEXED" : "assets";
  from += kItemJoins;
  if (r.sort == "manual") {
    from += " LEFT JOIN asset_manual_order amo ON amo.manual_scope=? AND amo.manual_asset_id=assets.id";
    road.page_params.push_back(manual_scope(r));
  }
  road.page_params.insert(road.page_params.end(), road.plan.where.params.begin(), road.plan.where.params.end());
  const std::string unordered = std::string("SELECT ") + kJoinedItemColumns + (road.plan.trash ? kTrashColumn : "") +
                                " FROM " + from + " WHERE " + joined(road.plan.where.sql, " AND ");
  road.page_sql = unordered + " ORDER BY " + order_by(r.sort) + ",assets.id DESC";
  if (road.plan.full_text && !road.plan.trash && order_by(r.sort) == "mtime DESC") {
    // The full-text condition is the last; here it takes a range of the
    // index's row ids (bound after the search's parameters), so that each
    // part of the read matches only its own share of the hits.
    PartsSql sql;
    const std::string columns = std::string("SELECT ") + kJoinedItemColumns + ",assets.mtime FROM ";
    sql.whole = columns + from + " WHERE " + joined(road.plan.where.sql, " AND ");
    sql.params = road.page_params;
    // The array first, each of its ids looked up in turn, in its order.
    sql.by_ids = columns + "carray(?) hit CROSS JOIN assets NOT INDEXED" + kItemJoins +
                 " WHERE assets.id=hit.value AND " + joined(road.plan.base.sql, " AND ");
    sql.by_ids_params = road.page_params;
    sql.expression = sql.by_ids_params.back();
    sql.by_ids_params.pop_back();
    if (auto whole = fts_whole_word_expression(r.q.value_or(""))) sql.hit_counts.push_back(*whole);
    sql.hit_counts.push_back(sql.expression);
    road.newest_first = std::move(sql);
  }

  road.search_active = !road.plan.trash && (r.similar_to || r.similar_image || (r.q && !r.q->empty()));
  road.paged = r.limit && !road.search_active && !r.stack;
  return road;
}

}  // namespace

Result<Json> list_assets(AppState& state, const Json& query) {
  auto road = list_road(query);
  if (!road) return std::move(road).error();
  if (road->paged) return list_page(state, road->r, road->plan, road->select, road->page_sql, road->page_params);
  auto visual = visual_part(state, road->r, road->search_active);
  if (!visual) return std::move(visual).error();
  return list_all(state, road->r, road->plan, std::move(*visual), road->page_sql, road->page_params);
}

Result<JsonText> list_assets_text(AppState& state, const Json& query) {
  return list_assets_text_in_parts(state, query, SearchReadParts{});
}

Result<JsonText> list_assets_text_in_parts(AppState& state, const Json& query, const SearchReadParts& reading) {
  auto road = list_road(query);
  if (!road) return std::move(road).error();
  const auto printed = [](Result<Json> value) -> Result<JsonText> {
    if (!value) return std::move(value).error();
    return JsonText{{to_compact(*value)}};
  };
  if (road->paged) {
    return printed(list_page(state, road->r, road->plan, road->select, road->page_sql, road->page_params));
  }
  auto visual = visual_part(state, road->r, road->search_active);
  if (!visual) return std::move(visual).error();
  // Only a plain list of rows is written as it is read; visual hits,
  // stacked groups and the trash's staged files change items already read.
  const bool stacked = road->r.stack && road->r.view_type != "group";
  if (visual->hits.empty() && !visual->alone && !stacked && !road->plan.trash) {
    if (road->newest_first) {
      auto text = newest_first_text(state, visual->mode, *road->newest_first, reading);
      if (!text) return std::move(text).error();
      if (*text) return std::move(**text);
    }
    return list_all_text(state, visual->mode, road->page_sql, road->page_params);
  }
  return printed(list_all(state, road->r, road->plan, std::move(*visual), road->page_sql, road->page_params));
}

}  // namespace tovi
