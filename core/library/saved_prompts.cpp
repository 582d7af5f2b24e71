/*
 * Each function here turns a request from the page into one or two SQL statements on the state's
 * connection and hands back JSON or the database error. The two saves are upserts: a NULL id lets
 * SQLite choose the key, a given id inserts or updates that row. A chosen key is read back from
 * the connection afterwards, so no other insert may come between the statement and the answer.
 * Deleting a category changes two tables and therefore runs in a transaction.
 */
#include "core/library/saved_prompts.h"

#include <optional>

#include "core/runtime/db.h"
#include "core/runtime/json_rows.h"
#include "shared/platform_desktop.h"

namespace tovi {
namespace {

// An optional integer member as a bound value: NULL when it is none.
Json int_member_or_null(const Json& object, const char* key) {
  // When json_int yields nothing, NULL is bound rather than 0, so an uncategorised prompt is not
  // filed under a category 0.
  const std::optional<int64_t> value = json_int(json_member(object, key));
  return value ? Json(*value) : Json();
}

}  // namespace

Result<Json> prompts_all(AppState& state) {
  auto cats = query_json_rows(state, "SELECT * FROM prompt_cats ORDER BY sort,id", {});
  if (!cats) return std::move(cats).error();
  // The test a.missing=0 belongs to the join, not to a WHERE: a prompt whose asset is missing
  // stays listed, with asset_tv 0 and an empty asset_kind. thumb_local is the thumbnail's
  // updated_at when local_rel is filled, otherwise 0.
  auto prompts = query_json_rows(
      state,
      "SELECT p.*, coalesce(pt.thumb_url,'') AS thumb_url, CASE WHEN coalesce(pt.local_rel,'')<>'' THEN "
      "pt.updated_at ELSE 0 END AS thumb_local, coalesce(a.tv,0) AS asset_tv, coalesce(a.status,0) AS asset_status, "
      "coalesce(a.kind,'') AS asset_kind FROM prompts p LEFT JOIN prompt_thumbs pt ON pt.prompt_id=p.id LEFT JOIN "
      "assets a ON a.id=p.asset_id AND a.missing=0 ORDER BY p.created_at DESC, p.id DESC",
      {});
  if (!prompts) return std::move(prompts).error();
  return Json{{"cats", std::move(*cats)}, {"prompts", std::move(*prompts)}};
}

Result<Json> save_prompt(AppState& state, const Json& prompt) {
  const Json id = int_member_or_null(prompt, "id");
  // The update leaves asset_id and created_at alone: a prompt keeps the
  // result it was first shown with.
  auto saved =
      execute_json(state,
                   "INSERT INTO prompts(id,title,text,model,cat_id,asset_id,created_at) VALUES(?,?,?,?,?,?,?) "
                   "ON CONFLICT(id) DO UPDATE SET title=excluded.title,text=excluded.text,"
                   "model=excluded.model,cat_id=excluded.cat_id",
                   {id, member_text(prompt, "title"), member_text(prompt, "text"), member_text(prompt, "model"),
                    int_member_or_null(prompt, "cat_id"), int_member_or_null(prompt, "asset_id"), now_ms()});
  if (!saved) return std::move(saved).error();
  // An upsert that ends as an update leaves last_insert_rowid at some earlier insert, so a given
  // id is answered as it is: saving id 7 answers 7.
  return Json{{"ok", true}, {"id", id.is_null() ? Json(sqlite3_last_insert_rowid(state.db.get())) : id}};
}

Status delete_prompt(AppState& state, const Json& id) {
  auto deleted = execute_json(state, "DELETE FROM prompts WHERE id=?", {id});
  if (!deleted) return std::move(deleted).error();
  return {};
}

Result<Json> save_prompt_category(AppState& state, const Json& category) {
  const Json id = int_member_or_null(category, "id");
  // A category keeps its place in the tree when it is saved again.
  auto saved = execute_json(state,
                            "INSERT INTO prompt_cats(id,name,parent_id) VALUES(?,?,?) ON CONFLICT(id) DO UPDATE SET "
                            "name=excluded.name",
                            {id, member_text(category, "name"), int_member_or_null(category, "parent_id")});
  if (!saved) return std::move(saved).error();
  return Json{{"ok", true}, {"id", id.is_null() ? Json(sqlite3_last_insert_rowid(state.db.get())) : id}};
}

Status delete_prompt_category(AppState& state, const Json& id) {
  // Only one level below the category is reached: the tree the page builds
  // has two levels.
  auto tx = begin_deferred(state.db);
  if (!tx) return std::move(tx).error();
  // Prompts are released before the delete because the subquery finds child categories through
  // rows the delete removes. For category 3 with child 8, prompts in either lose their cat_id,
  // then both categories go.
  auto released = execute_json(
      state,
      "UPDATE prompts SET cat_id=NULL WHERE cat_id=?1 OR cat_id IN(SELECT id FROM prompt_cats WHERE parent_id=?1)",
      {id});
  if (!released) return std::move(released).error();
  auto deleted = execute_json(state, "DELETE FROM prompt_cats WHERE id=?1 OR parent_id=?1", {id});
  if (!deleted) return std::move(deleted).error();
  return tx->commit();
}

Result<Json> all_models(AppState& state) {
  auto read = prepare(state.db, "SELECT DISTINCT model FROM assets WHERE model IS NOT NULL AND model<>''");
  if (!read) return std::move(read).error();
  Json models = Json::array();
  for (;;) {
    auto row = read->step();
    if (!row) return std::move(row).error();
    if (!*row) return models;
    // Stored text may hold broken UTF-8, which JSON cannot carry.
    models.push_back(to_valid_utf8(read->text(0)));
  }
}

}  // namespace tovi
