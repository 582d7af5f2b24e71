#include "core/library/removal_undo.h"

#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/db.h"
#include "core/runtime/json_rows.h"

namespace tovi {
namespace {

// A removed asset keeps its row (tags, notes, links) in this state, so that
// an undo can simply bring it back; a gone file is state 1.
//   missing: 0 present, 1 file gone, 3 removed from the library

Status run(AppState& state, const std::string& sql, const JsonArgs& params) {
  auto changed = execute_json(state, sql, params);
  if (!changed) return std::move(changed).error();
  return {};
}

// The `id` column of every row of a query.
Result<Json> ids_of(AppState& state, const std::string& sql, const JsonArgs& params) {
  auto rows = query_json_rows(state, sql, params);
  if (!rows) return std::move(rows).error();
  Json ids = Json::array();
  for (const Json& row : *rows) ids.push_back(row["id"]);
  return ids;
}

// The name a source is shown by: the last component of its path, stored
// with either separator (a library may come from Windows).
std::string last_component(std::string_view path) {
  const size_t end = path.find_last_not_of("/\\");
  if (end == std::string_view::npos) return "";
  path = path.substr(0, end + 1);
  const size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return "";
  return to_valid_utf8(name);
}

Status drop_gone_assets(AppState& state, const std::vector<int64_t>& ids) {
  // Only assets whose file is gone leave; a present asset stays as it is.
  for (int64_t id : ids) TOVI_TRY(run(state, "UPDATE assets SET missing=3 WHERE id=? AND missing=1", {id}));
  return {};
}

Status forget(AppState& state, const Json& ids) { return drop_gone_assets(state, id_list(ids)); }

Status clear_missing(AppState& state) {
  auto gone = ids_of(state, "SELECT id FROM assets WHERE missing=1", {});
  if (!gone) return std::move(gone).error();
  return drop_gone_assets(state, id_list(*gone));
}

// What an undo record holds; `data` of native_undo as compact JSON.
struct UndoData {
  Json sources = Json::array();
  Json project;  // the deleted project's row, or null
  Json assets = Json::array();
  Json members = Json::array();
  Json label;
};

// Moves the present assets of each source to the removed state (listing
// them in the record, so that only they come back) and hides the source.
Status hide_sources(AppState& state, UndoData& data) {
  for (const Json& source : data.sources) {
    auto present = ids_of(state, "SELECT id FROM assets WHERE source_id=? AND missing=0", {source});
    if (!present) return std::move(present).error();
    for (Json& id : *present) data.assets.push_back(std::move(id));
    TOVI_TRY(run(state, "UPDATE assets SET missing=3 WHERE source_id=? AND missing=0", {source}));
    TOVI_TRY(run(state, "UPDATE sources SET removing=1 WHERE id=?", {source}));
  }
  return {};
}

Result<Json> write_record(AppState& state, const char* method, const UndoData& data) {
  const Json record{{"sources", data.sources},
                    {"project", data.project},
                    {"assets", data.assets},
                    {"members", data.members},
                    {"label", data.label}};
  TOVI_TRY(run(state, "INSERT INTO native_undo(method,data) VALUES(?,?)", {method, to_compact(record)}));
  return Json{{"ok", true}, {"name", data.label}};
}

Result<Json> remove_source(AppState& state, int64_t source) {
  auto rows = query_json_rows(state, "SELECT path FROM sources WHERE id=?", {source});
  if (!rows) return std::move(rows).error();
  if (rows->empty()) return missing_error("来源 " + std::to_string(source));
  UndoData data;
  data.label = last_component(text_or_empty(rows->front()["path"]));
  data.sources.push_back(source);
  TOVI_TRY(hide_sources(state, data));
  return write_record(state, "removeSource", data);
}

Result<Json> delete_project(AppState& state, const Json& project, bool with_sources) {
  auto rows = query_json_rows(state, "SELECT * FROM projects WHERE id=?", {project});
  if (!rows) return std::move(rows).error();
  if (rows->empty()) return UserError("找不到项目");
  UndoData data;
  data.project = std::move(rows->front());
  data.label = data.project["name"];
  auto members = query_json_rows(state, "SELECT asset_id FROM asset_projects WHERE project_id=?", {project});
  if (!members) return std::move(members).error();
  data.members = Json(std::move(*members));
  TOVI_TRY(run(state, "DELETE FROM asset_projects WHERE project_id=?", {project}));
  if (with_sources) {
    auto sources = ids_of(state, "SELECT id FROM sources WHERE project_id=? AND removing=0", {project});
    if (!sources) return std::move(sources).error();
    data.sources = std::move(*sources);
  }
  TOVI_TRY(run(state, "DELETE FROM projects WHERE id=?", {project}));
  TOVI_TRY(hide_sources(state, data));
  return write_record(state, "deleteProject", data);
}

// The project's own name when no project has it now, else the first of
// "name（恢复 1）", "name（恢复 2）", ... that is free.
Result<std::string> free_project_name(AppState& state, const std::string& name) {
  std::string candidate = name;
  for (int64_t counter = 1;; ++counter) {
    auto taken = query_json_rows(state, "SELECT EXISTS(SELECT 1 FROM projects WHERE name=?) taken", {candidate});
    if (!taken) return std::move(taken).error();
    if (taken->empty() || int_or_zero(taken->front()["taken"]) == 0) return candidate;
    candidate = name + "（恢复 " + std::to_string(counter) + "）";
  }
}

Result<Json> undo_removal(AppState& state) {
  auto records = query_json_rows(state, "SELECT * FROM native_undo ORDER BY id DESC LIMIT 1", {});
  if (!records) return std::move(records).error();
  if (records->empty()) return Json();
  const Json& record = records->front();
  auto data = parse_json(text_or_empty(record["data"]));
  if (!data) return std::move(data).error();
  Json answer{{"label", json_member(*data, "label")}};

  const Json& project = json_member(*data, "project");
  if (!project.is_null()) {
    // The old id comes back (no new project was given it); the name may
    // have been taken again meanwhile.
    const Json& id = json_member(project, "id");
    auto name = free_project_name(state, member_text(project, "name"));
    if (!name) return std::move(name).error();
    TOVI_TRY(run(state, "INSERT INTO projects(id,name,created_at) VALUES(?,?,?)",
                 {id, *name, json_member(project, "created_at")}));
    for (const Json& member : args_of(json_member(*data, "members"))) {
      TOVI_TRY(run(state, "INSERT OR IGNORE INTO asset_projects VALUES(?,?)", {json_member(member, "asset_id"), id}));
    }
    answer["label"] = *name;
  }
  for (const Json& source : args_of(json_member(*data, "sources"))) {
    TOVI_TRY(run(state, "UPDATE sources SET removing=0 WHERE id=?", {source}));
  }
  // An asset that left the removed state since (trashed, or added again)
  // keeps its new state.
  for (const Json& asset : args_of(json_member(*data, "assets"))) {
    TOVI_TRY(run(state, "UPDATE assets SET missing=0 WHERE id=? AND missing=3", {asset}));
  }
  TOVI_TRY(run(state, "DELETE FROM native_undo WHERE id=?", {record["id"]}));
  return answer;
}

Result<Json> run_removal(AppState& state, Removal method, const JsonArgs& args) {
  switch (method) {
    case Removal::kForget:
      TOVI_TRY(forget(state, arg_at(args, 0)));
      return Json();
    case Removal::kClearMissing:
      TOVI_TRY(clear_missing(state));
      return Json();
    case Removal::kRemoveSource:
      return remove_source(state, int_or_zero(arg_at(args, 0)));
    case Removal::kDeleteProject: {
      // Only the boolean true takes the sources along; 1 or "true" do not.
      const Json& with_sources = arg_at(args, 1);
      return delete_project(state, arg_at(args, 0), with_sources.is_boolean() && with_sources.get<bool>());
    }
    case Removal::kUndoRemoval:
      return undo_removal(state);
    case Removal::kCanUndoRemoval:
      break;
  }
  return Json();
}

}  // namespace

Result<Json> removal_undo(AppState& state, Removal method, const JsonArgs& args) {
  if (method == Removal::kCanUndoRemoval) {
    auto count = query_count(state.db, "SELECT count(*) FROM native_undo");
    if (!count) return std::move(count).error();
    return Json(*count);
  }
  // Immediate, because every method reads before it writes: a deferred
  // transaction would fail once another thread committed in between.
  auto tx = begin_immediate(state.db);
  if (!tx) return std::move(tx).error();
  auto answer = run_removal(state, method, args);
  if (!answer) return answer;
  TOVI_TRY(tx->commit());
  return answer;
}

}  // namespace tovi
