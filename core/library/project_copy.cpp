#include "core/library/project_copy.h"

#include <string>

#include "core/library/projects.h"
#include "core/runtime/db.h"
#include "shared/text.h"

namespace tovi {
namespace {

Result<std::string> project_name(Connection& db, int64_t project) {
  auto read = prepare(db, "SELECT name FROM projects WHERE id=?");
  if (!read) return std::move(read).error();
  read->bind(1, project);
  auto row = read->step();
  if (!row) return std::move(row).error();
  if (!*row || read->is_null(0)) return UserError("找不到项目");
  return read->text(0);
}

Result<bool> project_name_taken(Connection& db, const std::string& name) {
  auto taken = prepare(db, "SELECT EXISTS(SELECT 1 FROM projects WHERE name=?)");
  if (!taken) return std::move(taken).error();
  taken->bind(1, name);
  auto row = taken->step();
  if (!row) return std::move(row).error();
  return *row && taken->int64(0) != 0;
}

// The first free name of the row "<name> 副本", "<name> 副本 2", ...
// ensure_project stores names trimmed and answers an existing project of
// the same name, so the candidates are trimmed before they are tested:
// a copy must never land in a project that is already there.
Result<std::string> free_copy_name(Connection& db, const std::string& name) {
  const std::string first = trim_unicode_space(name + " 副本");
  std::string candidate = first;
  for (int64_t n = 2;; ++n) {
    auto taken = project_name_taken(db, candidate);
    if (!taken) return std::move(taken).error();
    if (!*taken) return candidate;
    candidate = first + " " + std::to_string(n);
  }
}

}  // namespace

Result<Json> duplicate_project(AppState& state, int64_t project) {
  // One write: the name chosen is still free when the project is created,
  // and a failure anywhere leaves neither project nor links.
  auto tx = begin_immediate(state.db);
  if (!tx) return std::move(tx).error();
  auto name = project_name(state.db, project);
  if (!name) return std::move(name).error();
  auto copy_name = free_copy_name(state.db, *name);
  if (!copy_name) return std::move(copy_name).error();
  auto copy = ensure_project(state.db, *copy_name);
  if (!copy) return std::move(copy).error();

  auto links = prepare(state.db,
                       "INSERT OR IGNORE INTO asset_projects(asset_id,project_id) SELECT x.asset_id,? FROM "
                       "asset_projects x JOIN assets a ON a.id=x.asset_id WHERE x.project_id=?");
  if (!links) return std::move(links).error();
  links->bind(1, *copy).bind(2, project);
  TOVI_TRY(links->run());
  TOVI_TRY(tx->commit());
  return Json{{"id", *copy}, {"name", *copy_name}};
}

}  // namespace tovi
