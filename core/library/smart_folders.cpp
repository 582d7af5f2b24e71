/*
 * Stores two kinds of page data, smart folders and workspace notes, straight through the state's
 * connection. Text is trimmed and checked before a statement runs, so a refused name or title
 * leaves the database untouched. A folder save is one upsert keyed by id, while a note save
 * chooses between separate update and insert statements. Rows go back to the page as
 * query_json_rows delivers them.
 */
#include "core/library/smart_folders.h"

#include "core/runtime/db.h"
#include "core/runtime/json_rows.h"
#include "shared/platform_desktop.h"
#include "shared/text.h"

namespace tovi {

Result<Json> smart_folder_list(AppState& state) {
  auto rows = query_json_rows(
      state, "SELECT id,name,icon,query_json,pinned,sort_order FROM smart_folders ORDER BY pinned DESC, sort_order, id",
      {});
  if (!rows) return std::move(rows).error();
  return Json(std::move(*rows));
}

Result<Json> save_smart_folder(AppState& state, const Json& folder) {
  // Trimming comes first so that a name made of spaces counts as empty.
  const std::string name = trim_unicode_space(member_text(folder, "name"));
  if (name.empty()) return UserError("智能文件夹名称不能为空");
  // The query belongs to the page: it is stored as sent and never read here.
  const Json& query_json = json_member(folder, "query_json");
  // A string in query_json wins and is stored unchanged; with another type there, `query` is
  // serialised instead, so {"query":{"a":1}} is stored as {"a":1}.
  const std::string query =
      query_json.is_string() ? query_json.get<std::string>() : to_compact(json_member(folder, "query"));
  std::string icon = member_text(folder, "icon");
  if (icon.empty()) icon = "filter";
  const std::optional<int64_t> id = json_int(json_member(folder, "id"));
  const int64_t now = now_ms();

  // An existing folder keeps created_at and sort_order: the update sets
  // neither.
  auto save = prepare(state.db,
                      "INSERT INTO smart_folders(id,name,icon,query_json,pinned,created_at,updated_at) "
                      "VALUES(?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET name=excluded.name,icon=excluded.icon,"
                      "query_json=excluded.query_json,pinned=excluded.pinned,updated_at=excluded.updated_at");
  if (!save) return std::move(save).error();
  if (id) {
    save->bind(1, *id);
  } else {
    save->bind_null(1);
  }
  // The time is bound twice, for created_at and updated_at; on a conflict the update takes just
  // the second.
  save->bind(2, name).bind(3, icon).bind(4, query).bind(5, member_int(folder, "pinned")).bind(6, now).bind(7, now);
  TOVI_TRY(save->run());
  return Json{{"ok", true}, {"id", id ? *id : sqlite3_last_insert_rowid(state.db.get())}};
}

Status delete_smart_folder(AppState& state, const Json& id) {
  auto deleted = execute_json(state, "DELETE FROM smart_folders WHERE id=?", {id});
  if (!deleted) return std::move(deleted).error();
  return {};
}

// instr matches plain text, so % and _ in a search have no special meaning. Title and body are
// joined by a space, so title "Blue" with body "sky" is found by "blue sky". An empty search gives
// position 1 and passes the >0 test.
Result<Json> workspace_notes(AppState& state, const std::string& search) {
  // A note saved with a title only has a NULL body, and NULL joined to
  // anything is NULL: without coalesce such a note would never be listed.
  // SQLite's lower() folds ASCII letters only.
  auto rows = query_json_rows(state,
                              "SELECT * FROM workspace_notes WHERE instr(lower(coalesce(title,'')||' '||"
                              "coalesce(body,'')),lower(?))>0 ORDER BY updated DESC",
                              {search});
  if (!rows) return std::move(rows).error();
  return Json(std::move(*rows));
}

Status save_workspace_note(AppState& state, const JsonArgs& args) {
  const std::string title = trim_unicode_space(text_or_empty(arg_at(args, 1)));
  if (title.empty()) return UserError("请填写标题");
  const Json& body_arg = arg_at(args, 2);
  // A body that is not a string is stored as NULL, which the search in workspace_notes allows for.
  const Json body = body_arg.is_string() ? body_arg : Json();
  const Json& id = arg_at(args, 0);
  // A non-null id leads to the update and cannot reach the insert below, so the project argument
  // is not read for it.
  if (!id.is_null()) {
    auto updated = execute_json(state, "UPDATE workspace_notes SET title=?,body=?,updated=? WHERE id=?",
                                {title, body, now_ms(), int_or_zero(id)});
    if (!updated) return std::move(updated).error();
    return {};
  }
  const std::optional<int64_t> project = json_int(arg_at(args, 3));
  auto inserted = execute_json(state, "INSERT INTO workspace_notes(title,body,project_id,updated) VALUES(?,?,?,?)",
                               {title, body, project ? Json(*project) : Json(), now_ms()});
  if (!inserted) return std::move(inserted).error();
  return {};
}

}  // namespace tovi
