/*
 * Keeps the index that ties assets and their versions to files on disk, each file recorded by a
 * storage root, a path relative to it and the absolute path. Paths are normalised before they are
 * registered or moved, because rows are found by comparing text. Registering finds or makes the
 * file row, then its root and its location; linking attaches the resulting id to an asset and its
 * versions, and later operations follow that id to check, move, forget or resolve the file.
 * Several of these steps write to more than one table and open no transaction themselves, so the
 * caller must hold one. Where a library has no index tables, the functions that allow for it do
 * nothing or use the path stored with the asset.
 */
#include "core/runtime/file_index.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "core/runtime/open_checks.h"
#include "shared/platform_desktop.h"
#include "shared/platform_files.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

// The names of a path without the empty part a trailing slash leaves.
std::vector<fs::path> components_of(const fs::path& path) {
  // Iterating "/a/b/" yields "/", "a", "b" and an empty part. Dropping the last makes it compare
  // equal to "/a/b".
  std::vector<fs::path> parts;
  for (const fs::path& part : path)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

// `path` below `root` as a relative path, or none when it is not below it.
std::optional<fs::path> relative_below(const fs::path& path, const fs::path& root) {
  // Compares whole names, so "/lib/media2" is not below "/lib/media" although the text starts the
  // same. The comparison is purely lexical and does not resolve "..", so both paths should already
  // be in normal form.
  const auto parts = components_of(path);
  const auto root_parts = components_of(root);
  if (parts.size() < root_parts.size()) return std::nullopt;
  for (size_t i = 0; i < root_parts.size(); ++i)
    if (parts[i] != root_parts[i]) return std::nullopt;
  // Stays empty when both paths are the same. That is a valid result, different from none, and
  // callers that need something strictly below the root must test for it.
  fs::path rest;
  for (size_t i = root_parts.size(); i < parts.size(); ++i) rest /= parts[i];
  return rest;
}

// Decimal text of a signed 128-bit number.
std::string decimal_text(__int128 value) {
  if (value == 0) return "0";
  const bool negative = value < 0;
  // Negating the lowest 128-bit value directly would overflow, so one is added before the negation
  // and again after it: -5 becomes -4, then 4, then 5.
  unsigned __int128 rest = negative ? static_cast<unsigned __int128>(-(value + 1)) + 1 : value;
  std::string digits;
  // Digits come out lowest first and are each put at the front.
  for (; rest > 0; rest /= 10) digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(rest % 10)));
  return negative ? "-" + digits : digits;
}

MediaFileFacts facts_of(const struct stat& st) {
  // Whole nanoseconds since the epoch: 5 s and 7 ns give "5000000007". The product is formed in
  // 128 bits because a large second count would overflow 64. The text is compared with stored
  // observed_mtime values, so another format would make unchanged files look changed.
  const __int128 nanos = static_cast<__int128>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return MediaFileFacts{static_cast<int64_t>(st.st_size), decimal_text(nanos)};
}

// is_managed_path for a path already in normal form: the path is not
// canonicalised a second time, which matters for record_file_location's
// cost on large libraries.
bool managed_normal_path(const fs::path& library, const fs::path& normalized) {
  const auto below = relative_below(normalized, normalize_path(library));
  // The library folder itself is not managed. The test also has to come before begin() is read
  // below, since an empty path has no first name.
  if (!below || below->empty()) return false;
  const std::string first = below->begin()->native();
  for (std::string_view folder : kManagedFolders)
    if (first == folder) return true;
  return false;
}

// Yields the two ownership words stored in media_files. It judges by place alone: below one of the
// managed folders is "owned", everywhere else is "linked".
std::string_view ownership_for(AppState& state, const fs::path& normalized) {
  return managed_normal_path(state.data_dir, normalized) ? "owned" : "linked";
}

// The file-index statement `sql`, or none on a library older than the
// index. A statement that prepared once is kept by the connection, so the
// usual call costs no schema query; only a failed prepare asks the schema.
Result<std::optional<Stmt>> prepare_on_index(Connection& conn, std::string_view sql) {
  // There are three outcomes: a statement, none when the index is absent, or the first error when
  // file_locations exists and the statement failed for another reason. That one table stands for
  // the whole index, even for a statement that reads only storage_roots.
  auto stmt = prepare(conn, sql);
  if (stmt) return std::optional<Stmt>(std::move(stmt).value());
  auto present = table_exists(conn, "file_locations");
  if (!present) return std::move(present).error();
  if (!*present) return std::optional<Stmt>();
  return std::move(stmt).error();
}

// Shared by file_at and by the probe in record_file_location.
constexpr std::string_view kFileByPathSql = "SELECT file_id FROM file_locations WHERE absolute_path=?";

// The text must be in the form in which rows are stored, which is path_text of a normalised path.
// None means that the path is not registered, not that the lookup failed.
Result<std::optional<int64_t>> file_at(Connection& conn, const std::string& absolute) {
  auto stmt = prepare(conn, kFileByPathSql);
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, absolute);
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<int64_t>();
  return std::optional<int64_t>(stmt->int64(0));
}

}  // namespace

// A path counts as starting with itself.
bool path_starts_with(const fs::path& path, const fs::path& prefix) { return relative_below(path, prefix).has_value(); }

bool is_managed_path(const fs::path& library, const fs::path& path) {
  return managed_normal_path(library, normalize_path(path));
}

// Refuses only files recorded as owned. Without an index, for an unregistered path or for a linked
// file it has nothing to object to and returns success.
Status check_owned_file_inside(AppState& state, const fs::path& path) {
  auto stmt = prepare_on_index(state.db,
                               "SELECT f.ownership FROM file_locations l JOIN media_files f ON f.id=l.file_id "
                               "WHERE l.absolute_path=?");
  if (!stmt) return std::move(stmt).error();
  if (!*stmt) return {};
  Stmt& query = **stmt;
  query.bind(1, path.string());
  auto row = query.step();
  if (!row) return std::move(row).error();
  if (!*row || query.text(0) != "owned") return {};
  // The kernel's reading of the path (links, then ".."), not the lexical one.
  auto real = canonical_path(path);
  // A folder inside the library that is a link to somewhere else resolves to a place outside and
  // is refused. So is a path that cannot be resolved, because nothing then shows where the file
  // lies.
  if (real && managed_normal_path(state.data_dir, *real)) return {};
  return UserError("托管原件不在资料库的托管目录中，已拒绝操作：" + path_text(path));
}

Result<MediaFileFacts> media_file_facts(const fs::path& path) {
  struct stat st;
  // stat follows links, so a link to a regular file is described by its target.
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, because the lstat below may overwrite errno. That call tells a link that
    // leads nowhere from a file that is missing or cannot be read.
    const int err = errno;
    struct stat link;
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return UserError("媒体校验需要可读取的普通文件");
    return os_error(err, "无法读取文件：" + path_text(path));
  }
  if (!S_ISREG(st.st_mode)) return UserError("媒体校验需要可读取的普通文件");
  return facts_of(st);
}

// Looks at the open descriptor rather than the path, so the facts belong to the very file the
// caller holds even if the name is replaced meanwhile. The descriptor stays the caller's to close.
Status check_linked_file_unchanged(AppState& state, const fs::path& path, int fd) {
  auto stmt = prepare_on_index(state.db,
                               "SELECT f.id,f.ownership,f.size,f.observed_mtime FROM file_locations l "
                               "JOIN media_files f ON f.id=l.file_id WHERE l.absolute_path IN (?1,?2) "
                               "ORDER BY l.absolute_path=?1 DESC LIMIT 1");
  if (!stmt) return std::move(stmt).error();
  if (!*stmt) return {};
  Stmt& query = **stmt;
  // The path is looked up as given and in normal form. The ORDER BY term is 1 for the row that
  // matches the given text, so that row wins when both exist.
  query.bind(1, path.string()).bind(2, path_text(normalize_path(path)));
  auto row = query.step();
  if (!row) return std::move(row).error();
  // Unregistered and owned files pass; the comparison is for linked originals, which other
  // programs may edit.
  if (!*row || query.text(1) == "owned") return {};
  const int64_t file_id = query.int64(0);
  const MediaFileFacts recorded{query.int64(2), query.text(3)};

  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    return os_error(err, "无法读取文件：" + path_text(path));
  }
  // A row registered while its file could not be read has no time yet (the
  // checksum work fills it in); its size is all there is to compare.
  const MediaFileFacts found = facts_of(st);
  const bool same_time = recorded.observed_mtime.empty() || found.observed_mtime == recorded.observed_mtime;
  if (S_ISREG(st.st_mode) && found.size == recorded.size && same_time) return {};

  auto mark = prepare(state.db,
                      "UPDATE assets SET status=0 WHERE id IN (SELECT asset_id FROM asset_files WHERE file_id=?1 "
                      "UNION SELECT asset_id FROM asset_versions WHERE file_id=?1)");
  if (!mark) return std::move(mark).error();
  // Every asset that uses the file is marked, whether directly or through a version. The recorded
  // size and time stay as they are, so the next check refuses again until they are renewed. If the
  // caller rolls back its transaction after this error, the mark is lost with it.
  mark->bind(1, file_id);
  TOVI_TRY(mark->run());
  return UserError("外部原件的大小或修改时间与资料库记录不符，可能已被其他程序改动，已标记为已更改，本次未改动文件：" +
                   path_text(path));
}

// Picks the root in this order: the library folder for an owned file, the watched folder of the
// asset that has this path, and otherwise the folder holding the file. The row is then found or
// made.
Result<StorageRootRow> ensure_storage_root(AppState& state, const fs::path& path, std::string_view ownership) {
  std::optional<fs::path> root;
  if (ownership == "owned") {
    root = normalize_path(state.data_dir);
  } else {
    // A file found in a watched folder lies below that folder, however deep.
    auto stmt = prepare(state.db,
                        "SELECT s.path FROM sources s JOIN assets a ON a.source_id=s.id "
                        "WHERE a.path=? AND s.kind='folder'");
    if (!stmt) return std::move(stmt).error();
    stmt->bind(1, path_text(path));
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (*row) {
      const fs::path folder = normalize_path(stmt->text(0));
      // The source's folder is taken only if the file really lies below it, since callers need a
      // path relative to the root.
      if (path_starts_with(path, folder)) root = folder;
    }
  }
  // For "/a/b/c.mov" without a watched folder the root is "/a/b". An asset whose row does not yet
  // carry this path finds no source above and ends here as well.
  if (!root) root = path.has_parent_path() ? path.parent_path() : path;

  const std::string root_text = path_text(*root);
  {
    // An ignored insert does not change the last inserted row id, so the id is read back by path
    // below. That works for new and existing roots alike.
    auto insert = prepare(state.db, "INSERT OR IGNORE INTO storage_roots(path,kind,created_at) VALUES(?,?,?)");
    if (!insert) return std::move(insert).error();
    insert->bind(1, root_text).bind(2, ownership).bind(3, now_ms());
    TOVI_TRY(insert->run());
  }
  // An existing row keeps the kind it was first made with.
  auto select = prepare(state.db, "SELECT id FROM storage_roots WHERE path=?");
  if (!select) return std::move(select).error();
  select->bind(1, root_text);
  auto row = select->step();
  if (!row) return std::move(row).error();
  if (!*row) return no_row_error();
  return StorageRootRow{select->int64(0), *root};
}

// Returns the id of the file at this path, making the rows on first sight. Calling it again for
// the same path gives the same id and only refreshes the recorded facts. A new file takes inserts
// into two tables, so it belongs inside a transaction.
Result<int64_t> register_media_file(AppState& state, const fs::path& path, int64_t fallback_size) {
  const fs::path p = normalize_path(path);
  const std::string absolute = path_text(p);
  // Unreadable facts are no reason to leave the file out of the index.
  auto facts_read = media_file_facts(p);
  const std::optional<MediaFileFacts> facts =
      facts_read ? std::optional<MediaFileFacts>(std::move(facts_read).value()) : std::nullopt;

  auto existing = file_at(state.db, absolute);
  if (!existing) return std::move(existing).error();
  if (*existing) {
    // Without readable facts an existing row is left alone, checksum included. The fallback size
    // is used for new rows only.
    if (facts) {
      // Other facts mean other content may be there: the checksum is
      // dropped and the row is due for hashing at once.
      auto update = prepare(state.db,
                            "UPDATE media_files SET "
                            "hash=CASE WHEN size<>?1 OR observed_mtime<>?2 THEN '' ELSE hash END,"
                            "hash_checked_at=CASE WHEN size<>?1 OR observed_mtime<>?2 THEN 0 ELSE hash_checked_at END,"
                            "size=?1,observed_mtime=?2 WHERE id=?3");
      if (!update) return std::move(update).error();
      // The right-hand sides of an UPDATE see the old values, so the checksum tests compare the
      // previous size and time although the same statement replaces them. If either differs, hash
      // becomes empty and hash_checked_at 0.
      update->bind(1, facts->size).bind(2, facts->observed_mtime).bind(3, **existing);
      TOVI_TRY(update->run());
    }
    return **existing;
  }

  // Ownership is decided here, at first registration; the update of an existing row above does not
  // touch it.
  const std::string_view ownership = ownership_for(state, p);
  auto root = ensure_storage_root(state, p, ownership);
  if (!root) return std::move(root).error();
  const auto relative = relative_below(p, root->path);
  // The relative path is empty if the root is the path itself, which is accepted. Only a path
  // outside its root is an error.
  if (!relative) return UserError("文件不在存储根内");

  {
    auto insert =
        prepare(state.db, "INSERT INTO media_files(ownership,size,created_at,observed_mtime) VALUES(?,?,?,?)");
    if (!insert) return std::move(insert).error();
    // An unreadable file gets the caller's size and an empty time, and check_linked_file_unchanged
    // takes that empty time as "compare the size only".
    insert->bind(1, ownership)
        .bind(2, facts ? facts->size : fallback_size)
        .bind(3, now_ms())
        .bind(4, facts ? facts->observed_mtime : std::string());
    TOVI_TRY(insert->run());
  }
  // Must be read before the next insert, which would replace it with the id of the location row.
  const int64_t file_id = sqlite3_last_insert_rowid(state.db.get());
  auto location =
      prepare(state.db, "INSERT INTO file_locations(file_id,root_id,relative_path,absolute_path) VALUES(?,?,?,?)");
  if (!location) return std::move(location).error();
  location->bind(1, file_id).bind(2, root->id).bind(3, path_text(*relative)).bind(4, absolute);
  TOVI_TRY(location->run());
  return file_id;
}

// Brings one asset fully into the index: its own file, its storage word and any versions not yet
// linked. It opens no transaction, and a failure half way leaves the earlier writes for the caller
// to roll back.
Status link_asset_file(AppState& state, int64_t asset_id) {
  std::string path;
  int64_t size = 0;
  {
    auto stmt = prepare(state.db, "SELECT path,coalesce(size,0) FROM assets WHERE id=?");
    if (!stmt) return std::move(stmt).error();
    stmt->bind(1, asset_id);
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) return no_row_error();
    path = stmt->text(0);
    size = stmt->int64(1);
  }
  auto file_id = register_media_file(state, path, size);
  if (!file_id) return std::move(file_id).error();
  {
    auto stmt = prepare(state.db,
                        "INSERT INTO asset_files(asset_id,file_id) VALUES(?,?) "
                        "ON CONFLICT(asset_id) DO UPDATE SET file_id=excluded.file_id");
    if (!stmt) return std::move(stmt).error();
    // An asset has one file link. If it already has one, the conflict clause points it to the new
    // id instead of adding a second.
    stmt->bind(1, asset_id).bind(2, *file_id);
    TOVI_TRY(stmt->run());
  }
  {
    auto stmt =
        prepare(state.db,
                "UPDATE assets SET storage=(SELECT CASE ownership WHEN 'owned' THEN 'managed' ELSE 'linked' END "
                "FROM media_files WHERE id=?) WHERE id=?");
    // The word comes from the stored ownership, not from the path, so a file registered earlier
    // keeps the class it got then.
    if (!stmt) return std::move(stmt).error();
    stmt->bind(1, *file_id).bind(2, asset_id);
    TOVI_TRY(stmt->run());
  }

  struct Version {
    int64_t id;
    std::string path;
    int64_t size;
  };
  // Read out completely before any of them is changed. The updates below set file_id, the very
  // column this query filters on, and changing rows under a running SELECT could alter what it
  // returns.
  std::vector<Version> versions;
  {
    // Versions that already have a file are skipped, so repeating the call does no further work
    // for them.
    auto stmt = prepare(state.db, "SELECT id,path,size FROM asset_versions WHERE asset_id=? AND file_id IS NULL");
    if (!stmt) return std::move(stmt).error();
    stmt->bind(1, asset_id);
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      versions.push_back({stmt->int64(0), stmt->text(1), stmt->int64(2)});
    }
  }
  for (const Version& version : versions) {
    // A version with the same path as the asset, or as another version, gets the same file id,
    // because registering finds the existing row.
    auto version_file = register_media_file(state, version.path, version.size);
    if (!version_file) return std::move(version_file).error();
    auto stmt = prepare(state.db, "UPDATE asset_versions SET file_id=? WHERE id=?");
    if (!stmt) return std::move(stmt).error();
    stmt->bind(1, *version_file).bind(2, version.id);
    TOVI_TRY(stmt->run());
  }
  return {};
}

Status record_file_location(AppState& state, int64_t asset_id) {
  {
    // The statement is prepared only to learn whether the index exists. An older library is left
    // before a write transaction is started.
    auto probe = prepare_on_index(state.db, kFileByPathSql);
    if (!probe) return std::move(probe).error();
    if (!*probe) return {};  // a library from before the index
  }
  auto tx = begin_immediate(state.db);
  // One transaction covers the file, its location, the asset link and the versions, so an error on
  // the way commits none of them.
  if (!tx) return std::move(tx).error();
  TOVI_TRY(link_asset_file(state, asset_id));
  return tx->commit();
}

// Gives a mark to take before adding files: a root with a higher id was made later.
// forget_asset_file takes such a mark as roots_before. The result is 0 for an empty table and for
// a library without the index.
Result<int64_t> last_storage_root(Connection& db) {
  auto stmt = prepare_on_index(db, "SELECT coalesce(max(id),0) FROM storage_roots");
  if (!stmt) return std::move(stmt).error();
  if (!*stmt) return int64_t{0};
  auto row = (*stmt)->step();
  if (!row) return std::move(row).error();
  return *row ? (*stmt)->int64(0) : int64_t{0};
}

// Removes an asset's link and then whatever nothing else needs: the location, the file row and
// finally a root made after the mark. Only index rows are deleted; the file on disk and the
// asset's row are not touched.
Status forget_asset_file(AppState& state, int64_t asset_id, int64_t roots_before) {
  auto linked = prepare_on_index(state.db, "SELECT file_id FROM asset_files WHERE asset_id=?");
  if (!linked) return std::move(linked).error();
  if (!*linked) return {};  // a library from before the index
  (*linked)->bind(1, asset_id);
  auto row = (*linked)->step();
  if (!row) return std::move(row).error();
  if (!*row) return {};
  // Taken before the link is deleted, since the link is what leads to the file.
  const int64_t file_id = (*linked)->int64(0);
  // Each statement takes one id.
  const auto remove = [&state](std::string_view sql, int64_t id) -> Status {
    auto stmt = prepare(state.db, sql);
    if (!stmt) return std::move(stmt).error();
    stmt->bind(1, id);
    return stmt->run();
  };
  // Has to come before the question below, or the asset's own link would count as another user and
  // keep the file indexed for good.
  TOVI_TRY(remove("DELETE FROM asset_files WHERE asset_id=?", asset_id));

  // Another asset or a version that names the same file keeps it indexed.
  auto named = prepare(state.db,
                       "SELECT EXISTS(SELECT 1 FROM asset_files WHERE file_id=?1) OR "
                       "EXISTS(SELECT 1 FROM asset_versions WHERE file_id=?1)");
  if (!named) return std::move(named).error();
  named->bind(1, file_id);
  auto still = named->step();
  if (!still) return std::move(still).error();
  if (*still && named->int64(0) != 0) return {};

  // Read before the location row is deleted, because nothing else here leads from the file to its
  // root.
  std::optional<int64_t> root;
  {
    auto stmt = prepare(state.db, "SELECT root_id FROM file_locations WHERE file_id=?");
    if (!stmt) return std::move(stmt).error();
    stmt->bind(1, file_id);
    auto located = stmt->step();
    if (!located) return std::move(located).error();
    if (*located && !stmt->is_null(0)) root = stmt->int64(0);
  }
  TOVI_TRY(remove("DELETE FROM file_locations WHERE file_id=?", file_id));
  TOVI_TRY(remove("DELETE FROM media_files WHERE id=?", file_id));
  // With roots_before 7, root 7 stays even if it is now unused, while root 8 is a candidate for
  // removal.
  if (!root || *root <= roots_before) return {};
  // A newer root is still kept if another file has been placed below it.
  return remove("DELETE FROM storage_roots WHERE id=?1 AND NOT EXISTS(SELECT 1 FROM file_locations WHERE root_id=?1)",
                *root);
}

Status relocate_asset_file(AppState& state, int64_t asset_id, const fs::path& new_path) {
  const fs::path p = normalize_path(new_path);
  // The ownership judged from the new place serves only to choose or make the root.
  auto root = ensure_storage_root(state, p, ownership_for(state, p));
  if (!root) return std::move(root).error();
  const auto relative = relative_below(p, root->path);
  if (!relative) return UserError("文件不在存储根内");
  // The file keeps its ownership: it was fixed when the file was first seen.
  auto stmt = prepare(state.db,
                      "UPDATE file_locations SET root_id=?,relative_path=?,absolute_path=? "
                      "WHERE file_id=(SELECT file_id FROM asset_files WHERE asset_id=?)");
  if (!stmt) return std::move(stmt).error();
  // An asset without a file link makes the subquery NULL, which matches no row, so the call
  // succeeds without changing a location.
  stmt->bind(1, root->id).bind(2, path_text(*relative)).bind(3, path_text(p)).bind(4, asset_id);
  return stmt->run();
}

// Follows a file from one path to another while keeping its id, so links from assets and versions
// stay valid. It updates the location and the versions' stored path, but not assets.path. The
// clash check comes before these two updates; both belong in the caller's transaction.
Status move_file_location(AppState& state, const fs::path& old_path, const fs::path& new_path) {
  const std::string old_text = path_text(normalize_path(old_path));
  const fs::path p = normalize_path(new_path);

  int64_t file_id = 0;
  std::optional<int64_t> root_id;
  std::string root_path;
  std::string ownership;
  {
    auto stmt = prepare(state.db,
                        "SELECT l.file_id,l.root_id,coalesce(r.path,''),f.ownership FROM file_locations l "
                        "JOIN media_files f ON f.id=l.file_id LEFT JOIN storage_roots r ON r.id=l.root_id "
                        "WHERE l.absolute_path=?");
    // The root is joined with LEFT JOIN, so a location whose root is missing is still found. It
    // then has an empty root path and gets a new root below.
    if (!stmt) return std::move(stmt).error();
    stmt->bind(1, old_text);
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) return {};  // never registered: nothing to follow
    file_id = stmt->int64(0);
    if (!stmt->is_null(1)) root_id = stmt->int64(1);
    root_path = stmt->text(2);
    ownership = stmt->text(3);
  }

  StorageRootRow root;
  // The present root is kept while it still contains the file: with root "/m/a", a move to
  // "/m/a/old/x.mov" changes only the relative path to "old/x.mov". A move to "/m/b/x.mov" needs
  // another root.
  if (root_id && !root_path.empty() && path_starts_with(p, root_path)) {
    root = StorageRootRow{*root_id, root_path};
  } else {
    auto chosen = ensure_storage_root(state, p, ownership);
    if (!chosen) return std::move(chosen).error();
    root = std::move(chosen).value();
  }
  const auto relative = relative_below(p, root.path);
  // An owned file always gets the library folder as its newly chosen root, so moving one out of
  // the library ends here.
  if (!relative) return UserError("撤回文件不在存储根内");

  const std::string new_text = path_text(p);
  // One place on disk has one row: a path already recorded for another file
  // (say a new file saved where a trashed one used to lie) is not taken
  // over, and the caller's moves are undone instead.
  auto holder = file_at(state.db, new_text);
  if (!holder) return std::move(holder).error();
  // The same file at the new path is no clash, so a move onto its own place passes.
  if (*holder && **holder != file_id) return UserError("无法把文件放到“" + new_text + "”：该位置已登记为另一个文件");
  {
    auto stmt =
        prepare(state.db, "UPDATE file_locations SET root_id=?,relative_path=?,absolute_path=? WHERE file_id=?");
    if (!stmt) return std::move(stmt).error();
    stmt->bind(1, root.id).bind(2, path_text(*relative)).bind(3, new_text).bind(4, file_id);
    TOVI_TRY(stmt->run());
  }
  auto stmt = prepare(state.db, "UPDATE asset_versions SET path=? WHERE file_id=?");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, new_text).bind(2, file_id);
  return stmt->run();
}

// Prefers the indexed place, root and relative path joined, over the path stored with the asset.
// The primary version's file comes before the asset's own, which also stands in when that version
// has no file id. The result is a recorded path; the disk is not consulted.
Result<fs::path> resolve_asset_path(AppState& state, int64_t asset_id) {
  auto indexed = prepare_on_index(state.db,
                                  "SELECT r.path,l.relative_path,coalesce(v.path,a.path) FROM assets a "
                                  "LEFT JOIN asset_versions v ON v.id=a.primary_version_id AND v.asset_id=a.id "
                                  "LEFT JOIN file_locations l ON "
                                  "l.file_id=coalesce(v.file_id,(SELECT file_id FROM asset_files WHERE asset_id=a.id)) "
                                  "LEFT JOIN storage_roots r ON r.id=l.root_id WHERE a.id=?");
  if (!indexed) return std::move(indexed).error();
  if (*indexed) {
    Stmt& stmt = **indexed;
    stmt.bind(1, asset_id);
    auto row = stmt.step();
    if (!row) return std::move(row).error();
    // Every join is a LEFT JOIN, so no row means that the asset itself does not exist. Missing
    // index data shows up as NULL columns instead.
    if (!*row) return missing_error("素材 " + std::to_string(asset_id));
    if (!stmt.is_null(0) && !stmt.is_null(1)) {
      const std::string relative = stmt.text(1);
      // An empty relative path is the root itself, not the root with a slash.
      return relative.empty() ? fs::path(stmt.text(0)) : fs::path(stmt.text(0)) / relative;
    }
    // The asset is known but has no complete location: use the primary version's path, or the
    // asset's own if there is no such version.
    return fs::path(stmt.text(2));
  }
  // Without the index only the asset's own path is used, and versions are not considered.
  auto stmt = prepare(state.db, "SELECT path FROM assets WHERE id=?");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, asset_id);
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  if (!*row) return missing_error("素材 " + std::to_string(asset_id));
  return fs::path(stmt->text(0));
}

}  // namespace tovi
