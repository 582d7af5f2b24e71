#include "core/library/selection_summary.h"

#include "core/runtime/json_rows.h"

namespace tovi {

Result<Json> selection_summary(AppState& state, const Json& ids) {
  // Bound as one JSON text and read back with json_each: the IN over it is
  // a set, so an id given twice counts once in every query below.
  const Json selection = to_compact(Json(id_list(ids)));
  auto totals = query_json_rows(state,
                                "SELECT count(*) count,coalesce(sum(size),0) size,"
                                "CASE WHEN count(DISTINCT atype)=1 AND count(atype)=count(*) THEN min(atype) END atype,"
                                "CASE WHEN count(DISTINCT model)=1 AND count(model)=count(*) THEN min(model) END model "
                                "FROM assets WHERE id IN (SELECT value FROM json_each(?))",
                                {selection});
  if (!totals) return std::move(totals).error();
  if (totals->empty()) return Json();
  Json summary = std::move(totals->front());
  const Json count = summary["count"];
  if (int_or_zero(count) == 0) return Json();

  // Shared means linked to as many of the selection as it holds assets.
  auto tags = query_json_rows(state,
                              "SELECT t.name FROM tags t JOIN asset_tags x ON x.tag_id=t.id WHERE x.asset_id "
                              "IN(SELECT value FROM json_each(?)) GROUP BY t.id HAVING count(*)=? ORDER BY t.name",
                              {selection, count});
  if (!tags) return std::move(tags).error();
  Json names = Json::array();
  for (const Json& row : *tags) names.push_back(row["name"]);
  summary["tags"] = std::move(names);

  auto projects = query_json_rows(state,
                                  "SELECT p.id,p.name FROM projects p JOIN asset_projects x ON x.project_id=p.id "
                                  "WHERE x.asset_id IN(SELECT value FROM json_each(?)) GROUP BY p.id HAVING "
                                  "count(*)=? ORDER BY p.id",
                                  {selection, count});
  if (!projects) return std::move(projects).error();
  summary["projects"] = Json(std::move(*projects));
  return summary;
}

}  // namespace tovi
