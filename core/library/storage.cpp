/*
 * Lists the storage roots and rewrites absolute paths in the database after their files have
 * moved; files are read here but not moved or changed. storage_reconnect checks the root and its
 * recorded files in the new folder, then opens a transaction in which relocate_storage rewrites
 * the paths and the affected assets are indexed again. relocate_storage opens no transaction
 * itself, so a caller that needs all or nothing must hold one. Its restore flag limits the rewrite
 * to managed folders and owned roots, but adds a second attempt for paths that spell the old root
 * differently.
 */
#include "core/library/storage.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/library/fts.h"
#include "core/runtime/file_index.h"
#include "core/runtime/open_checks.h"
#include "shared/hash.h"
#include "shared/paths.h"
#include "shared/platform_files.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

// Both names are spliced into SQL text, so they must come from the fixed list or have passed
// plain_identifier.
struct PathColumn {
  std::string table;
  std::string column;
};

// The stored absolute paths, in the order they are rewritten.
constexpr const char* kPathColumns[][2] = {
    {"assets", "path"},
    {"assets", "dir"},
    {"sources", "path"},
    {"asset_versions", "path"},
    {"file_locations", "absolute_path"},
    {"storage_roots", "path"},
    {"tovi_zurar_docs", "path"},
    {"tovi_capture", "file"},
    {"native_removed", "source"},
    {"native_removed", "dest"},
    {"recording_sessions", "directory"},
    {"recording_sessions", "final_path"},
};

// Names spliced into SQL come from the schema itself; anything but letters,
// digits and "_" is refused rather than quoted.
bool plain_identifier(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// A missing table or column answers false, not an error, which lets relocate_storage skip columns
// this database does not have.
Result<bool> column_exists(Connection& db, const std::string& table, const std::string& column) {
  auto present = table_exists(db, table);
  if (!present) return std::move(present).error();
  if (!*present) return false;
  auto stmt = prepare(db, "SELECT EXISTS(SELECT 1 FROM pragma_table_info(?) WHERE name=?)");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, table).bind(2, column);
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  return *row && stmt->int64(0) != 0;
}

// The fixed columns, then every further "..._files" table's `path`.
Result<std::vector<PathColumn>> path_columns(Connection& db) {
  std::vector<PathColumn> out;
  for (const auto& [table, column] : kPathColumns) out.push_back({table, column});
  auto stmt = prepare(db, "SELECT name FROM sqlite_master WHERE type='table' AND name LIKE '%_files'");
  if (!stmt) return std::move(stmt).error();
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    std::string name = stmt->text(0);
    // In LIKE the underscore stands for one arbitrary character, so a table named "my-files" is
    // returned too and is dropped here by plain_identifier.
    if (name == "media_files" || name == "asset_files" || !plain_identifier(name)) continue;
    out.push_back({std::move(name), "path"});
  }
  return out;
}

bool is_managed_name(std::string_view name) {
  return std::find(kManagedFolders.begin(), kManagedFolders.end(), name) != kManagedFolders.end();
}

// True when `path` lies below `root` in one of the managed folders (the
// folder itself included), by text. A "." or ".." part could lead the text
// back out of the folder it names first, so such a path is never inside.
bool in_managed_folder(std::string_view path, std::string_view root) {
  const auto rel = rebase_path(path, root, "");
  if (!rel) return false;
  for (size_t pos = 0; pos <= rel->size();) {
    size_t end = rel->find('/', pos);
    if (end == std::string::npos) end = rel->size();
    const std::string_view part = std::string_view(*rel).substr(pos, end - pos);
    if (part == "." || part == "..") return false;
    pos = end + 1;
  }
  // For the folder itself there is no slash, find gives npos and substr keeps the whole text, so
  // it counts as inside.
  return is_managed_name(std::string_view(*rel).substr(0, rel->find('/')));
}

// Empty parts are dropped: "/a//b/" gives "a" and "b".
std::vector<std::string> split_names(std::string_view path) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (end > pos) names.emplace_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return names;
}

// The restore's second chance for a path the text rebase missed because the
// old root was spelled differently (a "." part, a link): the nearest
// ancestor below which the path enters a managed folder and whose normal
// form is the old root's.
std::optional<std::string> fallback_rebase(const std::string& stored, const fs::path& normal_old_root,
                                           std::string_view new_root, bool is_roots_table) {
  if (stored.empty() || stored.front() != '/') return std::nullopt;
  const std::vector<std::string> names = split_names(stored);
  if (std::find(names.begin(), names.end(), "..") != names.end()) return std::nullopt;
  // A root's own path names no managed folder to search for, so here the whole path has to equal
  // the old root once normalised.
  if (is_roots_table) {
    if (normalize_path(stored) == normal_old_root) return std::string(new_root);
    return std::nullopt;
  }
  // Tries the deepest managed name first and moves up when the part above it is not the old root,
  // since a subfolder may carry the same name. With M a managed name, old root /data/lib and new
  // root /new, "/data/./lib/M/x.png" matches at M: /data/./lib normalises to /data/lib, and the
  // result is /new/M/x.png.
  for (size_t k = names.size(); k-- > 0;) {
    if (!is_managed_name(names[k])) continue;
    fs::path ancestor("/");
    for (size_t i = 0; i < k; ++i) ancestor /= names[i];
    if (normalize_path(ancestor) != normal_old_root) continue;
    fs::path result(new_root);
    for (size_t i = k; i < names.size(); ++i) result /= names[i];
    return result.string();
  }
  return std::nullopt;
}

struct StoredPath {
  int64_t rowid = 0;
  std::string text;
};

// Rows are collected in full before relocate_column updates any, so the SELECT is not walking a
// table while it changes. During a restore, roots of another kind than 'owned' are left out and
// keep their paths.
Result<std::vector<StoredPath>> stored_paths(Connection& db, const PathColumn& target, bool restore) {
  const bool owned_only = restore && target.table == "storage_roots";
  const std::string sql = "SELECT rowid," + target.column + " FROM " + target.table + " WHERE " + target.column +
                          " IS NOT NULL" + (owned_only ? " AND kind='owned'" : "");
  auto stmt = prepare(db, sql);
  if (!stmt) return std::move(stmt).error();
  std::vector<StoredPath> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    // NULLs are already filtered out; a number or blob in a path column stops the whole relocation
    // instead of being converted.
    if (sqlite3_column_type(stmt->get(), 1) != SQLITE_TEXT)
      return UserError("数据库字段不是文本：" + target.table + "." + target.column);
    rows.push_back({stmt->int64(0), stmt->text(1)});
  }
  return rows;
}

Status relocate_column(Connection& db, const PathColumn& target, std::string_view old_root, std::string_view new_root,
                       bool restore, const std::optional<fs::path>& normal_old_root) {
  auto rows = stored_paths(db, target, restore);
  if (!rows) return std::move(rows).error();
  const bool roots_table = target.table == "storage_roots";
  // Root rows are exempt from the managed folder test, because a root is the parent of those
  // folders and would fail it.
  const bool filtered = restore && !roots_table;
  const std::string update_sql = "UPDATE " + target.table + " SET " + target.column + "=? WHERE rowid=?";
  for (const StoredPath& row : *rows) {
    std::optional<std::string> moved = rebase_path(row.text, old_root, new_root);
    // In a restore, a path below the old root but outside the managed folders is not accepted from
    // the text rebase; unless the fallback finds a managed place for it, the row stays as it is.
    if (moved && filtered && !in_managed_folder(*moved, new_root)) moved.reset();
    if (!moved && restore && normal_old_root) {
      moved = fallback_rebase(row.text, *normal_old_root, new_root, roots_table);
      if (moved && filtered && !in_managed_folder(*moved, new_root)) moved.reset();
    }
    if (!moved) continue;
    auto update = prepare(db, update_sql);
    if (!update) return std::move(update).error();
    update->bind(1, *moved).bind(2, row.rowid);
    TOVI_TRY(update->run());
  }
  return {};
}

// An empty hash means none was recorded, and verify_moved_file then settles for the size.
struct RootFile {
  std::string relative_path;
  int64_t size = 0;
  std::string hash;
};

Result<std::vector<RootFile>> root_files(Connection& db, int64_t root_id) {
  auto stmt = prepare(db,
                      "SELECT l.relative_path,f.size,f.hash FROM file_locations l JOIN media_files f ON f.id=l.file_id "
                      "WHERE l.root_id=?");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, root_id);
  std::vector<RootFile> files;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    files.push_back({stmt->text(0), stmt->int64(1), stmt->is_null(2) ? std::string() : stmt->text(2)});
  }
  return files;
}

// Every file must be found whole below the new folder before anything is
// written: a wrong pick must not leave the library pointing at it.
Status verify_moved_file(const fs::path& folder, const RootFile& file) {
  // relative_path() strips a leading slash; joining an absolute path would discard `folder` and
  // test a file somewhere else.
  const fs::path candidate = folder / fs::path(file.relative_path).relative_path();
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link fails the regular file test below even if
  // its target matches.
  if (::lstat(candidate.c_str(), &st) != 0) {
    const int err = errno;
    return UserError("新目录缺少 " + path_text(candidate), {std::strerror(err)});
  }
  // The size comes first because it is cheap: a file of the wrong length is refused without being
  // read for its hash.
  if (!S_ISREG(st.st_mode) || st.st_size != file.size) return UserError("新目录文件大小不符：" + path_text(candidate));
  if (file.hash.empty()) return {};
  auto hash = sha256_file(candidate);
  if (!hash) return std::move(hash).error();
  if (*hash != file.hash) return UserError("新目录文件校验不符：" + path_text(candidate));
  return {};
}

}  // namespace

// count(l.file_id) skips the NULL that the LEFT JOIN yields for a root without files, giving 0
// where count(*) would give 1. `online` says that the path exists at this moment, not that its
// files are there.
Result<Json> storage_roots(AppState& state) {
  auto stmt = prepare(state.db,
                      "SELECT r.id,r.path,r.kind,count(l.file_id) FROM storage_roots r "
                      "LEFT JOIN file_locations l ON l.root_id=r.id GROUP BY r.id ORDER BY r.id");
  if (!stmt) return std::move(stmt).error();
  Json roots = Json::array();
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    const std::string path = stmt->text(1);
    struct stat st;
    const bool online = !path.empty() && ::stat(path.c_str(), &st) == 0;
    roots.push_back(Json{{"id", stmt->int64(0)},
                         {"path", to_valid_utf8(path)},
                         {"kind", to_valid_utf8(stmt->text(2))},
                         {"files", stmt->int64(3)},
                         {"online", online}});
  }
  return roots;
}

Result<Json> storage_reconnect(AppState& state, const JsonArgs& args) {
  const int64_t root_id = int_or_zero(arg_at(args, 0));
  const std::string given = text_or_empty(arg_at(args, 1));

  std::string old_root;
  {
    auto stmt = prepare(state.db, "SELECT path,kind FROM storage_roots WHERE id=?");
    if (!stmt) return std::move(stmt).error();
    stmt->bind(1, root_id);
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) return missing_error("存储位置 " + std::to_string(root_id));
    // Just linked roots may be reconnected; managed ones move through a restore, which filters
    // paths differently.
    if (stmt->text(1) != "linked") return UserError("应用托管根目录通过完整恢复迁移，不能作为外部来源重连");
    old_root = stmt->text(0);
  }

  auto folder = canonical_path(given);
  if (!folder) return std::move(folder).error();
  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) return UserError("请选择已有目录");
  if (*folder == fs::path(old_root)) return UserError("新旧目录相同");

  auto files = root_files(state.db, root_id);
  if (!files) return std::move(files).error();
  // Without recorded files there is nothing to prove that the chosen folder is the right one.
  if (files->empty()) return UserError("此来源没有文件");
  // One file without a hash is enough to lower the reported verification to size and relative
  // path.
  bool all_hashed = true;
  for (const RootFile& file : *files) {
    TOVI_TRY(verify_moved_file(*folder, file));
    if (file.hash.empty()) all_hashed = false;
  }

  const std::string new_root = folder->string();
  // The write lock is taken after the file checks, so hashing a large folder does not hold up
  // other writers. From here on, the paths and the search text become visible together at the
  // commit.
  auto tx = begin_immediate(state.db);
  if (!tx) return std::move(tx).error();
  // storage_roots.path is among the rewritten columns, so the root's own row needs no separate
  // update. With restore false, paths are rebased by text alone, without the managed folder
  // filter.
  TOVI_TRY(relocate_storage(state.db, old_root, new_root, false));
  // The indexed text of an asset includes its path.
  std::vector<int64_t> assets;
  {
    auto stmt = prepare(state.db,
                        "SELECT a.asset_id FROM asset_files a JOIN file_locations l ON l.file_id=a.file_id "
                        "WHERE l.root_id=?");
    if (!stmt) return std::move(stmt).error();
    stmt->bind(1, root_id);
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      assets.push_back(stmt->int64(0));
    }
  }
  // Indexing has to follow the relocation, or the old paths would go back into the search text.
  // The ids were gathered first, so no read is open while the index is written.
  for (int64_t id : assets) TOVI_TRY(reindex_asset_fts(state.db, id));
  TOVI_TRY(tx->commit());
  return Json{{"ok", true},
              {"files", static_cast<int64_t>(files->size())},
              {"path", path_text(*folder)},
              {"verification", all_hashed ? "sha256" : "size-and-relative-path"}};
}

Status relocate_storage(Connection& db, std::string_view old_root, std::string_view new_root, bool restore) {
  std::optional<fs::path> normal_old_root;
  // Worked out once for all columns. Without an absolute old root it stays empty, which turns the
  // fallback off.
  if (restore && fs::path(old_root).is_absolute()) normal_old_root = normalize_path(fs::path(old_root));
  auto targets = path_columns(db);
  if (!targets) return std::move(targets).error();
  for (const PathColumn& target : *targets) {
    auto present = column_exists(db, target.table, target.column);
    if (!present) return std::move(present).error();
    if (!*present) continue;
    TOVI_TRY(relocate_column(db, target, old_root, new_root, restore, normal_old_root));
  }
  return {};
}

}  // namespace tovi
