/*
 * Fills an empty library from another library's database file. The chosen file is opened read-only
 * and its schema checked, then its tables are read in one transaction. A single write transaction
 * on the running database spans the emptiness check, the row copies, the file backfill and the
 * text index, and is committed last, so an error on the way leaves the library as it was.
 */
#include "core/library/import_library.h"

#include <filesystem>
#include <string>
#include <vector>

#include "core/library/fts.h"
#include "core/runtime/db.h"
#include "core/runtime/file_ownership.h"
#include "core/runtime/open_checks.h"
#include "core/runtime/schema_guard.h"
#include "shared/files.h"
#include "shared/platform_files.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

constexpr const char* kRequiredTables[] = {"assets", "sources", "projects", "asset_projects", "tags", "asset_tags"};

// A library with content in any of these is not new: importing into it
// would mix two libraries.
constexpr const char* kMustBeEmpty[] = {"assets",  "sources",         "projects",   "prompt_cats",
                                        "prompts", "workspace_notes", "tovi_boards"};

// Order matters: a row of asset_tags names an asset and a tag, so both of those tables are copied
// before it. The text index is not copied but written anew from the copied rows.
constexpr const char* kCopiedTables[] = {"projects",       "sources",          "assets",       "tags",
                                         "asset_projects", "asset_tags",       "embeddings",   "prompt_cats",
                                         "prompts",        "workspace_notes",  "tovi_boards",  "tovi_zurar_docs",
                                         "asset_versions", "tovi_speech_meta", "tovi_passages"};

// Counts real tables only; a view of the same name reads as absent.
Result<bool> has_table(Connection& db, const char* name) {
  auto stmt = prepare(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, name);
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  return *row && stmt->int64(0) == 1;
}

// The columns of the other library's table, in its order, that the running
// library's table has too; a version's file is never taken over, the file
// index gives it anew.
Result<std::vector<std::string>> common_columns(Connection& from, Connection& to, const char* table) {
  std::vector<std::string> names;
  {
    auto stmt = prepare(from, "SELECT name FROM pragma_table_info(?)");
    if (!stmt) return std::move(stmt).error();
    stmt->bind(1, table);
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      names.push_back(stmt->text(0));
    }
  }
  std::vector<std::string> common;
  auto stmt = prepare(to, "SELECT count(*) FROM pragma_table_info(?) WHERE name=?");
  if (!stmt) return std::move(stmt).error();
  for (const std::string& name : names) {
    if (std::string_view(table) == "asset_versions" && name == "file_id") continue;
    stmt->bind(1, table).bind(2, name);
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    const bool shared = *row && stmt->int64(0) >= 1;
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this must
    // come before the next round.
    sqlite3_reset(stmt->get());
    if (shared) common.push_back(name);
  }
  return common;
}

// Copies every row of one table with its values as stored; answers the count.
Result<int64_t> copy_table(Connection& from, Connection& to, const char* table,
                           const std::vector<std::string>& columns) {
  // Both strings grow in step: for columns id and name, `list` holds the two quoted names and
  // `marks` is "?,?". A column that only the running library has is not named in the insert and
  // takes its default.
  std::string list;
  std::string marks;
  for (const std::string& column : columns) {
    if (!list.empty()) {
      list += ',';
      marks += ',';
    }
    list += quote_identifier(column);
    marks += '?';
  }
  auto insert = prepare(to, "INSERT INTO " + quote_identifier(table) + "(" + list + ") VALUES(" + marks + ")");
  if (!insert) return std::move(insert).error();
  auto select = prepare(from, "SELECT " + list + " FROM " + quote_identifier(table));
  if (!select) return std::move(select).error();
  int64_t count = 0;
  for (;;) {
    auto row = select->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    // Result columns count from 0 and parameters from 1. The positions match because both
    // statements were built from the same list.
    for (int i = 0; i < static_cast<int>(columns.size()); ++i)
      sqlite3_bind_value(insert->get(), i + 1, sqlite3_column_value(select->get(), i));
    TOVI_TRY(insert->run());
    sqlite3_reset(insert->get());
    ++count;
  }
  return count;
}

// Gathers the ids before any reindexing, because reindex_asset_fts updates the assets table that
// this select walks.
Result<std::vector<int64_t>> present_assets(Connection& db) {
  auto stmt = prepare(db, "SELECT id FROM assets WHERE missing=0");
  if (!stmt) return std::move(stmt).error();
  std::vector<int64_t> ids;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    ids.push_back(stmt->int64(0));
  }
  return ids;
}

}  // namespace

// Answers the number of asset rows copied, including those not present: with 10 rows of which 2
// have missing=2, it answers 10 and indexes 8.
Result<int64_t> import_library(AppState& state, const std::string& path) {
  const UserError not_another("请选择另一份已有资料库");
  if (path.empty() || !is_plain_file(path)) return not_another;
  auto chosen = canonical_path(path);
  if (!chosen) return std::move(chosen).error();
  // Both paths go through canonical_path, so the running library is recognised even when its path
  // is spelled differently.
  auto own = canonical_path(state.data_dir / "library.db");
  if (!own) return std::move(own).error();
  if (*chosen == *own) return not_another;

  auto from = open_database(chosen->string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, 20000);
  if (!from) return std::move(from).error();
  // Opened read-only and only read: a trigger of a name the schema uses
  // never fires here, whatever its body; anything else unknown is refused.
  auto foreign = foreign_schema_objects(*from);
  if (!foreign) return std::move(foreign).error();
  for (const SchemaObject& object : *foreign)
    if (!object.redefined) return UserError("所选数据库含本程序不会创建的" + schema_object_label(object) + "，未导入");
  for (const char* table : kRequiredTables) {
    auto present = has_table(*from, table);
    if (!present) return std::move(present).error();
    if (!*present) return UserError(std::string("所选数据库缺少 ") + table);
  }
  // One read transaction: the other file is seen as of one moment.
  auto read = begin_deferred(*from);
  if (!read) return std::move(read).error();

  // Taken before the emptiness check, so no other connection can add rows between the count and
  // the copy.
  auto tx = begin_immediate(state.db);
  if (!tx) return std::move(tx).error();
  for (const char* table : kMustBeEmpty) {
    auto present = table_exists(state.db, table);
    if (!present) return std::move(present).error();
    // A table that the running library lacks counts as empty.
    if (!*present) continue;
    auto rows = query_count(state.db, "SELECT count(*) FROM " + quote_identifier(table));
    if (!rows) return std::move(rows).error();
    if (*rows > 0) return UserError("请在空的原生资料库中执行首次迁移，现有内容已保留");
  }

  int64_t assets = 0;
  for (const char* table : kCopiedTables) {
    auto present = has_table(*from, table);
    if (!present) return std::move(present).error();
    if (!*present) continue;
    auto columns = common_columns(*from, state.db, table);
    if (!columns) return std::move(columns).error();
    if (columns->empty()) continue;
    auto copied = copy_table(*from, state.db, table, *columns);
    if (!copied) return std::move(copied).error();
    if (std::string_view(table) == "assets") assets = *copied;
  }

  // Has to follow the copy, since asset_versions rows arrive without their file_id.
  TOVI_TRY(backfill_asset_files(state));
  // Imported assets must be found by text now, not after a later start.
  auto ids = present_assets(state.db);
  if (!ids) return std::move(ids).error();
  // Joins the open transaction, so the index rows commit or roll back with the copied assets. The
  // tags must already be copied, as their names go into the row.
  for (int64_t id : *ids) TOVI_TRY(reindex_asset_fts(state.db, id));
  TOVI_TRY(tx->commit());
  // Nothing was written to the other file; this only ends the read.
  read->rollback();
  return assets;
}

}  // namespace tovi
