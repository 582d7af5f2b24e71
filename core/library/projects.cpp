/*
 * Finds or creates projects by name, renames and re-parents them, and counts tag links, all
 * through SQL on the library database. The functions that take AppState and write open an
 * immediate transaction first and commit last, so an early error return leaves without committing.
 * ensure_project leaves the transaction to its caller, so it can be one step of a larger write.
 */
#include "core/library/projects.h"

#include <unordered_set>

#include "core/runtime/json_rows.h"
#include "shared/platform_desktop.h"

namespace tovi {

Result<int64_t> ensure_project(Connection& db, const std::string& name) {
  const std::string trimmed = trim_unicode_space(name);
  if (trimmed.empty()) return UserError("项目名称不能为空");
  {
    // The new id is one above the highest id found in the three tables: with 4, 7 and 5 it is 8,
    // and with all of them empty it is 1. A name that already exists makes the insert a no-op.
    auto insert =
        prepare(db,
                "INSERT OR IGNORE INTO projects(id,name,created_at) SELECT 1+max(coalesce((SELECT max(id) FROM "
                "projects),0),coalesce((SELECT max(project_id) FROM asset_projects),0),coalesce((SELECT "
                "max(json_extract(data,'$.project.id')) FROM native_undo),0)),?,?");
    if (!insert) return std::move(insert).error();
    insert->bind(1, trimmed).bind(2, now_ms());
    TOVI_TRY(insert->run());
  }
  // Looked up by name because an ignored insert yields no new row id; this finds the old and the
  // new project alike.
  auto select = prepare(db, "SELECT id FROM projects WHERE name=?");
  if (!select) return std::move(select).error();
  select->bind(1, trimmed);
  auto row = select->step();
  if (!row) return std::move(row).error();
  if (!*row) return UserError("项目创建失败");
  return select->int64(0);
}

Result<int64_t> create_project(AppState& state, const std::string& name) {
  auto tx = begin_immediate(state.db);
  if (!tx) return std::move(tx).error();
  auto id = ensure_project(state.db, name);
  if (!id) return id;
  TOVI_TRY(tx->commit());
  return id;
}

Status rename_project(AppState& state, const JsonArgs& args) {
  // A blank name would leave a project nobody can tell apart in the tree.
  const std::string name = trim_unicode_space(text_or_empty(arg_at(args, 1)));
  if (name.empty()) return UserError("项目名称不能为空");
  JsonArgs params = args;
  params[1] = name;
  auto tx = begin_immediate(state.db);
  if (!tx) return std::move(tx).error();
  // The numbered parameters follow the order of the arguments, id first, not their order in the
  // SQL.
  TOVI_TRY(execute_json(state, "UPDATE projects SET name=?2 WHERE id=?1", params));
  return tx->commit();
}

Status move_project(AppState& state, int64_t project, std::optional<int64_t> parent) {
  if (parent && *parent == project) return UserError("不能将项目移动到自身下");
  // The walk and the update share one immediate transaction, so no other
  // writer can re-parent a project in between.
  auto tx = begin_immediate(state.db);
  if (!tx) return std::move(tx).error();
  if (parent) {
    // Chains written here never loop, but a library imported from elsewhere
    // may hold one; a project met twice ends the walk as a cycle.
    std::unordered_set<int64_t> visited{*parent};
    int64_t current = *parent;
    for (;;) {
      auto stmt = prepare(state.db, "SELECT parent_id FROM projects WHERE id=?");
      if (!stmt) return std::move(stmt).error();
      stmt->bind(1, current);
      auto row = stmt->step();
      if (!row) return std::move(row).error();
      // A top-level project or a missing row ends the walk without a cycle.
      if (!*row || stmt->is_null(0)) break;
      const int64_t next = stmt->int64(0);
      // Moving 3 under 9 where 9 lies in 5 and 5 in 3 meets 3 here and is refused.
      if (next == project || !visited.insert(next).second) return UserError("不能形成循环嵌套");
      current = next;
    }
  }
  auto update = prepare(state.db, "UPDATE projects SET parent_id=? WHERE id=?");
  if (!update) return std::move(update).error();
  if (parent) {
    update->bind(1, *parent);
  } else {
    update->bind_null(1);
  }
  update->bind(2, project);
  TOVI_TRY(update->run());
  return tx->commit();
}

Result<Json> all_tags(AppState& state) {
  // Counting x.asset_id rather than rows gives 0 for a tag without links, which the left join
  // still returns.
  auto rows = query_json_rows(
      state, "SELECT t.name,count(x.asset_id) c FROM tags t LEFT JOIN asset_tags x ON x.tag_id=t.id GROUP BY t.id", {});
  if (!rows) return std::move(rows).error();
  return Json(std::move(*rows));
}

}  // namespace tovi
