/*
 * Follows each staging folder through a row of tovi_staging_folders. record_staging inserts the
 * path and process id and returns the row's id, note_staging_folder adds device and inode once the
 * folder exists, and clear_staging deletes the row. staging_records lists the rows still there;
 * device and inode are NULL in those that never reached the second step.
 */
#include "core/runtime/staging_records.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "shared/paths.h"
#include "shared/platform_desktop.h"

namespace tovi {

namespace {

// staging_records compares with the same word "restore" and reads anything else as a backup, so
// the two must change together.
const char* kind_text(StagingKind kind) { return kind == StagingKind::kRestore ? "restore" : "backup"; }

}  // namespace

Result<int64_t> record_staging(Connection& db, StagingKind kind, const std::filesystem::path& path) {
  auto stmt = prepare(db, "INSERT INTO tovi_staging_folders(kind,path,pid,made_ms) VALUES(?1,?2,?3,?4)");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, kind_text(kind)).bind(2, path.native()).bind(3, static_cast<int64_t>(::getpid())).bind(4, now_ms());
  TOVI_TRY(stmt->run());
  // The last row id belongs to the connection, so it must be read before another insert runs on
  // it.
  return static_cast<int64_t>(sqlite3_last_insert_rowid(db.get()));
}

Status note_staging_folder(Connection& db, int64_t id) {
  auto path = prepare(db, "SELECT path FROM tovi_staging_folders WHERE id=?1");
  if (!path) return std::move(path).error();
  path->bind(1, id);
  auto text = query_one(*path, [](Stmt& s) { return s.text(0); });
  if (!text) return std::move(text).error();
  // A record already cleared counts as success, with nothing to note.
  if (!*text) return {};
  struct stat st;
  const std::filesystem::path folder = **text;
  // lstat describes a symbolic link itself, so the identity of a link's target is never recorded.
  // On failure the row stays without an identity.
  if (::lstat(folder.c_str(), &st) != 0) return os_error(errno, "无法读取文件：" + path_text(folder));
  auto stmt = prepare(db, "UPDATE tovi_staging_folders SET dev=?2,ino=?3 WHERE id=?1");
  if (!stmt) return std::move(stmt).error();
  // SQLite integers are signed, so a value above the int64 range is stored as a negative number;
  // the cast in staging_records restores it, as with 2^64-1, kept as -1.
  stmt->bind(1, id).bind(2, static_cast<int64_t>(st.st_dev)).bind(3, static_cast<int64_t>(st.st_ino));
  return stmt->run();
}

Status clear_staging(Connection& db, int64_t id) {
  auto stmt = prepare(db, "DELETE FROM tovi_staging_folders WHERE id=?1");
  if (!stmt) return std::move(stmt).error();
  // An id without a row deletes nothing and still succeeds, so clearing twice does no harm.
  stmt->bind(1, id);
  return stmt->run();
}

Result<std::vector<StagingRecord>> staging_records(Connection& db) {
  auto stmt = prepare(db, "SELECT id,kind,path,pid,made_ms,dev,ino FROM tovi_staging_folders ORDER BY id");
  if (!stmt) return std::move(stmt).error();
  std::vector<StagingRecord> out;
  TOVI_TRY(for_each_row(*stmt, [&](Stmt& s) {
    StagingRecord record;
    record.id = s.int64(0);
    record.kind = s.text(1) == "restore" ? StagingKind::kRestore : StagingKind::kBackup;
    record.path = s.text(2);
    record.pid = s.int64(3);
    record.made_ms = s.int64(4);
    // Device and inode identify a folder only as a pair, so they are set together or both left
    // empty.
    if (!s.is_null(5) && !s.is_null(6)) {
      record.device = static_cast<uint64_t>(s.int64(5));
      record.inode = static_cast<uint64_t>(s.int64(6));
    }
    out.push_back(std::move(record));
  }));
  return out;
}

}  // namespace tovi
