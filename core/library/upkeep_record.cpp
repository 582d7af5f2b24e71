#include "core/library/upkeep_record.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

namespace tovi {

Result<std::optional<ChangeCount>> read_change_count(Connection& db) {
  auto stmt = prepare(db, "SELECT token,n FROM asset_change_count WHERE id=1");
  if (!stmt) return std::move(stmt).error();
  return query_one(*stmt, [](Stmt& row) { return ChangeCount{row.int64(0), row.int64(1)}; });
}

std::string upkeep_key_prefix(std::string_view format, const ChangeCount& count) {
  return std::string(format) + '|' + std::to_string(count.token) + ':' + std::to_string(count.n) + '|';
}

Result<std::optional<std::string>> read_upkeep_record(Connection& db, std::string_view task) {
  auto stmt = prepare(db, "SELECT key FROM upkeep_done WHERE task=?");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, task);
  return query_one(*stmt, [](Stmt& row) { return row.text(0); });
}

Status write_upkeep_record(Connection& db, std::string_view task, const std::string& key) {
  auto stmt = prepare(db, "INSERT OR REPLACE INTO upkeep_done(task,key) VALUES(?,?)");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, task).bind(2, key);
  return stmt->run();
}

std::string folder_mark(int fd, const struct stat& st) {
  struct statfs fs_info {};
  if (::fstatfs(fd, &fs_info) != 0) return {};
  switch (static_cast<unsigned long>(fs_info.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      break;
    default:
      return {};
  }
  return std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_ctim.tv_sec) + '.' +
         std::to_string(st.st_ctim.tv_nsec) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
         std::to_string(st.st_mtim.tv_nsec);
}

std::string settled_folder_mark(int fd) {
  // A folder changed this long before it was examined cannot change again
  // with the same times: the file system's clock steps far more finely.
  constexpr int64_t kSettledNs = 2'000'000'000;
  timespec now{};
  struct stat st {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || ::fstat(fd, &st) != 0) return {};
  const int64_t changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  const int64_t examined = static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  return changed < examined - kSettledNs ? folder_mark(fd, st) : std::string();
}

std::string folder_mark_now(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  const std::string mark = ::fstat(fd, &st) == 0 ? folder_mark(fd, st) : std::string();
  ::close(fd);
  return mark;
}

}  // namespace tovi
