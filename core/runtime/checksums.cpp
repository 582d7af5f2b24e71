#include "core/runtime/checksums.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "core/runtime/file_gate.h"
#include "core/runtime/file_index.h"
#include "shared/files.h"
#include "shared/hash.h"
#include "shared/platform_desktop.h"
#include "shared/platform_files.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

// A row failed a moment ago is not tried again before this much time passed.
constexpr int64_t kRetryAfterMs = 300000;

struct DueFile {
  int64_t id = 0;
  std::string absolute_path;
  int64_t size = 0;
  std::string observed_mtime;
};

// The content of a file between two equal observations of its facts.
Result<std::pair<MediaFileFacts, std::string>> hash_unchanged(const fs::path& path) {
  auto before = media_file_facts(path);
  if (!before) return std::move(before).error();
  auto digest = sha256_file(path);
  if (!digest) return std::move(digest).error();
  auto after = media_file_facts(path);
  if (!after) return std::move(after).error();
  if (!(*before == *after)) return UserError("媒体文件在校验期间发生变化");
  return std::make_pair(std::move(before).value(), std::move(digest).value());
}

}  // namespace

Result<bool> verify_media(AppState& state) {
  const int64_t now = now_ms();
  DueFile due;
  {
    auto stmt = prepare(state.db,
                        "SELECT f.id,l.absolute_path,f.size,f.observed_mtime FROM media_files f "
                        "JOIN file_locations l ON l.file_id=f.id "
                        "WHERE (f.hash='' OR f.observed_mtime='') AND f.hash_checked_at<=? "
                        "ORDER BY f.hash_checked_at,f.id LIMIT 1");
    if (!stmt) return std::move(stmt).error();
    stmt->bind(1, now - kRetryAfterMs);
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) return false;
    due = {stmt->int64(0), stmt->text(1), stmt->int64(2), stmt->text(3)};
  }
  // A file operation is moving files: the row stays due, untouched, and is
  // taken again after the short pause once the gate has opened.
  if (file_gate_closed()) return true;

  auto checked = hash_unchanged(due.absolute_path);
  if (!checked) {
    // The file is missing, unreadable or being written: try again later.
    // The guard leaves a row alone that a registration changed meanwhile.
    auto stmt =
        prepare(state.db, "UPDATE media_files SET hash_checked_at=? WHERE id=? AND size=? AND observed_mtime=?");
    if (!stmt) return std::move(stmt).error();
    stmt->bind(1, now).bind(2, due.id).bind(3, due.size).bind(4, due.observed_mtime);
    TOVI_TRY(stmt->run());
    return true;
  }

  // Stored only while the row still describes what was hashed: the same
  // facts as picked and the same location. A registration that reset the
  // row in the meantime wins.
  const auto& [facts, digest] = *checked;
  auto stmt = prepare(state.db,
                      "UPDATE media_files SET size=?1,observed_mtime=?2,hash=?3,hash_checked_at=?4 "
                      "WHERE id=?5 AND size=?6 AND observed_mtime=?7 "
                      "AND EXISTS(SELECT 1 FROM file_locations WHERE file_id=?5 AND absolute_path=?8)");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, facts.size)
      .bind(2, facts.observed_mtime)
      .bind(3, digest)
      .bind(4, now)
      .bind(5, due.id)
      .bind(6, due.size)
      .bind(7, due.observed_mtime)
      .bind(8, due.absolute_path);
  TOVI_TRY(stmt->run());
  return true;
}

Result<VerifiedCopy> copy_file_verified(const fs::path& source, const fs::path& destination) {
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) return UserError("原件不存在：" + path_text(source));
  auto before = sha256_file(source);
  if (!before) return std::move(before).error();

  if (destination.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return os_error(ec.value(), "无法创建文件夹：" + path_text(destination.parent_path()));
  }
  auto copied = copy_into_new_file(source, destination);
  if (!copied) return std::move(copied).error();
  // The new name must survive a crash as well as the content.
  if (destination.has_parent_path()) TOVI_TRY(sync_folder(destination.parent_path()));

  auto written = sha256_file(destination);
  if (!written) return std::move(written).error();
  auto after = sha256_file(source);
  if (!after) return std::move(after).error();
  if (*written != *before || *after != *before) return UserError("备份期间原件发生变化：" + path_text(source));
  return VerifiedCopy{*copied, std::move(before).value()};
}

}  // namespace tovi
