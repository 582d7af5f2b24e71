#include "core/runtime/file_ownership.h"

#include <sys/stat.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/diagnostics.h"
#include "core/runtime/file_index.h"
#include "core/runtime/open_checks.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

// Every (board, asset) pair that boards reference: the elements of a
// board's "nodes" array that are objects of "type" "asset". A board whose
// data is not JSON, and a node that is not an object, reference nothing.
constexpr std::string_view kBoardReferences =
    "SELECT b.id AS zurar_id,"
    "json_extract(CASE WHEN n.type='object' THEN n.value ELSE '{}' END,'$.asset') AS asset_id "
    "FROM tovi_boards b,"
    "json_each(CASE WHEN json_valid(b.data) THEN b.data ELSE '{}' END,'$.nodes') n "
    "WHERE json_type(CASE WHEN json_valid(b.data) THEN b.data ELSE '{}' END,'$.nodes')='array' "
    "AND json_extract(CASE WHEN n.type='object' THEN n.value ELSE '{}' END,'$.type')='asset'";

// The assets that stand for the file at ?1 (a normalised path text), as
// their own file or as one of their versions.
constexpr std::string_view kFileOwners =
    "WITH owners(asset_id) AS ("
    "SELECT f.asset_id FROM file_locations l JOIN asset_files f ON f.file_id=l.file_id "
    "WHERE l.absolute_path=?1 "
    "UNION SELECT v.asset_id FROM file_locations l JOIN asset_versions v ON v.file_id=l.file_id "
    "WHERE l.absolute_path=?1) ";

std::string sql_of(std::initializer_list<std::string_view> parts) {
  std::string sql;
  for (std::string_view part : parts) sql += part;
  return sql;
}

Result<bool> exists_for_path(AppState& state, std::string_view sql, const std::string& path,
                             std::optional<int64_t> asset_id = std::nullopt) {
  auto stmt = prepare(state.db, sql);
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, path);
  if (asset_id) stmt->bind(2, *asset_id);
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  return *row && stmt->int64(0) != 0;
}

bool metadata_readable(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Moves the index entry of one staged removal in a savepoint of its own.
// A row that cannot be settled (its paths are recorded for other files,
// for instance) must not keep the library from opening: it is left as it
// is, staged file and entry included, so nothing of it is lost, and the
// failure goes to the diagnostics. Only a savepoint that cannot be
// opened or closed, which means the database itself fails, is an error.
Status settle_staged_removal(AppState& state, const std::string& source, const std::string& dest) {
  TOVI_TRY(exec_batch(state.db, "SAVEPOINT staged_removal"));
  auto moved = move_file_location(state, source, dest);
  if (!moved) {
    std::fprintf(stderr, "回收站文件的索引未能更新，已保留原记录：%s\n", moved.error().joined().c_str());
    record_diagnostic_event(DiagnosticCode::kStorageBackfillFailed);
    TOVI_TRY(exec_batch(state.db, "ROLLBACK TO staged_removal"));
  }
  return exec_batch(state.db, "RELEASE staged_removal");
}

}  // namespace

Result<int64_t> shared_file_owner(AppState& state, int64_t asset_id) {
  auto indexed = table_exists(state.db, "file_locations");
  if (!indexed) return std::move(indexed).error();
  if (!*indexed) return asset_id;
  auto stmt = prepare(state.db,
                      "SELECT f.asset_id FROM assets a "
                      "JOIN asset_versions v ON v.id=a.primary_version_id AND v.asset_id=a.id "
                      "JOIN asset_files f ON f.file_id=v.file_id "
                      "JOIN assets p ON p.id=f.asset_id AND p.missing=0 "
                      "WHERE a.id=? ORDER BY f.asset_id LIMIT 1");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, asset_id);
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  return *row ? stmt->int64(0) : asset_id;
}

Result<bool> file_in_use(AppState& state, const fs::path& path) {
  const std::string p = path_text(normalize_path(path));
  static const std::string live_sql = sql_of({kFileOwners,
                                              "SELECT EXISTS(SELECT 1 FROM owners o JOIN assets a ON a.id=o.asset_id "
                                              "WHERE a.missing IN (0,1))"});
  auto live = exists_for_path(state, live_sql, p);
  if (!live || *live) return live;

  auto boards = table_exists(state.db, "tovi_boards");
  if (!boards) return std::move(boards).error();
  if (!*boards) return false;
  // A board keeps its media whatever state the asset is in.
  static const std::string board_sql = sql_of({kFileOwners,
                                               "SELECT EXISTS(SELECT 1 FROM owners o WHERE o.asset_id IN "
                                               "(SELECT asset_id FROM (",
                                               kBoardReferences, ")))"});
  return exists_for_path(state, board_sql, p);
}

Result<bool> zurar_media_refs(AppState& state, int64_t asset_id, const std::optional<std::string>& board_id) {
  if (asset_id <= 0) return false;
  auto boards = table_exists(state.db, "tovi_boards");
  if (!boards) return std::move(boards).error();
  if (!*boards) return false;
  static const std::string sql = sql_of(
      {"SELECT EXISTS(SELECT 1 FROM (", kBoardReferences, ") WHERE asset_id=?1 AND (?2 IS NULL OR zurar_id=?2))"});
  auto stmt = prepare(state.db, sql);
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, asset_id);
  if (board_id) {
    stmt->bind(2, *board_id);
  } else {
    stmt->bind_null(2);
  }
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  return *row && stmt->int64(0) != 0;
}

Result<bool> file_held_for_undo(AppState& state, const fs::path& path, int64_t asset_id) {
  const std::string p = path_text(normalize_path(path));
  static const std::string sql =
      sql_of({kFileOwners,
              "SELECT EXISTS(SELECT 1 FROM owners o JOIN assets a ON a.id=o.asset_id "
              "WHERE o.asset_id<>?2 AND ("
              "(a.missing=2 AND EXISTS(SELECT 1 FROM native_removed r WHERE r.id=a.id)) OR "
              "(a.missing=3 AND EXISTS(SELECT 1 FROM native_undo u,"
              "json_each(CASE WHEN json_valid(u.data) THEN u.data ELSE '{}' END,'$.assets') j "
              "WHERE CAST(j.value AS INTEGER)=a.id))))"});
  return exists_for_path(state, sql, p, asset_id);
}

Status reconcile_staged_removals(AppState& state) {
  auto staged = table_exists(state.db, "native_removed");
  if (!staged) return std::move(staged).error();
  if (!*staged) return {};

  struct Removal {
    std::string source;
    std::string dest;
  };
  std::vector<Removal> removals;
  {
    auto stmt = prepare(state.db, "SELECT source,dest FROM native_removed");
    if (!stmt) return std::move(stmt).error();
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      removals.push_back({stmt->text(0), stmt->text(1)});
    }
  }

  auto tx = begin_immediate(state.db);
  if (!tx) return std::move(tx).error();
  for (const Removal& removal : removals) {
    // The file left its place and reached the staging folder, but the crash
    // came before the index followed it.
    if (metadata_readable(removal.source) || !metadata_readable(removal.dest)) continue;
    TOVI_TRY(settle_staged_removal(state, removal.source, removal.dest));
  }
  return tx->commit();
}

namespace {

// Whether any asset may lack its file: a count of each table instead of a
// walk of every asset, which at a million assets costs every start seconds.
// An asset_files row always names an asset (every connection enforces the
// reference, and an asset with a row cannot be deleted), so equal counts
// mean every asset has its row.
Result<bool> assets_may_lack_files(AppState& state) {
  auto unlinked = query_count(state.db,
                              "SELECT (SELECT count(*) FROM assets) <> (SELECT count(*) FROM asset_files) "
                              "OR EXISTS(SELECT 1 FROM asset_versions WHERE file_id IS NULL)");
  if (!unlinked) return std::move(unlinked).error();
  return *unlinked != 0;
}

}  // namespace

Status backfill_asset_files(AppState& state) {
  auto may_lack = assets_may_lack_files(state);
  if (!may_lack) return std::move(may_lack).error();
  std::vector<int64_t> ids;
  if (*may_lack) {
    auto stmt = prepare(state.db,
                        "SELECT a.id FROM assets a "
                        "WHERE NOT EXISTS(SELECT 1 FROM asset_files f WHERE f.asset_id=a.id) "
                        "OR EXISTS(SELECT 1 FROM asset_versions v WHERE v.asset_id=a.id AND v.file_id IS NULL) "
                        "ORDER BY a.id");
    if (!stmt) return std::move(stmt).error();
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      ids.push_back(stmt->int64(0));
    }
  }
  if (!ids.empty()) {
    auto tx = begin_immediate(state.db);
    if (!tx) return std::move(tx).error();
    for (int64_t id : ids) TOVI_TRY(link_asset_file(state, id));
    TOVI_TRY(tx->commit());
  }
  return reconcile_staged_removals(state);
}

}  // namespace tovi
